// How `ekvo` shows what it read: an aligned table for people, CSV and JSON
// for scripts, and the progress line of long walks. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goodsfile/goods_file.h"

namespace ekvocli {

// The goods room's names (files, journal, sync) are the tool's words too.
using namespace ekvo::goods;

// Rows as an aligned table (UTF-8; widths count characters): a header line,
// then one line per row. Numeric columns are right-aligned.
// Columns rules does not keep are blank (see KeepsColumn).
std::string GoodsTable(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr);

// A JSON string literal of UTF-8 text.
std::string JsonString(std::string_view text);
// Rows as a JSON array of objects keyed by the CSV column names; amounts as
// numbers with their decimals ("price": 12.50), goods codes as strings (18
// digits are more than a double holds), null where rules keeps no value.
// A listing that is not whole has no closing bracket: a reader fails on it
// instead of taking it for the whole goods base.
std::string GoodsJson(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr,
                      bool whole = true);
// A flat JSON object of name/value pairs whose values are already JSON.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// The progress line of a walk or a load, without line control:
//   "[##########----------]  523/2000  26%  41.2/s  0:36 left"
//   "523 read  41.2/s"                  (total unknown)
// done items out of total after elapsedSeconds; width is the bar's width.
std::string ProgressText(int64_t done, std::optional<int64_t> total, double elapsedSeconds, int width = 24);

}  // namespace ekvocli
