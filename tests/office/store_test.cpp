// The head office's sales store and its CSV: what a record must hold to be
// kept, a record kept once by its id, which records a run writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "office/store.h"

namespace {

using ekvo::chain::SalesRecord;
using Json = nlohmann::json;

// Builds a record that parses as it stands, for tests to alter. The id is made from the register
// and the read-out time, so changing either argument gives a different record to the store, while
// equal arguments give a duplicate.
Json Record(const std::string& reg = "front", const std::string& readAt = "2026-12-15T03:30:00.123Z") {
  return Json{{"id", "s1/" + reg + "/0001/" + readAt},
              {"shop", "s1"},
              {"register", reg},
              {"model", "700.01"},
              {"factoryNumber", "0001"},
              {"readAt", readAt},
              {"articles", Json::array({Json{{"article", 7},
                                             {"code", "4820000000017"},
                                             {"name", "Хлеб, белый"},
                                             {"price", 12.5},
                                             {"quantity", 100.0},
                                             {"department", 1},
                                             {"tax_group", 2},
                                             {"single_sale", false},
                                             {"sold_qty", 2.5},
                                             {"sold_sum", 123.45},
                                             {"paid_qty", 0.0},
                                             {"paid_sum", 0.0},
                                             {"discount_sale", 0.1},
                                             {"markup_sale", 0.0},
                                             {"discount_payout", 0.0},
                                             {"markup_payout", 0.0}}})}};
}

TEST(ChainStore, ARecordIsKeptOnlyWhenWholeAndOfItsOwnTopic) {
  SalesRecord r;
  std::string why;
  ASSERT_TRUE(ekvo::chain::ParseSalesRecord(Record().dump(), "s1", "front", r, why)) << why;
  ASSERT_EQ(r.articles.size(), 1u);
  EXPECT_EQ(r.articles[0].code, 4820000000017);
  // Amounts become whole numbers: quantities in thousandths, so 2.5 is 2500, and sums in
  // hundredths, so 0.1 is 10.
  EXPECT_EQ(r.articles[0].soldQty, 2500);
  EXPECT_EQ(r.articles[0].soldSum, 12345);  // 123.45 is no exact double
  EXPECT_EQ(r.articles[0].discountSale, 10);

  struct Case {
    const char* what;
    // Spoils one field of a good record. The topic's shop is passed apart from the JSON, so a
    // mismatch can be made from either side.
    std::function<void(Json&)> change;
    const char* topicShop;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"another shop than its topic's", [](Json& j) { j["shop"] = "s2"; }, "s1", "names shop s2"},
      {"sent on another shop's topic", [](Json&) {}, "s2", "names shop s1"},
      {"an id of another register", [](Json& j) { j["id"] = "s1/back/0001/x"; }, "s1", "is not of its shop"},
      {"no id", [](Json& j) { j.erase("id"); }, "s1", "\"id\" is missing"},
      {"no read-out time", [](Json& j) { j["readAt"] = "yesterday"; }, "s1", "\"readAt\" is not a time"},
      {"no articles", [](Json& j) { j.erase("articles"); }, "s1", "\"articles\" is missing"},
      {"a bad amount", [](Json& j) { j["articles"][0]["sold_sum"] = "12,3x"; }, "s1", "\"sold_sum\" is not an amount"},
      {"a bad code", [](Json& j) { j["articles"][0]["code"] = 1.5; }, "s1", "not a whole number"},
  };
  for (const Case& c : cases) {
    // A new record for each case, so one case's damage does not carry into the next.
    Json j = Record();
    c.change(j);
    why.clear();
    EXPECT_FALSE(ekvo::chain::ParseSalesRecord(j.dump(), c.topicShop, "front", r, why)) << c.what;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
  }
  // JSON cut off in the middle must come back as false; an exception leaving the parser would fail
  // the test.
  EXPECT_FALSE(ekvo::chain::ParseSalesRecord("{\"id\":", "s1", "front", r, why));
}

