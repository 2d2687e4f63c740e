// The goods routines of model 700.01: programming, deletion, read-out,
// loading and look-up, each one frame on channel C inside the attempt frame.
//
//   > "1" art(3) code(6) name(22) price(4) dep flags qnt(4)   < no data
//   > "8"                                                     < no data
//   > "3"|00 number(2)                                        < record(81)
//   > "6"|00 art(3) code(6) name(22) price(4) dep flags qnt(4) < no data
//   > "4" art(3) | "5" code(6)                                < record(81)
#include <string>
#include <vector>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/amounts.h"
#include "link/families/binary/records.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/routines/binary_attempt.h"

namespace ekvo {

namespace {

using goods::Record700_01;

// Room for the answer data, above the 81 bytes of a record, so a complete record fits.
constexpr int32_t kRecordCapacity = 90;
// A record cut short: the register sent fewer bytes than the fields need.
constexpr int16_t kShortAnswer = err::kReadFailed;

constexpr const char* kProgramTitle = "Ошибки при \"Программирование товара\":";
constexpr const char* kDeleteTitle = "Ошибки при \"Удалении данных из ЭККА о товарах\":";
constexpr const char* kReadTitle = "Ошибки при \"Чтении из ЭККА данных о продажах/выплатах:\"";
constexpr const char* kLoadTitle = "Ошибки при \"Загрузке товаров в ЭККА\":";
constexpr const char* kLookupTitle = "Ошибки при \"Чтении данных из ЭККА о товаре\":";

// The wording passes through Ansi because the report line is code page 1251; names from the caller
// are in that code page already and are appended unchanged.
std::string yesNo(bool flag, std::string_view yes, std::string_view no) { return Ansi(flag ? yes : no); }

// NaN fails both comparisons, so it is refused like a negative amount. Zero is accepted.
bool validAmounts(double price, double quantity) { return price >= 0 && quantity >= 0; }

// Converts the register's whole numbers to the units the callers use: 1250 kopecks become 12.5 and
// 1500 thousandths become 1.5. The divisors are floating-point so that the fraction survives, and
// each flag bit becomes 1 or 0.
GoodsRecord toGoodsRecord(const Record700_01& r) {
  GoodsRecord g;
  g.Artic = r.artic;
  g.Code = r.code;
  g.Name = r.name;
  g.Price = r.price / 100.0;
  g.Quantity = r.quantity / 1000.0;
  g.Dep = r.dep;
  g.TaxGroup = r.taxGroup();
  g.Qnt_Sale = r.soldQty / 1000.0;
  g.Sum_Sale = static_cast<double>(r.soldSum) / 100.0;
  g.Qnt_Disburse = r.paidQty / 1000.0;
  g.Sum_Disburse = static_cast<double>(r.paidSum) / 100.0;
  g.MrkupSum_Sale = r.markupSale / 100.0;
  g.DscntSum_Sale = r.discountSale / 100.0;
  g.MrkupSum_Disburse = r.markupPayout / 100.0;
  g.DscntSum_Disburse = r.discountPayout / 100.0;
  g.Weight = (r.flags & goods::kFlagWeight) ? 1 : 0;
  g.Sale1 = (r.flags & goods::kFlagSale1) ? 1 : 0;
  g.Ctrl_rest = (r.flags & goods::kFlagCtrlRest) ? 1 : 0;
  return g;
}

// One frame whose answer is an article record; out is written only when
// the whole record came.
AttemptResult readRecord(const BinaryRoutine& routine, const goods::Bytes& request, GoodsRecord& out) {
  // len goes in as the capacity and is read after SendFrame as the number of data bytes received.
  int32_t len = kRecordCapacity;
  std::vector<uint8_t> answer(kRecordCapacity + 2, 0);
  const AttemptResult step = SendFrame(routine, request, len, answer);
  if (!step.ok) return step;
  // Only the received part is decoded. The buffer is zero-filled and longer than a record, so
  // passing all of it would let a short answer through with zeros in its missing fields. An answer
  // of 80 bytes gives no record and ends as kShortAnswer.
  const auto record = goods::DecodeRecord700_01(std::span<const uint8_t>(answer).first(static_cast<size_t>(len)));
  if (!record) return AttemptResult::Failure(err::kTypeExchange, kShortAnswer);
  out = toGoodsRecord(*record);
  return step;
}

AttemptResult sendCommand(const BinaryRoutine& routine, const goods::Bytes& command) {
  // A capacity of 0 says that no answer data is expected; success then rests on the frame exchange
  // alone.
  int32_t len = 0;
  std::vector<uint8_t> answer(2, 0);
  return SendFrame(routine, command, len, answer);
}

}  // namespace

bool SetGds700_01(Link& l, int32_t port, int32_t rate, int32_t artic, int64_t code, std::string_view name, double price,
                  double quantity, int32_t dep, int32_t taxGroup, bool weight, bool sale1, bool ctrlRest) {
  // SetGds700_01 (3, 9600, 5, 4820000000001, Молоко, 12,5, 1, 2, 1, весовой, не одиночная, нет контроля остатка)
  std::string line = CallLine("SetGds700_01", port, ", ", rate);
  // Takes the last character, the closing bracket, off the call line so that the argument list can
  // go on; the last yesNo text closes it again.
  line.pop_back();
  line += ", " + std::to_string(artic) + ", " + std::to_string(code) + ", ";
  line += name;
  line += ", " + FormatGeneral(price, l.DecimalSeparator) + ", " + FormatGeneral(quantity, l.DecimalSeparator) + ", " + std::to_string(dep) + ", " +
          std::to_string(taxGroup) + ", ";
  line += yesNo(weight, "весовой, ", "штучный, ");
  line += yesNo(sale1, "одиночная, ", "не одиночная, ");
  line += yesNo(ctrlRest, "контроль остатка)", "нет контроля остатка)");
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kProgramTitle, std::move(line)};

