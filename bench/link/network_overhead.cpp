// Network line overhead: the same calls on a register behind a real
// converter from Ethernet to serial (ser2net on loopback, raw TCP and
// Telnet with the COM-PORT option) against the register's own
// pseudo-terminal, in one run. The simulated register paces every byte at
// the line's rate and answers after a fixed think time, so the times are
// those of a real line; what the network adds is the ratio of the two.
//
// Goal: network / pseudo-terminal <= 1.03 for each family and each mode,
// with the converter set for a register's short turns (chardelay off).
// One more row shows what ser2net's default, which holds the line's bytes
// for two characters' time to fill its packets, costs the same calls.
//
//   network_overhead_bench [CALLS]     (20 identifications, one walk of 30 articles, by default)
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/binary_register.h"
#include "sim/goods.h"
#include "sim/key_register.h"
#include "support.h"
#include "testkit/converter.h"

namespace {

using namespace ekvobench;

constexpr int kRate = 9600;
constexpr int kThinkMs = 20;
constexpr double kGoal = 1.03;
constexpr int kArticles = 30;

bool ecrType() {
  Bstr text;
  return EcrType(text.out()) != 0;
}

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

ekvosim::GoodsBase goodsFor(bool byCode) {
  ekvosim::GoodsBase goods;
  for (int n = 1; n <= kArticles; ++n) {
    ekvosim::SimArticle a;
    a.code = 4820000000000ULL + static_cast<uint64_t>(n) * 13;
    a.artic = byCode ? 0 : n;
    a.name = "ARTICLE " + std::to_string(n);
    a.price = 100 * n;
    a.quantity = 1000 * n;
    goods.put(byCode ? a.code : static_cast<uint64_t>(n), a);
  }
  return goods;
}

struct Query {
  const char* name;
  std::function<bool()> call;
  int calls;  // 0: as many as the command line says
};

struct Family {
  const char* name;
  const char16_t* model;
  const char16_t* version;
  std::function<std::shared_ptr<ekvosim::Register>()> makeRegister;
  std::vector<Query> queries;
};

// The wall time of the family's queries on port 1 as it is mapped now, in
// microseconds per query.
std::vector<int64_t> timeQueries(const Family& family, int runs) {
  ekvo::resetLinkToLoadState();
  if (!openSes(1, kRate, family.model, family.version)) fail(std::string("OpenSes ") + family.name);
  std::vector<int64_t> out;
  for (const Query& q : family.queries) {
    const int calls = q.calls > 0 ? q.calls : runs;
    if (!q.call()) fail(std::string(q.name) + " " + family.name);  // warm-up
    const int64_t start = wallUs();
    for (int i = 0; i < calls; ++i)
      if (!q.call()) fail(std::string(q.name) + " " + family.name);
    out.push_back(wallUs() - start);
  }
  Bstr m(family.model), v(family.version);
  CloseSes(m.get(), v.get());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) {
    std::fprintf(stderr, "usage: network_overhead_bench [CALLS]\n");
    return 2;
  }
  if (ekvotest::Ser2net::program().empty()) {
    std::fprintf(stderr, "network_overhead_bench: ser2net is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  const std::vector<Family> families = {
      {"700.01 (binary frames)", u"700.01", u"7101",
       [] {
         auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
         reg->setGoods(goodsFor(false));
         return reg;
       },
       {{"EcrType", ecrType, 0}, {"walk over 30 articles", [] { return walkGoods(u"1"); }, 1}}},
      {"800.02 (binary frames)", u"800.02", u"8201",
       [] {
         auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr800_02);
         reg->setGoods(goodsFor(true));
         return reg;
       },
       {{"EcrType", ecrType, 0}, {"walk over 30 articles", [] { return walkGoods(u""); }, 1}}},
      {"800.01 (keyboard commands)", u"800.01", u"8103",
       [] {
         auto reg = std::make_shared<ekvosim::KeyRegister>(ekvosim::keyProfile("800.01", "81-03"));
         reg->setGoods(goodsFor(false));
         return reg;
       },
       {{"EcrType", ecrType, 0}, {"walk over 30 articles", [] { return walkGoods(u"1"); }, 1}}},
  };

  PrivateFolder folder;
  const std::string device = folder.path() + "com1";
  for (const Family& family : families) {
    ekvosim::Simulator sim(folder.path(), 1, family.makeRegister());
    sim.setPacing(kRate, kThinkMs);
    // The yardstick first, then each mode through the converter.
    unsetenv("EKVO_PORT_URL_1");
    const std::vector<int64_t> serial = timeQueries(family, runs);
    // Each mode with a converter of its own: a converter lets its line go
    // a moment after the last client left, and one serving the line on
    // another connection meanwhile would find it busy.
    const char* const modes[] = {"raw TCP", "RFC 2217", "raw TCP with ser2net's default chardelay"};
    const ekvotest::Ser2net::Line lines[] = {{device, ekvotest::Ser2net::Mode::RawTcp, kRate},
                                             {device, ekvotest::Ser2net::Mode::Rfc2217, kRate},
                                             {device, ekvotest::Ser2net::Mode::RawTcp, kRate, true}};
    for (size_t m = 0; m < 3; ++m) {
      std::unique_ptr<ekvotest::Ser2net> converter;
      try {
        converter = std::make_unique<ekvotest::Ser2net>(folder.path(), std::vector<ekvotest::Ser2net::Line>{lines[m]});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "network_overhead_bench: %s\n", e.what());
        return 1;
      }
      setenv("EKVO_PORT_URL_1", converter->url(0).c_str(), 1);
      const std::vector<int64_t> network = timeQueries(family, runs);
      converter.reset();
      for (size_t q = 0; q < family.queries.size(); ++q) {
        const Query& query = family.queries[q];
        const bool measuredOnly = m == 2;
        const int calls = query.calls > 0 ? query.calls : runs;
        const double ratio = static_cast<double>(network[q]) / static_cast<double>(serial[q]);
        char figure[200];
        std::snprintf(figure, sizeof figure, "%.4f (%.1f ms per run through ser2net, %.1f ms on the pseudo-terminal)",
                      ratio, network[q] / 1000.0 / calls, serial[q] / 1000.0 / calls);
        char verdict[200] = "met";
        if (measuredOnly)
          std::snprintf(verdict, sizeof verdict, "- (the converter's packet filling: %.2f ms per run)",
                        (network[q] - serial[q]) / 1000.0 / calls);
        else if (ratio > kGoal)
          std::snprintf(verdict, sizeof verdict, "not met: %.2f ms per run beyond the pseudo-terminal",
                        (network[q] - serial[q]) / 1000.0 / calls);
        row(std::string("Network line: ") + family.name + " " + query.name + ", " + modes[m] +
                " through ser2net on loopback against the pseudo-terminal, " + std::to_string(calls) +
                (calls == 1 ? " run" : " runs") + " at " + std::to_string(kRate) + " Bd, think time " +
                std::to_string(kThinkMs) + " ms",
            figure, measuredOnly ? "(measured)" : "≤ 1.03", verdict);
      }
    }
    unsetenv("EKVO_PORT_URL_1");
  }
  return 0;
}
