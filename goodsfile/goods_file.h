// The goods file of the tools: a CSV file with one article a row, read by
// `ekvo goods load`, `goods sync`, `chain push`, the agent, the page and
// `ekvo-sim --goods`, written by `ekvo goods list --csv` and the page.
//
//   article,code,name,price,quantity,department,tax_group,single_sale
//   1,4820000000017,Хлеб белый,12.50,100.000,1,1,0
//
// or as a spreadsheet saves it (Windows-1251, CR LF):
//
//   Артикул;Код;Название;Цена;Количество;;;
//   1;4820000000017;Хлеб белый;12,50;100;;;
//
// The first row names the columns, in any order, in English, Russian or
// Ukrainian (kHeadings). The separator is the one of comma, semicolon and
// tab that makes the most known headings of it. Fields follow RFC 4180
// (double quotes around a field with a separator, quote or line break, ""
// for a quote inside); lines end with LF, CR LF or CR; blank lines are
// skipped, and so are rows of empty fields and columns without a heading
// where they hold nothing (not where commas separate the fields: there a
// decimal comma would shift a row's values into them).
// The bytes are UTF-8 (with or without a byte order mark), Windows-1251 or
// UTF-16 with its mark (encoding.h). Money has at most two decimals and
// quantities at most three, with "." or "," as the decimal point (a comma
// only in a quoted field where the comma separates the fields). Pure code:
// no files, no link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/models.h"
#include "goodsfile/encoding.h"

namespace ekvo::goods {

// ---- CSV records

struct CsvRecord {
  int line = 0;  // line of the file where the record starts (1-based)
  std::vector<std::string> fields;
};

struct CsvParse {
  std::vector<CsvRecord> records;  // blank lines left out
  std::vector<std::string> errors;  // "line N: ..."
};

CsvParse ParseCsv(std::string_view text, char separator = ',');

// One field as written to a CSV file: quoted when it holds the separator, a
// comma, a quote, a line break or blanks at either end; a text beginning
// with "=", "+", "-" or "@" (a formula to a spreadsheet) quoted behind an
// apostrophe ("'=A1"), which ParseCsv drops.
std::string CsvField(std::string_view value, char separator = ',');

// The separator of a goods file's text: the one of ',', ';' and '\t' that
// splits its header line into the most known headings (',' when none does
// better).
char GoodsFileSeparator(std::string_view text);

// ---- the form a file is written in

struct CsvDialect {
  std::string_view name;
  char separator;
  bool decimalComma;
  Encoding encoding;       // Utf8 or Cp1251
  bool byteOrderMark;
  bool crlf;
  std::string_view mediaType;  // of an HTTP answer
};
// The form of the tools: commas, decimal points, UTF-8, LF.
inline constexpr CsvDialect kPlainCsv{"plain", ',', false, Encoding::Utf8, false, false, "text/csv; charset=utf-8"};
// What a spreadsheet on a Russian or Ukrainian system opens and saves as
// it is: semicolons, decimal commas, CR LF, in Windows-1251 ("excel-ru") or
// in UTF-8 with its byte order mark ("excel-ru-utf8").
const CsvDialect* CsvDialectNamed(std::string_view name);
inline constexpr std::string_view kCsvDialectNames = "plain, excel-ru, excel-ru-utf8";

// A text written in a dialect's separators (UTF-8, LF) as its bytes: its
// line ends, byte order mark and encoding. False, with the reason in why,
// when a character has no place in its encoding.
bool EncodeCsv(std::string& text, const CsvDialect& dialect, std::string& why);

// The bytes of a goods file as UTF-8 text, to be read or handed on: UTF-8
// stays as it is (its byte order mark too), another encoding is converted.
// False, with the one message that says what to do in why, when the bytes
// cannot be read.
bool GoodsFileAsUtf8(std::string& bytes, Encoding encoding, std::string& why);

// ---- amounts

// A decimal text as an integer of 10^-decimals units: "12.5" with 2 gives
// 1250. Nothing when it is not a number, has more decimals or overflows.
std::optional<int64_t> ParseScaled(std::string_view text, int decimals, bool allowNegative);
// The reverse: 1250 with 2 gives "12.50".
std::string FormatScaled(int64_t value, int decimals);

// ---- the columns

enum class Column {
  Article, Code, Name, Price, Quantity, Department, TaxGroup, SingleSale,
  SoldQty, SoldSum, PaidQty, PaidSum, DiscountSale, MarkupSale, DiscountPayout, MarkupPayout,
};
inline constexpr int kColumnCount = 16;

// Column names as the header row spells them.
std::string_view ColumnName(Column column);

// The headings a file may give a column besides its name, in Russian and
// Ukrainian, as a spreadsheet's user writes them; matched without regard to
// case, blanks at either end, repeated blanks or "_" for a blank.
struct Heading {
  Column column;
  char language;  // 'r' Russian, 'u' Ukrainian
  std::string_view text;
};
extern const std::vector<Heading> kHeadings;
// The column a heading names; nothing for an unknown one.
std::optional<Column> ColumnOfHeading(std::string_view heading);

// ---- one article

struct GoodsRow {
  int line = 0;
  int64_t article = 0;
  int64_t code = 0;
  std::string name;       // UTF-8, as in the file
  int64_t price = 0;      // kopecks
  int64_t quantity = 0;   // thousandths
  int32_t department = 1;
  int32_t taxGroup = 1;
  bool singleSale = false;
  // What the register sold and paid out (thousandths, kopecks) and the
  // discount and mark-up sums (kopecks): read from a register, or given to
  // the simulator to start with; the register itself cannot be programmed
  // with them.
  int64_t soldQty = 0, soldSum = 0, paidQty = 0, paidSum = 0;
  int64_t discountSale = 0, markupSale = 0, discountPayout = 0, markupPayout = 0;

