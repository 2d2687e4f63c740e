#include "goods/journal.h"

#include <limits.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>

#include "ekvo/ports.h"
#include "ekvo/wal.h"
#include "ekvo/state.h"

namespace ekvo::goods {

namespace {

// Another process (a sync of another register) holds the write lock for one
// short transaction at a time; a minute without getting it means that
// something is wrong with the file, not that it is busy.
constexpr int kBusyTimeoutMs = 60'000;

// 2: pending articles, port marks and the registers of a run.
constexpr int kSchemaVersion = 2;

// The write-ahead log is folded back into the file every 64 pages (256 KiB)
// and cut back to 512 KiB after that, so that a long sync does not grow it
// without end on a small filesystem.
constexpr int kCheckpointPages = 64;
constexpr int kWalLimitBytes = 512 * 1024;

// A run's record of its registers is for that run only; what an older run
// left (a killed supervisor) goes after a day.
constexpr const char* kOldRuns = "DELETE FROM run_registers WHERE started < strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day')";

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
CREATE TABLE IF NOT EXISTS pending (
  register_id    INTEGER NOT NULL REFERENCES registers(id) ON DELETE CASCADE,
  goods_key      INTEGER NOT NULL,
  since          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (register_id, goods_key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS port_marks (
  device         TEXT PRIMARY KEY,
  mark           TEXT NOT NULL,
  marked_at      TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE TABLE IF NOT EXISTS run_registers (
  run            TEXT NOT NULL,
  model          TEXT NOT NULL,
  factory_number TEXT NOT NULL,
  device         TEXT NOT NULL,
  started        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  PRIMARY KEY (run, model, factory_number, device)
);
)sql";

void MakeFolders(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0700);
  }
}

// Damaged: SQLite found its own file broken. The journal in its own place
// that is no database at all (its header overwritten) is damaged too: it
// would stop every sync of the agent and the tools. A file named by the
// user that is no database (a goods file given as --db) is an error, never
// moved.
bool Damaged(int rc, bool ownPlace) { return rc == SQLITE_CORRUPT || (ownPlace && rc == SQLITE_NOTADB); }

std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

}  // namespace

// One prepared statement with bound parameters.
class Journal::Statement {
 public:
  Statement(Journal& journal, const char* sql) : journal_(journal) {
    if (sqlite3_prepare_v2(journal.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) journal.fail("preparing a query");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) journal_.fail("binding a value");
    return *this;
  }
  Statement& bind(int index, const std::string& value) {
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
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t integer(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  Journal& journal_;
  sqlite3_stmt* stmt_ = nullptr;
};

std::string DefaultJournalPath() {
  const std::string folder = ekvo::StateFolder();
  return folder.empty() ? std::string() : folder + "/goods.db";
}

std::string JournalDevice(int port) {
  // A port on the network is known by its URL.
  if (std::string url = ekvo::PortUrlText(port); !url.empty()) return url;
  const std::string path = ekvo::PortDevicePath(port);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

Journal::Journal(const std::string& path) : path_(path), ownPlace_(path == DefaultJournalPath()) {
  MakeFolders(path);
  std::string why;
  if (!open(why)) throw JournalError(fmt::format("journal {}: cannot open it: {}", path, why));
  // A damaged file (a disk that filled at the wrong moment, a copy cut
  // short) would stop every sync: it is kept for a look, under another
  // name, and a new journal starts; the next sync reads the register back.
  bool damaged = !sound();
  if (!damaged) {
    try {
      prepare();
    } catch (const JournalError&) {
      damaged = Damaged(lastCode_ & 0xff, ownPlace_);
      if (!damaged) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
      }
    }
  }
  if (!damaged) return;
  sqlite3_close(db_);
  db_ = nullptr;
  // A name no earlier damaged journal has (two in one second would share one).
  movedAside_ = path + ".corrupt-" + Stamp();
  for (int n = 1; ::access(movedAside_.c_str(), F_OK) == 0; ++n)
    movedAside_ = path + ".corrupt-" + Stamp() + "-" + std::to_string(n);
  if (std::rename(path.c_str(), movedAside_.c_str()) != 0) {
    throw JournalError(fmt::format("journal {}: damaged, and it cannot be moved aside: {}", path,
                                   std::strerror(errno)));
  }
  for (const char* side : {"-wal", "-shm"}) {
    const std::string from = path + side;
    if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), (movedAside_ + side).c_str());
  }
  if (!open(why)) throw JournalError(fmt::format("journal {}: cannot open it: {}", path, why));
  try {
    prepare();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

bool Journal::open(std::string& why) {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) == SQLITE_OK) {
    return true;
  }
  why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  sqlite3_close(db_);
  db_ = nullptr;
  return false;
}

// SQLite's own quick check of the file: what a damaged page or a file that
// is no database shows.
bool Journal::sound() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_stmt* check = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &check, nullptr);
  if (rc != SQLITE_OK) {
    // Anything but damage (a lock held too long) is left for prepare() to
    // report.
    sqlite3_finalize(check);
    return !Damaged(rc & 0xff, ownPlace_);
  }
  bool ok = true;
  while ((rc = sqlite3_step(check)) == SQLITE_ROW) {
    const auto* line = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    if (line == nullptr || std::strcmp(line, "ok") != 0) ok = false;
  }
  sqlite3_finalize(check);
  return ok && !(rc != SQLITE_DONE && Damaged(rc & 0xff, ownPlace_));
}

