// A chain of shops on one broker, as it runs: a real mosquitto with TLS and
// the chain's access rules (testkit/broker), per shop a real
// `ekvo agent --foreground` with two simulated registers (700.01 and the
// keyboard model 800.01) that pace every byte at the line's rate and answer
// after a fixed think time, and the office's real `ekvo chain push`.
//
// 1. Every register holds the same 2000-article chain list (loaded at full
//    speed: not measured); 1 % of the prices change. From `ekvo chain push`
//    to every register synced, against the slowest single register's own
//    sync of a change of the same size (`ekvo goods sync` on the journal the
//    agent keeps, the agent stopped). Goal: at most 1.3 times.
// 2. What the broker carries for that price change and for one sales
//    read-out: the messages published into it and their payload bytes, as
//    the office (subscribed to the whole base) sees them, and the
//    deliveries they make.
//
// Usage: chain_bench [SHOPS] (default 8; at most 9, two ports per shop).
// Prints rows of the table in docs/PERFORMANCE.md.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/link/support.h"
#include "goodsfile/goods_file.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "testkit/broker.h"

namespace {

using namespace ekvobench;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kThinkMs = 20;
constexpr int kArticles = 2000;
constexpr int kChanged = kArticles / 100;
// Only keeps a broken run from hanging; it measures nothing.
constexpr auto kBound = std::chrono::minutes(30);

std::vector<ekvo::goods::GoodsRow> Goods() {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= kArticles; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    r.name = "ТОВАР " + std::to_string(i);  // capitals: a keyboard register keeps them as given
    r.price = 1000 + i * 7;
    r.quantity = i * 1000;
    r.department = 1 + i % 8;
    r.taxGroup = 1 + i % 3;
    rows.push_back(r);
  }
  return rows;
}

std::string Csv(const std::vector<ekvo::goods::GoodsRow>& rows) { return ekvo::goods::WriteGoodsCsv(rows, false); }

void Change(std::vector<ekvo::goods::GoodsRow>& rows, int offset) {
  for (int i = offset; i < kArticles; i += kArticles / kChanged) rows[static_cast<size_t>(i)].price += 100;
}

struct Reg {
  std::string shop, name, model;
  int port = 0;
  std::unique_ptr<ekvosim::Simulator> sim;
};

// The office's view of the broker: every message under the base.
class Watcher {
 public:
  explicit Watcher(const ekvotest::Broker& broker) {
    ekvo::mqtt::ConnectOptions o;
    o.url = broker.url();
    o.user = "office";
    o.password = broker.password("office");
    o.caFile = broker.caFile();
    std::string why;
    if (!client_.start(o, why) || !client_.waitConnected(Clock::now() + kBound, why)) fail("watcher: " + why);
    const auto mid = client_.subscribe("ekvo/#", 1, why);
    if (!mid || !client_.waitSubscribed(*mid, Clock::now() + kBound, why)) fail("watcher: " + why);
  }

  bool until(const std::function<bool()>& done) {
    const auto end = Clock::now() + kBound;
    while (!done()) {
      if (Clock::now() > end) return false;
      auto e = client_.next(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
      if (!e || e->kind != ekvo::mqtt::Event::Kind::Message) continue;
      const ekvo::mqtt::Message& m = e->message;
      ++messages[kind(m.topic)];
      bytes[kind(m.topic)] += static_cast<int64_t>(m.payload.size() + m.topic.size());
      const auto parts = topics_.parse(m.topic);
      if (parts && parts->kind == "state") states[parts->shop + "/" + parts->reg] = Json::parse(m.payload);
      if (parts && parts->kind == "sales") ++records;
    }
    return true;
  }
  void reset() {
    messages.clear();
    bytes.clear();
  }
  std::string kind(const std::string& topic) const {
    if (topic.find("/reply/") != std::string::npos) return "reply";
    if (topic.rfind("ekvo/office/", 0) == 0) return "marker";
    const auto parts = topics_.parse(topic);
    return parts ? parts->kind : "other";
  }
  ekvo::mqtt::Client& client() { return client_; }

  std::map<std::string, Json> states;
  std::map<std::string, int64_t> messages, bytes;
  int records = 0;

 private:
  ekvo::mqtt::Client client_;
  ekvo::agent::Topics topics_{"ekvo"};
};

// Where the run is, on standard error, with the seconds since its start.
void Stage(const std::string& what) {
  static const int64_t start = wallUs();
  std::fprintf(stderr, "%7.1f s  %s\n", static_cast<double>(wallUs() - start) / 1e6, what.c_str());
}

std::string Counts(const Watcher& w) {
  int64_t m = 0, b = 0;
  std::string parts;
  for (const auto& [kind, n] : w.messages) {
    m += n;
    b += w.bytes.at(kind);
    parts += fmt::format("{}{} {} ({} B)", parts.empty() ? "" : ", ", n, kind, w.bytes.at(kind));
  }
  return fmt::format("{} messages, {} B: {}", m, b, parts);
}

}  // namespace