  // Amounts that do not convert exactly are refused with the arguments,
  // before the port is touched.
  const auto kopecks = ScaledInteger(price, 100);
  const auto thousandths = ScaledInteger(quantity, 1000);
  // A name over 22 bytes is refused here, although RegisterName would cut it, so no article is
  // stored under a shortened name. Tax groups 1 to 6 fit the three flag bits as 0 to 5.
  const bool valid = artic >= 0 && goods::FitsCode(code) && validAmounts(price, quantity) && taxGroup >= 1 &&
                     taxGroup <= 6 && name.size() <= goods::kName700_01 && kopecks && thousandths;
  return RunBinaryAttempts(
      routine,
      [&] {
        // The optionals are dereferenced without a test. That holds because valid includes both of
        // them and RunBinaryAttempts refuses the call when valid is false, so a new optional used
        // here must be added to valid too.
        return sendCommand(routine, goods::Article700_01(goods::kProgram700_01Cmd, artic, code, name, *kopecks, dep,
                                                         goods::Flags700_01(taxGroup, weight, sale1, ctrlRest),
                                                         *thousandths));
      },
      valid);
}

bool Dell700_01(Link& l, int32_t port, int32_t rate) {
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kDeleteTitle, CallLine("Dell700_01", port, ", ", rate)};
  // There are no arguments to check besides port and rate, so no validity flag is passed. The one
  // command byte stands for the whole goods base.
  return RunBinaryAttempts(routine, [&] { return sendCommand(routine, goods::Bytes{goods::kDelete700_01Cmd}); });
}

bool GetGds700_01(Link& l, int32_t port, int32_t rate, int32_t number, bool next, GoodsRecord& out) {
  std::string line = CallLine("GetGds700_01", port, ", ", rate);
  line.pop_back();
  line += ", " + std::to_string(number) + ", " + yesNo(next, "следующий товар)", "первый товар)");
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kReadTitle, std::move(line)};
  // number is in the register's own count from 0: the driver has already turned the caller's 1
  // into 0. When the read fails, out keeps what it held before.
  return RunBinaryAttempts(
      routine, [&] { return readRecord(routine, goods::ReadRequest700_01(next, number), out); }, number >= 0);
}

bool LoadGds700_01(Link& l, const LoadArticle& a) {
  const Session& s = l.session;
  // LoadGds700_01 (5, 4820000000001, Хлеб, 4,5, 10, 2, 1, одиночная, первый товар)
  std::string line = "LoadGds700_01 (" + std::to_string(a.artic) + ", " + a.codeText + ", " + a.name + ", " +
                     FormatGeneral(a.price, l.DecimalSeparator) + ", " + FormatGeneral(a.quantity, l.DecimalSeparator) + ", " + std::to_string(a.dep) + ", " +
                     std::to_string(a.taxGroup) + ", ";
  line += yesNo(a.sale1, "одиночная, ", "не одиночная, ");
  line += yesNo(a.next, "следующий товар)", "первый товар)");
  const BinaryRoutine routine{l, Family::Ecr700_01, s.Port, s.Rate, kLoadTitle, std::move(line)};

  // The report line above uses the text as the caller wrote it, so a code that cannot be read
  // still appears there. An empty text counts as code 0 and passes the checks below.
  const auto code = ParseInt64(a.codeText);
  const auto kopecks = ScaledInteger(a.price, 100);
  const auto thousandths = ScaledInteger(a.quantity, 1000);
  // code is tested first because FitsCode dereferences it; the && chain stops before that when the
  // text was no number.
  const bool valid = code && a.artic >= 0 && goods::FitsCode(*code) && validAmounts(a.price, a.quantity) &&
                     a.taxGroup >= 1 && a.taxGroup <= 6 && a.name.size() <= goods::kName700_01 && kopecks &&
                     thousandths;
  // The first and the next article send the same 41 record bytes and differ only in the command
  // byte, so a load starts with next false and goes on with next true.
  return RunBinaryAttempts(
      routine,
      [&] {
        // A loaded article is always weighed and never under stock control.
        return sendCommand(routine,
                           goods::Article700_01(a.next ? goods::kNextCmd : goods::kLoadFirstCmd, a.artic, *code,
                                                a.name, *kopecks, a.dep,
                                                goods::Flags700_01(a.taxGroup, true, a.sale1, false), *thousandths));
      },
      valid);
}

bool ArtCode700_01(Link& l, int32_t artic, std::string_view codeText, GoodsRecord& out) {
  const Session& s = l.session;
  std::string line = "ArtCode700_01 (" + std::to_string(artic) + ", ";
  line += codeText;
  line += ")";
  const BinaryRoutine routine{l, Family::Ecr700_01, s.Port, s.Rate, kLookupTitle, std::move(line)};
  // The code must parse even when the look-up goes by article, since the request below
  // dereferences it. With artic 5 an empty text is enough, as it reads as 0; with artic 0 that
  // same text is refused, because nothing would be left to look up.
  const auto code = ParseInt64(codeText);
  // A look-up by article sends no code; one by code sends its low 48 bits.
  const bool valid =
      code && artic >= 0 && *code >= 0 && !(artic == 0 && *code == 0) && (artic > 0 || goods::FitsCode(*code));
  // LookupRequest700_01 chooses by the same test, artic > 0, that lets valid skip the 48-bit
  // limit. The two must stay in step, or a code too large for its field could be sent.
  return RunBinaryAttempts(
      routine, [&] { return readRecord(routine, goods::LookupRequest700_01(artic, *code), out); }, valid);
}

}  // namespace ekvo
