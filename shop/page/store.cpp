// The page's side of the agent's database, its settings and its token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ekvo/language_format.h"
#include "mqtt/credentials.h"
#include "shop/page/page.h"
#include "shop/state.h"
#include "shop/statement.h"
#include "shop/store.h"

namespace ekvo::agent {

namespace {

// TaskFrom reads the columns by position, so this order and the indexes 0 to 7 there must change
// together. take and task both select through it.
constexpr const char* kTaskColumns = "id, register, kind, body, state, result, created, ended";

PageTask TaskFrom(const Statement& s) {
  return PageTask{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6), s.text(7)};
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// config.agent must be set. Without http = the result is true and out stays at its defaults;
// RegisterAgent::run takes an empty page host to mean that the shop has no page. On false, why
// holds the message, with at in front of it.
bool PageSettingsFrom(const config::Config& config, const std::string& at, PageSettings& out, std::string& why) {
  out = PageSettings{};
  const config::Agent& a = *config.agent;
  if (!a.http) {
    if (a.token) {
      why = at + ekvo::tr("token = names the page's token file, but there is no http = HOST:PORT");
      return false;
    }
    return true;
  }
  const std::string& v = *a.http;
  std::string host, port;
  // An IPv6 address needs brackets, since its own colons would hide where the port starts. In
  // "[::1]:8080" the bracket closes at 4, so the host is "::1" and the port "8080" from 6 on. Text
  // that fits neither form leaves both empty and is refused below.
  if (!v.empty() && v[0] == '[') {
    const size_t close = v.find(']');
    if (close != std::string::npos && close + 1 < v.size() && v[close + 1] == ':') {
      host = v.substr(1, close - 1);
      port = v.substr(close + 2);
    }
  } else if (const size_t colon = v.rfind(':'); colon != std::string::npos && v.find(':') == colon) {
    // The first and the last colon are the same one here, so a bare "::1:8080" does not get this
    // far.
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  // Five digits at most keep std::stoi from overflowing, and digits only keep out signs and
  // spaces. 99999 still passes here and is stopped by the check against 65535.
  const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
  const int number = digits ? std::stoi(port) : 0;
  in_addr v4{};
  in6_addr v6{};
  const bool literal = host == "localhost" || inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
                       inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  // Port 0: any free port (the log names it).
  if (!literal || !digits || number > 65535) {
    why = at + ekvo::trf("http \"{}\" is not an address and port (127.0.0.1:8080, [::1]:8080, or 0.0.0.0:8080 for "
                         "the shop's network)",
                         v);
    return false;
  }
  // The name is replaced by its number, so out.host is always a numeric address once http = was
  // accepted.
  out.host = host == "localhost" ? "127.0.0.1" : host;
  out.port = number;
  out.loopback = IsLoopbackHost(host);
  out.tokenFile = a.token.value_or("");
  for (const config::Register& r : config.registers) {
    if (r.model) out.models[r.name] = *r.model;
  }
  return true;
}

// Makes the file only when create is set and stat says that it does not exist; any other stat
// failure is left to the check of the file further down. token is assigned only on success, and
// why tells the reason otherwise.
bool ReadToken(const std::string& path, bool create, std::string& token, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT && create) {
    // 24 bytes become 48 hex digits, well over the 16 characters asked for below.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      why = ekvo::tr("cannot make a token for the page (no random bytes)");
      return false;
    }
    std::string fresh;
    for (const unsigned char b : bytes) {
      static const char* hex = "0123456789abcdef";
      fresh += hex[b >> 4];
      fresh += hex[b & 15];
    }
    // O_EXCL makes the call fail if the file has appeared since the stat, rather than write over
    // another process's token. The mode 0600 holds from the start, so there is no moment at which
    // others could read it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = ekvo::trf("cannot make the page's token file {}: {}", path, std::strerror(errno));
      return false;
    }
    const std::string line = fresh + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    if (!written) {
      why = ekvo::trf("cannot write the page's token file {}", path);
      return false;
    }
  }
  // A token made just now takes the same way as one that was there: checked, then read back from
  // the file.
  if (!mqtt::CheckSecretFile(path, "the page's token file", why)) return false;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Counted after the line end and trailing blanks are gone, so padding does not help a short
  // token. Blanks at the front stay and count.
  if (line.size() < 16) {
    why = ekvo::trf("the page's token file {} holds no token of 16 characters or more on its first line", path);
    return false;
  }
  token = line;
  return true;
}

