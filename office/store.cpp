/*
 * Checks sales records, keeps them in one SQLite table, and reads them back as records, as ranges
 * of lost numbers and as CSV text. ParseSalesRecord guards both directions: select runs each
 * stored payload through it again, with the row's shop and register in place of the topic's. The
 * SalesStore methods share one connection and its path, so open must succeed before the others are
 * called. For a CSV the order is select, SalesCsv, then markWritten on the same records, which
 * takes them out of the next fresh selection.
 */
#include "office/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <chrono>

#include "ekvo/wal.h"

namespace ekvo::chain {

namespace {

// The store waits this long for another `ekvo chain sales` that holds it.
constexpr int kBusyTimeoutMs = 10000;

// The time of a read-out as it compares: "YYYY-MM-DDTHH:MM:SS" and what
// follows; a --since is cut to the seconds without its "Z".
bool LooksLikeTime(std::string_view t) {
  // Only the shape is checked, not the calendar. The fixed width is what lets times be compared as
  // plain text: digits at the same positions, largest unit first.
  if (t.size() < 19) return false;
  for (size_t i = 0; i < 19; ++i) {
    const char c = t[i];
    const bool digit = c >= '0' && c <= '9';
    switch (i) {
      case 4: case 7: if (c != '-') return false; break;
      case 10: if (c != 'T') return false; break;
      case 13: case 16: if (c != ':') return false; break;
      default: if (!digit) return false;
    }
  }
  return true;
}

}  // namespace

bool ParseSalesRecord(std::string_view payload, std::string_view topicShop, std::string_view topicReg,
                      SalesRecord& out, std::string& why) {
  SalesRecord r;
  if (!goods::ReadSalesJson(payload, r, why)) return false;
  // The topic must agree with the payload before the id is looked at, so the prefix test below
  // works with names already confirmed.
  if (r.shop != topicShop || r.reg != topicReg) {
    why = fmt::format("it names shop {} register {} but came on the topic of shop {} register {}", r.shop, r.reg,
                      topicShop, topicReg);
    return false;
  }
  // An rfind that may match only at position 0 is a starts-with test. The closing slash matters:
  // for register "front" the id must begin "s1/front/", so one beginning "s1/front2/" is refused.
  if (r.id.rfind(r.shop + "/" + r.reg + "/", 0) != 0) {
    why = "its id \"" + r.id + "\" is not of its shop and register";
    return false;
  }
  if (!LooksLikeTime(r.readAt)) {
    why = "\"readAt\" is not a time (" + r.readAt + ")";
    return false;
  }
  // The caller's record is written only here, so a refused payload leaves it as it was.
  out = std::move(r);
  return true;
}

std::optional<std::string> SinceFrom(std::string_view text, std::string& why) {
  std::string t(text);
  // Each step completes a shorter form for the next: "2026-12-15" gains midnight, and "2026-12-15
  // 03:30" gets its "T" and then ":00", ending as "2026-12-15T03:30:00".
  if (t.size() == 10) t += "T00:00:00";
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  if (t.size() == 16) t += ":00";
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  // Exactly 19 characters, so no fraction gets through. As a bare prefix, "2026-12-15T03:30:00"
  // sorts before "2026-12-15T03:30:00.123Z", and records of that very second are included.
  if (t.size() != 19 || !LooksLikeTime(t)) {
    why = "\"" + std::string(text) + "\" is not a UTC time (2026-12-15, 2026-12-15T06:00 or 2026-12-15T06:00:00Z)";
    return std::nullopt;
  }
  return t;
}

SalesStore::~SalesStore() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool SalesStore::exec(const char* sql, std::string& why) {
  char* error = nullptr;
  // SQLite allocates the error text, so it is copied into why before being freed; when there is
  // none, the connection's own message is used.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  why = fmt::format("the sales store {}: {}", path_, error != nullptr ? error : sqlite3_errmsg(db_));
  sqlite3_free(error);
  return false;
}

bool SalesStore::open(const std::string& path, std::string& why) {
  path_ = path;
  // The shops' sales are the office's alone: the folders made here are
  // 0700, the store 0600 (SQLite gives its -wal and -shm files the store's
  // mode), whatever the umask.
  std::vector<std::filesystem::path> made;
  // Walks up to the nearest folder that exists. Inserting at the front puts the outermost missing
  // folder first, the order mkdir needs.
  for (auto p = std::filesystem::path(path).parent_path(); !p.empty() && !std::filesystem::exists(p);
       p = p.parent_path())
    made.insert(made.begin(), p);
  for (const auto& p : made) {
    // EEXIST is no failure: another process may have made the folder since the check.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      why = fmt::format("cannot make the folder {} for the sales store: {}", p.string(), std::strerror(errno));
      return false;
    }
    ::chmod(p.c_str(), 0700);
  }
  // The file is made before SQLite opens it so that its mode is already set; SQLite takes an empty
  // file as a new database. The descriptor is also closed first, because closing one later would
  // drop the process's POSIX locks on the file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = fmt::format("cannot open the sales store {}: {}", path, std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  // Without SQLite's mutex the connection must not be used by two threads at once. A failed open
  // can still leave a handle, which supplies the message here and is closed by the destructor.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    why = fmt::format("cannot open the sales store {}: {}", path, db_ != nullptr ? sqlite3_errmsg(db_) : "no memory");
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  if (EnterWalMode(db_, std::chrono::milliseconds(kBusyTimeoutMs)) != SQLITE_OK) {
    why = fmt::format("the sales store {}: {}", path, sqlite3_errmsg(db_));
    return false;
  }
  // The order matters: CREATE leaves an existing table alone, so addNumbers must supply seq and
  // outbox before the sales_seq index names them.
  return exec("CREATE TABLE IF NOT EXISTS sales ("
              " id TEXT PRIMARY KEY,"
              " shop TEXT NOT NULL, register TEXT NOT NULL, read_at TEXT NOT NULL,"
              " payload TEXT NOT NULL,"
              " received_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
              " written_at TEXT, seq INTEGER, outbox TEXT)",
              why) &&
         addNumbers(why) && exec("CREATE INDEX IF NOT EXISTS sales_read_at ON sales(read_at)", why) &&
         exec("CREATE INDEX IF NOT EXISTS sales_seq ON sales(shop, register, outbox, seq)", why);
}

