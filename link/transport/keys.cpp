// The keyboard-command exchange.
//
// One command, as it goes over the line after a quiet spell:
//
//   < \r                       (the register's idle line)
//   > \r            < \r       (three more lone CRs: awake after four)
//   > \r            < \r
//   > \r            < \r
//   > K923=47816=\r            (lines of at most 63 characters + CR)
//   < |\x24\x00 ...36 bytes... \r
//   > \r                       (the register's answer to it stays unread)
//
// An answer that begins with "E" is the register's error; it is taken out of
// its error state with "KK\r" and the command ends there.
#include "link/transport/keys.h"

#include <array>
#include <cstring>

#include "link/link.h"
#include "link/session/session.h"
#include "link/transport/channels.h"
#include "link/transport/charset.h"
#include "platform/host.h"
#include "platform/serial.h"

namespace ekvo {

namespace {

constexpr uint8_t kCr = 13;

int32_t lastLineTimeout = kKeyWriteTimeoutMs;

// Sends text whose answer is not read ("KK\r", a lone CR); the result does
// not matter to the exchange.
void sendUnanswered(const uint8_t* text, int32_t length) {
  int32_t count = length;
  WriteKeyText(count, text, kKeyWriteTimeoutMs);
}

void sendLoneCr() {
  const uint8_t cr = kCr;
  sendUnanswered(&cr, 1);
}

// Closes the channel and opens it again on the same port; the input the
// register sent meanwhile is discarded by the open. When no port is open
// (an earlier reopen found the device gone) it is the session's port that
// opens: noting the open port alone would give port 0 from then on, and
// the session could never reach its register again, even once it is back.
bool reopenIdleChannel() {
  Link& l = link();
  const int32_t port = l.channel.OpenPort != 0 ? l.channel.OpenPort : l.session.Port;
  CloseChannel(Channel::B);
  return OpenChannel(Channel::B, port, l.session.ReopenRate) != 0;
}

// Waits for four lone CRs in a row, answering every line with a CR of our
// own; nothing is sent before the register has sent a line.
bool wakeRegister(uint8_t* answer, int32_t capacity) {
  int crs = 0;
  for (int read = 0; read < kWakeReads; ++read) {
    answer[0] = 0;
    int32_t count = capacity;
    if (ReadAnswerLine(count, answer, kWakeByteTimeoutMs) != IoResult::Ok) {
      crs = 0;
      continue;
    }
    crs = count == 1 && answer[0] == kCr ? crs + 1 : 0;
    if (crs == kWakeLoneCrs) return true;
    sendLoneCr();
  }
  return false;
}

// The longest answer whose tail is read off the line: a block declares at
// most 32767 data bytes; a text line that runs on longer than that is no
// answer of the register, and what is left of it after this many bytes
// ends at the wake-up of the next exchange.
constexpr size_t kLongestAnswer = 32767 + 4;

// Whether the bytes stored hold a whole answer (its end reached) or only
// its beginning, cut short by the count limit.
bool answerComplete(const uint8_t* answer, int32_t count, AnswerLineReader& reader) {
  for (int32_t i = 0; i < count; ++i)
    if (reader.feed(answer[i]) == AnswerLineReader::Step::Done) return true;
  return false;
}

// An answer cut short by the count limit leaves its tail in the input; the
// next exchange would read that tail as its own answer and every answer
// after it one step late. The rest of the answer is read off the line here,
// up to its end, and dropped.
void discardAnswerTail(const uint8_t* answer, int32_t count) {
  if (count <= 0) return;
  std::vector<uint8_t> scratch(kLongestAnswer);
  AnswerLineReader reader(scratch.data(), static_cast<int32_t>(scratch.size()));
  if (answerComplete(answer, count, reader)) return;
  for (;;) {
    uint8_t byte = 0;
    int32_t one = 1;
    if (ReadBytes(one, &byte, kKeyAnswerByteTimeoutMs) != IoResult::Ok) return;
    if (reader.feed(byte) == AnswerLineReader::Step::Done) return;
  }
}

// Whatever has arrived before a command goes out is no answer to it (a
// line left from an earlier answer, an idle line): it is dropped.
void discardPendingInput() {
  for (;;) {
    uint8_t byte = 0;
    int32_t one = 1;
    if (ReadBytes(one, &byte, 0) != IoResult::Ok) return;
  }
}

constexpr std::array<std::string_view, 5> kReportNumbers = {"510", "511", "501", "502", "503"};

}  // namespace

int32_t KeyLineWriteTimeout(std::string_view command) {
  for (std::string_view report : kReportNumbers)
    if (command.find(report) != std::string_view::npos) return platform::kNoTimeLimit;
  return kKeyWriteTimeoutMs;
}

std::vector<std::string> SplitKeyLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    if (text.size() > kKeyLineLength) {
      lines.emplace_back(text.substr(0, kKeyLineLength));
      lines.back().push_back(static_cast<char>(kCr));
      text = text.substr(kKeyLineLength);
    } else {
      lines.emplace_back(text);
      text = {};
    }
  }
  return lines;
}

int32_t LastKeyLineTimeout() { return lastLineTimeout; }

