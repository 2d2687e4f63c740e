#include "sim/script.h"

#include <cmath>
#include <sstream>

namespace ekvosim {

namespace {

constexpr uint8_t kDle = 0x10, kStx = 0x02, kEtx = 0x03, kSyn = 0x16, kCr = 0x0D;
// While a frame waits out a SYN spell, the register says SYN this often.
constexpr uint64_t kSynRepeatMs = 100;
// A keyboard command line this long is continued by the next one.
constexpr size_t kFullKeyLine = 63;

// Passes on at most budget bytes of what the register sends, or none.
class CutLine : public Line {
 public:
  CutLine(Line& line, int budget) : line_(line), budget_(budget) {}
  void send(std::span<const uint8_t> bytes) override {
    if (budget_ < 0) {
      line_.send(bytes);
      return;
    }
    // Taking the smaller of the two keeps the budget from falling below 0, which would mean no
    // limit. With a budget of 5, sends of 3 and 4 bytes let 3 and then 2 through, and later ones
    // nothing.
    const size_t n = std::min(bytes.size(), static_cast<size_t>(budget_));
    budget_ -= static_cast<int>(n);
    if (n > 0) line_.send(bytes.first(n));
  }
  void pause(int ms) override { line_.pause(ms); }
  uint64_t nowMs() const override { return line_.nowMs(); }

 private:
  Line& line_;
  int budget_;  // -1: no limit
};

// Passes everything on and keeps a copy of what was sent.
class TeeLine : public Line {
 public:
  explicit TeeLine(Line& line) : line_(line) {}
  void send(std::span<const uint8_t> bytes) override {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    line_.send(bytes);
  }
  void pause(int ms) override { line_.pause(ms); }
  uint64_t nowMs() const override { return line_.nowMs(); }
  std::vector<uint8_t> sent;

 private:
  Line& line_;
};

// Keeps what the register sends instead of sending it.
class KeepLine : public Line {
 public:
  explicit KeepLine(Line& line) : line_(line) {}
  void send(std::span<const uint8_t> bytes) override { kept.insert(kept.end(), bytes.begin(), bytes.end()); }
  void pause(int ms) override { line_.pause(ms); }
  uint64_t nowMs() const override { return line_.nowMs(); }
  std::vector<uint8_t> kept;

 private:
  Line& line_;
};

// Sends after a pause.
class LateLine : public Line {
 public:
  LateLine(Line& line, int ms) : line_(line), ms_(ms) {}
  void send(std::span<const uint8_t> bytes) override {
    if (ms_ > 0) line_.pause(ms_);
    ms_ = 0;
    line_.send(bytes);
  }
  void pause(int ms) override { line_.pause(ms); }
  uint64_t nowMs() const override { return line_.nowMs(); }

