#include "sim/trace_modes.h"

#include <signal.h>
#include <unistd.h>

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

// call OpenSes(1, 9600, "800.01", "8103")
void FirstOpen(const std::string& trace, TraceModes& modes) {
  const size_t at = trace.find(" call OpenSes(");
  if (at == std::string::npos) return;
  const size_t end = trace.find('\n', at);
  const std::string args = trace.substr(at + 14, end == std::string::npos ? std::string::npos : end - at - 14);
  int port = 0, rate = 0;
  char model[16] = {}, version[16] = {};
  if (std::sscanf(args.c_str(), "%d, %d, \"%15[^\"]\", \"%15[^\"]\")", &port, &rate, model, version) == 4) {
    modes.port = port;
    modes.rate = rate;
    modes.model = model;
    modes.version = version;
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
  std::vector<ReplayRegister::Item> items;
  if (!ReplayRegister::parse(text, items, error)) {
    error = modes.replayFile + ": " + error;
    return false;
  }
  FirstOpen(text, modes);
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
  if (!modes.replay || status != 0) return status;
  return modes.replay->outcome(stderr);
}

}  // namespace ekvosim
