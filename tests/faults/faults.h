// Helpers of the fault matrix: the serial device's seam driven by counts,
// and a clock for the time-outs every faulted call must sit out.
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
// Reads go one byte per call, so "the nth read" is the nth byte the link
// takes off the line from now on: the test must make sure that no byte
// of an earlier exchange is still on its way (see waitForAnswers in the
// binary faults).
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
  // Whether an operation was refused, and how many went through to the
  // device after the first refusal. None after it means the call gave up
  // at the refusal: nothing waited on the line from then on.
  bool refused() const { return refused_; }
  int passedAfterRefusal() const { return passedAfterRefusal_; }

 private:
  struct Rule {
    int nth = 0;  // 0: none
    bool persist = false;
    int seen = 0;
  };
  static size_t index(Op op) { return static_cast<size_t>(op); }
  void set(Op op, int nth, bool persist) { rules_[index(op)] = Rule{nth, persist, 0}; }

  static bool hook(Op op, int, void* context) {
    auto* self = static_cast<SerialFaults*>(context);
    Rule& r = self->rules_[index(op)];
    ++r.seen;
    const bool fail = r.nth != 0 && (r.persist ? r.seen >= r.nth : r.seen == r.nth);
    if (fail) self->refused_ = true;
    else if (self->refused_) ++self->passedAfterRefusal_;
    return fail;
  }

  // The link calls the hook on the test's own thread.
  std::array<Rule, 4> rules_{};
  bool refused_ = false;
  int passedAfterRefusal_ = 0;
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

// A faulted call must have waited at least its designed time-outs: they
// cannot end early. (That it waited no longer is shown by what the test
// recorded, never by a clock: a loaded machine makes any call slower.)
#define EXPECT_WAITED_AT_LEAST(stopwatch, leastMs) \
  EXPECT_GE((stopwatch).ms(), (leastMs) - 20) << "gave up before its time-out"

}  // namespace ekvotest
