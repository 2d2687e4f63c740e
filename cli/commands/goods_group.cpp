// The "goods" group of commands: list, load, delete, sync and what else
// works on the goods base.
#include "cli/commands/commands.h"
#include "ekvo/language_format.h"

#include <fmt/format.h>

namespace ekvocli {

CLI::App* GoodsGroup(CLI::App& app) {
  const auto found = app.get_subcommands([](CLI::App* sub) { return sub->get_name() == "goods"; });
  if (!found.empty()) return found.front();
  CLI::App* goods = app.add_subcommand("goods", ekvo::tr("the register's goods base: list, load, delete, sync"));
  goods->require_subcommand(1);
  goods->footer(ekvo::tr(
      "Examples:\n"
      "  ekvo goods list --csv > goods.csv\n"
      "  ekvo goods load goods.csv\n"
      "  ekvo goods sync goods.csv      (sends only the articles the register does not hold as the file has them)\n"
      "  ekvo goods delete --yes\n"
      "\n"
      "ekvo goods COMMAND --help tells more of each."));
  return goods;
}

void AddEncodingOption(CLI::App* cmd, ekvo::goods::Encoding& encoding) {
  cmd->add_option_function<std::string>(
         "--encoding", [&encoding](const std::string& name) { encoding = *ekvo::goods::EncodingNamed(name); },
         ekvo::trf("the goods file's encoding: {} (default auto: told from the bytes; a spreadsheet's \"CSV\" "
                   "is windows-1251, its \"Unicode text\" utf-16)",
                   ekvo::goods::kEncodingNames))
      ->type_name("NAME")
      ->check(CLI::Validator(
          [](std::string& name) -> std::string {
            if (ekvo::goods::EncodingNamed(name)) return {};
            return ekvo::trf("unknown encoding \"{}\" (the encodings are {})", name, ekvo::goods::kEncodingNames);
          },
          ""));
}

}  // namespace ekvocli
