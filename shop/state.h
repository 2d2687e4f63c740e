// What the agent knows about one register, in one type, and its JSON: the
// retained state on the broker (B/shop/S/register/R/state), and whatever
// else shows it.
//
//   {"shop":"s1","register":"front","online":true,"model":"700.01",
//    "firmware":"...","factoryNumber":"...","zReport":{"501":true,...},"capacity":2000,
//    "priceList":"<version held>",
//    "sync":{"state":"running","version":"...","stage":"send","done":120,"total":2000,
//            "secondsLeft":95,"error":""},
//    "lastSync":"2026-12-15T03:30:00Z","lastSales":"...","lastError":"...","reason":"port-missing",
//    "port":3,"rate":9600,
//    "lastContact":"...","sales":{"running":true,"done":12,"total":36,"totalEstimated":false,
//             "secondsLeft":40,"outbox":"9f3c...","sent":12}}
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ekvo::agent {

// How many keys of the articles a list does not have the state names.
inline constexpr size_t kUnlistedShown = 100;

struct SyncState {
  // idle: no list synced yet; running; sent: the register took what
  // changed; unchanged: nothing needed sending; partial: it took done of
  // total articles before it failed (see error); failed: see error (the
  // register or the link failed, or the list was refused).
  std::string state = "idle";
  std::string version;  // the list this is about
  std::string stage;    // while running: "read back", "send", "prune"
  int64_t done = 0;
  std::optional<int64_t> total;
  std::optional<int64_t> secondsLeft;  // at the rate of the stage so far
  std::string error;
  // Articles on the register that the list does not have (emptied when the
  // shop's [agent] prune = yes).
  int64_t leftovers = 0;
  std::vector<int64_t> unlisted;  // their keys, the first kUnlistedShown
};

// A sales read-out under way: the articles read so far, how many there are
// (where the register tells), and about how long the rest takes.
struct SalesProgress {
  bool running = false;
  int64_t done = 0;
  std::optional<int64_t> total;
  // The register does not tell: the total is the last read-out's.
  bool totalEstimated = false;
  std::optional<int64_t> secondsLeft;
};

struct RegisterState {
  std::string shop;
  std::string reg;
  // The link answered the last time it was asked.
  bool online = false;
  std::string model;          // as configured ("700.01")
  std::string firmware;       // what the register says it is (EcrType)
  std::string factoryNumber;  // as the register reports it
  // The Z-reports 501, 502, 503 printed; none on models that do not report them.
  std::optional<std::array<bool, 3>> zReport;
  // The articles its goods base holds, as the register or its model tells
  // (none: not told, as on 700.01): the head office refuses a longer list.
  std::optional<int64_t> capacity;
  std::string priceList;      // the version of the list the register holds (empty: none yet)
  SyncState sync;
  std::string lastSync;       // when a sync last ended well (UTC, ISO 8601)
  std::string lastCheck;      // when a sync last read back that the register holds the list
  std::string lastSales;      // when the last sales read-out was taken
  std::string lastError;      // the last failure, as the tools print it (in the agent's language)
  // Why the register went offline, in a word for programs that is the same
  // in every language: "port-missing", "port-access", "port-busy",
  // "converter", "no-answer", "link", "settings" (the register is not
  // served: its settings are wrong), "other"; empty when not known.
  std::string reason;
  int port = 0;               // the register's port and rate, as configured (0: not known)
  int rate = 0;
  std::string lastContact;    // when the register last answered (UTC, ISO 8601; empty: not in this run)
  SalesProgress sales;
  // The register's sales records: the outbox they are numbered in, and the
  // number up to which the broker has acknowledged every one, so that the
  // head office can tell a record it never got.
  std::string outbox;
  int64_t salesSent = 0;
};

// One JSON object, as above.
std::string StateJson(const RegisterState& state);

// A failure, as a request's answer and a page's task say it:
// {"error": {"code": N, "text": "..."}}.
std::string ErrorJson(int code, const std::string& text);

// Now in UTC, "2026-12-15T03:30:00Z"; with milliseconds when ms
// ("2026-12-15T03:30:00.123Z").
std::string UtcNow(bool ms = false);

}  // namespace ekvo::agent
