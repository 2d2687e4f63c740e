#include "goods/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <random>
#include <vector>

#include "EkvoLink.h"
#include "ekvo/language_format.h"
#include "ekvo/models.h"
#include "goods/stop.h"
#include "goods/sync_plan.h"
#include "goodsfile/text.h"

namespace ekvo::goods {

namespace {

// Keys of articles not in the file that a note lists before "...".
constexpr size_t kListedKeys = 20;

// Articles read back at random on every sync, besides the first and the
// last (see SampleKeys).
// Two: each read of an article costs about as much line time as programming
// one, and a sync of a 1 % change must stay within 1.5 times the share of
// the line time that a full load takes (bench/sync).
constexpr size_t kSampleArticles = 2;

using Bstr = automation::OwnedBstr;

std::string KeyName(const ModelRules& rules, int64_t key) {
  return rules.keyedByCode ? ekvo::trf("goods code {}", key) : ekvo::trf("article {}", key);
}

std::string KeyList(const std::vector<int64_t>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size() && i < kListedKeys; ++i) out += (i == 0 ? "" : ", ") + std::to_string(keys[i]);
  if (keys.size() > kListedKeys) out += ", ...";
  return out;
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
    if (!row) return ekvo::trf("{} is not on the register", KeyName(rules, key));
    if (!(KeptFields(*row, rules) == known.at(key))) {
      return ekvo::trf("{} on the register is not what the journal recorded", KeyName(rules, key));
    }
  }
  return std::nullopt;
}

