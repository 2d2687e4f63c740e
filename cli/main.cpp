// ekvo: the cash register from the command line, for people and scripts.
//
//   ekvo --port 3 --model 700.01 info
//   ekvo goods list --csv > goods.csv
//   ekvo goods load goods.csv
//
// The session options also come from EKVO_PORT, EKVO_RATE, EKVO_MODEL and
// EKVO_VERSION, so a script sets them once, or from a register named in the
// configuration file (ekvo -r front info). Exit status: 0 done, 1 the
// register or the link failed (or a file was refused), 2 a bad command line.
//
// Each command group is a file of its own under cli/commands/; the table
// below adds them to the app, one line per group.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "cli/commands/commands.h"
#include "cli/link_ops.h"
#include "cli/session_options.h"
#include "cli/several.h"
#include "cli/stop.h"
#include "cli/tool.h"

namespace ekvocli {
namespace {

using AddCommands = void (*)(CLI::App&, Tool&);

// In the order --help lists them.
constexpr AddCommands kCommandGroups[] = {
    AddInfoCommand,
    AddReportsCommand,
    AddKeyCommand,
    AddErrorsCommand,
    AddGoodsList,
    AddGoodsLoad,
    AddGoodsDelete,
    AddGoodsSync,
    AddPortsCommand,
    AddTraceCommand,
};

// A command the command line names that the app does not have: "ekvo
// frobnicate" or "ekvo goods sort". The message, or empty when every word
// is known (then the parser's own message says what is wrong).
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  std::string path = "ekvo";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      // An option; its value, when it takes one and is not "--name=value".
      if (word.find('=') != std::string::npos) continue;
      for (CLI::App* a = at; a != nullptr; a = a->get_parent()) {
        if (const CLI::Option* o = a->get_option_no_throw(word)) {
          if (o->get_items_expected_min() > 0) ++i;
          break;
        }
      }
      continue;
    }
    const auto subs = at->get_subcommands([](CLI::App*) { return true; });
    if (subs.empty()) break;  // from here on the command's own arguments
    CLI::App* next = nullptr;
    std::string names;
    for (CLI::App* sub : subs) {
      if (sub->get_name() == word) next = sub;
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    if (next == nullptr) {
      return fmt::format("ekvo: unknown command \"{}\" for {} (the commands: {}; {} --help)", word, path, names, path);
    }
    at = next;
    path += " " + word;
  }
  return {};
}

int Main(int argc, char** argv) {
  if (const auto several = RunOnSeveralRegisters(argc, argv)) return *several;
  CLI::App app{
      "ekvo: works with an electronic cash register over a serial line: its model and\n"
      "state, its goods base (list, load from CSV, delete) and keyboard commands.",
      "ekvo"};
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(30);
  Tool tool;
  SessionFlags flags;
  AddSessionOptions(app, tool, flags);
  app.footer(
      "Examples:\n"
      "  ekvo --port 3 --model 700.01 info\n"
      "  ekvo -r front goods list       (a register of the configuration file)\n"
      "  export EKVO_PORT=3 EKVO_MODEL=800.01 EKVO_VERSION=8103\n"
      "  ekvo goods list --csv > goods.csv\n"
      "  ekvo goods load goods.csv\n"
      "\n"
      "Port N opens $EKVO_PORTS_DIR/com<N> when EKVO_PORTS_DIR is set (a folder of links such as\n"
      "com3 -> /dev/serial/by-id/...), else /dev/ttyS<N-1>. Failures are logged in Russian to\n"
      "EcrOffline.LastError in $EKVO_LOG_DIR (or the configuration file's [log] dir), else in\n"
      "${XDG_STATE_HOME:-~/.local/state}/ekvo; 'ekvo errors' shows it.\n"
      "Configuration: ${XDG_CONFIG_HOME:-~/.config}/ekvo/ekvo.conf, else /etc/ekvo/ekvo.conf:\n"
      "[ports] dir, [log] dir and trace, [register NAME] port, rate, model, version. The command\n"
      "line and the EKVO_* variables win over the file.\n"
      "Exit status: 0 done, 1 the register or the link failed or a file was refused, 2 bad usage.");

  for (AddCommands add : kCommandGroups) add(app, tool);

  if (const int status = CheckOldFirmwareOption(argc, argv)) return status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      if (const std::string unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
        std::fprintf(stderr, "%s\n", unknown.c_str());
        return kUsage;
      }
    }
    const int code = app.exit(e);
    return code == 0 ? 0 : kUsage;
  }
  if (const int status = ResolveSession(tool, flags)) return status;
  if (tool.session.version.empty()) {
    if (const ModelRules* r = RulesFor(tool.session.model)) tool.session.version = r->defaultVersion;
  }
  ChooseLogDirectory();
  NoteLastErrorFile();
  if (!tool.run) return kUsage;
  CatchStopSignals();
  const int status = tool.run();
  // A command that stopped on a signal said so; the status tells which.
  return StopSignal() != 0 && status != 0 ? StopStatus() : status;
}

}  // namespace
}  // namespace ekvocli

int main(int argc, char** argv) {
  try {
    return ekvocli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvo: %s\n", e.what());
    return 1;
  }
}