 private:
  Line& line_;
  int ms_;
};

// The answer frame in what a binary register sent for a frame: what
// follows its ACK.
std::vector<uint8_t> answerFrame(const std::vector<uint8_t>& sent) {
  constexpr uint8_t kAck = 0x06;
  for (size_t i = 0; i < sent.size(); ++i)
    if (sent[i] == kAck) return std::vector<uint8_t>(sent.begin() + static_cast<std::ptrdiff_t>(i + 1), sent.end());
  return {};
}

// The command code of a frame from the link (DLE STX seq code ...): the
// byte after the sequence byte, either of them doubled when it is DLE.
uint8_t commandCodeOf(const std::vector<uint8_t>& frame) {
  size_t i = 2;
  if (i < frame.size() && frame[i] == kDle) ++i;
  ++i;
  return i < frame.size() ? frame[i] : 0;
}

bool parseSeconds(const std::string& arg, int64_t& ms) {
  char* end = nullptr;
  const double seconds = arg.empty() ? -1 : std::strtod(arg.c_str(), &end);
  if (arg.empty() || *end != '\0' || !(seconds > 0) || seconds > 3600) return false;
  ms = static_cast<int64_t>(std::llround(seconds * 1000));
  return true;
}

}  // namespace

bool ScriptedFaults::parse(const std::string& text, bool binary, std::vector<Rule>& rules, std::string& error) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string after, count, commands, action;
    if (!(words >> after)) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    Rule rule;
    rule.line = number;
    words >> count >> commands >> action;
    const bool countOk = !count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
                         count.size() < 7;
    if (after != "after" || !countOk || (commands != "commands:" && commands != "command:")) {
      error = where + "a rule reads \"after N commands: ACTION\": " + line;
      return false;
    }
    rule.after = std::stoi(count);
    std::string arg, extra;
    words >> arg >> extra;
    auto needsNoArg = [&] {
      if (arg.empty()) return true;
      error = where + action + " takes no value";
      return false;
    };
    if (action == "nak" || action == "bad-checksum") {
      if (!needsNoArg()) return false;
      rule.action = action == "nak" ? Rule::Nak : Rule::BadChecksum;
    } else if (action == "syn") {
      if (!parseSeconds(arg, rule.synMs)) {
        error = where + "syn takes the seconds it lasts, e.g. \"syn 2.5\"";
        return false;
      }
      rule.action = Rule::Syn;
    } else if (action == "late") {
      if (!parseSeconds(arg, rule.synMs)) {
        error = where + "late takes the seconds the answer comes late, e.g. \"late 10\"";
        return false;
      }
      rule.action = Rule::Late;
    } else if (action == "behind" || action == "double" || action == "other" || action == "lost") {
      if (!needsNoArg()) return false;
      rule.action = action == "behind"   ? Rule::Behind
                    : action == "double" ? Rule::Double
                    : action == "other"  ? Rule::Other
                                         : Rule::Lost;
    } else if (action == "burst") {
      if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 3 || arg == "0") {
        error = where + "burst takes the number of lone CRs it sends, e.g. \"burst 6\"";
        return false;
      }
      rule.action = Rule::Burst;
      rule.bytes = std::stoi(arg);
    } else if (action == "short") {
      if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 6) {
        error = where + "short takes the number of bytes that still go out, e.g. \"short 5\"";
        return false;
      }
      rule.action = Rule::Short;
      rule.bytes = std::stoi(arg);
    } else if (action == "answer") {
      if (arg.empty() || binary) {
        error = where + (binary ? "answer is for the keyboard models" : "answer takes the line to send, e.g. \"answer E5\"");
        return false;
      }
      rule.action = Rule::Answer;
      rule.text = arg;
    } else if (action == "silent" || action == "drop") {
      if (!needsNoArg()) return false;
      rule.action = action == "silent" ? Rule::Silent : Rule::Drop;
    } else {
      error = where + "unknown fault \"" + action +
              "\" (nak, bad-checksum, syn S, short N, silent, drop, answer TEXT, behind, double, other, late S, lost, "
              "burst N)";
      return false;
    }
    if (!extra.empty()) {
      error = where + "more than one value: " + line;
      return false;
    }
    if (binary && rule.action == Rule::Burst) {
      error = where + "burst is for the keyboard models";
      return false;
    }
    if (!binary && (rule.action == Rule::Nak || rule.action == Rule::BadChecksum || rule.action == Rule::Syn ||
                    rule.action == Rule::Behind || rule.action == Rule::Double || rule.action == Rule::Other)) {
      error = where + action + " is for the binary models (700.01, 800.02)";
      return false;
    }
    rules.push_back(rule);
  }
  return true;
}

// keys_ is taken from inner_, not from the parameter, which has been moved from by then; this
// relies on inner_ being declared first. It is null when the register is not a KeyRegister.
ScriptedFaults::ScriptedFaults(std::shared_ptr<Register> inner, BinaryRegister* binary, std::vector<Rule> rules)
    : inner_(std::move(inner)),
      binary_(binary),
      keys_(dynamic_cast<KeyRegister*>(inner_.get())),
      rules_(std::move(rules)) {}

// The callback runs from complete() with mutex_ held, so it must not call onDrop() or commands()
// on this object, which would deadlock.
void ScriptedFaults::onDrop(std::function<void()> drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_ = std::move(drop);
}

int ScriptedFaults::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// The register gets its bytes even when silent, so its own state moves on and only its answers are
// lost. The cut is one budget for all that is sent during this call.
void ScriptedFaults::forward(const std::vector<uint8_t>& bytes, Line& line, int cut) {
  CutLine out(line, silent_ ? 0 : cut);
  for (uint8_t b : bytes) inner_->received(b, out);
}

