// The serial port and its three ways of use: channel A (model 800.02),
// channel B (the keyboard-command family) and channel C (model 700.01).
// All three share one channel state: at most one port is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ekvo/models.h"
#include "platform/host.h"
#include "platform/serial.h"

namespace ekvo {

enum class Channel { A, B, C };

// The channel each family's port is opened as.
constexpr Channel ChannelOf(Family family) {
  switch (family) {
    case Family::Ecr700_01: return Channel::C;
    case Family::Ecr800_02: return Channel::A;
    case Family::Keys7x8x: return Channel::B;
  }
  return Channel::B;
}


// The result of every transfer: completed, failed or timed out, as the
// serial device gives it.
using platform::IoResult;

// Largest write of WriteBytes and WriteKeyText.
inline constexpr int kWriteBufferSize = 200;

// Serial ports 1..18; no other number ever names a device.
inline constexpr int32_t kFirstPort = 1;
inline constexpr int32_t kLastPort = 18;
inline bool PortInRange(int32_t port) { return port >= kFirstPort && port <= kLastPort; }

// Whether rate is one the channel accepts: the rates of its family's models
// (A: 4800..115200; B, C: 4800..38400).
bool ChannelRateAllowed(Channel channel, int32_t rate);

// Returns port on success, 0 on failure. B and C return the port at once
// when it is the one already open; A fails whenever any port is open.
int32_t OpenChannel(Channel channel, int32_t port, int32_t rate);
// Closes whatever port is open; true when none is open afterwards. Channel B
// also clears the cache flags of the keyboard-family goods read-out.
bool CloseChannel(Channel channel);

// Channels A and C. count in: bytes wanted / to send; out: bytes stored /
// written. The read time-out applies to each byte.
IoResult ReadBytes(int32_t& count, uint8_t* buffer, int32_t timeoutMs);
IoResult WriteBytes(int32_t& count, const uint8_t* bytes, int32_t timeoutMs);

// Channel B. One answer of a keyboard register: a text line up to CR, or a
// block "|"/0x1E, 16-bit length, data, CR. count in: most bytes to store;
// out: bytes stored, closing CR included.
IoResult ReadAnswerLine(int32_t& count, uint8_t* buffer, int32_t timeoutMs);
// Sends text in one write, with a CR after it when it does not end with one.
// The time-out covers the whole write; -1 is no limit.
IoResult WriteKeyText(int32_t& count, const uint8_t* text, int32_t timeoutMs);

// Assembles an answer line from bytes, one at a time (no port, no clock).
class AnswerLineReader {
 public:
  enum class Step { NeedMore, Done };
  AnswerLineReader(uint8_t* buffer, int32_t capacity) : buffer_(buffer), capacity_(capacity) {}
  Step feed(uint8_t byte);
  int32_t count() const { return count_; }

 private:
  uint8_t* buffer_;
  int32_t capacity_;
  int32_t count_ = 0;
  bool skipping_ = false;
  int32_t declared_ = -1;
};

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
