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
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "shop";
  std::string host = name;
  // Only the host's own label; a topic level has no / + #.
  host = host.substr(0, host.find('.'));
  return IsTopicLevel(host) ? host : "shop";
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}
}  // namespace

bool ReadCredentials(const std::string& path, std::string& user, std::string& password, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = "the credentials file " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "the credentials file " + path + " is not a file";
    return false;
  }
  // A password others can read is no secret.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = "the credentials file " + path + " can be read or written by others (mode " + mode +
          "): chmod 600 it, owned by the agent's user";
    return false;
  }
  std::ifstream in(path);
  if (!in) {
    why = "the credentials file " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::string line;
  int number = 0;
  user.clear();
  password.clear();
  while (std::getline(in, line)) {
    ++number;
    const std::string t = Trimmed(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    const size_t eq = t.find('=');
    const std::string key = eq == std::string::npos ? std::string() : Trimmed(t.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : Trimmed(t.substr(eq + 1));
    if (key == "user") {
      user = value;
    } else if (key == "password") {
      password = value;
    } else {
      // The line is not shown: it may hold the password.
      why = path + ":" + std::to_string(number) + ": not a \"user = ...\" or \"password = ...\" line";
      return false;
    }
  }
  if (user.empty()) {
    why = "the credentials file " + path + " has no \"user = ...\" line";
    return false;
  }
  return true;
}

bool SettingsFrom(const config::Config& config, Settings& out, std::string& why) {
  const std::string file = config.path.empty() ? config::ConfigPaths().front() : config.path;
  if (!config.agent) {
    why = file + " has no [agent] section: add one with broker = mqtts://HOST:PORT and shop = NAME (ekvo agent "
                 "--help)";
    return false;
  }
  const config::Agent& a = *config.agent;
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
    if (!ReadCredentials(*a.credentials, s.connect.user, s.connect.password, why)) return false;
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
    s.registers.push_back(r.name);
  }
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
