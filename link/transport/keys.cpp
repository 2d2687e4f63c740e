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

#include "link/transport/answer_line.h"
#include "link/transport/channels.h"
#include "link/trace/trace.h"
#include "platform/host.h"
#include "platform/serial.h"

namespace ekvo {

namespace {

constexpr uint8_t kCr = 13;

int32_t lastLineTimeout = kKeyWriteTimeoutMs;

// Sends text whose answer is not read ("KK\r", a lone CR); the result does
// not matter to the exchange.
void sendUnanswered(const LinkPort& io, const uint8_t* text, int32_t length) {
  int32_t count = length;
  WriteKeyText(io, count, text, kKeyWriteTimeoutMs);
}

void sendLoneCr(const LinkPort& io) {
  const uint8_t cr = kCr;
  sendUnanswered(io, &cr, 1);
}

// Closes the channel and opens it again on the same port; the input the
// register sent meanwhile is discarded by the open. When no port is open
// (an earlier reopen found the device gone) it is the line's own port that
// opens: noting the open port alone would give port 0 from then on, and
// the link could never reach its register again, even once it is back.
bool reopenIdleChannel(const KeyLine& line) {
  const ChannelState& ch = line.io.state;
  const int32_t port = ch.OpenPort != 0 ? ch.OpenPort : line.port;
  CloseChannel(line.io, Channel::B);
  return OpenChannel(line.io, Channel::B, port, line.rate) != 0;
}

enum class Wake { Awake, NotAwake, Noise };

// Waits for four lone CRs in a row, answering every line with a CR of our
// own; nothing is sent before the register has sent a line. Bytes that
// trickle in one by one and form no line are noise: once kWakeNoiseBytes
// of them came, it gives up.
Wake wakeRegister(const LinkPort& io, uint8_t* answer, int32_t capacity) {
  int crs = 0;
  StrayBytes stray{0, kWakeNoiseBytes};
  for (int read = 0; read < kWakeReads; ++read) {
    answer[0] = 0;
    int32_t count = capacity;
    if (ReadAnswerLine(io, count, answer, kWakeByteTimeoutMs, &stray) != IoResult::Ok) {
      if (stray.reached()) return Wake::Noise;
      crs = 0;
      continue;
    }
    crs = count == 1 && answer[0] == kCr ? crs + 1 : 0;
    if (crs == kWakeLoneCrs) return Wake::Awake;
    sendLoneCr(io);
  }
  return Wake::NotAwake;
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
void discardAnswerTail(const LinkPort& io, const uint8_t* answer, int32_t count) {
  if (count <= 0) return;
  std::vector<uint8_t> scratch(kLongestAnswer);
  AnswerLineReader reader(scratch.data(), static_cast<int32_t>(scratch.size()));
  if (answerComplete(answer, count, reader)) return;
  for (;;) {
    uint8_t byte = 0;
    int32_t one = 1;
    // The tail follows in the same run of bytes; a pause means the answer
    // was cut, and the next exchange starts on a fresh line.
    if (ReadBytes(io, one, &byte, kKeyBlockByteGapMs) != IoResult::Ok) return;
    if (reader.feed(byte) == AnswerLineReader::Step::Done) return;
  }
}

// Whatever has arrived before a command goes out is no answer to it (a
// line left from an earlier answer, an idle line): it is dropped.
void discardPendingInput(const LinkPort& io) {
  for (;;) {
    uint8_t byte = 0;
    int32_t one = 1;
    if (ReadBytes(io, one, &byte, 0) != IoResult::Ok) return;
  }
}

// Whether a lone CR just read is the first of a burst: another byte comes
// right behind it. The register takes a command with one lone CR and then
// keeps quiet; a burst of CRs (sent after a refused command) is no
// acceptance. The burst is read off the line up to its first pause.
bool loneCrOfBurst(const LinkPort& io) {
  uint8_t byte = 0;
  int32_t one = 1;
  if (ReadBytes(io, one, &byte, kKeyBurstGapMs) != IoResult::Ok) return false;
  for (;;) {
    one = 1;
    if (ReadBytes(io, one, &byte, kKeyBurstGapMs) != IoResult::Ok) break;
  }
  if (trace::On()) trace::Note("a burst of lone CRs came for the answer: no acceptance");
  return true;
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

KeyExchange ExchangeKeyLine(const KeyLine& line, std::string_view deviceText, uint8_t* answer, bool wake,
                            int32_t& count) {
  const LinkPort& io = line.io;
  ChannelState& ch = io.state;
  // Nothing can be stored in an empty answer array.
  if (answer == nullptr || count < 1) {
    count = 0;
    return KeyExchange::Failed;
  }
  // The register takes no more than kKeyCommandLength characters; a longer
  // command would have to be cut, and the register would execute what
  // arrived as if it were the whole command.
  if (deviceText.size() > kKeyCommandLength) {
    count = 0;
    return KeyExchange::Failed;
  }

  const uint64_t last = ch.LastKeyTime;
  if (last == 0 || platform::tickMs() - last > kKeyIdleReopenMs) {
    if (!reopenIdleChannel(line)) return KeyExchange::PortLost;
  }

  if (wake) {
    const Wake woken = wakeRegister(io, answer, count);
    if (woken != Wake::Awake) {
      count = 0;
      return woken == Wake::Noise ? KeyExchange::Noise : KeyExchange::Failed;
    }
  }

  // The report numbers are digits, the same in both character sets.
  const int32_t writeTimeout = KeyLineWriteTimeout(deviceText);
  lastLineTimeout = writeTimeout;
  discardPendingInput(io);

  bool ok = true;
  bool answered = false;
  std::array<uint8_t, kWriteBufferSize> sendBuffer{};
  for (const std::string& piece : SplitKeyLines(deviceText)) {
    std::memcpy(sendBuffer.data(), piece.data(), piece.size());
    int32_t written = static_cast<int32_t>(piece.size());
    if (WriteKeyText(io, written, sendBuffer.data(), writeTimeout) != IoResult::Ok) {
      count = 0;
      return KeyExchange::Failed;
    }
    // Each answer may be at most as long as the one before it; after a read
    // that stored nothing, one byte still has room.
    if (count < 1) count = 1;
    if (ReadAnswerLine(io, count, answer, kKeyAnswerByteTimeoutMs) != IoResult::Ok) ok = false;
    else discardAnswerTail(io, answer, count);
    answered = true;
    if (ok && count > 0 && answer[0] == 'E') {
      static constexpr uint8_t kReset[] = {'K', 'K', kCr};
      sendUnanswered(io, kReset, sizeof kReset);
      return KeyExchange::RegisterError;
    }
  }
  // A command without a line has no answer.
  if (!answered) count = 0;
  if (ok && count == 1 && answer[0] == kCr && loneCrOfBurst(io)) count = 0;

  sendLoneCr(io);
  if (ok) ch.LastKeyTime = platform::tickMs();
  return ok ? KeyExchange::Ok : KeyExchange::Failed;
}


}  // namespace ekvo
