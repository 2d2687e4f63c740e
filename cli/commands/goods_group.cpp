// The "goods" group of commands: list, load, delete and what else works
// on the goods base.
#include "cli/commands/commands.h"

namespace ekvocli {

CLI::App* GoodsGroup(CLI::App& app) {
  const auto found = app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "goods"; });
  if (!found.empty()) return found.front();
  CLI::App* goods = app.add_subcommand("goods", "the register's goods base: list, load, delete");
  goods->require_subcommand(1);
  return goods;
}

}  // namespace ekvocli
