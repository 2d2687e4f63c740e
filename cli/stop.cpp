#include "cli/stop.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace ekvocli {

namespace {

void OnStop(int signal) {
  NoteStopSignal(signal);
  // Only what is safe in a handler: one write. The handler was installed
  // for one delivery; the next Ctrl-C ends the process at once.
  static const char kText[] =
      "\nekvo: stopping after the exchange under way (Ctrl-C again stops at once)\n";
  const ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
}

}  // namespace

void CatchStopSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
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