void Journal::prepare() {
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // Write-ahead logging: a commit is one append, readers do not block the
  // writer, and a process killed in the middle leaves the last commit.
  // Several ekvo may open the same new file at once (a sync of several
  // registers).
  if (EnterWalMode(db_, std::chrono::milliseconds(kBusyTimeoutMs)) != SQLITE_OK) fail("writing");
  exec("PRAGMA synchronous = NORMAL");
  exec(fmt::format("PRAGMA wal_autocheckpoint = {}", kCheckpointPages).c_str());
  exec(fmt::format("PRAGMA journal_size_limit = {}", kWalLimitBytes).c_str());
  exec("PRAGMA foreign_keys = ON");
  int64_t version = 0;
  {
    Statement s(*this, "PRAGMA user_version");
    if (s.step()) version = s.integer(0);
  }
  if (version > kSchemaVersion) {
    throw JournalError(fmt::format("journal {}: written by a newer ekvo (format {}, this one knows {})", path_,
                                   version, kSchemaVersion));
  }
  exec("BEGIN IMMEDIATE");
  exec(kSchema);
  exec(kOldRuns);
  exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
  exec("COMMIT");
}

Journal::~Journal() { sqlite3_close(db_); }

void Journal::fail(const std::string& what) {
  const std::string why = sqlite3_errmsg(db_);
  lastCode_ = sqlite3_extended_errcode(db_);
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
  Statement s(*this, "INSERT OR IGNORE INTO registers (model, factory_number) VALUES (?1, ?2)");
  s.bind(1, identity.model).bind(2, identity.factoryNumber);
  s.step();
  // Another process may have made it meanwhile: read what is there.
  if (auto found = findRegister(identity)) return *found;
  fail("recording the register");
}

KnownGoods Journal::articles(int64_t registerId) {
  KnownGoods goods;
  Statement s(*this,
              "SELECT goods_key, article, code, name, price, quantity, department, tax_group, single_sale "
              "FROM articles WHERE register_id = ?1");
  s.bind(1, registerId);
  while (s.step()) {
    GoodsRow f;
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
    for (const char* sql : {"DELETE FROM articles WHERE register_id = ?1", "DELETE FROM pending WHERE register_id = ?1"}) {
      Statement clear(*this, sql);
      clear.bind(1, registerId);
      clear.step();
    }
    Statement put(*this, kUpsert);
    for (const auto& [key, f] : goods) {
      put.bind(1, registerId).bind(2, key).bind(3, f.article).bind(4, f.code).bind(5, f.name).bind(6, f.price);
      put.bind(7, f.quantity).bind(8, int64_t{f.department}).bind(9, int64_t{f.taxGroup});
      put.bind(10, int64_t{f.singleSale ? 1 : 0});
      put.step();
      put.reset();
    }
    Statement mark(*this, "UPDATE registers SET complete = 1 WHERE id = ?1");
    mark.bind(1, registerId);
    mark.step();
  }
  exec("COMMIT");
}

