// ekvo goods list: the goods base with what was sold and paid out, as a
// table, CSV (the goods file) or JSON.
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands/commands.h"
#include "cli/format.h"
#include "ekvo/language_format.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

struct ListArgs {
  int64_t from = 0;
  int64_t count = 0;
  int64_t capacity = 0;
  bool all = false;
  bool csv = false;
  std::string dialect;  // --csv-dialect; empty: the plain form
  bool json = false;
  bool noProgress = false;
  std::string output;  // -o FILE; empty: standard output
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
  options.capacity = a.capacity > 0 ? std::optional<int64_t>(a.capacity) : tool.capacity;
  options.includeEmpty = a.all;
  ProgressLine progress(!a.noProgress);
  options.probeTotal = progress.enabled();
  const WalkResult result =
      WalkGoods(session, options, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); });
  progress.finish();
  const ModelRules* rules = &session.rules();
  std::string out;
  if (a.csv || !a.dialect.empty()) {
    const CsvDialect& dialect = a.dialect.empty() ? kPlainCsv : *CsvDialectNamed(a.dialect);
    out = WriteGoodsCsv(result.rows, result.withDiscounts, rules, dialect);
    if (!result.ok) out += IncompleteCsvLine(result.failure, dialect);
    std::string why;
    if (!EncodeCsv(out, dialect, why)) {
      Fail("goods list", why);
      return kFailed;
    }
  } else if (a.json) {
    out = GoodsJson(result.rows, result.withDiscounts, rules, result.ok);
  } else {
    out = GoodsTable(result.rows, result.withDiscounts, rules);
  }
  if (!a.output.empty()) {
    // A failed listing leaves the file as it was.
    std::string why;
    if (result.ok && !WriteFileWhole(a.output, out, why)) {
      Fail("goods list", why);
      return kFailed;
    }
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  if (!result.ok) {
    std::string message = result.failure;
    std::string shown;
    if (!a.output.empty()) {
      shown = ekvo::trf(" ({} not written)", a.output);
    } else if (!result.rows.empty()) {
      const auto read = static_cast<int64_t>(result.rows.size());
      shown = ekvo::trfn(" (the {} read before it is shown)", " (the {} read before it are shown)", read,
                         Counted(read, "article", "articles"));
    }
    const size_t eol = message.find('\n');
    message.insert(eol == std::string::npos ? message.size() : eol, shown);
    Fail("goods list", message);
    return kFailed;
  }
  if (result.stoppedBy != WalkResult::Bound::None) {
    // The register has more than was read.
    const char* bound = result.stoppedBy == WalkResult::Bound::Count      ? "--count"
                        : result.stoppedBy == WalkResult::Bound::Capacity ? (a.capacity > 0 ? "--capacity" : "capacity =")
                                                                          : ekvo::tr("the largest article number");
    Fail("goods list", ekvo::trf("{} {} ended the walk before the register's last article ({} read)", bound,
                                 result.stoppedAt,
                                 Counted(static_cast<int64_t>(result.rows.size()), "article", "articles")));
    if (result.stoppedBy == WalkResult::Bound::LargestArticle) return kFailed;
  }
  return 0;
}

}  // namespace

void AddGoodsList(CLI::App& app, Tool& tool) {
  auto list = std::make_shared<ListArgs>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand("list", ekvo::tr("reads the goods base with what was sold and paid out"));
  cmd->add_option("--from", list->from,
                  ekvo::tr("where to start: the N-th article on 700.01, article number N on the keyboard models, "
                           "goods code N on 800.02 (default: the first)"))
      ->check(WholeNumberFrom(0));
  cmd->add_option("--count", list->count,
                  ekvo::tr("read at most this many articles (keyboard models: article numbers, empty ones included)"))
      ->check(WholeNumberFrom(1));
  cmd->add_option("--capacity", list->capacity,
                  ekvo::tr("the register's goods capacity: the walk ends there (default: the capacity = of the "
                           "register -r names; without any, where the register has no more)"))
      ->envname("EKVO_CAPACITY")
      ->check(WholeNumberFrom(1));
  cmd->add_flag("--all", list->all, ekvo::tr("also show empty articles (keyboard models read every article number)"));
  auto* csvFlag =
      cmd->add_flag("--csv", list->csv, ekvo::tr("CSV output, the goods file format (loads back with goods load)"));
  auto* dialectOption =
      cmd->add_option("--csv-dialect", list->dialect,
                      ekvo::trf("CSV output in a form: {} (excel-ru: semicolons, decimal commas and Windows-1251, "
                                "as a spreadsheet on a Russian or Ukrainian system opens and saves it; "
                                "excel-ru-utf8: the same in UTF-8)",
                                kCsvDialectNames))
          ->type_name("NAME")
          ->check(CLI::Validator(
              [](std::string& name) -> std::string {
                return CsvDialectNamed(name) ? std::string()
                                             : ekvo::trf("unknown CSV form \"{}\" (the forms are {})", name,
                                                         kCsvDialectNames);
              },
              ""));
  cmd->add_flag("--json", list->json, ekvo::tr("JSON output: an array of objects"))
      ->excludes(csvFlag)
      ->excludes(dialectOption);
  cmd->add_flag("--no-progress", list->noProgress, ekvo::tr("no progress line on standard error"));
  cmd->add_option("-o,--output", list->output,
                  ekvo::tr("write to FILE, whole or not at all (a failed listing leaves FILE as it was)"));
  cmd->footer(std::string(ekvo::tr(
                  "Examples:\n"
                  "  ekvo goods list\n"
                  "  ekvo goods list --from 100 --count 50\n"
                  "  ekvo goods list --csv > goods.csv\n"
                  "  ekvo goods list --csv-dialect excel-ru -o goods.csv   (for a spreadsheet)\n"
                  "  ekvo goods list --json | jq '.[] | select(.sold_qty > 0)'\n"
                  "\n"
                  "  ekvo goods list --csv -o goods.csv\n"
                  "\n"
                  "The walk ends where the register reports no more articles, or at --count or --capacity\n"
                  "(said on standard error when the register has more). Keyboard registers hold an article\n"
                  "under every number up to their capacity: empty ones are left out unless --all. A\n"
                  "progress line with the rate and the time left goes to standard error when it is a\n"
                  "terminal. Discount and mark-up columns appear on the registers that keep them; columns\n"
                  "a model keeps nothing in (800.02: article, department, single_sale) are left empty.\n"
                  "A listing that fails half-way ends with a line '#incomplete listing: ...' (CSV) or\n"
                  "without its closing bracket (JSON), and -o FILE is then not written.\n\n")) +
              ekvo::tr(kGoodsFileHelp));
  tool.on(cmd, [&tool, list] { return RunList(tool, *list); }, Registers::Several);
}

}  // namespace ekvocli
