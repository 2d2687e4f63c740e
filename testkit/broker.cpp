/*
 * Runs a real mosquitto broker as a child process for tests, with its keys, passwords, rules,
 * configuration and logs kept in one folder. Construction makes the lasting files first, then
 * picks ports, writes the configuration that names them and starts the broker; per-client logins
 * come last because they are set up through the running broker. Later calls hand out URLs,
 * passwords, credentials files and client certificates, the last two written on first request.
 * Set-up steps that fail throw std::runtime_error, with the broker's output where it helps.
 */
#include "testkit/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testkit/private_bus.h"

#ifndef EKVO_CONTRIB_DIR
#error "EKVO_CONTRIB_DIR must name the source tree's contrib folder"
#endif

namespace ekvotest {

namespace {

// How long a step of the broker's start or stop may take before the fixture
// gives up: far above what a loaded machine needs, it only keeps a broken
// set-up from hanging a suite.
constexpr std::chrono::seconds kStartBound{60};

// A file that cannot be opened gives an empty string, not an error: callers that need the content
// test for empty, while log() simply gets nothing from a file that does not exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings a failed write to light; the stream's destructor would swallow it.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
  }
  chmod(path.c_str(), mode);
}

void run(const std::vector<std::string>& argv) {
  const RunResult r = RunProgram(argv, {}, 60);
  if (r.status != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    throw std::runtime_error("broker fixture: " + line + "failed: " + r.err + r.out);
  }
}

// Twelve bytes become 24 hex digits; %02x keeps the leading zero, so 0x0a gives "0a". Plain hex
// needs no quoting in the password, options and credentials files it is written to.
std::string randomSecret() {
  unsigned char bytes[12] = {};
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  if (!in) throw std::runtime_error("broker fixture: cannot read /dev/urandom");
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// sin_port stays 0, which lets the kernel choose the port; getsockname then tells which one it
// was. Nothing holds the port once this returns.
int freePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("broker fixture: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    throw std::runtime_error("broker fixture: no free loopback port");
  }
  close(s);
  return ntohs(a.sin_port);
}

// The sbin folders are tried by full path because an ordinary user's PATH often leaves them out.
std::string brokerProgram() {
  for (const char* p : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto"})
    if (access(p, X_OK) == 0) return p;
  return "mosquitto";  // found on PATH
}

// The rules of contrib/mosquitto/ekvo.acl with the base topic and the office
// user asked for: the tests check the very rules the example ships.
std::string accessRules(const std::string& base, const std::string& office) {
  const std::string source = std::string(EKVO_CONTRIB_DIR) + "/mosquitto/ekvo.acl";
  std::istringstream in(slurp(source));
  if (in.str().empty()) throw std::runtime_error("broker fixture: cannot read " + source);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.rfind("user ", 0) == 0) {
      line = "user " + office;
    } else if (line.rfind("topic ", 0) == 0 || line.rfind("pattern ", 0) == 0) {
      // " ekvo/" is six characters, so with base "t1" the line "topic read ekvo/a" becomes "topic
      // read t1/a". Only the first match in a line changes, and a rule on another topic tree is
      // kept as it stands.
      const size_t at = line.find(" ekvo/");
      if (at != std::string::npos) line = line.substr(0, at) + " " + base + "/" + line.substr(at + 6);
    }
    out += line + "\n";
  }
  return out;
}

// Key pairs on the P-256 curve: made in milliseconds, unlike RSA.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::string opensslConfig() {
  return "[req]\n"
         "distinguished_name = dn\n"
         "prompt = no\n"
         "[dn]\n"
         "CN = ekvo test\n"
         "[ca_ext]\n"
         "basicConstraints = critical,CA:TRUE\n"
         "keyUsage = critical,keyCertSign,cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[server_ext]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
         "[client_ext]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical,digitalSignature\n"
         "extendedKeyUsage = clientAuth\n";
}

void makeCa(const std::string& cnf, const std::string& key, const std::string& cert, const std::string& name) {
  std::vector<std::string> argv = {"openssl", "req", "-x509", "-config", cnf, "-extensions", "ca_ext"};
  argv.insert(argv.end(), kNewKey.begin(), kNewKey.end());
  argv.insert(argv.end(), {"-keyout", key, "-out", cert, "-days", "7", "-subj", "/CN=" + name});
  run(argv);
}

