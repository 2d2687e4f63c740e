// The goods routines of the keyboard-command family: programming an article
// (K611, or KK612/KK615/KK614 field by field), deleting the goods base
// (K511, or every article overwritten with an empty one) and reading an
// article (K925) with its tax group from the department table (K920) and
// the configuration (K928), both cached while the exchanges follow each
// other closely.
//
//   > K611=64837=5=86767066=I1250=I2=I0=I1000=I4820000000017=IX\r
//   < \r                                  (a lone CR: programmed)
//   > K925=47816=5=5=\r
//   < |\x47\x00 name(N) code flags price qnt ... \r
#include <array>
#include <climits>
#include <optional>
#include <string>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/amounts.h"
#include "link/families/keys7x8x/codec.h"
#include "link/families/keys7x8x/keys7x8x.h"
#include "link/session/session.h"
#include "link/routines/key_reads.h"

namespace ekvo {

namespace {

constexpr int32_t kCommandAnswerCapacity = 60;
constexpr int kCommandAttempts = 3;
constexpr int32_t kArticleAreaSize = 600;
constexpr int32_t kArticleLargestAnswer = 80;
constexpr int32_t kConfigLargestAnswer = 60;
constexpr int32_t kConfigAnswerLength = 34;
constexpr int32_t kDeptLargestAnswer = 599;

// The row of the register's model+version string, when it is a known one.
const VersionRow* knownVersion(const Session& s) { return FindModelVers(s.ModelVers); }

// The registers that keep discount data and have K511 (the model table's
// keyboard versions with discounts).
bool keepsDiscounts(const Session& s) {
  const VersionRow* v = knownVersion(s);
  return v != nullptr && v->discounts;
}

KeyGoodsShape sessionShape(const Session& s) {
  KeyGoodsShape shape;
  const VersionRow* known = knownVersion(s);
  shape.current = known != nullptr;
  shape.nameLength = s.NameLength;
  shape.wideCode = known != nullptr && known->longBarCodes && s.LongBarCode == 1;
  shape.longBarCode = s.LongBarCode == 1;
  shape.discounts = s.DiscountsInReport == 1;
  shape.configFlags = s.ConfigFlags;
  shape.deptNameLength = s.DeptNameLength;
  return shape;
}

// The report of a routine: title, " ", the call line and " " when there is
// one, then the keyboard family's description.
void report(ErrorState& errors, std::string_view titleUtf8, const std::string& callLine, uint8_t errType,
            int16_t code) {
  StartReport(errors, Ansi(titleUtf8));
  LogLine(" ");
  if (!callLine.empty()) {
    LogLine(callLine);
    LogLine(" ");
  }
  LogKeyError(errors, errType, code);
  errors.ErrCode = code;
}

// KeyPassword on first use: the password prefix read from the register.
bool havePassword(Link& l) {
  std::string& password = l.session.KeyPassword;
  if (password == "-") ReadKeyPassword(l, password);
  return password != "-";
}

// A command that changes the register: the register answers a lone CR when
// it took it.
struct CommandOutcome {
  bool exchanged = false;
  bool accepted = false;
};
CommandOutcome sendCommand(Link& l, std::string_view command) {
  std::array<uint8_t, kCommandAnswerCapacity> answer{};
  int32_t count = kCommandAnswerCapacity;
  CommandOutcome outcome;
  outcome.exchanged = ExchangeKeys(l, command, answer.data(), true, count);
  outcome.accepted = count == 1 && answer[0] == '\r';
  return outcome;
}

bool commandWithAttempts(Link& l, std::string_view command) {
  for (int attempt = 0; attempt < kCommandAttempts; ++attempt)
    if (sendCommand(l, command).accepted) return true;
  return false;
}

constexpr std::string_view kSetTitle = "Ошибки при \"Программирование товара\":";
constexpr std::string_view kDeleteTitle = "Ошибки при \"Удалении товаров из ЭККА\":";
constexpr std::string_view kDellTitle = "Ошибки при \"Удалении товаров из ЭККА\" (Dell7x8x)";
constexpr std::string_view kGetTitle = "Ошибки при \"Чтении из ЭККА данных о продажах/выплатах:\"";
constexpr std::string_view kGetDMTitle = "Ошибки при \"Чтении из ЭККА данных о продажах/выплатах/наценках/скидках:\"";

}  // namespace

bool SetGds7x8x(Link& l, int32_t artic, int64_t code, std::string_view name, double price, double quantity,
                int32_t dep, bool sale1) {
  Session& s = l.session;
  const std::string callLine = "SetGds7x8x (" + std::to_string(artic) + ", " + std::to_string(code) + ", " +
                               std::string(name) + ", " + FormatGeneral(price, l.DecimalSeparator) + ", " +
                               FormatGeneral(quantity, l.DecimalSeparator) +
                               ", " + std::to_string(dep) + ", " + (sale1 ? Ansi("одиночная, ") : Ansi("не одиночная)"));

  if (!havePassword(l)) {
    report(l.errors, kSetTitle, callLine, err::kTypeResult, err::kKeyPasswordRead);
    return false;
  }

  KeyArticle article;
  article.artic = artic;
  article.code = code;
  article.keys = NameKeys(name);
  article.price = ScaledText(price, 100, l.DecimalSeparator);
  article.dep = dep;
  article.sale1 = sale1;
  article.quantity = ScaledText(quantity, 1000, l.DecimalSeparator);
  const std::string command = K611Command(s.KeyPassword, article, artic == s.GoodsCapacity);
  const std::string fallback = FieldCommands(s.KeyPassword, article);

  for (int attempt = 0; attempt < kCommandAttempts; ++attempt) {
    CommandOutcome outcome = sendCommand(l, command);
    if (!outcome.exchanged) {
      // An older register (version 1B) that refuses K611 has nothing else.
      if (!IsKnownModelVers(s.ModelVers)) {
        const VersionRow* version = FindVersion(s.Model, s.Version);
        if (version != nullptr && version->noFieldCommands) return false;
      }
      outcome = sendCommand(l, fallback);
      if (outcome.accepted) l.LastSetByFields = true;
    }
    if (outcome.accepted) return true;
  }
  report(l.errors, kSetTitle, callLine, err::kTypeResult, err::kKeyProgramFailed);
  return false;
}

bool ZapGds7x8x(Link& l, int32_t n) {
  const std::string callLine = "ZapGds7x8x (" + std::to_string(n) + ")";
  if (!havePassword(l)) {
    report(l.errors, kDeleteTitle, callLine, err::kTypeResult, err::kKeyPasswordRead);
    return false;
  }
  const Session& s = l.session;
  if (commandWithAttempts(l, K611Command(s.KeyPassword, EmptyArticle(n), n == s.GoodsCapacity))) return true;
  report(l.errors, kDeleteTitle, callLine, err::kTypeResult, err::kKeyZapFailed);
  return false;
}

bool Dell7x8x(Link& l) {
  uint8_t rep501 = 0, rep502 = 0, rep503 = 0;
  if (!RepState7x8x(l, rep501, rep502, rep503)) return false;
  if (!rep501 || !rep502 || !rep503) {
    report(l.errors, kDellTitle, {}, err::kTypeResult, err::kKeyReportsPending);
    return false;
  }
  Session& s = l.session;
  // A capacity below 1 is no configuration of a real register: nothing
  // would be deleted, and the deletion must not be reported as done.
  if (s.GoodsCapacity < 1) {
    report(l.errors, kDellTitle, {}, err::kTypeResult, err::kKeyConfigRead);
    return false;
  }

  if (!keepsDiscounts(s)) {
    for (int32_t n = 1; n <= s.GoodsCapacity; ++n)
      if (!ZapGds7x8x(l, n)) return false;
    return true;
  }

  if (!havePassword(l)) {
    report(l.errors, kDellTitle, {}, err::kTypeResult, err::kKeyPasswordRead);
    return false;
  }
  if (commandWithAttempts(l, K511Command(s.KeyPassword, s.GoodsCapacity))) return true;
  report(l.errors, kDellTitle, {}, err::kTypeResult, err::kKeyDeleteFailed);
  return false;
}

namespace {

// The article position: Next reads the article after GoodsCursor. The
// cursor moves before anything is sent, so a failed read advances it too.
int32_t takePosition(Session& s, int32_t number, bool next) {
  const int32_t artic = next ? s.GoodsCursor + 1 : number;
  s.GoodsCursor = artic;
  return artic;
}

std::string readCallLine(std::string_view routine, int32_t artic, bool next) {
  return std::string(routine) + " (" + std::to_string(artic) + ", " +
         (next ? Ansi("следующий товар)") : Ansi("первый товар)"));
}

// Reads into area with the retries of the read-out; the length received, or
// nothing when no answer passed the test.
std::optional<int32_t> readWithRetries(Link& l, std::string_view command, uint8_t* area, int32_t largest, int32_t minLength,
                                       int32_t maxLength = INT32_MAX, bool refusalIsFinal = false) {
  KeyQuery query{command, largest};
  query.minLength = minLength;
  query.maxLength = maxLength;
  // Only the length counts, not how the exchange ended.
  query.needSuccess = false;
  query.block = true;
  query.refusalIsFinal = refusalIsFinal;
  const KeyReadResult result = ReadKeysAnswer(l, query, area);
  if (!result.found) return std::nullopt;
  return result.count;
}

// The tax group of dep from the cached tables, reading them when they are
// not cached. 0 on success, else the error code.
int16_t taxGroup(Link& l, const KeyGoodsShape& shape, int32_t dep, int32_t& group) {
  GoodsCache& cache = l.goods;
  if (shape.current && !cache.ConfigCached) {
    // > K928=47816=\r
    // < |\x1e\x00 flags ... \r     exactly 34 bytes
    const auto length = readWithRetries(l, kK928Command, cache.ConfigCache.data(), kConfigLargestAnswer,
                                        kConfigAnswerLength, kConfigAnswerLength);
    if (!length) return err::kKeyConfigRead;
    cache.ConfigLength = *length;
    cache.ConfigCached = true;
  }
  if (!cache.DeptCached) {
    // > K920=47816=\r
    // < |L L dept 1 (R bytes) dept 2 ... \r
    const auto length =
        readWithRetries(l, kK920Command, cache.DeptCache.data(), kDeptLargestAnswer, K920RequiredLength(shape.current));
    if (!length) return err::kKeyDeptRead;
    cache.DeptLength = *length;
    cache.DeptCached = true;
  }
  const std::span<const uint8_t> table(cache.DeptCache.data(), static_cast<size_t>(cache.DeptLength));
  const std::span<const uint8_t> config(cache.ConfigCache.data(),
                                        shape.current ? static_cast<size_t>(cache.ConfigLength) : 0);
  // A department whose record lies beyond the table received has no tax
  // group to read: the read fails as a failed department table would.
  const std::optional<int32_t> found = DeptTaxGroup(table, config, shape, dep);
  if (!found) return err::kKeyDeptRead;
  // A register has tax groups 1..6: any other is not read from its table.
  constexpr int32_t kLastTaxGroup = 6;
  if (*found > kLastTaxGroup) return err::kKeyDeptRead;
  group = *found;
  return 0;
}

bool readArticle(Link& l, std::string_view routine, std::string_view title, K925Read read, int32_t artic, bool next,
                 GoodsRecord& out) {
  const KeyGoodsShape shape = sessionShape(l.session);
  const std::string callLine = readCallLine(routine, artic, next);

  // > K925=47816=n=n=\r
  // < E3\r             (no article n: beyond the goods base)
  // An error answer is the register's word on that number, not a garbled
  // line: it is not asked again. Asked again, it refuses again, and every
  // try after an error answer waits for the register's own idle line (its
  // error state ends with "KK", which it does not answer), and the one
  // after that reopens the port and reads the tables again: a walk paid
  // some 2.5 s at 9600 baud at the end of the goods base, and every number
  // a search for the end tried beyond it.
  std::array<uint8_t, kArticleAreaSize> area{};
  const auto length = readWithRetries(l, K925Command(artic), area.data(), kArticleLargestAnswer,
                                      K925RequiredLength(shape, read), INT32_MAX, true);
  std::optional<GoodsRecord> record;
  if (length) record = DecodeK925(std::span<const uint8_t>(area.data(), static_cast<size_t>(*length)), shape, read);
  if (record && !KeyRecordHoldable(*record)) record.reset();
  if (!record) {
    report(l.errors, title, callLine, err::kTypeResult, err::kKeyArticleRead);
    return false;
  }
  record->Artic = artic;
  KeyGoodsShape tableShape = shape;
  if (read == K925Read::SalesAndDiscounts) tableShape.current = true;
  const int16_t code = taxGroup(l, tableShape, record->Dep, record->TaxGroup);
  if (code != 0) {
    report(l.errors, title, callLine, err::kTypeResult, code);
    return false;
  }
  out = *record;
  return true;
}

}  // namespace

bool GetGds7x8x(Link& l, int32_t number, bool next, GoodsRecord& out) {
  const int32_t artic = takePosition(l.session, number, next);
  return readArticle(l, "GetGds7x8x", kGetTitle, K925Read::Sales, artic, next, out);
}

bool GetGdsDM7x8x(Link& l, int32_t number, bool next, GoodsRecord& out) {
  Session& s = l.session;
  if (!keepsDiscounts(s)) {
    const int32_t artic = next ? s.GoodsCursor + 1 : number;
    report(l.errors, kGetDMTitle, readCallLine("GetGdsDM7x8x", artic, next), err::kTypeResult, err::kKeyNoDiscounts);
    return false;
  }
  const int32_t artic = takePosition(s, number, next);
  return readArticle(l, "GetGdsDM7x8x", kGetDMTitle, K925Read::SalesAndDiscounts, artic, next, out);
}

}  // namespace ekvo
