// Whether a signal asked the work under way to stop. The walk, the load and
// the sync look at it between exchanges: the exchange under way runs to its
// end, which the program can make come at once (ekvo's stop pipe ends the
// link's waits of the line), and the work stops before the next one. The program installs the handlers (ekvo: cli/stop.h)
// and tells the flag from them.
#pragma once

namespace ekvo::goods {

// Called from a signal handler: only stores the number (the first signal
// wins).
void NoteStopSignal(int signal);
// The signal that asked to stop; 0 while none did.
int StopSignal();
// "SIGINT" or "SIGTERM".
const char* StopSignalName();

}  // namespace ekvo::goods
