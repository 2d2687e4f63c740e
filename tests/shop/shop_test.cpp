// A shop's agent as it runs: a real `ekvo agent --foreground` (a supervising
// process and one process per register) against a real mosquitto with TLS,
// the shop's login and the chain's access rules (testkit/broker), simulated
// registers on pseudo-terminals in this process, and the head office played
// by a client with the office's login. Every wait is on an event: a state
// the agent published, an answer, a record, the register's goods.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "testkit/broker.h"
#include "tests/cli/processes.h"
#include "tests/shop/agent_fixture.h"
#include "tests/shop/goods_support.h"
#include "tests/support/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using ekvotest::Has;

// Only keeps a broken case from hanging the suite; it measures nothing.
constexpr auto kBound = std::chrono::seconds(120);

using ekvotest::Csv;
using ekvotest::Goods;
using ekvotest::Holds;

class Shop : public ekvotest::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The head office: a session the broker keeps while it is away, so no
    // record published meanwhile is lost to it.
    ekvo::mqtt::ConnectOptions o;
    o.url = broker_->url();
    o.user = "office";
    o.password = broker_->password("office");
    o.caFile = broker_->caFile();
    o.clientId = "office-test";
    o.cleanStart = false;
    o.sessionExpiry = 3600;
    std::string why;
    ASSERT_TRUE(office_.start(o, why)) << why;
    ASSERT_TRUE(office_.waitConnected(Clock::now() + kBound, why)) << why;
    for (const std::string& f : {topics_.allAgents(), topics_.allStates(), topics_.allSales(),
                                 topics_.replyPrefix("s1") + "#"}) {
      const auto mid = office_.subscribe(f, 1, why);
      ASSERT_TRUE(mid) << why;
      ASSERT_TRUE(office_.waitSubscribed(*mid, Clock::now() + kBound, why)) << why;
    }
  }

  void TearDown() override {
    stopAgent();
    office_.stop();
    AgentTest::TearDown();
  }

  void configure(const std::vector<std::vector<std::string>>& registers, const std::string& more = "") {
    writeConfig(registers, more);
  }

  // Takes what the broker sends the office until done() holds.
  bool until(const std::function<bool()>& done) {
    const auto end = Clock::now() + kBound;
    while (!done()) {
      if (Clock::now() > end) return false;
      if (auto e = office_.next(std::min(end, Clock::now() + std::chrono::milliseconds(100)))) take(*e);
    }
    return true;
  }

  void take(const ekvo::mqtt::Event& e) {
    if (e.kind != ekvo::mqtt::Event::Kind::Message) return;
    const ekvo::mqtt::Message& m = e.message;
    last_[m.topic] = m.payload;
    ++count_[m.topic];
    const auto parts = topics_.parse(m.topic);
    if (parts && parts->kind == "sales") sales_.push_back(Json::parse(m.payload));
    if (m.topic.rfind(topics_.replyPrefix("s1"), 0) == 0) replies_[m.correlation] = m.payload;
  }

  Json state(const std::string& reg) {
    const auto found = last_.find(topics_.state("s1", reg));
    return found == last_.end() ? Json() : Json::parse(found->second);
  }

  // Waits until the register's state satisfies pred; the state then.
  Json waitState(const std::string& reg, const std::function<bool(Json)>& pred) {
    Json s;
    const bool ok = until([&] {
      s = state(reg);
      return !s.is_null() && pred(s);
    });
    EXPECT_TRUE(ok) << "register " << reg << " never reached the state; the last: " << s.dump();
    return s;
  }

  static std::function<bool(Json)> synced(const std::string& version) {
    return [version](Json s) {
      return s["priceList"] == version && (s["sync"]["state"] == "sent" || s["sync"]["state"] == "unchanged");
    };
  }

  void publish(const std::string& topic, const std::string& payload) {
    std::string why;
    const auto mid = office_.publish(topic, payload, ekvo::mqtt::AtLeastOnce(true), why);
    ASSERT_TRUE(mid) << why;
    ASSERT_TRUE(office_.waitPublished(*mid, Clock::now() + kBound, why)) << why;
  }

  // Sends a request and waits for its answer.
  std::string request(const std::string& reg, const std::string& text) {
    const std::string correlation = "c" + std::to_string(++requests_);
    ekvo::mqtt::PublishOptions o = ekvo::mqtt::AtLeastOnce();
    o.responseTopic = topics_.replyPrefix("s1") + "test";
    o.correlation = correlation;
    std::string why;
    EXPECT_TRUE(office_.publish(topics_.request("s1", reg), text, o, why)) << why;
    EXPECT_TRUE(until([&] { return replies_.count(correlation) != 0; })) << "no answer to " << text;
    return replies_[correlation];
  }

  const ekvo::agent::Topics topics_{"ekvo"};
  ekvo::mqtt::Client office_;
  std::map<std::string, std::string> last_;  // topic -> the last payload
  std::map<std::string, int> count_;         // topic -> how many came
  std::vector<Json> sales_;                  // records in the order they came
  std::map<std::string, std::string> replies_;
  int requests_ = 0;
};

