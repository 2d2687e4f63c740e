// The configuration file of the EkvoLink tools, read by ekvo, EkvoServer
// and EkvoDemo: where the port links and the logs are, and named registers.
//
//   # ~/.config/ekvo/ekvo.conf
//   [ports]
//   dir = /home/shop/ekvo-ports
//   [log]
//   dir = /home/shop/ekvo-logs
//   trace = /home/shop/ekvo-logs/wire.trace
//   [port 4]
//   url = rfc2217://10.0.0.7:4001
//   [register front]
//   port = 3
//   rate = 9600
//   model = 800.01
//   version = 8103
//   [agent]
//   broker = mqtts://broker.example:8883
//   shop = s1
//   credentials = /etc/ekvo/agent.credentials
//   ca = /etc/ekvo/chain-ca.pem
//   sales = 06:00, 22:30
//   [chain]
//   broker = mqtts://broker.example:8883
//   credentials = /etc/ekvo/office.credentials
//   ca = /etc/ekvo/chain-ca.pem
//
// The file is ${XDG_CONFIG_HOME:-~/.config}/ekvo/ekvo.conf, or, when that
// does not exist, /etc/ekvo/ekvo.conf; none at all is fine. EKVO_CONFIG
// names another file to read instead (which must then exist and be a file;
// /dev/null for none). Lines are
// "key = value", "[section]", or comments starting with ";" or "#". An
// unknown section or key, a bad value, a section or a key given twice or a
// NUL byte makes the whole file bad: the message names the file, the line
// and the section or key. A register's name is its words: blanks and tabs
// between them count as one space, so [register  back office] is
// [register back office] (and given twice when both stand in the file).
// A register's port may be left out only when EKVO_PORT gives it (the
// tools check that where they use the register).
//
// The link reads its folders from the environment, so a host applies the
// file by setting EKVO_PORTS_DIR, EKVO_LOG_DIR, EKVO_TRACE and, for each
// [port N] url, EKVO_PORT_URL_<N> where they are not set already: what the
// caller's environment says wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ekvo::config {

// A [register NAME] section: a session's port, rate, model and firmware
// version code; what the section leaves out stays empty.
struct Register {
  std::string name;
  int line = 0;  // the line of its [register NAME]
  std::optional<int> port;
  std::optional<int> rate;
  std::optional<std::string> model;
  std::optional<std::string> version;
  // The articles its goods base holds, given where the register does not
  // tell (700.01): the agent's state, and so the head office's check.
  std::optional<int> capacity;
};

// A [port N] section: the port is a serial line over the network
// (tcp://HOST:PORT or rfc2217://HOST:PORT, ekvo/ports.h).
struct PortUrlEntry {
  int port = 0;
  std::string url;
  int line = 0;  // of the url key
};

// The [agent] section: the shop's agent on the chain's broker (ekvo agent).
// Checked here for form only; the agent checks that it is whole.
struct Agent {
  int line = 0;                            // the line of [agent]
  std::optional<std::string> broker;       // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::optional<std::string> shop;         // the shop's name: its topics and its user on the broker
  std::optional<std::string> credentials;  // a file of "user = ..." and "password = ..." lines
  std::optional<bool> perClientLogins;     // logins = per-client (true) or single (false)
  std::optional<std::string> ca;           // the CA of the broker's certificate
  std::optional<std::string> cert;         // an optional client certificate and its key
  std::optional<std::string> key;
  std::optional<std::string> base;         // the base topic (default "ekvo")
  std::vector<int> sales;                  // read-out times, minutes after midnight, ascending
  std::optional<int> retry;                // seconds before a failed sync is tried again
  std::optional<int> check;                // seconds between checks of each register (0: off)
  std::optional<bool> prune;               // a sync empties the articles the list does not have
  std::vector<std::string> writes;         // registers whose goods may be deleted and keys typed over the broker
  int writesLine = 0;
  std::optional<std::string> http;         // the shop's page: HOST:PORT it listens on (off when absent)
  std::optional<std::string> token;        // the file of the page's bearer token
};

// The [chain] section: the head office's connection to the chain's broker
// (ekvo chain). Checked here for form only; ekvo chain checks it is whole.
struct Chain {
  int line = 0;                            // the line of [chain]
  std::optional<std::string> broker;       // mqtt://HOST:PORT or mqtts://HOST:PORT
  std::optional<std::string> credentials;  // a file of "user = ..." and "password = ..." lines
  std::optional<bool> perClientLogins;     // logins = per-client (true) or single (false)
  std::optional<std::string> ca;           // the CA of the broker's certificate
  std::optional<std::string> cert;         // an optional client certificate and its key
  std::optional<std::string> key;
  std::optional<std::string> base;         // the base topic (default "ekvo")
  std::optional<std::string> store;        // the sales store (SQLite)
  std::optional<std::string> clientId;     // client-id: the persistent session of ekvo chain sales
};

struct Config {
  std::string path;  // the file read; empty when there was none
  std::optional<std::string> portsDir;  // [ports] dir
  std::optional<std::string> logDir;    // [log] dir
  std::optional<std::string> trace;     // [log] trace
  std::vector<Register> registers;      // in the order of the file
  std::vector<PortUrlEntry> portUrls;   // [port N] url, in the order of the file
  std::optional<Agent> agent;           // [agent]
  std::optional<Chain> chain;           // [chain]

  // The register of that name; null when the file has none.
  const Register* findRegister(std::string_view name) const;
  // "front, back" for messages.
  std::string registerNames() const;
};

// The files looked for, in order: the user's, then the system's.
std::vector<std::string> ConfigPaths();

// Reads $EKVO_CONFIG, or the first file of ConfigPaths() that exists, into out (an empty
// Config when none does). False with a message naming file, line and key
// when the file is bad or cannot be read, or maps a port to a URL that
// also has a device link com<N> in the ports folder in effect.
bool LoadConfig(Config& out, std::string& error);

// Reads one file / text; name is what messages call it.
bool ReadConfigFile(const std::string& path, Config& out, std::string& error);
bool ReadConfigText(std::string_view text, const std::string& name, Config& out, std::string& error);

// Sets EKVO_PORTS_DIR, EKVO_LOG_DIR, EKVO_TRACE and EKVO_PORT_URL_<N> from
// config where they are unset or empty. Returns a note for each variable
// that is set to something else than the file says, which wins over it:
// "EKVO_PORTS_DIR=/tmp/p overrides [ports] dir of /etc/ekvo/ekvo.conf (/srv/ports)".
std::vector<std::string> ApplyToEnvironment(const Config& config);

// What a host calls at its start: LoadConfig, then ApplyToEnvironment.
// False with the message when the file is bad; nothing is applied then.
// notes, when given, receives ApplyToEnvironment's.
bool ApplyConfigFile(std::string& error, std::vector<std::string>* notes = nullptr);

}  // namespace ekvo::config
