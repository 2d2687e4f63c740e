// The session options of `ekvo` (port, rate, model, firmware, a named
// register), where each comes from, and the tool's --version.
//
// A value on the command line wins, then the EKVO_* variable, then the
// named register of the configuration file (-r NAME or EKVO_REGISTER),
// then the defaults. The file also gives the ports and log folders
// (EKVO_PORTS_DIR, EKVO_LOG_DIR, EKVO_TRACE where those are unset).
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "cli/tool.h"

namespace ekvocli {

struct SessionFlags {
  CLI::Option* port = nullptr;
  CLI::Option* rate = nullptr;
  CLI::Option* model = nullptr;
  CLI::Option* firmware = nullptr;
  std::string registerName;
};

// Adds --port, --rate, --model, --firmware, -r/--register and --version.
void AddSessionOptions(CLI::App& app, Tool& tool, SessionFlags& flags);


// After parsing: reads the configuration file, applies its folders and
// the named register. 0, or the exit status after a message.
int ResolveSession(Tool& tool, const SessionFlags& flags);

// "ekvo 2.1\nlibEkvoLink 2.1 (/path/libEkvoLink.so)"
std::string VersionText();

}  // namespace ekvocli
