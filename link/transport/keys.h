// The keyboard-command exchange of the 700.02, 700.03, 800.01, 800.04 and
// 800.05 registers on channel B: idle reopen, wake-up with carriage
// returns, the command in lines of 63 characters, the answers and the
// register's error answers. Texts are code page 1251.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ekvo {

// A channel left without a successful exchange for longer than this is
// closed and reopened before the next command.
inline constexpr uint64_t kKeyIdleReopenMs = 900;
// Wake-up: at most six reads of an answer line, 950 ms per byte; the
// register is awake after four lone CRs in a row.
inline constexpr int kWakeReads = 6;
inline constexpr int kWakeByteTimeoutMs = 950;
inline constexpr int kWakeLoneCrs = 4;
// Per-byte time-out of a command's answer.
inline constexpr int kKeyAnswerByteTimeoutMs = 15500;
// Write time-out of a command line, of "KK\r" and of the lone CRs.
inline constexpr int kKeyWriteTimeoutMs = 2000;
// Longest command line the register takes (a CR follows), and the longest
// command it takes in all (its first line and 254 characters more).
inline constexpr size_t kKeyLineLength = 63;
inline constexpr size_t kKeyCommandLength = kKeyLineLength + 254;

// Runs one keyboard command. command: code page 1251, ending with CR.
// count in: the longest answer to accept (at most the capacity of answer);
// out: the length of the answer stored, closing CR included. True when
// every line went out, every answer was read and none began with "E".
// A command longer than kKeyCommandLength once converted is refused before
// anything is sent (count 0): the register would execute it cut short.
// Sets no error code and writes no log.
bool ExchangeKeys(std::string_view command, uint8_t* answer, bool wake, int32_t& count);

// The read of the keyboard routines: up to `tries` exchanges of command
// (each after pauseMs) until an answer whose length is within
// minLength..maxLength comes. With needSuccess an exchange that failed
// (an error answer, a read cut short) does not count whatever its length;
// one whose port would not open again read nothing and never counts.
struct KeyQuery {
  std::string_view command;
  int32_t capacity = 60;  // of the answer array
  int tries = 3;
  int32_t minLength = 1;
  int32_t maxLength = INT32_MAX;
  bool needSuccess = true;
  int pauseMs = 0;
};
struct KeyReadResult {
  bool found = false;      // an answer of the wanted length came
  bool exchanged = false;  // the exchange of the last try succeeded
  int32_t count = 0;       // length of the last answer
};
KeyReadResult ReadKeysAnswer(const KeyQuery& query, uint8_t* answer);

// The answer to "K923=47816=\r": the known model+version strings answer at
// least 40 bytes with the report flags and the password bit 6 in byte 3;
// other registers at least 30 bytes with them in byte 15, the password bit
// being bit 7.
struct StateAnswerLayout {
  int32_t minLength;
  int flagsByte;
  uint8_t passwordBit;
};
StateAnswerLayout StateLayout(std::string_view modelVers);

// The password prefix of the commands that change the register: the
// password's digits and "=", empty for password 0, "64837=" when the
// register asks for none, "-" when it could not be read.
void ReadKeyPassword(std::string& prefix);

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
