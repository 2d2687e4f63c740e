// SQLite's write-ahead log for the files several processes share (the
// goods journal, the agent's database, the head office's sales store).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace ekvo {

// Turns the database into WAL mode (nothing to do when it is already).
// Processes that open one new file at once: the one that switches it holds
// the file alone for a moment, and SQLite tells the others "database is
// locked" at once, without the busy wait (waiting there could deadlock);
// they try again until wait has passed. SQLite's result code.
inline int EnterWalMode(sqlite3* db, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() >= until) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ekvo
