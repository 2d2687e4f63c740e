// The goods file of the tools: a CSV file in UTF-8 with one article a row,
// read by `ekvo goods load` and `ekvo-sim --goods`, written by
// `ekvo goods list --csv`.
//
//   article,code,name,price,quantity,department,tax_group,single_sale
//   1,4820000000017,Хлеб белый,12.50,100.000,1,1,0
//
// The first row names the columns, in any order. Fields follow RFC 4180
// (commas, double quotes around a field with a comma, quote or line break,
// "" for a quote inside); lines end with LF or CR LF; a UTF-8 byte order
// mark and blank lines are skipped. Money has at most two decimals and
// quantities at most three, with "." (or "," in a quoted field) as the
// decimal point. Pure code: no files, no link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/models.h"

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

CsvParse ParseCsv(std::string_view text);

// One field as written to a CSV file: quoted when it holds a comma, a
// quote, a line break or blanks at either end; a text beginning with "=",
// "+", "-" or "@" (a formula to a spreadsheet) quoted behind an apostrophe
// ("'=A1"), which ParseCsv drops.
std::string CsvField(std::string_view value);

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
// them (in capitals), so that they compare with what it lists.
GoodsFile ReadGoodsFile(std::string_view text, const ModelRules* rules, NameKeys names = NameKeys::Refuse);

// The columns a model keeps no value for, left empty in a listing so that
// it loads into any model where the values fit: model 800.02 has no article
// numbers (the link gives the low bits of the goods code there), no
// departments and no single-sale flags. Null rules: every column is kept.
bool KeepsColumn(const ModelRules* rules, Column column);

// The file text of rows; with the discount and mark-up columns when asked,
// the columns rules does not keep left empty.
std::string WriteGoodsCsv(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr);
std::string GoodsCsvHeader(bool withDiscounts);
std::string GoodsCsvLine(const GoodsRow& row, bool withDiscounts, const ModelRules* rules = nullptr);

// The last line of a listing that failed half-way, so that neither a
// reader nor goods load takes it for a whole one:
//   #incomplete listing: reading article 4 failed: error 2
std::string IncompleteCsvLine(std::string_view why);
inline constexpr std::string_view kIncompleteMark = "#incomplete listing";

}  // namespace ekvo::goods
