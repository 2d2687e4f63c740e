// ekvo goods sync FILE: programs only the articles whose programmed fields
// differ from what the register holds, using the goods journal.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>

#include "EkvoLink.h"
#include "cli/commands/commands.h"
#include "cli/journal.h"
#include "cli/stop.h"
#include "cli/sync_plan.h"
#include "ekvo/errors.h"
#include "ekvo/models.h"
#include "ekvo/ports.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

// Keys of articles not in the file that a message lists before "...".
constexpr size_t kListedKeys = 20;

// Articles read back at random on every sync, besides the first and the
// last (see SampleKeys).
constexpr size_t kSampleArticles = 6;

using Bstr = automation::OwnedBstr;
using Clock = std::chrono::steady_clock;

struct SyncArgs {
  std::string file;
  std::string db;
  bool verify = false;
  bool full = false;
  bool prune = false;
  bool dryRun = false;
  bool noProgress = false;
  bool transliterate = false;
};

void Fail(const std::string& message) { ekvocli::Fail("goods sync", message); }
void Note(const std::string& message) { std::fprintf(stderr, "ekvo: goods sync: note: %s\n", message.c_str()); }

std::string Count(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string Duration(double seconds) {
  if (seconds < 60) return fmt::format("{:.1f} s", seconds);
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 3600) return fmt::format("{}:{:02}", whole / 60, whole % 60);
  return fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60);
}

// Whether the model empties one article when it is programmed blank.
bool EmptiesOneArticle(const ModelRules& rules) {
  const ekvo::ModelRow* row = ekvo::FindModel(rules.model);
  return row != nullptr && row->emptiesArticleByProgramming();
}

void PrintRefusal(const std::string& file, const std::vector<std::string>& errors) {
  Fail(fmt::format("{} refused, nothing was sent to the register ({}):", file,
                   Count(static_cast<int64_t>(errors.size()), "problem", "problems")));
  for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
}

std::string KeyName(const ModelRules& rules, int64_t key) {
  return fmt::format("{} {}", rules.keyedByCode ? "goods code" : "article", key);
}

std::string KeyList(const std::vector<int64_t>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size() && i < kListedKeys; ++i) out += (i == 0 ? "" : ", ") + std::to_string(keys[i]);
  if (keys.size() > kListedKeys) out += ", ...";
  return out;
}

void PrintLinkFailure(const std::string& what, const LinkError& error) {
  Fail(what + ": " + error.summary());
  if (!error.text.empty()) std::fprintf(stderr, "%s", error.text.c_str());
}

// The articles a sync reads back before it trusts the journal: the
// journal's first and last, and kSampleArticles more at random, which
// another program's load cannot foresee. A base replaced behind the
// journal's back in which a share f of the journal's articles differ goes
// unnoticed with a chance of at most (1 - f)^kSampleArticles.
std::vector<int64_t> SampleKeys(const KnownGoods& known) {
  std::vector<int64_t> keys;
  keys.reserve(known.size());
  for (const auto& entry : known) keys.push_back(entry.first);
  if (keys.size() <= kSampleArticles + 2) return keys;
  std::vector<int64_t> chosen = {keys.front(), keys.back()};
  std::vector<int64_t> middle(keys.begin() + 1, keys.end() - 1);
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::sample(middle.begin(), middle.end(), std::back_inserter(chosen), kSampleArticles, random);
  std::sort(chosen.begin(), chosen.end());
  return chosen;
}

// Reads the sample back. Nothing when the register holds every article of
// it as the journal says; otherwise what differs.
std::optional<std::string> SampleCheck(LinkSession& session, const KnownGoods& known, const std::vector<int64_t>& keys,
                                       bool& failed, LinkError& error) {
  const ModelRules& rules = session.rules();
  for (int64_t key : keys) {
    const std::optional<GoodsRow> row = ReadByKey(session, key, failed, error);
    if (failed) return std::nullopt;
    if (!row) return fmt::format("{} is not on the register", KeyName(rules, key));
    if (!(KeptFields(*row, rules) == known.at(key))) {
      return fmt::format("{} on the register is not what the journal recorded", KeyName(rules, key));
    }
  }
  return std::nullopt;
}

