// The device queries of model 800.02: model+version text, factory number
// and keyboard commands, each inside the attempt frame.
//
//   > 08                  < model+version text (up to 25 bytes)
//   > 09                  < factory number in bytes 0-9, 38 bytes
//   > "<" key             < nothing, or data when the key was refused
#include <algorithm>
#include <string>
#include <vector>

#include "link/families/binary/queries.h"
#include "link/families/ecr800_02/ecr800_02.h"

namespace ekvo {

namespace {

constexpr uint8_t kFactoryNumber = '\t';
constexpr int32_t kFactoryNumberLen = 38;
constexpr size_t kFactoryNumberDigits = 10;

constexpr const char* kEcrNmbTitle = "Ошибки при \"Определении заводского номера ЭККА\":";

}  // namespace

bool Ecr800_02(Link& l, int32_t port, int32_t rate, std::string& modelVers) {
  return EcrBinary(l, Family::Ecr800_02, "Ecr800_02", port, rate, modelVers);
}

void GetEcrNmb800_02(Link& l, std::string& number, int32_t port, int32_t rate) {
  number.clear();
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kEcrNmbTitle,
                              CallLine("GetEcrNmb800_02", port, ", ", rate)};
  Query(routine, kFactoryNumber, kFactoryNumberLen, [&](const std::vector<uint8_t>& answer, size_t len) {
    // A number shorter than ten characters is ended by NUL bytes, which
    // belong to no number.
    const auto end = answer.begin() + static_cast<std::ptrdiff_t>(std::min(len, kFactoryNumberDigits));
    number.assign(answer.begin(), std::find(answer.begin(), end, 0));
  });
}

bool EcrCmnd800_02(Link& l, int32_t port, int32_t rate, std::string_view command) {
  return EcrCmndBinary(l, Family::Ecr800_02, "EcrCmnd800_02", port, rate, command);
}

}  // namespace ekvo