TEST_F(Shop, PriceListsReachEveryRegisterAndTheStateTellsTheTruth) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 40;
  auto back = std::make_shared<ekvosim::KeyRegister>(profile);
  auto frontSim = startSimulator(1, front);
  auto backSim = startSimulator(2, back);
  configure({{"front", "1", "700.01"}, {"back", "2", "800.01", "8103"}}, "writes = front\n");
  startAgent();
  ASSERT_TRUE(until([&] { return last_[topics_.agent("s1")] == "online"; }));
  for (const char* reg : {"front", "back"}) {
    const Json s = waitState(reg, [](Json s) { return s["online"] == true; });
    EXPECT_EQ(s["shop"], "s1");
    EXPECT_EQ(s["register"], reg);
    EXPECT_FALSE(s["factoryNumber"].get<std::string>().empty()) << s.dump();
  }

  // The chain's list reaches both registers.
  const auto chain = Goods(30);
  const std::string chainVersion = ekvo::agent::PriceListVersion(Csv(chain));
  publish(topics_.chainPrices(), Csv(chain));
  for (const char* reg : {"front", "back"}) {
    const Json s = waitState(reg, synced(chainVersion));
    EXPECT_EQ(s["sync"]["state"], "sent") << s.dump();
    EXPECT_EQ(s["sync"]["error"], "");
    EXPECT_FALSE(s["lastSync"].get<std::string>().empty());
  }
  EXPECT_TRUE(Holds(front->goods(), chain));
  EXPECT_TRUE(Holds(back->goods(), chain));

  // Requests are answered with the tools' JSON. Writes only where the
  // configuration enables them; after one the list is synced again.
  const Json info = Json::parse(request("front", "info"));
  EXPECT_EQ(info["factory_number"], state("front")["factoryNumber"]) << info.dump();
  const Json reports = Json::parse(request("back", "reports"));
  EXPECT_TRUE(reports.contains("501")) << reports.dump();
  const Json again = Json::parse(request("front", "sync now"));
  EXPECT_EQ(again["sync"]["state"], "unchanged") << again.dump();
  const Json refused = Json::parse(request("back", "key 1"));
  EXPECT_EQ(refused["error"]["code"], 2) << refused.dump();
  EXPECT_TRUE(Has(refused["error"]["text"], "not enabled for register back")) << refused.dump();
  // A key request types its text whatever it looks like: "--help" is six
  // keys, not an option of some command line.
  const Json typed = Json::parse(request("front", "key --help"));
  EXPECT_EQ(typed["ok"], true) << typed.dump();
  EXPECT_TRUE(Has(typed["output"], "the 6 keys of \"--help\"")) << typed.dump();
  const ekvosim::Bytes keys = front->keys();
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(std::string(keys.end() - 6, keys.end()), "--help");
  const Json deleted = Json::parse(request("front", "delete goods"));
  EXPECT_EQ(deleted["ok"], true) << deleted.dump();
  waitState("front", [](Json s) { return s["priceList"] == ""; });
  waitState("front", synced(chainVersion));
  EXPECT_TRUE(Holds(front->goods(), chain));

  // The same list again sends nothing: no sync runs (its time stays), and
  // the register takes no command but the request's that follows it.
  // ("1" programs an article of a 700.01.)
  const std::string lastSync = state("front")["lastSync"];
  const int programmed = front->commandCount('1');
  publish(topics_.chainPrices(), Csv(chain));
  request("front", "reports");
  EXPECT_EQ(state("front")["lastSync"], lastSync);
  EXPECT_EQ(front->commandCount('1'), programmed);

  // The shop's own list wins over the chain's; one price changed: only it
  // is sent.
  auto shop = chain;
  shop[6].price += 50;
  const std::string shopVersion = ekvo::agent::PriceListVersion(Csv(shop));
  publish(topics_.shopPrices("s1"), Csv(shop));
  for (const char* reg : {"front", "back"}) waitState(reg, synced(shopVersion));
  EXPECT_TRUE(Holds(front->goods(), shop));
  EXPECT_TRUE(Holds(back->goods(), shop));
  EXPECT_EQ(front->commandCount('1'), programmed + 1);

  // Another shop's list is never taken; a malformed list is refused whole,
  // with its line, and the register keeps what it held.
  publish(topics_.shopPrices("s2"), Csv(Goods(5, 7)));
  request("front", "reports");
  EXPECT_EQ(state("front")["priceList"], shopVersion);
  std::string bad = Csv(shop);
  bad.insert(bad.find("\n", bad.find("\n") + 1) + 1, "7,not a code,Х,1.00,1,1,1,0\n");
  publish(topics_.shopPrices("s1"), bad);
  for (const char* reg : {"front", "back"}) {
    const Json s = waitState(reg, [&](Json s) {
      return s["sync"]["version"] == ekvo::agent::PriceListVersion(bad) && s["sync"]["state"] == "failed";
    });
    EXPECT_TRUE(Has(s["sync"]["error"], "the price list was refused, nothing was sent")) << s.dump();
    EXPECT_TRUE(Has(s["sync"]["error"], "line 3")) << s.dump();
    EXPECT_EQ(s["priceList"], shopVersion);
    EXPECT_EQ(s["lastError"], s["sync"]["error"]);
  }
  EXPECT_TRUE(Holds(front->goods(), shop));
  EXPECT_TRUE(Holds(back->goods(), shop));
  EXPECT_EQ(front->commandCount('1'), programmed + 1);

  // A newer list that comes during a sync is taken after it. The register
  // works at its line's speed meanwhile, so the sync lasts.
  frontSim->setPacingFromLine(0);
  const auto big = Goods(40, 1);
  const auto newer = Goods(40, 2);
  publish(topics_.shopPrices("s1"), Csv(big));
  waitState("front", [&](Json s) {
    return s["sync"]["state"] == "running" && s["sync"]["version"] == ekvo::agent::PriceListVersion(Csv(big));
  });
  publish(topics_.shopPrices("s1"), Csv(newer));
  for (const char* reg : {"front", "back"}) waitState(reg, synced(ekvo::agent::PriceListVersion(Csv(newer))));
  EXPECT_TRUE(Holds(front->goods(), newer));
  EXPECT_TRUE(Holds(back->goods(), newer));
}

