/*
 * Runs ser2net as a child process and turns the ports the system gave it into URLs. The
 * constructor works in a fixed order: write the configuration, watch the folder, fork, wait for
 * the ready socket, then read /proc to match the child's sockets with the listening ports.
 * Configuration, ports and URLs share the index of the caller's lines, so the order of the
 * listeners must survive each step. Once the child runs, a failing constructor calls stop()
 * itself, because no destructor runs for an object that was never completed.
 */
#include "testkit/converter.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ekvotest {

namespace {

// ser2net reads its configuration and opens its listeners at once; the
// bound only keeps a broken installation from holding a test until the
// test runner's own limit.
constexpr int kStartBoundMs = 60'000;

constexpr const char* kReadySocket = "ser2net.ready";

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// A file that cannot be opened gives an empty string, so a missing log or /proc table reads as no
// text and not as an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The inodes of the process's sockets in the order of their descriptors
// (the order in which it opened them).
std::vector<unsigned long> SocketInodes(pid_t pid) {
  std::vector<std::pair<int, unsigned long>> found;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[128];
    // readlink() writes no terminating zero, so one byte of the buffer is kept for it.
    const ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) found.emplace_back(std::atoi(e->d_name), inode);
  }
  ::closedir(d);
  // readdir() promises no order; the pairs sort by descriptor first, and the constructor relies on
  // that order.
  std::sort(found.begin(), found.end());
  std::vector<unsigned long> out;
  for (const auto& [fd, inode] : found) out.push_back(inode);
  return out;
}

// Listening TCP sockets of the process's network namespace: inode -> port.
std::map<unsigned long, int> ListeningPorts(pid_t pid) {
  std::map<unsigned long, int> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(ReadAll("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const size_t colon = local.rfind(':');
      if (!fields || state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      // The port is hexadecimal after the last colon: "0100007F:1F90" gives 0x1F90 = 8080.
      out[inode] = static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16));
    }
  }
  return out;
}

}  // namespace

std::string Ser2net::program() {
  if (const char* path = std::getenv("PATH")) {
    std::istringstream parts(path);
    for (std::string folder; std::getline(parts, folder, ':');) {
      if (!folder.empty() && Executable(folder + "/ser2net")) return folder + "/ser2net";
    }
  }
  for (const char* p : {"/usr/sbin/ser2net", "/sbin/ser2net"})
    if (Executable(p)) return p;
  return {};
}

Ser2net::Ser2net(const std::string& dir, const std::vector<Line>& lines) : dir_(dir) {
  // File names are appended to dir_ as it is, here and in stop(), so it must end in a slash.
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  const std::string exe = program();
  if (exe.empty()) throw std::runtime_error("ser2net is not installed (scripts/setup.sh installs it)");

  // One connection per line, then the Unix socket that tells it is ready.
  std::string yaml;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    yaml += "connection: &line" + std::to_string(i) + "\n";
    yaml += std::string("  accepter: ") + (l.mode == Mode::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp") +
            ",127.0.0.1,0\n";
    yaml += "  connector: serialdev," + l.device + "," + std::to_string(l.rate) + "n81,local\n";
    yaml += "  options:\n    mdns: false\n";
    if (!l.charDelay) yaml += "    chardelay: false\n";
  }
  const std::string ready = dir_ + kReadySocket;
  // This connection must stay the last one: its socket stands for all listeners before it being
  // open. A socket left by an earlier run is unlinked below, or stat() would take it for this
  // run's.
  yaml += "connection: &ready\n  accepter: unix," + ready + "\n  connector: echo\n  options:\n    mdns: false\n";
  const std::string config = dir_ + "ser2net.yaml";
  std::ofstream(config, std::ios::binary) << yaml;
  ::unlink(ready.c_str());

  // The watch exists before the fork, so the creation of the socket cannot slip by unseen.
  // Non-blocking, so that the loop that drains the events ends when none are left.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0 || ::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (watch >= 0) ::close(watch);
    throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
  }

  // -n -d: in the foreground, its messages on standard output; -u: no
  // UUCP lock files (the devices are private to the test).
  std::vector<std::string> args = {exe, "-n", "-d", "-u", "-c", config};
  // The pointers lead into args, which must stay unchanged until execv(). Both are built before
  // the fork, which leaves the child only simple system calls to make.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir_ + "ser2net.log";
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test or benchmark that dies leaves no converter behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl() took effect, no signal would ever come; the changed
    // parent id shows that case.
    if (::getppid() != parent) _exit(127);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  if (out >= 0) ::close(out);
  if (pid_ < 0) {
    ::close(watch);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  // A pidfd becomes readable when its process ends. Where the call fails, the loop waits for the
  // folder's events alone.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

  // Until the ready socket is made, or ser2net ends.
  bool isReady = false, gone = false;
  struct stat st {};
  while (!isReady && !gone) {
    // Events only wake the loop and stat() decides: the log file made above raises an event too.
    // The bound counts anew for each wait.
    if (::stat(ready.c_str(), &st) == 0) {
      isReady = true;
      break;
    }
    pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
    const int n = ::poll(fds, ended >= 0 ? 2 : 1, kStartBoundMs);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
    }
    gone = ended >= 0 && (fds[1].revents & POLLIN) != 0;
  }
  ::close(watch);
  if (ended >= 0) ::close(ended);
  if (!isReady) {
    // The child is ended first, so the log read next is complete.
    stop();
    throw std::runtime_error("ser2net did not start: " + ReadAll(log));
  }

  // The listeners in the order of the configuration.
  const std::map<unsigned long, int> listening = ListeningPorts(pid_);
  std::vector<int> ports;
  // The n-th listening descriptor belongs to the n-th line; the Unix socket is in neither TCP
  // table and drops out here.
  for (unsigned long inode : SocketInodes(pid_)) {
    if (const auto it = listening.find(inode); it != listening.end()) ports.push_back(it->second);
  }
  if (ports.size() != lines.size()) {
    stop();
    throw std::runtime_error("ser2net listens on " + std::to_string(ports.size()) + " TCP ports, not " +
                             std::to_string(lines.size()) + ": " + ReadAll(log));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    urls_.push_back(std::string(lines[i].mode == Mode::Rfc2217 ? "rfc2217" : "tcp") + "://127.0.0.1:" +
                    std::to_string(ports[i]));
  }
}

Ser2net::~Ser2net() { stop(); }

void Ser2net::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A second call, such as the destructor's, then does nothing and cannot signal a process that
  // got the same id later. The log stays in the folder.
  pid_ = -1;
  for (const char* name : {kReadySocket, "ser2net.yaml"}) ::unlink((dir_ + name).c_str());
}

}  // namespace ekvotest
