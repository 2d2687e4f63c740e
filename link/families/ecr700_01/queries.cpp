// The device queries of model 700.01: model+version text, report flags,
// factory number and keyboard commands, each inside the attempt frame.
//
//   > 08                  < model+version text (up to 25 bytes)
//   > "9"                 < eight report flags, 501, 502, 503 first
//   > "+"                 < factory number, zero-ended, 16 bytes
//   > "@" key             < nothing
#include <algorithm>
#include <string>
#include <vector>

#include "link/families/binary/queries.h"
#include "link/families/ecr700_01/ecr700_01.h"

namespace ekvo {

namespace {

constexpr uint8_t kReportFlags = '9';
constexpr int32_t kReportFlagsLen = 8;
constexpr uint8_t kFactoryNumber = '+';
constexpr int32_t kFactoryNumberLen = 16;
// Longest number taken from the 16-byte answer; bytes from index 11 on are never looked at.
constexpr size_t kFactoryNumberMax = 11;

constexpr const char* kRepStateTitle = "Ошибки при \"Чтении состояния отчетов и фискализации\":";
constexpr const char* kEcrNmbTitle = "Ошибки при \"Определении заводского номера ЭККА\"";

}  // namespace

bool Ecr700_01(Link& l, int32_t port, int32_t rate, std::string& modelVers) {
  return EcrBinary(l, Family::Ecr700_01, "Ecr700_01", port, rate, modelVers);
}

bool RepState700_01(Link& l, int32_t port, int32_t rate, std::array<uint8_t, 8>& flags) {
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kRepStateTitle,
                              CallLine("RepState700_01", port, ", ", rate)};
  return Query(routine, kReportFlags, kReportFlagsLen, kReportFlagsLen, [&](const std::vector<uint8_t>& answer, size_t) {
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = answer[i] != 0 ? 1 : 0;
  });
}

void GetEcrNmb700_01(Link& l, std::string& number, int32_t port, int32_t rate) {
  // Emptied before the exchange because the routine returns no result: if the callback is not run,
  // the caller finds an empty number and not the one from an earlier call.
  number.clear();
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kEcrNmbTitle,
                              CallLine("GetEcrNmb700_01", port, ", ", rate)};
  Query(routine, kFactoryNumber, kFactoryNumberLen, [&](const std::vector<uint8_t>& answer, size_t len) {
    // The search is bounded by both the received length and the 11-byte limit: len 16 looks at 11
    // bytes, len 6 at 6.
    const auto end = answer.begin() + static_cast<std::ptrdiff_t>(std::min(len, kFactoryNumberMax));
    // The number ends before the first zero byte; with no zero in range, find returns end and the
    // whole range is copied. Seven digits followed by a zero give 7 characters.
    number.assign(answer.begin(), std::find(answer.begin(), end, 0));
  });
}

bool EcrCmnd700_01(Link& l, int32_t port, int32_t rate, std::string_view command) {
  return EcrCmndBinary(l, Family::Ecr700_01, "EcrCmnd700_01", port, rate, command);
}

}  // namespace ekvo
