// Every test process starts without the variables through which a caller's
// shell chooses ports, logs, traces, registers, the configuration file and
// the XDG folders: a test that depends on one sets it itself, so that the
// suite passes whatever its caller exported (one shared EKVO_PORTS_DIR would
// make tests that run side by side share one port folder). Linked into every
// test program of the suite; the variables of the tests' own switches
// (EKVO_PAGE_SCREENSHOT) are kept. The programs' messages are English
// whatever language the caller speaks (LC_ALL and LANGUAGE would win over
// LC_MESSAGES, LANG would choose it): a test that reads another language
// sets it in the environment of what it starts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool Kept(const std::string& name) { return name == "EKVO_PAGE_SCREENSHOT"; }

struct CleanEnvironment {
  CleanEnvironment() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      const std::string name = eq != nullptr ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
      if ((name.rfind("EKVO_", 0) == 0 || name.rfind("XDG_", 0) == 0) && !Kept(name)) names.push_back(name);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::setenv("LC_MESSAGES", "C", 1);
  }
};

const CleanEnvironment kCleanEnvironment;

}  // namespace
