// A goods sync: programs only the articles of a goods file whose programmed
// fields differ from what the register holds, by the goods journal. No
// printing: notes, progress and what was checked go to an observer, and the
// counts, or the refusal or failure with its advice, come back as a result.
//
// The order of the work:
//   the register's identity (its factory number), the claim of the run of
//   several registers this one is in, its record in the journal, the port's
//   mark (another command wrote there), the pending articles read back, the
//   sample check (or reading the whole base back), the plan, then a dry run
//   or the send (each article pending before it is sent, programmed once
//   taken), then emptying the articles not in the file (--prune).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "goods/journal.h"
#include "goods/link.h"
#include "goodsfile/goods_file.h"

namespace ekvo::goods {

struct SyncOptions {
  bool verify = false;  // read the goods base back first, whatever the journal says
  bool full = false;    // program every article of the file
  bool prune = false;   // empty the articles the file does not have
  bool dryRun = false;  // say what would be sent, send nothing, write no journal
  // When no bound is known, find out first how far reading the base back
  // goes (for a progress line with the time left).
  bool probeTotal = false;
  // The register's goods capacity, when the user gives it: reading the base
  // back ends there. A register that holds more refuses the sync.
  std::optional<int64_t> capacity;
  // The run of several registers this sync is one of; empty when alone.
  std::string run;
};

// The stages of a sync that report progress.
enum class SyncStage { ReadBack, Send, Prune };

class SyncObserver {
 public:
  virtual ~SyncObserver() = default;
  // Something the user should know that does not stop the sync.
  virtual void note(const std::string& /*text*/) {}
  // A stage begins; progress comes until it ends (also on a failure).
  virtual void begin(SyncStage /*stage*/) {}
  virtual void progress(int64_t /*done*/, std::optional<int64_t> /*total*/) {}
  virtual void end() {}
  // Another program wrote to the register on this port since the last sync
  // (Journal::PortMark): Emptied, it deleted the goods base, which the
  // journal now knows empty; Unknown, it programmed articles, and the sync
  // reads the goods base back. Said as soon as the sync finds the mark.
  virtual void writtenSinceLastSync(Journal::PortMark /*mark*/) {}
};

// What a sync proved about the register before it trusted the journal.
struct SyncCheck {
  enum class Kind {
    None,       // nothing read back (a --full sync, a dry run of a record without articles)
    Deleted,    // the goods base was deleted since the last sync, and the journal knows it empty
    Sample,     // `articles` of the journal's `held` read back as the journal has them
    WholeBase,  // the whole goods base read back (`articles` articles)
  };
  Kind kind = Kind::None;
  int64_t articles = 0;
  int64_t held = 0;
  // Articles a sync that stopped had sent, read back before anything else.
  int64_t settled = 0;
};

struct SyncResult {
  bool ok = true;
  // A signal asked to stop (goods/stop.h); ok is false then.
  bool stopped = false;
  // When !ok: what refused or failed the sync, how to go on (may be empty),
  // and the link's report of the failure (lines), when it wrote one.
  std::string failure;
  std::string advice;
  std::string detail;

  int64_t fresh = 0;      // articles of the file not on the register
  int64_t changed = 0;    // on the register with other fields
  int64_t unchanged = 0;  // on the register as the file has them
  int64_t gone = 0;       // on the register and not in the file
  int64_t toSend = 0;     // articles the plan programs (a dry run: would)
  int64_t sent = 0;       // articles the register took
  int64_t pruned = 0;     // articles emptied
  // The keys (article numbers, goods codes on 800.02) on the register and
  // not in the file, when they were not emptied.
  std::vector<int64_t> unlisted;
  SyncCheck checked;
};

// Keys as a list for a message: "5, 12, 30", at most the first ten and "...".
std::string KeyList(const std::vector<int64_t>& keys);

// Whether the model empties one article when it is programmed blank (what
// --prune needs).
bool EmptiesOneArticle(const ModelRules& rules);

// Syncs the register of the open session with file (checked, with rules of
// that register). JournalError does not leave it: a journal that cannot be
// written is a failure of the result.
SyncResult SyncGoods(LinkSession& session, Journal& journal, const GoodsFile& file, const SyncOptions& options,
                     SyncObserver& observer);

}  // namespace ekvo::goods