// The register's process opens this same agent.db for its Store too, so the tables must be able to
// exist already. AUTOINCREMENT never gives an id out twice: a page still asking for a deleted task
// cannot be shown a newer one. The index serves the lookups by register and state in take, abandon
// and add.
PageStore::PageStore(const std::string& path)
    : path_(path),
      db_(OpenAgentDatabase(
          path, {"CREATE TABLE IF NOT EXISTS page_states (register TEXT PRIMARY KEY, json TEXT NOT NULL)",
                 "CREATE TABLE IF NOT EXISTS page_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, register TEXT "
                 "NOT NULL, kind TEXT NOT NULL, body TEXT NOT NULL, state TEXT NOT NULL, result TEXT NOT NULL "
                 "DEFAULT '', created TEXT NOT NULL, ended TEXT NOT NULL DEFAULT '')",
                 "CREATE INDEX IF NOT EXISTS page_tasks_open ON page_tasks (register, state)"})) {}

// No Statement may outlive the store: sqlite3_close refuses a connection that still has
// unfinalized ones.
PageStore::~PageStore() {
  if (watch_ >= 0) ::close(watch_);
  sqlite3_close(db_);
}

// Always throws. Call it right after the failed step, before another call on the connection
// replaces SQLite's message. Callers mark what with N_, and it is translated only here.
void PageStore::fail(const char* what) {
  const std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
  throw StoreError(ekvo::trf("the agent's database {}: {}: {}", path_, ekvo::tr(what), why));
}

// Takes no lock: the caller holds mutex_, as add does. For statements without parameters or rows.
void PageStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string why = error != nullptr ? error : "failed";
    // The message is SQLite's own allocation; it was copied above, as the throw still needs it.
    sqlite3_free(error);
    throw StoreError(ekvo::trf("the agent's database {}: {}", path_, why));
  }
}

// register is the primary key, so each register keeps one row and a new state replaces the old
// one.
void PageStore::putState(const std::string& reg, const std::string& json) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "INSERT OR REPLACE INTO page_states (register, json) VALUES (?, ?)");
  if (!s.ok()) fail(N_("cannot write a register's state"));
  s.bind(1, reg).bind(2, json);
  if (s.step() != SQLITE_DONE) fail(N_("cannot write a register's state"));
}

// No row means that the register has not stored a state yet and gives nullopt; a failed read
// throws instead.
std::optional<std::string> PageStore::state(const std::string& reg) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT json FROM page_states WHERE register = ?");
  if (!s.ok()) fail(N_("cannot read a register's state"));
  s.bind(1, reg);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(N_("cannot read a register's state"));
  return s.text(0);
}

std::map<std::string, std::string> PageStore::states() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT register, json FROM page_states");
  if (!s.ok()) fail(N_("cannot read the registers' states"));
  std::map<std::string, std::string> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out[s.text(0)] = s.text(1);
  if (rc != SQLITE_DONE) fail(N_("cannot read the registers' states"));
  return out;
}

