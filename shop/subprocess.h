// Running this program again for one request (ekvo -r R info --json ...)
// with its output captured: the register's process has closed its own
// session by then, so the request runs exactly as the tool runs it.
#pragma once

#include <string>
#include <vector>

namespace ekvo::agent {

struct ProgramOutcome {
  int status = -1;  // exit status; 128 + the signal when one ended it
  std::string out;
  std::string err;
};

// The words of a program's command line and environment, and the
// null-ended arrays execve takes, made before a fork (after it only
// async-signal-safe calls may run). The environment is this process's less
// the variables named in drop.
class ExecArgs {
 public:
  ExecArgs(std::vector<std::string> args, const std::vector<std::string>& drop);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }
  const char* path() const { return args_.front().c_str(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argv_, envp_;
};

// Runs args (args[0] the program's path) to its end, with the environment
// of this process less the variables named in drop.
ProgramOutcome RunCaptured(const std::vector<std::string>& args, const std::vector<std::string>& drop);

}  // namespace ekvo::agent
