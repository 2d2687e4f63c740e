// The goods journal of `ekvo goods sync`: an SQLite database of what each
// register holds, so that a sync sends only what changed.
//
// A register is known by its model and factory number; its articles by
// their goods key (the article number, or the goods code on the models
// that find articles by it), each with its programmed fields and when they
// were programmed (or read back). An article is written only after the
// register took it, each in a transaction of its own, so a sync that is
// cut off leaves a journal that is true up to the last article taken.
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

#include "cli/sync_plan.h"

struct sqlite3;

namespace ekvocli {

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

class Journal {
 public:
  // Opens the journal, creating its folder, the file and its tables when
  // missing. Throws JournalError.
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
  // The register took this article: one transaction.
  void programmed(int64_t registerId, int64_t key, const ArticleFields& fields);
  // The register's article was emptied: one transaction.
  void forget(int64_t registerId, int64_t key);
  void setComplete(int64_t registerId, bool complete);

  // When the article was last programmed (or read back), as
  // "YYYY-MM-DDTHH:MM:SS.SSSZ"; none when the journal does not hold it.
  std::optional<std::string> programmedAt(int64_t registerId, int64_t key);

 private:
  class Statement;
  void prepare();  // settings and tables of a freshly opened file
  void exec(const char* sql);
  [[noreturn]] void fail(const std::string& what);

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace ekvocli
