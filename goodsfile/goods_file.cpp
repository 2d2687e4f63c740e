/*
 * Reads and writes goods lists as CSV and checks their rows against what a register model can
 * hold. ReadGoodsFile decodes the bytes, picks the separator by the header line, splits the text
 * into records, maps the header's fields to columns and passes the later records to RowReader,
 * which fills one GoodsFile with rows, errors and notes. Problems are gathered as messages, so one
 * result can hold good rows and errors together. Writing builds UTF-8 text with LF line ends;
 * EncodeCsv comes last, since it changes line ends and encoding. Amounts are whole numbers scaled
 * by their decimals: a price of 12.50 is 1250.
 */
#include "goodsfile/goods_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <climits>
#include <map>

#include "ekvo/language_format.h"
#include "ekvo/models.h"
#include "goodsfile/text.h"

namespace ekvo::goods {

namespace {

// What a spreadsheet reads as the start of a formula.
constexpr std::string_view kFormulaStart = "=+-@";

// Held as 64 bits so that the scaled amounts, which are int64_t, are compared with it before
// anything narrows them.
constexpr int64_t kInt32Max = INT32_MAX;

// Indexed by the value of Column, so the order here must follow the enum. The same names are
// written as the header of a file and accepted when one is read, so changing one also changes
// which files can be read back.
constexpr std::array<std::string_view, kColumnCount> kColumnNames = {
    "article",  "code",     "name",     "price",         "quantity",    "department",
    "tax_group", "single_sale", "sold_qty", "sold_sum", "paid_qty",    "paid_sum",
    "discount_sale", "markup_sale", "discount_payout", "markup_payout",
};

// Works byte by byte, so it is meant for ASCII; HeadingKey does its own folding for Cyrillic. The
// cast to unsigned char is needed because std::tolower is undefined for negative values other than
// EOF, which bytes above 0x7F would be where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes an optional minus and then digits only: a plus sign, a point or a blank after the minus
// gives nothing, as does an empty text. Leading zeros count towards the limit of 19 characters.
std::optional<int64_t> ParseInteger(std::string_view text) {
  text = Trim(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which still fits in uint64_t (about 1.8e19),
  // so the loop below cannot wrap and the range needs one test after it.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // The limit is the same for both signs, so the negation below cannot overflow. The lowest
  // int64_t, -9223372036854775808, is refused for that reason.
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

// Text of the file for a message: its control characters written as
// escapes (a NUL as \0, a tab as \t, others as \x1B), so that every one
// shows and a NUL does not end the message where it is printed.
std::string Visible(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 letters stay readable; 0x7F is the one control
    // character above the blank.
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (byte == 0) {
      out += "\\0";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += fmt::format("\\x{:02X}", byte);
    }
  }
  return out;
}

// A field for a message, cut after 40 characters (never inside one).
std::string Quoted(std::string_view text) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx), so end stays on a
  // character boundary. The cut is made before Visible adds its escapes, so 40 control characters
  // can still print as more than 40.
  size_t end = 0;
  for (size_t chars = 0; end < text.size() && chars < 40; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return "\"" + Visible(text.substr(0, end)) + (end < text.size() ? "...\"" : "\"");
}

// A name as the keys of a keyboard register type it: small letters become
// capitals (counted in capitalized), characters without a key their
// transliteration where asked (counted in transliterated). Empty when the
// name fits; else what stops it, for the message.
std::string KeyboardName(std::u32string& name, NameKeys names, std::string_view model, int& capitalized,
                         int& transliterated) {
  // The flags make a name count once however many of its characters change. When a character is
  // refused the function returns before the counters move, but name may already be partly
  // rewritten, so the caller must drop it.
  bool capitals = false, changed = false;
  for (char32_t& c : name) {
    const char32_t stored = KeyboardStoredChar(c);
    if (stored == c) continue;
    // Tested before transliteration: a letter that merely becomes its capital is accepted in each
    // mode and never needs --transliterate.
    if (stored == CapitalOf(c)) {
      c = stored;
      capitals = true;
      continue;
    }
    const char32_t typed = TransliterationFor(c);
    if (typed != 0 && names == NameKeys::Transliterate) {
      c = typed;
      changed = true;
      continue;
    }
    const std::string what =
        ekvo::trf("{} (U+{:04X}), which the keys of model {} cannot type", Quoted(EncodeUtf8(std::u32string(1, c))),
                    static_cast<uint32_t>(c), model);
    // Without a transliteration the message tells what the register would put in place of the
    // character; with one it points to the option that would have accepted it.
    if (typed == 0) return what + ekvo::trf(" (the register would keep {})", Quoted(EncodeUtf8(std::u32string(1, stored))));
    return what + ekvo::trf("; --transliterate types it as {}", Quoted(EncodeUtf8(std::u32string(1, typed))));
  }
  capitalized += capitals ? 1 : 0;
  transliterated += changed ? 1 : 0;
  return {};
}

}  // namespace

// ---- CSV

CsvParse ParseCsv(std::string_view text, char separator) {
  // A small state machine over the bytes. A record with a misplaced quote is reported once and
  // left out, while reading goes on with the next record; an unclosed quote ends the parse, with
  // the earlier records kept. Records may differ in their number of fields: RowReader checks that
  // against the header.
  CsvParse out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // A line ends with LF, CR LF or a CR alone (as some spreadsheets save).
  auto lineEndAt = [&](size_t at) { return at < text.size() && (text[at] == '\n' || text[at] == '\r'); };
  // Moves past a whole line end, so that CR LF counts as one line and not two. It reads text[at]
  // unchecked, so lineEndAt must have been true for that position.
  auto skipLineEnd = [&](size_t& at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ++at;
    ++at;
  };
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    CsvRecord record;
    // The line where the record starts. A quoted field may span lines, so line can be further on
    // by the time the record ends.
    record.line = line;
    std::string field;
    // Tells a line holding just "" from a blank one: the first is a record with an empty field,
    // the second is skipped.
    bool anyQuoted = false;
    bool bad = false;
    bool recordDone = false;
    while (!recordDone) {
      // One field.
      field.clear();
      if (i < text.size() && text[i] == '"') {
        anyQuoted = true;
        ++i;
        bool closed = false;
        while (i < text.size()) {
          const char c = text[i++];
          if (c == '"') {
            // A doubled quote inside a quoted field stands for one quote: "a""b" gives a"b. A
            // single one closes the field.
            if (i < text.size() && text[i] == '"') {
              field += '"';
              ++i;
            } else {
              closed = true;
              break;
            }
          } else {
            // i is already past c here, so text[i] is the character after it. A CR followed by LF
            // is not counted, since the LF will be on the next turn; the characters themselves
            // stay in the field.
            if (c == '\n' || (c == '\r' && (i >= text.size() || text[i] != '\n'))) ++line;
            field += c;
          }
        }
        if (!closed) {
          // Names the line where the record began, as the missing quote may have swallowed the
          // rest of the file and the current line would be its end.
          out.errors.push_back(ekvo::trf("line {}: a quoted field is not closed", record.line));
          return out;
        }
        // A text that would be a spreadsheet's formula, as CsvField writes it.
        if (field.size() > 1 && field[0] == '\'') {
          // Undoes what CsvField adds, in quoted fields only: "'=A1" becomes =A1 and "''=A1"
          // becomes '=A1, while "'abc" keeps its apostrophe because no formula sign follows it.
          const size_t first = field[1] == '\'' ? 2 : 1;
          if (field.size() > first && kFormulaStart.find(field[first]) != std::string::npos) field.erase(0, 1);
        }
        // After the closing quote only a separator, a line end or the end of the text may come.
        // The stray text is skipped up to one of those, so the fields and lines that follow are
        // still split in the right places.
        if (i < text.size() && text[i] != separator && !lineEndAt(i)) {
          if (!bad) out.errors.push_back(ekvo::trf("line {}: text after the closing quote of a field", line));
          bad = true;
          while (i < text.size() && text[i] != separator && !lineEndAt(i)) ++i;
        }
      } else {
        while (i < text.size() && text[i] != separator && !lineEndAt(i)) {
          if (text[i] == '"' && !bad) {
            out.errors.push_back(ekvo::trf("line {}: a quote inside a field that does not start with one", line));
            bad = true;
          }
          field += text[i++];
        }
      }
      record.fields.push_back(field);
      // Going round again even at the end of the text gives the empty last field its place: "a,"
      // is two fields, the second empty.
      if (i < text.size() && text[i] == separator) {
        ++i;
        continue;
      }
      if (lineEndAt(i)) {
        skipLineEnd(i);
        ++line;
      }
      recordDone = true;
    }
    // Drops lines of nothing but blanks. A line of separators alone, such as ";;", has three
    // fields and stays a record; RowReader::read skips it.
    const bool blank = !anyQuoted && record.fields.size() == 1 && Trim(record.fields[0]).empty();
    if (!blank && !bad) out.records.push_back(std::move(record));
  }
  return out;
}

