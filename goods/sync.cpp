#include "goods/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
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

// One sync, step by step, in the order of the work: each step that can end
// the sync returns false with the result saying how.
class Sync {
 public:
  Sync(LinkSession& session, Journal& journal, const GoodsFile& file, const SyncOptions& options,
       SyncObserver& observer)
      : session_(session), journal_(journal), file_(file), a_(options), observer_(observer),
        rules_(session.rules()), device_(JournalDevice(session.options().port)) {}

  SyncResult run() {
    if (!identify()) return result_;
    try {
      if (!claimRun()) return result_;
      openRecord();
      takePortMark();
      if (!settlePending() || !checkSample() || !readBack()) return result_;
      plan();
      if (a_.dryRun) {
        result_.unlisted = plan_.gone;
        return result_;
      }
      if (send()) prune();
      return result_;
    } catch (const JournalError& e) {
      fail(e.what(), "nothing more was sent; the next sync reads back what the journal could not record");
      return result_;
    }
  }

 private:
  bool fail(std::string failure, std::string advice = {}, std::string detail = {}) {
    result_.ok = false;
    result_.failure = std::move(failure);
    result_.advice = std::move(advice);
    result_.detail = std::move(detail);
    return false;
  }
  bool linkFailed(const std::string& what, const LinkError& error) {
    result_ = {};
    return fail(what + ": " + error.summary(), {}, error.text);
  }

  // Which register this is.
  bool identify() {
    identity_ = {session_.options().model, {}};
    Bstr number;
    GetEcrNumber(number.out());
    identity_.factoryNumber = std::string(TrimRight(number.utf8()));
    if (identity_.factoryNumber.empty()) {
      return linkFailed("cannot read the register's factory number, which names it in the journal", session_.error());
    }
    return true;
  }

  // Two registers that report one identity would share one record: one
  // run that meets it on two ports cannot tell them apart.
  bool claimRun() {
    if (a_.run.empty()) return true;
    const int port = session_.options().port;
    if (const auto other = journal_.claimInRun(a_.run, identity_, std::to_string(port))) {
      const int otherPort = std::atoi(other->c_str());
      return fail(fmt::format("port {} and port {} both report model {}, factory number {}: the journal "
                              "cannot tell them apart, and nothing was sent to port {}; give each "
                              "register its own factory number",
                              std::min(port, otherPort), std::max(port, otherPort), identity_.model,
                              identity_.factoryNumber, port));
    }
    return true;
  }

  // What the register holds: the journal, when it holds the whole goods
  // base and the articles read back agree; else what the register reads
  // back.
  void openRecord() {
    record_ = journal_.findRegister(identity_);
    if (!record_ && !a_.dryRun) record_ = journal_.registerRecord(identity_);
    registerId_ = record_ ? record_->id : 0;
    if (record_) holds_ = journal_.articles(registerId_);
    readBack_ = !record_ || !record_->complete || a_.verify;
  }

  // Another ekvo command wrote to this port's register since. The mark
  // goes only once the journal says what it means (the base emptied, or
  // the record no longer whole), so a sync cut off after this still
  // does not trust what the journal held before.
  void takePortMark() {
    const auto mark = journal_.takePortMark(device_, false);
    if (!mark) return;
    if (*mark == Journal::PortMark::Emptied) {
      observer_.writtenSinceLastSync(*mark);
      holds_.clear();
      if (!a_.dryRun) journal_.replaceArticles(registerId_, holds_);
      readBack_ = a_.verify;
      result_.checked.kind = SyncCheck::Kind::Deleted;
    } else {
      if (!readBack_) observer_.writtenSinceLastSync(*mark);
      if (!a_.dryRun) journal_.setComplete(registerId_, false);
      readBack_ = true;
    }
    if (!a_.dryRun) journal_.takePortMark(device_, true);
  }

  // Articles a sync sent without learning whether the register took them
  // (it was killed, or could not write the journal): read back first.
  bool settlePending() {
    if (!record_ || readBack_) return true;
    for (int64_t key : journal_.pending(registerId_)) {
      bool failed = false;
      LinkError error;
      const std::optional<GoodsRow> held = ReadByKey(session_, key, failed, error);
      if (failed) return linkFailed(ekvo::trf("reading {} back failed", KeyName(rules_, key)), error);
      if (held) {
        holds_[key] = KeptFields(*held, rules_);
        if (!a_.dryRun) journal_.programmed(registerId_, key, holds_[key]);
      } else {
        holds_.erase(key);
        if (!a_.dryRun) journal_.forget(registerId_, key);
      }
      ++settled_;
    }
    return true;
  }

  bool checkSample() {
    if (readBack_ || a_.full) return true;
    bool failed = false;
    LinkError error;
    const std::vector<int64_t> sample = SampleKeys(holds_);
    const std::optional<std::string> differs = SampleCheck(session_, holds_, sample, failed, error);
    if (failed) return linkFailed(ekvo::tr("reading an article back failed"), error);
    if (differs) {
      observer_.note(
          ekvo::trf("{}: the goods base was deleted or changed by another program; reading it back", *differs));
      readBack_ = true;
    } else if (!sample.empty()) {
      result_.checked.kind = SyncCheck::Kind::Sample;
      result_.checked.articles = static_cast<int64_t>(sample.size());
      result_.checked.held = static_cast<int64_t>(holds_.size());
    }
    return true;
  }

