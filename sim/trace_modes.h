// The two trace modes of ekvo-sim: --replay FILE plays the register's side
// of a wire trace, --script FILE adds scripted faults to a model.
#pragma once

#include <memory>
#include <string>

#include "sim/replay.h"
#include "sim/script.h"
#include "sim/sim.h"

namespace ekvosim {

struct TraceModes {
  std::string scriptFile;
  std::string replayFile;
  std::shared_ptr<ReplayRegister> replay;
  std::shared_ptr<ScriptedFaults> faults;
  // What the traced link was told by its first OpenSes (0 and empty when the
  // trace has none).
  int port = 0;
  int rate = 0;
  std::string model;
  std::string version;
};

// Reads the trace of --replay, when given. False with a message.
bool LoadReplay(TraceModes& modes, std::string& error);
// The register to play: the replay, or reg with the faults of --script
// around it. False with a message.
bool WrapRegister(TraceModes& modes, std::shared_ptr<Register>& reg, std::string& error);
// Once the simulator serves: the replay watches the port and ends the
// process (SIGTERM to itself) when it is over; "drop" cuts the line.
bool StartModes(TraceModes& modes, Simulator& sim, std::string& error);
// The exit status once stopped: the replay's outcome, reported on stderr.
int EndModes(TraceModes& modes, int status);

}  // namespace ekvosim