  bool operator==(const GoodsRow&) const = default;
};

// ---- what a model keeps

// The protocol family, as the model table gives it.
using ekvo::Family;

struct ModelRules {
  const char* model;        // "700.01" ...
  Family family;
  const char* defaultVersion;  // the version code the tools assume
  bool keyedByCode;         // the goods code names the article (800.02)
  int64_t articleMax;       // 0: no article numbers
  int64_t codeMax;          // the widest goods code the record holds
  size_t nameMax;           // characters
  int32_t depMin, depMax;   // 0, 0: no departments
  bool keepsTaxGroup;       // false: the register takes it from the department
  bool keepsSingleSale;
};

// The rules of a model code; null for an unknown one.
const ModelRules* RulesFor(std::string_view model);
const std::vector<ModelRules>& AllRules();

// Goods codes of 18-digit bar codes (keyboard registers that use them).
inline constexpr int64_t kLongCodeMax = ekvo::kLongBarCodeMax;

// The rules a goods file is checked against before anything is sent: a
// keyboard register may take 18-digit codes, so its file may hold them
// (whether this register does is asked of it afterwards,
// CheckCodesOfRegister).
inline ModelRules FileRules(const ModelRules& rules) {
  ModelRules out = rules;
  if (out.family == Family::Keys7x8x) out.codeMax = kLongCodeMax;
  return out;
}

struct GoodsFile {
  std::vector<GoodsRow> rows;
  std::vector<std::string> errors;  // every bad row: "line N: ..."
  // What the model leaves out of rows that are otherwise fine (model
  // 800.02 keeps no departments and no single-sale flags), once per file.
  std::vector<std::string> notes;
  bool has[kColumnCount] = {};      // the columns the file has
  int transliterated = 0;           // names changed by NameKeys::Transliterate
};

// How the names are checked for a keyboard model, whose keys carry one case
// of the letters and no key for some characters: every character its keys
// cannot carry is refused (the tools' default, so that nothing is stored
// other than the file says), typed in a natural form first where it has
// one (--transliterate), or not looked at (the simulator's own goods,
// which may hold anything). Small letters pass and come back as capitals.
enum class NameKeys { Refuse, Transliterate, AsGiven };

// Reads and checks a whole goods file. With rules, every row is checked
// against what that model keeps (article numbers, code width, name length,
// departments, tax groups, repeated keys); without, only the general form.
// On a keyboard model the names of the rows are as the register keeps
// them (in capitals), so that they compare with what it lists. The
// encoding is told from the bytes (GoodsFileAsUtf8 reads a named one).
GoodsFile ReadGoodsFile(std::string_view text, const ModelRules* rules, NameKeys names = NameKeys::Refuse);

// The columns a model keeps no value for, left empty in a listing so that
// it loads into any model where the values fit: model 800.02 has no article
// numbers (the link gives the low bits of the goods code there), no
// departments and no single-sale flags. Null rules: every column is kept.
bool KeepsColumn(const ModelRules* rules, Column column);

// The file text of rows; with the discount and mark-up columns when asked,
// the columns rules does not keep left empty. In a dialect's separator
// and decimal sign, as UTF-8 with LF line ends (EncodeCsv makes its
// bytes).
std::string WriteGoodsCsv(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr,
                          const CsvDialect& dialect = kPlainCsv);
std::string GoodsCsvHeader(bool withDiscounts, const CsvDialect& dialect = kPlainCsv);
std::string GoodsCsvLine(const GoodsRow& row, bool withDiscounts, const ModelRules* rules = nullptr,
                         const CsvDialect& dialect = kPlainCsv);

// The last line of a listing that failed half-way, so that neither a
// reader nor goods load takes it for a whole one:
//   #incomplete listing: reading article 4 failed: error 2
std::string IncompleteCsvLine(std::string_view why, const CsvDialect& dialect = kPlainCsv);
inline constexpr std::string_view kIncompleteMark = "#incomplete listing";

}  // namespace ekvo::goods