std::string CsvField(std::string_view value, char separator) {
  // A spreadsheet takes a cell that begins with one of these for a formula:
  // such a text goes out quoted behind an apostrophe, which the spreadsheet
  // shows as text and ParseCsv drops again. So is one that begins with an
  // apostrophe before one of them, which would lose its apostrophe on the
  // way back.
  const size_t first = !value.empty() && value.front() == '\'' ? 1 : 0;
  const bool formula = value.size() > first && kFormulaStart.find(value[first]) != std::string_view::npos;
  // A comma calls for quotes whatever the separator is, and so do blanks or tabs at either end. An
  // empty value needs none and goes out as nothing.
  const bool quote = formula || value.find_first_of("\"\r\n") != std::string_view::npos ||
                     value.find(separator) != std::string_view::npos || value.find(',') != std::string_view::npos ||
                     (!value.empty() && (value.front() == ' ' || value.back() == ' ' || value.front() == '\t' ||
                                         value.back() == '\t'));
  if (!quote) return std::string(value);
  std::string out = formula ? "\"'" : "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// ---- amounts

std::optional<int64_t> ParseScaled(std::string_view text, int decimals, bool allowNegative) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (negative && !allowNegative) return std::nullopt;
  const size_t point = text.find_first_of(".,");
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  if (point != std::string_view::npos && fraction.empty() && whole.empty()) return std::nullopt;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Measured after the closing zeros are cut, so "1.500" is fine with 2 decimals and gives 150,
  // while "1.234" is refused.
  if (fraction.size() > static_cast<size_t>(decimals)) return std::nullopt;
  // Fifteen digits and 3 decimals make at most 999999999999999999, which fits in int64_t. With 4
  // decimals the loops below could overflow, so raising decimals means lowering this limit.
  if (whole.size() > 15) return std::nullopt;
  int64_t value = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Runs once for each decimal place, whether the text has a digit for it or not, which fills in
  // the missing zeros: 12.5 with 2 decimals goes 12, 125, 1250.
  for (int k = 0; k < decimals; ++k) {
    value *= 10;
    if (static_cast<size_t>(k) < fraction.size()) {
      const char c = fraction[k];
      if (c < '0' || c > '9') return std::nullopt;
      value += c - '0';
    }
  }
  // Digits after the point that were all zeros were cut; anything else in
  // the text was seen above.
  if (point != std::string_view::npos) {
    for (char c : text.substr(point + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  return negative ? -value : value;
}

// The reverse of ParseScaled, with a point and the full number of decimals: 1250 with 2 gives
// 12.50, and -5 gives -0.05.
std::string FormatScaled(int64_t value, int decimals) {
  const bool negative = value < 0;
  // Negated as an unsigned number, because negating the lowest int64_t as a signed one would
  // overflow.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint64_t unit = 1;
  for (int k = 0; k < decimals; ++k) unit *= 10;
  std::string out = negative ? "-" : "";
  out += std::to_string(magnitude / unit);
  // The remainder is padded with zeros to the width of decimals; without that 1205 would print as
  // 12.5 and not 12.05.
  if (decimals > 0) out += fmt::format(".{:0{}}", magnitude % unit, decimals);
  return out;
}

std::string_view ColumnName(Column column) { return kColumnNames[static_cast<size_t>(column)]; }

// The order matters: HeadingOf shows the first heading of a column in a language, and the later
// ones are further spellings accepted on reading. The same text may stand under both languages as
// long as it names the same column, since ColumnOfHeading keeps the first entry of a key.
const std::vector<Heading> kHeadings = {
    {Column::Article, 'r', "Артикул"},
    {Column::Article, 'u', "Артикул"},
    {Column::Code, 'r', "Код"},
    {Column::Code, 'u', "Код"},
    {Column::Code, 'r', "Штрихкод"},
    {Column::Code, 'r', "Штрих-код"},
    {Column::Code, 'u', "Штрих-код"},
    {Column::Name, 'r', "Название"},
    {Column::Name, 'u', "Назва"},
    {Column::Name, 'r', "Наименование"},
    {Column::Name, 'u', "Найменування"},
    {Column::Price, 'r', "Цена"},
    {Column::Price, 'u', "Ціна"},
    {Column::Quantity, 'r', "Количество"},
    {Column::Quantity, 'u', "Кількість"},
    {Column::Department, 'r', "Отдел"},
    {Column::Department, 'u', "Відділ"},
    {Column::TaxGroup, 'r', "Налоговая группа"},
    {Column::TaxGroup, 'u', "Податкова група"},
    {Column::SingleSale, 'r', "Штучная продажа"},
    {Column::SingleSale, 'u', "Штучний продаж"},
    {Column::SoldQty, 'r', "Продано количество"},
    {Column::SoldQty, 'u', "Продано кількість"},
    {Column::SoldSum, 'r', "Продано сумма"},
    {Column::SoldSum, 'u', "Продано сума"},
    {Column::PaidQty, 'r', "Выплачено количество"},
    {Column::PaidQty, 'u', "Виплачено кількість"},
    {Column::PaidSum, 'r', "Выплачено сумма"},
    {Column::PaidSum, 'u', "Виплачено сума"},
    {Column::DiscountSale, 'r', "Скидка продаж"},
    {Column::DiscountSale, 'u', "Знижка продажів"},
    {Column::MarkupSale, 'r', "Наценка продаж"},
    {Column::MarkupSale, 'u', "Націнка продажів"},
    {Column::DiscountPayout, 'r', "Скидка выплат"},
    {Column::DiscountPayout, 'u', "Знижка виплат"},
    {Column::MarkupPayout, 'r', "Наценка выплат"},
    {Column::MarkupPayout, 'u', "Націнка виплат"},
};

namespace {

// A heading as it is looked up: small letters, one blank between words.
std::string HeadingKey(std::string_view heading) {
  const auto decoded = DecodeUtf8(heading);
  // Text that is not UTF-8 still gets a key, though only its ASCII letters can be relied on to
  // fold.
  if (!decoded) return Lower(Trim(heading));
  std::u32string key;
  for (char32_t c : *decoded) {
    // Underscore, tab and no-break space all become a blank, so tax_group, "Tax Group" and "tax
    // group" share one key. The next test drops a blank at the start or after another.
    if (c == '_' || c == '\t' || c == 0xA0) c = ' ';
    if (c == ' ' && (key.empty() || key.back() == ' ')) continue;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // А to Я lie 0x20 below their small letters, while the range with Є, І and Ї lies 0x50 below.
    // The first shift lands at 0x430 or above, so the second test cannot catch the same letter
    // again.
    if (c >= 0x410 && c <= 0x42F) c += 0x20;
    if (c >= 0x400 && c <= 0x40F) c += 0x50;
    if (c == 0x490) c = 0x491;  // Ґ
    key += c;
  }
  while (!key.empty() && key.back() == ' ') key.pop_back();
  return EncodeUtf8(key);
}

}  // namespace

std::optional<Column> ColumnOfHeading(std::string_view heading) {
  // Built on the first call and kept. The names of the table go through HeadingKey as the
  // looked-up heading does; a key made any other way would not be found.
  static const std::map<std::string, Column> byKey = [] {
    std::map<std::string, Column> out;
    for (int c = 0; c < kColumnCount; ++c) out.emplace(HeadingKey(kColumnNames[c]), static_cast<Column>(c));
    for (const Heading& h : kHeadings) out.emplace(HeadingKey(h.text), h.column);
    return out;
  }();
  const auto it = byKey.find(HeadingKey(heading));
  if (it == byKey.end()) return std::nullopt;
  return it->second;
}

// Splits the header line with each candidate and takes the one that yields the most known
// headings. For article;code;name the comma gives one unknown field and scores 0, the semicolon
// scores 3. Later rows are not looked at, so decimal commas in them cannot mislead it.
char GoodsFileSeparator(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The header line: the first that is not blank.
  std::string_view line;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    line = text.substr(0, end);
    if (!Trim(line).empty()) break;
    // With CR LF this leaves the LF at the front, which the next turn sees as an empty line and
    // passes over.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  char best = ',';
  int most = 0;
  for (const char separator : {',', ';', '\t'}) {
    const CsvParse header = ParseCsv(line, separator);
    if (header.records.empty()) continue;
    int known = 0;
    for (const std::string& field : header.records.front().fields) known += ColumnOfHeading(field) ? 1 : 0;
    // Strictly greater, so a tie goes to the earlier candidate: a header with the single field
    // name scores 1 with each and stays with the comma, as does one without any known heading.
    if (known > most) most = known, best = separator;
  }
  return best;
}

// ---- models

const std::vector<ModelRules>& AllRules() {
  // What each model's goods record holds, from the model table. The
  // keyboard models take at most 24 characters of a name (the register's
  // own name length may be less) and 16 departments; they take the tax
  // group from the department.
  static const std::vector<ModelRules> rules = [] {
    std::vector<ModelRules> out;
    for (const ekvo::ModelRow& m : ekvo::kModels) {
      // The table's codes are string literals: their data ends with a NUL.
      out.push_back({m.code.data(), m.family, m.defaultVersion.data(), m.keyedByCode(), m.articleMax,
                     ekvo::kCode48Max, static_cast<size_t>(m.nameLength), m.depMin, m.depMax, m.keepsTaxGroup,
                     m.keepsSingleSale});
    }
    return out;
  }();
  return rules;
}

// The name must match exactly. The pointer stays valid for the whole run, since the vector is
// static and const. Null means an unknown model here, but ReadGoodsFile takes null as no model at
// all, so a caller has to tell the two apart first.
const ModelRules* RulesFor(std::string_view model) {
  for (const ModelRules& r : AllRules()) {
    if (model == r.model) return &r;
  }
  return nullptr;
}

// ---- the goods file

namespace {

// The line a message of this file names ("line 12: ...", in any of the
// messages' languages a word and the number: "строка 12: ..."); 0 when
// none.
int LineOfError(std::string_view message) {
  const size_t space = message.find(' ');
  if (space == std::string_view::npos) return 0;
  int line = 0;
  const char* first = message.data() + space + 1;
  std::from_chars(first, message.data() + message.size(), line);
  return line;
}

// The column index of a header field without a heading: its values must
// be empty.
constexpr int kNoHeading = -2;

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The first heading of a column in a language.
std::string_view HeadingOf(Column column, char language) {
  for (const Heading& h : kHeadings) {
    if (h.language == language && h.column == column) return h.text;
  }
  return ColumnName(column);
}

// The headings of a language, for a message: those of the article's own
// columns.
std::string HeadingsIn(char language) {
  std::string out;
  for (int c = 0; c <= static_cast<int>(Column::SingleSale); ++c) {
    out += (out.empty() ? "" : ", ") + std::string(HeadingOf(static_cast<Column>(c), language));
  }
  return out;
}

// The header row: which column each field is, the file's columns in has[].
// Nothing when it is unfit to read rows by (every problem is reported).
std::optional<std::vector<int>> ReadHeader(const CsvRecord& header, const ModelRules* rules, char separator,
                                           GoodsFile& out) {
  std::vector<int> columnOf;  // column index of each field, -1 unknown
  bool headerBad = false;
  // A header of Russian or Ukrainian headings gets the list of those.
  const bool cyrillic = std::any_of(header.fields.begin(), header.fields.end(), [](const std::string& name) {
    return !IsAscii(name) && ColumnOfHeading(name).has_value();
  });
  for (size_t f = 0; f < header.fields.size(); ++f) {
    const std::string& name = header.fields[f];
    // A spreadsheet's empty columns. Not where commas separate the fields:
    // there a decimal comma would shift the values of a row into them.
    if (Trim(name).empty() && separator != ',') {
      columnOf.push_back(kNoHeading);
      continue;
    }
    const std::optional<Column> column = ColumnOfHeading(name);
    if (!column) {
      std::string message =
          cyrillic ? ekvo::trf("line {}, column {}: unknown column {} (the columns are {}; in Ukrainian {}; or "
                                 "their English names article, code, name, price, ...)",
                                 header.line, f + 1, Quoted(name), HeadingsIn('r'), HeadingsIn('u'))
                   : ekvo::trf("line {}: unknown column {} (the columns are article, code, name, price, quantity, "
                                 "department, tax_group, single_sale and the sales columns)",
                                 header.line, Quoted(name));
      // A known heading has none of these characters, so finding one in an unknown name suggests
      // that part of the header was typed with another separator, as name,price would be in a
      // semicolon file.
      for (const char separator : {',', ';', '\t'}) {
        if (name.find(separator) != std::string::npos) {
          message += ekvo::trf("; the separator looks like \"{}\" here: a file has one separator throughout",
                                 separator == '\t' ? std::string("\\t") : std::string(1, separator));
          break;
        }
      }
      out.errors.push_back(std::move(message));
      headerBad = true;
      columnOf.push_back(-1);
      continue;
    }
    const int index = static_cast<int>(*column);
    // Different headings can name one column: a file with both Код and Штрихкод has the code
    // twice. The message then adds the heading as the file spells it.
    if (out.has[index]) {
      const std::string key = Lower(Trim(name));
      out.errors.push_back(ekvo::trf("line {}: column {} appears twice{}", header.line, ColumnName(*column),
                                       key == ColumnName(*column) ? "" : ekvo::trf(" (as {})", Quoted(Trim(name)))));
      headerBad = true;
    }
    out.has[index] = true;
    columnOf.push_back(index);
  }
  // Reports a missing column and marks the header bad; why ends up in brackets after the column's
  // name. It relies on out.has, so it may run only after the loop over the fields.
  auto need = [&](Column c, const char* why) {
    if (!out.has[static_cast<int>(c)]) {
      const std::string heading =
          cyrillic ? fmt::format(" ({}, {})", HeadingOf(c, 'r'), HeadingOf(c, 'u')) : std::string();
      out.errors.push_back(
          ekvo::trf("line {}: the column {}{} is missing ({})", header.line, ColumnName(c), heading, why));
      headerBad = true;
    }
  };
  need(Column::Name, ekvo::tr("every article has a name"));
  need(Column::Price, ekvo::tr("every article has a price"));
  // Without a model either key will do, and RowReader::read prefers the article. With one, the
  // column by which that model finds its goods is required.
  if (rules == nullptr) {
    if (!out.has[static_cast<int>(Column::Article)] && !out.has[static_cast<int>(Column::Code)]) {
      out.errors.push_back(ekvo::trf("line {}: the file needs an article or a code column", header.line));
      headerBad = true;
    }
  } else if (rules->keyedByCode) {
    need(Column::Code, ekvo::trf("model {} finds its articles by goods code", rules->model).c_str());
  } else {
    need(Column::Article, ekvo::trf("model {} numbers its articles", rules->model).c_str());
  }
  if (headerBad) return std::nullopt;
  return columnOf;
}

// The rows under a good header, one at a time: each becomes a GoodsRow of
// out.rows or one message of out.errors that names all its problems; what
// the model leaves out is counted for the notes at the end.
class RowReader {
 public:
  // Fixes the limits once for all rows. Without a model they are the widest the file allows: int32
  // article numbers, int64 codes and names of 64 characters; a model whose articleMax is 0 gets
  // the int32 limit too. keyedNames_ can be true only with a model, which lets readName use rules_
  // without a test.
  RowReader(const ModelRules* rules, NameKeys names, const CsvRecord& header, std::vector<int> columnOf,
            char separator, GoodsFile& out)
      : rules_(rules),
        names_(names),
        header_(header),
        columnOf_(std::move(columnOf)),
        separator_(separator),
        out_(out),
        articleMax_(rules ? (rules->articleMax > 0 ? rules->articleMax : INT32_MAX) : INT32_MAX),
        codeMax_(rules ? rules->codeMax : INT64_MAX),
        nameMax_(rules ? rules->nameMax : 64),
        keyedNames_(rules && rules->family == Family::Keys7x8x && names != NameKeys::AsGiven) {}

  void read(const CsvRecord& rec);
  void addNotes();

 private:
  // One field's checks add to problems_.
  int64_t integer(std::string_view cname, std::string_view value, int64_t min, int64_t max, int64_t empty,
                  const std::string& range);
  int64_t amount(std::string_view cname, std::string_view value, int decimals, bool negative, const char* what);
  void readName(const std::string& raw, GoodsRow& row);
  void readField(Column column, std::string_view cname, const std::string& raw, GoodsRow& row);
  std::string fieldCountProblem(const CsvRecord& rec) const;

  const ModelRules* rules_;
  NameKeys names_;
  // A reference, like out_: the parsed records and the result must outlive the reader, and the
  // vector of records must not grow or be moved from meanwhile.
  const CsvRecord& header_;
  std::vector<int> columnOf_;
  const char separator_;
  GoodsFile& out_;
  const int64_t articleMax_, codeMax_;
  const size_t nameMax_;
  const bool keyedNames_;
  std::map<int64_t, int> seen_;  // key -> line
  // These rise only where rules_ is set, so addNotes can name the model without testing for null.
  int droppedDepartments_ = 0, droppedSingleSales_ = 0, capitalized_ = 0, replacedTaxGroups_ = 0;
  std::vector<std::string> problems_;  // of the row being read
};

// Returns the value of empty both for an empty field and for a bad one, after noting the problem.
// Callers need not tell these apart, because a row with any problem is not kept.
int64_t RowReader::integer(std::string_view cname, std::string_view value, int64_t min, int64_t max, int64_t empty,
                           const std::string& range) {
  if (value.empty()) return empty;
  const auto v = ParseInteger(value);
  if (!v || *v < min || *v > max) {
    problems_.push_back(ekvo::trf("{} {} is not {}", cname, Quoted(value), range));
    return empty;
  }
  return *v;
}

int64_t RowReader::amount(std::string_view cname, std::string_view value, int decimals, bool negative,
                          const char* what) {
  if (value.empty()) return 0;
  const auto v = ParseScaled(value, decimals, negative);
  // Refuses results beyond INT64_MAX / 100 either way, which ParseScaled can still return:
  // 999999999999999.99 gives 99999999999999999, above the limit of 92233720368547758. The same
  // wording serves for bad text and for too large an amount.
  if (!v || *v > INT64_MAX / 100 || *v < -INT64_MAX / 100) {
    problems_.push_back(
        ekvo::trf("{} {} is not {} with at most {} decimals", cname, Quoted(value), ekvo::tr(what), decimals));
    return 0;
  }
  return *v;
}

// Stops at the first problem of a name, so a row gets one message about it at most. Decoding has
// to come first, as the later checks work on characters and not on bytes.
void RowReader::readName(const std::string& raw, GoodsRow& row) {
  // Only the right end is trimmed, unlike the other fields: blanks at the front are kept as part
  // of the name.
  const std::string_view name = TrimRight(raw);
  const auto decoded = DecodeUtf8(name);
  if (!decoded) {
    problems_.push_back(ekvo::tr("the name is not UTF-8 text"));
    return;
  }
  if (const char32_t missing = FirstCharMissingIn1251(*decoded)) {
    problems_.push_back(ekvo::trf("the name {} has the character U+{:04X}, which the register cannot store",
                                    Quoted(name), static_cast<uint32_t>(missing)));
    return;
  }
  const auto control = std::find_if(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x20 || c == 0x7F; });
  if (control != decoded->end()) {
    problems_.push_back(ekvo::trf("the name {} has a control character (U+{:04X})",
                                    Quoted(name), static_cast<uint32_t>(*control)));
    return;
  }
  // Works on a copy, so that the messages still quote the name as the file has it and a refused
  // name leaves row untouched.
  std::u32string kept = *decoded;
  if (keyedNames_) {
    const std::string refused = KeyboardName(kept, names_, rules_->model, capitalized_, out_.transliterated);
    if (!refused.empty()) {
      problems_.push_back(ekvo::trf("the name {} has {}", Quoted(name), refused));
      return;
    }
  }
  // Counts characters, not UTF-8 bytes. The size before the keyboard changes serves as well, since
  // KeyboardName replaces one character by one.
  if (decoded->size() > nameMax_) {
    problems_.push_back(ekvo::trf("the name {} has {} characters, {} at most{}", Quoted(name), decoded->size(),
                                    nameMax_, rules_ ? ekvo::trf(" on model {}", rules_->model) : std::string()));
    return;
  }
  row.name = keyedNames_ ? EncodeUtf8(kept) : std::string(name);
}

// Turns one field into its member of row, or adds to problems_. An empty field is an error only
// for the article number, the price and the code, and for the first and last of these only where
// the model's key does not say otherwise; elsewhere it takes a default such as department 1 or
// quantity 0.
void RowReader::readField(Column column, std::string_view cname, const std::string& raw, GoodsRow& row) {
  const std::string_view value = Trim(raw);
  switch (column) {
    case Column::Article:
      if (rules_ && rules_->keyedByCode) {
        // Model 800.02 has no article numbers; a listing shows the low
        // bits of the goods code here. Any whole number is taken and left.
        row.article = integer(cname, value, 0, INT64_MAX, 0, ekvo::tr("a whole number"));
      } else if (value.empty()) {
        problems_.push_back(ekvo::tr("the article number is empty"));
      } else {
        row.article =
            integer(cname, value, 1, articleMax_, 0, ekvo::trf("an article number from 1 to {}", articleMax_));
      }
      break;
    case Column::Code: {
      // Where the code is the key it must be at least 1 and present; elsewhere 0 or an empty field
      // stands for no code.
      const int64_t min = rules_ && rules_->keyedByCode ? 1 : 0;
      if (value.empty() && min == 1) {
        problems_.push_back(ekvo::tr("the goods code is empty"));
        break;
      }
      row.code = integer(cname, value, min, codeMax_, 0, ekvo::trf("a goods code from {} to {}", min, codeMax_));
      break;
    }
    case Column::Name:
      readName(raw, row);
      break;
    case Column::Price:
      if (value.empty()) {
        problems_.push_back(ekvo::tr("the price is empty"));
      } else {
        row.price = amount(cname, value, 2, false, N_("a price"));
        // The price is in hundredths, so the int32 limit of 2147483647 is 21474836.47. A price
        // that could not be read came back as 0 and gets no second message here.
        if (row.price > kInt32Max) problems_.push_back(ekvo::trf("price {} is above 21474836.47", Quoted(value)));
      }
      break;
    case Column::Quantity:
      row.quantity = amount(cname, value, 3, false, N_("a quantity"));
      // The same limit in thousandths: 2147483647 is 2147483.647.
      if (row.quantity > kInt32Max) problems_.push_back(ekvo::trf("quantity {} is above 2147483.647", Quoted(value)));
      break;
    case Column::Department:
      if (rules_ && rules_->depMax == 0) {
        // A model without departments still has the field checked for being a number. Just a value
        // other than 0 counts as left out, since 0 or an empty field loses nothing; row.department
        // keeps the 0 set in read.
        if (integer(cname, value, 0, INT32_MAX, 0, ekvo::tr("a department number")) != 0) ++droppedDepartments_;
      } else {
        const int32_t min = rules_ ? rules_->depMin : 0;
        const int32_t max = rules_ ? rules_->depMax : 255;
        row.department =
            static_cast<int32_t>(integer(cname, value, min, max, 1, ekvo::trf("a department from {} to {}", min, max)));
      }
      break;
    case Column::TaxGroup:
      if (rules_ && !rules_->keepsTaxGroup) {
        // The register takes the tax group from the department; a
        // listing shows it, a load leaves it.
        row.taxGroup = static_cast<int32_t>(integer(cname, value, 1, 16, 1, ekvo::tr("a tax group from 1 to 16")));
        // An empty field reads as 1, so 1 is taken as nothing to report.
        if (row.taxGroup != 1) ++replacedTaxGroups_;
      } else {
        row.taxGroup = static_cast<int32_t>(integer(cname, value, 1, 6, 1, ekvo::tr("a tax group from 1 to 6")));
      }
      break;
    case Column::SingleSale: {
      const bool single = integer(cname, value, 0, 1, 0, ekvo::tr("0 or 1")) == 1;
      // A 1 is counted for the notes and not stored; a 0 loses nothing and needs no note.
      if (single && rules_ && !rules_->keepsSingleSale) {
        ++droppedSingleSales_;
      } else {
        row.singleSale = single;
      }
      break;
    }
    // The sales columns may be negative, unlike price and quantity, and have no int32 limit of
    // their own beyond the check in amount. Quantities have 3 decimals and sums 2.
    case Column::SoldQty: row.soldQty = amount(cname, value, 3, true, N_("a quantity")); break;
    case Column::SoldSum: row.soldSum = amount(cname, value, 2, true, N_("a sum")); break;
    case Column::PaidQty: row.paidQty = amount(cname, value, 3, true, N_("a quantity")); break;
    case Column::PaidSum: row.paidSum = amount(cname, value, 2, true, N_("a sum")); break;
    case Column::DiscountSale: row.discountSale = amount(cname, value, 2, true, N_("a sum")); break;
    case Column::MarkupSale: row.markupSale = amount(cname, value, 2, true, N_("a sum")); break;
    case Column::DiscountPayout: row.discountPayout = amount(cname, value, 2, true, N_("a sum")); break;
    case Column::MarkupPayout: row.markupPayout = amount(cname, value, 2, true, N_("a sum")); break;
  }
}

void RowReader::read(const CsvRecord& rec) {
  // The line IncompleteCsvLine writes when a listing breaks off. It is looked for before the field
  // count is checked, since it has one field and would otherwise be reported as a row that is too
  // short.
  if (rec.fields.size() == 1 && rec.fields[0].rfind(kIncompleteMark, 0) == 0) {
    out_.errors.push_back(ekvo::trf("line {}: the listing that wrote this file failed here, the file is not whole "
                                      "({})",
                                      rec.line, Visible(rec.fields[0])));
    return;
  }
  // A row a spreadsheet wrote with nothing in it.
  if (std::all_of(rec.fields.begin(), rec.fields.end(), [](const std::string& f) { return Trim(f).empty(); })) return;
  // Columns past the last heading may be there or not, but hold nothing;
  // where commas separate the fields, a row has a field for each heading.
  size_t used = columnOf_.size();
  while (used > 0 && columnOf_[used - 1] == kNoHeading) --used;
  // The std::min keeps the start within the row when it has fewer fields than the header; the
  // range is then empty and the test holds.
  const bool extraEmpty = std::all_of(rec.fields.begin() + std::min(rec.fields.size(), columnOf_.size()),
                                      rec.fields.end(), [](const std::string& f) { return Trim(f).empty(); });
  const bool fits = separator_ == ',' ? rec.fields.size() == columnOf_.size() : rec.fields.size() >= used && extraEmpty;
  if (!fits) {
    out_.errors.push_back(fieldCountProblem(rec));
    return;
  }
  // The list is shared by all rows, so problems of the row before would otherwise be blamed on
  // this one.
  problems_.clear();
  GoodsRow row;
  row.line = rec.line;
  // Set before the fields are read, as the file may lack these columns. A row for a model without
  // departments then has department 0, and one for a model that takes the tax group from the
  // department has group 1.
  if (rules_ && !rules_->keepsTaxGroup) row.taxGroup = 1;
  if (rules_ && rules_->depMax == 0) row.department = 0;
  for (size_t f = 0; f < rec.fields.size() && f < columnOf_.size(); ++f) {
    if (columnOf_[f] == kNoHeading) {
      if (!Trim(rec.fields[f]).empty()) {
        problems_.push_back(ekvo::trf("column {} has no heading but holds {}: give it a heading or delete the "
                                        "column",
                                        f + 1, Quoted(rec.fields[f])));
      }
      continue;
    }
    // A message names the column as the file does where that is not the
    // English name.
    const auto column = static_cast<Column>(columnOf_[f]);
    const std::string_view heading = Trim(header_.fields[f]);
    readField(column, IsAscii(heading) ? ColumnName(column) : heading, rec.fields[f], row);
  }
  // Keys are compared only among rows that are good so far: the key of a bad row may be the 0 put
  // in place of an unreadable value, and storing it would make later rows look like repeats.
  if (problems_.empty()) {
    // Without a model the article is the key if the file has that column, else the code. An empty
    // code counts as 0 there, so a second row without one is reported as a repeat.
    const bool byCode = rules_ ? rules_->keyedByCode : !out_.has[static_cast<int>(Column::Article)];
    const int64_t key = byCode ? row.code : row.article;
    // emplace leaves an existing entry alone, so each further repeat names the line of the first
    // row with that key, and that first row is the one kept.
    const auto [it, fresh] = seen_.emplace(key, rec.line);
    if (!fresh) {
      problems_.push_back(byCode ? ekvo::trf("goods code {} repeats line {}", key, it->second)
                                 : ekvo::trf("article {} repeats line {}", key, it->second));
    }
  }
  // Tested again because the check of the key may just have added a problem.
  if (problems_.empty()) {
    out_.rows.push_back(std::move(row));
  } else {
    std::string message = ekvo::trf("line {}: {}", rec.line, problems_.front());
    for (size_t k = 1; k < problems_.size(); ++k) message += "; " + problems_[k];
    out_.errors.push_back(std::move(message));
  }
}

// Guesses why the count is off. Too many fields in a comma file suggest a decimal comma, as 12,50
// makes two fields of one; too few suggest a row written with another separator, which is then
// looked for inside the fields.
std::string RowReader::fieldCountProblem(const CsvRecord& rec) const {
  std::string message =
      ekvo::trf("line {}: {} where the header has {}", rec.line,
                  Counted(static_cast<int64_t>(rec.fields.size()), "field", "fields"), header_.fields.size());
  const std::string shown = separator_ == '\t' ? ekvo::tr("tab") : separator_ == ';' ? "\";\"" : "\",\"";
  if (rec.fields.size() > header_.fields.size() && separator_ == ',') {
    message += ekvo::tr(" (a decimal comma splits a number in two where commas separate the fields: write 12.50, put "
                        "the number in quotes, or save the file with semicolons)");
  } else if (rec.fields.size() < header_.fields.size()) {
    for (const char other : {',', ';', '\t'}) {
      if (other == separator_) continue;
      const bool found = std::any_of(rec.fields.begin(), rec.fields.end(),
                                     [&](const std::string& f) { return f.find(other) != std::string::npos; });
      if (found) {
        message += ekvo::trf(" (the separator looks like {} on this line, and {} in the header: a file has one "
                               "separator throughout)",
                             other == '\t' ? std::string(ekvo::tr("tab")) : other == ';' ? "\";\"" : "\",\"", shown);
        break;
      }
    }
  }
  return message;
}

// Must run once, after the last row, since the counts are final only then.
void RowReader::addNotes() {
  if (droppedDepartments_ > 0) {
    out_.notes.push_back(ekvo::trf("model {} keeps no departments: the department of {} is left out",
                                     rules_->model, Counted(droppedDepartments_, "row", "rows")));
  }
  if (capitalized_ > 0) {
    out_.notes.push_back(ekvo::trf("model {} keeps capital letters only: the names of {} are stored in capitals",
                                     rules_->model, Counted(capitalized_, "row", "rows")));
  }
  if (out_.transliterated > 0) {
    out_.notes.push_back(ekvo::trf("--transliterate changed the names of {} for the keys of model {}",
                                     Counted(out_.transliterated, "row", "rows"), rules_->model));
  }
  if (droppedSingleSales_ > 0) {
    out_.notes.push_back(ekvo::trf("model {} keeps no single-sale flag: the flag of {} is left out",
                                     rules_->model, Counted(droppedSingleSales_, "row", "rows")));
  }
  if (replacedTaxGroups_ > 0) {
    out_.notes.push_back(ekvo::trf("model {} takes the tax group from the department: the tax group of {} is left "
                                     "out (the department's applies)",
                                     rules_->model, Counted(replacedTaxGroups_, "row", "rows")));
  }
}

}  // namespace

// Null rules read the file without the limits of a model. Rows that passed are returned even when
// others failed, so a caller has to look at errors before taking rows as the whole file.
GoodsFile ReadGoodsFile(std::string_view bytes, const ModelRules* rules, NameKeys names) {
  GoodsFile out;
  DecodedText decoded = DecodeFileText(bytes, Encoding::Auto);
  if (!decoded.error.empty()) {
    out.errors.push_back(std::move(decoded.error));
    return out;
  }
  const std::string& text = decoded.text;
  const char separator = GoodsFileSeparator(text);
  CsvParse csv = ParseCsv(text, separator);
  // Assigned before ReadHeader and RowReader run, as both append to out.errors and a later
  // assignment would wipe out their messages.
  out.errors = std::move(csv.errors);
  if (csv.records.empty()) {
    // Said only when nothing else explains the lack of records; an unclosed quote in the header,
    // for one, has its own message already.
    if (out.errors.empty()) out.errors.push_back(ekvo::tr("line 1: the file has no header row (article,code,name,price,...)"));
  } else if (auto columnOf = ReadHeader(csv.records.front(), rules, separator, out)) {
    RowReader reader(rules, names, csv.records.front(), std::move(*columnOf), separator, out);
    for (size_t r = 1; r < csv.records.size(); ++r) reader.read(csv.records[r]);
    reader.addNotes();
  }
  // The records' errors and the rows' errors, as a reader goes through the
  // file.
  std::stable_sort(out.errors.begin(), out.errors.end(),
                   [](const std::string& a, const std::string& b) { return LineOfError(a) < LineOfError(b); });
  return out;
}

// On failure why is set and bytes is left alone. Input that is UTF-8 already is not replaced by
// the decoded text, so it keeps its exact bytes.
bool GoodsFileAsUtf8(std::string& bytes, Encoding encoding, std::string& why) {
  DecodedText decoded = DecodeFileText(bytes, encoding);
  if (!decoded.error.empty()) {
    why = std::move(decoded.error);
    return false;
  }
  if (decoded.encoding != Encoding::Utf8) bytes = std::move(decoded.text);
  return true;
}

std::string GoodsCsvHeader(bool withDiscounts, const CsvDialect& dialect) {
  std::string out;
  // Leaving out the discounts relies on DiscountSale being the first of the last four columns.
  // GoodsCsvLine must be given the same withDiscounts, or header and rows differ in length.
  const int columns = withDiscounts ? kColumnCount : static_cast<int>(Column::DiscountSale);
  for (int c = 0; c < columns; ++c) {
    if (c > 0) out += dialect.separator;
    out += kColumnNames[c];
  }
  out += '\n';
  return out;
}

// Tells whether a column has a value of its own for the model; GoodsCsvLine leaves the others
// empty. The tax group counts as kept even where it comes from the department, so a listing still
// shows it.
bool KeepsColumn(const ModelRules* rules, Column column) {
  if (rules == nullptr) return true;
  switch (column) {
    case Column::Article: return !rules->keyedByCode;
    case Column::Department: return rules->depMax != 0;
    case Column::SingleSale: return rules->keepsSingleSale;
    default: return true;
  }
}

std::string GoodsCsvLine(const GoodsRow& row, bool withDiscounts, const ModelRules* rules, const CsvDialect& dialect) {
  // Blanks the text but not the field: the separators stay, so the columns keep their places under
  // the header.
  auto kept = [&](Column c, std::string text) { return KeepsColumn(rules, c) ? text : std::string(); };
  // Numbers do not pass through CsvField, so a dialect with a decimal comma needs another
  // separator, or 12,50 would split in two. It also means that a negative sum goes out as a plain
  // number, without the apostrophe that CsvField puts before a minus.
  auto number = [&](int64_t value, int decimals) {
    std::string text = FormatScaled(value, decimals);
    if (dialect.decimalComma) std::replace(text.begin(), text.end(), '.', ',');
    return text;
  };
  const char s = dialect.separator;
  // The order is that of kColumnNames, written out by hand, so a new column has to be added in
  // both places.
  std::string out = fmt::format("{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}{s}{}",
                                kept(Column::Article, std::to_string(row.article)), row.code,
                                CsvField(row.name, s), number(row.price, 2), number(row.quantity, 3),
                                kept(Column::Department, std::to_string(row.department)), row.taxGroup,
                                kept(Column::SingleSale, row.singleSale ? "1" : "0"), number(row.soldQty, 3),
                                number(row.soldSum, 2), number(row.paidQty, 3), number(row.paidSum, 2),
                                fmt::arg("s", s));
  if (withDiscounts) {
    out += fmt::format("{s}{}{s}{}{s}{}{s}{}", number(row.discountSale, 2), number(row.markupSale, 2),
                       number(row.discountPayout, 2), number(row.markupPayout, 2), fmt::arg("s", s));
  }
  out += '\n';
  return out;
}

std::string WriteGoodsCsv(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules,
                          const CsvDialect& dialect) {
  std::string out = GoodsCsvHeader(withDiscounts, dialect);
  for (const GoodsRow& row : rows) out += GoodsCsvLine(row, withDiscounts, rules, dialect);
  return out;
}

// Ends a listing that failed part of the way, so that RowReader::read can report the file as not
// whole. CsvField quotes any separator in the reason, which keeps the line a single field, as read
// expects.
std::string IncompleteCsvLine(std::string_view why, const CsvDialect& dialect) {
  std::string text(kIncompleteMark);
  text += ": ";
  // One line: the reason's first.
  text += why.substr(0, why.find('\n'));
  return CsvField(text, dialect.separator) + "\n";
}

// The pointer is into a static table and stays valid; an unknown name gives null. The table holds
// its own copy of kPlainCsv, so dialects should be compared by name and not by address.
const CsvDialect* CsvDialectNamed(std::string_view name) {
  static constexpr CsvDialect kDialects[] = {
      kPlainCsv,
      {"excel-ru", ';', true, Encoding::Cp1251, false, true, "text/csv; charset=windows-1251"},
      {"excel-ru-utf8", ';', true, Encoding::Utf8, true, true, "text/csv; charset=utf-8"},
  };
  for (const CsvDialect& d : kDialects) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Takes UTF-8 text with LF line ends and rewrites it in place: line ends first, then the encoding,
// then the byte order mark. It must run once on the finished text: a second run would turn CR LF
// into CR CR LF, even after a failure, since the line ends are changed before the encoding can
// fail.
bool EncodeCsv(std::string& text, const CsvDialect& dialect, std::string& why) {
  if (dialect.crlf) {
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
      // Line breaks inside quoted fields get a CR as well, since quotes are not looked at here.
      if (c == '\n') lines += '\r';
      lines += c;
    }
    text = std::move(lines);
  }
  if (dialect.encoding == Encoding::Cp1251) {
    auto bytes = Utf8ToCp1251(text);
    if (!bytes) {
      const auto decoded = DecodeUtf8(text);
      const char32_t missing = decoded ? FirstCharMissingIn1251(*decoded) : U'\uFFFD';
      const size_t line =
          decoded ? 1 + std::count(decoded->begin(), decoded->begin() + decoded->find(missing), U'\n') : 0;
      why = ekvo::trf("line {} has the character U+{:04X}, which Windows-1251 lacks: write the file as {}-utf8",
                        line, static_cast<uint32_t>(missing), dialect.name);
      return false;
    }
    text = std::move(*bytes);
  }
  // Put in last, as the bytes EF BB BF are the UTF-8 form of the mark and must not go through the
  // steps above.
  if (dialect.byteOrderMark) text.insert(0, "\xEF\xBB\xBF");
  return true;
}

}  // namespace ekvo::goods