// Leaves stem.key, stem.csr and stem.pem. The extensions are given at the signing step, since that
// is where the CA decides what the certificate may be used for.
void makeSigned(const std::string& cnf, const std::string& caKey, const std::string& caCert, const std::string& stem,
                const std::string& commonName, const std::string& extensions) {
  std::vector<std::string> argv = {"openssl", "req", "-new", "-config", cnf};
  argv.insert(argv.end(), kNewKey.begin(), kNewKey.end());
  argv.insert(argv.end(), {"-keyout", stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + commonName});
  run(argv);
  // The serial number comes from a hash of the stem cut to 31 bits, so no serial file has to be
  // kept beside the CA.
  run({"openssl", "x509", "-req", "-in", stem + ".csr", "-CA", caCert, "-CAkey", caKey, "-set_serial",
       std::to_string(std::hash<std::string>{}(stem) & 0x7fffffff), "-days", "7", "-extfile", cnf, "-extensions",
       extensions, "-out", stem + ".pem"});
  chmod((stem + ".key").c_str(), 0600);
}

}  // namespace

Broker::Broker(const std::string& dir, BrokerOptions options) : dir_(dir), options_(std::move(options)) {
  // The shipped configuration with the plugin has no listener for client
  // certificates.
  if (options_.perClientLogins && options_.clientCertificates)
    throw std::runtime_error("broker fixture: per-client logins have no listener for client certificates");
  std::filesystem::create_directories(dir_);
  makeFiles();
  // The free port is found by binding and closing it; another program may
  // take it in between, so a start that finds the address in use tries anew.
  for (int attempt = 0;; ++attempt) {
    // Ports are drawn anew on each try and must be known before writeConfig(), which puts them in
    // the file. certPort_ 0 means there is no certificate listener.
    port_ = freePort();
    certPort_ = options_.clientCertificates ? freePort() : 0;
    writeConfig();
    try {
      start();
      // The logins script talks to the broker over the network, so this can only follow a start()
      // that returned.
      if (options_.perClientLogins) {
        runLogins({"office", options_.office});
        for (const std::string& shop : options_.shops) addRegisters(shop, {});
      }
      return;
    } catch (const std::runtime_error&) {
      // Attempts 0 to 4 make five tries at most. A failure with no "in use" in the log is passed
      // on at once, since another port would not cure it.
      if (attempt >= 4 || log().find("in use") == std::string::npos) throw;
    }
  }
}

Broker::~Broker() { stop(); }

void Broker::makeFiles() {
  caFile_ = dir_ + "/ca.pem";
  caKey_ = dir_ + "/ca.key";
  aclFile_ = dir_ + "/ekvo.acl";
  configFile_ = dir_ + "/mosquitto.conf";
  logFile_ = dir_ + "/mosquitto.log";
  const std::string cnf = dir_ + "/openssl.cnf";
  writeFile(cnf, opensslConfig(), 0644);
  makeCa(cnf, caKey_, caFile_, "ekvo test CA");
  makeSigned(cnf, caKey_, caFile_, dir_ + "/server", "localhost", "server_ext");

  // The shops and the office each get a password in both modes. Without per-client logins it goes
  // into mosquitto's password file; with them it reaches the broker later, through the credentials
  // file that runLogins() passes on.
  users_ = options_.shops;
  users_.push_back(options_.office);
  const std::string passwd = dir_ + "/passwd";
  bool first = true;
  for (const std::string& user : users_) {
    const std::string secret = randomSecret();
    passwords_[user] = secret;
    if (options_.perClientLogins) continue;
    std::vector<std::string> argv = {"mosquitto_passwd"};
    // -c creates the password file afresh, so it may go with the first user only; on a later one
    // it would wipe out those already added.
    if (first) argv.push_back("-c");
    argv.insert(argv.end(), {"-b", passwd, user, secret});
    run(argv);
    first = false;
  }
  if (options_.perClientLogins) {
    // The plugin's file with its admin, as the shipped configuration's
    // comment makes it; mosquitto_ctrl reaches the broker with the admin's
    // login from its options file.
    dynsecFile_ = dir_ + "/dynamic-security.json";
    adminPassword_ = randomSecret();
    // init is to start with no file, so that no accounts stay from an earlier use of the folder.
    std::filesystem::remove(dynsecFile_);
    run({"mosquitto_ctrl", "dynsec", "init", dynsecFile_, "admin", adminPassword_});
    chmod(dynsecFile_.c_str(), 0600);
  } else {
    chmod(passwd.c_str(), 0600);
    writeFile(aclFile_, accessRules(options_.base, options_.office), 0600);
  }
  // Both configurations name this folder as persistence_location, so it has to be there before the
  // broker starts.
  std::filesystem::create_directories(dir_ + "/data");
}

