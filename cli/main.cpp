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
// of cli/app.cpp adds them to the app, one line per group. That app is the
// one grammar of the command line: running on several registers, the
// messages for a refused line and the firmware check all ask it.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.h"
#include "cli/command_line.h"
#include "cli/several.h"
#include "cli/stop.h"
#include "cli/tool.h"
#include "ekvo/language_format.h"
#include "goods/link.h"

namespace ekvocli {
namespace {

// The parser's refusals that a user meets most, in the messages' language;
// any other as the parser words it. (Plain text matching: the words of a
// command line can be any length.)
std::string ParserMessage(const std::string& english) {
  const auto after = [&](std::string_view head) -> std::optional<std::string> {
    if (english.rfind(head, 0) != 0) return std::nullopt;
    return english.substr(head.size());
  };
  if (english == "A subcommand is required") return ekvo::tr("A subcommand is required");
  if (const auto one = after("The following argument was not expected: ")) {
    return ekvo::trfn("The following argument was not expected: {}", "The following arguments were not expected: {}",
                      1, *one);
  }
  if (const auto many = after("The following arguments were not expected: ")) {
    return ekvo::trfn("The following argument was not expected: {}", "The following arguments were not expected: {}",
                      static_cast<int64_t>(std::count(many->begin(), many->end(), ' ') + 1), *many);
  }
  // "--port: Value 19 not in range 1 to 18"
  const size_t value = english.find(": Value ");
  const size_t range = english.rfind(" not in range ");
  const size_t to = english.rfind(" to ");
  if (value != std::string::npos && range != std::string::npos && to != std::string::npos && value < range &&
      range < to) {
    return ekvo::trf("{}: Value {} not in range {} to {}", english.substr(0, value),
                     english.substr(value + 8, range - value - 8), english.substr(range + 14, to - range - 14),
                     english.substr(to + 4));
  }
  const std::string_view required = " is required";
  if (english.size() > required.size() && english.compare(english.size() - required.size(), required.size(), required) == 0) {
    return ekvo::trf("{} is required", english.substr(0, english.size() - required.size()));
  }
  return english;
}

// The parser's own message with every long word of the command line in it
// cut short.
std::string ClippedFailure(const CLI::App* app, const CLI::Error& e, int argc, char** argv) {
  std::string text = ParserMessage(e.what()) + "\n";
  if (app->get_help_ptr() != nullptr) {
    text += ekvo::trf("Run with {} for more information.", app->get_help_ptr()->get_name()) + "\n";
  }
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
  CLI::App app{"", "ekvo"};
  Tool tool;
  SessionFlags flags;
  BuildApp(app, tool, flags);
  if (const auto several = RunOnSeveralRegisters(app, tool.several, argc, argv)) return *several;
  app.failure_message([argc, argv](const CLI::App* a, const CLI::Error& e) { return ClippedFailure(a, e, argc, argv); });

  const std::vector<std::string> args(argv + 1, argv + argc);
  if (FirmwareGivenToVersion(app, args)) {
    std::fprintf(stderr, "%s\n",
                 ekvo::tr("ekvo: --version prints the version of ekvo; the register's firmware version is --firmware "
                          "(or EKVO_VERSION)"));
    return kUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0) {
      if (const std::string mistake = CommandLineMistake(app, args); !mistake.empty()) {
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

// The agent's program lies elsewhere than bin/ (cli/CMakeLists.txt).
#ifndef EKVO_LOCALE_FROM_PROGRAM
#define EKVO_LOCALE_FROM_PROGRAM EKVO_LOCALE_FROM_BIN
#endif

int main(int argc, char** argv) {
  ekvo::StartLanguage(EKVO_LOCALE_FROM_PROGRAM);
  try {
    return ekvocli::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvo: %s\n", e.what());
    return 1;
  }
}
