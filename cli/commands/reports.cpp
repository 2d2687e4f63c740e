// ekvo reports: whether the Z-reports 501, 502 and 503 are printed.
#include <fmt/format.h>

#include <cstdio>

#include "EkvoLink.h"
#include "cli/commands/commands.h"
#include "cli/format.h"
#include "ekvo/language_format.h"

namespace ekvocli {

namespace {

int RunReports(const Tool& tool, bool json) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("reports", session.openFailure());
    return kFailed;
  }
  uint8_t r[3] = {};
  if (RepState(&r[0], &r[1], &r[2]) == 0) {
    const LinkError e = session.error();
    if (e.code == "0") {
      Fail("reports", ekvo::trf("model {} does not report its Z-report flags", tool.session.model));
    } else {
      Fail("reports", ekvo::trf("reading the Z-report flags failed: {}", e.summary()));
      if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
    }
    return kFailed;
  }
  if (json) {
    std::printf("%s\n", JsonObject({{"501", r[0] ? "true" : "false"},
                                    {"502", r[1] ? "true" : "false"},
                                    {"503", r[2] ? "true" : "false"}})
                            .c_str());
  } else {
    for (int i = 0; i < 3; ++i) std::printf("%d  %s\n", 501 + i, r[i] ? ekvo::tr("printed") : ekvo::tr("not printed"));
  }
  return 0;
}

}  // namespace

void AddReportsCommand(CLI::App& app, Tool& tool) {
  auto json = std::make_shared<bool>(false);
  CLI::App* reports = app.add_subcommand("reports", ekvo::tr("whether the Z-reports 501, 502 and 503 are printed"));
  reports->add_flag("--json", *json, ekvo::tr("one JSON object instead of text"));
  reports->footer(ekvo::tr("Example:\n  ekvo reports\n\nModel 800.02 does not report them."));
  tool.on(reports, [&tool, json] { return RunReports(tool, *json); });
}

}  // namespace ekvocli
