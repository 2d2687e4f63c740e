// The keyboard password of a model 800.02 register, read at OpenSes.
//
//   > DLE STX seq 27 chk DLE ETX            command 39 "'"
//   < DLE STX h0 27 status result h4 lo hi [x] chk DLE ETX
//                                    password, signed 16-bit little-endian
#include <vector>

#include "ekvo/errors.h"

#include "link/families/ecr800_02/ecr800_02.h"
#include "link/routines/binary_attempt.h"

namespace ekvo {

namespace {
constexpr uint8_t kReadPassword = 39;
constexpr int32_t kPasswordAnswerLen = 3;
constexpr int32_t kPasswordBytes = 2;
}  // namespace

bool GetPSW800_02(Link& l, int32_t port, int32_t rate, int32_t& password) {
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, "Ошибки при \"Чтении пароля клавиатурных комманд ЭККА\":",
                              CallLine("GetPSW800_02", port, ", ", rate)};
  return RunBinaryAttempts(routine, [&] {
    const uint8_t command[] = {kReadPassword};
    int32_t answerLen = kPasswordAnswerLen;
    std::vector<uint8_t> answer(kPasswordAnswerLen + 2);
    AttemptResult step = SendFrame(routine, command, answerLen, answer);
    // The password is the first two bytes; fewer would read as password 0.
    if (step.ok && answerLen < kPasswordBytes) step = AttemptResult::Failure(err::kTypeExchange, err::kReadFailed);
    if (step.ok) password = static_cast<int16_t>(answer[0] | (answer[1] << 8));
    return step;
  });
}

}  // namespace ekvo