// The number means nothing by itself: a caller compares it with an earlier one from the same
// store. It may move without a change that matters, as this store's own writes count too.
// watchMutex_ is taken before mutex_ here; keep that order.
int64_t PageStore::changeMark() {
  std::lock_guard watchLock(watchMutex_);
  const std::string file = std::filesystem::path(path_).filename().string();
  if (!watchTried_) {
    // Tried once, even if it fails, so that a store does not switch between the two ways of
    // counting, whose numbers cannot be compared.
    watchTried_ = true;
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder, so that the write-ahead log is seen however often SQLite
    // makes it anew.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    // A path without a folder, such as "agent.db", has an empty parent, and the watch then goes on
    // the current directory.
    if (watch_ >= 0 && ::inotify_add_watch(watch_, folder.empty() ? "." : folder.c_str(),
                                           IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0) {
      ::close(watch_);
      watch_ = -1;
    }
  }
  if (watch_ >= 0) {
    // A write of another process is queued here before its write() returns:
    // whatever was committed before this call is among the events read.
    alignas(inotify_event) char events[8192];
    // Reads until the queue is empty, which the non-blocking descriptor reports as an error.
    // Events left behind would show up as a change on the next call.
    for (;;) {
      const ssize_t n = ::read(watch_, events, sizeof events);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        // agent.db, agent.db-wal, agent.db-journal; a lost event is a change.
        if ((e->mask & IN_Q_OVERFLOW) != 0 || (e->len > 0 && std::string_view(e->name).rfind(file, 0) == 0)) {
          ++changes_;
        }
        // Events vary in length: the header, then e->len bytes of name with its padding. For
        // "agent.db-wal" that is 16 + 16, so the next one starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return changes_;
  }
  // No watch to be had (the user's inotify instances used up): the
  // database's own counter, which changes when another connection (a
  // register's process) committed, and this connection's own changes.
  const int64_t others = othersWrites();
  std::lock_guard lock(mutex_);
  // The others' counter fills the upper half, this connection's own the lower 32 bits: 3 and 5
  // give 3 * 4294967296 + 5 = 12884901893. The mask keeps a large own count from spilling into the
  // upper half.
  return (others << 32) + static_cast<int64_t>(sqlite3_total_changes64(db_) & 0xffffffff);
}

// data_version stays the same for commits of this very connection and can be compared only with
// earlier values from it. takePageTasks relies on this: its own take and finish do not make it
// look again.
int64_t PageStore::othersWrites() {
  std::lock_guard lock(mutex_);
  Statement s(db_, "PRAGMA data_version");
  if (!s.ok() || s.step() != SQLITE_ROW) fail(N_("cannot read the database's version"));
  return s.integer(0);
}

// Gives the queued tasks oldest first and marks them running. The body goes along in the copy,
// since finish empties it in the table.
std::vector<PageTask> PageStore::take(const std::string& reg) {
  std::lock_guard lock(mutex_);
  std::vector<PageTask> out;
  {
    // A block of its own, so that the reading statement is gone before the updates start.
    Statement s(db_, (std::string("SELECT ") + kTaskColumns +
                      " FROM page_tasks WHERE register = ? AND state = 'queued' ORDER BY id")
                         .c_str());
    if (!s.ok()) fail(N_("cannot read the page's tasks"));
    s.bind(1, reg);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) out.push_back(TaskFrom(s));
    if (rc != SQLITE_DONE) fail(N_("cannot read the page's tasks"));
  }
  for (PageTask& t : out) {
    Statement s(db_, "UPDATE page_tasks SET state = 'running' WHERE id = ? AND state = 'queued'");
    if (!s.ok()) fail(N_("cannot take a task"));
    s.bind(1, t.id);
    if (s.step() != SQLITE_DONE) fail(N_("cannot take a task"));
    t.state = "running";
  }
  return out;
}

// Goes by the id alone, whatever state the task is in; an id that is not there changes nothing and
// is no error.
void PageStore::finish(int64_t id, bool ok, const std::string& result) {
  std::lock_guard lock(mutex_);
  // The goods file is not needed once the task ended.
  Statement s(db_, "UPDATE page_tasks SET state = ?, result = ?, ended = ?, body = '' WHERE id = ?");
  if (!s.ok()) fail(N_("cannot end a task"));
  s.bind(1, std::string(ok ? "done" : "failed")).bind(2, result).bind(3, UtcNow(true)).bind(4, id);
  if (s.step() != SQLITE_DONE) fail(N_("cannot end a task"));
}

// For tasks that nobody will finish: RegisterAgent::run calls it at its start, when a running task
// can only be left from an earlier process. With queued set, the waiting tasks fail too; otherwise
// they stay for the next take.
void PageStore::abandon(const std::string& reg, const std::string& why, bool queued) {
  std::lock_guard lock(mutex_);
  Statement s(db_, queued ? "UPDATE page_tasks SET state = 'failed', result = ?, ended = ?, body = '' WHERE "
                            "register = ? AND state IN ('running', 'queued')"
                          : "UPDATE page_tasks SET state = 'failed', result = ?, ended = ?, body = '' WHERE "
                            "register = ? AND state = 'running'");
  if (!s.ok()) fail(N_("cannot end a task"));
  s.bind(1, ErrorJson(1, why)).bind(2, UtcNow(true)).bind(3, reg);
  if (s.step() != SQLITE_DONE) fail(N_("cannot end a task"));
}

// Returns the new task's id, or 0 with busy set to the sync already open for this register. Only
// "sync" is held to one at a time; other kinds are queued regardless.
int64_t PageStore::add(const std::string& reg, const std::string& kind, const std::string& body, int64_t& busy) {
  std::lock_guard lock(mutex_);
  busy = 0;
  // Takes the write lock at once, so that no other process can queue a sync between the look and
  // the insert.
  exec("BEGIN IMMEDIATE");
  try {
    if (kind == "sync") {
      Statement s(db_, "SELECT id FROM page_tasks WHERE register = ? AND kind = 'sync' AND state IN ('queued', "
                       "'running') ORDER BY id LIMIT 1");
      if (!s.ok()) fail(N_("cannot read the page's tasks"));
      s.bind(1, reg);
      const int rc = s.step();
      if (rc == SQLITE_ROW) busy = s.integer(0);
      else if (rc != SQLITE_DONE) fail(N_("cannot read the page's tasks"));
    }
    int64_t id = 0;
    if (busy == 0) {
      Statement s(db_, "INSERT INTO page_tasks (register, kind, body, state, created) VALUES (?, ?, ?, 'queued', ?)");
      if (!s.ok()) fail(N_("cannot queue a task"));
      s.bind(1, reg).bind(2, kind).bind(3, body).bind(4, UtcNow(true));
      if (s.step() != SQLITE_DONE) fail(N_("cannot queue a task"));
      // Belongs to this connection's last insert, so it is read while mutex_ is still held.
      id = sqlite3_last_insert_rowid(db_);
    }
    // Only the last tasks are kept once ended.
    exec("DELETE FROM page_tasks WHERE state IN ('done', 'failed') AND id <= (SELECT MAX(id) FROM page_tasks) - 1000");
    // The new task and the trimming take effect together. With 1500 as the highest id, ended tasks
    // up to 500 go; queued and running ones stay however old they are.
    exec("COMMIT");
    return id;
  } catch (...) {
    // Called directly, not through exec, which could throw and put its own error in place of the
    // one being passed on.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// nullopt covers an id that never was as well as an ended task that add has trimmed since.
std::optional<PageTask> PageStore::task(int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_, (std::string("SELECT ") + kTaskColumns + " FROM page_tasks WHERE id = ?").c_str());
  if (!s.ok()) fail(N_("cannot read a task"));
  s.bind(1, id);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(N_("cannot read a task"));
  return TaskFrom(s);
}

// The register's process fills the outbox through its Store; the page only reads it. The highest
// rowid is the record taken as the latest, sent or not.
std::optional<std::string> PageStore::lastSales(const std::string& reg) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT payload FROM outbox WHERE register = ? ORDER BY rowid DESC LIMIT 1");
  if (!s.ok()) return std::nullopt;  // no outbox yet: no read-out yet
  s.bind(1, reg);
  const int rc = s.step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) fail(N_("cannot read the outbox"));
  return s.text(0);
}

// Takes no lock, as lastSales has its own. doSales uses the count as a rough total when neither
// the register nor an earlier read-out gives one.
std::optional<int64_t> PageStore::lastSalesCount(const std::string& reg) {
  const auto record = lastSales(reg);
  if (!record) return std::nullopt;
  // With false as the last argument, broken JSON gives a discarded value instead of an exception;
  // it is no object, so the result is nullopt.
  const nlohmann::json j = nlohmann::json::parse(*record, nullptr, false);
  if (!j.is_object() || !j["articles"].is_array()) return std::nullopt;
  return static_cast<int64_t>(j["articles"].size());
}

}  // namespace ekvo::agent