int main(int argc, char** argv) {
  const int shops = argc > 1 ? std::atoi(argv[1]) : 8;
  if (shops < 1 || shops > 9) fail("SHOPS is 1 to 9");
  PrivateFolder folder;
  const std::string dir = folder.path();
  ekvotest::BrokerOptions options;
  options.shops.clear();
  for (int s = 1; s <= shops; ++s) options.shops.push_back("s" + std::to_string(s));
  ekvotest::Broker broker(dir + "broker", options);

  std::vector<Reg> regs;
  for (int s = 1; s <= shops; ++s) {
    for (int k = 0; k < 2; ++k) {
      Reg r;
      r.shop = "s" + std::to_string(s);
      r.name = k == 0 ? "front" : "back";
      r.model = k == 0 ? "700.01" : "800.01";
      r.port = 2 * (s - 1) + k + 1;
      std::shared_ptr<ekvosim::Register> reg;
      if (k == 0) {
        reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
      } else {
        ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
        profile.goodsCapacity = kArticles;
        reg = std::make_shared<ekvosim::KeyRegister>(profile);
      }
      r.sim = std::make_unique<ekvosim::Simulator>(dir, r.port, reg);
      regs.push_back(std::move(r));
    }
  }
  std::map<std::string, pid_t> agents;
  auto configFor = [&](const std::string& shop) {
    const std::string conf = dir + shop + ".conf";
    std::ofstream out(conf);
    out << "[agent]\nbroker = " << broker.url() << "\nshop = " << shop << "\ncredentials = "
        << broker.credentialsFile(shop) << "\nca = " << broker.caFile() << "\nretry = 1\n";
    for (const Reg& r : regs) {
      if (r.shop != shop) continue;
      out << "[register " << r.name << "]\nport = " << r.port << "\nmodel = " << r.model << "\n";
      if (r.model != "700.01") out << "version = 8103\n";
    }
    return conf;
  };
  auto shopEnv = [&](const std::string& shop) {
    return std::vector<std::string>{"EKVO_CONFIG=" + dir + shop + ".conf", "XDG_STATE_HOME=" + dir + shop + "-state"};
  };
  for (int s = 1; s <= shops; ++s) {
    const std::string shop = "s" + std::to_string(s);
    configFor(shop);
    agents[shop] = Spawn({EKVO_EXE, "agent", "--foreground"}, shopEnv(shop), dir + shop + ".log");
  }
  std::ofstream(dir + "office.conf") << "[chain]\nbroker = " << broker.url()
                                     << "\ncredentials = " << broker.credentialsFile("office")
                                     << "\nca = " << broker.caFile() << "\nstore = " << dir << "sales.db\n";
  const std::vector<std::string> officeEnv = {"EKVO_CONFIG=" + dir + "office.conf"};
  Watcher watcher(broker);
  auto everyRegister = [&](const std::function<bool(const Json&)>& pred) {
    return watcher.until([&] {
      for (const Reg& r : regs) {
        const auto s = watcher.states.find(r.shop + "/" + r.name);
        if (s == watcher.states.end() || !pred(s->second)) return false;
      }
      return true;
    });
  };
  auto synced = [](const std::string& version) {
    return [version](const Json& s) {
      return s["priceList"] == version && (s["sync"]["state"] == "sent" || s["sync"]["state"] == "unchanged");
    };
  };
  Stage("started");
  if (!everyRegister([](const Json& s) { return s["online"] == true; })) fail("the registers did not come online");
  Stage("every register online");

  // The chain's list at full speed.
  auto rows = Goods();
  std::ofstream(dir + "list1.csv") << Csv(rows);
  if (Wait(Spawn({EKVO_EXE, "chain", "push", dir + "list1.csv", "--all"}, officeEnv, dir + "push1.log")) != 0)
    fail("the first push failed");
  if (!everyRegister(synced(ekvo::agent::PriceListVersion(Csv(rows))))) fail("the first list was not synced");
  Stage("the first list synced at full speed");

  // 1 % changed, at the line's speed.
  for (Reg& r : regs) r.sim->setPacingFromLine(kThinkMs);
  Change(rows, 0);
  const std::string list2 = Csv(rows);
  std::ofstream(dir + "list2.csv") << list2;
  watcher.reset();
  const int64_t start = wallUs();
  if (Wait(Spawn({EKVO_EXE, "chain", "push", dir + "list2.csv", "--all"}, officeEnv, dir + "push2.log")) != 0)
    fail("the second push failed");
  if (!everyRegister(synced(ekvo::agent::PriceListVersion(list2)))) fail("the change was not synced");
  const double chainSeconds = static_cast<double>(wallUs() - start) / 1e6;
  const std::string changeCounts = Counts(watcher);
  Stage("the change synced");

  // One sales read-out, asked for.
  watcher.reset();
  {
    ekvo::mqtt::PublishOptions o;
    o.qos = 1;
    o.responseTopic = "ekvo/shop/s1/reply/bench";
    o.correlation = "1";
    std::string why;
    const int before = watcher.records;
    if (!watcher.client().publish("ekvo/shop/s1/register/front/request", "sales now", o, why)) fail(why);
    const std::string reply = watcher.kind(o.responseTopic);
    if (!watcher.until([&] { return watcher.records > before && watcher.messages[reply] > 0; }))
      fail("no sales record");
  }
  const std::string salesCounts = Counts(watcher);
  Stage("a sales read-out came");

  // The slowest single register's own sync of a change of the same size:
  // shop s1's agent stopped, `ekvo goods sync` on its journal.
  kill(agents["s1"], SIGTERM);
  Wait(agents["s1"]);
  agents.erase("s1");
  Change(rows, 50);
  std::ofstream(dir + "list3.csv") << Csv(rows);
  double slowest = 0;
  std::string slowestWhat;
  for (const Reg& r : regs) {
    if (r.shop != "s1") continue;
    std::vector<std::string> args = {EKVO_EXE, "--port", std::to_string(r.port), "--model", r.model};
    if (r.model != "700.01") args.insert(args.end(), {"--firmware", "8103"});
    args.insert(args.end(), {"goods", "sync", dir + "list3.csv"});
    const int64_t t = wallUs();
    const int status = Wait(Spawn(args, {"XDG_STATE_HOME=" + dir + "s1-state", "EKVO_CONFIG=/dev/null"},
                                  dir + "own-" + r.name + ".log"));
    const double seconds = static_cast<double>(wallUs() - t) / 1e6;
    if (status != 0) fail("the own sync of " + r.model + " failed: see " + dir + "own-" + r.name + ".log");
    if (seconds > slowest) {
      slowest = seconds;
      slowestWhat = r.model;
    }
  }
  Stage("the own syncs done");
  for (auto& [shop, pid] : agents) kill(pid, SIGTERM);
  for (auto& [shop, pid] : agents) Wait(pid);

  const double ratio = chainSeconds / slowest;
  row(fmt::format("Chain price change: {} shops × 2 registers (700.01, 800.01) paced at the line's rate, think time "
                  "{} ms, {} articles, {} changed; from `ekvo chain push` to every register synced, against the "
                  "slowest register's own `ekvo goods sync` of {} changes",
                  shops, kThinkMs, kArticles, kChanged, kChanged),
      fmt::format("{:.2f} × ({:.2f} s for the chain, {:.2f} s for one {})", ratio, chainSeconds, slowest, slowestWhat),
      "≤ 1.3 ×", ratio <= 1.3 ? "met" : "not met");
  row(fmt::format("Broker traffic of that price change ({} registers): published into the broker", 2 * shops),
      changeCounts, "(measured)", "-");
  row("Broker traffic of one sales read-out asked for (700.01, 2000 articles): published into the broker",
      salesCounts, "(measured)", "-");
  return 0;
}
