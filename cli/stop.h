// Ctrl-C (SIGINT) and SIGTERM ask ekvo to stop cleanly: the exchange under
// way is cut short (the link's waits of the line end at once, as if the
// register were silent), the command stops before the next one, records what the register took, closes
// the port, says what is done and how to go on, and ekvo exits with 128 and
// the signal's number (130, 143). A second Ctrl-C stops at once.
#pragma once

#include "goods/stop.h"

namespace ekvocli {

// The goods room's names (files, journal, sync) are the tool's words too.
using namespace ekvo::goods;

// Installs the handlers (once); they set the flag of goods/stop.h.
void CatchStopSignals();
// The exit status after that signal: 128 + its number.
inline int StopStatus() { return 128 + StopSignal(); }

}  // namespace ekvocli
