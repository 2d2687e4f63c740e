// What a front end asks of a register besides its goods walk, load and
// sync: the Z-report flags, keys typed as if on its keyboard, deleting the
// whole goods base with the goods journal told, and the journal's mark of
// a port written to behind a sync's back. Results are values: what
// happened, counts and the link's account of a failure; each front end
// (the tool, the agent) words them its own way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "goods/journal.h"
#include "goods/link.h"

namespace ekvo::goods {

// ---- what the register says it is

struct ModelAndNumber {
  bool ok = false;            // the model query was answered
  std::string model;          // as the register says it, trailing blanks cut
  std::string factoryNumber;  // empty when the register did not say it
};
// The register's own model text and its factory number: the two queries a
// port's probe needs, no more.
ModelAndNumber AskModelAndNumber(LinkSession& session);

// ---- the Z-report flags (501, 502, 503)

struct ReportsResult {
  enum class Outcome { Read, NotReported, Failed } outcome = Outcome::Failed;
  std::array<bool, 3> printed{};  // Read: 501, 502, 503
  LinkError error;                // Failed: the link's account
};
// NotReported: the model keeps no such flags (800.02).
ReportsResult ReadReports(LinkSession& session);

// ---- keys

struct KeysResult {
  bool ok = false;
  int64_t keys = 0;  // the characters of the command: a binary register takes one key each
  LinkError error;   // !ok
};
// The register executes command (UTF-8) as if typed on its keys.
KeysResult TypeKeys(LinkSession& session, std::string_view command);

// ---- the goods journal's marks

// Tells the goods journal at journalPath (empty: the default one) that the
// register on port is about to be written to (Unknown) or has had its
// goods base deleted (Emptied), so that the next sync there does not trust
// what it recorded before. Nothing when there is no journal yet. The
// journal's failure when it cannot be written (a note for the caller: the
// next sync of that register should read it back first).
std::optional<std::string> MarkPortInJournal(const std::string& journalPath, int port, Journal::PortMark mark);

// ---- deleting the goods base

struct DeleteResult {
  bool ok = false;
  LinkError error;  // !ok
  // What the journal could not be told (its failure, at most one a mark).
  std::optional<std::string> journalBefore, journalAfter;
};
// Deletes every article of the register, the journal marked before (a
// delete that fails part-way leaves it knowing nothing) and after (empty).
DeleteResult DeleteGoods(LinkSession& session, const std::string& journalPath);

}  // namespace ekvo::goods
