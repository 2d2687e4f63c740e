// ekvo goods list: the goods base with what was sold and paid out, as a
// table, CSV (the goods file) or JSON.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/format.h"

namespace ekvocli {

namespace {

struct ListArgs {
  int64_t from = 0;
  int64_t count = 0;
  int64_t capacity = 0;
  bool all = false;
  bool csv = false;
  bool json = false;
  bool noProgress = false;
};

int RunList(const Tool& tool, const ListArgs& a) {
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("goods list", session.openFailure());
    return kFailed;
  }
  WalkOptions options;
  options.from = a.from;
  if (a.count > 0) options.count = a.count;
  if (a.capacity > 0) options.capacity = a.capacity;
  options.includeEmpty = a.all;
  ProgressLine progress(!a.noProgress);
  options.probeTotal = progress.enabled();
  const WalkResult result =
      WalkGoods(session, options, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); });
  progress.finish();
  std::string out;
  if (a.csv) {
    out = WriteGoodsCsv(result.rows, result.withDiscounts);
  } else if (a.json) {
    out = GoodsJson(result.rows, result.withDiscounts);
  } else {
    out = GoodsTable(result.rows, result.withDiscounts);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (!result.ok) {
    std::string message = result.failure;
    if (!result.rows.empty()) {
      const size_t eol = message.find('\n');
      message.insert(eol == std::string::npos ? message.size() : eol,
                     fmt::format(" (the {} articles read before it are shown)", result.rows.size()));
    }
    Fail("goods list", message);
    return kFailed;
  }
  return 0;
}

}  // namespace

void AddGoodsList(CLI::App& app, Tool& tool) {
  auto list = std::make_shared<ListArgs>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand("list", "reads the goods base with what was sold and paid out");
  cmd->add_option("--from", list->from, "where to start: the N-th article on 700.01, article number N on the keyboard "
                                        "models, goods code N on 800.02 (default: the first)");
  cmd->add_option("--count", list->count, "read at most this many articles (keyboard models: article numbers, empty "
                                          "ones included)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--capacity", list->capacity, "the register's goods capacity, where the walk ends")
      ->envname("EKVO_CAPACITY")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--all", list->all, "also show empty articles (keyboard models read every article number)");
  auto* csvFlag = cmd->add_flag("--csv", list->csv, "CSV output, the goods file format (loads back with goods load)");
  cmd->add_flag("--json", list->json, "JSON output: an array of objects")->excludes(csvFlag);
  cmd->add_flag("--no-progress", list->noProgress, "no progress line on standard error");
  cmd->footer(std::string(
                  "Examples:\n"
                  "  ekvo goods list\n"
                  "  ekvo goods list --from 100 --count 50\n"
                  "  ekvo goods list --csv > goods.csv\n"
                  "  ekvo goods list --json | jq '.[] | select(.sold_qty > 0)'\n"
                  "\n"
                  "The walk ends where the register reports no more articles, at --count, or at the\n"
                  "capacity. Keyboard registers hold an article under every number up to their capacity:\n"
                  "empty ones are left out unless --all. A progress line with the rate and the time left\n"
                  "goes to standard error when it is a terminal. Discount and mark-up columns appear on\n"
                  "the registers that keep them.\n\n") +
              kGoodsFileHelp);
  tool.on(cmd, [&tool, list] { return RunList(tool, *list); });
}

}  // namespace ekvocli
