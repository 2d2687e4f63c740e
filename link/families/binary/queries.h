// The device queries the two binary families share: a one-byte query in the
// attempt frame, the model+version text and a keyboard command typed key by
// key. Each family's own queries are in its folder (queries.cpp).
//
//   > 08                  < model+version text (up to 25 bytes)
//   > "@" key / "<" key   < nothing (800.02: data = key refused)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/errors.h"
#include "ekvo/models.h"
#include "link/link.h"
#include "link/routines/binary_attempt.h"

namespace ekvo {

// An answer shorter than the fields it must carry: read as the bytes of an
// earlier answer, they would say what the register never sent.
inline constexpr int16_t kShortQueryAnswer = err::kReadFailed;

// Sends a one-byte query and hands the answer data to take on success. An
// answer of fewer than minLength data bytes fails the attempt (507).
template <class Take>
bool Query(const BinaryRoutine& routine, uint8_t command, int32_t answerLen, size_t minLength, Take take) {
  return RunBinaryAttempts(routine, [&] {
    const uint8_t bytes[] = {command};
    int32_t len = answerLen;
    std::vector<uint8_t> answer(static_cast<size_t>(answerLen) + 2, 0);
    AttemptResult step = SendFrame(routine, bytes, len, answer);
    if (step.ok && static_cast<size_t>(len) < minLength) step = AttemptResult::Failure(err::kTypeExchange, kShortQueryAnswer);
    if (step.ok) take(answer, static_cast<size_t>(len));
    return step;
  });
}
template <class Take>
bool Query(const BinaryRoutine& routine, uint8_t command, int32_t answerLen, Take take) {
  return Query(routine, command, answerLen, 0, take);
}

// The model+version text (command 8); name is the routine's, for its
// report.
bool EcrBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate, std::string& modelVers);

// A keyboard command typed on the register, one key frame per character; an
// empty command is refused before anything is sent.
bool EcrCmndBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate,
                   std::string_view command);

}  // namespace ekvo
