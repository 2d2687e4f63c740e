// CPU time of the link: per exchange against a register that answers at
// once (no pacing, no think time), and while it waits for a slow register,
// where it must use next to none (no busy waiting). The figure is the user
// + system time of the calling thread, on which the link does all its work.
//
//   cpu_bench [CALLS]      (1000 binary and 300 keyboard exchanges by default)
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "support.h"

namespace {

using namespace ekvobench;

// While the link waits it may use at most this much CPU per second waited.
constexpr double kWaitGoalMsPerS = 1.0;

bool ecrType() {
  Bstr text;
  return EcrType(text.out()) != 0;
}
bool ecrCommand() {
  Bstr command(u"5");
  return EcrCommand(command.get()) != 0;
}

struct Cost {
  double cpuUsPerCall;
  double wallUsPerCall;
};
Cost measure(int calls, const std::function<bool()>& call, const char* what) {
  if (!call()) fail(what);  // warm-up
  const int64_t cpu0 = threadCpuUs(), wall0 = wallUs();
  for (int i = 0; i < calls; ++i)
    if (!call()) fail(what);
  return {static_cast<double>(threadCpuUs() - cpu0) / calls, static_cast<double>(wallUs() - wall0) / calls};
}

void perExchange(const char* what, int calls, const Cost& c) {
  char figure[160];
  std::snprintf(figure, sizeof figure, "%.1f µs CPU per call (%.0f µs wall)", c.cpuUsPerCall, c.wallUsPerCall);
  row(std::string("CPU per exchange: ") + what + ", " + std::to_string(calls) + " calls, instant register", figure,
      "-", "-");
}

void whileWaiting(const char* what, int64_t cpuUs, int64_t wallUsWaited) {
  const double msPerS = cpuUs / 1000.0 / (wallUsWaited / 1e6);
  char figure[160];
  std::snprintf(figure, sizeof figure, "%.3f ms CPU per s waited (%.1f ms in %.1f s)", msPerS, cpuUs / 1000.0,
                wallUsWaited / 1e6);
  row(std::string("CPU while waiting: ") + what, figure, "≤ 1 ms per s (no busy waiting)",
      msPerS <= kWaitGoalMsPerS ? "met" : "not met");
}

}  // namespace

int main(int argc, char** argv) {
  const int binaryCalls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (binaryCalls < 1) {
    std::fprintf(stderr, "usage: cpu_bench [CALLS]\n");
    return 2;
  }
  const int keyCalls = binaryCalls * 3 / 10 > 0 ? binaryCalls * 3 / 10 : 1;
  PrivateFolder folder;

  struct Binary {
    const char* name;
    ekvosim::BinaryModel model;
    const char16_t* code;
    const char16_t* version;
  };
  for (const Binary& b : {Binary{"700.01", ekvosim::BinaryModel::Ecr700_01, u"700.01", u"7101"},
                          Binary{"800.02", ekvosim::BinaryModel::Ecr800_02, u"800.02", u"8201"}}) {
    ekvo::resetLinkToLoadState();
    auto reg = std::make_shared<ekvosim::BinaryRegister>(b.model);
    ekvosim::Simulator sim(folder.path(), 1, reg);
    if (!openSes(1, 9600, b.code, b.version)) fail("OpenSes");
    perExchange((std::string("binary frame, ") + b.name + " EcrType").c_str(), binaryCalls,
                measure(binaryCalls, ecrType, "EcrType"));

    // The register acknowledges and answers three seconds later.
    ekvosim::BinaryFault slow;
    slow.answerDelayMs = 3000;
    reg->pushFault(slow);
    const int64_t cpu0 = threadCpuUs(), wall0 = wallUs();
    if (!ecrType()) fail("slow EcrType");
    whileWaiting((std::string("binary frame, ") + b.name + ", answer after 3 s").c_str(), threadCpuUs() - cpu0,
                 wallUs() - wall0);
  }

  {
    ekvo::resetLinkToLoadState();
    auto reg = std::make_shared<ekvosim::KeyRegister>(ekvosim::keyProfile("800.01", "81-03"));
    ekvosim::Simulator sim(folder.path(), 1, reg);
    if (!openSes(1, 9600, u"800.01", u"8103")) fail("OpenSes 800.01");
    perExchange("keyboard command, 800.01 EcrCommand (wake-up, command, answer)", keyCalls,
                measure(keyCalls, ecrCommand, "EcrCommand"));

    // A register that does not wake up: six reads of 950 ms for nothing.
    reg->setSilent(true);
    const int64_t cpu0 = threadCpuUs(), wall0 = wallUs();
    if (ecrCommand()) fail("EcrCommand on a silent register succeeded");
    whileWaiting("keyboard command, 800.01, silent register (wake-up of 5.7 s)", threadCpuUs() - cpu0,
                 wallUs() - wall0);
  }
  return 0;
}
