// ekvo goods delete: deletes the register's whole goods base, after a
// confirmation.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "cli/commands/commands.h"
#include "ekvo/language_format.h"
#include "goods/operations.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

int RunDelete(const Tool& tool, bool yes, const std::string& db) {
  if (!yes) {
    if (isatty(STDIN_FILENO) != 1) {
      Fail("goods delete", ekvo::tr("this deletes every article of the register: confirm with --yes"));
      return kUsage;
    }
    // TRANSLATORS: the answer stays "yes", in English.
    std::fprintf(stderr, "%s",
                 ekvo::trf("Delete every article of the register (model {} on port {})? Type yes to go on: ",
                           tool.session.model, tool.session.port)
                     .c_str());
    std::string answer;
    std::getline(std::cin, answer);
    // Exactly what the prompt asks for: a stray "y" deletes nothing.
    if (Trim(answer) != "yes") {
      std::fprintf(stderr, "%s\n", ekvo::tr("Nothing deleted."));
      return kFailed;
    }
  }
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("goods delete", session.openFailure());
    return kFailed;
  }
  if (session.rules().family == Family::Keys7x8x && isatty(STDERR_FILENO) == 1) {
    std::fprintf(stderr, "%s\n", ekvo::tr("Deleting (a keyboard register without a delete command takes minutes)..."));
  }
  const DeleteResult result = DeleteGoods(session, db);
  for (const auto& failure : {result.journalBefore, result.journalAfter}) {
    if (failure) JournalNote("goods delete", *failure);
  }
  if (!result.ok) {
    Fail("goods delete", ekvo::trf("the register did not delete its goods base: {}", result.error.summary()));
    if (!result.error.text.empty()) std::fprintf(stderr, "%s", result.error.text.c_str());
    return kFailed;
  }
  std::printf("%s\n", ekvo::tr("The goods base of the register is empty."));
  return 0;
}

}  // namespace

void AddGoodsDelete(CLI::App& app, Tool& tool) {
  auto yes = std::make_shared<bool>(false);
  auto db = std::make_shared<std::string>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand("delete", ekvo::tr("deletes the register's whole goods base"));
  cmd->add_flag("--yes,-y", *yes, ekvo::tr("do not ask for confirmation"));
  AddJournalOption(cmd, *db);
  cmd->footer(
      ekvo::tr("Examples:\n  ekvo goods delete\n  ekvo goods delete --yes\n\nThe keyboard models need the Z-reports "
               "501, 502 and 503 printed first."));
  tool.on(cmd, [&tool, yes, db] { return RunDelete(tool, *yes, *db); });
}

}  // namespace ekvocli
