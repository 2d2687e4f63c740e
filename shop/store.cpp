/*
 * Keeps the sales outbox and each register's memory in one SQLite file that several processes
 * open. The constructor makes the folder, opens the file through OpenAgentDatabase, adds newer
 * columns and reads the outbox's name, so the methods find their tables ready. A record goes from
 * nextSeq to keep, is read by unsent or from, and ends with sent, which marks the row but leaves
 * it there. Those methods, like recall and remember, hold mutex_ throughout; their Statement is
 * declared after the lock and so is finalized before the mutex is released.
 */
#include "shop/store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "ekvo/wal.h"
#include "shop/statement.h"

namespace ekvo::agent {


namespace {

constexpr auto kBusyWait = std::chrono::seconds(30);

}  // namespace

sqlite3* OpenAgentDatabase(const std::string& path, std::initializer_list<const char*> statements) {
  sqlite3* db = nullptr;
  // Closes the connection before it throws, as the caller gets no handle to close. why is a string
  // of its own, so the text from sqlite3_errmsg outlives the close.
  const auto fail = [&](const std::string& why) {
    sqlite3_close(db);
    throw StoreError("the agent's database " + path + ": " + why);
  };
  // Never through a symbolic link: a dangling one would have the agent make
  // its database wherever the link points.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    fail("is a symbolic link; the agent opens its database only as a file of its folder");
  }
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // SQLite hands back a connection even when the open fails, and it holds the reason; only
    // without memory is db null.
    fail(std::string("cannot open: ") + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
  }
  // Other registers' processes write the same file: wait for their short
  // transactions rather than fail.
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(kBusyWait).count()));
  if (EnterWalMode(db, kBusyWait) != SQLITE_OK) fail(sqlite3_errmsg(db));
  for (const char* sql : statements) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string why = error != nullptr ? error : sqlite3_errmsg(db);
      sqlite3_free(error);
      fail(why);
    }
  }
  return db;
}

Store::Store(const std::string& path) : path_(path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    // Only a folder made just now is closed to other users; one that was there keeps its mode. A
    // failure to make it shows when the database does not open.
    if (!ec) ::chmod(folder.c_str(), 0700);
  }
  // FULL has each commit synced to disk in WAL mode, so a record is there when keep returns. The
  // rest may run at each start: tables that exist stay, and OR IGNORE keeps the outbox name first
  // made, 16 hex digits from 8 random bytes.
  db_ = OpenAgentDatabase(
      path, {"PRAGMA synchronous=FULL",
             "CREATE TABLE IF NOT EXISTS outbox (id TEXT PRIMARY KEY, register TEXT NOT NULL, topic TEXT NOT NULL, "
             "payload TEXT NOT NULL, kept TEXT NOT NULL, sent TEXT)",
             "CREATE TABLE IF NOT EXISTS registers (name TEXT PRIMARY KEY, price_list TEXT, sync_state TEXT, "
             "sync_version TEXT, sync_error TEXT, last_sync TEXT, last_sales TEXT, last_error TEXT, "
             "sales_epoch INTEGER)",
             "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
             "INSERT OR IGNORE INTO meta (key, value) VALUES ('outbox', lower(hex(randomblob(8))))"});
  // A database of an earlier version lacks the columns added since: the
  // outbox's numbers (its records keep none) and the length of a register's
  // last walk.
  addColumn("outbox", "seq");
  addColumn("registers", "walk_length");
  Statement s(db_, "SELECT value FROM meta WHERE key = 'outbox'");
  if (!s.ok() || s.step() != SQLITE_ROW) fail("cannot read the outbox's name");
  outboxId_ = s.text(0);
}

Store::~Store() { sqlite3_close(db_); }

void Store::addColumn(const char* table, const char* column) {
  Statement s(db_, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
  if (!s.ok()) fail(std::string("cannot read the columns of ") + table);
  s.bind(1, std::string(table)).bind(2, std::string(column));
  if (s.step() != SQLITE_ROW) fail(std::string("cannot read the columns of ") + table);
  if (s.integer(0) != 0) return;
  // Names of tables and columns cannot be bound, so they are joined into the text and must be
  // constants of the program. Rows already there get NULL in the new column.
  Statement alter(db_, (std::string("ALTER TABLE ") + table + " ADD COLUMN " + column + " INTEGER").c_str());
  // Another register's process may have added it meanwhile.
  if (alter.ok()) alter.step();
}

// Must follow the failed call directly, as SQLite keeps only the connection's latest error.
void Store::fail(const std::string& what) {
  const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  throw StoreError("the agent's database " + path_ + ": " + what + ": " + why);
}

void Store::keep(const std::string& reg, const OutboxRecord& r) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT OR IGNORE INTO outbox (id, register, topic, payload, kept, seq) VALUES (?, ?, ?, ?, ?, ?)");
  if (!s.ok()) fail("cannot keep a record");
  s.bind(1, r.id).bind(2, reg).bind(3, r.topic).bind(4, r.payload).bind(5, UtcNow(true)).bind(6, r.seq);
  if (s.step() != SQLITE_DONE) fail("cannot keep a record");
}

