// The wire trace: with EKVO_TRACE=FILE every byte the link writes to the
// register's port and reads from it goes to FILE, one turn per line, with
// the port opens and closes and the export call that caused them (the
// format is described in docs/TRACE.md):
//
//   0.000000 call OpenSes(1, 9600, "700.01", "7101")
//   0.000310 open port 1 9600 baud channel C /tmp/ekvo-sim-Qx81Ab/com1
//   0.000402 > 10 02 01 08 F7 10 03
//   0.001140 < 06
//   0.001188 < 10 02 00 08 00 00 00 37 30 30 2E 30 31 B8 10 03
//   0.001301 ret OpenSes = 1, ErrCode 0
//
// Off (the variable unset or empty), every hook is one test of a flag. On,
// the file is written right after the link's own writes to the port, while
// the register works on what it was sent, never between an answer and the
// next command. Passwords are written as markers unless
// EKVO_TRACE_SECRETS=1. What the trace reads of the link (the error code,
// the password it knows) each export hands to its Call.
#pragma once

#include "platform/serial.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "automation/bstr.h"

namespace ekvo::trace {

namespace detail {
extern bool active;
// The password prefix of the export call under way (null: none).
extern const std::string* knownPassword;
}

// Whether this process may trace: until the first hook has read EKVO_TRACE,
// then whether it named a file (and the file can be written).
inline bool On() { return detail::active; }

// Microseconds on the monotonic clock.
int64_t NowUs();

// ---- the port (channels.cpp)
enum class Port { A, B, C };
void Opened(Port channel, int32_t port, int32_t rate);
void OpenFailed(Port channel, int32_t port, int32_t rate);
void Closed(int32_t port);
// One byte read.
void Read(uint8_t byte);
// A read that ended without a byte: 1 failed, 2 timed out after timeoutMs.
void ReadEnded(platform::IoResult result, int32_t timeoutMs);
// What the link made of bytes it read that were no answer (a stale frame
// skipped, input dropped before a command), on an "error" line.
void Note(std::string_view text);
// A write that began at startUs: the bytes asked for, how many went out, and
// its result. The trace file is written here, after the port write.
void Written(int64_t startUs, const uint8_t* bytes, size_t asked, size_t written, platform::IoResult result);

// ---- secrets
// [from, to) of a keyboard command text (or of the keys typed on a binary
// register) that is the register's password; from == to when it holds none.
struct Span {
  size_t from = 0;
  size_t to = 0;
  bool covers(size_t i) const { return i >= from && i < to; }
  bool empty() const { return from == to; }
};
// known: the password prefix the link knows ("1234=", "" for none, "-" not
// read yet).
Span PasswordSpan(std::string_view text, std::string_view known);

// While one lives, the command bytes [first, first + count) and the checksum
// of every frame written to a binary register are written as markers (a
// password typed key by key).
class SecretFrame {
 public:
  SecretFrame(bool secret, size_t first = 1, size_t count = 1);
  ~SecretFrame();
  SecretFrame(const SecretFrame&) = delete;
  SecretFrame& operator=(const SecretFrame&) = delete;

 private:
  bool set_;
};

// ---- the export that causes the traffic
// What the trace reads of the link while an export runs: the error code
// its "ret" line gives, and the keyboard password prefix the link knows,
// which marks a password in the call's arguments and in what goes over
// the line. Both are read as they are at the time.
struct CallState {
  const int32_t& errCode;
  const std::string& keyPassword;
};

// One export call: its name and arguments on a "call" line, its result and
// ErrCode on a "ret" line.
class Call {
 public:
  template <class... Args>
  explicit Call(const CallState& state, const char* name, const Args&... args)
      : name_(name), state_(state), outer_(detail::knownPassword) {
    detail::knownPassword = &state.keyPassword;
    if (!On()) return;
    try {
      std::string line;
      (append(line, args), ...);
      begin(line);
    } catch (...) {
    }
  }
  // Notes the result on the "ret" line and hands it back.
  template <class R>
  R Return(R result) {
    ended_ = true;
    if (On()) end(static_cast<int64_t>(result), true);
    return result;
  }
  ~Call() {
    if (!ended_ && On()) end(0, false);
    detail::knownPassword = outer_;
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  static void append(std::string& line, int32_t v);
  static void append(std::string& line, uint32_t v);
  static void append(std::string& line, double v);
  void append(std::string& line, BSTR v) const;
  void begin(const std::string& args);
  void end(int64_t result, bool hasResult) noexcept;

  const char* name_;
  CallState state_;
  const std::string* outer_;
  bool ended_ = false;
};

// Writes what is still held to the file (the exports end with it).
void Flush();

// ---- for tests
// Starts tracing to path as if EKVO_TRACE had named it at load (empty:
// stops and closes the file).
void StartForTest(const std::string& path);

}  // namespace ekvo::trace
