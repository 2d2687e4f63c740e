// The head office's store of the shops' sales records (`ekvo chain sales`):
// one SQLite file, one row per record keyed by its id, so a record the
// broker delivers twice (an agent that resends after an outage, a
// redelivery to a session) is kept once. And the CSV the office gets out of
// it: `shop`, `register`, `read_at`, then the goods list's columns.
//
// A record as an agent publishes it on B/shop/S/register/R/sales:
//
//   {"id":"s1/front/00012345/2026-12-15T03:30:00.123Z","seq":12,"outbox":"9f3c0a...",
//    "shop":"s1","register":"front",
//    "model":"700.01","factoryNumber":"00012345","readAt":"2026-12-15T03:30:00.123Z",
//    "articles":[{"article":1,"code":"4820000000017","name":"Хлеб","price":12.50,
//                 "quantity":100.000,"department":1,"tax_group":1,"single_sale":false,
//                 "sold_qty":1.000,"sold_sum":12.50,"paid_qty":0.000,"paid_sum":0.00,
//                 "discount_sale":0.00,"markup_sale":0.00,"discount_payout":0.00,
//                 "markup_payout":0.00}, ...]}
//
// seq numbers a register's records 1, 2, ... in the outbox its shop's
// agent keeps them in (outbox names it): a number the store lacks between
// two it has, or after the last it has up to the one the register's state
// says the broker acknowledged, is a record the office never got.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "goods/json.h"

namespace ekvo::chain {

using goods::SalesRecord;

// Reads a record (goods::ReadSalesJson); false with why (what is missing or
// malformed). topicShop and topicReg are the shop and register of the topic
// it came on: a record that names others is refused (a shop can write only
// its own topics, so the topic is the proof of who sent it).
bool ParseSalesRecord(std::string_view payload, std::string_view topicShop, std::string_view topicReg,
                      SalesRecord& out, std::string& why);

// "2026-12-15", "2026-12-15T03:30", "2026-12-15 03:30:00", "...Z": the
// start of a --since in the form read-out times compare with; none when the
// text is not such a time (why says so).
std::optional<std::string> SinceFrom(std::string_view text, std::string& why);

// Records of a register that the office lacks: from..to of its outbox.
struct MissingRecords {
  std::string shop, reg, outbox;
  int64_t from = 0, to = 0;
};

// How far a register's records were acknowledged by the broker, as its
// state says.
struct SalesSent {
  std::string shop, reg, outbox;
  int64_t sent = 0;
};

class SalesStore {
 public:
  SalesStore() = default;
  ~SalesStore();
  SalesStore(const SalesStore&) = delete;
  SalesStore& operator=(const SalesStore&) = delete;

  // Opens (or makes) the store; false with why.
  bool open(const std::string& path, std::string& why);

  // Keeps a record: true when it is new, false when a record of that id is
  // kept already (the first one stays); none with why when the store
  // cannot be written.
  std::optional<bool> add(const SalesRecord& record, std::string& why);

  // The records read out at since or later (all for an empty since), or
  // only those no CSV was written of yet (fresh): in the order of shop,
  // register and read-out time.
  std::optional<std::vector<SalesRecord>> select(const std::string& since, bool freshOnly, std::string& why);
  // Marks records as written to a CSV.
  bool markWritten(const std::vector<SalesRecord>& records, std::string& why);

  int64_t count();

  // The numbers missing in each register's outbox: between the first the
  // store has and the last it has or the state's sent (for that outbox),
  // in the order of shop, register and number. A register the store has no
  // numbered record of is not looked at (the office's session began later).
  std::optional<std::vector<MissingRecords>> missing(const std::vector<SalesSent>& told, std::string& why);

 private:
  bool exec(const char* sql, std::string& why);
  std::string failure() const;
  sqlite3_stmt* prepare(const char* sql, std::string& why);
  bool addNumbers(std::string& why);
  sqlite3* db_ = nullptr;
  std::string path_;
};

// The CSV of records: a header, then one line per article of each record:
//   shop,register,read_at,article,code,name,price,...,markup_payout
// The goods columns are those of `ekvo goods list --csv --discounts`, the
// columns a record's model keeps no value for left empty.
std::string SalesCsv(const std::vector<SalesRecord>& records);

}  // namespace ekvo::chain
