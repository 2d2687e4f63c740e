/*
 * Turns window text into values and values back into text, and supplies the fixed item lists for
 * the combo boxes. The lists come from the model table or from constant arrays and are handed out
 * as spans or pointers into static storage, so callers may keep them but do not own them. Input
 * conversions report bad text as an empty optional instead of throwing. Decimal input goes through
 * WithSeparator and is then parsed with a point, whatever the locale. Apart from the model lists,
 * built once on first use, no state is kept between calls.
 */
#include "demo/texts.h"

#include <langinfo.h>
#include <locale.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ekvo/models.h"
#include "ekvo/numbers.h"
#include "ekvo/text.h"

#ifndef EKVO_DEMO_VERSION
// The value is joined to a std::string below, so a build that defines it must pass a quoted
// string, not a bare number.
#define EKVO_DEMO_VERSION "0.0"
#endif

namespace ekvodemo {
namespace {

constexpr const char* kRates[] = {"4800", "9600", "19200", "38400"};

// The model table's codes and versions as the combo boxes take them (its
// texts are string literals, so their data ends with a NUL).
struct ModelItemLists {
  // Shares its index with versions: versions[i] belongs to models[i], which VersionsOf relies on.
  std::vector<const char*> models;
  std::vector<std::vector<const char*>> versions;  // per model, in table order
};
// The function-local static is built once, on the first call, and is never changed afterwards. The
// spans given out by ModelItems and VersionsOf point into its vectors, so changing them later
// would leave callers with dangling items.
const ModelItemLists& modelItemLists() {
  static const ModelItemLists lists = [] {
    ModelItemLists l;
    for (const ekvo::ModelRow& row : ekvo::kModels) {
      l.models.push_back(row.code.data());
      // This reference holds only until the next emplace_back on l.versions, which may move the
      // inner vectors; it is not used beyond this pass of the loop.
      std::vector<const char*>& versions = l.versions.emplace_back();
      for (const ekvo::VersionRow& v : row.versions) versions.push_back(v.code.data());
    }
    return l;
  }();
  return lists;
}

constexpr const char* kGoods = "Методы формирования:  GetGoods_, GetGoodsDM_, ArtCode700_01_";
constexpr const char* kDM = "Методы формирования:  GetGoodsDM_, ArtCode700_01_";
constexpr const char* kArt = "Методы формирования:  ArtCode700_01_";

// Tested in this order; the first name that begins the item text wins.
constexpr PropertyRow kProperties[] = {
    {"BarLen", "Методы формирования:  OpenSes_, GetBarLen_", ValueFormat::Text},
    {"ModelVers", "Методы формирования:  EcrType_", ValueFormat::Text},
    {"Rep501", "Методы формирования:  RepState_", ValueFormat::Integer},
    {"Rep502", "Методы формирования:  RepState_", ValueFormat::Integer},
    {"Rep503", "Методы формирования:  RepState_", ValueFormat::Integer},
    {"Artic", kGoods, ValueFormat::Integer},
    {"GoodsCode", kGoods, ValueFormat::Text},
    {"Name", kGoods, ValueFormat::Text},
    {"Price", kGoods, ValueFormat::Decimal},
    {"Quantity", kGoods, ValueFormat::Decimal},
    {"Dep", kGoods, ValueFormat::Integer},
    {"TaxGroup", kGoods, ValueFormat::Integer},
    {"Qnt_Sale", kGoods, ValueFormat::Decimal},
    {"Sum_Sale", kGoods, ValueFormat::Decimal},
    {"Qnt_Disburse", kGoods, ValueFormat::Decimal},
    {"Sum_Disburse", kGoods, ValueFormat::Decimal},
    {"Sale1", kGoods, ValueFormat::Integer},
    {"DscntSum_Sale", kDM, ValueFormat::Decimal},
    {"MrkupSum_Sale", kDM, ValueFormat::Decimal},
    {"DscntSum_Disburse", kDM, ValueFormat::Decimal},
    {"MrkupSum_Disburse", kDM, ValueFormat::Decimal},
    {"Weight", kArt, ValueFormat::Integer},
    {"Ctrl_rest", kArt, ValueFormat::Integer},
    {"LastErr", "Методы формирования:  Все методы", ValueFormat::Integer},
    {"ErrPath", "Методы формирования:  GetLastErrPath", ValueFormat::Path},
    {"EcrNumber", "Методы формирования:  GetEcrNumber_", ValueFormat::Text},
};

// Each item must begin with a name from kProperties, spelled alike, or MatchProperty finds no row
// for it. The order here is the display order and differs from that table, so an index into one is
// no index into the other.
constexpr const char* kPropertyItems[] = {
    "LastErr   (завершение операции.   0 - норма; 1 - с ошибкой)",
    "ErrPath  (файл регистрации ошибок) ",
    "ModelVers  (модель+версия ЭККА)",
    "Rep501  (флажок выдачи 501 отчета.   1 - выдан;  0 - нет)",
    "Rep502  (флажок выдачи 502 отчета.   1 - выдан;  0 - нет)",
    "Rep503  (флажок выдачи 503 отчета.   1 - выдан;  0 - нет)",
    "Artic       (ортикул товара)",
    "GoodsCode  (код товара)",
    "Name         (название товара)",
    "Price          (цена товара)",
    "Quantity     (количество в остатке)",
    "Dep           (номер отдела)",
    "TaxGroup  (налоговая группа)",
    "Qnt_Sale   (продано кол-во товара)",
    "Sum_Sale  (продано товара на сумму)",
    "Qnt_Disburse    (выплачено кол-во товара)",
    "Sum_Disburse  (выплачено товара на сумму)",
    "DscntSum_Sale  (сумма скидок при продаже товара)",
    "MrkupSum_Sale (сумма наценок при продаже товара)",
    "DscntSum_Disburse (сумма скидок при выплате товара)",
    "MrkupSum_Disburse (сумма наценок при выплате товара)",
    "Sale1      (1 - одиночная продажа; 0 - нет)",
    "Weight   (0 - штучный товар;  1 - весовой)",
    "Ctrl_rest (1 - выполнять контроль остатка в ЭККА;  0 - нет)",
    "EcrNumber  (заводской номер ЭККА)",
    "BarLen  (максимальная разрядность штрих-кода)",
};

template <class T>
std::optional<T> ToInteger(std::string_view text) {
  // An optional sign, then digits only.
  const bool plus = text.starts_with('+');
  // from_chars takes a leading minus but refuses a plus, so the plus is removed by hand.
  if (plus) text.remove_prefix(1);
  // With the plus gone, "+-5" would otherwise be read as -5; "+" alone and "++5" are refused here
  // too.
  if (text.empty() || text.starts_with('+') || (plus && text.starts_with('-'))) return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // Overflow sets ec, so "2147483648" fails for 32 bits but passes for 64. Text left over, as in
  // "12a", leaves ptr short of end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::span<const char* const> VersionsOf(std::string_view trimmedModel) {
  const ModelItemLists& lists = modelItemLists();
  for (size_t i = 0; i < lists.models.size(); ++i)
    if (trimmedModel == lists.models[i]) return lists.versions[i];
  return {};
}

std::span<const char* const> ModelItems() { return modelItemLists().models; }

bool NumbersOwnArticles(std::string_view versionText) {
  for (const ekvo::ModelRow& row : ekvo::kModels) {
    if (!row.keyedByCode()) continue;
    for (const ekvo::VersionRow& v : row.versions)
      if (versionText.find(v.code) != std::string_view::npos) return true;
  }
  return false;
}
std::span<const char* const> RateItems() { return kRates; }

std::string Trim(std::string_view text) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and be
  // cut off as blanks.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::optional<int32_t> ToInt32(std::string_view text) { return ToInteger<int32_t>(text); }
std::optional<int64_t> ToInt64(std::string_view text) { return ToInteger<int64_t>(text); }

std::string WithSeparator(std::string_view text, char separator) {
  std::string out(text);
  for (char& c : out)
    if (c == ',') c = separator;
  for (char& c : out)
    if (c == '.') c = separator;
  return out;
}

std::optional<double> ToDecimal(std::string_view text, char separator) {
  std::string normal = WithSeparator(text, separator);
  // from_chars knows only the point. "1.234,5" becomes "1.234.5" here, parsing stops at the second
  // point and the text is refused, so grouping marks are not accepted.
  for (char& c : normal)
    if (c == separator) c = '.';
  std::string_view digits = normal;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || digits.starts_with('+') || (plus && digits.starts_with('-'))) return std::nullopt;
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::general);
  // from_chars reads "inf" and "nan" without an error, hence the isfinite test. Exponents such as
  // "1e3" are accepted.
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string FormatDecimal(double value, char separator) {
  // The window writes 0,0001 out and 0,00001 as "1E-5".
  return ekvo::number::General(value, separator, -4);
}

char DecimalSeparatorOfLocale() {
  // A locale object of its own reads the user's settings without changing the process-wide locale.
  locale_t loc = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return ',';
  const char* radix = nl_langinfo_l(RADIXCHAR, loc);
  char separator = ',';
  // The length is in bytes, so a separator that takes several bytes in UTF-8 falls back to the
  // comma. The character is copied before freelocale, since radix may point into the locale's
  // data.
  if (radix != nullptr && std::strlen(radix) == 1) separator = radix[0];
  freelocale(loc);
  return separator;
}

// The added characters make the result fit for display only; it no longer names the file.
std::string PathForLabel(std::string_view path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\\') out += ' ';
    if (c == '/') out += "\u200B";
  }
  return out;
}

