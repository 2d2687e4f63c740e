// How `ekvo` shows what it read: an aligned table for people and the
// progress line of long walks (the CSV and JSON for scripts are the goods
// room's, goods/json.h). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "goods/json.h"
#include "goodsfile/goods_file.h"

namespace ekvocli {

// The goods room's names (files, journal, sync) are the tool's words too.
using namespace ekvo::goods;

// Rows as an aligned table (UTF-8; widths count characters): a header line,
// then one line per row. Numeric columns are right-aligned.
// Columns rules does not keep are blank (see KeepsColumn).
std::string GoodsTable(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules = nullptr);

// The progress line of a walk or a load, without line control:
//   "[##########----------]  523/2000  26%  41.2/s  0:36 left"
//   "523 read  41.2/s"                  (total unknown)
// done items out of total after elapsedSeconds; width is the bar's width.
std::string ProgressText(int64_t done, std::optional<int64_t> total, double elapsedSeconds, int width = 24);

}  // namespace ekvocli