  // --full programs every article anyway: it reads back only to know what
  // --prune empties. Only a read-back makes the journal whole.
  bool readBack() {
    if (readBack_ && (!a_.full || a_.verify || a_.prune)) {
      if (!record_ || !record_->complete) {
        observer_.note(ekvo::trf("the journal has not seen this register (model {}, factory number {}) whole: "
                                 "reading its goods base back",
                                 identity_.model, identity_.factoryNumber));
      }
      WalkResult read;
      {
        Stage stage(observer_, SyncStage::ReadBack);
        WalkOptions walk;
        walk.probeTotal = a_.probeTotal;
        walk.capacity = a_.capacity;
        read = WalkGoods(session_, walk, stage.progress());
      }
      if (!read.ok) return fail(read.failure, "nothing was sent; the journal is as it was");
      // Only the whole goods base makes the journal whole.
      if (read.stoppedBy != WalkResult::Bound::None) {
        return fail(fmt::format("the register holds articles beyond the capacity given ({}): the read-back would "
                                "not see them",
                                read.stoppedAt),
                    "nothing was sent; the journal is as it was (give the register's own capacity, or none)");
      }
      if (StopSignal() != 0) {
        result_.stopped = true;
        return fail(fmt::format("stopped by {} while reading the goods base back: nothing was sent; the "
                                "journal is as it was",
                                StopSignalName()));
      }
      holds_.clear();
      for (const GoodsRow& row : read.rows) holds_[GoodsKey(row, rules_)] = KeptFields(row, rules_);
      if (!a_.dryRun) journal_.replaceArticles(registerId_, holds_);
      result_.checked.kind = SyncCheck::Kind::WholeBase;
      result_.checked.articles = static_cast<int64_t>(holds_.size());
    }
    result_.checked.settled = settled_;
    return true;
  }

  void plan() {
    plan_ = PlanSync(file_.rows, holds_, rules_);
    send_ = plan_.toProgram(a_.full);
    result_.fresh = static_cast<int64_t>(plan_.fresh.size());
    result_.changed = static_cast<int64_t>(plan_.changed.size());
    result_.unchanged = static_cast<int64_t>(plan_.unchanged.size());
    result_.gone = static_cast<int64_t>(plan_.gone.size());
    result_.toSend = static_cast<int64_t>(send_.size());
  }

  // Each article is recorded as pending before it is sent, and as the
  // register holds it once it took it.
  bool send() {
    std::vector<GoodsRow> rows;
    rows.reserve(send_.size());
    for (size_t i : send_) rows.push_back(file_.rows[i]);
    LoadHooks hooks;
    hooks.sending = intending();
    hooks.taken = [&](const GoodsRow& row) {
      journal_.programmed(registerId_, GoodsKey(row, rules_), KeptFields(row, rules_));
      ++result_.sent;
    };
    hooks.differs = [&](const GoodsRow& row, const std::optional<GoodsRow>& held) {
      // What reading back found is what the register holds; an article
      // that could not be read stays pending for the next sync.
      if (held) journal_.programmed(registerId_, GoodsKey(row, rules_), KeptFields(*held, rules_));
    };
    LoadResult load;
    {
      Stage stage(observer_, SyncStage::Send);
      load = LoadGoods(session_, rows, false, stage.progress(), hooks);
    }
    if (!load.ok) {
      result_.stopped = load.stopped;
      return fail(load.failure, kAgain, load.detail);
    }
    return true;
  }

  // The articles not in the file: emptied with --prune, else listed.
  bool prune() {
    if (plan_.gone.empty()) return true;
    if (!a_.prune) {
      result_.unlisted = plan_.gone;
      return true;
    }
    // A keyboard register's article is emptied by programming it blank.
    std::vector<GoodsRow> blanks;
    for (int64_t key : plan_.gone) {
      GoodsRow blank;
      blank.article = key;
      blank.name = " ";
      blank.department = 1;
      blanks.push_back(blank);
    }
    LoadHooks emptying;
    emptying.sending = intending();
    emptying.taken = [&](const GoodsRow& row) {
      journal_.forget(registerId_, row.article);
      ++result_.pruned;
    };
    LoadResult load;
    {
      Stage stage(observer_, SyncStage::Prune);
      load = LoadGoods(session_, blanks, false, stage.progress(), emptying);
    }
    if (!load.ok) {
      result_.stopped = load.stopped;
      return fail(fmt::format("emptying the articles not in the file failed after {}: {}", result_.pruned,
                              load.failure),
                  kAgain, load.detail);
    }
    return true;
  }

  std::function<void(const GoodsRow&)> intending() {
    return [this](const GoodsRow& row) { journal_.intend(registerId_, GoodsKey(row, rules_)); };
  }

  static constexpr const char* kAgain =
      "the journal holds every article the register took: running the same sync again sends only what is "
      "still missing";

  LinkSession& session_;
  Journal& journal_;
  const GoodsFile& file_;
  const SyncOptions& a_;
  SyncObserver& observer_;
  const ModelRules& rules_;
  const std::string device_;
  SyncResult result_;
  RegisterIdentity identity_;
  std::optional<RegisterRecord> record_;
  int64_t registerId_ = 0;
  KnownGoods holds_;
  bool readBack_ = false;
  int64_t settled_ = 0;
  SyncPlan plan_;
  std::vector<size_t> send_;
};

}  // namespace

std::string KeyList(const std::vector<int64_t>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size() && i < kListedKeys; ++i) out += (i == 0 ? "" : ", ") + std::to_string(keys[i]);
  if (keys.size() > kListedKeys) out += ", ...";
  return out;
}

bool EmptiesOneArticle(const ModelRules& rules) {
  const ekvo::ModelRow* row = ekvo::FindModel(rules.model);
  return row != nullptr && row->emptiesArticleByProgramming();
}

SyncResult SyncGoods(LinkSession& session, Journal& journal, const GoodsFile& file, const SyncOptions& options,
                     SyncObserver& observer) {
  return Sync(session, journal, file, options, observer).run();
}

}  // namespace ekvo::goods
