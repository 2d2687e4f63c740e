/*
 * Lays out goods rows as an aligned text table and a walk's counters as one progress line; both
 * come back as strings, and nothing is printed here. The table takes two passes: every row is
 * first turned into cell texts while the widest text of each column is noted, then the header and
 * rows are padded to those widths. Titles and cells are matched by position alone, so a new column
 * has to go into both lists at the same place.
 */
#include "cli/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "goods/progress.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

struct TableColumn {
  const char* title;
  bool right;
};

// A column the rules drop becomes an empty text instead of being left out, so the cells after it
// stay under their own titles.
std::vector<std::string> Cells(const GoodsRow& row, bool withDiscounts, const ModelRules* rules) {
  auto kept = [&](Column c, std::string text) { return KeepsColumn(rules, c) ? text : std::string(); };
  std::vector<std::string> cells = {
      kept(Column::Article, std::to_string(row.article)),
      std::to_string(row.code),
      row.name,
      FormatScaled(row.price, 2),
      FormatScaled(row.quantity, 3),
      kept(Column::Department, std::to_string(row.department)),
      std::to_string(row.taxGroup),
      kept(Column::SingleSale, row.singleSale ? "yes" : "no"),
      FormatScaled(row.soldQty, 3),
      FormatScaled(row.soldSum, 2),     FormatScaled(row.paidQty, 3),     FormatScaled(row.paidSum, 2),
  };
  // These four must follow the same flag and order as the titles GoodsTable adds, since it indexes
  // a cell for each title.
  if (withDiscounts) {
    cells.push_back(FormatScaled(row.discountSale, 2));
    cells.push_back(FormatScaled(row.markupSale, 2));
    cells.push_back(FormatScaled(row.discountPayout, 2));
    cells.push_back(FormatScaled(row.markupPayout, 2));
  }
  return cells;
}

}  // namespace

std::string GoodsTable(const std::vector<GoodsRow>& rows, bool withDiscounts, const ModelRules* rules) {
  std::vector<TableColumn> columns = {
      {"Article", true},  {"Code", true},     {"Name", false},     {"Price", true},
      {"Quantity", true}, {"Dep", true},      {"Tax", true},       {"Single", false},
      {"Sold qty", true}, {"Sold sum", true}, {"Paid qty", true},  {"Paid sum", true},
  };
  if (withDiscounts) {
    columns.insert(columns.end(), {{"Disc. sales", true}, {"Markup sales", true}, {"Disc. paid", true},
                                   {"Markup paid", true}});
  }
  std::vector<std::vector<std::string>> table;
  table.reserve(rows.size());
  std::vector<size_t> width(columns.size());
  // Starting from the titles keeps the header aligned even when there are no rows.
  for (size_t c = 0; c < columns.size(); ++c) width[c] = Utf8Length(columns[c].title);
  for (const GoodsRow& row : rows) {
    table.push_back(Cells(row, withDiscounts, rules));
    for (size_t c = 0; c < columns.size(); ++c) width[c] = std::max(width[c], Utf8Length(table.back()[c]));
  }
  auto line = [&](auto cellAt) {
    std::string out;
    for (size_t c = 0; c < columns.size(); ++c) {
      const std::string cell = cellAt(c);
      // Cannot wrap below zero, as the width is the maximum over the title and all cells of the
      // column: "42" under "Article" gets 7 - 2 = 5 spaces.
      const size_t pad = width[c] - Utf8Length(cell);
      if (c > 0) out += "  ";
      if (columns[c].right) out.append(pad, ' ');
      out += cell;
      if (!columns[c].right && c + 1 < columns.size()) out.append(pad, ' ');
    }
    out += '\n';
    return out;
  };
  std::string out = line([&](size_t c) { return std::string(columns[c].title); });
  for (const auto& cells : table) out += line([&](size_t c) { return cells[c]; });
  return out;
}

std::string ProgressText(int64_t done, std::optional<int64_t> total, double elapsedSeconds, int width) {
  // In the first 0.05 s no rate is shown, which also avoids dividing by zero.
  const double rate = elapsedSeconds > 0.05 ? static_cast<double>(done) / elapsedSeconds : 0.0;
  const std::string rateText = rate > 0 ? fmt::format("{:.1f}/s", rate) : "-/s";
  // Leaving here for a zero total protects the divisions by it below.
  if (!total || *total <= 0) return fmt::format("{} read  {}", done, rateText);
  const int64_t all = *total;
  // Keeps the filled part within the bar when done overshoots the total; otherwise the count of
  // dashes would go negative.
  const int64_t clamped = std::clamp<int64_t>(done, 0, all);
  // Multiplied before dividing, and rounded down: 523 of 2000 at width 24 gives 12552 / 2000 = 6
  // marks, and the bar is full only at the total.
  const int filled = static_cast<int>(clamped * width / all);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '-') + "]";
  std::string left = "--:-- left";
  if (const std::optional<int64_t> secondsLeft = ekvo::goods::SecondsLeft(done, total, elapsedSeconds)) {
    const int64_t seconds = *secondsLeft;
    // 125 seconds show as 2:05, 3725 as 1:02:05.
    left = seconds >= 3600 ? fmt::format("{}:{:02}:{:02} left", seconds / 3600, seconds / 60 % 60, seconds % 60)
                           : fmt::format("{}:{:02} left", seconds / 60, seconds % 60);
  }
  // The count is padded to the digits of the total, so 523 of 2000 takes four places and the line
  // does not shift as it grows.
  return fmt::format("{} {:>{}}/{} {:>3}%  {}  {}", bar, clamped, std::to_string(all).size(), all,
                     clamped * 100 / all, rateText, left);
}

}  // namespace ekvocli