// What the store said of its last failure, with the store's name.
std::string SalesStore::failure() const { return fmt::format("the sales store {}: {}", path_, sqlite3_errmsg(db_)); }

// A statement, or nullptr with why set.
sqlite3_stmt* SalesStore::prepare(const char* sql, std::string& why) {
  // The caller owns the returned statement and must finalize it.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK) return s;
  why = failure();
  sqlite3_finalize(s);
  return nullptr;
}

// A store of an earlier version keeps no numbers: its records stay without.
bool SalesStore::addNumbers(std::string& why) {
  // A table just created already has the column, so this changes only an older one.
  sqlite3_stmt* s = prepare("SELECT count(*) FROM pragma_table_info('sales') WHERE name = 'seq'", why);
  if (s == nullptr) return false;
  const bool has = sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) > 0;
  sqlite3_finalize(s);
  return has || (exec("ALTER TABLE sales ADD COLUMN seq INTEGER", why) &&
                 exec("ALTER TABLE sales ADD COLUMN outbox TEXT", why));
}

std::optional<bool> SalesStore::add(const SalesRecord& record, std::string& why) {
  sqlite3_stmt* s = prepare(
      "INSERT INTO sales(id, shop, register, read_at, payload, seq, outbox)"
      " VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
      why);
  if (s == nullptr) return std::nullopt;
  const std::string* values[] = {&record.id, &record.shop, &record.reg, &record.readAt, &record.payload};
  for (int i = 0; i < 5; ++i) sqlite3_bind_text(s, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
  // Without a positive number both parameters stay unbound, which SQLite stores as NULL, and
  // missing() passes over the row.
  if (record.seq > 0) {
    sqlite3_bind_int64(s, 6, record.seq);
    sqlite3_bind_text(s, 7, record.outbox.c_str(), -1, SQLITE_TRANSIENT);
  }
  const int rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    why = failure();
    return std::nullopt;
  }
  // An insert skipped for a known id still ends in SQLITE_DONE; the change count, 0 or 1, tells
  // the two apart.
  return sqlite3_changes(db_) > 0;
}

