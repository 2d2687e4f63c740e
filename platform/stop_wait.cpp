// The host program's stop: a pipe that its signal handler writes to when it
// is asked to stop (SIGINT, SIGTERM). Every wait of the line also waits on
// it, so the exchange under way ends at once instead of after its time-outs.
//
// The program names the pipe's read end in the environment as
// EKVO_STOP_FD=PID:FD. Only the process that set it uses it: a child that
// inherits the variable without the descriptor (it is close-on-exec) has
// another process id, and a descriptor that is not a pipe is no stop.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/line_wait.h"

namespace ekvo::platform::detail {

namespace {

struct StopPipe {
  pid_t pid = -1;
  int fd = -1;
};

StopPipe readStopPipe() {
  StopPipe pipe;
  const char* text = std::getenv("EKVO_STOP_FD");
  if (text == nullptr) return pipe;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || *end != ':' || pid <= 0) return pipe;
  const char* fdText = end + 1;
  const long fd = std::strtol(fdText, &end, 10);
  if (end == fdText || *end != '\0' || fd < 0 || fd > 65535) return pipe;
  pipe.pid = static_cast<pid_t>(pid);
  pipe.fd = static_cast<int>(fd);
  return pipe;
}

}  // namespace

int StopFd() {
  static std::once_flag once;
  static StopPipe pipe;
  static bool isPipe = false;
  std::call_once(once, [] {
    pipe = readStopPipe();
    struct stat st {};
    isPipe = pipe.fd >= 0 && pipe.pid == ::getpid() && ::fstat(pipe.fd, &st) == 0 && S_ISFIFO(st.st_mode);
  });
  return isPipe && pipe.pid == ::getpid() ? pipe.fd : -1;
}

}  // namespace ekvo::platform::detail
