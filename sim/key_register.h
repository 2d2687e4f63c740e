// The register side of the keyboard-command family, models 700.02, 700.03,
// 800.01, 800.04 and 800.05:
//
//   < \r                            (line quiet for 1200 ms: the register
//                                    says it is there, every 400 ms)
//   > \r          < \r              (a lone CR is answered by a lone CR)
//   > K923=47816=\r
//   < |\x24\x00 ...36 bytes... \r   (a block: "|" or 0x1E, 16-bit LE length,
//                                    data, CR; or a text line up to CR)
//   > \r          < \r
//
// A command arrives in lines of at most 63 characters and CR; a line of
// exactly 63 characters is continued by the next one. An answer beginning
// with "E" is an error; "KK\r" takes the register out of it. After the
// model query K916 the register sends its version message, an 18-byte line
// whose bytes 1-5 are the version text, as its next idle line.
//
// Texts on the line are in the register's own character set (capital Latin
// letters, digits, punctuation).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/goods.h"
#include "sim/sim.h"

namespace ekvosim {

// One register of the family: what it answers to the queries the link
// makes.
struct KeyProfile {
  std::string model;       // "700.02" ... "800.05"
  char modelChar = '2';    // K916 answer byte 3
  std::string version;     // five characters, bytes 1-5 of the version message
  // K923 layout. Newer firmware: 40 bytes, report flags in byte 3 with the
  // password bit 6. Older: 35 bytes, report flags in byte 15 with the
  // password bit 7.
  bool newerLayout = true;
  // K928: configuration byte, goods base size, name lengths.
  uint8_t configFlags = 0;
  int16_t goodsCapacity = 0;
  uint8_t nameLength = 0;
  uint8_t deptNameLength = 0;
  // K923 byte 10: bit 6 discount and mark-up sums in the goods report, bit
  // 7 18-digit bar codes.
  uint8_t indicator = 0;
  // Reports 501, 502, 503 issued: bits 0, 1, 2.
  uint8_t reportFlags = 0;
  // Commands that change the register need the password (K918, 24 bits).
  bool passwordProtected = false;
  uint32_t password = 0;
  // K924: ten bytes of the factory number in the register's character set.
  Bytes factoryNumber;
  // Marker of the block answers: "|" or 0x1E.
  uint8_t blockMarker = '|';
};

// The profile of a register that reports model and version, e.g. ("700.02",
// "72-05"); every known model+version and the older versions "4B", "5B",
// "7B" and "8B" (as "4B-01" and so on) have their own. Any other version
// gets its model's plain profile with that version text.
KeyProfile keyProfile(std::string_view model, std::string_view version);

// The model+version pairs that keyProfile knows, in order.
std::vector<std::pair<std::string, std::string>> keyProfileNames();

// A block answer: marker, 16-bit little-endian length, data, CR.
Bytes keyBlock(const Bytes& data, uint8_t marker = '|');
// A text answer: the text and CR.
Bytes keyText(std::string_view text);

class KeyRegister : public Register {
 public:
  explicit KeyRegister(KeyProfile profile);

  // ---- the register's data
  KeyProfile profile() const;
  void setProfile(KeyProfile profile);
  // Answer of the commands the register has no answer of its own for, and
  // of the first lines of a long command.
  void setDefaultAnswer(Bytes answer);
  // Adds a command of the register: asked first for every command; nullopt
  // lets the command through to the next handler and the built-in ones.
  using Handler = std::function<std::optional<Bytes>(const std::string& command)>;
  void addHandler(Handler handler);

  // ---- faults, scripted by tests
  // The next command that begins with prefix is answered with answer
  // instead (several pushes are used in order, each once).
  void pushAnswer(std::string prefix, Bytes answer);
  // Silent: nothing is sent at all, neither answers nor idle lines.
  void setSilent(bool silent);
  // What the register sends when the line has been quiet (default: CR).
  void setIdleLine(Bytes line);
  // No version message after the model query.
  void setNoVersionMessage(bool none);
  // Lines sent just before the next version message (an over-long or a
  // short line), once.
  void setVersionPrelude(std::vector<Bytes> lines);
  // Bytes put in front of every answer to a command, e.g. 2 "PRINT".
  void setAnswerPrefix(Bytes prefix);

