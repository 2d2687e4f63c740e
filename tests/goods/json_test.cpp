// The JSON of listings and sales records: what the tool prints, the agent
// publishes and the page and the head office read back.
#include "goods/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ekvo::goods;

TEST(GoodsJson, JsonEscapesAndAmounts) {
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
TEST(GoodsJson, ASalesRecordReadBackWritesTheSameBytes) {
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
                          "\"readAt\": \"t\", \"articles\": [{\"name\": \"n\", \"price\": true}]}",
                          "{\"id\": \"a\", \"shop\": \"s\", \"register\": \"r\", \"readAt\": \"t\", "
                          "\"articles\": [{\"name\": \"n\", \"code\": -5}]}",
                          // An amount beyond what a double holds exactly, as text or as a number: a text
                          // one taken would be written as a number that no reader takes back.
                          "{\"id\": \"a\", \"shop\": \"s\", \"register\": \"r\", \"readAt\": \"t\", "
                          "\"articles\": [{\"name\": \"n\", \"sold_qty\": \"9640000000034\"}]}",
                          "{\"id\": \"a\", \"shop\": \"s\", \"register\": \"r\", \"readAt\": \"t\", "
                          "\"articles\": [{\"name\": \"n\", \"sold_qty\": 9640000000034}]}",
                          // A department beyond what the row holds.
                          "{\"id\": \"a\", \"shop\": \"s\", \"register\": \"r\", \"readAt\": \"t\", "
                          "\"articles\": [{\"name\": \"n\", \"department\": \"999999999999999999\"}]}"}) {
    EXPECT_FALSE(ReadSalesJson(bad, read, why)) << bad;
  }
}

}  // namespace
