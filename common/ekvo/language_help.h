// The words of the command-line parser's help (CLI11) in the messages'
// language, for every program of ours that has a --help.
//
//   CLI::App app{...};
//   ekvo::HelpLabelsInLanguage(app);   before the options and commands
//   ...                                 add them
//   ekvo::HelpGroupsInLanguage(app);   after them
#pragma once

#include <CLI/CLI.hpp>

#include "ekvo/language.h"

namespace ekvo {

// The labels ("Usage", "OPTIONS"...) that every command shares with the
// app, and the help flag that each command takes from it when added.
inline void HelpLabelsInLanguage(CLI::App& app) {
  const auto formatter = app.get_formatter();
  for (const char* label : {N_("Usage"), N_("OPTIONS"), N_("SUBCOMMAND"), N_("SUBCOMMANDS"), N_("REQUIRED"),
                            N_("Positionals"), N_("Env"), N_("Needs"), N_("Excludes")}) {
    formatter->label(label, tr(label));
  }
  app.set_help_flag("-h,--help", tr("Print this help message and exit"));
}

// The default group of each option and command ("Options", "Subcommands").
inline void HelpGroupsInLanguage(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    if (o->get_group() == "Options") o->group(tr("Options"));
  }
  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group() == "Subcommands") sub->group(tr("Subcommands"));
    HelpGroupsInLanguage(*sub);
  }
}

}  // namespace ekvo