// A command is complete: the rules of its number act on it.
void ScriptedFaults::complete(const std::vector<uint8_t>& bytes, Line& line) {
  const int before = commands_++;
  int cut = -1;
  int lateMs = 0;
  bool lost = false, twice = false, other = false;
  for (const Rule& rule : rules_) {
    if (rule.after != before) continue;
    switch (rule.action) {
      case Rule::Nak: {
        BinaryFault fault;
        fault.nak = true;
        if (binary_ != nullptr) binary_->pushFault(fault);
        break;
      }
      case Rule::BadChecksum: {
        BinaryFault fault;
        fault.badChecksum = true;
        if (binary_ != nullptr) binary_->pushFault(fault);
        break;
      }
      case Rule::Syn:
        synUntilMs_ = line.nowMs() + static_cast<uint64_t>(rule.synMs);
        break;
      case Rule::Short:
        cut = rule.bytes;
        break;
      case Rule::Silent:
        silent_ = true;
        break;
      case Rule::Drop:
        if (drop_) drop_();
        break;
      case Rule::Answer:
        if (keys_ != nullptr) keys_->pushAnswer("", keyText(rule.text));
        break;
      case Rule::Burst:
        if (keys_ != nullptr) keys_->pushAnswer("", std::vector<uint8_t>(static_cast<size_t>(rule.bytes), kCr));
        break;
      case Rule::Behind:
        // The first answer late is the previous command's again.
        if (!behind_) owed_ = lastFrame_;
        behind_ = true;
        break;
      case Rule::Double:
        twice = true;
        break;
      case Rule::Other:
        other = true;
        break;
      case Rule::Late:
        lateMs = static_cast<int>(rule.synMs);
        break;
      case Rule::Lost:
        lost = true;
        break;
    }
  }
  if (lost) return;
  if (binary_ == nullptr) {
    LateLine late(line, lateMs);
    forward(bytes, late, cut);
    return;
  }
  if (lateMs > 0) {
    BinaryFault fault;
    fault.answerDelayMs = lateMs;
    binary_->pushFault(fault);
  }
  if (binary_ != nullptr && line.nowMs() < synUntilMs_) {
    held_ = bytes;
    if (!silent_) line.send(kSyn);
    lastSynMs_ = line.nowMs();
    return;
  }
  if (other && lastFrame_.empty()) {
    // No earlier answer to send: the first command's own answer goes out
    // under another command's code.
    BinaryFault fault;
    fault.commandCode = static_cast<uint8_t>(commandCodeOf(bytes) ^ 0x01);
    binary_->pushFault(fault);
    other = false;
  }
  if (behind_ || other) {
    // The register answers, but what goes out after the ACK is an earlier
    // answer frame.
    KeepLine keep(line);
    forward(bytes, keep, -1);
    std::vector<uint8_t> frame = answerFrame(keep.kept);
    std::vector<uint8_t> out(keep.kept.begin(), keep.kept.end() - static_cast<std::ptrdiff_t>(frame.size()));
    const std::vector<uint8_t>& earlier = behind_ ? owed_ : lastFrame_;
    out.insert(out.end(), earlier.begin(), earlier.end());
    if (behind_) owed_ = frame;
    lastFrame_ = std::move(frame);
    CutLine cutOut(line, silent_ ? 0 : cut);
    cutOut.send(out);
    return;
  }
  TeeLine tee(line);
  forward(bytes, tee, cut);
  const std::vector<uint8_t> frame = answerFrame(tee.sent);
  if (twice && !silent_) line.send(frame);
  if (!frame.empty()) lastFrame_ = frame;
}

void ScriptedFaults::received(uint8_t byte, Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (binary_ == nullptr) {
    // Keyboard models: every byte goes on at once; a command ends at the CR
    // of a line that is not continued.
    // A command about to be lost is held back until its CR and never
    // handed on.
    bool losing = false;
    for (const Rule& rule : rules_) losing = losing || (rule.action == Rule::Lost && rule.after == commands_);
    const bool lineEnd = byte == kCr;
    if (!lineEnd) {
      keyLine_.push_back(static_cast<char>(byte));
      if (losing) {
        heldLine_.push_back(byte);
      } else {
        forward({byte}, line, -1);
      }
      return;
    }
    const bool command = !keyLine_.empty() && keyLine_.size() != kFullKeyLine;
    const bool continued = keyLine_.size() == kFullKeyLine;
    keyLine_.clear();
    std::vector<uint8_t> held;
    held.swap(heldLine_);
    held.push_back(byte);
    if (command) {
      if (!losing) held.erase(held.begin(), held.end() - 1);
      complete(held, line);
    } else if (!(losing && continued)) {
      forward(held, line, -1);
    }
    return;
  }
  // Binary models: DLE STX ... DLE ETX, a DLE inside sent twice.
  frame_.push_back(byte);
  switch (state_) {
    case State::Idle:
      if (byte == kDle) {
        state_ = State::Dle;
        return;
      }
      break;
    case State::Dle:
      if (byte == kStx) {
        state_ = State::Body;
        return;
      }
      if (byte == kDle) return;
      break;
    case State::Body:
      if (byte == kDle) state_ = State::BodyDle;
      return;
    case State::BodyDle:
      if (byte == kDle || byte == kStx) {
        state_ = State::Body;
        return;
      }
      state_ = State::Idle;
      if (byte == kEtx) {
        std::vector<uint8_t> frame;
        frame.swap(frame_);
        complete(frame, line);
        return;
      }
      break;
  }
  // Bytes outside a frame (and a broken frame) go on as they are.
  state_ = State::Idle;
  std::vector<uint8_t> stray;
  stray.swap(frame_);
  forward(stray, line, -1);
}

void ScriptedFaults::idle(uint64_t quietMs, Line& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_.empty()) {
    const uint64_t now = line.nowMs();
    // The spell is over: the held frame reaches the register only now, and its answer goes out as
    // usual unless the register is silent.
    if (now >= synUntilMs_) {
      std::vector<uint8_t> frame;
      frame.swap(held_);
      forward(frame, line, -1);
    } else if (now - lastSynMs_ >= kSynRepeatMs) {
      if (!silent_) line.send(kSyn);
      lastSynMs_ = now;
    }
  }
  // The inner register's idle work goes on during a SYN spell as well; its output is dropped only
  // when silent.
  CutLine out(line, silent_ ? 0 : -1);
  inner_->idle(quietMs, out);
}

}  // namespace ekvosim