std::optional<std::vector<SalesRecord>> SalesStore::select(const std::string& since, bool freshOnly, std::string& why) {
  // The id settles ties, so records with the same read-out time come in a stable order.
  const std::string sql = std::string("SELECT payload, shop, register FROM sales WHERE read_at >= ?") +
                          (freshOnly ? " AND written_at IS NULL" : "") + " ORDER BY shop, register, read_at, id";
  sqlite3_stmt* s = prepare(sql.c_str(), why);
  if (s == nullptr) return std::nullopt;
  sqlite3_bind_text(s, 1, since.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<SalesRecord> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto column = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
    SalesRecord r;
    std::string bad;
    // What is stored was read well when it came.
    if (ParseSalesRecord(column(0), column(1), column(2), r, bad)) out.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  // The loop also ends on an error, so anything but SQLITE_DONE means an incomplete read, and no
  // partial list is returned.
  if (rc != SQLITE_DONE) {
    why = failure();
    return std::nullopt;
  }
  return out;
}

bool SalesStore::markWritten(const std::vector<SalesRecord>& records, std::string& why) {
  // One transaction covers the whole list, so a failure midway leaves none of it marked. The IS
  // NULL condition keeps the time of a record's first writing.
  if (!exec("BEGIN", why)) return false;
  sqlite3_stmt* s = prepare(
      "UPDATE sales SET written_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')"
      " WHERE id = ? AND written_at IS NULL",
      why);
  if (s == nullptr) {
    std::string ignored;
    // The rollback reports into a separate string, so why keeps the original failure.
    exec("ROLLBACK", ignored);
    return false;
  }
  for (const SalesRecord& r : records) {
    sqlite3_bind_text(s, 1, r.id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) {
      why = failure();
      sqlite3_finalize(s);
      std::string ignored;
      exec("ROLLBACK", ignored);
      return false;
    }
    // A stepped statement must be reset before the next id can be bound to it.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  return exec("COMMIT", why);
}

// There is no why here: a query that fails also gives 0.
int64_t SalesStore::count() {
  sqlite3_stmt* s = nullptr;
  int64_t n = 0;
  if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM sales", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

std::optional<std::vector<MissingRecords>> SalesStore::missing(const std::vector<SalesSent>& told, std::string& why) {
  sqlite3_stmt* s = prepare(
      "SELECT shop, register, outbox, seq FROM sales WHERE seq IS NOT NULL"
      " ORDER BY shop, register, outbox, seq",
      why);
  if (s == nullptr) return std::nullopt;
  std::vector<MissingRecords> out;
  MissingRecords stream;  // the register and outbox being walked; to = the last number seen
  bool any = false;
  // Closes the current stream by comparing its last stored number with what the register's state
  // told. An entry for another outbox is ignored, since its numbers count separately.
  auto tail = [&] {
    if (!any) return;
    for (const SalesSent& t : told) {
      if (t.shop == stream.shop && t.reg == stream.reg && t.outbox == stream.outbox && t.sent > stream.to)
        out.push_back({stream.shop, stream.reg, stream.outbox, stream.to + 1, t.sent});
    }
  };
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto column = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i))); };
    const std::string shop = column(0), reg = column(1), outbox = column(2);
    const int64_t seq = sqlite3_column_int64(s, 3);
    // The sort keeps a stream's rows together, so any change of key ends it. tail() must run
    // before the assignment because it reads the old stream.
    if (!any || shop != stream.shop || reg != stream.reg || outbox != stream.outbox) {
      tail();
      stream = {shop, reg, outbox, seq, seq};
      any = true;
      continue;
    }
    // With 3, 4 and 7 stored and 9 told as sent, 7 is beyond 4 + 1 and gives 5..6, then tail()
    // adds 8..9. Numbers 1 and 2 are not reported, as the stream starts at 3.
    if (seq > stream.to + 1) out.push_back({shop, reg, outbox, stream.to + 1, seq - 1});
    stream.to = seq;
  }
  // The last stream has no following row to close it; with no rows at all this does nothing.
  tail();
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) {
    why = failure();
    return std::nullopt;
  }
  return out;
}

std::string SalesCsv(const std::vector<SalesRecord>& records) {
  // Header and lines pass the same flag to the goods functions, which keeps their columns
  // matching.
  std::string out = "shop,register,read_at," + goods::GoodsCsvHeader(true);
  for (const SalesRecord& r : records) {
    const goods::ModelRules* rules = goods::RulesFor(r.model);
    const std::string lead =
        goods::CsvField(r.shop) + "," + goods::CsvField(r.reg) + "," + goods::CsvField(r.readAt) + ",";
    // A record without articles adds no line, and no records at all leave just the header.
    for (const goods::GoodsRow& row : r.articles) out += lead + goods::GoodsCsvLine(row, true, rules);
  }
  return out;
}

}  // namespace ekvo::chain
