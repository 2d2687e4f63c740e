// ekvo agent: what its command line chose, and the work. The work is done
// by the agent's program, ekvo-agent (cli/agent/run.cpp), the one program
// that carries the shop's service with the page's HTTP server and TLS;
// `ekvo` hands the command over to it (cli/agent/start.cpp), so that its
// other commands start without them.
#pragma once

#include <string>

#include "cli/tool.h"

namespace ekvocli {

struct AgentArgs {
  bool foreground = false;
  std::string child;  // the register of a child process
};

int RunAgentCommand(const Tool& tool, const AgentArgs& args);

}  // namespace ekvocli
