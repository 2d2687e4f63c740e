/*
 * Parses one typed call into a member name and a list of arguments by recursive descent without
 * backtracking. ParseCall() owns a Reader, a cursor over the text, and passes it by reference to
 * argument() and number(), each of which leaves it just after what it consumed. The first error
 * throws through Reader::fail(), so no partial result is returned.
 */
#include "automation/callsyntax.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace automation {

namespace {

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}
  void skipSpace() {
    while (i_ < t_.size() && std::isspace(static_cast<unsigned char>(t_[i_]))) ++i_;
  }
  bool end() const { return i_ >= t_.size(); }
  char peek() const { return end() ? '\0' : t_[i_]; }
  // Has no bounds check: callers test end() or peek() first.
  char take() { return t_[i_++]; }
  size_t pos() const { return i_; }
  std::string_view rest() const { return t_.substr(i_); }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(what + " at position " + std::to_string(i_ + 1) + " of '" + std::string(t_) + "'");
  }
  std::string name() {
    std::string n;
    while (!end() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_')) n += take();
    return n;
  }

 private:
  std::string_view t_;
  size_t i_ = 0;
};

Value number(Reader& r) {
  std::string text;
  // Takes the whole run of number-like characters, so "1-2" or "12ab" is rejected as one bad
  // number instead of being split.
  while (!r.end() && (std::isalnum(static_cast<unsigned char>(r.peek())) || r.peek() == '.' || r.peek() == '+' ||
                      r.peek() == '-'))
    text += r.take();
  // The spelling picks the type: "5" is a long, "5.0" and "1e3" are doubles.
  const bool isDouble = text.find_first_of(".eE") != std::string::npos;
  errno = 0;
  char* end = nullptr;
  if (isDouble) {
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) r.fail("bad number \"" + text + "\"");
    return d;
  }
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') r.fail("bad number \"" + text + "\"");
  // long long is wider than the target, so 2147483648 parses and is then refused here.
  if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    r.fail("the integer " + text + " does not fit a long");
  return static_cast<int32_t>(v);
}

CallArg argument(Reader& r) {
  r.skipSpace();
  const char c = r.peek();
  if (c == '&') {
    r.take();
    std::string n = r.name();
    if (n.empty()) r.fail("a variable name must follow &");
    return {{}, n};
  }
  if (c == '"') {
    r.take();
    std::string s;
    for (;;) {
      if (r.end()) r.fail("unterminated string");
      char ch = r.take();
      if (ch == '"') break;
      // Other backslashes stay as they are: \n in the text remains two characters.
      if (ch == '\\' && (r.peek() == '"' || r.peek() == '\\')) ch = r.take();
      s += ch;
    }
    return {Value(s), {}};
  }
  if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') return {number(r), {}};
  const std::string word = r.name();
  if (word == "true" || word == "True" || word == "TRUE") return {Value(true), {}};
  if (word == "false" || word == "False" || word == "FALSE") return {Value(false), {}};
  r.fail(word.empty() ? std::string("an argument is missing") : "unknown word \"" + word + "\"");
}

}  // namespace

CallSpec ParseCall(std::string_view text) {
  Reader r(text);
  CallSpec parsed;
  r.skipSpace();
  parsed.member = r.name();
  if (parsed.member.empty()) r.fail("a member name is missing");
  r.skipSpace();
  if (r.peek() == '(') {
    r.take();
    parsed.parens = true;
    r.skipSpace();
    if (r.peek() == ')') {
      r.take();
    } else {
      for (;;) {
        // Runs again after each comma, so "M(1,)" fails with a missing argument.
        parsed.args.push_back(argument(r));
        r.skipSpace();
        if (r.end()) r.fail("\")\" is missing");
        const char c = r.take();
        if (c == ')') break;
        if (c != ',') r.fail(std::string("unexpected \"") + c + "\"");
      }
    }
  }
  r.skipSpace();
  if (!r.end()) r.fail("unexpected text after the call");
  return parsed;
}

}  // namespace automation
