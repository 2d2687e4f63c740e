#include "ekvo/errors.h"
#include "link/routines/binary_attempt.h"

#include <algorithm>

#include "link/errors/errlog.h"
#include "link/families/family.h"
#include "link/trace/trace.h"
#include "link/transport/channels.h"
#include "link/transport/frame.h"
#include "platform/host.h"

namespace ekvo {

std::string CallLine(std::string_view name, int32_t port, std::string_view separator, int32_t rate) {
  std::string line(name);
  line += " (";
  line += std::to_string(port);
  line += separator;
  line += std::to_string(rate);
  line += ")";
  return line;
}

void ReportBinaryFailure(const BinaryRoutine& routine, uint8_t errType, int16_t errCode) {
  StartReport(routine.link.errors, Ansi(routine.title));
  LogLine(" ");
  LogLine(routine.callLine);
  LogLine(" ");
  // Frames came, but none answered the command: the report says so, for
  // a time-out after them is not a silent line.
  std::string detail;
  if (errCode == err::kTimeout && SkippedFramesOfLastExchange() > 0) {
    detail = Ansi(err::kSkippedFramesLine) + std::to_string(SkippedFramesOfLastExchange());
  }
  // A converter that hung up is why the line failed, and says what it said.
  const std::string hangUp = HangUpReportLine(routine.link.channel);
  if (errType == err::kTypeExchange && !hangUp.empty()) detail = Ansi(hangUp);
  FamilyOf(routine.family).logError(errType, errCode, detail);
}

bool RunBinaryAttempts(const BinaryRoutine& routine, const AttemptBody& body, bool argumentsValid) {
  Link& l = routine.link;
  if (!argumentsValid || !PortInRange(routine.port) || !FamilyRow(routine.family).acceptsRate(routine.rate)) {
    l.errors.ErrCode = err::kBadArguments;
    ReportBinaryFailure(routine, err::kTypeApplication, err::kBadArguments);
    return false;
  }

  const Channel channel = FamilyOf(routine.family).channel;
  const LinkPort io = PortOf(l);
  // An Attempts of 0 or less counts as 1; otherwise the loop would not run and the routine would
  // fail with no report and an old ErrCode.
  const int32_t attempts = std::max<int32_t>(l.session.Attempts, 1);
  bool ok = false;
  for (int32_t attempt = 1; attempt <= attempts; ++attempt) {
    const bool last = attempt == attempts;
    PriorityBoost boost;
    if (l.channel.OpenPort == 0) {
      // SendFrame passes this rate on with each frame, so it has to be set before the body runs.
      if (routine.family == Family::Ecr700_01) l.session.ReopenRate = routine.rate;
      OpenChannel(io, channel, routine.port, routine.rate);
    }
    if (l.channel.OpenPort != routine.port) {
      // Another port is open (or none would open): further attempts
      // would find the same.
      l.errors.ErrCode = err::kPortNotOpen;
      ReportBinaryFailure(routine, err::kTypeInterface, err::kPortNotOpen);
      return false;
    }
    const AttemptResult result = body();
    ok = result.ok;
    if (ok) {
      l.errors.ErrCode = 0;
      break;
    }
    l.errors.ErrCode = result.errCode;
    // With Attempts 3, two failures and then a success leave ErrCode 0 and no report; three
    // failures leave the last code and one report.
    if (last) ReportBinaryFailure(routine, result.errType, result.errCode);
  }
  return ok;
}

AttemptResult SendFrame(const BinaryRoutine& routine, std::span<const uint8_t> command, int32_t& answerLen,
                        std::vector<uint8_t>& answer) {
  uint8_t errType = 0;
  int16_t errCode = 0;
  Link& l = routine.link;
  const FamilyDescriptor& family = FamilyOf(routine.family);
  const LinkPort io = PortOf(l);
  const FrameLine line{io, routine.port, l.session.ReopenRate, family.channel, family.frameRules};
  if (ExchangeFrame(line, command, static_cast<int32_t>(command.size()), answerLen, errType, errCode, answer,
                    kFrameAnswerTimeoutMs, false, l.errors.ErrCode)) {
    return AttemptResult::Success();
  }
  return AttemptResult::Failure(errType, errCode);
}

std::string KeyRefusalText(std::span<const uint8_t> answer) {
  std::string text;
  for (uint8_t b : answer) {
    // Nibbles 10 to 15 come out as the characters that follow '9', not as hex letters: 0xF3 gives
    // "?3".
    text += static_cast<char>('0' + (b >> 4));
    text += static_cast<char>('0' + (b & 0x0F));
  }
  return text;
}

AttemptResult TypeKeys(const BinaryRoutine& routine, std::string_view keys) {
  const KeyFrame& key = *FamilyOf(routine.family).keyFrame;
  const trace::Span password =
      trace::On() ? trace::PasswordSpan(keys, routine.link.session.KeyPassword) : trace::Span{};
  for (size_t i = 0; i < keys.size(); ++i) {
    const char c = keys[i];
    // Lives for one pass of the loop, so it is in place while this key's frame is sent and gone
    // before the next key is judged.
    const trace::SecretFrame hidden(password.covers(i));
    const uint8_t command[] = {key.command, static_cast<uint8_t>(c)};
    // Set afresh for each key, because SendFrame takes it by reference and may change it.
    int32_t answerLen = key.answerLen;
    std::vector<uint8_t> answer(static_cast<size_t>(key.answerLen) + 2);
    const AttemptResult step = SendFrame(routine, command, answerLen, answer);
    if (!step.ok) return step;
    if (key.dataRefuses && answerLen > 0) {
      const auto data = std::span<const uint8_t>(answer).first(static_cast<size_t>(answerLen));
      platform::showMessage("Ошибка клавиатурной команды = " + KeyRefusalText(data));
      // Code 0 still counts as a failed attempt: if a body returns this result as it is,
      // RunBinaryAttempts sets ErrCode to 0 yet returns false, so ErrCode alone does not show the
      // refusal.
      return AttemptResult::Failure(0, 0);
    }
  }
  return AttemptResult::Success();
}

}  // namespace ekvo