void Journal::intend(int64_t registerId, int64_t key) {
  // A single statement is a transaction of its own.
  Statement s(*this, "INSERT OR IGNORE INTO pending (register_id, goods_key) VALUES (?1, ?2)");
  s.bind(1, registerId).bind(2, key);
  s.step();
}

void Journal::programmed(int64_t registerId, int64_t key, const GoodsRow& f) {
  exec("BEGIN IMMEDIATE");
  {
    Statement put(*this, kUpsert);
    put.bind(1, registerId).bind(2, key).bind(3, f.article).bind(4, f.code).bind(5, f.name).bind(6, f.price);
    put.bind(7, f.quantity).bind(8, int64_t{f.department}).bind(9, int64_t{f.taxGroup});
    put.bind(10, int64_t{f.singleSale ? 1 : 0});
    put.step();
    Statement done(*this, "DELETE FROM pending WHERE register_id = ?1 AND goods_key = ?2");
    done.bind(1, registerId).bind(2, key);
    done.step();
  }
  exec("COMMIT");
}

std::vector<int64_t> Journal::pending(int64_t registerId) {
  std::vector<int64_t> keys;
  Statement s(*this, "SELECT goods_key FROM pending WHERE register_id = ?1 ORDER BY goods_key");
  s.bind(1, registerId);
  while (s.step()) keys.push_back(s.integer(0));
  return keys;
}

void Journal::forget(int64_t registerId, int64_t key) {
  exec("BEGIN IMMEDIATE");
  for (const char* sql : {"DELETE FROM articles WHERE register_id = ?1 AND goods_key = ?2",
                          "DELETE FROM pending WHERE register_id = ?1 AND goods_key = ?2"}) {
    Statement s(*this, sql);
    s.bind(1, registerId).bind(2, key);
    s.step();
  }
  exec("COMMIT");
}

void Journal::markPort(const std::string& device, PortMark mark) {
  Statement s(*this,
              "INSERT INTO port_marks (device, mark) VALUES (?1, ?2) ON CONFLICT (device) DO UPDATE SET "
              "mark = excluded.mark, marked_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  s.bind(1, device).bind(2, std::string(mark == PortMark::Emptied ? "emptied" : "unknown"));
  s.step();
}

std::optional<Journal::PortMark> Journal::takePortMark(const std::string& device, bool remove) {
  std::optional<PortMark> mark;
  exec("BEGIN IMMEDIATE");
  {
    Statement s(*this, "SELECT mark FROM port_marks WHERE device = ?1");
    s.bind(1, device);
    if (s.step()) mark = s.text(0) == "emptied" ? PortMark::Emptied : PortMark::Unknown;
    if (remove) {
      Statement drop(*this, "DELETE FROM port_marks WHERE device = ?1");
      drop.bind(1, device);
      drop.step();
    }
  }
  exec("COMMIT");
  return mark;
}

std::optional<std::string> Journal::claimInRun(const std::string& run, const RegisterIdentity& identity,
                                               const std::string& device) {
  exec("BEGIN IMMEDIATE");
  std::optional<std::string> other;
  {
    Statement put(*this,
                  "INSERT OR IGNORE INTO run_registers (run, model, factory_number, device) VALUES (?1, ?2, ?3, ?4)");
    put.bind(1, run).bind(2, identity.model).bind(3, identity.factoryNumber).bind(4, device);
    put.step();
    Statement find(*this,
                   "SELECT device FROM run_registers WHERE run = ?1 AND model = ?2 AND factory_number = ?3 AND "
                   "device <> ?4 ORDER BY device LIMIT 1");
    find.bind(1, run).bind(2, identity.model).bind(3, identity.factoryNumber).bind(4, device);
    if (find.step()) other = find.text(0);
  }
  exec("COMMIT");
  return other;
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

}  // namespace ekvo::goods
