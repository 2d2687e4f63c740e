// The agent's own database (SQLite, agent.db in its state folder): the
// outbox of sales records and what the agent remembers of each register
// between runs.
//
// Outbox: a record is written here whole before it is published, and
// marked sent only once the broker acknowledged it (QoS 1). A record that
// was published but not acknowledged when the connection or the process
// died is published again; its id lets the head office drop the second.
//
// One file for the shop: every register's process opens it, and SQLite
// serialises their short transactions. Every value reaches SQL as a bound
// parameter.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shop/state.h"

struct sqlite3;

namespace ekvo::agent {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens (creates) the agent's database in WAL mode, waiting up to 30 s for
// other processes' short transactions, and runs the statements that make
// what the caller needs; throws StoreError naming the file, with nothing
// left open.
sqlite3* OpenAgentDatabase(const std::string& path, std::initializer_list<const char*> statements);

struct OutboxRecord {
  std::string id;
  std::string topic;
  std::string payload;
  int64_t seq = 0;  // the register's records are numbered 1, 2, ... in this outbox
};

class Store {
 public:
  // Opens (creates) the database; throws StoreError naming the file.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Keeps a record until it is sent; a record of that id already kept
  // stays as it is.
  void keep(const std::string& reg, const OutboxRecord& record);
  // The register's records not yet acknowledged, oldest first.
  std::vector<OutboxRecord> unsent(const std::string& reg);
  void sent(const std::string& id);
  // The number the register's next record gets.
  int64_t nextSeq(const std::string& reg);
  // The register's records from number seq on, sent or not (to send again).
  std::vector<OutboxRecord> from(const std::string& reg, int64_t seq);
  // The highest number up to which every record of the register was
  // acknowledged by the broker (0: none).
  int64_t acknowledged(const std::string& reg);
  // This outbox's own name, made once with it: the head office tells the
  // numbers of a new outbox (an emptied state folder) from the old one's.
  const std::string& outboxId() const { return outboxId_; }

  // What the agent remembers of a register: the fields of its state that
  // outlive a run (the list it holds, the last outcome, when it last synced
  // and read out), and the time of the last sales read-out as seconds since
  // the epoch (for the schedule), and the reads of the last walk over its
  // goods base (the next read-out's total at once); none when it never ran.
  struct Memory {
    RegisterState state;
    int64_t salesEpoch = 0;
    std::optional<int64_t> walkLength;
  };
  std::optional<Memory> recall(const std::string& reg);
  void remember(const std::string& reg, const RegisterState& state, int64_t salesEpoch,
                std::optional<int64_t> walkLength);

 private:
  [[noreturn]] void fail(const std::string& what);
  void addColumn(const char* table, const char* column);  // an INTEGER column, where the table has none
  std::vector<OutboxRecord> select(const char* sql, const std::string& reg, int64_t seq);  // under mutex_
  std::string path_;
  std::string outboxId_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace ekvo::agent