// Needs a running broker and per-client logins, as adminPassword_ is set only in that mode. args
// holds the kind, the name and then any registers: {"shop", "s1", "r1"} runs the script with the
// password from s1.credentials. The options file is rewritten on each call, so it carries the
// current port even after a retry.
void Broker::runLogins(const std::vector<std::string>& args) const {
  // mosquitto_ctrl's own options file, as the script's comment has it.
  std::filesystem::create_directories(dir_ + "/ctrl");
  writeFile(dir_ + "/ctrl/mosquitto_ctrl",
            "-h " + host_ + "\n-p " + std::to_string(port_) + "\n--cafile " + caFile_ + "\n-u admin\n-P " +
                adminPassword_ + "\n",
            0600);
  // The office's or the shop's credentials file: the password of args[1].
  std::vector<std::string> argv = {std::string(EKVO_CONTRIB_DIR) + "/mosquitto/ekvo-broker-logins", "--base",
                                   options_.base, "--password-file", credentialsFile(args.at(1))};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = RunProgram(argv, {"XDG_CONFIG_HOME=" + dir_ + "/ctrl"}, 120);
  if (r.status != 0) throw std::runtime_error("broker fixture: ekvo-broker-logins failed: " + r.err + r.out);
}

void Broker::addRegisters(const std::string& shop, const std::vector<std::string>& registers) const {
  std::vector<std::string> args = {"shop", shop};
  args.insert(args.end(), registers.begin(), registers.end());
  runLogins(args);
}

// The shipped contrib/mosquitto/mosquitto-dynsec.conf with the test's
// files, port and queue bound.
std::string Broker::perClientConfig() const {
  const std::string source = std::string(EKVO_CONTRIB_DIR) + "/mosquitto/mosquitto-dynsec.conf";
  std::istringstream in(slurp(source));
  if (in.str().empty()) throw std::runtime_error("broker fixture: cannot read " + source);
  const std::map<std::string, std::string> ours = {
      {"plugin_opt_config_file", dynsecFile_},
      {"persistence_location", dir_ + "/data/"},
      {"max_queued_messages", std::to_string(options_.maxQueuedMessages)},
      {"listener", std::to_string(port_) + " " + host_},
      {"cafile", caFile_},
      {"certfile", dir_ + "/server.pem"},
      {"keyfile", dir_ + "/server.key"}};
  std::string out, line;
  while (std::getline(in, line)) {
    // The first word of a line is its key; a line without a space is looked up whole. Comments and
    // unlisted settings pass through unchanged, and a listed setting that the shipped file lacks
    // is not added.
    const auto found = ours.find(line.substr(0, line.find(' ')));
    if (found != ours.end()) line = found->first + " " + found->second;
    out += line + "\n";
  }
  return out;
}

void Broker::writeConfig() const {
  std::string user = "root";
  if (const passwd* pw = getpwuid(geteuid())) user = pw->pw_name;
  // Other code reads this log: start() waits for " running" in it and the constructor looks for
  // "in use". Dropping the log file or the error and information types would break both.
  std::ostringstream c;
  // Run as whoever runs the tests (as root, mosquitto would otherwise switch
  // to its own system user, who cannot read the test's folder).
  c << "user " << user << "\n"
    << "set_tcp_nodelay true\n"
    << "log_dest file " << logFile_ << "\n"
    << "log_timestamp_format %H:%M:%S\n"
    << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
    << (options_.verboseLog ? "log_type debug\nlog_type subscribe\n" : "")
    << "connection_messages true\n";
  if (options_.perClientLogins) {
    c << perClientConfig();
    writeFile(configFile_, c.str(), 0600);
    return;
  }
  // With per_listener_settings false, the password file and the access rules hold for both
  // listeners.
  c << "per_listener_settings false\n"
    << "allow_anonymous false\n"
    << "password_file " << dir_ << "/passwd\n"
    << "acl_file " << aclFile_ << "\n"
    << "persistence true\n"
    << "persistence_location " << dir_ << "/data/\n"
    << "max_queued_messages " << options_.maxQueuedMessages << "\n"
    << "listener " << port_ << " " << host_ << "\n"
    << "cafile " << caFile_ << "\n"
    << "certfile " << dir_ << "/server.pem\n"
    << "keyfile " << dir_ << "/server.key\n";
  // On this listener the certificate's common name becomes the user name, so the access rules
  // apply to it just as to a password login.
  if (certPort_ != 0)
    c << "listener " << certPort_ << " " << host_ << "\n"
      << "cafile " << caFile_ << "\n"
      << "certfile " << dir_ << "/server.pem\n"
      << "keyfile " << dir_ << "/server.key\n"
      << "require_certificate true\n"
      << "use_identity_as_username true\n";
  writeFile(configFile_, c.str(), 0600);
}