// A stage with progress, ended on every way out (a journal that fails
// throws through the load).
class Stage {
 public:
  Stage(SyncObserver& observer, SyncStage stage) : observer_(observer) { observer_.begin(stage); }
  ~Stage() { finish(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  void finish() {
    if (open_) observer_.end();
    open_ = false;
  }
  Progress progress() {
    return [this](int64_t done, std::optional<int64_t> total) { observer_.progress(done, total); };
  }

 private:
  SyncObserver& observer_;
  bool open_ = true;
};

SyncResult Failed(SyncResult result, std::string failure, std::string advice = {}, std::string detail = {}) {
  result.ok = false;
  result.failure = std::move(failure);
  result.advice = std::move(advice);
  result.detail = std::move(detail);
  return result;
}

SyncResult LinkFailed(const std::string& what, const LinkError& error) {
  return Failed({}, what + ": " + error.summary(), {}, error.text);
}

}  // namespace

bool EmptiesOneArticle(const ModelRules& rules) {
  const ekvo::ModelRow* row = ekvo::FindModel(rules.model);
  return row != nullptr && row->emptiesArticleByProgramming();
}

SyncResult SyncGoods(LinkSession& session, Journal& journal, const GoodsFile& file, const SyncOptions& a,
                     SyncObserver& observer) {
  const ModelRules& rules = session.rules();
  SyncResult result;

  // Which register this is.
  RegisterIdentity identity{session.options().model, {}};
  {
    Bstr number;
    GetEcrNumber(number.out());
    identity.factoryNumber = std::string(TrimRight(number.utf8()));
    if (identity.factoryNumber.empty()) {
      return LinkFailed("cannot read the register's factory number, which names it in the journal", session.error());
    }
  }
  const std::string device = JournalDevice(session.options().port);

  try {
    // Two registers that report one identity would share one record: one
    // run that meets it on two ports cannot tell them apart.
    if (!a.run.empty()) {
      const int port = session.options().port;
      if (const auto other = journal.claimInRun(a.run, identity, std::to_string(port))) {
        const int otherPort = std::atoi(other->c_str());
        return Failed(result, fmt::format("port {} and port {} both report model {}, factory number {}: the journal "
                                          "cannot tell them apart, and nothing was sent to port {}; give each "
                                          "register its own factory number",
                                          std::min(port, otherPort), std::max(port, otherPort), identity.model,
                                          identity.factoryNumber, port));
      }
    }

    std::optional<RegisterRecord> record = journal.findRegister(identity);
    if (!record && !a.dryRun) record = journal.registerRecord(identity);
    const int64_t registerId = record ? record->id : 0;

    // What the register holds: the journal, when it holds the whole goods
    // base and the articles read back agree; else what the register reads
    // back.
    KnownGoods holds;
    if (record) holds = journal.articles(registerId);
    bool readBack = !record || !record->complete || a.verify;
    std::string checked;

    // Another ekvo command wrote to this port's register since. The mark
    // goes only once the journal says what it means (the base emptied, or
    // the record no longer whole), so a sync cut off after this still
    // does not trust what the journal held before.
    if (const auto mark = journal.takePortMark(device, false)) {
      if (*mark == Journal::PortMark::Emptied) {
        observer.note(ekvo::tr("the goods base was deleted by ekvo goods delete since the last sync"));
        holds.clear();
        if (!a.dryRun) journal.replaceArticles(registerId, holds);
        readBack = a.verify;
        checked = ekvo::tr("the goods base was deleted by ekvo goods delete");
      } else {
        if (!readBack) {
          observer.note(
              ekvo::tr("another ekvo command (goods load, goods delete) wrote to the register on this port since the "
                       "last sync: reading its goods base back"));
        }
        if (!a.dryRun) journal.setComplete(registerId, false);
        readBack = true;
      }
      if (!a.dryRun) journal.takePortMark(device, true);
    }

    // Articles a sync sent without learning whether the register took them
    // (it was killed, or could not write the journal): read back first.
    int64_t settled = 0;
    if (record && !readBack) {
      for (int64_t key : journal.pending(registerId)) {
        bool failed = false;
        LinkError error;
        const std::optional<GoodsRow> held = ReadByKey(session, key, failed, error);
        if (failed) return LinkFailed(ekvo::trf("reading {} back failed", KeyName(rules, key)), error);
        if (held) {
          holds[key] = KeptFields(*held, rules);
          if (!a.dryRun) journal.programmed(registerId, key, holds[key]);
        } else {
          holds.erase(key);
          if (!a.dryRun) journal.forget(registerId, key);
        }
        ++settled;
      }
    }

    if (!readBack && !a.full) {
      bool failed = false;
      LinkError error;
      const std::vector<int64_t> sample = SampleKeys(holds);
      const std::optional<std::string> differs = SampleCheck(session, holds, sample, failed, error);
      if (failed) return LinkFailed(ekvo::tr("reading an article back failed"), error);
      if (differs) {
        observer.note(
            ekvo::trf("{}: the goods base was deleted or changed by another program; reading it back", *differs));
        readBack = true;
      } else if (!sample.empty()) {
        checked = sample.size() == holds.size()
                      ? ekvo::trf("all {} read back as the journal has them",
                                  Counted(static_cast<int64_t>(sample.size()), "article", "articles"))
                      : ekvo::trf("{} read back as the journal has them (the first, the last and {} at random)",
                                  Counted(static_cast<int64_t>(sample.size()), "article", "articles"),
                                  sample.size() - 2);
      }
    }
    // --full programs every article anyway: it reads back only to know what
    // --prune empties. Only a read-back makes the journal whole.
    if (readBack && (!a.full || a.verify || a.prune)) {
      if (!record || !record->complete) {
        observer.note(ekvo::trf("the journal has not seen this register (model {}, factory number {}) whole: "
                                "reading its goods base back",
                                identity.model, identity.factoryNumber));
      }
      WalkResult read;
      {
        Stage stage(observer, SyncStage::ReadBack);
        WalkOptions walk;
        walk.probeTotal = a.probeTotal;
        read = WalkGoods(session, walk, stage.progress());
      }
      if (!read.ok) return Failed(result, read.failure, "nothing was sent; the journal is as it was");
      if (StopSignal() != 0) {
        result.stopped = true;
        return Failed(result, fmt::format("stopped by {} while reading the goods base back: nothing was sent; the "
                                          "journal is as it was",
                                          StopSignalName()));
      }
      holds.clear();
      for (const GoodsRow& row : read.rows) holds[GoodsKey(row, rules)] = KeptFields(row, rules);
      if (!a.dryRun) journal.replaceArticles(registerId, holds);
      checked = ekvo::trf("the whole goods base read back ({})",
                          Counted(static_cast<int64_t>(holds.size()), "article", "articles"));
    }
    if (settled > 0) {
      checked += (checked.empty() ? "" : "; ") +
                 ekvo::trf("{} that a sync which stopped had sent read back", Counted(settled, "article", "articles"));
    }

    const SyncPlan plan = PlanSync(file.rows, holds, rules);
    const std::vector<size_t> send = plan.toProgram(a.full);
    result.fresh = static_cast<int64_t>(plan.fresh.size());
    result.changed = static_cast<int64_t>(plan.changed.size());
    result.unchanged = static_cast<int64_t>(plan.unchanged.size());
    result.gone = static_cast<int64_t>(plan.gone.size());
    result.toSend = static_cast<int64_t>(send.size());
    const int64_t gone = result.gone;

    if (a.dryRun) {
      if (gone > 0) {
        observer.note(ekvo::trfn("{} article on the register is not in the file: {}",
                                 "{} articles on the register are not in the file: {}", gone, gone,
                                 KeyList(plan.gone)));
      }
      if (!checked.empty()) observer.checked(checked);
      return result;
    }

    // Each article is recorded as pending before it is sent, and as the
    // register holds it once it took it.
    std::vector<GoodsRow> rows;
    rows.reserve(send.size());
    for (size_t i : send) rows.push_back(file.rows[i]);
    LoadHooks hooks;
    hooks.sending = [&](const GoodsRow& row) { journal.intend(registerId, GoodsKey(row, rules)); };
    hooks.taken = [&](const GoodsRow& row) {
      journal.programmed(registerId, GoodsKey(row, rules), KeptFields(row, rules));
      ++result.sent;
    };
    hooks.differs = [&](const GoodsRow& row, const std::optional<GoodsRow>& held) {
      // What reading back found is what the register holds; an article
      // that could not be read stays pending for the next sync.
      if (held) journal.programmed(registerId, GoodsKey(row, rules), KeptFields(*held, rules));
    };
    const std::string again =
        "the journal holds every article the register took: running the same sync again sends only what is "
        "still missing";
    {
      LoadResult load;
      {
        Stage stage(observer, SyncStage::Send);
        load = LoadGoods(session, rows, false, stage.progress(), hooks);
      }
      if (!load.ok) {
        result.stopped = load.stopped;
        return Failed(result, load.failure, again, load.detail);
      }
    }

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
        journal.forget(registerId, row.article);
        ++result.pruned;
      };
      LoadResult load;
      {
        Stage stage(observer, SyncStage::Prune);
        load = LoadGoods(session, blanks, false, stage.progress(), emptying);
      }
      if (!load.ok) {
        result.stopped = load.stopped;
        return Failed(result,
                      fmt::format("emptying the articles not in the file failed after {}: {}", result.pruned,
                                  load.failure),
                      again, load.detail);
      }
    } else if (gone > 0) {
      observer.note(ekvo::trfn("{} article on the register is not in the file: {} ({})",
                               "{} articles on the register are not in the file: {} ({})", gone, gone,
                               KeyList(plan.gone),
                               EmptiesOneArticle(rules)
                                   ? ekvo::tr("--prune empties them")
                                   : ekvo::tr("this model cannot empty a single article; 'ekvo goods delete' and a "
                                              "sync empty the whole base and program the file")));
    }
    if (!checked.empty()) observer.checked(checked);
    return result;
  } catch (const JournalError& e) {
    return Failed(result, e.what(), "nothing more was sent; the next sync reads back what the journal could not record");
  }
}

}  // namespace ekvo::goods
