// Waits of the register's line, shared by the serial device and the
// network line: a deadline on the monotonic clock and a poll until it.
// Internal to platform/.
#pragma once

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>

namespace ekvo::platform::detail {

inline int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A point on the monotonic clock after which a wait gives up; a negative
// time-out (kNoTimeLimit) never expires.
class Deadline {
 public:
  explicit Deadline(int timeoutMs)
      : unlimited_(timeoutMs < 0), at_(unlimited_ ? 0 : nowNs() + static_cast<int64_t>(timeoutMs) * 1000000) {}

  // Milliseconds left for poll(), rounded up so a wait never ends before
  // its deadline; -1 when unlimited, 0 when expired.
  int pollMs() const {
    if (unlimited_) return -1;
    const int64_t left = at_ - nowNs();
    if (left <= 0) return 0;
    const int64_t ms = (left + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  bool expired() const { return !unlimited_ && nowNs() >= at_; }

 private:
  bool unlimited_;
  int64_t at_;
};

enum class Wait { Ready, TimedOut, Failed };

// Waits until fd is ready for events or the deadline passes. A hang-up or
// error counts as ready: the following read or write tells what happened.
// revents gets what poll reported.
inline Wait waitFor(int fd, short events, const Deadline& deadline, short& revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, deadline.pollMs());
    if (r > 0) {
      revents = p.revents;
      return (p.revents & POLLNVAL) ? Wait::Failed : Wait::Ready;
    }
    if (r == 0) {
      if (deadline.expired()) return Wait::TimedOut;
      continue;  // poll woke a little early
    }
    if (errno != EINTR) return Wait::Failed;
  }
}

// Whether rate is one a register line runs at.
bool lineRateKnown(int rate);

}  // namespace ekvo::platform::detail