// The run of several registers this process is one of (set by the process
// that started it), and the port as the journal names it to the others.
std::string RunOfSeveral() {
  const char* run = std::getenv("EKVO_RUN");
  return run != nullptr ? run : "";
}

int RunSync(const SessionOptions& so, const SyncArgs& a) {
  const auto started = Clock::now();
  const ModelRules* known = RulesFor(so.model);
  if (known == nullptr) {
    Fail(fmt::format("unknown model \"{}\"", so.model));
    return kUsage;
  }
  if (a.prune && !EmptiesOneArticle(*known)) {
    Fail(fmt::format("--prune: model {} cannot empty a single article; 'ekvo goods delete' empties the whole goods "
                     "base, and a sync after it programs the file again",
                     so.model));
    return kUsage;
  }
  std::string text, why;
  if (!ReadWholeFile(a.file, text, why)) {
    Fail(why);
    return kFailed;
  }
  // The whole file is checked before anything is sent. Keyboard registers
  // may take 18-digit codes; whether this one does is asked below.
  ModelRules rules = *known;
  if (rules.family == Family::Keys) rules.codeMax = kLongCodeMax;
  const NameKeys names = a.transliterate ? NameKeys::Transliterate : NameKeys::Refuse;
  GoodsFile file = ReadGoodsFile(text, &rules, names);
  if (!file.errors.empty()) {
    PrintRefusal(a.file, file.errors);
    return kFailed;
  }
  for (const std::string& note : file.notes) Note(note);

  const std::string dbPath = a.db.empty() ? DefaultJournalPath() : a.db;
  if (dbPath.empty()) {
    Fail("no folder for the journal: neither XDG_STATE_HOME nor HOME is set; give --db FILE");
    return kUsage;
  }
  std::unique_ptr<Journal> journal;
  try {
    journal = std::make_unique<Journal>(dbPath);
  } catch (const JournalError& e) {
    Fail(e.what());
    return kFailed;
  }
  if (!journal->movedAside().empty()) {
    Note(fmt::format("the journal {} was damaged: it was moved to {} and a new one started, which reads the "
                     "register back",
                     dbPath, journal->movedAside()));
  }

  LinkSession session;
  if (!session.open(so)) {
    Fail(session.openFailure());
    return kFailed;
  }
  if (!CheckCodesOfRegister(text, names, *known, rules, file)) {
    PrintRefusal(a.file, file.errors);
    return kFailed;
  }

  // Which register this is.
  RegisterIdentity identity{session.options().model, {}};
  {
    Bstr number;
    GetEcrNumber(number.out());
    identity.factoryNumber = std::string(TrimRight(number.utf8()));
    if (identity.factoryNumber.empty()) {
      PrintLinkFailure("cannot read the register's factory number, which names it in the journal", session.error());
      return kFailed;
    }
  }
  const std::string device = JournalDevice(session.options().port);

  try {
    // Two registers that report one identity would share one record: one
    // run that meets it on two ports cannot tell them apart.
    if (const std::string run = RunOfSeveral(); !run.empty()) {
      const int port = session.options().port;
      if (const auto other = journal->claimInRun(run, identity, std::to_string(port))) {
        const int otherPort = std::atoi(other->c_str());
        Fail(fmt::format("port {} and port {} both report model {}, factory number {}: the journal cannot tell them "
                         "apart, and nothing was sent to port {}; give each register its own factory number",
                         std::min(port, otherPort), std::max(port, otherPort), identity.model,
                         identity.factoryNumber, port));
        return kFailed;
      }
    }

    std::optional<RegisterRecord> record = journal->findRegister(identity);
    if (!record && !a.dryRun) record = journal->registerRecord(identity);
    const int64_t registerId = record ? record->id : 0;

    // What the register holds: the journal, when it holds the whole goods
    // base and the articles read back agree; else what the register reads
    // back.
    KnownGoods holds;
    if (record) holds = journal->articles(registerId);
    bool readBack = !record || !record->complete || a.verify;
    std::string checked;

    // Another ekvo command wrote to this port's register since.
    if (const auto mark = journal->takePortMark(device, !a.dryRun)) {
      if (*mark == Journal::PortMark::Emptied) {
        Note("the goods base was deleted by ekvo goods delete since the last sync");
        holds.clear();
        if (!a.dryRun) journal->replaceArticles(registerId, holds);
        readBack = a.verify;
        checked = "the goods base was deleted by ekvo goods delete";
      } else if (!readBack) {
        Note("another ekvo command (goods load, goods delete) wrote to the register on this port since the last "
             "sync: reading its goods base back");
        readBack = true;
      }
    }

    // Articles a sync sent without learning whether the register took them
    // (it was killed, or could not write the journal): read back first.
    int64_t settled = 0;
    if (record && !readBack) {
      for (int64_t key : journal->pending(registerId)) {
        bool failed = false;
        LinkError error;
        const std::optional<GoodsRow> held = ReadByKey(session, key, failed, error);
        if (failed) {
          PrintLinkFailure(fmt::format("reading {} back failed", KeyName(rules, key)), error);
          return kFailed;
        }
        if (held) {
          holds[key] = KeptFields(*held, rules);
          if (!a.dryRun) journal->programmed(registerId, key, holds[key]);
        } else {
          holds.erase(key);
          if (!a.dryRun) journal->forget(registerId, key);
        }
        ++settled;
      }
    }

    if (!readBack && !a.full) {
      bool failed = false;
      LinkError error;
      const std::vector<int64_t> sample = SampleKeys(holds);
      const std::optional<std::string> differs = SampleCheck(session, holds, sample, failed, error);
      if (failed) {
        PrintLinkFailure("reading an article back failed", error);
        return kFailed;
      }
      if (differs) {
        Note(fmt::format("{}: the goods base was deleted or changed by another program; reading it back", *differs));
        readBack = true;
      } else if (!sample.empty()) {
        checked = sample.size() == holds.size()
                      ? fmt::format("all {} read back as the journal has them",
                                    Count(static_cast<int64_t>(sample.size()), "article", "articles"))
                      : fmt::format("{} read back as the journal has them (the first, the last and {} at random)",
                                    Count(static_cast<int64_t>(sample.size()), "article", "articles"),
                                    sample.size() - 2);
      }
    }
    // --full programs every article anyway: it reads back only to know what
    // --prune empties. Only a read-back makes the journal whole.
    if (readBack && (!a.full || a.verify || a.prune)) {
      if (!record || !record->complete) {
        Note(fmt::format("the journal has not seen this register (model {}, factory number {}) whole: reading its "
                         "goods base back",
                         identity.model, identity.factoryNumber));
      }
      ProgressLine progress(!a.noProgress);
      WalkOptions walk;
      walk.probeTotal = progress.enabled();
      const WalkResult read =
          WalkGoods(session, walk, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); });
      progress.finish();
      if (!read.ok) {
        Fail(read.failure + "\nnothing was sent; the journal is as it was");
        return kFailed;
      }
      if (StopSignal() != 0) {
        Fail(fmt::format("stopped by {} while reading the goods base back: nothing was sent; the journal is as it "
                         "was",
                         StopSignalName()));
        return StopStatus();
      }
      holds.clear();
      for (const GoodsRow& row : read.rows) holds[GoodsKey(row, rules)] = KeptFields(row, rules);
      if (!a.dryRun) journal->replaceArticles(registerId, holds);
      checked = fmt::format("the whole goods base read back ({})",
                            Count(static_cast<int64_t>(holds.size()), "article", "articles"));
    }
    if (settled > 0) {
      checked += fmt::format("{}{} that a sync which stopped had sent read back", checked.empty() ? "" : "; ",
                             Count(settled, "article", "articles"));
    }

    const SyncPlan plan = PlanSync(file.rows, holds, rules);
    const std::vector<size_t> send = plan.toProgram(a.full);
    const auto fresh = static_cast<int64_t>(plan.fresh.size());
    const auto changed = static_cast<int64_t>(plan.changed.size());
    const auto unchanged = static_cast<int64_t>(plan.unchanged.size());
    const auto gone = static_cast<int64_t>(plan.gone.size());
    const std::string where = fmt::format("model {}, port {}", so.model, session.options().port);
    auto printChecked = [&] {
      if (!checked.empty()) std::printf("checked: %s\n", checked.c_str());
    };

    if (a.dryRun) {
      if (gone > 0) {
        Note(fmt::format("{} not in the file: {}", Count(gone, "article on the register is", "articles on the register are"),
                         KeyList(plan.gone)));
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      std::printf("dry run: %lld new, %lld changed, %lld unchanged, %lld to prune; %s would be sent, nothing was "
                  "sent (%s, %s)\n",
                  static_cast<long long>(fresh), static_cast<long long>(changed), static_cast<long long>(unchanged),
                  static_cast<long long>(a.prune ? gone : 0),
                  Count(static_cast<int64_t>(send.size()) + (a.prune ? gone : 0), "article", "articles").c_str(),
                  where.c_str(), Duration(seconds).c_str());
      printChecked();
      return 0;
    }

    // Each article is recorded as pending before it is sent, and as the
    // register holds it once it took it.
    std::vector<GoodsRow> rows;
    rows.reserve(send.size());
    for (size_t i : send) rows.push_back(file.rows[i]);
    int64_t sent = 0;
    LoadHooks hooks;
    hooks.sending = [&](const GoodsRow& row) { journal->intend(registerId, GoodsKey(row, rules)); };
    hooks.taken = [&](const GoodsRow& row) {
      journal->programmed(registerId, GoodsKey(row, rules), KeptFields(row, rules));
      ++sent;
    };
    hooks.differs = [&](const GoodsRow& row, const std::optional<GoodsRow>& held) {
      // What reading back found is what the register holds; an article
      // that could not be read stays pending for the next sync.
      if (held) journal->programmed(registerId, GoodsKey(row, rules), KeptFields(*held, rules));
    };
    const std::string again =
        "the journal holds every article the register took: running the same sync again sends only what is "
        "still missing";
    {
      ProgressLine progress(!a.noProgress);
      const LoadResult result = LoadGoods(
          session, rows, false, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); }, hooks);
      progress.finish();
      if (!result.ok) {
        Fail(result.failure + "\n" + again);
        if (!result.detail.empty()) std::fprintf(stderr, "%s", result.detail.c_str());
        return result.stopped ? StopStatus() : kFailed;
      }
    }

    int64_t pruned = 0;
    if (gone > 0 && a.prune) {
      // A keyboard register's article is emptied by programming it blank.
      std::vector<GoodsRow> blanks;
      for (int64_t key : plan.gone) {
        GoodsRow blank;
        blank.article = key;
        blank.name = " ";
        blank.department = 1;
        blanks.push_back(blank);
      }
      LoadHooks emptying;
      emptying.sending = hooks.sending;
      emptying.taken = [&](const GoodsRow& row) {
        journal->forget(registerId, row.article);
        ++pruned;
      };
      ProgressLine progress(!a.noProgress);
      const LoadResult result = LoadGoods(
          session, blanks, false, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); },
          emptying);
      progress.finish();
      if (!result.ok) {
        Fail(fmt::format("emptying the articles not in the file failed after {}: {}\n{}", pruned, result.failure,
                         again));
        if (!result.detail.empty()) std::fprintf(stderr, "%s", result.detail.c_str());
        return result.stopped ? StopStatus() : kFailed;
      }
    } else if (gone > 0) {
      Note(fmt::format("{} not in the file: {} ({})",
                       Count(gone, "article on the register is", "articles on the register are"), KeyList(plan.gone),
                       EmptiesOneArticle(rules) ? "--prune empties them"
                                                : "this model cannot empty a single article; 'ekvo goods delete' "
                                                  "and a sync empty the whole base and program the file"));
    }

    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%lld new, %lld changed, %lld unchanged, %lld pruned; %s sent in %s (%s)\n",
                static_cast<long long>(fresh), static_cast<long long>(changed), static_cast<long long>(unchanged),
                static_cast<long long>(pruned), Count(sent + pruned, "article", "articles").c_str(),
                Duration(seconds).c_str(), where.c_str());
    printChecked();
    return 0;
  } catch (const JournalError& e) {
    Fail(fmt::format("{}\nnothing more was sent; the next sync reads back what the journal could not record",
                     e.what()));
    return kFailed;
  }
}

}  // namespace

