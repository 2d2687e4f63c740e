// The goods room's JSON: the listing of `ekvo goods list --json`, the sales
// record an agent publishes and the page and the head office read back, and
// the flat objects every front end prints. One writer and one reader, so the
// shape has one owner:
//
//   [
//     {"article": 5, "code": "42", "name": "Сок", "price": 12.50, "quantity": 0.001, ...},
//     ...
//   ]
//
// Amounts are JSON numbers with the decimals the register keeps (12.50,
// 3.003), goods codes are strings (18 digits are more than a double holds),
// null stands where the model keeps no value. Strings are escaped by
// nlohmann; text that is not UTF-8 is written with U+FFFD in its place.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goods/link.h"
#include "goodsfile/goods_file.h"

namespace ekvo::goods {

// A JSON string literal of UTF-8 text.
std::string JsonString(std::string_view text);
// A flat JSON object of name/value pairs whose values are already JSON:
// {"a": 1, "b": "x"}.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// Values that are already JSON as an array, one a line:
// "[\n  {...},\n  {...}\n]\n", or "[]\n". Not whole: without its closing
// bracket ("[\n  {...}\n"), so that a reader fails on it instead of taking
// it for the whole list.
std::string JsonLines(const std::vector<std::string>& values, bool whole = true);

// Rows as a JSON array of objects keyed by the CSV column names, one a line.
// A listing that is not whole has no closing bracket: a reader fails on it
// instead of taking it for the whole goods base.
std::string GoodsJson(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr,
                      bool whole = true);

// A register's sales as an agent reads them out and publishes them:
//
//   {"id": "s1/front/00012345/2026-12-15T03:30:00.123Z", "shop": "s1", "register": "front",
//    "model": "700.01", "factoryNumber": "00012345", "readAt": "2026-12-15T03:30:00.123Z",
//    "articles": [
//     {"article": 1, "code": "4820000000017", "name": "Хлеб", "price": 12.50, ...}
//   ]}
struct SalesRecord {
  std::string id;
  std::string shop;
  std::string reg;
  std::string model;
  std::string factoryNumber;
  std::string readAt;  // UTC, ISO 8601 ("2026-12-15T03:30:00.123Z")
  std::vector<GoodsRow> articles;
  bool withDiscounts = false;  // the articles carry the discount and mark-up sums
  std::string payload;         // the record as it came (set by the reader)
};

// The record as published; its articles with the columns rules keeps.
std::string SalesJson(const SalesRecord& record, const ModelRules* rules);

// Reads a record: an object with the texts id, shop, register and readAt,
// model and factoryNumber where given, and a list of articles whose amounts
// are numbers or decimal texts (null where the model keeps none). False with
// why (what is missing or malformed).
bool ReadSalesJson(std::string_view payload, SalesRecord& out, std::string& why);

// The Z-report flags: {"501": true, "502": false, "503": true}.
std::string ReportsJson(const std::array<bool, 3>& printed);

// What a register says of itself, with the session it was asked in:
//   {"port": 1, "url": "tcp://...", "rate": 9600, "model": "700.01", "version": "7101",
//    "model_version": "...", "factory_number": "...", "z_reports_printed": {...} or null,
//    "bar_code_length": 13}
// ("url" only for a port on the network).
std::string InfoJson(const SessionOptions& session, const RegisterInfo& info);

}  // namespace ekvo::goods
