// ekvo agent in `ekvo`: the agent's program takes over this process with
// the same command line (the same process, so a service manager or a
// script that started `ekvo agent` signals and waits for the agent itself).
// It lies at EKVO_AGENT_FROM_TOOL from this program: beside it in the
// build, in the private program folder once installed.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cli/commands/agent.h"
#include "ekvo/language_format.h"

namespace ekvocli {

namespace {

std::string AgentProgram() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + EKVO_AGENT_FROM_TOOL;
}

// This process's command line, word by word.
std::vector<std::string> CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\0', at);
    words.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

}  // namespace

int RunAgentCommand(const Tool&, const AgentArgs&) {
  const std::string program = AgentProgram();
  std::vector<std::string> words = CommandLine();
  if (program.empty() || words.empty()) {
    Fail("agent", ekvo::tr("cannot find this program's own path and command line (/proc/self)"));
    return kFailed;
  }
  words[0] = program;
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  Fail("agent", ekvo::trf("cannot start the agent's program {}: {}", program, std::strerror(errno)));
  return kFailed;
}

}  // namespace ekvocli
