// The keyboard routines' side of the exchange: one command on the
// session's line of the link given, the read with retries, the layout of
// the state answer and the password prefix. Texts are code page 1251.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/link.h"
#include "link/transport/keys.h"

namespace ekvo {

// One keyboard command on the session's line (see ExchangeKeyLine), in
// code page 1251 (converted to the register's characters here). True when
// it went through; the register's error answer is kept for the report
// (ErrorState::KeyErrorAnswer), cleared by the next command.
bool ExchangeKeys(Link& l, std::string_view command, uint8_t* answer, bool wake, int32_t& count);

// The read of the keyboard routines: up to `tries` exchanges of command
// (each after pauseMs) until an answer whose length is within
// minLength..maxLength comes. With needSuccess an exchange that failed
// (an error answer, a read cut short) does not count whatever its length;
// one whose port would not open again read nothing and never counts. With
// refusalIsFinal the register's error answer ends the tries: it refused the
// command, and the same command gets the same refusal.
struct KeyQuery {
  std::string_view command;
  int32_t capacity = 60;  // of the answer array
  int tries = 3;
  int32_t minLength = 1;
  int32_t maxLength = INT32_MAX;
  bool needSuccess = true;
  bool refusalIsFinal = false;
  int pauseMs = 0;
  // The command's answer is a block ("|"/0x1E, length, data, CR): a text
  // line in its place is no answer, and neither is a block cut short (the
  // exchange failed on it), whatever its length.
  bool block = false;
};
struct KeyReadResult {
  bool found = false;      // an answer of the wanted length came
  bool exchanged = false;  // the exchange of the last try succeeded
  bool refused = false;    // the last try got the register's error answer
  int32_t count = 0;       // length of the last answer
};
KeyReadResult ReadKeysAnswer(Link& l, const KeyQuery& query, uint8_t* answer);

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
void ReadKeyPassword(Link& l, std::string& prefix);

}  // namespace ekvo
