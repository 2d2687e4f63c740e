/*
 * Checks the parsed configuration and turns it into the settings the agent runs on. SettingsFrom
 * goes from the [agent] section to the names, the login, the registers, the page and the state
 * folder, and stops at the first thing wrong: why then holds the message and the result is false.
 * Values gather in a local Settings that moves to out only at the end, so a refused file leaves
 * the caller's settings as they were.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ekvo/state.h"
#include "mqtt/topics.h"
#include "shop/agent.h"

namespace ekvo::agent {

namespace {
// The shop's name where the file gives none (a shop without a broker).
std::string HostName() {
  // Zero-filled, and offered one byte short, so that a cut-off name still ends in a null.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "shop";
  std::string host = name;
  // Only the host's own label; a topic level has no / + #.
  host = host.substr(0, host.find('.'));
  // "front.local" has become "front" here; a name without a dot stays whole, since substr then
  // runs to the end.
  return IsTopicLevel(host) ? host : "shop";
}
}  // namespace

bool SettingsFrom(const config::Config& config, Settings& out, std::string& why) {
  const std::string file = config.path.empty() ? config::ConfigPaths().front() : config.path;
  if (!config.agent) {
    why = file + " has no [agent] section: add one with broker = mqtts://HOST:PORT and shop = NAME (ekvo agent "
                 "--help)";
    return false;
  }
  const config::Agent& a = *config.agent;
  // Starts the messages with file and line, as in "ekvo.conf:12: [agent] needs ...".
  const std::string at = file + ":" + std::to_string(a.line) + ": [agent] ";
  Settings s;
  // Without a broker the agent serves the shop's page alone (no chain).
  if (!a.broker && !a.http) {
    why = at + "needs broker = mqtts://HOST:PORT (or mqtt://HOST:PORT), or http = HOST:PORT for the shop's page "
               "alone";
    return false;
  }
  if (a.broker && !a.shop) {
    why = at + "needs shop = NAME (the shop's name on the broker)";
    return false;
  }
  // The URL is only checked here; the text itself goes into s.connect.url below.
  if (a.broker && !mqtt::ParseUrl(*a.broker, why)) {
    why = at + why;
    return false;
  }
  s.shop = a.shop ? *a.shop : HostName();
  if (!IsTopicLevel(s.shop)) {
    why = at + "shop \"" + s.shop + "\" cannot be a topic level (no /, + or #)";
    return false;
  }
  s.base = a.base.value_or(kDefaultBase);
  if (!IsBaseTopic(s.base)) {
    why = at + "base \"" + s.base + "\" is not a topic (levels joined by /, no + or #)";
    return false;
  }
  s.connect.url = a.broker.value_or("");
  s.connect.caFile = a.ca.value_or("");
  s.connect.certFile = a.cert.value_or("");
  s.connect.keyFile = a.key.value_or("");
  if (a.credentials) {
    if (!mqtt::ReadCredentials(*a.credentials, s.connect.user, s.connect.password, why)) return false;
  }
  // Runs after the credentials are read because it needs the user name they give.
  if (!mqtt::LoginsFrom(a.perClientLogins.value_or(false), s.connect.user, s.logins, why)) {
    why = at + why;
    return false;
  }
  s.salesTimes = a.sales;
  s.retrySeconds = a.retry.value_or(60);
  s.checkSeconds = a.check.value_or(kDefaultCheckSeconds);
  s.prune = a.prune.value_or(false);
  for (const config::Register& r : config.registers) {
    if (!IsTopicLevel(r.name)) {
      why = file + ":" + std::to_string(r.line) + ": register \"" + r.name +
            "\" cannot be a topic level (no /, + or #)";
      return false;
    }
    // A broker drops the older of two connections with one client id, so a register may not share
    // the probe's; without a broker the name is free.
    if (s.broker() && r.name == kProbeClient) {
      why = file + ":" + std::to_string(r.line) + ": register \"" + r.name +
            "\" has the name of the agent's own probe on the broker (client id ekvo-agent/" + s.shop + "/" +
            kProbeClient + "): give the register another name";
      return false;
    }
    s.registers.push_back(r.name);
  }
  // Each name must match a register of the file, so a misspelt one is refused rather than kept.
  for (const std::string& w : a.writes) {
    if (config.findRegister(w) == nullptr) {
      why = file + ":" + std::to_string(a.writesLine) + ": [agent] writes names \"" + w +
            "\", which is no register of the file";
      return false;
    }
  }
  s.writes = a.writes;
  if (!PageSettingsFrom(config, at, s.page, why)) return false;
  if (s.registers.empty()) {
    why = file + " names no register: add a [register NAME] section for each register of the shop";
    return false;
  }
  s.folder = StateFolder();
  if (s.folder.empty()) {
    why = "no folder for the agent's database: neither XDG_STATE_HOME nor HOME is an absolute path";
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace ekvo::agent
