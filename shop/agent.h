// ekvo agent: the shop's long-running service on the chain's broker.
//
// One process supervises (the agent's availability on the broker, one
// child per register, restarted when it dies); each child serves one
// register with a session of its own, as the link holds one session a
// process: it keeps the register's retained state, syncs the price list
// into it through the goods journal, reads its sales out into the outbox
// and answers requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ekvo/config.h"
#include "mqtt/client.h"
#include "mqtt/credentials.h"
#include "shop/page/page.h"

namespace ekvo::agent {

inline constexpr int kDefaultCheckSeconds = 3600;

// The last level of the client id (ekvo-agent/S/probe) and of the per-client
// login (S/probe) with which an agent about to start asks whether another one
// of its shop runs. A register's process is ekvo-agent/S/R and S/R, so no
// register may have this name: the two would take each other's place.
inline constexpr const char* kProbeClient = "probe";

struct Settings {
  std::string shop;
  std::string base;
  mqtt::ConnectOptions connect;  // url (empty: no broker, the page alone), user, password, CA, client certificate
  mqtt::Logins logins = mqtt::Logins::Single;  // per-client: each connection its own login (LoginUser)
  std::string folder;            // agent.db; the goods journal is goods.db beside it
  std::vector<int> salesTimes;   // minutes after local midnight, ascending
  int retrySeconds = 60;
  // Every so often each register is checked: the sync's read-back of a
  // sample, sending only what it finds different (0: only after the line
  // came back or the register changed).
  int checkSeconds = kDefaultCheckSeconds;
  bool prune = false;  // a sync empties the articles the list does not have
  std::vector<std::string> writes;  // registers whose goods may be deleted and keys typed over the broker
  std::vector<std::string> registers;  // every register of the file, in its order
  PageSettings page;                   // the shop's page (off when its host is empty)

  bool broker() const { return !connect.url.empty(); }
};

// The [agent] section made whole: the credentials file read (it must not be
// readable by others), the names checked as topic levels, the folder
// chosen. False with why, naming the file and line where it can.
bool SettingsFrom(const config::Config& config, Settings& out, std::string& why);

// The credentials file of the broker's login (mqtt/credentials.h).
using mqtt::ReadCredentials;

// How the agent's processes end. A register's process that ends with
// BadConfiguration (its section of the file, or the command line the
// supervisor gave it, is wrong) is not started again: starting it again
// changes nothing. These are the tool's exit statuses too.
enum ExitStatus : int { kExitDone = 0, kExitFailed = 1, kExitBadConfiguration = 2 };

// The supervising process: runs until SIGTERM or SIGINT. self is this
// program's path; a child is `self -r R agent --child R`.
int RunAgent(const Settings& settings, const std::string& self);

// One register's process (`ekvo -r R agent --child R`), with its session
// options resolved from the file. It answers the broker's requests itself,
// through the goods room.
struct RegisterSetup {
  std::string name;
  std::string model;
  int port = 0;
  int rate = 0;
  std::string version;
  std::optional<int64_t> capacity;  // the file's capacity =, where the register tells none
};
int RunRegister(const Settings& settings, const RegisterSetup& reg);

// The first read-out of the schedule (minutes after local midnight) after
// `after`, both in seconds since the epoch; 0 when there is no schedule.
// Summer time is the local time's: 06:00 is 06:00 on the wall.
int64_t NextSalesTime(const std::vector<int>& times, int64_t after);

}  // namespace ekvo::agent
