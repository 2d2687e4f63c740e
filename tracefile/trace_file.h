// Reads a wire trace (the file the link writes when EKVO_TRACE names one;
// docs/TRACE.md): text in, one typed record a line out. It only splits the
// lines into their fields and the bytes of a turn into values and markers;
// what the bytes mean (frames, keyboard commands) is the business of whoever
// reads the records.
//
//   0.000000 call OpenSes(1, 9600, "800.01", "8103")      Kind::Call
//   0.001627 open port 1 9600 baud channel B /dev/x       Kind::Open
//   1.038249 < 0D  "\r"                                   Kind::In
//   1.038253 > 4B 39 31 36 3D 0D  "K916=\r"               Kind::Out
//   0.965142 timeout 950 ms                               Kind::Timeout
//
// A malformed line is an error naming its line number; the lines after it
// are read all the same, so a reader may report them all or stop at the
// first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ekvotrace {

// One byte of a turn as the trace wrote it: a value, or a marker the link
// writes in place of a password's bytes.
struct Byte {
  enum Kind : uint8_t {
    Value,     // "XX"
    Secret,    // "**": a byte of a password
    Check,     // "??": a checksum that would give a password away
    Password,  // "{password}": the digits of a keyboard password, however many
  };
  Kind kind = Value;
  uint8_t value = 0;  // for Value
  bool operator==(const Byte&) const = default;
};

enum class Kind {
  Comment,  // "# ...": the headers, "# process ... continued ..."
  Call,     // an export called
  Ret,      // it returned
  Open,     // the link opened the port (or failed to)
  Close,    // the link closed the port
  Out,      // ">": bytes the link wrote
  In,       // "<": bytes the link read
  Timeout,  // a read waited in vain
  Error,    // a read or a write failed
  Other,    // a kind this reader does not know, kept as written
};

struct Record {
  int line = 0;  // in the file, from 1
  Kind kind = Kind::Comment;
  int64_t us = 0;    // the time stamp in microseconds (not for comments)
  std::string word;  // the kind as written: "call", ">", ...; empty for a comment
  std::string rest;  // what follows the kind and its space, as written; a comment's whole line

  // Call: "Name(args)"; Ret: "Name = result, ErrCode n" or "Name, ErrCode n".
  std::string name;
  std::vector<std::string> args;  // Call: each argument as written (texts in their quotes)
  bool hasResult = false;         // Ret
  int64_t result = 0;             // Ret
  int32_t errCode = 0;            // Ret

  // Open: "port N RATE baud channel X [DEVICE] [failed]"; Close: "port N".
  int32_t port = 0;
  int32_t rate = 0;
  char channel = 0;  // 'A', 'B' or 'C'
  std::string device;
  bool failed = false;

  // Out, In: the bytes, then (keyboard channel) two spaces and the text form.
  std::vector<Byte> bytes;
  std::string hex;       // the bytes as written
  std::string textForm;  // the text form as written, quotes included; empty when none

  // Timeout: "N ms".
  int32_t timeoutMs = 0;
};

struct ReadError {
  int line = 0;      // from 1
  std::string why;   // "no time stamp", "bad bytes", ...
  std::string text;  // the line
  // "line 7: bad bytes: 0.1 > 0G"
  std::string message() const;
};

struct TraceFile {
  std::vector<Record> records;  // in the order of the file; empty lines have none
  std::vector<ReadError> errors;
};

TraceFile ReadTrace(std::string_view text);

// The text of an argument as written in quotes ("a \"b\"" -> a "b"); the
// argument itself when it is no quoted text.
std::string Unquote(std::string_view argument);

// The bytes as a trace writes them: "4B 39 ** {password} ??".
std::string BytesText(const std::vector<Byte>& bytes);

}  // namespace ekvotrace