std::vector<OutboxRecord> Store::unsent(const std::string& reg) {
  std::lock_guard lock(mutex_);
  // rowid follows the order of keeping, also for rows without a seq.
  return select("SELECT id, topic, payload, seq FROM outbox WHERE register = ? AND sent IS NULL ORDER BY rowid", reg,
                0);
}

std::vector<OutboxRecord> Store::from(const std::string& reg, int64_t seq) {
  std::lock_guard lock(mutex_);
  return select("SELECT id, topic, payload, seq FROM outbox WHERE register = ? AND seq >= ? ORDER BY seq", reg, seq);
}

std::vector<OutboxRecord> Store::select(const char* sql, const std::string& reg, int64_t seq) {
  Statement s(db_, sql);
  if (!s.ok()) fail("cannot read the outbox");
  s.bind(1, reg);
  // Only from's SQL has a second parameter; unsent passes 0 and leaves it out.
  if (seq > 0) s.bind(2, seq);
  std::vector<OutboxRecord> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back({s.text(0), s.text(1), s.text(2), s.integer(3)});
  if (rc != SQLITE_DONE) fail("cannot read the outbox");
  return out;
}

int64_t Store::nextSeq(const std::string& reg) {
  std::lock_guard lock(mutex_);
  // Records 1 to 7 give 8, and a register with none gives 1, as max is then NULL. Sent records
  // count too, so a number is not used again. The lock ends before keep takes it, so one caller at
  // a time must number and keep a register's records.
  Statement s(db_, "SELECT coalesce(max(seq), 0) + 1 FROM outbox WHERE register = ?");
  if (!s.ok()) fail("cannot number a record");
  s.bind(1, reg);
  if (s.step() != SQLITE_ROW) fail("cannot number a record");
  return s.integer(0);
}

// With records 1 to 5, and 3 and 5 still waiting, the answer is 2; once none waits it is 5, and
// with no records 0. One bind fills both uses of ?1.
int64_t Store::acknowledged(const std::string& reg) {
  std::lock_guard lock(mutex_);
  // Below the first record still waiting, or the last one when none waits.
  Statement s(db_, "SELECT coalesce((SELECT min(seq) - 1 FROM outbox WHERE register = ?1 AND sent IS NULL), "
                   "(SELECT max(seq) FROM outbox WHERE register = ?1), 0)");
  if (!s.ok()) fail("cannot read the outbox");
  s.bind(1, reg);
  if (s.step() != SQLITE_ROW) fail("cannot read the outbox");
  return s.integer(0);
}

void Store::sent(const std::string& id) {
  std::lock_guard lock(mutex_);
  // The test on sent keeps the time of the first acknowledgement when the same one comes again.
  Statement s(db_, "UPDATE outbox SET sent = ? WHERE id = ? AND sent IS NULL");
  if (!s.ok()) fail("cannot mark a record sent");
  s.bind(1, UtcNow(true)).bind(2, id);
  if (s.step() != SQLITE_DONE) fail("cannot mark a record sent");
}

std::optional<Store::Memory> Store::recall(const std::string& reg) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT price_list, sync_state, sync_version, sync_error, last_sync, last_sales, last_error, "
                   "sales_epoch, walk_length FROM registers WHERE name = ?");
  if (!s.ok()) fail("cannot read a register's record");
  s.bind(1, reg);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail("cannot read a register's record");
  Memory m;
  m.state.priceList = s.text(0);
  m.state.sync.state = s.text(1).empty() ? "idle" : s.text(1);
  m.state.sync.version = s.text(2);
  m.state.sync.error = s.text(3);
  m.state.lastSync = s.text(4);
  m.state.lastSales = s.text(5);
  m.state.lastError = s.text(6);
  m.salesEpoch = s.integer(7);
  if (!s.null(8)) m.walkLength = s.integer(8);
  return m;
}

void Store::remember(const std::string& reg, const RegisterState& st, int64_t salesEpoch,
                     std::optional<int64_t> walkLength) {
  std::lock_guard lock(mutex_);
  // REPLACE puts a whole new row in place, so a column left out here would lose its value; a new
  // one belongs in recall's SELECT as well.
  Statement s(db_, "INSERT OR REPLACE INTO registers (name, price_list, sync_state, sync_version, sync_error, "
                   "last_sync, last_sales, last_error, sales_epoch, walk_length) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!s.ok()) fail("cannot write a register's record");
  // A sync under way is not an outcome: the next run finds out.
  const std::string state = st.sync.state == "running" ? "idle" : st.sync.state;
  s.bind(1, reg).bind(2, st.priceList).bind(3, state).bind(4, st.sync.version).bind(5, st.sync.error);
  s.bind(6, st.lastSync).bind(7, st.lastSales).bind(8, st.lastError).bind(9, salesEpoch);
  // Unbound, the parameter is NULL, which recall reads back as no length.
  if (walkLength) s.bind(10, *walkLength);
  if (s.step() != SQLITE_DONE) fail("cannot write a register's record");
}

}  // namespace ekvo::agent