namespace {

// The exchange itself. portLost tells the one failure that leaves count as
// the caller gave it: the idle channel would not open again, so nothing was
// read into answer.
bool exchange(std::string_view command, uint8_t* answer, bool wake, int32_t& count, bool& portLost) {
  Link& l = link();
  portLost = false;
  l.errors.KeyErrorAnswer.clear();
  // Nothing can be stored in an empty answer array.
  if (answer == nullptr || count < 1) {
    count = 0;
    return false;
  }
  std::string text;
  ToDeviceText(text, command, static_cast<int32_t>(command.size()));
  // The register takes no more than kKeyCommandLength characters; a longer
  // command would have to be cut, and the register would execute what
  // arrived as if it were the whole command.
  if (text.size() > kKeyCommandLength) {
    count = 0;
    return false;
  }

  const uint64_t last = l.channel.LastKeyTime;
  if (last == 0 || platform::tickMs() - last > kKeyIdleReopenMs) {
    if (!reopenIdleChannel()) {
      portLost = true;
      return false;
    }
  }

  if (wake && !wakeRegister(answer, count)) {
    count = 0;
    return false;
  }

  const int32_t writeTimeout = KeyLineWriteTimeout(command);
  lastLineTimeout = writeTimeout;
  discardPendingInput();

  bool ok = true;
  bool answered = false;
  std::array<uint8_t, kWriteBufferSize> sendBuffer{};
  for (const std::string& line : SplitKeyLines(text)) {
    std::memcpy(sendBuffer.data(), line.data(), line.size());
    int32_t written = static_cast<int32_t>(line.size());
    if (WriteKeyText(written, sendBuffer.data(), writeTimeout) != IoResult::Ok) {
      count = 0;
      return false;
    }
    // Each answer may be at most as long as the one before it; after a read
    // that stored nothing, one byte still has room.
    if (count < 1) count = 1;
    if (ReadAnswerLine(count, answer, kKeyAnswerByteTimeoutMs) != IoResult::Ok) ok = false;
    else discardAnswerTail(answer, count);
    answered = true;
    if (ok && count > 0 && answer[0] == 'E') {
      l.errors.KeyErrorAnswer.assign(reinterpret_cast<const char*>(answer), static_cast<size_t>(count));
      static constexpr uint8_t kReset[] = {'K', 'K', kCr};
      sendUnanswered(kReset, sizeof kReset);
      return false;
    }
  }
  // A command without a line has no answer.
  if (!answered) count = 0;

  sendLoneCr();
  if (ok) l.channel.LastKeyTime = platform::tickMs();
  return ok;
}

}  // namespace

bool ExchangeKeys(std::string_view command, uint8_t* answer, bool wake, int32_t& count) {
  bool portLost = false;
  return exchange(command, answer, wake, count, portLost);
}

KeyReadResult ReadKeysAnswer(const KeyQuery& query, uint8_t* answer) {
  KeyReadResult result;
  for (int i = 0; i < query.tries; ++i) {
    if (query.pauseMs > 0) platform::sleepMs(query.pauseMs);
    result.count = query.capacity;
    bool portLost = false;
    result.exchanged = exchange(query.command, answer, true, result.count, portLost);
    // The count a lost port leaves is the capacity, not an answer: the
    // array holds nothing of this register's.
    if (portLost) result.count = 0;
    const bool fits = result.count >= query.minLength && result.count <= query.maxLength;
    if (fits && (result.exchanged || !query.needSuccess)) {
      result.found = true;
      break;
    }
  }
  return result;
}

StateAnswerLayout StateLayout(std::string_view modelVers) {
  if (IsKnownModelVers(modelVers)) return {40, 3, 0x40};
  return {30, 15, 0x80};
}

void ReadKeyPassword(std::string& prefix) {
  constexpr int32_t kAnswerCapacity = 60;
  std::array<uint8_t, kAnswerCapacity> answer{};
  const StateAnswerLayout layout = StateLayout(link().session.ModelVers);

  // > K923=47816=\r
  // < |L L data...\r    the password bit: byte 3 bit 6, or byte 15 bit 7
  // Only the length counts here, not how the exchange ended.
  KeyQuery state{"K923=47816=\r", kAnswerCapacity};
  state.minLength = layout.minLength;
  state.needSuccess = false;
  if (!ReadKeysAnswer(state, answer.data()).found) {
    prefix = "-";
    return;
  }
  if ((answer[static_cast<size_t>(layout.flagsByte)] & layout.passwordBit) == 0) {
    prefix = "64837=";
    return;
  }

  // > K918=47816=256=272=\r
  // < |\x10\x00 p0 p1 p2 ... \r     20 bytes; the password 24-bit little-endian
  KeyQuery password{"K918=47816=256=272=\r", kAnswerCapacity};
  password.minLength = password.maxLength = 20;
  password.needSuccess = false;
  if (!ReadKeysAnswer(password, answer.data()).found) {
    prefix = "-";
    return;
  }
  const uint32_t value = uint32_t{answer[3]} | uint32_t{answer[4]} << 8 | uint32_t{answer[5]} << 16;
  prefix = value == 0 ? std::string() : std::to_string(value) + "=";
}

}  // namespace ekvo
