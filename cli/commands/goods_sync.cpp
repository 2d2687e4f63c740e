// ekvo goods sync FILE: programs only the articles whose programmed fields
// differ from what the register holds, using the goods journal. The sync
// itself is the goods room's (goods/sync.h); here are its options, the file,
// the journal and the session it is given, and what it says.
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/commands/commands.h"
#include "cli/stop.h"
#include "ekvo/language_format.h"
#include "goods/journal.h"
#include "goods/operations.h"
#include "goods/sync.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

using Clock = std::chrono::steady_clock;

// Declares the goods sync command, prepares what SyncGoods needs and reports what it did. RunSync
// checks the options and the file, opens the journal and then the register, and passes both to
// SyncGoods with a PrintingObserver that turns its events into notes and progress lines. The
// result becomes a summary on standard output, with CheckedText wording what was read back.
// JournalNote and AddJournalOption lie outside the unnamed namespace because goods load uses them
// too.
struct SyncArgs {
  std::string file;
  std::string db;
  bool verify = false;
  bool full = false;
  bool prune = false;
  bool dryRun = false;
  bool noProgress = false;
  bool transliterate = false;
  // 0 stands for "not given". The option itself accepts nothing below 1, so the two cannot be
  // confused.
  int64_t capacity = 0;
  ekvo::goods::Encoding encoding = ekvo::goods::Encoding::Auto;
};

// This one-argument Fail hides the outer one for unqualified calls inside the unnamed namespace,
// which is why its body has to name ekvocli::Fail in full.
void Fail(const std::string& message) { ekvocli::Fail("goods sync", message); }
// Goes out by the same way as a failure, but does not end the sync or touch the exit status.
void Note(const std::string& message) { Fail(ekvo::trf("note: {}", message)); }

