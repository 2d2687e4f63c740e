// The goods routines of model 800.02: programming (with the tax group typed
// on the register's keys when it is not 1), deletion of the whole code
// range, the article read and the article's sales report, each on channel A
// inside the attempt frame.
//
//   > "3" code(6) name(20) price(4) qnt(4) tax ctrl       < no data
//   > "<" "6", "<" "1", "<" "7", "<" "=" ... "<" "X"      < no data (data: key refused)
//   > "2" 01 00 00 00 00 00  FF 9F 72 4E 18 09            < no data
//   > "0" code(6) | 00                                    < code(6) name(20) price qnt tax flags
//   > 1C code(6) | 00                                     < code(6) sum qnt sum qnt
#include <algorithm>
#include <string>
#include <vector>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/amounts.h"
#include "link/families/binary/records.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/routines/binary_attempt.h"

namespace ekvo {

namespace {

constexpr int32_t kArticleCapacity = 38;
constexpr int32_t kReportCapacity = 22;
// An answer cut short: the register sent fewer bytes than the fields need.
constexpr int16_t kShortAnswer = err::kReadFailed;

constexpr const char* kProgramTitle = "Ошибки при \"Программирование товара\":";
constexpr const char* kBoardTitle = "Ошибки при выполнении \"Клавиатурной команды\":";
constexpr const char* kDeleteTitle = "Ошибки при \"Удалении товаров из ЭККА\":";
constexpr const char* kArticleTitle = "Ошибки при \"Чтении данных из ЭККА о товаре\":";
constexpr const char* kReportTitle = "Ошибки при \"Чтении отчета по товару\":";

// "Name (port, rate, " for the call lines that go on with arguments.
std::string callStart(std::string_view name, int32_t port, int32_t rate) {
  std::string line = CallLine(name, port, ", ", rate);
  line.back() = ',';
  line += ' ';
  return line;
}

// One frame whose answer is decoded by decode; a short answer fails the
// read without touching what the caller gets.
template <class Decode>
AttemptResult readAnswer(const BinaryRoutine& routine, const goods::Bytes& request, int32_t capacity,
                         Decode decode) {
  int32_t len = capacity;
  std::vector<uint8_t> answer(static_cast<size_t>(capacity) + 2, 0);
  const AttemptResult step = SendFrame(routine, request, len, answer);
  if (!step.ok) return step;
  if (!decode(std::span<const uint8_t>(answer).first(static_cast<size_t>(len))))
    return AttemptResult::Failure(err::kTypeExchange, kShortAnswer);
  return step;
}

}  // namespace

bool Board800_02(Link& l, int32_t port, int32_t rate, std::string_view keys) {
  std::string line = callStart("Board800_02", port, rate);
  line += keys;
  line += ")";
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kBoardTitle, std::move(line)};
  return RunBinaryAttempts(
      routine, [&] { return TypeKeys(routine, keys); }, !keys.empty());
}

bool SetGds800_02(Link& l, int32_t port, int32_t rate, int64_t code, std::string_view name, double price, double quantity,
                  int32_t taxGroup, bool ctrlRest) {
  const Session& s = l.session;
  // SetGds800_02 (3, 9600, 4820000000001, Молоко, 12,5, 1, 2, нет контроля остатка)
  std::string line = callStart("SetGds800_02", port, rate) + std::to_string(code) + ", ";
  line += name;
  line += ", " + FormatGeneral(price, l.DecimalSeparator) + ", " + FormatGeneral(quantity, l.DecimalSeparator) + ", " + std::to_string(taxGroup) + ", ";
  line += Ansi(ctrlRest ? "контроль остатка)" : "нет контроля остатка)");
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kProgramTitle, std::move(line)};

  const size_t nameLength = static_cast<size_t>(std::max(s.NameLength, 0));
  const auto kopecks = ScaledInteger(price, 100);
  const auto thousandths = ScaledInteger(quantity, 1000);
  const bool valid = goods::FitsCode(code) && price >= 0 && quantity >= 0 && taxGroup >= 1 && taxGroup <= 6 &&
                     name.size() <= nameLength && kopecks && thousandths;
  const bool programmed = RunBinaryAttempts(
      routine,
      [&] {
        const goods::Bytes record = goods::Article800_02(code, goods::RegisterName(name, nameLength), *kopecks,
                                                         *thousandths, taxGroup, ctrlRest);
        int32_t len = 0;
        std::vector<uint8_t> answer(2, 0);
        return SendFrame(routine, record, len, answer);
      },
      valid);
  if (!programmed) return false;
  // The record carries the tax group, but the register takes a group other
  // than 1 only from its keyboard.
  if (taxGroup == 1) return true;
  return Board800_02(l, port, rate, goods::TaxGroupKeys800_02(s.KeyPassword, code, taxGroup));
}

bool Dell800_02(Link& l, int32_t port, int32_t rate) {
  const std::string line = callStart("Dell800_02", port, rate) + std::to_string(goods::kFirstCode800_02) + ", " +
                           std::to_string(goods::kLastCode800_02) + ")";
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kDeleteTitle, line};
  return RunBinaryAttempts(routine, [&] {
    int32_t len = 0;
    std::vector<uint8_t> answer(2, 0);
    return SendFrame(routine, goods::DeleteRequest800_02(), len, answer);
  });
}

bool GetGds800_02(Link& l, int32_t port, int32_t rate, int64_t code, bool next, Article800_02& out) {
  // The line of this routine has no closing parenthesis.
  const std::string line = callStart("GetGds800_02", port, rate) + std::to_string(code) + ", " +
                           (next ? "True" : "False");
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kArticleTitle, line};
  const size_t nameLength = static_cast<size_t>(std::max(l.session.NameLength, 0));
  return RunBinaryAttempts(
      routine,
      [&] {
        return readAnswer(routine, goods::ArticleRequest800_02(next, code), kArticleCapacity,
                          [&](std::span<const uint8_t> answer) {
                            const auto a = goods::DecodeArticle800_02(answer, nameLength);
                            if (!a) return false;
                            out.code = a->code;
                            out.name = a->name;
                            out.price = a->price / 100.0;
                            out.quantity = a->quantity / 1000.0;
                            out.taxGroup = a->taxGroup;
                            out.secondFlag = (a->flags >> 1) & 1;
                            out.ctrlRest = a->flags & goods::kFlag800_02CtrlRest;
                            return true;
                          });
      },
      // The next article's request carries no code.
      code >= 0 && (next || goods::FitsCode(code)));
}

bool GdsRep800_02(Link& l, int32_t port, int32_t rate, int64_t code, bool next, Sales800_02& out) {
  const std::string line = callStart("GdsRep800_02", port, rate) + std::to_string(code) + ", " +
                           (next ? "True)" : "False)");
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kReportTitle, line};
  return RunBinaryAttempts(routine, [&] {
    return readAnswer(routine, goods::ReportRequest800_02(next, code), kReportCapacity,
                      [&](std::span<const uint8_t> answer) {
                        const auto r = goods::DecodeReport800_02(answer);
                        if (!r) return false;
                        out.code = r->code;
                        out.sumSale = r->soldSum / 100.0;
                        out.qntSale = r->soldQty / 1000.0;
                        out.sumDisburse = r->paidSum / 100.0;
                        out.qntDisburse = r->paidQty / 1000.0;
                        return true;
                      });
  });
}

}  // namespace ekvo
