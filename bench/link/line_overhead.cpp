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
// What a run takes beyond the minimum is split per answer of the register
// into two parts:
//   - the link's own turnaround: from its read of an answer's last byte to
//     its write of the next byte, by the link's own time stamps (the serial
//     device's observer sees every byte a read returns and every write as it
//     begins);
//   - the simulated register's side: the rest, the time between the link's
//     write and its read of the answer's last byte beyond the wire time and
//     the think time (the register's thread, its pacing of the line and the
//     pseudo-terminal between them).
// A missed goal names the part that took the time; it names no cause
// beyond what was measured.
//
//   line_overhead_bench [RUNS]     (30 runs of each query, one walk, by default)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/trace/trace.h"
#include "link/transport/keys.h"
#include "platform/serial.h"
#include "sim/binary_register.h"
#include "sim/goods.h"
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
  // Calls per run; 0: as many as the command line says.
  int calls = 0;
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

// A walk over the goods base: the first article by its number, then each
// next one, kArticles in all.
constexpr int kArticles = 30;
bool walkGoods(const char16_t* first) {
  for (int i = 0; i < kArticles; ++i) {
    Bstr number(i == 0 ? first : u""), code, name;
    int32_t artic = 0, dep = 0, tax = 0;
    double price = 0, quantity = 0, qs = 0, ss = 0, qp = 0, sp = 0;
    uint8_t sale1 = 0;
    if (!GetGoods(number.get(), i > 0 ? 1 : 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &qs,
                  &ss, &qp, &sp, &sale1))
      return false;
  }
  return true;
}

// A goods load as `ekvo goods load` makes it: SetGoods row by row, kArticles
// articles (tax group 1, so model 800.02 gets the record alone).
bool loadGoods() {
  for (int n = 1; n <= kArticles; ++n) {
    const std::u16string digits = {static_cast<char16_t>(u'0' + n / 10), static_cast<char16_t>(u'0' + n % 10)};
    Bstr code((u"48200000000" + digits).c_str()), name((u"ARTICLE " + digits).c_str());
    if (!SetGoods(n, code.get(), name.get(), 1.5 * n, 2.25 * n, 1, 1, 0)) return false;
  }
  return true;
}

// Article n of the goods bases the walks read.
ekvosim::SimArticle article(int n, int32_t artic) {
  ekvosim::SimArticle a;
  a.code = 4820000000000ULL + static_cast<uint64_t>(n) * 13;
  a.artic = artic;
  a.name = "ARTICLE " + std::to_string(n);
  a.price = 100 * n;
  a.quantity = 1000 * n;
  a.soldQty = 2000;
  a.soldSum = 200 * n;
  return a;
}

// A register of a binary family with kArticles articles in its goods base.
std::shared_ptr<ekvosim::Register> binaryWithGoods(ekvosim::BinaryModel model) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(model);
  ekvosim::GoodsBase goods;
  for (int n = 1; n <= kArticles; ++n) {
    const ekvosim::SimArticle a = article(n, model == ekvosim::BinaryModel::Ecr700_01 ? n : 0);
    goods.put(model == ekvosim::BinaryModel::Ecr700_01 ? static_cast<uint64_t>(n) : a.code, a);
  }
  reg->setGoods(goods);
  return reg;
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

// The link's turnarounds, from its own time stamps: each write that follows
// a read is timed from the moment that read returned its byte (the last
// byte of an answer).
struct Turnarounds {
  int64_t lastReadUs = -1;  // the latest read since the last write
  int64_t totalUs = 0;
  int64_t longestUs = 0;
  size_t count = 0;

  static void observe(const ekvo::platform::SerialEvent& e, void* context) {
    auto* t = static_cast<Turnarounds*>(context);
    if (e.op == ekvo::platform::SerialOp::Read) {
      t->lastReadUs = e.monotonicUs;
    } else if (e.op == ekvo::platform::SerialOp::Write && t->lastReadUs >= 0) {
      const int64_t us = e.monotonicUs - t->lastReadUs;
      t->totalUs += us;
      t->longestUs = std::max(t->longestUs, us);
      ++t->count;
      t->lastReadUs = -1;
    }
  }
};