  // ---- the goods base
  // Articles by number, 1..goodsCapacity. K611 programs one (its name typed
  // as key codes), KK612/KK615/KK614 change price, quantity and the
  // single-sale flag, K511 empties the base, K925 reads one back in the
  // layout of the register's generation. An article programmed empty (name
  // blank, every field zero, department 1) is no article; a number with
  // nothing programmed reads as such an empty article. Sales, pay-outs,
  // discounts and mark-ups are set by the test per article.
  GoodsBase goods() const;       // a copy, under the register's lock
  void setGoods(GoodsBase goods);  // replaces the base
  // Tax group (1..6) of department dep as the department table K920 gives
  // it; by default department d has tax group (d - 1) % 6 + 1.
  void setDeptTaxGroup(int dep, int taxGroup);
  // How many department records K920 sends (default: 16 on the current
  // generation, 8 on the older, as many as fit in the answer).
  void setDeptCount(int count);
  // Older generation: K925 gives the price at E+1 (flags bit 4, default) or
  // the sum of sales there.
  void setOlderPriceField(bool price);
  // Whether this register's goods codes are 8 bytes wide: a version with
  // long codes whose indicator has 18-digit bar codes.
  bool wideCodes() const;

  // ---- what the register saw
  // Commands received that begin with commandPrefix, e.g. "K925".
  int commandCount(std::string_view commandPrefix) const;
  // Every command, its lines joined, in the order received ("KK" included,
  // lone CRs not).
  std::vector<std::string> commands() const;
  // Every line as received, without its CR (lone CRs not).
  std::vector<std::string> lines() const;
  // Number of version messages sent.
  int versionMessagesSent() const;

  void received(uint8_t byte, Line& line) override;
  void idle(uint64_t quietMs, Line& line) override;

  // The line has been quiet this long before the register sends an idle
  // line, then again every kIdleRepeatMs. Longer than the 900 ms after which
  // the link reopens the port (discarding its input), so an idle line never
  // lands among the CRs of a wake-up that runs on the CR the register
  // answered at the end of the link's last exchange.
  static constexpr uint64_t kIdleQuietMs = 1200;
  static constexpr uint64_t kIdleRepeatMs = 400;

 private:
  Bytes execute(const std::string& command);
  Bytes builtIn(const std::string& command);
  Bytes versionMessage() const;
  bool wideCodesLocked() const;
  std::string passwordPrefix() const;
  Bytes programArticle(const std::string& command);
  Bytes programFields(const std::string& command);
  Bytes deleteAll(const std::string& command);
  Bytes articleRecord(const std::string& command) const;
  Bytes departmentTable() const;

  mutable std::mutex mutex_;
  KeyProfile profile_;
  Bytes defaultAnswer_;
  std::vector<Handler> handlers_;
  std::deque<std::pair<std::string, Bytes>> pushed_;
  bool silent_ = false;
  Bytes idleLine_;
  bool noVersionMessage_ = false;
  std::vector<Bytes> versionPrelude_;
  Bytes answerPrefix_;

  std::string line_;      // bytes of the line being received
  std::string partial_;   // earlier lines of a long command
  bool versionPending_ = false;
  bool inError_ = false;
  uint64_t lastIdleLineMs_ = 0;
  bool idleSinceLink_ = false;  // an idle line went out since the link last sent
  std::vector<std::string> commands_;
  std::vector<std::string> lines_;
  int versionMessages_ = 0;
  GoodsBase goods_;
  int deptTax_[16] = {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4};
  int deptCount_ = -1;
  bool olderPriceField_ = true;
};

}  // namespace ekvosim