// Below a minute the time keeps one decimal; from there on fractions are dropped and the largest
// unit is not padded. 75.9 gives 1:15, and 3725 gives 1:02:05 (3725 / 3600 = 1, 62 % 60 = 2, 3725
// % 60 = 5).
std::string Duration(double seconds) {
  if (seconds < 60) return ekvo::trf("{:.1f} s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

// The run of several registers this process is one of (set by the process
// that started it).
std::string RunOfSeveral() {
  // getenv returns null for an unset variable, and a std::string must not be built from null, so
  // an unset variable becomes the empty string.
  const char* run = std::getenv("EKVO_RUN");
  return run != nullptr ? run : "";
}

// The sync's notes on standard error, its progress as a progress line per
// stage.
class PrintingObserver : public SyncObserver {
 public:
  explicit PrintingObserver(bool progress) : wanted_(progress) {}
  void note(const std::string& text) override { Note(text); }
  // Each stage gets a new ProgressLine, so counts and totals of one stage do not carry over into
  // the next.
  void begin(SyncStage) override { line_.emplace(wanted_); }
  void progress(int64_t done, std::optional<int64_t> total) override {
    // A count that arrives outside begin and end finds no line and is dropped.
    if (line_) (*line_)(done, total);
  }
  void end() override {
    // Finished before it is destroyed, and skipped when no stage is open, so a second end() does
    // nothing.
    if (line_) line_->finish();
    line_.reset();
  }
  void writtenSinceLastSync(Journal::PortMark mark) override {
    // Only Emptied has a wording of its own; any other mark is told as a write by another command.
    Note(mark == Journal::PortMark::Emptied
             ? ekvo::tr("the goods base was deleted by ekvo goods delete since the last sync")
             : ekvo::tr("another ekvo command (goods load, goods delete) wrote to the register on this port since the "
                        "last sync: reading its goods base back"));
  }

 private:
  bool wanted_;
  // Holds a value only between begin() and end().
  std::optional<ProgressLine> line_;
};

// What the sync read back to trust the journal, for after the summary.
std::string CheckedText(const SyncCheck& c) {
  // Stays empty when nothing was read back and nothing was settled; RunSync then prints no
  // "checked:" line.
  std::string out;
  switch (c.kind) {
    case SyncCheck::Kind::None: break;
    case SyncCheck::Kind::Deleted: out = ekvo::tr("the goods base was deleted by ekvo goods delete"); break;
    case SyncCheck::Kind::Sample:
      // When as many articles were read as the journal holds, the sample was the whole journal: 3
      // of 3 reads "all 3 articles". With 4 of 120 the text names the first, the last and 4 - 2 =
      // 2 at random.
      out = c.articles == c.held
                ? ekvo::trf("all {} read back as the journal has them", Counted(c.articles, "article", "articles"))
                : ekvo::trf("{} read back as the journal has them (the first, the last and {} at random)",
                            Counted(c.articles, "article", "articles"), c.articles - 2);
      break;
    case SyncCheck::Kind::WholeBase:
      out = ekvo::trf("the whole goods base read back ({})", Counted(c.articles, "article", "articles"));
      break;
  }
  // Added to whatever the kind gave, since settling pending articles is separate from the sample
  // or the whole read. The "; " is put in only when there is text before it.
  if (c.settled > 0) {
    out += (out.empty() ? "" : "; ") +
           ekvo::trf("{} that a sync which stopped had sent read back", Counted(c.settled, "article", "articles"));
  }
  return out;
}

int RunSync(const Tool& tool, const SyncArgs& a) {
  const SessionOptions& so = tool.session;
  // Taken first, so the time in the summary covers reading the file, opening the register and
  // checking, not just the sending.
  const auto started = Clock::now();
  const ModelRules* known = RulesFor(so.model);
  if (known == nullptr) {
    Fail(ekvo::trf("unknown model \"{}\"", so.model));
    return kUsage;
  }
  // Refused before the file is read and the register is opened, because it depends on the model
  // alone.
  if (a.prune && !EmptiesOneArticle(*known)) {
    Fail(ekvo::trf("--prune: model {} cannot empty a single article; 'ekvo goods delete' empties the whole goods "
                   "base, and a sync after it programs the file again",
                   so.model));
    return kUsage;
  }
  std::string text, why;
  if (!ReadWholeFile(a.file, text, why)) {
    Fail(why);
    return kFailed;
  }
  if (!GoodsFileAsUtf8(text, a.encoding, why)) {
    PrintRefusal("goods sync", a.file, {why});
    return kFailed;
  }
  CheckedGoods goods =
      CheckGoodsFile(std::move(text), so.model, a.transliterate ? NameKeys::Transliterate : NameKeys::Refuse);
  // A reference into goods, so that the errors of the later CheckOnRegister show up here as well.
  // SyncGoods is given the same object.
  const GoodsFile& file = goods.file;
  if (!goods.fits()) {
    PrintRefusal("goods sync", a.file, file.errors);
    return kFailed;
  }
  for (const std::string& note : file.notes) Note(note);

  // --db wins over the default path. The default can be empty as well, when there is no folder to
  // derive it from, and that counts as a usage mistake because --db would settle it.
  const std::string dbPath = a.db.empty() ? DefaultJournalPath() : a.db;
  if (dbPath.empty()) {
    Fail(ekvo::tr("no folder for the journal: neither XDG_STATE_HOME nor HOME is set; give --db FILE"));
    return kUsage;
  }
  // Declared outside the try block because the journal has to live until SyncGoods is done. Only
  // its construction is guarded here for JournalError.
  std::unique_ptr<Journal> journal;
  try {
    journal = std::make_unique<Journal>(dbPath);
  } catch (const JournalError& e) {
    Fail(e.what());
    return kFailed;
  }
  // A journal moved aside is no failure: the sync goes on with the new one, and the user is told
  // where the old file went.
  if (!journal->movedAside().empty()) {
    Note(ekvo::trf("the journal {} was damaged: it was moved to {} and a new one started, which reads the "
                   "register back",
                   dbPath, journal->movedAside()));
  }

  // Opened after the journal, so that a journal that cannot be used ends the command before the
  // register is contacted.
  LinkSession session;
  if (!session.open(so)) {
    Fail(session.openFailure());
    return kFailed;
  }
  // Needs the open session, and runs before SyncGoods so that rows the register's own check
  // refuses stop the sync before it starts.
  if (!CheckOnRegister(goods)) {
    PrintRefusal("goods sync", a.file, file.errors);
    return kFailed;
  }

  SyncOptions options;
  options.verify = a.verify;
  options.full = a.full;
  options.prune = a.prune;
  options.dryRun = a.dryRun;
  // The temporary ProgressLine is made only to ask whether a line would be shown at all, which may
  // be no even without --no-progress.
  options.probeTotal = ProgressLine(!a.noProgress).enabled();
  // A capacity given to this command goes before the one in tool.capacity. With neither, the
  // optional stays empty and SyncGoods gets no limit. For example, --capacity 5000 is used even if
  // tool.capacity holds 10000.
  options.capacity = a.capacity > 0 ? std::optional<int64_t>(a.capacity) : tool.capacity;
  options.run = RunOfSeveral();
  // Passed by reference, so it has to stay in scope for the whole SyncGoods call.
  PrintingObserver observer(!a.noProgress);
  const SyncResult r = SyncGoods(session, *journal, file, options, observer);
  if (!r.ok) {
    // Advice goes on a line of its own below the failure; without advice no empty line is left
    // behind.
    Fail(r.advice.empty() ? r.failure : r.failure + "\n" + r.advice);
    if (!r.detail.empty()) std::fprintf(stderr, "%s", r.detail.c_str());
    // A stop on request has a status of its own, so a calling script can tell it from a failed
    // sync.
    return r.stopped ? StopStatus() : kFailed;
  }

  if (!r.unlisted.empty()) {
    const auto unlisted = static_cast<int64_t>(r.unlisted.size());
    // The count is passed twice: once to choose between singular and plural, once to fill the
    // first placeholder.
    std::string text = ekvo::trfn("{} article on the register is not in the file: {}",
                                  "{} articles on the register are not in the file: {}", unlisted, unlisted,
                                  KeyList(r.unlisted));
    // A dry run lists the articles but leaves out how to get rid of them. Otherwise the hint
    // depends on whether the model can empty a single article.
    if (!a.dryRun) {
      text += fmt::format(" ({})", EmptiesOneArticle(*known)
                                       ? ekvo::tr("--prune empties them")
                                       : ekvo::tr("this model cannot empty a single article; 'ekvo goods delete' and a "
                                                  "sync empty the whole base and program the file"));
    }
    Note(text);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const std::string where = ekvo::trf("model {}, port {}", so.model, session.options().port);
  if (a.dryRun) {
    // Without --prune the articles missing from the file stay where they are, so they count as 0.
    // With toSend 5 and gone 3, --prune reports 3 to prune and 8 to be sent; without it, 0 and 5.
    const int64_t toPrune = a.prune ? r.gone : 0;
    std::printf("%s\n", ekvo::trf("dry run: {} new, {} changed, {} unchanged, {} to prune; {} would be sent, nothing "
                                  "was sent ({}, {})",
                                  r.fresh, r.changed, r.unchanged, toPrune,
                                  Counted(r.toSend + toPrune, "article", "articles"), where, Duration(seconds))
                            .c_str());
  } else {
    // Emptying an article is also something sent to the register, so the pruned ones are added to
    // the sent total: 5 sent and 3 pruned make 8.
    std::printf("%s\n", ekvo::trf("{} new, {} changed, {} unchanged, {} pruned; {} sent in {} ({})", r.fresh, r.changed,
                                  r.unchanged, r.pruned, Counted(r.sent + r.pruned, "article", "articles"),
                                  Duration(seconds), where)
                            .c_str());
  }
  if (const std::string checked = CheckedText(r.checked); !checked.empty()) {
    std::printf("%s\n", ekvo::trf("checked: {}", checked).c_str());
  }
  return 0;
}

}  // namespace

// For a mark that could not be written: the journal may then still count as valid, so the user is
// told to have the next sync read the register back instead of relying on it.
void JournalNote(const char* command, const std::string& failure) {
  ekvocli::Fail(command, ekvo::trf("note: {}; run the next goods sync of this register with --verify", failure));
}

// db is bound by reference and filled in at parsing, so the caller's string must outlive this
// call; goods load keeps it in its shared LoadArgs.
void AddJournalOption(CLI::App* cmd, std::string& db) {
  cmd->add_option("--db", db,
                  ekvo::tr("the goods journal of goods sync (default ${XDG_STATE_HOME:-~/.local/state}/ekvo/goods.db), "
                           "told that the goods base changed"));
}

// The SyncArgs is shared with the callback because both parsing and running happen after this
// function has returned. tool is captured by reference.
void AddGoodsSync(CLI::App& app, Tool& tool) {
  auto args = std::make_shared<SyncArgs>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand(
      "sync",
      ekvo::tr("programs only the articles of a CSV goods file that the register does not hold as the file has them"));
  cmd->add_option("FILE", args->file, ekvo::tr("the goods file (CSV as a spreadsheet or goods list --csv saves it); - reads standard input"))->required();
  cmd->add_option("--db", args->db, ekvo::tr("the journal (default ${XDG_STATE_HOME:-~/.local/state}/ekvo/goods.db)"));
  cmd->add_flag("--verify", args->verify,
                ekvo::tr("read the register's goods base back first and trust only what it read"));
  cmd->add_flag("--full", args->full, ekvo::tr("program every article of the file and rebuild the journal"));
  cmd->add_flag("--prune", args->prune,
                ekvo::tr("empty the register's articles that the file does not have (keyboard models; the binary "
                         "models can only delete the whole goods base)"));
  cmd->add_flag("--dry-run", args->dryRun, ekvo::tr("say what would be sent and send nothing (reads the register)"));
  // EKVO_CAPACITY fills the same field when the option is not on the command line, so it too goes
  // before tool.capacity in RunSync.
  cmd->add_option("--capacity", args->capacity,
                  ekvo::tr("the register's goods capacity: reading the goods base back ends there (default: the "
                           "capacity = of the register -r names; without any, where the register has no more); a "
                           "register that holds articles beyond it is refused"))
      ->envname("EKVO_CAPACITY")
      ->check(WholeNumberFrom(1));
  cmd->add_flag("--no-progress", args->noProgress, ekvo::tr("no progress line on standard error"));
  cmd->add_flag("--transliterate", args->transliterate,
                ekvo::tr("keyboard models: type a name's characters their keys lack in a natural form they have "
                         "(ё as Е, «» as \", – as -) instead of refusing the file; says how many names it changed"));
  AddEncodingOption(cmd, args->encoding);
  cmd->footer(ekvo::tr(
      "Examples:\n"
      "  ekvo goods sync prices.csv\n"
      "  ekvo goods sync --dry-run prices.csv\n"
      "  ekvo --port 3 --model 800.01 goods sync --prune prices.csv\n"
      "  ekvo --port 1 --port 2 --port 3 goods sync prices.csv     (three registers at once)\n"
      "\n"
      "A local journal (SQLite, --db) records, for each register (model and factory number), every\n"
      "article the register took with the fields programmed: each article as pending before it is\n"
      "sent, and as programmed once the register took it. A sync sends only the new and the changed\n"
      "articles of the file; running the same file again sends nothing, and a sync that was cut off\n"
      "(the line died, the process was stopped or killed, the disk was full) reads the articles it\n"
      "left pending back and resumes where it stopped. The first sync of a register, and --verify,\n"
      "read its goods base back first (a keyboard register: every article number up to its\n"
      "capacity; --full programs the whole file instead of reading, and only a read-back makes the\n"
      "journal whole). Every sync reads the journal's first and last article and 2 more at random\n"
      "back (the line 'checked:' says what it read), so a goods base deleted or replaced by another\n"
      "program is noticed and read back; a single article changed behind the journal's back needs\n"
      "--verify. ekvo goods load and goods delete tell the journal, so the next sync does not trust\n"
      "what it recorded before. Ctrl-C stops after the article under way.\n"
      "Articles the register holds that the file does not are listed, and emptied with --prune\n"
      "where the model can. The summary says how many articles were new, changed, unchanged and\n"
      "pruned, and the time.\n"
      "The file is checked whole first, as by goods load."));
  tool.on(cmd, [&tool, args] { return RunSync(tool, *args); }, Registers::Several);
}

}  // namespace ekvocli
