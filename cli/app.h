// The app of ekvo: its session options and every command group, the one
// grammar of its command line.
#pragma once

#include <CLI/CLI.hpp>

#include "cli/session_options.h"
#include "cli/tool.h"

namespace ekvocli {

void BuildApp(CLI::App& app, Tool& tool, SessionFlags& flags);

}  // namespace ekvocli
