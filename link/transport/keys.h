// The keyboard-command exchange of the 700.02, 700.03, 800.01, 800.04 and
// 800.05 registers on channel B: idle reopen, wake-up with carriage
// returns, the command in lines of 63 characters, the answers and the
// register's error answers. Commands come in the register's own character
// set (link/families/keys7x8x/key_text.h converts them); answers are its
// bytes as read. The session's reads built on it are in
// link/routines/key_reads.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/transport/channels.h"

namespace ekvo {

// A channel left without a successful exchange for longer than this is
// closed and reopened before the next command.
inline constexpr uint64_t kKeyIdleReopenMs = 900;
// Wake-up: at most six reads of an answer line, 950 ms per byte; the
// register is awake after four lone CRs in a row.
inline constexpr int kWakeReads = 6;
inline constexpr int kWakeByteTimeoutMs = 950;
inline constexpr int kWakeLoneCrs = 4;
// A wake-up that hears this many bytes trickle in one by one, with pauses
// inside what would be a line (see StrayBytes), hears noise and no
// register: it gives up then instead of reading noise for minutes. A
// register at the right rate sends its lines whole.
inline constexpr int32_t kWakeNoiseBytes = 5;
// Per-byte time-out of a command's answer.
inline constexpr int kKeyAnswerByteTimeoutMs = 15500;
// A lone CR that answers a command is the register's acceptance only when
// no byte follows it within this long: the CRs of a burst come back to
// back at the line's rate, the idle line's every few hundred milliseconds.
inline constexpr int kKeyBurstGapMs = 30;
// Write time-out of a command line, of "KK\r" and of the lone CRs.
inline constexpr int kKeyWriteTimeoutMs = 2000;
// Longest command line the register takes (a CR follows), and the longest
// command it takes in all (its first line and 254 characters more).
inline constexpr size_t kKeyLineLength = 63;
inline constexpr size_t kKeyCommandLength = kKeyLineLength + 254;

// The line a keyboard exchange runs on (channel B): the link's port, the
// port number it reopens when no port is open, and the rate of every
// reopen.
struct KeyLine {
  const LinkPort& io;
  int32_t port = 0;
  int32_t rate = 0;
};

// How one keyboard command ended.
enum class KeyExchange {
  Ok,             // every line went out, every answer was read
  Failed,         // a write or read failed, or the command was refused unsent
  RegisterError,  // the register answered "E...": answer holds it, count its length
  PortLost,       // the idle channel would not open again: nothing was read
  Noise,          // the wake-up heard only noise (kWakeNoiseBytes), no line: count 0
};

// Runs one keyboard command. deviceText: the command in the register's
// character set, ending with CR. count in: the longest answer to accept (at
// most the capacity of answer); out: the length of the answer stored,
// closing CR included (left as given when the port was lost); 0 when the
// answer was a lone CR with more CRs right behind it (a burst, not an
// acceptance: see kKeyBurstGapMs). A command
// longer than kKeyCommandLength is refused before anything is sent (count
// 0): the register would execute it cut short. Sets no error code and
// writes no log.
KeyExchange ExchangeKeyLine(const KeyLine& line, std::string_view deviceText, uint8_t* answer, bool wake,
                            int32_t& count);

// Pure parts of the exchange.
// The write time-out of the lines of command: none (-1) when it names one of
// the reports 501, 502, 503, 510 or 511, which the register prints before it
// takes the next byte; 2000 ms otherwise.
int32_t KeyLineWriteTimeout(std::string_view command);
// The lines in which a converted command goes out: 63 characters and CR
// while more remains, then the rest.
std::vector<std::string> SplitKeyLines(std::string_view deviceText);

// The write time-out the last ExchangeKeys gave its command lines (for
// tests that look at what went over the line).
int32_t LastKeyLineTimeout();

}  // namespace ekvo
