/*
 * Puts the command line of ekvo together on a CLI::App that the caller supplies: first the
 * settings of the app itself and the session options, then the command groups from a table, each
 * called with the same app and Tool. The order matters, because CLI11 copies several of a parent's
 * settings into a subcommand at the moment it is created. Nothing is parsed or run here.
 */
#include "cli/app.h"

#include "cli/commands/commands.h"
#include "ekvo/language_help.h"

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

}  // namespace

void BuildApp(CLI::App& app, Tool& tool, SessionFlags& flags) {
  ekvo::HelpLabelsInLanguage(app);
  app.description(
      ekvo::tr("ekvo: works with an electronic cash register over a serial line: its model and\n"
               "state, its goods base (list, load from CSV, delete, sync with a CSV file) and\n"
               "keyboard commands."));
  app.require_subcommand(1);
  // Set before the groups exist so that they inherit it: an option that a command does not know
  // goes up to its parent, which lets `ekvo info --port 3` work like `ekvo --port 3 info`.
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

  // Comes after the settings above, which the new commands inherit, and before the help groups
  // below, which need the commands in place.
  for (AddCommands add : kCommandGroups) add(app, tool);
  ekvo::HelpGroupsInLanguage(app);
}

}  // namespace ekvocli