TEST(ChainStore, SinceTakesADayOrATimeInUtc) {
  // Each accepted form comes out in one shape, to the second and without the Z; a missing time or
  // missing seconds are filled with zeros.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"2026-12-15", "2026-12-15T00:00:00"},
      {"2026-12-15T06:00", "2026-12-15T06:00:00"},
      {"2026-12-15 06:00:30", "2026-12-15T06:00:30"},
      {"2026-12-15T06:00:30Z", "2026-12-15T06:00:30"},
  };
  std::string why;
  // value_or turns a refusal into a plain mismatch with "none", where dereferencing an empty
  // optional would be undefined.
  for (const auto& [text, since] : good) EXPECT_EQ(ekvo::chain::SinceFrom(text, why).value_or("none"), since) << text;
  // Digits may not be dropped: a one-digit day or hour is refused, as are slashes.
  for (const char* bad : {"", "yesterday", "2026-12-1", "2026-12-15T6:00", "2026/12/15"})
    EXPECT_FALSE(ekvo::chain::SinceFrom(bad, why)) << bad;
}

TEST(ChainStore, ARecordIsKeptOnceAndWrittenOnceUnlessAskedAgain) {
  char tmpl[] = "/tmp/ekvo-chain-store-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::string why;
  {
    // Lives in its own block so that it is destroyed before the same file is opened again below.
    ekvo::chain::SalesStore store;
    ASSERT_TRUE(store.open(dir + "/sales.db", why)) << why;
    SalesRecord early, late;
    ASSERT_TRUE(ekvo::chain::ParseSalesRecord(Record("front", "2026-12-14T22:30:00.000Z").dump(), "s1", "front",
                                              early, why));
    ASSERT_TRUE(ekvo::chain::ParseSalesRecord(Record("back", "2026-12-15T06:00:00.000Z").dump(), "s1", "back", late,
                                              why));
    // True means newly kept, false already held. Comparing with a filled optional matters: an
    // empty one equals neither, so it cannot pass for a duplicate.
    EXPECT_EQ(store.add(early, why), std::optional<bool>(true));
    EXPECT_EQ(store.add(early, why), std::optional<bool>(false));
    EXPECT_EQ(store.add(late, why), std::optional<bool>(true));
    EXPECT_EQ(store.count(), 2);

    // With true, select gives only records not yet marked as written; with false, the written ones
    // too.
    auto fresh = store.select("", true, why);
    ASSERT_TRUE(fresh) << why;
    ASSERT_EQ(fresh->size(), 2u);
    // "back" was added last but comes first, so the order is not that of arrival.
    EXPECT_EQ((*fresh)[0].reg, "back");  // by shop, register, time
    // Marking takes the very rows that were selected. Afterwards they are gone from the unwritten
    // selection but still counted in the full one.
    ASSERT_TRUE(store.markWritten(*fresh, why)) << why;
    EXPECT_EQ(store.select("", true, why)->size(), 0u);
    EXPECT_EQ(store.select("", false, why)->size(), 2u);
    // The early record, read out at 22:30 on the 14th, falls before this bound; the late one, at
    // 06:00 on the 15th, stays.
    const auto since = store.select("2026-12-15T00:00:00", false, why);
    ASSERT_EQ(since->size(), 1u);
    EXPECT_EQ((*since)[0].reg, "back");

    const std::string csv = ekvo::chain::SalesCsv(*since);
    // The whole numbers are turned back into decimals: 2500 is written as 2.500 and 12345 as
    // 123.45. The name is quoted because it holds a comma, and single_sale false is written as 0.
    EXPECT_EQ(csv,
              "shop,register,read_at,article,code,name,price,quantity,department,tax_group,single_sale,sold_qty,"
              "sold_sum,paid_qty,paid_sum,discount_sale,markup_sale,discount_payout,markup_payout\n"
              "s1,back,2026-12-15T06:00:00.000Z,7,4820000000017,\"Хлеб, белый\",12.50,100.000,1,2,0,2.500,123.45,"
              "0.000,0.00,0.10,0.00,0.00,0.00\n");
  }
  // What a run kept is there for the next.
  ekvo::chain::SalesStore again;
  ASSERT_TRUE(again.open(dir + "/sales.db", why)) << why;
  EXPECT_EQ(again.count(), 2);
  std::filesystem::remove_all(dir);
}

