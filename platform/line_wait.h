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

// The read end of the host program's stop pipe (platform/stop_wait.cpp), or
// -1 when it has none.
int StopFd();
// Whether the host program was asked to stop: its stop pipe has a byte.
inline bool stopRequested() {
  const int stop = StopFd();
  if (stop < 0) return false;
  pollfd p{stop, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Waits until fd is ready for events or the deadline passes. A hang-up or
// error counts as ready: the following read or write tells what happened.
// revents gets what poll reported. Once the host program was asked to stop
// (its stop pipe became readable) every wait ends at once as timed out, so
// the exchange under way fails as a silent line fails.
inline Wait waitFor(int fd, short events, const Deadline& deadline, short& revents) {
  const int stop = StopFd();
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int r = ::poll(p, stop >= 0 ? 2 : 1, deadline.pollMs());
    if (r > 0) {
      if (stop >= 0 && p[1].revents != 0) return Wait::TimedOut;
      revents = p[0].revents;
      return (p[0].revents & POLLNVAL) ? Wait::Failed : Wait::Ready;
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
