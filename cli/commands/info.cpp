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
#include "ekvo/ports.h"

namespace ekvocli {

namespace {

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
    if (!failures.empty() && e.silentFromFirstByte(session.rules().family)) {
      failures.back() += "; " + std::string(kSilentHint);
    }
    for (const std::string& f : failures) Fail("info", f);
    if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    return kFailed;
  }
  const SessionOptions& o = session.options();
  if (json) {
    std::printf("%s\n", InfoJson(o, info).c_str());
  } else {
    std::printf("Model:           %s, version %s (port %d, %d baud)\n", o.model.c_str(), o.version.c_str(), o.port,
                o.rate);
    // A network port: where it is, and whose the rate is.
    if (const std::string url = ekvo::PortUrlText(o.port); !url.empty()) {
      const std::optional<ekvo::PortUrl> parsed = ekvo::ParsePortUrl(url);
      const bool raw = parsed && parsed->kind == ekvo::PortUrl::Kind::Tcp;
      std::printf("Line:            %s (%s)\n", url.c_str(),
                  raw ? "raw TCP: the rate is the converter's own" : fmt::format("{} baud set on the converter", o.rate).c_str());
    }
    std::printf("Register says:   %s\n", info.modelVers.c_str());
    std::printf("Factory number:  %s\n", info.factoryNumber.c_str());
    if (info.reports) {
      auto state = [](bool printed) { return printed ? "printed" : "not printed"; };
      std::printf("Z-reports:       501 %s, 502 %s, 503 %s\n", state((*info.reports)[0]), state((*info.reports)[1]),
                  state((*info.reports)[2]));
    } else {
      std::printf("Z-reports:       not reported by model %s\n", o.model.c_str());
    }
    std::printf("Bar codes:       %d digits\n", info.barLength);
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

void AddInfoCommand(CLI::App& app, Tool& tool) {
  auto json = std::make_shared<bool>(false);
  CLI::App* info = app.add_subcommand("info", "the register's model and version, factory number, Z-report flags "
                                              "and bar-code length");
  info->add_flag("--json", *json, "one JSON object instead of text");
  info->footer("Example:\n  ekvo --port 3 --model 800.02 info --json");
  tool.on(info, [&tool, json] { return RunInfo(tool, *json); }, Registers::Several);
}

}  // namespace ekvocli
