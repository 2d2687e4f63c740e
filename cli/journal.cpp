/*
 * Keeps the goods journal in SQLite: opening a file sets up its logging mode and tables, and the
 * queries then run as prepared statements with bound values. Errors after opening funnel into one
 * place that rolls back an unfinished transaction and throws, so the methods carry no error
 * handling of their own. Articles hang on a register's row id, which callers get from the register
 * lookup first. Replacing a whole goods base is one explicit transaction; single changes rely on
 * SQLite committing each statement by itself.
 */
#include "cli/journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace ekvocli {

namespace {

// Another process (a sync of another register) holds the write lock for one
// short transaction at a time; a minute without getting it means that
// something is wrong with the file, not that it is busy.
constexpr int kBusyTimeoutMs = 60'000;

// Stored in the file's user_version. prepare refuses a higher number and stamps this one on other
// files, including a new one, which starts at 0.
constexpr int kSchemaVersion = 1;

// Runs at each opening, so it must do no harm to tables that exist. IF NOT EXISTS also leaves
// their columns as they are: editing a column here changes new files only. The key of articles
// starts with register_id and, WITHOUT ROWID, orders the storage, so one register's articles lie
// together.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS registers (
  id             INTEGER PRIMARY KEY,
  model          TEXT NOT NULL,
  factory_number TEXT NOT NULL,
  complete       INTEGER NOT NULL DEFAULT 0,
  first_seen     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  UNIQUE (model, factory_number)
);
CREATE TABLE IF NOT EXISTS articles (
  register_id    INTEGER NOT NULL REFERENCES registers(id) ON DELETE CASCADE,
  goods_key      INTEGER NOT NULL,
  article        INTEGER NOT NULL,
  code           INTEGER NOT NULL,
  name           TEXT NOT NULL,
  price          INTEGER NOT NULL,
  quantity       INTEGER NOT NULL,
  department     INTEGER NOT NULL,
  tax_group      INTEGER NOT NULL,
  single_sale    INTEGER NOT NULL,
  programmed_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (register_id, goods_key)
) WITHOUT ROWID;
)sql";

// Makes each parent folder in turn: for "/a/b/goods.db" first "/a", then "/a/b". Starting at 1
// skips the root slash, and the last part is left for SQLite to create. Results of mkdir are
// ignored because an existing folder fails too; a folder that is really missing shows up when the
// file is opened.
void MakeFolders(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

}  // namespace

// One prepared statement with bound parameters.
class Journal::Statement {
 public:
  // When preparing fails SQLite leaves stmt_ null, so throwing from here leaks nothing although
  // the destructor does not run. A statement must end before its Journal, which cannot close the
  // database while statements are open.
  Statement(Journal& journal, const char* sql) : journal_(journal) {
    if (sqlite3_prepare_v2(journal.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) journal.fail("preparing a query");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) journal_.fail("binding a value");
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may be gone by the time the
    // statement runs.
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      journal_.fail("binding a value");
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    journal_.fail("running a query");
  }
  void reset() {
    // A statement that has run must be reset before it takes new values. Clearing the old ones
    // turns a forgotten bind into NULL, which the NOT NULL columns reject, instead of quietly
    // repeating the previous row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    // The text is fetched before its length, since fetching may convert the value and change its
    // size. SQL NULL comes back as an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  Journal& journal_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::string DefaultJournalPath() {
  std::string state;
  // A relative value is passed over, as it would name a different journal for each working
  // directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    state = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return state + "/ekvo/goods.db";
}

Journal::Journal(const std::string& path) : path_(path) {
  MakeFolders(path);
  // NOMUTEX leaves out SQLite's own locking of the connection, so one Journal must not be used by
  // two threads at once.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle. It holds the message, which has to be copied
    // before the handle is closed.
    const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw JournalError(fmt::format("journal {}: cannot open it: {}", path, why));
  }
  try {
    prepare();
  } catch (...) {
    // The destructor does not run for an object that was never made.
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void Journal::prepare() {
  // Comes first so that the statements below wait for another process instead of failing at once.
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Write-ahead logging: a commit is one append, readers do not block the
  // writer, and a process killed in the middle leaves the last commit.
  // Switching a new file to it needs the file alone for a moment; another
  // ekvo that opens the same new file then (a sync of several registers)
  // is told "locked" at once, without the busy wait, so the switch is
  // tried again within the same time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    // Only a lock held by someone else is worth another try; other errors end the loop
    // immediately.
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= deadline) fail("writing");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With write-ahead logging this skips a disk sync at each commit: a power cut may lose the
  // latest commits but does not corrupt the file.
  exec("PRAGMA synchronous = NORMAL");
  // SQLite applies this per connection and ignores it inside a transaction, so it is set here,
  // before BEGIN. Without it the REFERENCES and the cascade in the schema may do nothing.
  exec("PRAGMA foreign_keys = ON");
  int64_t version = 0;
  {
    // The inner block finalizes this statement, ending its read, before the write transaction
    // starts.
    Statement s(*this, "PRAGMA user_version");
    if (s.step()) version = s.integer(0);
  }
  if (version > kSchemaVersion) {
    throw JournalError(fmt::format("journal {}: written by a newer ekvo (format {}, this one knows {})", path_,
                                   version, kSchemaVersion));
  }
  // IMMEDIATE takes the write lock at once, so any waiting happens here. Tables and version number
  // are committed together.
  exec("BEGIN IMMEDIATE");
  exec(kSchema);
  exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
  exec("COMMIT");
}

Journal::~Journal() { sqlite3_close(db_); }

void Journal::fail(const std::string& what) {
  // Copied before the rollback, which would overwrite the connection's message.
  const std::string why = sqlite3_errmsg(db_);
  // Autocommit is off only between BEGIN and COMMIT. Rolling back there drops the partial changes
  // and leaves the connection usable.
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  throw JournalError(fmt::format("journal {}: {} failed: {}", path_, what, why));
}

void Journal::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("writing");
}

