// ekvo reports: whether the Z-reports 501, 502 and 503 are printed.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/commands.h"
#include "ekvo/language_format.h"
#include "goods/json.h"
#include "goods/operations.h"

namespace ekvocli {

namespace {

// Returns 0 only once the session has opened and the flags have been read and printed. The other
// outcomes report through Fail and return kFailed before anything goes to standard output, so a
// script reading the JSON gets none on failure.
int RunReports(const Tool& tool, bool json) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("reports", session.openFailure());
    return kFailed;
  }
  const ReportsResult r = ReadReports(session);
  switch (r.outcome) {
    case ReportsResult::Outcome::Read: break;
    case ReportsResult::Outcome::NotReported:
      Fail("reports", ekvo::trf("model {} does not report its Z-report flags", tool.session.model));
      return kFailed;
    case ReportsResult::Outcome::Failed:
      Fail("reports", ekvo::trf("reading the Z-report flags failed: {}", r.error.summary()));
      // The text goes through "%s", so a percent sign in it is not taken as a format.
      if (!r.error.text.empty()) std::fprintf(stderr, "%s", r.error.text.c_str());
      return kFailed;
  }
  if (json) {
    std::printf("%s\n", ReportsJson(r.printed).c_str());
  } else {
    // Index i stands for report 501 + i, so printed[2] is report 503.
    for (int i = 0; i < 3; ++i) std::printf("%d  %s\n", 501 + i, r.printed[i] ? ekvo::tr("printed") : ekvo::tr("not printed"));
  }
  return 0;
}

}  // namespace

void AddReportsCommand(CLI::App& app, Tool& tool) {
  // Shared because the parser fills the flag after this function has returned; the callback's copy
  // of the pointer keeps it alive until then.
  auto json = std::make_shared<bool>(false);
  CLI::App* reports = app.add_subcommand("reports", ekvo::tr("whether the Z-reports 501, 502 and 503 are printed"));
  reports->add_flag("--json", *json, ekvo::tr("one JSON object instead of text"));
  reports->footer(ekvo::tr("Example:\n  ekvo reports\n\nModel 800.02 does not report them."));
  tool.on(reports, [&tool, json] { return RunReports(tool, *json); });
}

}  // namespace ekvocli
