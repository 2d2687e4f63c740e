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

// Runs args (args[0] the program's path) to its end, with the environment
// of this process less the variables named in drop.
ProgramOutcome RunCaptured(const std::vector<std::string>& args, const std::vector<std::string>& drop);

}  // namespace ekvo::agent