std::optional<RegisterRecord> Journal::findRegister(const RegisterIdentity& identity) {
  Statement s(*this, "SELECT id, complete FROM registers WHERE model = ?1 AND factory_number = ?2");
  s.bind(1, identity.model).bind(2, identity.factoryNumber);
  if (!s.step()) return std::nullopt;
  return RegisterRecord{s.integer(0), s.integer(1) != 0};
}

RegisterRecord Journal::registerRecord(const RegisterIdentity& identity) {
  if (auto found = findRegister(identity)) return *found;
  // OR IGNORE makes this a no-op when another process has inserted the same pair since the lookup.
  // A new row starts with complete = 0.
  Statement s(*this, "INSERT OR IGNORE INTO registers (model, factory_number) VALUES (?1, ?2)");
  s.bind(1, identity.model).bind(2, identity.factoryNumber);
  s.step();
  // Another process may have made it meanwhile: read what is there.
  if (auto found = findRegister(identity)) return *found;
  fail("recording the register");
}

KnownGoods Journal::articles(int64_t registerId) {
  KnownGoods goods;
  // The fields below are read by position, so they must follow the order of this list. An id
  // without articles gives an empty result.
  Statement s(*this,
              "SELECT goods_key, article, code, name, price, quantity, department, tax_group, single_sale "
              "FROM articles WHERE register_id = ?1");
  s.bind(1, registerId);
  while (s.step()) {
    ArticleFields f;
    f.article = s.integer(1);
    f.code = s.integer(2);
    f.name = s.text(3);
    f.price = s.integer(4);
    f.quantity = s.integer(5);
    f.department = static_cast<int32_t>(s.integer(6));
    f.taxGroup = static_cast<int32_t>(s.integer(7));
    f.singleSale = s.integer(8) != 0;
    goods.emplace(s.integer(0), std::move(f));
  }
  return goods;
}

namespace {

// Shared by replaceArticles and programmed, which bind ?1 to ?10 in this order. A new row takes
// programmed_at from the table's default, so only the update branch sets the time itself.
constexpr const char* kUpsert =
    "INSERT INTO articles (register_id, goods_key, article, code, name, price, quantity, department, tax_group, "
    "single_sale) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT (register_id, goods_key) DO UPDATE SET article = excluded.article, code = excluded.code, "
    "name = excluded.name, price = excluded.price, quantity = excluded.quantity, department = excluded.department, "
    "tax_group = excluded.tax_group, single_sale = excluded.single_sale, "
    "programmed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

}  // namespace

void Journal::replaceArticles(int64_t registerId, const KnownGoods& goods) {
  exec("BEGIN IMMEDIATE");
  {
    // Emptying the register first drops articles that are missing from goods. If a later step
    // fails, the rollback brings them back together with the old complete flag.
    Statement clear(*this, "DELETE FROM articles WHERE register_id = ?1");
    clear.bind(1, registerId);
    clear.step();
    Statement put(*this, kUpsert);
    for (const auto& [key, f] : goods) {
      put.bind(1, registerId).bind(2, key).bind(3, f.article).bind(4, f.code).bind(5, f.name).bind(6, f.price);
      put.bind(7, f.quantity).bind(8, int64_t{f.department}).bind(9, int64_t{f.taxGroup});
      put.bind(10, int64_t{f.singleSale ? 1 : 0});
      put.step();
      put.reset();
    }
    // Set in the same transaction as the rows, so no reader sees the flag without the articles it
    // vouches for.
    Statement mark(*this, "UPDATE registers SET complete = 1 WHERE id = ?1");
    mark.bind(1, registerId);
    mark.step();
  }
  exec("COMMIT");
}

// Writing a key again overwrites its fields and time. The complete flag is left alone; callers
// change it through setComplete.
void Journal::programmed(int64_t registerId, int64_t key, const ArticleFields& f) {
  // A single statement is a transaction of its own.
  Statement put(*this, kUpsert);
  put.bind(1, registerId).bind(2, key).bind(3, f.article).bind(4, f.code).bind(5, f.name).bind(6, f.price);
  put.bind(7, f.quantity).bind(8, int64_t{f.department}).bind(9, int64_t{f.taxGroup});
  put.bind(10, int64_t{f.singleSale ? 1 : 0});
  put.step();
}

// Forgetting a key the journal does not hold deletes nothing and is no error.
void Journal::forget(int64_t registerId, int64_t key) {
  Statement s(*this, "DELETE FROM articles WHERE register_id = ?1 AND goods_key = ?2");
  s.bind(1, registerId).bind(2, key);
  s.step();
}

void Journal::setComplete(int64_t registerId, bool complete) {
  Statement s(*this, "UPDATE registers SET complete = ?2 WHERE id = ?1");
  s.bind(1, registerId).bind(2, int64_t{complete ? 1 : 0});
  s.step();
}

std::optional<std::string> Journal::programmedAt(int64_t registerId, int64_t key) {
  Statement s(*this, "SELECT programmed_at FROM articles WHERE register_id = ?1 AND goods_key = ?2");
  s.bind(1, registerId).bind(2, key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

}  // namespace ekvocli