// Does nothing while a broker runs. After stop() it starts one again with the same configuration,
// ports and data. Returns only once the broker has logged that it is running.
void Broker::start() {
  if (pid_ > 0) return;
  // The broker appends to its log; only what it writes from here on tells
  // whether this start listens.
  std::error_code ec;
  // If earlier runs left 900 bytes, the search for " running" begins at 900, so an old line cannot
  // pass for this start.
  const auto from = std::filesystem::exists(logFile_) ? std::filesystem::file_size(logFile_, ec) : 0;
  const std::string program = brokerProgram();
  const std::string outPath = dir_ + "/mosquitto.out";
  // Built before the fork, so the child need not allocate memory, which could hang if another
  // thread held the allocator's lock. argv points into args, which must therefore outlive it.
  std::vector<std::string> args = {program, "-c", configFile_};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("broker fixture: fork");
  if (pid == 0) {
    // A test that dies leaves no broker behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the signal would never come; a changed parent
    // id shows that. Linux ties the signal to the thread that forked, so start() belongs on a
    // thread that outlives the broker.
    if (getppid() != parent) _exit(127);
    const int null = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    execvp(argv[0], argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the wait loop below then reports the early end.
    _exit(127);
  }
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + kStartBound;
  for (;;) {
    const std::string text = slurp(logFile_);
    if (text.size() > from && text.find(" running", from) != std::string::npos) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so its id may be reused; clearing pid_ keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      throw std::runtime_error("broker fixture: mosquitto ended at start:\n" + log());
    }
    if (std::chrono::steady_clock::now() > until) {
      // When the constructor fails no destructor runs, so the child has to be ended here.
      stop();
      throw std::runtime_error("broker fixture: mosquitto did not start listening:\n" + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Returns once the child is reaped, so a following start() finds its port and data released.
// Without a child it does nothing, which lets a test stop the broker before the destructor does.
void Broker::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string Broker::url() const { return "mqtts://" + host_ + ":" + std::to_string(port_); }
// Of use only with options_.clientCertificates; otherwise the port in it is 0.
std::string Broker::certUrl() const { return "mqtts://" + host_ + ":" + std::to_string(certPort_); }

std::string Broker::password(const std::string& user) const {
  auto it = passwords_.find(user);
  // Per-client users are named shop/register and share the shop's password: "s1/r2" is not found
  // itself, so "s1" is looked up.
  if (it == passwords_.end() && options_.perClientLogins) it = passwords_.find(user.substr(0, user.find('/')));
  if (it == passwords_.end()) throw std::runtime_error("broker fixture: no user " + user);
  return it->second;
}

std::string Broker::credentialsFile(const std::string& user) const {
  const std::string path = dir_ + "/" + user + ".credentials";
  // password() is evaluated before writeFile() runs, so an unknown user throws and leaves no file
  // behind.
  if (!std::filesystem::exists(path)) writeFile(path, "user = " + user + "\npassword = " + password(user) + "\n", 0600);
  return path;
}

// The user becomes the common name, which the certificate listener takes as the login. It is not
// checked against users_, so a test can also make a certificate for a name the broker does not
// know.
void Broker::makeClientCert(const std::string& user) const {
  makeSigned(dir_ + "/openssl.cnf", caKey_, caFile_, dir_ + "/client-" + user, user, "client_ext");
}

std::string Broker::certFile(const std::string& user) const {
  const std::string path = dir_ + "/client-" + user + ".pem";
  if (!std::filesystem::exists(path)) makeClientCert(user);
  return path;
}

std::string Broker::keyFile(const std::string& user) const {
  // Called for its effect: the key is made together with the certificate.
  certFile(user);
  return dir_ + "/client-" + user + ".key";
}

// A CA that did not sign the server's certificate: a client that trusts only this one must refuse
// the broker.
std::string Broker::strangerCaFile() const {
  const std::string path = dir_ + "/stranger-ca.pem";
  if (!std::filesystem::exists(path)) makeCa(dir_ + "/openssl.cnf", dir_ + "/stranger-ca.key", path, "stranger CA");
  return path;
}

// What mosquitto prints before it opens its log file, or when exec goes wrong, is only in
// mosquitto.out, so both are joined. Both grow across restarts.
std::string Broker::log() const { return slurp(logFile_) + slurp(dir_ + "/mosquitto.out"); }

}  // namespace ekvotest
