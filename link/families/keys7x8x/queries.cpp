// The device queries of the keyboard-command registers: report flags,
// factory number and a keyboard command typed on the register.
#include <array>
#include <string>
#include <string_view>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/keys7x8x/keys7x8x.h"
#include "link/families/keys7x8x/key_text.h"
#include "link/routines/key_reads.h"

namespace ekvo {

namespace {

constexpr int32_t kAnswerCapacity = 60;

}  // namespace

// > K923=47816=\r
// < |\x24\x00 f ...\r      known model+version: 40 bytes or more, flags byte 3
// < |\x1f\x00 ... f ...\r  others: 30 bytes or more, flags byte 15
//   bits 0, 1, 2: reports 501, 502, 503 issued
bool RepState7x8x(Link& l, uint8_t& rep501, uint8_t& rep502, uint8_t& rep503) {
  const StateAnswerLayout layout = StateLayout(l.session.ModelVers);
  std::array<uint8_t, kAnswerCapacity> answer{};
  KeyQuery query{"K923=47816=\r", kAnswerCapacity};
  query.minLength = layout.minLength;
  query.block = true;
  if (!ReadKeysAnswer(l, query, answer.data()).found) {
    StartReport(l.errors, Ansi("Ошибки при выполнении функции RepState7x8x - \"Чтение индикаторов состояния отчетов\""));
    LogLine(" ");
    LogKeyError(l.errors, err::kTypeResult, err::kKeyReportFlagsRead);
    l.errors.ErrCode = err::kKeyReportFlagsRead;
    return false;
  }
  const uint8_t flags = answer[static_cast<size_t>(layout.flagsByte)];
  rep501 = flags & 0x01 ? 1 : 0;
  rep502 = flags & 0x02 ? 1 : 0;
  rep503 = flags & 0x04 ? 1 : 0;
  return true;
}

// > K924=47816=\r
// < |\x1c\x00 nnnnnnnnnn ...\r   32 bytes or more; the number in bytes 3-12,
//                                 in the register's character set
void GetEcrNmb7x8x(Link& l, std::string& number) {
  constexpr int32_t kNumberCapacity = 80;
  number.clear();
  std::array<uint8_t, kNumberCapacity> answer{};
  KeyQuery query{"K924=47816=\r", kNumberCapacity};
  query.minLength = 32;
  query.block = true;
  if (!ReadKeysAnswer(l, query, answer.data()).found) {
    StartReport(l.errors, Ansi("Ошибки при \"Определении номера ЭККА\""));
    LogLine(" ");
    LogLine("GetEcrNmb7x8x ");
    LogLine(" ");
    // The report names step 15, the error code is that of a failed goods
    // read-out: the two numbers differ by design.
    LogKeyError(l.errors, err::kTypeResult, err::kKeyFactoryNumberStep);
    l.errors.ErrCode = err::kKeyArticleRead;
    return;
  }
  FromDeviceText(number, answer.data() + 3, 10);
}

// > 5\r          the command as typed, then CR
// < ...\r        any answer but an error ("E...")
bool EcrCmnd7x8x(Link& l, std::string_view command) {
  std::string text(command);
  text += '\r';
  std::array<uint8_t, kAnswerCapacity> answer{};
  int32_t count = kAnswerCapacity;
  if (ExchangeKeys(l, text, answer.data(), true, count)) return true;

  StartReport(l.errors, Ansi("Ошибки при \"Выполнении клавиатурной команды ЭККА\":"));
  LogLine(" ");
  LogLine("EcrCmnd7x8x (" + std::string(command) + ")");
  LogLine(" ");
  LogKeyError(l.errors, err::kTypeResult, err::kKeyCommandFailed);
  l.errors.ErrCode = err::kKeyCommandFailed;
  return false;
}

}  // namespace ekvo
