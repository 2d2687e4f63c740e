// Clock, sleeps, the priority raise of the binary transactions and the
// operator message hook.
#include "platform/host.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace ekvo::platform {

uint64_t tickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void sleepMs(int ms) {
  if (ms <= 0) return;
  // Sleep to an absolute point so that signals do not stretch the pause.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

namespace {

// On Linux the nice value belongs to the thread: PRIO_PROCESS with a thread
// id changes only that thread.
id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

bool readNice(int& value) {
  errno = 0;
  const int v = ::getpriority(PRIO_PROCESS, threadId());
  if (v == -1 && errno != 0) return false;
  value = v;
  return true;
}

bool setNice(int value) { return ::setpriority(PRIO_PROCESS, threadId(), value) == 0; }

// The lowest nice value this thread may take without privilege
// (RLIMIT_NICE allows 20 - limit).
int unprivilegedNiceFloor() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NICE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return -20;
  const long floor = 20 - static_cast<long>(lim.rlim_cur);
  return floor < -20 ? -20 : (floor > 19 ? 19 : static_cast<int>(floor));
}

}  // namespace

SavedPriority boostPriority() {
  SavedPriority saved;
  const pthread_t self = ::pthread_self();

  // Real-time scheduling of the calling thread at the top priority, asked
  // for once: without the privilege for it the system refuses, and the
  // transaction runs at the priority it has.
  int policy = 0;
  sched_param param{};
  if (::pthread_getschedparam(self, &policy, &param) == 0) {
    if (policy == SCHED_FIFO && param.sched_priority == sched_get_priority_max(SCHED_FIFO)) return saved;
    sched_param top{};
    top.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (::pthread_setschedparam(self, SCHED_FIFO, &top) == 0) {
      saved.schedulingChanged = true;
      saved.policy = policy;
      saved.schedPriority = param.sched_priority;
      return saved;
    }
  }

  // Else the lowest nice value the thread is allowed.
  int current = 0;
  if (!readNice(current)) return saved;
  if (current > -20 && setNice(-20)) {
    saved.niceChanged = true;
    saved.nice = current;
    return saved;
  }
  const int floor = unprivilegedNiceFloor();
  if (floor < current && setNice(floor)) {
    saved.niceChanged = true;
    saved.nice = current;
  }
  return saved;
}

void restorePriority(const SavedPriority& saved) {
  if (saved.schedulingChanged) {
    sched_param param{};
    param.sched_priority = saved.schedPriority;
    ::pthread_setschedparam(::pthread_self(), saved.policy, &param);
  }
  if (saved.niceChanged) setNice(saved.nice);
}

namespace {

void writeToStderr(const char* text, void*) {
  // One line, written in one call so that lines of several threads do not
  // mix. Line breaks inside the text would split it: they become spaces.
  std::string line(text != nullptr ? text : "");
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nobody can see it; a message is never a reason to fail
    }
  }
}

std::mutex handlerMutex;
MessageHandler handler = writeToStderr;
void* handlerContext = nullptr;

}  // namespace

void setMessageHandler(MessageHandler h, void* context) {
  std::lock_guard<std::mutex> lock(handlerMutex);
  handler = h != nullptr ? h : writeToStderr;
  handlerContext = h != nullptr ? context : nullptr;
}

void showMessage(std::string_view utf8Text) {
  MessageHandler h;
  void* context;
  {
    std::lock_guard<std::mutex> lock(handlerMutex);
    h = handler;
    context = handlerContext;
  }
  try {
    const std::string text(utf8Text);
    h(text.c_str(), context);
  } catch (...) {
    // A message that cannot be shown is dropped: showing it is not part of
    // any result.
  }
}

}  // namespace ekvo::platform
