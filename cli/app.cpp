#include "cli/app.h"

#include "cli/commands/commands.h"
#include "ekvo/language_format.h"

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
    AddAgentCommand,
    AddChainCommand,
};

// The words of the parser's help in the messages' language (its labels are
// shared by every command; the group of each option and command is its own).
void HelpInLanguage(CLI::App& app) {
  for (CLI::Option* o : app.get_options()) {
    if (o->get_group() == "Options") o->group(ekvo::tr("Options"));
  }
  for (CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group() == "Subcommands") sub->group(ekvo::tr("Subcommands"));
    HelpInLanguage(*sub);
  }
}

}  // namespace

void BuildApp(CLI::App& app, Tool& tool, SessionFlags& flags) {
  const auto formatter = app.get_formatter();
  for (const char* label : {N_("Usage"), N_("OPTIONS"), N_("SUBCOMMAND"), N_("SUBCOMMANDS"), N_("REQUIRED"),
                            N_("Positionals"), N_("Env"), N_("Needs"), N_("Excludes")}) {
    formatter->label(label, ekvo::tr(label));
  }
  // Before the commands are added: each takes its help flag from here.
  app.set_help_flag("-h,--help", ekvo::tr("Print this help message and exit"));
  app.description(
      ekvo::tr("ekvo: works with an electronic cash register over a serial line: its model and\n"
               "state, its goods base (list, load from CSV, delete, sync with a CSV file) and\n"
               "keyboard commands."));
  app.require_subcommand(1);
  app.fallthrough();
  app.get_formatter()->column_width(30);
  AddSessionOptions(app, tool, flags);
  app.footer(ekvo::tr(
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
      "Exit status: 0 done, 1 the register or the link failed or a file was refused, 2 bad usage."));

  for (AddCommands add : kCommandGroups) add(app, tool);
  HelpInLanguage(app);
}

}  // namespace ekvocli
