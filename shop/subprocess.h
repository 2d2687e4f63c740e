// Starting this program again as a register's process: its command line and
// environment made ready for execve.
#pragma once

#include <string>
#include <vector>

namespace ekvo::agent {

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

}  // namespace ekvo::agent