// The numbers a store lacks: between two it has, and after the last up to
// what the register's state says the broker took (for the same outbox).
TEST(ChainStore, MissingNumbersAreFoundPerRegisterAndOutbox) {
  char tmpl[] = "/tmp/ekvo-chain-store-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::string why;
  ekvo::chain::SalesStore store;
  ASSERT_TRUE(store.open(dir + "/sales.db", why)) << why;
  struct Kept {
    const char* reg;
    const char* outbox;
    int64_t seq;
  };
  // Register front has 3, 4 and 7 from outbox a, which leaves 5 and 6 open. Its outbox b counts
  // separately, so the 1 there fills no gap in a.
  for (const Kept& k : {Kept{"front", "a", 3}, Kept{"front", "a", 4}, Kept{"front", "a", 7}, Kept{"front", "b", 1},
                        Kept{"back", "a", 1}}) {
    // The number and the outbox go into the time to make each id differ, as in 03:30:03.aZ; with
    // equal ids the later records would be taken as duplicates and not kept.
    Json j = Record(k.reg, "2026-12-15T03:30:0" + std::to_string(k.seq) + "." + k.outbox + "Z");
    // seq and outbox are optional in a record: Record() sets neither and still parses.
    j["seq"] = k.seq;
    j["outbox"] = k.outbox;
    SalesRecord r;
    ASSERT_TRUE(ekvo::chain::ParseSalesRecord(j.dump(), "s1", k.reg, r, why)) << why;
    // This checks only that add gave an answer; a duplicate's false would pass too, which is why
    // the ids must differ.
    ASSERT_TRUE(store.add(r, why)) << why;
  }
  // The last field is the highest number the broker took. For front/a it is 9 and the store ends
  // at 7, so 8-9 is missing; front/b is level at 1. The store has nothing from back's outbox
  // "old", so no gap is reported for it.
  const auto missing = store.missing({{"s1", "front", "a", 9}, {"s1", "front", "b", 1}, {"s1", "back", "old", 5}}, why);
  ASSERT_TRUE(missing) << why;
  std::vector<std::string> got;
  // Both ends of a range are included: 5-6 stands for two numbers.
  for (const auto& m : *missing) got.push_back(m.reg + "/" + m.outbox + ":" + std::to_string(m.from) + "-" + std::to_string(m.to));
  // Before the first number kept (the office began later) nothing is missing.
  EXPECT_EQ(got, (std::vector<std::string>{"front/a:5-6", "front/a:8-9"}));
  std::filesystem::remove_all(dir);
}

// The store and the folders made for it are the office's alone, whatever
// the umask.
TEST(ChainStore, TheStoreIsTheOfficesAloneWhateverTheUmask) {
  char tmpl[] = "/tmp/ekvo-chain-store-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // With the umask at zero nothing is masked off, so the modes checked below must come from the
  // store itself. The umask belongs to the whole process, so the old value is kept to be put back.
  const mode_t was = umask(0);
  std::string why;
  {
    ekvo::chain::SalesStore store;
    // EXPECT and not ASSERT: an ASSERT would leave the test on failure before the umask is
    // restored.
    EXPECT_TRUE(store.open(dir + "/state/ekvo/sales.db", why)) << why;
    umask(was);
    namespace fs = std::filesystem;
    // Neither folder existed before open, which had to make both levels.
    for (const std::string& p : {dir + "/state", dir + "/state/ekvo"})
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    // The -wal file is checked while the store is still open, since SQLite normally removes it
    // when the last connection closes.
    for (const std::string& p : {dir + "/state/ekvo/sales.db", dir + "/state/ekvo/sales.db-wal"})
      EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
