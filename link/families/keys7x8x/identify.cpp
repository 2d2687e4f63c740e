// Identification of a keyboard-command register: its model, its firmware
// version and the sizes and flags the goods operations depend on.
//
//   > K916=47816=9=29=\r
//   < |\x14\x00 m ...\r          24 bytes; m (byte 3) names the model
//   ...2000 ms...
//   < ?vvvvv...........\r        the version message, 18 bytes: vvvvv is the
//                                version text ("72-01"), sent once after the
//                                model query
//   > K928=47816=\r
//   < |\x1e\x00 f ... d c c n ...\r   34 bytes: flags (3), department name
//                                     length (21), capacity (22-23 LE), name
//                                     length (24)
//   > K923=47816=\r
//   < |\x24\x00 ... i ...\r      at least 40 bytes: indicator byte 10, bit 6
//                                discounts in the goods report, bit 7
//                                18-digit bar codes
#include <array>
#include <string>
#include <string_view>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/session/session.h"
#include "link/families/keys7x8x/keys7x8x.h"
#include "link/transport/channels.h"
#include "link/routines/key_reads.h"
#include "platform/host.h"

namespace ekvo {

namespace {

constexpr int32_t kAnswerCapacity = 60;

// The version message: the register sends it once after the model query.
// The link gives it 2000 ms, then reads lines (15 ms apart, 2000 ms per
// byte, at most 40 bytes) until one of exactly 18 bytes comes; a longer line
// means another 2000 ms.
constexpr int kVersionFirstPauseMs = 2000;
constexpr int kVersionReadPauseMs = 15;
constexpr int kVersionByteTimeoutMs = 2000;
constexpr int32_t kVersionReadLimit = 40;
constexpr int32_t kVersionLineLength = 18;
// A register that has not sent its version message within 30 s of the
// model query (fifteen times the pause it is given) is not going to: the
// identification then fails as one without a version text. Checked before
// every line read, so a read already under way (at most 40 bytes of
// 2000 ms each) still ends first.
constexpr uint64_t kVersionMessageWaitMs = 30000;

// The model that answer byte 3 of the model query names; empty for none.
std::string_view modelOf(uint8_t character) {
  const ModelRow* row = ModelOfIdentChar(character);
  return row != nullptr ? row->code : std::string_view();
}

bool fail(ErrorState& errors, int16_t n) {
  StartReport(errors, Ansi("Ошибки при выполнении функции Ecr7x8x - \"Определение типа ЭККА\""));
  LogLine(" ");
  LogKeyError(errors, err::kTypeResult, n);
  errors.ErrCode = n;
  return false;
}

// Waits for the version message the register sends after the model query:
// an 18-byte line whose bytes 1-5 are the version text. Shorter lines (the
// answers to our lone CRs among them) are read past; a longer line starts
// the wait again. Empty when no such line came within kVersionMessageWaitMs.
std::string awaitVersionMessage(const LinkPort& io) {
  const uint64_t deadline = platform::tickMs() + kVersionMessageWaitMs;
  std::array<uint8_t, kVersionReadLimit> line{};
  for (;;) {
    platform::sleepMs(kVersionFirstPauseMs);
    for (;;) {
      if (platform::tickMs() >= deadline) return {};
      platform::sleepMs(kVersionReadPauseMs);
      int32_t count = kVersionReadLimit;
      if (ReadAnswerLine(io, count, line.data(), kVersionByteTimeoutMs) != IoResult::Ok) {
        // A converter that hung up sends no version message.
        if (io.state.LineHungUp) return {};
        continue;
      }
      if (count < kVersionLineLength) continue;
      if (count > kVersionLineLength) break;
      return std::string(reinterpret_cast<const char*>(line.data()) + 1, 5);
    }
  }
}

}  // namespace

bool Ecr7x8x(Link& l, Identification& result) {
  Session& s = l.session;
  result.DiscountsInReport = 0;
  s.LongBarCode = 0;

  std::array<uint8_t, kAnswerCapacity> answer{};

  // Model query: two tries, 12 ms apart; a 24-byte answer ends them however
  // the exchange went.
  KeyQuery modelQuery{"K916=47816=9=29=\r", kAnswerCapacity, 2};
  modelQuery.minLength = modelQuery.maxLength = 24;
  modelQuery.needSuccess = false;
  modelQuery.pauseMs = 12;
  modelQuery.block = true;
  const KeyReadResult modelAnswer = ReadKeysAnswer(l, modelQuery, answer.data());
  if (!modelAnswer.found) return fail(l.errors, err::kKeyModelVersRead);
  // The register refused the query with an error answer: nothing of our own
  // to report.
  if (!modelAnswer.exchanged) return false;

  const std::string_view model = modelOf(answer[3]);

  if (s.DeviceVersion.empty()) s.DeviceVersion = awaitVersionMessage(PortOf(l));
  const std::string version = s.DeviceVersion;
  if (model.empty() || version.empty()) return fail(l.errors, err::kKeyUnknownModelVers);

  result.ModelVers = std::string(model) + "+" + version;

  if (!IsKnownModelVers(result.ModelVers)) {
    // What the model table assumes for the model.
    const AssumedConfig& row = FindModel(model)->assumed;
    const bool old = !row.oldVersionMark.empty() && version.find(row.oldVersionMark) != std::string::npos;
    result.ConfigFlags = old ? row.oldConfigFlags : row.configFlags;
    result.GoodsCapacity = row.goodsCapacity;
    result.NameLength = row.nameLength;
    result.DeptNameLength = row.deptNameLength;
    return true;
  }

  // Configuration, three tries. An error answer is never taken for the
  // configuration, whatever its length.
  KeyQuery configQuery{"K928=47816=\r", kAnswerCapacity, 3};
  configQuery.minLength = configQuery.maxLength = 34;
  configQuery.block = true;
  if (!ReadKeysAnswer(l, configQuery, answer.data()).found) return fail(l.errors, err::kKeyConfigRead);
  result.ConfigFlags = answer[3];
  result.DeptNameLength = answer[21];
  result.GoodsCapacity = static_cast<int16_t>(static_cast<uint16_t>(answer[22] | answer[23] << 8));
  result.NameLength = answer[24];

  // The registers that keep discount sums have the K923 indicator byte.
  const VersionRow* known = FindModelVers(result.ModelVers);
  if (!known->discounts) return true;

  KeyQuery indicatorQuery{"K923=47816=\r", kAnswerCapacity, 3};
  indicatorQuery.minLength = 40;
  indicatorQuery.pauseMs = 15;
  indicatorQuery.block = true;
  if (!ReadKeysAnswer(l, indicatorQuery, answer.data()).found) return fail(l.errors, err::kKeyIndicatorRead);
  const uint8_t indicator = answer[10];
  result.DiscountsInReport = (indicator & 0x40) != 0 ? 1 : 0;
  s.LongBarCode = known->longBarCodes && (indicator & 0x80) != 0 ? 1 : 0;
  return true;
}

void StoreIdentification(Session& s, const Identification& id) {
  s.ConfigFlags = id.ConfigFlags;
  s.GoodsCapacity = id.GoodsCapacity;
  s.NameLength = id.NameLength;
  s.DeptNameLength = id.DeptNameLength;
  s.ModelVers = id.ModelVers;
  s.DiscountsInReport = id.DiscountsInReport;
}

}  // namespace ekvo
