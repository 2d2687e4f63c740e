// A real MQTT broker for tests and benchmarks: `mosquitto` on a free
// 127.0.0.1 port, with everything it needs made at test time in a folder of
// its own: a test CA and a server certificate for 127.0.0.1 (the `openssl`
// command), a password file with one user per shop and one for the head
// office (`mosquitto_passwd -b`), the access rules of contrib/mosquitto/
// for the base topic asked for, and persistence (retained messages and
// persistent sessions survive a restart). Only TLS listeners: a client that
// does not speak TLS is refused.
//
// With per-client logins the broker is started with the shipped
// contrib/mosquitto/mosquitto-dynsec.conf instead (its paths and port made
// the test's), and the shipped contrib/mosquitto/ekvo-broker-logins makes
// the logins through mosquitto_ctrl: the office's, and each shop's agent
// and probe; addRegisters() those of a shop's registers. Each login may
// connect under its own client id only.
//
// start() returns once the broker listens (it tells so in its log); stop()
// ends it by its process id and waits for it; start() again uses the same
// port, so clients configured with url() reconnect to it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace ekvotest {

struct BrokerOptions {
  std::string base = "ekvo";                 // base topic of the access rules
  std::vector<std::string> shops = {"s1", "s2"};
  std::string office = "office";             // the head office's user
  // A second listener where a client logs in with a certificate of the test
  // CA instead of a password; the certificate's common name is the user.
  bool clientCertificates = false;
  std::size_t maxQueuedMessages = 100000;    // per client, for a session away
  bool verboseLog = false;                   // every packet in the log
  // Logins of the dynamic security plugin, each bound to its client id
  // (the agents' and the office's logins = per-client).
  bool perClientLogins = false;
};

class Broker {
 public:
  // Makes the folder's files and starts the broker. Throws std::runtime_error
  // (with the broker's log) when something cannot be made or it does not start.
  explicit Broker(const std::string& dir, BrokerOptions options = {});
  ~Broker();  // stops the broker; the folder stays for its owner to remove
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void start();  // the same port and configuration; waits until it listens
  void stop();   // SIGTERM, then waits: persistent data is written on the way out
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  int port() const { return port_; }          // TLS, user name and password
  int certPort() const { return certPort_; }  // TLS, client certificate (0: none)
  std::string url() const;                     // mqtts://127.0.0.1:PORT
  std::string certUrl() const;
  const std::string& host() const { return host_; }

  const std::string& caFile() const { return caFile_; }
  const std::string& aclFile() const { return aclFile_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& users() const { return users_; }
  // The password of a user: a shop's or the office's; with per-client
  // logins "s1/front" has the password of "s1".
  std::string password(const std::string& user) const;
  // Per-client logins: the logins of a shop's registers (again for one
  // that has them: the password is set anew), as the shipped script makes
  // them. Throws with the script's message when it fails.
  void addRegisters(const std::string& shop, const std::vector<std::string>& registers) const;
  // A file of "user = NAME" and "password = ..." lines, mode 0600, made on
  // the first call: what [agent] credentials and [chain] credentials name.
  std::string credentialsFile(const std::string& user) const;
  // A client certificate and key of the test CA for the user (common name =
  // the user), made on the first call.
  std::string certFile(const std::string& user) const;
  std::string keyFile(const std::string& user) const;
  // A CA and a client certificate nobody here trusts, for refusal tests.
  std::string strangerCaFile() const;

  std::string log() const;

 private:
  void makeFiles();
  void writeConfig() const;
  std::string perClientConfig() const;
  void makeClientCert(const std::string& user) const;
  void runLogins(const std::vector<std::string>& args) const;  // the shipped ekvo-broker-logins

  std::string dir_, host_ = "127.0.0.1";
  BrokerOptions options_;
  std::vector<std::string> users_;
  std::map<std::string, std::string> passwords_;
  std::string caFile_, caKey_, aclFile_, configFile_, logFile_, dynsecFile_, adminPassword_;
  int port_ = 0, certPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace ekvotest
