/*
 * Turns the file names in TraceModes into working objects and ties them to a running simulator.
 * LoadReplay builds the replay and notes how the traced session was opened, WrapRegister swaps the
 * caller's register for that replay or for a fault layer around it, StartModes hooks the result to
 * the Simulator, and EndModes folds the replay's outcome into the exit status. They share state
 * only through TraceModes, so they have to run in that order.
 */
#include "sim/trace_modes.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "sim/binary_register.h"

namespace ekvosim {

namespace {

bool ReadFile(const std::string& path, std::string& text, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The port, rate, model and version of the trace's first OpenSes:
// call OpenSes(1, 9600, "800.01", "8103")
void FirstOpen(const ekvotrace::TraceFile& trace, TraceModes& modes) {
  for (const ekvotrace::Record& r : trace.records) {
    if (r.kind != ekvotrace::Kind::Call || r.name != "OpenSes") continue;
    // The first OpenSes decides alone: if it is malformed the search ends and the fields keep
    // their defaults, even when a later call is well formed.
    if (r.args.size() != 4) return;
    int port = 0, rate = 0;
    const std::string& p = r.args[0];
    const std::string& b = r.args[1];
    const auto [portEnd, portError] = std::from_chars(p.data(), p.data() + p.size(), port);
    const auto [rateEnd, rateError] = std::from_chars(b.data(), b.data() + b.size(), rate);
    // Each number must use up its whole argument: 9600 passes, but 9600x leaves rateEnd one short
    // of the end and is refused. Nothing is stored until all four arguments have passed.
    if (portError != std::errc{} || portEnd != p.data() + p.size() || rateError != std::errc{} ||
        rateEnd != b.data() + b.size() || r.args[2].front() != '"' || r.args[3].front() != '"')
      return;
    modes.port = port;
    modes.rate = rate;
    modes.model = ekvotrace::Unquote(r.args[2]);
    modes.version = ekvotrace::Unquote(r.args[3]);
    return;
  }
}

}  // namespace

bool LoadReplay(TraceModes& modes, std::string& error) {
  if (modes.replayFile.empty()) return true;
  if (!modes.scriptFile.empty()) {
    error = "--replay and --script do not go together (a replay plays what was recorded)";
    return false;
  }
  std::string text;
  if (!ReadFile(modes.replayFile, text, error)) return false;
  const ekvotrace::TraceFile trace = ekvotrace::ReadTrace(text);
  std::vector<ReplayRegister::Item> items;
  if (!ReplayRegister::parse(trace, items, error)) {
    error = modes.replayFile + ": " + error;
    return false;
  }
  FirstOpen(trace, modes);
  modes.replay = std::make_shared<ReplayRegister>(std::move(items));
  return true;
}

bool WrapRegister(TraceModes& modes, std::shared_ptr<Register>& reg, std::string& error) {
  if (modes.replay) {
    reg = modes.replay;
    return true;
  }
  if (modes.scriptFile.empty()) return true;
  std::string text;
  if (!ReadFile(modes.scriptFile, text, error)) return false;
  // Null is a valid result here: parse learns from the flag whether the model is a BinaryRegister.
  auto* binary = dynamic_cast<BinaryRegister*>(reg.get());
  std::vector<ScriptedFaults::Rule> rules;
  if (!ScriptedFaults::parse(text, binary != nullptr, rules, error)) {
    error = modes.scriptFile + ": " + error;
    return false;
  }
  modes.faults = std::make_shared<ScriptedFaults>(reg, binary, std::move(rules));
  reg = modes.faults;
  return true;
}

bool StartModes(TraceModes& modes, Simulator& sim, std::string& error) {
  // The callback holds a reference, so sim must outlive every drop the script can trigger.
  if (modes.faults) modes.faults->onDrop([&sim] { sim.cutLine(0); });
  if (modes.replay) {
    if (!modes.replay->watch(sim.slavePath())) {
      error = "cannot watch " + sim.slavePath() + " for the link's opens";
      return false;
    }
    modes.replay->onEnd([] { ::kill(::getpid(), SIGTERM); });
  }
  return true;
}

int EndModes(TraceModes& modes, int status) {
  // A failure that is already known wins, and the replay's outcome is then not reported.
  if (!modes.replay || status != 0) return status;
  return modes.replay->outcome(stderr);
}

}  // namespace ekvosim
