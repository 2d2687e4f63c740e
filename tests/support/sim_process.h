// Programs the tests run as real processes: an ekvo-sim process playing a
// register (ready when it has printed its ready line, stopped by its
// process id), and the environment a child is started with.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace ekvotest {

// This process's environment with env applied: "NAME=value" sets NAME (a
// later entry for the same name wins), "NAME=" with nothing after it
// removes NAME.
std::vector<std::string> environmentWith(const std::vector<std::string>& env);

// An ekvo-sim process with the arguments (the program's own path is put in
// front). The constructor returns once the simulator has printed its ready
// line and the environment line after it, or has ended without them (a
// refusal, whose reason is on its standard error).
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args, const std::vector<std::string>& env = {});
  ~SimProcess() { stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return !lines_.empty() && lines_[0].rfind("ready ", 0) == 0; }
  // What it printed before it was ready, newlines kept.
  const std::vector<std::string>& lines() const { return lines_; }
  // The port path of the ready line.
  std::string portPath() const { return ready() ? lines_[0].substr(6, lines_[0].size() - 7) : ""; }
  // Stops it with the signal (or reaps it when it has ended); its exit
  // status, 128 + the signal when a signal ended it.
  int stop(int signal = SIGTERM);
  // Its standard error, once stopped.
  const std::string& err() const { return err_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int errFd_ = -1;
  std::vector<std::string> lines_;
  int status_ = -1;
  std::string err_;
};

}  // namespace ekvotest
