// What ekvo prints: the table, JSON and the progress line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/format.h"
#include "goodsfile/text.h"

namespace {

using namespace ekvocli;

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
    const size_t end = std::u32string_view(header).find(U"Price") + 5;
    EXPECT_EQ(first.substr(end - 5, 5), U"12.50");
    EXPECT_EQ(second.substr(end - 4, 4), U"0.07");
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(lines[0].find(discounts ? "Markup paid" : "Paid sum"), std::string::npos);
  }
}

TEST(Format, JsonEscapesAndAmounts) {
  EXPECT_EQ(JsonString("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u0001\"");
  EXPECT_EQ(JsonString("Хлеб"), "\"Хлеб\"");
  std::vector<GoodsRow> rows(1);
  rows[0] = {0, 5, 42, "Сок \"Я\"", 1250, 1, 2, 3, true};
  const std::string json = GoodsJson(rows, false);
  EXPECT_EQ(json,
            "[\n  {\"article\": 5, \"code\": \"42\", \"name\": \"Сок \\\"Я\\\"\", \"price\": 12.50, \"quantity\": 0.001, "
            "\"department\": 2, \"tax_group\": 3, \"single_sale\": true, \"sold_qty\": 0.000, \"sold_sum\": 0.00, "
            "\"paid_qty\": 0.000, \"paid_sum\": 0.00}\n]\n");
  EXPECT_EQ(GoodsJson({}, true), "[]\n");
  // Goods codes are strings: 18 digits are more than a JSON number keeps.
  rows[0].code = 999999999999999999;
  EXPECT_NE(GoodsJson(rows, false).find("\"code\": \"999999999999999999\""), std::string::npos);
  // A listing that is not whole has no closing bracket.
  EXPECT_EQ(GoodsJson({}, false, nullptr, false), "[\n");
  EXPECT_EQ(GoodsJson(rows, false, nullptr, false).find(']'), std::string::npos);
  EXPECT_NE(GoodsJson(rows, true).find("\"markup_payout\": 0.00}"), std::string::npos);
}

// The page and the head office read back what the agent wrote: read and
// written again, a record gives its own bytes back, for every model's
// columns (nulls where a model keeps no article number or department).
TEST(Format, ASalesRecordReadBackWritesTheSameBytes) {
  SalesRecord record;
  record.id = "s1/front/00012345/2026-12-15T03:30:00.123Z";
  record.shop = "s1";
  record.reg = "front";
  record.factoryNumber = "00012345";
  record.readAt = "2026-12-15T03:30:00.123Z";
  record.articles.resize(2);
  record.articles[0] = {0, 1, 4820000000017, "Хлеб \"Я\"\t", 1250, 100000, 2, 3, true, 1500, 1875, 0, 0};
  record.articles[1] = {0, 7, 999999999999999999, "Tea", 1, 1, 1, 1, false, 3, 99999999, 1, 2, 5, 6, 7, 8};
  for (const ModelRules& rules : AllRules()) {
    for (bool discounts : {false, true}) {
      record.model = rules.model;
      record.withDiscounts = discounts;
      const std::string written = SalesJson(record, &rules);
      SalesRecord read;
      std::string why;
      ASSERT_TRUE(ReadSalesJson(written, read, why)) << rules.model << ": " << why << "\n" << written;
      EXPECT_EQ(read.withDiscounts, discounts);
      ASSERT_EQ(read.articles.size(), 2u);
      EXPECT_EQ(read.articles[1].code, 999999999999999999);
      EXPECT_EQ(read.articles[1].soldSum, 99999999);
      EXPECT_EQ(SalesJson(read, &rules), written) << rules.model;
    }
  }
  // A name that is not UTF-8 still makes a record a reader takes.
  record.articles[0].name = "\xff\xfe bad";
  SalesRecord read;
  std::string why;
  ASSERT_TRUE(ReadSalesJson(SalesJson(record, nullptr), read, why)) << why;
  EXPECT_EQ(read.articles[0].name, "\xEF\xBF\xBD\xEF\xBF\xBD bad");
  for (const char* bad : {"[]", "{\"id\": \"x\"}", "{\"id\": \"a\", \"shop\": \"s\", \"register\": \"r\", "
                          "\"readAt\": \"t\", \"articles\": [{\"name\": \"n\", \"price\": true}]}"}) {
    EXPECT_FALSE(ReadSalesJson(bad, read, why)) << bad;
  }
}

TEST(Format, ProgressLine) {
  struct Case {
    int64_t done;
    std::optional<int64_t> total;
    double seconds;
    const char* want;
  };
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
