// Line overhead: how close the link comes to the time the line itself
// needs. The simulated register paces every byte at the session's rate (10
// bits per byte, both ways) and answers after a fixed think time; a run of
// calls is timed against the minimum computed from what went over the
// line:
//
//   minimum = wire time of every byte both ways
//           + the think time of every answer of the register
//           + the pauses the protocol makes the link take
//
// Goal: measured / minimum <= 1.02.
//
//   line_overhead_bench [CALLS]     (30 calls per query by default)
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "support.h"

namespace {

using namespace ekvobench;

constexpr int kRate = 9600;
constexpr int kThinkMs = 20;
constexpr double kGoal = 1.02;

struct Query {
  const char* name;
  std::function<bool()> call;
  // The pauses the link must take per call (the model query of a
  // keyboard-command register waits 12 ms before it is sent, the indicator
  // query 15 ms).
  int mandatedPauseMs;
};

struct Family {
  const char* name;
  const char16_t* model;
  const char16_t* version;
  std::function<std::shared_ptr<ekvosim::Register>()> makeRegister;
  std::vector<Query> queries;
};

bool ecrType() {
  Bstr text;
  return EcrType(text.out()) != 0;
}
bool repState() {
  uint8_t a = 0, b = 0, c = 0;
  return RepState(&a, &b, &c) != 0;
}
bool ecrNumber() {
  Bstr number;
  GetEcrNumber(number.out());
  return SysStringLen(number.get()) > 0;
}

// The minimum time of the traffic in the transcript, in microseconds.
struct Minimum {
  int64_t wireUs = 0;
  int64_t thinkUs = 0;
  int64_t registerOwnUs = 0;  // lines the register sent unasked
  size_t bytes = 0;
  size_t answers = 0;
};
Minimum minimumOf(const std::vector<ekvosim::WireByte>& transcript, int64_t byteUs) {
  Minimum m;
  for (size_t i = 0; i < transcript.size(); ++i) {
    const ekvosim::WireByte& w = transcript[i];
    m.wireUs += byteUs;
    ++m.bytes;
    if (w.fromLink) continue;
    // The register's bytes come in runs between the link's: each run is an
    // answer, given after the think time (the first one answers the call
    // before the window).
    if (i == 0 || transcript[i - 1].fromLink) {
      m.thinkUs += kThinkMs * 1000;
      ++m.answers;
    } else if (w.ms > transcript[i - 1].ms + 2 * kThinkMs) {
      // A line the register sent on its own time after its answer (an idle
      // line): the link can but wait for it.
      m.registerOwnUs += static_cast<int64_t>(w.ms - transcript[i - 1].ms) * 1000;
    }
  }
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 30;
  if (calls < 1) {
    std::fprintf(stderr, "usage: line_overhead_bench [CALLS]\n");
    return 2;
  }

  const std::vector<Family> families = {
      {"700.01", u"700.01", u"7101",
       [] { return std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01); },
       {{"EcrType", ecrType, 0}, {"RepState", repState, 0}, {"GetEcrNumber", ecrNumber, 0}}},
      {"800.02", u"800.02", u"8201",
       [] { return std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr800_02); },
       {{"EcrType", ecrType, 0}, {"GetEcrNumber", ecrNumber, 0}}},
      {"800.01 (keyboard commands)", u"800.01", u"8103",
       [] {
         ekvosim::KeyProfile p = ekvosim::keyProfile("800.01", "81-03");
         p.factoryNumber = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
         return std::make_shared<ekvosim::KeyRegister>(p);
       },
       {{"EcrType", ecrType, 12 + 15}, {"RepState", repState, 0}, {"GetEcrNumber", ecrNumber, 0}}},
  };

  PrivateFolder folder;
  for (const Family& family : families) {
    ekvo::resetLinkToLoadState();
    ekvosim::Simulator sim(folder.path(), 1, family.makeRegister());
    sim.setPacing(kRate, kThinkMs);
    if (!openSes(1, kRate, family.model, family.version)) fail(std::string("OpenSes ") + family.name);
    for (const Query& q : family.queries) {
      if (!q.call()) fail(std::string(q.name) + " " + family.name);  // warm-up
      sim.clearTranscript();
      const int64_t start = wallUs();
      for (int i = 0; i < calls; ++i)
        if (!q.call()) fail(std::string(q.name) + " " + family.name);
      const int64_t measured = wallUs() - start;
      const Minimum m = minimumOf(sim.transcript(), sim.byteMicros());
      const int64_t minimum =
          m.wireUs + m.thinkUs + m.registerOwnUs + int64_t{q.mandatedPauseMs} * 1000 * calls;
      const double ratio = static_cast<double>(measured) / static_cast<double>(minimum);
      char figure[200];
      std::snprintf(figure, sizeof figure, "%.4f (%.1f ms per call; minimum %.1f ms: %zu bytes, %zu answers)",
                    ratio, measured / 1000.0 / calls, minimum / 1000.0 / calls, m.bytes / calls,
                    m.answers / calls);
      row(std::string("Line overhead: ") + family.name + " " + q.name + ", " + std::to_string(calls) +
              " calls at " + std::to_string(kRate) + " Bd, think time " + std::to_string(kThinkMs) + " ms",
          figure, "≤ 1.02", ratio <= kGoal ? "met" : "not met");
    }
    Bstr m(family.model), v(family.version);
    CloseSes(m.get(), v.get());
  }
  return 0;
}
