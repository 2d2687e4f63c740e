// A private session bus for tests and benchmarks: dbus-daemon with a session
// bus configuration of its own (<dir>/bus.conf) on a socket in a folder of its
// own, with that folder's data/ as XDG_DATA_HOME. Its only service folder is
// data/dbus-1/services (so activation files written there are found, and no
// server installed on the machine is ever activated), started and stopped by
// its process id. Plus running a program to its end with its output captured.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ekvotest {

class PrivateBus {
 public:
  // Sets XDG_DATA_HOME to <dir>/data, creates its dbus-1 folders, starts the
  // daemon and sets DBUS_SESSION_BUS_ADDRESS. The daemon and every process
  // it starts inherit this process's environment. Throws on failure.
  explicit PrivateBus(const std::string& dir);
  ~PrivateBus();  // stops the daemon (every server on it then ends)
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  const std::string& dataHome() const { return dataHome_; }
  pid_t pid() const { return pid_; }
  void stop();

 private:
  std::string dataHome_;
  std::string address_;
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// Runs argv[0] (an absolute path, or a name found on PATH) with extra
// environment entries "NAME=value" (an empty value removes the name) and
// waits for its end, at most timeoutS seconds (then it is killed).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int timeoutS = 120);

// A process that has ended (a zombie too: with the server detached from its
// creator, no test process reaps it).
bool ProcessGone(pid_t pid);

}  // namespace ekvotest
