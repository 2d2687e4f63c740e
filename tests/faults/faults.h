// Helpers of the fault matrix: the serial device's seam driven by counts,
// and a clock for the bounds every faulted call must keep.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/serial.h"

namespace ekvotest {

// Makes chosen operations of the serial device fail while it lives:
//   SerialFaults faults;
//   faults.failNth(SerialOp::Read, 3);   // the third byte read from now fails
//   faults.failFrom(SerialOp::Write, 1); // every write from the next on fails
class SerialFaults {
 public:
  using Op = ekvo::platform::SerialOp;

  SerialFaults() { ekvo::platform::setSerialFaultHook(&hook, this); }
  ~SerialFaults() { ekvo::platform::setSerialFaultHook(nullptr, nullptr); }
  SerialFaults(const SerialFaults&) = delete;
  SerialFaults& operator=(const SerialFaults&) = delete;

  // The nth operation of the kind from now on fails (1: the next).
  void failNth(Op op, int nth) { set(op, nth, false); }
  // The nth and every later one fail.
  void failFrom(Op op, int nth) { set(op, nth, true); }
  // Nothing fails any more.
  void clear() { rules_ = {}; }
  // Operations of the kind seen since the rule was set.
  int seen(Op op) const { return rules_[index(op)].seen; }

 private:
  struct Rule {
    int nth = 0;  // 0: none
    bool persist = false;
    int seen = 0;
  };
  static size_t index(Op op) { return static_cast<size_t>(op); }
  void set(Op op, int nth, bool persist) { rules_[index(op)] = Rule{nth, persist, 0}; }

  static bool hook(Op op, int, void* context) {
    Rule& r = static_cast<SerialFaults*>(context)->rules_[index(op)];
    ++r.seen;
    if (r.nth == 0) return false;
    return r.persist ? r.seen >= r.nth : r.seen == r.nth;
  }

  // The link calls the hook on the test's own thread.
  std::array<Rule, 4> rules_{};
};

// Milliseconds since construction.
class Stopwatch {
 public:
  int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A faulted call must have waited at least its designed time-outs (they
// cannot end early) and must not hang past the most they can add up to;
// the slack covers a loaded machine, it is no measurement.
inline constexpr int64_t kHangSlackMs = 4000;
#define EXPECT_WAITED(stopwatch, leastMs, mostMs)                                \
  do {                                                                           \
    const int64_t took_ = (stopwatch).ms();                                      \
    EXPECT_GE(took_, (leastMs) - 20) << "gave up before its time-out";           \
    EXPECT_LE(took_, (mostMs) + ::ekvotest::kHangSlackMs) << "hung";             \
  } while (0)

}  // namespace ekvotest
