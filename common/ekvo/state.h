// The user's state folder of ekvo, where the tools keep what outlives a
// run: the link's error logs, the goods journal, the agent's database.
#pragma once

#include <cstdlib>
#include <string>

namespace ekvo {

// ${XDG_STATE_HOME:-$HOME/.local/state}/ekvo (each only when an absolute
// path); empty when neither is set.
inline std::string StateFolder() {
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') return std::string(xdg) + "/ekvo";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    return std::string(home) + "/.local/state/ekvo";
  }
  return {};
}

}  // namespace ekvo
