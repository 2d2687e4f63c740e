/*
 * Keeps the first stop signal until the process ends, since nothing clears it.
 */
#include "goods/stop.h"

#include <signal.h>

namespace ekvo::goods {

namespace {

volatile sig_atomic_t g_signal = 0;

}  // namespace

void NoteStopSignal(int signal) {
  if (g_signal == 0) g_signal = signal;
}

int StopSignal() { return g_signal; }

// Any value but SIGTERM, 0 included, gives "SIGINT".
const char* StopSignalName() { return g_signal == SIGTERM ? "SIGTERM" : "SIGINT"; }

}  // namespace ekvo::goods
