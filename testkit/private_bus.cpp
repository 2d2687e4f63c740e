/*
 * Starts and stops a dbus-daemon for the tests and runs other programs to their end. The bus
 * constructor prepares the folders and the environment before it spawns the daemon, because the
 * daemon inherits them, and then reads the address from a pipe. It changes the environment of the
 * whole process, and stop() does not restore it. RunProgram() builds a separate environment for
 * its child and collects the output through files. ProcessGone() judges a process by its id,
 * whether or not it is a child of this one.
 */
#include "testkit/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ekvotest {

namespace {

// Copies this process's environment without the names that extra sets, then adds extra. Each entry
// of extra must contain "=".
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // The comparison includes the "=", so "EKVO=1" replaces "EKVO=0" but leaves "EKVO_PORT=2"
    // alone.
    for (const std::string& x : extra)
      replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    if (!replaced) env.push_back(entry);
  }
  // An entry that ends in "=" has done its work by removing the inherited one.
  for (const std::string& x : extra)
    if (x.back() != '=') env.push_back(x);
  return env;
}

// The result points into the strings, so they must outlive it and stay unchanged. The null at the
// end is what the spawn functions need to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Paths go into the XML configuration, where a folder named "a&b" has to be written "a&amp;b" to
// keep the file well-formed.
std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A session bus that activates only what the test registered: the standard
// session configuration reads the system's service folders too
// (/usr/share/dbus-1/services, every XDG_DATA_DIRS entry), so an EkvoServer
// installed on the machine would answer the tests' activations. Policy and
// limits are the standard session bus's (without them a bus has a system
// bus's, such as 25 s for a server to start).
std::string busConfig(const std::string& socket, const std::string& serviceDir) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path=)" + xmlEscaped(socket) + R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)" + xmlEscaped(serviceDir) + R"(</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="service_start_timeout">120000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_pending_service_starts">10000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";
}

// Gives an empty string when the file cannot be opened; ProcessGone() relies on that.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PrivateBus::PrivateBus(const std::string& dir) {
  dataHome_ = dir + "/data";
  std::filesystem::create_directories(dataHome_ + "/dbus-1/services");
  std::filesystem::create_directories(dataHome_ + "/dbus-1/interfaces");
  setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
  // Without this, the daemon and the servers it starts would inherit the address of the session
  // the tests were started from.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string configPath = dir + "/bus.conf";
  {
    std::ofstream config(configPath, std::ios::binary | std::ios::trunc);
    config << busConfig(dir + "/bus", dataHome_ + "/dbus-1/services");
    // Flushed and closed before the daemon starts, as it reads the file at once.
    if (!config.flush()) throw std::runtime_error("cannot write " + configPath);
  }
  int pipefd[2];
  // Both ends close themselves in the daemon; only the copy made as descriptor 3 stays open there,
  // and --print-address names it.
  if (pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);
  std::vector<std::string> args = {"dbus-daemon", "--config-file=" + configPath, "--nofork", "--nopidfile",
                                   "--print-address=3"};
  auto argv = pointers(args);
  const int r = posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With this copy closed the daemon holds the only writing end, so its death ends the read below
  // at once instead of at the time limit.
  close(pipefd[1]);
  if (r != 0) {
    close(pipefd[0]);
    throw std::runtime_error(std::string("cannot start dbus-daemon: ") + std::strerror(r));
  }
  // The daemon prints its address when it listens.
  std::string line;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The address may arrive in pieces, so they are collected up to the line's end. Each poll()
  // lasts a second at most, which keeps the 20 s limit in force while the daemon is silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (line.find('\n') == std::string::npos) {
    // The destructor does not run when a constructor throws, so the daemon is ended here.
    stop();
    throw std::runtime_error("dbus-daemon did not tell its address");
  }
  address_ = line.substr(0, line.find('\n'));
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() { stop(); }

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  // Waiting also reaps the child; a signal that interrupts the wait only repeats it.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Output goes to files and not to pipes, so a program that writes a lot never blocks on a reader.
// When the folder or the process cannot be made, status stays -1.
RunResult RunProgram(const std::vector<std::string>& argvText, const std::vector<std::string>& extraEnv, int timeoutS) {
  RunResult result;
  char tmpl[] = "/tmp/ekvo-run-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return result;
  const std::string dir = tmpl, outPath = dir + "/out", errPath = dir + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = argvText, env = environment(extraEnv);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) {
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(r);
    std::filesystem::remove_all(dir);
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
  int status = 0;
  for (;;) {
    // Asking without blocking leaves room for the time limit. After SIGKILL the loop goes on until
    // the child is reaped, so status then holds the signal.
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exit code 3 gives 3; the SIGKILL of the time limit gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  std::filesystem::remove_all(dir);
  return result;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only tells whether the id exists. A zombie still has its id,
  // hence the look into /proc.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may contain some itself: in "42 (a) b) Z 1" only the last
  // ")" ends it, and the state follows after one space.
  const size_t close = stat.rfind(')');
  // No text means that the process vanished between the two checks.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace ekvotest
