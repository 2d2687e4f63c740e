// The goods journal of `ekvo goods sync`: an SQLite database of what each
// register holds, so that a sync sends only what changed.
//
// A register is known by its model and factory number; its articles by
// their goods key (the article number, or the goods code on the models
// that find articles by it), each with its programmed fields and when they
// were programmed (or read back). Intent comes before effect: an article
// about to be sent is recorded as pending first, and only when the register
// took it does its row change and the pending mark go, in one transaction.
// A sync that finds pending articles (a sync that was killed, or could not
// write the journal after the register took an article) reads them back
// before it trusts anything.
//
// Ports: ekvo's other commands that write to a register (goods load, goods
// delete, keyboard commands) do not know which register they spoke to; they
// mark the port's device instead, before they send, and the next sync on
// that port takes the mark: an emptied goods base is known empty, anything
// else is read back.
//
// Several processes may write one journal at once (one per register): the
// database serialises them, each waiting for the other's short
// transactions. Every value reaches SQL as a bound parameter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "goods/sync_plan.h"

struct sqlite3;

namespace ekvo::goods {

// A failure of the database: the message names the file.
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RegisterIdentity {
  std::string model;          // "700.01" ...
  std::string factoryNumber;  // as the register reports it
};

// How far the journal may be trusted about one register.
struct RegisterRecord {
  int64_t id = 0;
  // The journal holds the whole goods base: set once the base was read
  // back (or fully programmed), cleared when it no longer holds it.
  bool complete = false;
};

// ${XDG_STATE_HOME:-~/.local/state}/ekvo/goods.db; empty when neither
// XDG_STATE_HOME nor HOME is an absolute path.
std::string DefaultJournalPath();

// The journal's name for a port: its device, links resolved.
std::string JournalDevice(int port);

class Journal {
 public:
  // Opens the journal, creating its folder (mode 0700), the file and its
  // tables when missing. A file that SQLite finds damaged (at the default
  // place also one that is no database at all) is moved aside
  // (FILE.corrupt-YYYYMMDDTHHMMSS) and a new journal started, which knows no
  // register whole. Throws JournalError.
  explicit Journal(const std::string& path);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::string& path() const { return path_; }

  // The register's record, made when the journal has never seen it.
  RegisterRecord registerRecord(const RegisterIdentity& identity);
  // The record when the journal has seen the register.
  std::optional<RegisterRecord> findRegister(const RegisterIdentity& identity);

  // What the journal says the register holds.
  KnownGoods articles(int64_t registerId);

  // Replaces the register's articles with what was read back from it and
  // marks the journal complete for it: one transaction.
  void replaceArticles(int64_t registerId, const KnownGoods& goods);
  // About to send this article: one transaction, before it is sent.
  void intend(int64_t registerId, int64_t key);
  // The register took this article (or holds it so, read back); the
  // pending mark goes with it: one transaction.
  void programmed(int64_t registerId, int64_t key, const GoodsRow& fields);
  // The articles sent but not known to be taken, ascending.
  std::vector<int64_t> pending(int64_t registerId);
  // The register's article was emptied (or is not on the register): one
  // transaction, which also drops its pending mark.
  void forget(int64_t registerId, int64_t key);
  void setComplete(int64_t registerId, bool complete);

  // What another command did to the goods base on a port's device.
  enum class PortMark { Unknown, Emptied };
  // Marks the port: Unknown before a command writes to the register there,
  // Emptied once its goods base was deleted.
  void markPort(const std::string& device, PortMark mark);
  // The port's mark, removed as it is read when remove; none when there
  // was none.
  std::optional<PortMark> takePortMark(const std::string& device, bool remove = true);

  // One ekvo run over several registers: records that the register of this
  // identity is on this device in that run. The device of another register
  // of the same run with the same identity, when there is one.
  std::optional<std::string> claimInRun(const std::string& run, const RegisterIdentity& identity,
                                        const std::string& device);

  // Where a journal that SQLite found damaged was moved when it was opened
  // (a new, empty one took its place); empty when it was sound.
  const std::string& movedAside() const { return movedAside_; }

  // When the article was last programmed (or read back), as
  // "YYYY-MM-DDTHH:MM:SS.SSSZ"; none when the journal does not hold it.
  std::optional<std::string> programmedAt(int64_t registerId, int64_t key);

 private:
  class Statement;
  void prepare();  // settings and tables of a freshly opened file
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& what);

  bool open(std::string& why);
  bool sound();

  std::string path_;
  std::string movedAside_;
  int lastCode_ = 0;  // SQLite's code of the last failure
  bool ownPlace_ = false;  // the journal's default file, not one the user named
  sqlite3* db_ = nullptr;
};

}  // namespace ekvo::goods
