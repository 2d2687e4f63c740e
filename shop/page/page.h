// The shop's page: the agent's HTTP/JSON interface and the page a browser
// shows, served by the supervising process ([agent] http = HOST:PORT).
//
// The registers are served by their own processes, so the page and they
// meet in the agent's database (agent.db): each register's process writes
// its state there whenever it changes (the same JSON it publishes on the
// broker), and takes the tasks the page queued for it (a sync, a sales
// read-out), writing each one's outcome back. The page reads the states,
// the tasks and the last sales record of the outbox.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/config.h"

struct sqlite3;

namespace ekvo::agent {

struct Settings;

// [agent] http and token, made whole.
struct PageSettings {
  std::string host;       // empty: no page
  int port = 0;
  bool loopback = true;   // the address is a loopback one: reading needs no token
  std::string tokenFile;  // empty: page.token in the agent's folder, made on the first start
  std::map<std::string, std::string> models;  // register -> its configured model (where the file names it)
};

// Whether the address (an IPv4 or IPv6 literal, or "localhost") is a
// loopback one.
bool IsLoopbackHost(const std::string& host);

// Reads [agent] http and token into out; false with why (the file and line).
bool PageSettingsFrom(const config::Config& config, const std::string& at, PageSettings& out, std::string& why);

// Reads the token file: it must be the agent's user's and readable by no
// one else; the token is its first line. When create, a missing file is
// made with a new random token. False with why.
bool ReadToken(const std::string& path, bool create, std::string& token, std::string& why);

// A task the page asked of a register.
struct PageTask {
  int64_t id = 0;
  std::string reg;
  std::string kind;   // "sync" or "sales"
  std::string body;   // sync: the goods file; empty: the current price list
  std::string state;  // "queued", "running", "done", "failed"
  std::string result; // JSON: the state after a sync, the sales record, or {"error":...}
  std::string created, ended;
};

class PageStore {
 public:
  // Opens the agent's database (the tables it needs made); throws
  // StoreError naming the file.
  explicit PageStore(const std::string& path);
  ~PageStore();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // ---- a register's process
  void putState(const std::string& reg, const std::string& json);
  // The register's queued tasks, now running, oldest first.
  std::vector<PageTask> take(const std::string& reg);
  // A number that changes whenever another connection (the page's server,
  // another register's process) committed a write since: a look that reads
  // no table and watches no file, so a queued task can be looked for often.
  int64_t othersWrites();
  void finish(int64_t id, bool ok, const std::string& result);
  // Tasks a dead process of the register left running end as failed; with
  // queued, those it had not taken yet too.
  void abandon(const std::string& reg, const std::string& why, bool queued = false);

  // ---- the page
  std::optional<std::string> state(const std::string& reg);
  std::map<std::string, std::string> states();
  // A mark that stays the same as long as nothing in the database changed
  // (in any process): what was read from it can be answered again. Any
  // write that ended before the call changes it.
  int64_t changeMark();
  // Queues a task; 0 when a sync of the register is queued or running
  // already (busy then names it): two syncs never share the line. The
  // last 1000 tasks are kept.
  int64_t add(const std::string& reg, const std::string& kind, const std::string& body, int64_t& busy);
  std::optional<PageTask> task(int64_t id);
  // The register's last sales record (the outbox keeps them).
  std::optional<std::string> lastSales(const std::string& reg);
  // How many articles it holds.
  std::optional<int64_t> lastSalesCount(const std::string& reg);

 private:
  void exec(const char* sql);
  // what: a message of the catalogue (N_), shown in the messages' language.
  [[noreturn]] void fail(const char* what);
  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  // The database's files watched (inotify), made on the first changeMark:
  // a register's process has no need of it.
  std::mutex watchMutex_;
  bool watchTried_ = false;
  int watch_ = -1;
  int64_t changes_ = 0;
};

// The HTTP server of the supervising process; started on its own threads.
class PageServer {
 public:
  explicit PageServer(const Settings& settings);
  ~PageServer();
  // Binds the address and starts; false with why.
  bool start(std::string& why);
  void stop();
  std::string url() const;
  // The register's process ended for good (why says how): its tasks end as
  // failed, new ones are refused, its state says so.
  void givenUp(const std::string& reg, const std::string& why);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page itself: one HTML document with its style and script.
extern const char* const kPageHtml;

}  // namespace ekvo::agent
