/*
 * Turns the text of a wire trace into records and errors, line by line. ReadTrace cuts off the
 * time stamp and the kind word, ParseFields picks the parser for that word, and the parser fills
 * the record's other fields. A line ends up as a record or as an error with its number, and a bad
 * line does not stop the ones after it. Unquote and BytesText serve the callers afterwards: one
 * decodes a quoted argument, the other writes bytes back in the notation ParseBytes reads.
 */
#include "tracefile/trace_file.h"

#include <charconv>
#include <limits>

namespace ekvotrace {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A whole decimal integer, optionally negative, that fits T.
template <class T>
bool ParseInt(std::string_view s, T& value) {
  if (s.empty() || s.front() == '+') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing characters such as "1 now"; a number too large for T comes back
  // as an error code.
  return ec == std::errc{} && end == s.data() + s.size();
}

// "SECONDS.UUUUUU": six decimals, nothing else.
bool ParseTime(std::string_view token, int64_t& us) {
  const size_t dot = token.find('.');
  // A dot at 0 means no seconds, and the size test wants six decimals: "1.00000" has five and
  // fails.
  if (dot == std::string_view::npos || dot == 0 || token.size() - dot - 1 != 6) return false;
  // ParseInt would accept a minus sign, so both parts are checked for digits first.
  for (size_t i = 0; i < token.size(); ++i)
    if (i != dot && !IsDigit(token[i])) return false;
  int64_t seconds = 0;
  int64_t micros = 0;
  if (!ParseInt(token.substr(0, dot), seconds) || !ParseInt(token.substr(dot + 1), micros)) return false;
  // Tested before multiplying, so the sum cannot overflow: with 775807 micros 9223372036854
  // seconds still fit, with 775808 they do not.
  if (seconds > (std::numeric_limits<int64_t>::max() - micros) / 1000000) return false;
  us = seconds * 1000000 + micros;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "XX XX ** ?? {password}", one space between.
bool ParseBytes(std::string_view hex, std::vector<Byte>& bytes) {
  if (hex.empty()) return false;
  for (;;) {
    const size_t sp = hex.find(' ');
    // Without a space sp is npos and the token is all that is left. Two spaces in a row or one at
    // the end give an empty token, which no branch accepts.
    const std::string_view t = hex.substr(0, sp);
    Byte b;
    if (t == "**") {
      b.kind = Byte::Secret;
    } else if (t == "??") {
      b.kind = Byte::Check;
    } else if (t == "{password}") {
      b.kind = Byte::Password;
    } else if (t.size() == 2 && HexDigit(t[0]) >= 0 && HexDigit(t[1]) >= 0) {
      // The high digit comes first: "4B" is 4 << 4 | 11, or 75.
      b.value = static_cast<uint8_t>(HexDigit(t[0]) << 4 | HexDigit(t[1]));
    } else {
      return false;
    }
    bytes.push_back(b);
    if (sp == std::string_view::npos) return true;
    hex.remove_prefix(sp + 1);
  }
}

// "port N RATE baud channel X", then " DEVICE" and/or " failed".
bool ParseOpen(std::string_view rest, Record& r) {
  constexpr std::string_view kPort = "port ", kBaud = " baud channel ", kFailed = " failed";
  if (rest.substr(0, kPort.size()) != kPort) return false;
  rest.remove_prefix(kPort.size());
  const size_t sp = rest.find(' ');
  if (sp == std::string_view::npos || !ParseInt(rest.substr(0, sp), r.port)) return false;
  rest.remove_prefix(sp + 1);
  const size_t baud = rest.find(kBaud);
  if (baud == std::string_view::npos || !ParseInt(rest.substr(0, baud), r.rate)) return false;
  rest.remove_prefix(baud + kBaud.size());
  if (rest.empty() || (rest[0] != 'A' && rest[0] != 'B' && rest[0] != 'C')) return false;
  r.channel = rest[0];
  rest.remove_prefix(1);
  // The ending is cut before the device is read, because a device path may hold spaces and could
  // not be told from it otherwise.
  if (rest.size() >= kFailed.size() && rest.substr(rest.size() - kFailed.size()) == kFailed) {
    r.failed = true;
    rest.remove_suffix(kFailed.size());
  }
  if (rest.empty()) return true;
  // One space and at least one character must follow the channel, so "Bx" is refused.
  if (rest.size() < 2 || rest[0] != ' ') return false;
  r.device = rest.substr(1);
  return true;
}

// "Name(arg, arg, ...)": the arguments split at the commas outside quotes.
bool ParseCall(std::string_view rest, Record& r) {
  const size_t open = rest.find('(');
  // The argument list runs from the first "(" to the last character, so parentheses inside a
  // quoted text do no harm.
  if (open == 0 || open == std::string_view::npos || rest.back() != ')') return false;
  r.name = rest.substr(0, open);
  for (char c : r.name)
    if (!(IsDigit(c) || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  // Drops both parentheses: "X(1)" has 4 characters with "(" at 1, which leaves 4 - 1 - 2 = 1.
  std::string_view args = rest.substr(open + 1, rest.size() - open - 2);
  if (args.empty()) return true;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quoted) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the text. A backslash
        // with nothing after it is an error.
        if (++i == args.size()) return false;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      // A comma needs one space after it and an argument before it, so "1,2" and ", 1" both fail.
      if (i + 1 == args.size() || args[i + 1] != ' ' || i == start) return false;
      r.args.emplace_back(args.substr(start, i - start));
      // The next argument starts after the comma and its space; the extra step of i skips that
      // space.
      start = i + 2;
      ++i;
    }
  }
  // Refuses a text left open and, as in "1, ", a last argument that is empty.
  if (quoted || start == args.size()) return false;
  r.args.emplace_back(args.substr(start));
  return true;
}

// "Name = result, ErrCode n" or "Name, ErrCode n".
bool ParseRet(std::string_view rest, Record& r) {
  constexpr std::string_view kErrCode = ", ErrCode ", kIs = " = ";
  const size_t at = rest.rfind(kErrCode);
  if (at == std::string_view::npos || !ParseInt(rest.substr(at + kErrCode.size()), r.errCode)) return false;
  std::string_view head = rest.substr(0, at);
  // Without " = " the head is the name alone and hasResult is not set. "= 1" has no space before
  // its sign, so it is taken as a name and fails the character check below.
  const size_t is = head.find(kIs);
  if (is != std::string_view::npos) {
    if (!ParseInt(head.substr(is + kIs.size()), r.result)) return false;
    r.hasResult = true;
    head = head.substr(0, is);
  }
  if (head.empty()) return false;
  for (char c : head)
    if (!(IsDigit(c) || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  r.name = head;
  return true;
}

// The fields of the line after its time stamp and kind; the reason when
// they are not what the kind has.
const char* ParseFields(Record& r) {
  // A view into r.rest, which must stay unchanged while the parsers read from it.
  const std::string_view rest = r.rest;
  if (r.word == "call") {
    r.kind = Kind::Call;
    return ParseCall(rest, r) ? nullptr : "a call that is no Export(arguments)";
  }
  if (r.word == "ret") {
    r.kind = Kind::Ret;
    return ParseRet(rest, r) ? nullptr : "a return that is no \"Export = result, ErrCode n\"";
  }
  if (r.word == "open") {
    r.kind = Kind::Open;
    return ParseOpen(rest, r) ? nullptr : "an open that is no \"port N RATE baud channel X\"";
  }
  if (r.word == "close") {
    r.kind = Kind::Close;
    constexpr std::string_view kPort = "port ";
    const bool ok = rest.substr(0, kPort.size()) == kPort && ParseInt(rest.substr(kPort.size()), r.port);
    return ok ? nullptr : "a close that is no \"port N\"";
  }
  if (r.word == ">" || r.word == "<") {
    r.kind = r.word == ">" ? Kind::Out : Kind::In;
    // When there is no text form textAt is npos, and substr then takes the whole rest as hex.
    const size_t textAt = rest.find("  ");
    r.hex = rest.substr(0, textAt);
    if (textAt != std::string_view::npos) r.textForm = rest.substr(textAt + 2);
    return ParseBytes(r.hex, r.bytes) ? nullptr : "bad bytes";
  }
  if (r.word == "timeout") {
    r.kind = Kind::Timeout;
    constexpr std::string_view kMs = " ms";
    // The size must exceed that of " ms", so a line with the unit but no number fails.
    const bool ok = rest.size() > kMs.size() && rest.substr(rest.size() - kMs.size()) == kMs &&
                    ParseInt(rest.substr(0, rest.size() - kMs.size()), r.timeoutMs);
    return ok ? nullptr : "a time-out that is no \"N ms\"";
  }
  if (r.word == "error") {
    r.kind = Kind::Error;
    return rest.empty() ? "an error without its text" : nullptr;
  }
  r.kind = Kind::Other;
  // An unknown word is accepted, but an empty one, from a line that ends after the space behind
  // its time stamp, is not.
  return r.word.empty() ? "no kind after the time stamp" : nullptr;
}

}  // namespace

std::string ReadError::message() const { return "line " + std::to_string(line) + ": " + why + ": " + text; }

TraceFile ReadTrace(std::string_view text) {
  TraceFile file;
  int number = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Moves past the line end, or to the end of the text when the last line has none, so the loop
    // finishes.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    // A trace that went through an editor of CR LF lines reads the same.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line has already been counted, so the numbers match what an editor shows.
    if (line.empty()) continue;
    Record r;
    r.line = number;
    if (line[0] == '#') {
      // A comment keeps the kind a new Record starts with, and its "#" stays in rest.
      r.rest = line;
      file.records.push_back(std::move(r));
      continue;
    }
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || !ParseTime(line.substr(0, sp), r.us)) {
      file.errors.push_back({number, "no time stamp", std::string(line)});
      continue;
    }
    const size_t sp2 = line.find(' ', sp + 1);
    // Without a second space the word runs to the end of the line and rest stays empty; the kind
    // decides whether that is an error.
    r.word = line.substr(sp + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp - 1);
    if (sp2 != std::string_view::npos) r.rest = line.substr(sp2 + 1);
    if (const char* why = ParseFields(r)) {
      // The parser may have filled part of r before it failed, so r is dropped and the whole line
      // is kept instead.
      file.errors.push_back({number, why, std::string(line)});
      continue;
    }
    file.records.push_back(std::move(r));
  }
  return file;
}

std::string Unquote(std::string_view argument) {
  if (argument.size() < 2 || argument.front() != '"' || argument.back() != '"') return std::string(argument);
  std::string out;
  for (size_t i = 1; i + 1 < argument.size(); ++i) {
    char c = argument[i];
    // The bound keeps the closing quote out of an escape; a lone backslash just before it is
    // copied as it is.
    if (c == '\\' && i + 2 < argument.size()) {
      c = argument[++i];
      // Only r has a meaning of its own; another escaped character, such as a quote or a
      // backslash, stands for itself.
      if (c == 'r') c = '\r';
    }
    out += c;
  }
  return out;
}

std::string BytesText(const std::vector<Byte>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const Byte& b : bytes) {
    if (!out.empty()) out += ' ';
    switch (b.kind) {
      case Byte::Value:
        out += kDigits[b.value >> 4];
        out += kDigits[b.value & 15];
        break;
      case Byte::Secret:
        out += "**";
        break;
      case Byte::Check:
        out += "??";
        break;
      case Byte::Password:
        out += "{password}";
        break;
    }
  }
  return out;
}

}  // namespace ekvotrace
