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
#include <map>

#include "cli/commands/commands.h"
#include "cli/session_options.h"
#include "cli/several.h"
#include "cli/stop.h"
#include "cli/tool.h"
#include "goods/link.h"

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
    AddDetectCommand,
    AddTraceCommand,
};

// The option of the app (or of a command above it) that word names: "--port",
// "--port=3", "-r", "-rfront"; null when none has that name.
const CLI::Option* OptionNamed(CLI::App* at, const std::string& word, bool& valueAttached) {
  std::string name = word;
  valueAttached = false;
  if (const size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
    name = word.substr(0, eq);
    valueAttached = true;
  } else if (word[1] != '-' && word.size() > 2) {
    name = word.substr(0, 2);  // "-rfront"
    valueAttached = true;
  }
  for (CLI::App* a = at; a != nullptr; a = a->get_parent()) {
    if (const CLI::Option* o = a->get_option_no_throw(name)) return o;
  }
  return nullptr;
}

// What is wrong with a command line the parser refused, in the words of the
// command line: an option or a command that the app does not have ("ekvo
// --prot 1 info", "ekvo goods sort") or an option given twice. Empty when
// none of these is the matter (then the parser's own message says what).
std::string CommandLineMistake(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  std::string path = "ekvo";
  std::map<const CLI::Option*, std::string> given;  // the first value of each option
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() > 1 && word[0] == '-') {
      bool attached = false;
      const CLI::Option* o = OptionNamed(at, word, attached);
      const std::string name = word.substr(0, word.find('='));
      if (o == nullptr) {
        return fmt::format("ekvo: unknown option {} for {} ({} --help lists the options)", Clipped(name), path,
                           path);
      }
      if (o->get_items_expected_min() == 0) continue;  // a flag
      std::string value;
      if (attached) {
        value = word.find('=') != std::string::npos ? word.substr(word.find('=') + 1) : word.substr(2);
      } else if (i + 1 < argc) {
        value = argv[++i];
      }
      // Only an option the parser refuses to take twice.
      if (o->get_multi_option_policy() != CLI::MultiOptionPolicy::Throw || o->get_items_expected_max() != 1) continue;
      const auto [first, fresh] = given.emplace(o, value);
      if (!fresh) {
        const std::string shown = !o->get_lnames().empty() ? "--" + o->get_lnames().front()
                                                             : "-" + o->get_snames().front();
        if (first->second == value) {
          const std::string what = shown.rfind("--", 0) == 0 ? shown.substr(2) : shown;
          return fmt::format("ekvo: {} {} is named twice", what, Clipped(value));
        }
        return fmt::format("ekvo: {} is given twice ({}, then {}): give it once", shown, Clipped(first->second),
                           Clipped(value));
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
      return fmt::format("ekvo: unknown command \"{}\" for {} (the commands: {}; {} --help)", Clipped(word), path,
                         names, path);
    }
    at = next;
    path += " " + word;
  }
  return {};
}

// The parser's own message with every long word of the command line in it
// cut short.
std::string ClippedFailure(const CLI::App* app, const CLI::Error& e, int argc, char** argv) {
  std::string text = CLI::FailureMessage::simple(app, e);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const std::string shown = Clipped(word);
    if (shown == word) continue;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + shown.size())) {
      text.replace(at, word.size(), shown);
    }
  }
  return text;
}

int Main(int argc, char** argv) {
  if (const auto several = RunOnSeveralRegisters(argc, argv)) return *several;
  CLI::App app{
      "ekvo: works with an electronic cash register over a serial line: its model and\n"
      "state, its goods base (list, load from CSV, delete, sync with a CSV file) and\n"
      "keyboard commands.",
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
      "  ekvo goods sync goods.csv      (sends only what the register lacks)\n"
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
  app.failure_message([argc, argv](const CLI::App* a, const CLI::Error& e) { return ClippedFailure(a, e, argc, argv); });

  if (const int status = CheckOldFirmwareOption(argc, argv)) return status;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      if (const std::string mistake = CommandLineMistake(app, argc, argv); !mistake.empty()) {
        std::fprintf(stderr, "%s\n", mistake.c_str());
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
