// ekvo agent in the agent's program (ekvo-agent): the supervising process,
// or one register's process (--child).
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "cli/commands/agent.h"
#include "ekvo/config.h"
#include "ekvo/language_format.h"
#include "shop/agent.h"

namespace ekvocli {

namespace {

// A register's process that cannot start for its configuration, or for the
// command line the supervisor gave it, is not started again.
static_assert(kUsage == ekvo::agent::kExitBadConfiguration && kFailed == ekvo::agent::kExitFailed);

// readlink adds no terminating zero, so the string is built from the length it returns. An error
// or an empty link gives an empty string, which RunAgentCommand turns into kFailed.
std::string SelfPath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// Configuration, settings and the program's own path are checked before the roles part, so both
// processes refuse a bad configuration with the same exit code.
int RunAgentCommand(const Tool& tool, const AgentArgs& a) {
  ekvo::config::Config config;
  std::string why;
  if (!ekvo::config::LoadConfig(config, why)) {
    std::fprintf(stderr, "%s\n", ekvo::trf("ekvo: bad configuration file: {}", why).c_str());
    return ekvo::agent::kExitBadConfiguration;
  }
  ekvo::agent::Settings settings;
  if (!ekvo::agent::SettingsFrom(config, settings, why)) {
    Fail("agent", why);
    return ekvo::agent::kExitBadConfiguration;
  }
  const std::string self = SelfPath();
  if (self.empty()) {
    Fail("agent", ekvo::tr("cannot find this program's own path (/proc/self/exe)"));
    return kFailed;
  }
  // Tested before the foreground flag, so a register's process needs no --foreground.
  if (!a.child.empty()) {
    if (RulesFor(tool.session.model) == nullptr) {
      Fail("agent", ekvo::trf("unknown model \"{}\"", tool.session.model));
      return ekvo::agent::kExitBadConfiguration;
    }
    ekvo::agent::RegisterSetup reg;
    // Model, port, rate and version come from the session, not from the register's section of the
    // configuration.
    reg.model = tool.session.model;
    reg.port = tool.session.port;
    reg.rate = tool.session.rate;
    reg.version = tool.session.version;
    reg.name = a.child;
    // Only the capacity is looked up by name; without a section or a capacity in it, reg.capacity
    // keeps its initial value.
    if (const ekvo::config::Register* r = config.findRegister(a.child); r != nullptr && r->capacity)
      reg.capacity = *r->capacity;
    return ekvo::agent::RunRegister(settings, reg);
  }
  // Reached only without a child name: the supervisor must be asked for explicitly, otherwise the
  // command ends with kUsage.
  if (!a.foreground) {
    Fail("agent", ekvo::tr("the agent runs until stopped: as a service (systemctl enable --now ekvo-agent) or in "
                           "this terminal with --foreground"));
    return kUsage;
  }
  return ekvo::agent::RunAgent(settings, self);
}

}  // namespace ekvocli
