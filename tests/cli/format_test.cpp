// What ekvo prints: the table and the progress line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/format.h"
#include "goodsfile/text.h"

namespace {

using namespace ekvocli;

// A final newline gives no empty last element, since getline finds nothing after it; a blank line
// in between stays as an empty string.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Format, TableColumnsLineUpWithCyrillicNames) {
  std::vector<GoodsRow> rows(2);
  rows[0] = {0, 1, 4820000000017, "Хлеб белый", 1250, 1500, 3, 2, true};
  rows[1] = {0, 12345, 7, "Tea", 7, 0, 1, 1, false, 1000, 99999999};
  for (bool discounts : {false, true}) {
    const std::vector<std::string> lines = Lines(GoodsTable(rows, discounts));
    ASSERT_EQ(lines.size(), 3u);
    // The right-aligned price column ends in the same character column on
    // every line, however many bytes the names before it take.
    const std::u32string header = *DecodeUtf8(lines[0]);
    const std::u32string first = *DecodeUtf8(lines[1]);
    const std::u32string second = *DecodeUtf8(lines[2]);
    // The search counts characters, not bytes, because the line is decoded. Adding 5, the length
    // of the heading, gives the column just past it, where the prices must end: 1250 prints as
    // 12.50 and 7 as 0.07.
    const size_t end = std::u32string_view(header).find(U"Price") + 5;
    EXPECT_EQ(first.substr(end - 5, 5), U"12.50");
    EXPECT_EQ(second.substr(end - 4, 4), U"0.07");
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(lines[0].find(discounts ? "Markup paid" : "Paid sum"), std::string::npos);
  }
}

TEST(Format, ProgressLine) {
  struct Case {
    int64_t done;
    std::optional<int64_t> total;
    double seconds;
    const char* want;
  };
  // In the second case 523/2000 is 26.15%, which fills 6 of the 24 marks; 523/12.5 is 41.84 a
  // second, and the 1477 left need 35.3 s, shown rounded up as 0:36. With 2500 done the bar and
  // the count stop at 2000, but the speed is still 2500/50.
  const Case cases[] = {
      {0, 2000, 0.0, "[------------------------]    0/2000   0%  -/s  --:-- left"},
      {523, 2000, 12.5, "[######------------------]  523/2000  26%  41.8/s  0:36 left"},
      {2000, 2000, 50.0, "[########################] 2000/2000 100%  40.0/s  0:00 left"},
      {2500, 2000, 50.0, "[########################] 2000/2000 100%  50.0/s  0:00 left"},
      {10, 100000, 10.0, "[------------------------]     10/100000   0%  1.0/s  27:46:30 left"},
      {523, std::nullopt, 12.5, "523 read  41.8/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressText(c.done, c.total, c.seconds), c.want);
}

}  // namespace
