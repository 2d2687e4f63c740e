// ekvo errors: the link's last error report, in UTF-8.
#include <cstdio>

#include "cli/commands/commands.h"
#include "ekvo/language_format.h"

namespace ekvocli {

namespace {

int RunErrors() {
  const std::string path = LastErrorPath();
  const std::string text = LastErrorFileText();
  if (text.empty()) {
    std::printf("%s\n", ekvo::trf("No error recorded: {} does not exist.", path).c_str());
    return 0;
  }
  std::printf("%s:\n", path.c_str());
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

void AddErrorsCommand(CLI::App& app, Tool& tool) {
  CLI::App* errors = app.add_subcommand("errors", ekvo::tr("shows the link's last error report (in UTF-8)"));
  errors->footer(ekvo::tr("Example:\n  ekvo errors\n\nThe report is EcrOffline.LastError in $EKVO_LOG_DIR (or the "
                          "configuration file's [log] dir), else in ${XDG_STATE_HOME:-~/.local/state}/ekvo."));
  tool.on(errors, [] { return RunErrors(); }, Registers::None);
}

}  // namespace ekvocli
