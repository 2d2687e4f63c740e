// The attempt frame that every routine of the binary families (models
// 700.01 and 800.02) runs its transaction in: the port and rate test, at
// most Attempts attempts each at raised priority, the channel opened on the
// session's port, and the routine's report when the last attempt fails.
//
// A routine supplies the link it works on and what only it knows:
//
//   BinaryRoutine r{l, Family::Ecr800_02, port, rate,
//                   "Ошибки при \"Чтении пароля клавиатурных комманд ЭККА\":",
//                   CallLine("GetPSW800_02", port, ", ", rate)};
//   return RunBinaryAttempts(r, [&] {
//     AttemptResult step = SendFrame(r, command, answerLen, answer);
//     if (step.ok) password = ...;
//     return step;
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/models.h"
#include "link/link.h"

namespace ekvo {

// How one attempt (or one step of it) ended: success, or the error type
// and code that ErrCode takes and the report describes.
struct AttemptResult {
  bool ok = true;
  uint8_t errType = 0;
  int16_t errCode = 0;

  static AttemptResult Success() { return {}; }
  static AttemptResult Failure(uint8_t type, int16_t code) { return {false, type, code}; }
};

struct BinaryRoutine {
  Link& link;
  Family family;  // Ecr700_01 or Ecr800_02
  int32_t port;
  int32_t rate;
  // The report's first line, a UTF-8 literal of the source.
  std::string_view title;
  // The line naming the call, code page 1251 (it may carry the caller's
  // text).
  std::string callLine;
};

// name + " (" + port + separator + rate + ")", e.g. "Ecr700_01 (3,9600)".
std::string CallLine(std::string_view name, int32_t port, std::string_view separator, int32_t rate);

// The routine's report: the title as a new report, " ", the call line, " ",
// then the family's writer (its descriptor's: LogError for 700.01,
// LogError800_02 for 800.02) with type and code.
void ReportBinaryFailure(const BinaryRoutine& routine, uint8_t errType, int16_t errCode);

// The body of one attempt; it runs with the channel open on the routine's
// port and the priority raised.
using AttemptBody = std::function<AttemptResult()>;

// 1. Port outside 1..18, a rate the family does not take, or
//    argumentsValid false: report type 4, code 401; ErrCode 401; fail.
// 2. At most Attempts attempts, each between BoostPriority and
//    RestorePriority (restored on every way out): a closed channel is
//    opened with (port, rate), model 700.01 setting ReopenRate := rate
//    first; when the open port is not the routine's, ErrCode 302, the
//    report of type 3 and no more attempts. Otherwise the body runs; a
//    failure sets ErrCode to its code and is reported at the last attempt
//    only; success sets ErrCode to 0 and ends the attempts.
// Returns the last attempt's result.
bool RunBinaryAttempts(const BinaryRoutine& routine, const AttemptBody& body, bool argumentsValid = true);

// One frame of the routine's family with the usual answer time-out and a
// new sequence number (see ExchangeFrame).
AttemptResult SendFrame(const BinaryRoutine& routine, std::span<const uint8_t> command, int32_t& answerLen,
                        std::vector<uint8_t>& answer);

// Types keys on the register as if on its own keyboard, one key frame per
// character (the family descriptor's key frame):
//   700.01: > "@" key      < no data
//   800.02: > "<" key      < no data, or data when the register refused it
// A failing frame or a refused key ends the typing; keys already typed stay
// typed. A refusal is shown to the operator ("Ошибка клавиатурной команды = "
// and the answer's nibbles) and comes back as a failure of type 0, code 0.
AttemptResult TypeKeys(const BinaryRoutine& routine, std::string_view keys);

// The answer of a refused key as the operator sees it: per byte the
// characters 48 + high nibble and 48 + low nibble (0x1A gives "1:").
std::string KeyRefusalText(std::span<const uint8_t> answer);

}  // namespace ekvo