std::string JournalDevice(int port) {
  // A port on the network is known by its URL.
  if (std::string url = ekvo::PortUrlText(port); !url.empty()) return url;
  const std::string path = ekvo::PortDevicePath(port);
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

void MarkPortInJournal(const std::string& db, int port, bool emptied, const char* command) {
  const std::string path = db.empty() ? DefaultJournalPath() : db;
  // No journal, no sync that could trust it.
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return;
  try {
    Journal journal(path);
    journal.markPort(JournalDevice(port), emptied ? Journal::PortMark::Emptied : Journal::PortMark::Unknown);
  } catch (const JournalError& e) {
    std::fprintf(stderr, "ekvo: %s: note: %s; run the next goods sync of this register with --verify\n", command,
                 e.what());
  }
}

void AddJournalOption(CLI::App* cmd, std::string& db) {
  cmd->add_option("--db", db,
                  "the goods journal of goods sync (default ${XDG_STATE_HOME:-~/.local/state}/ekvo/goods.db), told "
                  "that the goods base changed");
}

void AddGoodsSync(CLI::App& app, Tool& tool) {
  auto args = std::make_shared<SyncArgs>();
  CLI::App* cmd = GoodsGroup(app)->add_subcommand(
      "sync", "programs only the articles of a CSV goods file that the register does not hold as the file has them");
  cmd->add_option("FILE", args->file, "the goods file (CSV, UTF-8); - reads standard input")->required();
  cmd->add_option("--db", args->db, "the journal (default ${XDG_STATE_HOME:-~/.local/state}/ekvo/goods.db)");
  cmd->add_flag("--verify", args->verify, "read the register's goods base back first and trust only what it read");
  cmd->add_flag("--full", args->full, "program every article of the file and rebuild the journal");
  cmd->add_flag("--prune", args->prune,
                "empty the register's articles that the file does not have (keyboard models; the binary models "
                "can only delete the whole goods base)");
  cmd->add_flag("--dry-run", args->dryRun, "say what would be sent and send nothing (reads the register)");
  cmd->add_flag("--no-progress", args->noProgress, "no progress line on standard error");
  cmd->add_flag("--transliterate", args->transliterate,
                "keyboard models: type a name's characters their keys lack in a natural form they have "
                "(ё as Е, «» as \", – as -) instead of refusing the file; says how many names it changed");
  cmd->footer(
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
      "journal whole). Every sync reads the journal's first and last article and 6 more at random\n"
      "back (the line 'checked:' says what it read), so a goods base deleted or replaced by another\n"
      "program is noticed and read back; a single article changed behind the journal's back needs\n"
      "--verify. ekvo goods load and goods delete tell the journal, so the next sync does not trust\n"
      "what it recorded before. Ctrl-C stops after the article under way.\n"
      "Articles the register holds that the file does not are listed, and emptied with --prune\n"
      "where the model can. The summary says how many articles were new, changed, unchanged and\n"
      "pruned, and the time.\n"
      "The file is checked whole first, as by goods load.");
  tool.on(cmd, [&tool, args] { return RunSync(tool.session, *args); });
}

}  // namespace ekvocli
