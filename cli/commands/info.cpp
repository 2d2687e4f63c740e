// ekvo info: the register's model and version, factory number, Z-report
// flags and bar-code length.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/format.h"
#include "ekvo/language_format.h"
#include "ekvo/ports.h"

namespace ekvocli {

namespace {

// Asks the register who it is and prints the answer as labelled text or as one JSON object.
// RunInfo opens a session, has ReadInfo collect the whole answer, and prints only once that has
// succeeded; the connection details come from the session's options, the rest from the
// RegisterInfo. AddInfoCommand declares the command and its --json flag.
int RunInfo(const Tool& tool, bool json) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("info", session.openFailure());
    return kFailed;
  }
  RegisterInfo info;
  std::vector<std::string> failures;
  if (!ReadInfo(info, failures)) {
    // Nothing on standard output: a script must not take half an answer.
    const LinkError e = session.error();
    // The query that failed is the last one told.
    const std::string hint = e.lineHint(session.rules().family);
    if (!failures.empty() && !hint.empty()) failures.back() += "; " + hint;
    for (const std::string& f : failures) Fail("info", f);
    // Printed through "%s", so a percent sign in the link's text is not taken for a format.
    if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    return kFailed;
  }
  // Taken from the session after it was opened, not from tool.session, so the text shows what the
  // session itself holds.
  const SessionOptions& o = session.options();
  if (json) {
    std::printf("%s\n", InfoJson(o, info).c_str());
  } else {
    // The labels are padded to one width in each language.
    std::printf("%s\n", ekvo::trf("Model:           {}, version {} (port {}, {} baud)", o.model, o.version, o.port,
                                  o.rate).c_str());
    // A network port: where it is, and whose the rate is.
    if (const std::string url = ekvo::PortUrlText(o.port); !url.empty()) {
      const std::optional<ekvo::PortUrl> parsed = ekvo::ParsePortUrl(url);
      // Tests parsed before reading its kind, because a URL that does not parse gives an empty
      // optional.
      const bool raw = parsed && parsed->kind == ekvo::PortUrl::Kind::Tcp;
      std::printf("%s\n", ekvo::trf("Line:            {} ({})", url,
                                    raw ? std::string(ekvo::tr("raw TCP: the rate is the converter's own"))
                                        : ekvo::trf("{} baud set on the converter", o.rate)).c_str());
    }
    std::printf("%s\n", ekvo::trf("Register says:   {}", info.modelVers).c_str());
    std::printf("%s\n", ekvo::trf("Factory number:  {}", info.factoryNumber).c_str());
    // The flags are optional: a model that does not report them gets a line saying so instead of
    // three invented states.
    if (info.reports) {
      auto state = [](bool printed) { return printed ? ekvo::tr("printed") : ekvo::tr("not printed"); };
      std::printf("%s\n", ekvo::trf("Z-reports:       501 {}, 502 {}, 503 {}", state((*info.reports)[0]),
                                    state((*info.reports)[1]), state((*info.reports)[2])).c_str());
    } else {
      std::printf("%s\n", ekvo::trf("Z-reports:       not reported by model {}", o.model).c_str());
    }
    // barLength is passed twice, first to choose "digit" or "digits", then to fill the
    // placeholder.
    std::printf("%s\n", ekvo::trfn("Bar codes:       {} digit", "Bar codes:       {} digits", info.barLength,
                                   info.barLength).c_str());
  }
  // Standard output is buffered when it goes to a file or a pipe; this writes the answer out
  // before the command returns.
  std::fflush(stdout);
  return 0;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Tool& tool) {
  // The flag is written at parsing and read when the command runs, both after this function has
  // ended, so it lives on the heap and the callback shares it.
  auto json = std::make_shared<bool>(false);
  CLI::App* info = app.add_subcommand("info", ekvo::tr("the register's model and version, factory number, Z-report "
                                                       "flags and bar-code length"));
  info->add_flag("--json", *json, ekvo::tr("one JSON object instead of text"));
  info->footer(ekvo::tr("Example:\n  ekvo --port 3 --model 800.02 info --json"));
  tool.on(info, [&tool, json] { return RunInfo(tool, *json); }, Registers::Several);
}

}  // namespace ekvocli
