// The serial port and its three ways of use: channel A (model 800.02),
// channel B (the keyboard-command family) and channel C (model 700.01).
// All three share one channel state: at most one port is open. Transport
// keeps no state of its own: every call is given the port it works on
// (LinkPort), and the exchanges above it their line (frame.h, keys.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/host.h"
#include "platform/serial.h"

namespace ekvo {

// Which family uses which channel is the family's to say
// (link/families/family.h).
enum class Channel { A, B, C };

// The one serial port and the exchange counters that go with it.
struct ChannelState {
  int32_t OpenPort = 0;
  std::unique_ptr<platform::SerialDevice> PortHandle;
  uint8_t FrameSeq = 0;
  // Answers in a row, since the session opened, whose header byte 0 was the
  // sequence byte of their command frame. A register that has shown it
  // echoes the number (kSeqEchoesToHold answers) is held to it.
  uint8_t SeqEchoes = 0;
  uint64_t LastKeyTime = 0;
  // The converter of the open network line closed or reset the connection
  // (a read found it so), and what it said before; cleared when a port
  // opens.
  bool LineHungUp = false;
  std::string HangUpWords;
};
inline constexpr uint8_t kSeqEchoesToHold = 2;

// The port as transport works on it: the channel state, and what has to be
// forgotten when channel B closes (what the link read from a keyboard
// register and keeps only while its channel stays open).
struct LinkPort {
  ChannelState& state;
  std::function<void()> keyChannelClosed;
};

// The result of every transfer: completed, failed or timed out, as the
// serial device gives it.
using platform::IoResult;

// The line of an error report (UTF-8) that says the converter closed the
// connection, with its words; empty when it did not.
std::string HangUpReportLine(const ChannelState& state);

// Largest write of WriteBytes and WriteKeyText.
inline constexpr int kWriteBufferSize = 200;

// Serial ports 1..18; no other number ever names a device.
inline constexpr int32_t kFirstPort = 1;
inline constexpr int32_t kLastPort = 18;
inline bool PortInRange(int32_t port) { return port >= kFirstPort && port <= kLastPort; }

// Whether rate is one the channel accepts: A 4800..115200, B and C
// 4800..38400 (a test holds every model's rates to its channel's).
bool ChannelRateAllowed(Channel channel, int32_t rate);

// Returns port on success, 0 on failure. B and C return the port at once
// when it is the one already open; A fails whenever any port is open.
int32_t OpenChannel(const LinkPort& io, Channel channel, int32_t port, int32_t rate);
// Closes whatever port is open; true when none is open afterwards. Channel B
// also calls io.keyChannelClosed.
bool CloseChannel(const LinkPort& io, Channel channel);

// Channels A and C. count in: bytes wanted / to send; out: bytes stored /
// written. The read time-out applies to each byte.
IoResult ReadBytes(const LinkPort& io, int32_t& count, uint8_t* buffer, int32_t timeoutMs);
IoResult WriteBytes(const LinkPort& io, int32_t& count, const uint8_t* bytes, int32_t timeoutMs);

// Reads and drops what has arrived and not been read (at most maxBytes): it
// came before the command that is about to go out, so it is no answer to
// it. The bytes are in the trace as read. Returns how many were dropped.
int32_t DiscardInput(const LinkPort& io, int32_t maxBytes);

// A keyboard register sends a block in one run of bytes, and says it is
// idle with a lone CR every few hundred milliseconds once the line has been
// quiet. A pause this long inside a block means the block was cut: what
// came after it would be idle CRs, not the block's bytes.
inline constexpr int32_t kKeyBlockByteGapMs = 300;

// The bytes, across the reads they are counted for, that came after a
// pause longer than kKeyBlockByteGapMs inside an answer that had begun. A
// register sends a line in one run of bytes; bytes that trickle in one by
// one with pauses between them are no line of its own but noise (a
// register at another rate: each idle CR it sends arrives as one garbled
// byte, and they never end a line).
struct StrayBytes {
  int32_t count = 0;
  int32_t limit = 0;  // the read ends, Failed, when count reaches it
  bool reached() const { return count >= limit; }
};

// Channel B. One answer of a keyboard register: a text line up to CR, or a
// block "|"/0x1E, 16-bit length, data, CR. count in: most bytes to store;
// out: bytes stored, closing CR included. After the first byte of a block
// each byte must come within kKeyBlockByteGapMs (else TimedOut). With
// stray, the bytes after a pause inside a text line are counted there,
// and the read fails once they reach its limit; the time-out per byte is
// the same.
IoResult ReadAnswerLine(const LinkPort& io, int32_t& count, uint8_t* buffer, int32_t timeoutMs,
                        StrayBytes* stray = nullptr);
// Sends text in one write, with a CR after it when it does not end with one.
// The time-out covers the whole write; -1 is no limit.
IoResult WriteKeyText(const LinkPort& io, int32_t& count, const uint8_t* text, int32_t timeoutMs);

// Priority raise around every attempt of the binary families.
using SavedPriority = platform::SavedPriority;
SavedPriority BoostPriority();
void RestorePriority(const SavedPriority& saved);

// Restores the priority when a scope ends, on every way out.
class PriorityBoost {
 public:
  PriorityBoost() : saved_(BoostPriority()) {}
  ~PriorityBoost() { RestorePriority(saved_); }
  PriorityBoost(const PriorityBoost&) = delete;
  PriorityBoost& operator=(const PriorityBoost&) = delete;

 private:
  SavedPriority saved_;
};

}  // namespace ekvo
