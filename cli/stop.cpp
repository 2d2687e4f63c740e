#include "cli/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace ekvocli {

namespace {

// The write end of the pipe the link's waits of the line also wait on
// (EKVO_STOP_FD): a byte in it ends the exchange under way at once.
int g_stopWrite = -1;

void OnStop(int signal) {
  NoteStopSignal(signal);
  // Only what is safe in a handler: writes. The handler was installed for
  // one delivery; the next Ctrl-C ends the process at once.
  if (g_stopWrite >= 0) {
    const char byte = 1;
    const ssize_t ignored = ::write(g_stopWrite, &byte, 1);
    (void)ignored;
  }
  static const char kText[] = "\nekvo: stopping: the exchange under way is cut short (Ctrl-C again stops at once)\n";
  const ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
}

// The pipe whose read end the link's waits watch, named in the environment
// for this process only (its id with the descriptor).
void OpenStopPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_stopWrite = ends[1];
  const std::string value = std::to_string(::getpid()) + ":" + std::to_string(ends[0]);
  ::setenv("EKVO_STOP_FD", value.c_str(), 1);
}

}  // namespace

void CatchStopSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  OpenStopPipe();
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  // The serial code waits in poll and sleeps, which an interrupted call
  // resumes; a plain read or write is restarted.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace ekvocli
