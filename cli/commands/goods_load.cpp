// ekvo goods load FILE: programs the articles of a goods file into the
// register, after checking the whole file.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands/commands.h"
#include "goods/operations.h"
#include "cli/format.h"
#include "cli/stop.h"
#include "ekvo/language_format.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

// Declares the goods load command and carries it out. AddGoodsLoad ties the command line to a
// LoadArgs, and RunLoad then works through it in stages, each with its own early return: the
// options against the model, the text of the file, its rows, the register, the load itself. No
// article is programmed until the rows have passed both the check of the file and the check on the
// opened register. Usage mistakes return kUsage, other failures kFailed, and a load stopped on
// request returns StopStatus().
struct LoadArgs {
  std::string file;
  bool useLoad = false;
  bool check = false;
  bool noProgress = false;
  // Counted from 1, as a user counts rows. RunLoad hands on fromRow - 1 as the number of rows to
  // pass over: 1 skips none, 11 skips ten.
  int64_t fromRow = 1;
  bool transliterate = false;
  ekvo::goods::Encoding encoding = ekvo::goods::Encoding::Auto;
  std::string db;
};

int RunLoad(const Tool& tool, const LoadArgs& a) {
  const ModelRules* known = RulesFor(tool.session.model);
  if (known == nullptr) {
    Fail("goods load", ekvo::trf("unknown model \"{}\"", tool.session.model));
    return kUsage;
  }
  // Tested before the file is read, since the two options contradict each other whatever the file
  // holds. --from-row 1 passes, being the same as leaving the option out.
  if (a.fromRow > 1 && a.useLoad) {
    Fail("goods load",
         ekvo::tr("--from-row goes on row by row: leave out --load (the load command starts an empty goods base)"));
    return kUsage;
  }
  if (a.useLoad && known->family != Family::Ecr700_01) {
    Fail("goods load", ekvo::tr("--load works on model 700.01 only"));
    return kUsage;
  }
  std::string text, why;
  if (!ReadWholeFile(a.file, text, why)) {
    Fail("goods load", why);
    return kFailed;
  }
  if (!GoodsFileAsUtf8(text, a.encoding, why)) {
    PrintRefusal("goods load", a.file, {why});
    return kFailed;
  }
  // The text is moved into the check, so it must not be read after this call; what is needed later
  // comes from goods.
  CheckedGoods goods =
      CheckGoodsFile(std::move(text), tool.session.model, a.transliterate ? NameKeys::Transliterate : NameKeys::Refuse);
  // A reference, not a copy: errors that CheckOnRegister adds to goods further down are then seen
  // through file.errors too.
  const GoodsFile& file = goods.file;
  if (!goods.fits()) {
    PrintRefusal("goods load", a.file, file.errors);
    return kFailed;
  }
  for (const std::string& note : file.notes) Fail("goods load", ekvo::trf("note: {}", note));
  // Can only be tested now that the rows are counted. With 40 rows, --from-row 40 still programs
  // the last one and 41 is refused. The default of 1 is let through whatever the count.
  if (a.fromRow > 1 && a.fromRow > static_cast<int64_t>(file.rows.size())) {
    Fail("goods load", ekvo::trf("--from-row {}: {} has {}", a.fromRow, a.file,
                                 Counted(static_cast<int64_t>(file.rows.size()), "row", "rows")));
    return kUsage;
  }
  // Returns before a session is opened, so --check works with no register connected. It therefore
  // leaves out what CheckOnRegister would find.
  if (a.check) {
    std::printf("%s\n", ekvo::trf("{}: {}, fit for model {}", a.file,
                                  Counted(static_cast<int64_t>(file.rows.size()), "article", "articles"), goods.rules.model)
                            .c_str());
    return 0;
  }
  LinkSession session;
  if (!session.open(tool.session)) {
    Fail("goods load", session.openFailure());
    return kFailed;
  }
  // A second check, which has to wait for the open session. It must stay ahead of the journal mark
  // and the load, so that a refusal here leaves both the journal and the goods base alone.
  if (!CheckOnRegister(goods)) {
    PrintRefusal("goods load", a.file, file.errors);
    return kFailed;
  }
  // A sync's journal of this register no longer knows what it holds.
  if (const auto failure = MarkPortInJournal(a.db, session.options().port, Journal::PortMark::Unknown)) {
    JournalNote("goods load", *failure);
  }
  ProgressLine progress(!a.noProgress);
  // The callback passes each count to the progress line, and the last argument is the number of
  // rows to skip. The option's lower bound of 1 keeps that number from going below zero before the
  // cast to an unsigned type.
  const LoadResult result = LoadGoods(
      session, file.rows, a.useLoad, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); }, {},
      static_cast<size_t>(a.fromRow - 1));
  // Ends the progress line before any failure or summary is printed, so that the messages do not
  // run into it.
  progress.finish();
  if (!result.ok) {
    std::string advice;
    // Advice is given only where the user can act on it: a goods base that is not empty, or a load
    // that broke off with a row to resume from. Other failures are printed without any.
    if (result.needsEmptyBase) {
      advice = ekvo::tr(". Delete them first (ekvo goods delete) or program the rows without --load\n(a load with "
                        "--load that stopped part-way goes on without --load: --from-row N, N the row it stopped at)");
    } else if (result.stopped || result.lineFailed) {
      // After a broken --load the goods base may no longer be empty, so the same command cannot
      // simply be repeated; the advice is to go on row by row from resumeRow.
      advice = a.useLoad ? ekvo::trf(" The load command needs an empty goods base: go on without --load, with "
                                     "--from-row {}",
                                     result.resumeRow)
                         : ekvo::trf(" Running the same load again is safe (an article programmed twice is there "
                                     "once), or go on with --from-row {}",
                                     result.resumeRow);
    }
    Fail("goods load", result.failure + advice);
    if (!result.detail.empty()) std::fprintf(stderr, "%s", result.detail.c_str());
    return result.stopped ? StopStatus() : kFailed;
  }
  // done includes the rows that were skipped. With --from-row 11 and done at 50, the summary
  // reports 50 - 10 = 40 articles.
  const int64_t sent = result.done - (a.fromRow - 1);
  std::printf("%s\n", ekvo::trf("{} programmed into the register (model {}, port {})", Counted(sent, "article", "articles"),
                                session.options().model, session.options().port)
                          .c_str());
  return 0;
}

}  // namespace

