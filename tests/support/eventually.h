// Waiting for something a test can observe (bytes a simulator recorded, a
// process that ended, a file that appeared) instead of sleeping and hoping
// it has happened. Header-only: the link's suites and the bus suites share
// it.
#pragma once

#include <chrono>
#include <thread>

namespace ekvotest {

// How long eventually() keeps asking. It only stops a test whose condition
// never comes from hanging the suite; it measures nothing, so it is far
// above what a loaded machine needs for any step a test waits on.
inline constexpr std::chrono::seconds kEventuallyBound{60};

// True as soon as done() holds; false when it still does not after
// kEventuallyBound.
template <class F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + kEventuallyBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ekvotest