// The one-minute load average of the machine.
std::string loadAverage() {
  double load = 0;
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  const int n = std::fscanf(f, "%lf", &load);
  std::fclose(f);
  if (n != 1) return "unknown";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", load);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  if (runs < 1) {
    std::fprintf(stderr, "usage: line_overhead_bench [CALLS]\n");
    return 2;
  }

  const std::vector<Family> families = {
      {"700.01", u"700.01", u"7101", [] { return binaryWithGoods(ekvosim::BinaryModel::Ecr700_01); },
       {{"EcrType", ecrType, 0},
        {"RepState", repState, 0},
        {"GetEcrNumber", ecrNumber, 0},
        {"walk over 30 articles (GetGoods)", [] { return walkGoods(u"1"); }, 0, 1},
        {"goods load of 30 articles (SetGoods, as ekvo goods load)", loadGoods, 0, 1}}},
      {"800.02", u"800.02", u"8201", [] { return binaryWithGoods(ekvosim::BinaryModel::Ecr800_02); },
       {{"EcrType", ecrType, 0},
        {"GetEcrNumber", ecrNumber, 0},
        {"walk over 30 articles (GetGoods)", [] { return walkGoods(u""); }, 0, 1},
        {"goods load of 30 articles (SetGoods, as ekvo goods load)", loadGoods, 0, 1}}},
      {"800.01 (keyboard commands)", u"800.01", u"8103",
       [] {
         ekvosim::KeyProfile p = ekvosim::keyProfile("800.01", "81-03");
         p.factoryNumber = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
         auto reg = std::make_shared<ekvosim::KeyRegister>(p);
         ekvosim::GoodsBase goods;
         for (int n = 1; n <= kArticles; ++n) goods.put(static_cast<uint64_t>(n), article(n, n));
         reg->setGoods(goods);
         return reg;
       },
       // The identification pauses 12 ms before the model query and 15 ms
       // before the indicator query, while the register is still thinking
       // over the lone CR that ended the exchange before (20 ms): they cost
       // nothing on the line.
       // After each article's acceptance, a lone CR, the link waits
       // kKeyBurstGapMs for a byte right behind it (a burst of CRs is no
       // acceptance): a pause of the link's own, nothing on the line.
       {{"EcrType", ecrType, 0},
        {"RepState", repState, 0},
        {"GetEcrNumber", ecrNumber, 0},
        {"walk over 30 articles (GetGoods)", [] { return walkGoods(u"1"); }, 0, 1},
        {"goods load of 30 articles (SetGoods, as ekvo goods load)", loadGoods, ekvo::kKeyBurstGapMs * kArticles,
         1}}},
  };

  PrivateFolder folder;
  // Each family twice: as the link runs, then with its wire trace on (the
  // file in the private folder), to see what recording costs the line.
  std::map<std::string, double> untracedMs;
  for (bool traced : {false, true})
  for (const Family& family : families) {
    ekvo::resetLinkToLoadState();
    ekvo::trace::StartForTest(traced ? folder.path() + "/line.trace" : "");
    ekvosim::Simulator sim(folder.path(), 1, family.makeRegister());
    sim.setPacing(kRate, kThinkMs);
    if (!openSes(1, kRate, family.model, family.version)) fail(std::string("OpenSes ") + family.name);
    for (const Query& q : family.queries) {
      const int calls = q.calls > 0 ? q.calls : runs;
      if (!q.call()) fail(std::string(q.name) + " " + family.name);  // warm-up
      sim.clearTranscript();
      Turnarounds link;
      ekvo::platform::setSerialObserver(&Turnarounds::observe, &link);
      const int64_t start = wallUs();
      for (int i = 0; i < calls; ++i)
        if (!q.call()) fail(std::string(q.name) + " " + family.name);
      const int64_t measured = wallUs() - start;
      ekvo::platform::setSerialObserver(nullptr, nullptr);
      const Minimum m = minimumOf(sim.transcript(), sim.byteMicros());
      const int64_t minimum =
          m.wireUs + m.thinkUs + m.registerOwnUs + int64_t{q.mandatedPauseMs} * 1000 * calls;
      const double ratio = static_cast<double>(measured) / static_cast<double>(minimum);
      const double answers = m.answers > 0 ? static_cast<double>(m.answers) : 1.0;
      const double extraPerAnswerMs = static_cast<double>(measured - minimum) / 1000.0 / answers;
      const double linkPerAnswerMs = static_cast<double>(link.totalUs) / 1000.0 / answers;
      const double registerPerAnswerMs = extraPerAnswerMs - linkPerAnswerMs;
      char figure[400];
      std::snprintf(figure, sizeof figure,
                    "%.4f (%.1f ms per run; minimum %.1f ms: %zu bytes, %zu answers; %+.2f ms per answer: "
                    "link's turnaround %.2f ms (longest %.2f ms), register's side %+.2f ms)",
                    ratio, measured / 1000.0 / calls, minimum / 1000.0 / calls, m.bytes / calls, m.answers / calls,
                    extraPerAnswerMs, linkPerAnswerMs, link.longestUs / 1000.0, registerPerAnswerMs);
      const std::string key = std::string(family.name) + q.name;
      const double perRunMs = measured / 1000.0 / calls;
      if (!traced) untracedMs[key] = perRunMs;
      if (traced) {
        const size_t used = std::strlen(figure);
        std::snprintf(figure + used, sizeof figure - used, "; trace off %.1f ms per run", untracedMs[key]);
      }
      std::string verdict = "met";
      if (ratio > kGoal) {
        char why[320];
        std::snprintf(why, sizeof why,
                      "not met: %.2f ms per answer beyond the line's own time, %s: the link's own turnaround "
                      "%.2f ms, the simulated register's side %.2f ms (machine load %s)",
                      extraPerAnswerMs,
                      linkPerAnswerMs >= registerPerAnswerMs ? "mostly the link's turnaround"
                                                             : "mostly on the simulated register's side",
                      linkPerAnswerMs, registerPerAnswerMs, loadAverage().c_str());
        verdict = why;
      }
      row(std::string("Line overhead: ") + family.name + " " + q.name + (traced ? " with the wire trace on" : "") +
              ", " + std::to_string(calls) +
              (calls == 1 ? " run at " : " runs at ") + std::to_string(kRate) + " Bd, think time " + std::to_string(kThinkMs) + " ms",
          figure, "≤ 1.02", verdict);
    }
    Bstr m(family.model), v(family.version);
    CloseSes(m.get(), v.get());
  }
  ekvo::trace::StartForTest("");
  return 0;
}