TEST_F(Shop, ABrokerOutageDuringASyncAndASalesReadOutLosesNothing) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startAgent();
  waitState("front", [](Json s) { return s["online"] == true; });

  // The broker stops while the register is being programmed: the sync goes
  // on without it, and once the broker is back the state says how it ended.
  // The register works at its line's speed, so the sync and the read-out
  // last a few seconds.
  frontSim->setPacingFromLine(0);
  const auto list = Goods(60);
  const std::string version = ekvo::agent::PriceListVersion(Csv(list));
  publish(topics_.chainPrices(), Csv(list));
  // Its progress reaches the broker only every few seconds: the register
  // tells how far the sending has come.
  waitState("front", [](Json s) { return s["sync"]["stage"] == "send"; });
  ASSERT_TRUE(ekvotest::eventually([&] { return ekvotest::HeldOf(front->goods(), list) >= 3; }));
  broker_->stop();
  ASSERT_TRUE(ekvotest::eventually([&] { return Holds(front->goods(), list); }));
  broker_->start();
  const Json synced = waitState("front", Shop::synced(version));
  EXPECT_EQ(synced["sync"]["state"], "sent") << synced.dump();

  // The broker stops while the sales are being read out: the record waits
  // in the outbox and reaches the head office once, when the broker is back.
  ekvosim::GoodsBase goods = front->goods();
  goods.find(7)->soldQty = 2500;
  goods.find(7)->soldSum = 12345;
  front->setGoods(goods);
  const size_t before = frontSim->fromLink().size();
  ekvo::mqtt::PublishOptions o = ekvo::mqtt::AtLeastOnce();
  o.responseTopic = topics_.replyPrefix("s1") + "test";
  std::string why;
  ASSERT_TRUE(office_.publish(topics_.request("s1", "front"), "sales now", o, why)) << why;
  ASSERT_TRUE(ekvotest::eventually([&] { return frontSim->fromLink().size() > before; }));
  broker_->stop();
  ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog(), "front: sales read out: s1/front/"); }))
      << agentLog();
  EXPECT_TRUE(sales_.empty());
  broker_->start();
  ASSERT_TRUE(until([&] { return !sales_.empty(); }));
  // A second read-out, asked for now, comes after the first: nothing of
  // the first can still be on its way.
  const Json second = Json::parse(request("front", "sales now"));
  ASSERT_TRUE(until([&] { return sales_.back()["id"] == second["id"]; }));
  std::set<std::string> ids;
  for (const Json& r : sales_) ids.insert(r["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 2u);
  const Json& first = sales_.front();
  EXPECT_EQ(first["shop"], "s1");
  EXPECT_EQ(first["register"], "front");
  EXPECT_EQ(first["id"], "s1/front/" + first["factoryNumber"].get<std::string>() + "/" +
                             first["readAt"].get<std::string>());
  ASSERT_EQ(first["articles"].size(), list.size());
  EXPECT_EQ(first["articles"][6]["article"], 7);
  EXPECT_EQ(first["articles"][6]["sold_qty"], 2.5);
  EXPECT_EQ(first["articles"][6]["sold_sum"], 123.45);
  EXPECT_EQ(state("front")["lastSales"], second["readAt"]);
}

// A long read-out's progress reaches the broker every few seconds, not with
// every step the page takes; its end at once, before the record.
TEST_F(Shop, ALongReadOutPublishesItsProgressSeldomAndItsEndAtOnce) {
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 120;
  auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
  auto sim = startSimulator(1, reg);
  configure({{"front", "1", "800.01", "8103"}});
  startAgent();
  waitState("front", [](Json s) { return s["online"] == true; });

  // At the line's own speed 120 article numbers take over 13 s.
  sim->setPacingFromLine(0);
  const std::string topic = topics_.state("s1", "front");
  const int before = count_[topic];
  const auto started = Clock::now();
  ekvo::mqtt::PublishOptions o = ekvo::mqtt::AtLeastOnce();
  o.responseTopic = topics_.replyPrefix("s1") + "test";
  std::string why;
  ASSERT_TRUE(office_.publish(topics_.request("s1", "front"), "sales now", o, why)) << why;
  int progress = 0;  // looks that found the walk under way
  ASSERT_TRUE(until([&] {
    const Json s = state("front");
    if (!s.is_null() && s["sales"]["running"] == true && s["sales"]["done"] > 0) ++progress;
    return !sales_.empty();
  }));
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The state that came before the record is the read-out's end.
  const Json end = state("front");
  EXPECT_EQ(end["sales"]["running"], false) << end.dump();
  EXPECT_EQ(end["lastSales"], sales_.back()["readAt"]) << end.dump();
  // One progress state every 5 s at most, besides the start and the end
  // (and a change of what the register tells); the progress is seen on the
  // way all the same.
  const int states = count_[topic] - before;
  EXPECT_LE(states, 4 + static_cast<int>(seconds / 5)) << states << " states in " << seconds << " s";
  EXPECT_GE(progress, 1);
}

TEST_F(Shop, AKilledRegisterProcessAndASilentRegisterEndSynced) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startAgent();
  waitState("front", [](Json s) { return s["online"] == true; });

  // The register's process is killed in the middle of the sync, while an
  // article is on its way: the agent starts it again and it finishes what
  // the journal left pending. The register works at its line's speed, so
  // the sync lasts a few seconds.
  frontSim->setPacingFromLine(0);
  const auto list = Goods(60);
  publish(topics_.chainPrices(), Csv(list));
  // The register tells how far the sending has come.
  waitState("front", [](Json s) { return s["sync"]["stage"] == "send"; });
  ASSERT_TRUE(ekvotest::eventually([&] { return ekvotest::HeldOf(front->goods(), list) >= 3; }));
  const pid_t victim = registerProcess("front");
  {
    auto frozen = frontSim->lock();
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog(), "was killed by signal 9"); }));
  }
  EXPECT_LT(front->goods().size(), list.size());
  waitState("front", synced(ekvo::agent::PriceListVersion(Csv(list))));
  EXPECT_TRUE(Holds(front->goods(), list));
  EXPECT_NE(registerProcess("front"), victim);

  // The whole agent is killed mid-sync: the broker tells the shop offline
  // (the will), and the agent started again finishes the sync.
  auto next = list;
  for (auto& r : next) r.price += 3;
  publish(topics_.chainPrices(), Csv(next));
  // The register tells how far the sending has come.
  waitState("front", [](Json s) { return s["sync"]["stage"] == "send"; });
  ASSERT_TRUE(ekvotest::eventually([&] { return ekvotest::HeldOf(front->goods(), next) >= 3; }));
  {
    const pid_t child = registerProcess("front");
    auto frozen = frontSim->lock();
    ASSERT_EQ(kill(agent_->pid(), SIGKILL), 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    EXPECT_EQ(agent_->finish().status, 128 + SIGKILL);
    ASSERT_TRUE(ekvotest::eventually([&] { return kill(child, 0) != 0; }));
  }
  ASSERT_TRUE(until([&] { return last_[topics_.agent("s1")] == "offline"; }));
  EXPECT_FALSE(Holds(front->goods(), next));
  startAgent();
  ASSERT_TRUE(until([&] { return last_[topics_.agent("s1")] == "online"; }));
  waitState("front", synced(ekvo::agent::PriceListVersion(Csv(next))));
  EXPECT_TRUE(Holds(front->goods(), next));

  // The register stops answering: the state says so, and once it answers
  // again the list it missed is sent.
  frontSim->cutLine();
  auto changed = next;
  changed[10].price += 1;
  const std::string version = ekvo::agent::PriceListVersion(Csv(changed));
  publish(topics_.chainPrices(), Csv(changed));
  const Json failed = waitState("front", [&](Json s) {
    return s["sync"]["version"] == version && s["sync"]["state"] == "failed" && s["online"] == false;
  });
  EXPECT_FALSE(failed["lastError"].get<std::string>().empty()) << failed.dump();
  EXPECT_NE(failed["priceList"], version);
  frontSim->restoreLine();
  const Json back = waitState("front", synced(version));
  EXPECT_EQ(back["online"], true);
  EXPECT_TRUE(Holds(front->goods(), changed));

  // While the agent is stopped, somebody loads other goods by hand: the
  // agent started again does not take its own record for the truth.
  agent_->finish(SIGTERM);
  const std::string other = dir() + "other.csv";
  std::ofstream(other) << Csv(Goods(3, 9));
  const ekvotest::Outcome load = ekvotest::RunProgram(
      {EKVO_EXE, "--port", "1", "--model", "700.01", "goods", "load", other},
      {"XDG_STATE_HOME=" + dir() + "state", "EKVO_CONFIG=/dev/null"}, dir());
  ASSERT_EQ(load.status, 0) << load.err;
  startAgent();
  waitState("front", [&](Json s) { return s["sync"]["state"] == "running"; });
  waitState("front", synced(version));
  EXPECT_TRUE(Holds(front->goods(), changed));
}

// The agent's log speaks the shop's language (here Ukrainian by its
// locale); the state it publishes does not change with it.
TEST_F(Shop, TheLogSpeaksTheShopsLanguage) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startAgent({"LANGUAGE=", "LC_ALL=uk_UA.UTF-8"});
  const Json s = waitState("front", [](Json s) { return s["online"] == true; });
  EXPECT_EQ(s["register"], "front");
  const std::string factory = s["factoryNumber"].get<std::string>();
  ASSERT_TRUE(ekvotest::eventually(
      [&] { return Has(agentLog(), "front: касовий апарат відповідає (заводський номер " + factory + ")"); }))
      << agentLog();
  EXPECT_TRUE(Has(agentLog(), "ekvo agent: магазин s1 на ")) << agentLog();
  EXPECT_TRUE(Has(agentLog(), ", 1 каса: front")) << agentLog();
  publish(topics_.chainPrices(), Csv(Goods(3)));
  waitState("front", synced(ekvo::agent::PriceListVersion(Csv(Goods(3)))));
  ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog(), ": надіслано"); })) << agentLog();
  EXPECT_TRUE(Has(agentLog(), "front: синхронізація прайс-листа ")) << agentLog();
}

}  // namespace