// The options write into the LoadArgs when the command line is parsed, after this function has
// returned. The callback's copy of the shared pointer keeps it alive until then; tool is held by
// reference and must outlive the callback.
void AddGoodsLoad(CLI::App& app, Tool& tool) {
  auto load = std::make_shared<LoadArgs>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand("load", ekvo::tr("programs the articles of a CSV goods file into the register"));
  cmd->add_option("FILE", load->file, ekvo::tr("the goods file (CSV as a spreadsheet or goods list --csv saves it); - reads standard input"))->required();
  cmd->add_flag("--load", load->useLoad, ekvo::tr("700.01 only: load an empty goods base with the register's load "
                                                  "command instead of programming article by article"));
  cmd->add_flag("--check", load->check, ekvo::tr("check the file for the model and stop; nothing is sent"));
  cmd->add_flag("--no-progress", load->noProgress, ekvo::tr("no progress line on standard error"));
  cmd->add_flag("--transliterate", load->transliterate,
                ekvo::tr("keyboard models: type a name's characters their keys lack in a natural form they have "
                         "(ё as Е, «» as \", – as -) instead of refusing the file; says how many names it changed"));
  cmd->add_option("--from-row", load->fromRow,
                  ekvo::tr("start at the N-th row of the file (after a load that stopped there); "
                           "the whole file is still checked"))
      ->check(WholeNumberFrom(1));
  AddJournalOption(cmd, load->db);
  AddEncodingOption(cmd, load->encoding);
  cmd->footer(std::string(ekvo::tr(
                  "Examples:\n"
                  "  ekvo goods load goods.csv\n"
                  "  ekvo goods load prices.csv      (as a spreadsheet saved it: semicolons, Windows-1251 ...)\n"
                  "  ekvo --model 800.02 --rate 115200 goods load --check goods.csv\n"
                  "  ekvo goods list --csv | ekvo --port 4 goods load -\n"
                  "\n"
                  "The whole file is checked first (columns, numbers, tax groups, name length for the\n"
                  "model, repeated articles); a file with bad rows is refused with the line of every bad\n"
                  "row and nothing is sent. A spreadsheet's file is read as it was saved: separator\n"
                  "(comma, semicolon, tab), encoding (UTF-8, Windows-1251, UTF-16 with its byte order\n"
                  "mark; --encoding names it), decimal commas, Russian and Ukrainian headings.\n"
                  "Then the rows are programmed in order; a row the register\n"
                  "refuses stops the load, naming that row, the link's error text and how many rows are\n"
                  "already in the register. When the register stops answering, running the same load again\n"
                  "is safe (an article programmed twice is there once), or go on with --from-row N; so is\n"
                  "Ctrl-C, which stops after the article under way and says where to go on.\n"
                  "The next 'ekvo goods sync' of the register reads its goods base back first.\n\n")) +
              ekvo::tr(kGoodsFileHelp));
  tool.on(cmd, [&tool, load] { return RunLoad(tool, *load); }, Registers::Several);
}

}  // namespace ekvocli
