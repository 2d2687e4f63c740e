// ekvo goods sync FILE: programs only the articles whose programmed fields
// differ from what the register holds, using the goods journal.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "EkvoLink.h"
#include "cli/commands/commands.h"
#include "cli/journal.h"
#include "cli/sync_plan.h"
#include "ekvo/errors.h"
#include "ekvo/models.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

// Keys of articles not in the file that a message lists before "...".
constexpr size_t kListedKeys = 20;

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

// One article read back by its goods key: nothing when the register has no
// such article; failed set when the read failed for another reason.
std::optional<GoodsRow> ReadByKey(LinkSession& session, int64_t key, bool& failed, LinkError& error) {
  failed = false;
  const ModelRules& rules = session.rules();
  int32_t artic = 0, dep = 0, tax = 0;
  Bstr code, name;
  double price = 0, quantity = 0, soldQty = 0, soldSum = 0, paidQty = 0, paidSum = 0;
  uint8_t single = 0;
  uint8_t ok = 0;
  if (rules.family == Family::Binary700) {
    // Model 700.01 reads its goods base by position; the look-up finds an
    // article by its number.
    double d[4] = {};
    uint8_t weight = 0, control = 0;
    artic = static_cast<int32_t>(key);
    ok = ArtCode700_01(&artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &soldQty, &soldSum, &paidQty,
                       &paidSum, &d[0], &d[1], &d[2], &d[3], &weight, &single, &control);
  } else {
    const Bstr number(std::to_string(key));
    ok = GetGoods(number.get(), 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &soldQty, &soldSum,
                  &paidQty, &paidSum, &single);
    if (rules.family == Family::Keys) artic = static_cast<int32_t>(key);
  }
  if (ok == 0) {
    error = session.error();
    // 700.01: 17 no such article; 800.02: 10 no article with that code; a
    // keyboard register refuses a number beyond its capacity.
    const int code = std::atoi(error.code.c_str());
    const bool missing = (rules.family == Family::Binary700 && code == ekvo::err::kResult700NotFound) ||
                         (rules.family == Family::Binary800 && code == ekvo::err::kResult800NoSuchCode) ||
                         (rules.family == Family::Keys && code == ekvo::err::kKeyArticleRead);
    failed = !missing;
    return std::nullopt;
  }
  return ArticleRow(artic, code.utf8(), name.utf8(), price, quantity, dep, tax, single != 0);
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

// Reads three articles back before the journal is trusted: the journal's
// first and last, and the first the file would send. Nothing when the
// register holds them as the journal says; otherwise what differs. A goods
// base that another program deleted shows at once; a single article changed
// behind the journal's back needs --verify.
//
// The first article to send is the one a cut-off sync was sending when it
// stopped: when the register holds it as the file has it (it took it, the
// journal had not recorded it yet) it goes into taken, and is no sign of
// another program.
std::optional<std::string> SpotCheck(LinkSession& session, const KnownGoods& known, const KnownGoods& inFile,
                                     std::optional<int64_t> firstToSend, KnownGoods& taken, bool& failed,
                                     LinkError& error) {
  failed = false;
  if (known.empty()) return std::nullopt;
  std::vector<int64_t> chosen = {known.begin()->first, known.rbegin()->first};
  if (firstToSend) chosen.push_back(*firstToSend);
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  const ModelRules& rules = session.rules();
  for (int64_t key : chosen) {
    const std::optional<GoodsRow> row = ReadByKey(session, key, failed, error);
    if (failed) return std::nullopt;
    const auto journal = known.find(key);
    if (!row) {
      if (journal == known.end()) continue;  // not sent yet, as the journal says
      return fmt::format("{} is not on the register", KeyName(rules, key));
    }
    const ArticleFields held = KeptFields(*row, rules);
    if (journal != known.end() && held == journal->second) continue;
    if (const auto f = inFile.find(key); f != inFile.end() && f->second == held) {
      taken[key] = held;
      continue;
    }
    return fmt::format("{} on the register is not what the journal recorded", KeyName(rules, key));
  }
  return std::nullopt;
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
      const LinkError e = session.error();
      Fail("cannot read the register's factory number, which names it in the journal: " + e.summary());
      if (!e.text.empty()) std::fprintf(stderr, "%s", e.text.c_str());
      return kFailed;
    }
  }

  try {
    std::optional<RegisterRecord> record = journal->findRegister(identity);
    if (!record && !a.dryRun) record = journal->registerRecord(identity);
    const int64_t registerId = record ? record->id : 0;

    // What the register holds: the journal, when it holds the whole goods
    // base and a spot check agrees; else what the register reads back.
    KnownGoods holds;
    bool readBack = !record || !record->complete || a.verify;
    if (record) holds = journal->articles(registerId);
    if (!readBack && !a.full) {
      bool failed = false;
      LinkError error;
      KnownGoods inFile, taken;
      for (const GoodsRow& row : file.rows) inFile[GoodsKey(row, rules)] = KeptFields(row, rules);
      std::optional<int64_t> firstToSend;
      if (const std::vector<size_t> send = PlanSync(file.rows, holds, rules).toProgram(false); !send.empty()) {
        firstToSend = GoodsKey(file.rows[send.front()], rules);
      }
      const std::optional<std::string> differs =
          SpotCheck(session, holds, inFile, firstToSend, taken, failed, error);
      if (failed) {
        Fail("reading an article back failed: " + error.summary());
        if (!error.text.empty()) std::fprintf(stderr, "%s", error.text.c_str());
        return kFailed;
      }
      if (differs) {
        Note(fmt::format("{}: the goods base was deleted or changed by another program; reading it back", *differs));
        readBack = true;
      } else {
        for (const auto& [key, fields] : taken) {
          holds[key] = fields;
          if (!a.dryRun) journal->programmed(registerId, key, fields);
        }
      }
    }
    if (readBack && !(a.full && !a.verify)) {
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
      holds.clear();
      for (const GoodsRow& row : read.rows) holds[GoodsKey(row, rules)] = KeptFields(row, rules);
      if (!a.dryRun) journal->replaceArticles(registerId, holds);
    }

    const SyncPlan plan = PlanSync(file.rows, holds, rules);
    const std::vector<size_t> send = plan.toProgram(a.full);
    const auto fresh = static_cast<int64_t>(plan.fresh.size());
    const auto changed = static_cast<int64_t>(plan.changed.size());
    const auto unchanged = static_cast<int64_t>(plan.unchanged.size());
    const auto gone = static_cast<int64_t>(plan.gone.size());
    const std::string where = fmt::format("model {}, port {}", so.model, session.options().port);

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
      return 0;
    }

    std::vector<GoodsRow> rows;
    rows.reserve(send.size());
    for (size_t i : send) rows.push_back(file.rows[i]);
    int64_t sent = 0;
    {
      ProgressLine progress(!a.noProgress);
      const LoadResult result = LoadGoods(
          session, rows, false, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); },
          [&](const GoodsRow& row) {
            journal->programmed(registerId, GoodsKey(row, rules), KeptFields(row, rules));
            ++sent;
          });
      progress.finish();
      if (!result.ok) {
        Fail(result.failure + "\nthe journal holds every article the register took: running the same sync again "
                              "sends only what is still missing");
        return kFailed;
      }
    }
    if (a.full) journal->setComplete(registerId, true);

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
      ProgressLine progress(!a.noProgress);
      const LoadResult result = LoadGoods(
          session, blanks, false, [&](int64_t done, std::optional<int64_t> total) { progress(done, total); },
          [&](const GoodsRow& row) {
            journal->forget(registerId, row.article);
            ++pruned;
          });
      progress.finish();
      if (!result.ok) {
        Fail(fmt::format("emptying the articles not in the file failed after {}: {}", pruned, result.failure));
        return kFailed;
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
    return 0;
  } catch (const JournalError& e) {
    Fail(fmt::format("{}\nwhat the register took and the journal did not record is sent again by the next sync",
                     e.what()));
    return kFailed;
  }
}

}  // namespace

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
      "article the register took with the fields programmed, each as soon as the register took it.\n"
      "A sync sends only the new and the changed articles of the file; running the same file again\n"
      "sends nothing, and a sync that was cut off (the line died, the process was stopped) resumes\n"
      "where it stopped. The first sync of a register, and --verify, read its goods base back first\n"
      "(a keyboard register: every article number up to its capacity; --full programs the whole\n"
      "file instead of reading). A few articles are read back on every sync, so a goods base\n"
      "deleted or changed by another program (goods delete, another register on the port) is\n"
      "noticed and read back; a single article changed behind the journal's back needs --verify.\n"
      "Articles the register holds that the file does not are listed, and emptied with --prune\n"
      "where the model can. The summary says how many articles were new, changed, unchanged and\n"
      "pruned, and the time.\n"
      "The file is checked whole first, as by goods load.");
  tool.on(cmd, [&tool, args] { return RunSync(tool.session, *args); });
}

}  // namespace ekvocli