std::vector<std::string> Cp1251Lines(std::string_view bytes) {
  std::string utf8;
  // Only an estimate: Cyrillic letters take two bytes in UTF-8, but signs such as "№" take three,
  // and the string then grows.
  utf8.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // 0x98 has no character in the code page: shown as "?".
    const auto b = static_cast<uint8_t>(byte);
    const char32_t c = ekvo::cp1251::CharOf(b);
    // The test for 0x80 keeps a real NUL byte from being shown as "?".
    ekvo::utf8::Append(utf8, b >= 0x80 && c == 0 ? U'?' : c);
  }
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  // Splitting after the conversion works bytewise, because no byte of a multi-byte UTF-8 character
  // equals CR or LF.
  for (size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      pending = false;
      // Skips the LF of a CR LF pair, which would otherwise add an empty line. "a\r\n\r\nb" gives
      // "a", "" and "b".
      if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ++i;
    } else {
      line += c;
      pending = true;
    }
  }
  // Text ending in a line end adds no empty line: "a\n" gives one line, and empty input gives
  // none.
  if (pending) lines.push_back(line);
  return lines;
}

// The row belongs to the static table; null means that no name fits. A new name that begins with
// an existing one must stand before it in the table, or the shorter one wins.
const PropertyRow* MatchProperty(std::string_view itemText) {
  for (const PropertyRow& row : kProperties)
    if (itemText.starts_with(row.name)) return &row;
  return nullptr;
}

std::span<const char* const> PropertyItems() { return kPropertyItems; }

std::string VersionAndDate() {
  // __DATE__ is "Mmm dd yyyy" (and follows SOURCE_DATE_EPOCH).
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string date = __DATE__;
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (date.compare(0, 3, kMonths[i]) == 0) month = static_cast<int>(i) + 1;
  // __DATE__ pads a one-digit day with a blank: "Dec  4 2026" gives " 4", trimmed to "4" and then
  // filled up to "04", so the result is "04.12.2026".
  std::string day = Trim(date.substr(4, 2));
  if (day.size() == 1) day = "0" + day;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s.%02d.%s", day.c_str(), month, date.substr(7, 4).c_str());
  return std::string(EKVO_DEMO_VERSION) + ", " + buf;
}

}  // namespace ekvodemo
