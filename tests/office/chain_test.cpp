// A head office and its shops as they run: a real mosquitto with TLS, the
// users and the access rules of contrib/mosquitto (testkit/broker); per
// shop a real `ekvo agent --foreground` with its own login, serving
// simulated registers on pseudo-terminals of this process; and the office's
// real `ekvo chain` commands with the office's login. A watcher with the
// office's login follows the retained states and the records, so that every
// wait is on an event (a state an agent published, a record on the broker),
// never on time.
#include <dirent.h>
#include <algorithm>
#include <filesystem>
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"
#include "office/store.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "testkit/broker.h"
#include "tests/cli/processes.h"
#include "tests/goodsfile/forms.h"
#include "tests/shop/goods_support.h"
#include "tests/support/fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using ekvotest::Has;

// Only keeps a broken case from hanging the suite; it measures nothing.
constexpr auto kBound = std::chrono::seconds(180);

using ekvotest::Csv;
using ekvotest::Goods;
using ekvotest::Holds;

// The records of a `chain sales` CSV: (shop, register, read_at) -> its lines.
std::map<std::string, std::vector<std::vector<std::string>>> RecordsOf(const std::string& csv) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  const ekvo::goods::CsvParse parsed = ekvo::goods::ParseCsv(csv);
  for (size_t i = 1; i < parsed.records.size(); ++i) {
    const auto& f = parsed.records[i].fields;
    out[f[0] + "/" + f[1] + "/" + f[2]].push_back(f);
  }
  return out;
}

struct Register {
  std::string shop, name, model;
  int port;
  std::shared_ptr<ekvosim::BinaryRegister> binary;  // one of the two
  std::shared_ptr<ekvosim::KeyRegister> keys;
  std::unique_ptr<ekvosim::Simulator> line;
  std::string settings;  // more lines of its [register] section

  ekvosim::GoodsBase goods() const { return binary ? binary->goods() : keys->goods(); }
  void setGoods(const ekvosim::GoodsBase& g) const { binary ? binary->setGoods(g) : keys->setGoods(g); }
};

class Chain : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    broker_ = std::make_unique<ekvotest::Broker>(dir() + "broker", brokerOptions_);
    // The office's configuration for `ekvo chain`.
    std::ofstream(dir() + "office.conf") << "[chain]\nbroker = " << broker_->url()
                                         << "\ncredentials = " << broker_->credentialsFile("office")
                                         << "\nca = " << broker_->caFile() << "\nstore = " << dir()
                                         << "office/sales.db\n" << (perClient() ? "logins = per-client\n" : "");
    ekvo::mqtt::ConnectOptions o;
    o.url = broker_->url();
    // With per-client logins "office" is bound to the session of `chain
    // sales`; the office's tools' login takes any id.
    o.user = perClient() ? "office/tools" : "office";
    o.password = broker_->password("office");
    o.caFile = broker_->caFile();
    // A session the broker keeps across its own restart, so the watcher
    // misses nothing of an outage.
    o.clientId = "watcher";
    o.cleanStart = false;
    o.sessionExpiry = 3600;
    std::string why;
    ASSERT_TRUE(watcher_.start(o, why)) << why;
    ASSERT_TRUE(watcher_.waitConnected(Clock::now() + kBound, why)) << why;
    for (const std::string& f : {topics_.allStates(), topics_.allSales(), topics_.base() + "/shop/+/reply/#"}) {
      const auto mid = watcher_.subscribe(f, 1, why);
      ASSERT_TRUE(mid) << why;
      ASSERT_TRUE(watcher_.waitSubscribed(*mid, Clock::now() + kBound, why)) << why;
    }
  }

  void TearDown() override {
    for (auto& [shop, agent] : agents_) {
      const ekvotest::Outcome o = agent->finish(SIGTERM);
      if (HasFailure()) std::fprintf(stderr, "--- the agent of %s:\n%s\n", shop.c_str(), o.err.c_str());
    }
    agents_.clear();
    watcher_.stop();
    broker_.reset();
    registers_.clear();
    LinkTest::TearDown();
  }

  Register& addRegister(const std::string& shop, const std::string& name, const std::string& model, int port) {
    Register r{shop, name, model, port, nullptr, nullptr, nullptr, {}};
    if (model == "700.01" || model == "800.02") {
      r.binary = std::make_shared<ekvosim::BinaryRegister>(model == "700.01" ? ekvosim::BinaryModel::Ecr700_01
                                                                              : ekvosim::BinaryModel::Ecr800_02);
      r.line = startSimulator(port, r.binary);
    } else {
      ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
      profile.goodsCapacity = 40;
      r.keys = std::make_shared<ekvosim::KeyRegister>(profile);
      r.line = startSimulator(port, r.keys);
    }
    registers_.push_back(std::move(r));
    return registers_.back();
  }

  // The shop's agent with its own login, serving the shop's registers.
  void startAgent(const std::string& shop) {
    const std::string conf = dir() + shop + ".conf";
    {
      std::ofstream out(conf);
      out << "[agent]\nbroker = " << broker_->url() << "\nshop = " << shop
          << "\ncredentials = " << broker_->credentialsFile(shop) << "\nca = " << broker_->caFile() << "\nretry = 1\n"
          << (perClient() ? "logins = per-client\n" : "") << agentExtra_;
      std::vector<std::string> names;
      for (const Register& r : registers_) {
        if (r.shop != shop) continue;
        out << "[register " << r.name << "]\nport = " << r.port << "\nmodel = " << r.model << "\n";
        if (r.keys) out << "version = 8103\n";
        out << r.settings;
        names.push_back(r.name);
      }
      // Each register's process needs its login on the broker.
      if (perClient()) broker_->addRegisters(shop, names);
    }
    std::filesystem::create_directories(dir() + shop);
    agents_[shop] = std::make_unique<ekvotest::Background>(
        std::vector<std::string>{EKVO_EXE, "agent", "--foreground"},
        std::vector<std::string>{"EKVO_CONFIG=" + conf, "XDG_STATE_HOME=" + dir() + shop + "/state", "EKVO_PORT=",
                                 "EKVO_MODEL=", "EKVO_REGISTER="},
        dir() + shop + "/");
  }

  // `ekvo chain ...` as the office runs it.
  ekvotest::Outcome chain(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {EKVO_EXE, "chain"};
    argv.insert(argv.end(), args.begin(), args.end());
    return ekvotest::RunProgram(argv,
                                {"EKVO_CONFIG=" + dir() + "office.conf", "XDG_STATE_HOME=" + dir() + "office-state",
                                 "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="},
                                dir());
  }

  // Takes what the broker sends the watcher until done() holds.
  bool until(const std::function<bool()>& done) {
    const auto end = Clock::now() + kBound;
    while (!done()) {
      if (Clock::now() > end) return false;
      auto e = watcher_.next(std::min(end, Clock::now() + std::chrono::milliseconds(100)));
      if (!e || e->kind != ekvo::mqtt::Event::Kind::Message) continue;
      const auto parts = topics_.parse(e->message.topic);
      if (parts && parts->kind == "state") {
        const Json state = Json::parse(e->message.payload);
        states_[parts->shop + "/" + parts->reg] = state;
        if (state.contains("sync")) syncedTo_[parts->shop + "/" + parts->reg].insert(state["sync"].value("version", ""));
      }
      if (parts && parts->kind == "sales") sales_.push_back(e->message.payload);
      if (e->message.topic.find("/reply/") != std::string::npos) replies_.push_back(e->message.topic);
    }
    return true;
  }

  bool everyRegister(const std::function<bool(const Json&)>& pred) {
    return until([&] {
      for (const Register& r : registers_) {
        const auto s = states_.find(r.shop + "/" + r.name);
        if (s == states_.end() || !pred(s->second)) return false;
      }
      return true;
    });
  }

  static std::function<bool(const Json&)> synced(const std::string& version) {
    return [version](const Json& s) {
      return s["priceList"] == version && (s["sync"]["state"] == "sent" || s["sync"]["state"] == "unchanged");
    };
  }

  // Asks a register for a sales read-out (as the office may, besides the
  // agent's schedule).
  void askSales(const Register& r) {
    ekvo::mqtt::PublishOptions o;
    o.qos = 1;
    o.responseTopic = topics_.replyPrefix(r.shop) + "test";
    o.correlation = r.name;
    std::string why;
    const auto mid = watcher_.publish(topics_.request(r.shop, r.name), "sales now", o, why);
    ASSERT_TRUE(mid) << why;
    ASSERT_TRUE(watcher_.waitPublished(*mid, Clock::now() + kBound, why)) << why;
  }

  std::string agentLog(const std::string& shop) const {
    std::string all;
    if (DIR* d = opendir((dir() + shop).c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".err") {
          std::ifstream in(dir() + shop + "/" + name);
          all += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
      }
      closedir(d);
    }
    return all;
  }

  // A client with a shop's login, publishing what that shop's agent may.
  std::unique_ptr<ekvo::mqtt::Client> shopClient(const std::string& shop) {
    auto c = std::make_unique<ekvo::mqtt::Client>();
    ekvo::mqtt::ConnectOptions o;
    o.url = broker_->url();
    o.user = shop;
    o.password = broker_->password(shop);
    o.caFile = broker_->caFile();
    o.clientId = "ekvo-agent/" + shop + "/test";
    std::string why;
    EXPECT_TRUE(c->start(o, why)) << why;
    EXPECT_TRUE(c->waitConnected(Clock::now() + kBound, why)) << why;
    return c;
  }

  // Publishes numbered records of a register as its agent would, each
  // acknowledged by the broker.
  static void publishRecords(ekvo::mqtt::Client& c, const std::string& shop, const std::string& reg, int64_t from,
                             int64_t to, const std::string& outbox) {
    const ekvo::agent::Topics topics("ekvo");
    std::vector<int> mids;
    for (int64_t seq = from; seq <= to; ++seq) {
      const std::string readAt = "2026-12-15T04:00:00." + std::to_string(100000 + seq) + "Z";
      const Json record = {{"id", shop + "/" + reg + "/7001/" + readAt},
                           {"seq", seq},
                           {"outbox", outbox},
                           {"shop", shop},
                           {"register", reg},
                           {"model", "700.01"},
                           {"factoryNumber", "7001"},
                           {"readAt", readAt},
                           {"articles", Json::array({{{"article", 1}, {"code", 1}, {"name", "A"}, {"price", 1.5},
                                                      {"quantity", 1}, {"sold_qty", seq}, {"sold_sum", 1.5}}})}};
      std::string why;
      const auto mid = c.publish(topics.sales(shop, reg), record.dump(), ekvo::mqtt::AtLeastOnce(), why);
      ASSERT_TRUE(mid) << why;
      mids.push_back(*mid);
    }
    for (const int mid : mids) {
      std::string why;
      ASSERT_TRUE(c.waitPublished(mid, Clock::now() + kBound, why)) << why;
    }
  }

  bool perClient() const { return brokerOptions_.perClientLogins; }

  ekvotest::BrokerOptions brokerOptions_;
  std::string agentExtra_;  // more lines of the agents' [agent] sections
  const ekvo::agent::Topics topics_{"ekvo"};
  std::unique_ptr<ekvotest::Broker> broker_;
  ekvo::mqtt::Client watcher_;
  std::vector<Register> registers_;
  std::map<std::string, std::unique_ptr<ekvotest::Background>> agents_;
  std::map<std::string, Json> states_;  // "shop/register" -> the last state
  std::vector<std::string> sales_;      // records as they came
  std::vector<std::string> replies_;    // the topics of the answers to requests, as they came
  std::map<std::string, std::set<std::string>> syncedTo_;  // "shop/register" -> every list a sync was about
};

TEST_F(Chain, PushReachesEveryRegisterStatusShowsItAndSalesComeOnceEach) {
  registers_.reserve(4);
  Register& s1front = addRegister("s1", "front", "700.01", 1);
  addRegister("s1", "back", "800.01", 2);
  Register& s2front = addRegister("s2", "front", "700.01", 3);
  addRegister("s2", "back", "800.01", 4);
  startAgent("s1");
  startAgent("s2");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));

  // The office opens its session before any read-out, so the broker keeps
  // every record for it from then on.
  ekvotest::Outcome sales = chain({"sales", "-o", dir() + "none.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_TRUE(Has(sales.err, "note: the broker had no session")) << sales.err;

  // A malformed list is refused with its line; nothing is published.
  const auto list = Goods(30);
  std::string bad = Csv(list);
  bad.insert(bad.find('\n', bad.find('\n') + 1) + 1, "7,not a code,X,1.00,1,1,1,0\n");
  std::ofstream(dir() + "bad.csv") << bad;
  ekvotest::Outcome push = chain({"push", dir() + "bad.csv", "--all"});
  EXPECT_EQ(push.status, 1);
  EXPECT_TRUE(Has(push.err, "refused, nothing was published")) << push.err;
  EXPECT_TRUE(Has(push.err, "line 3")) << push.err;
  // Names a keyboard register cannot type are refused for that model.
  auto untypable = list;
  untypable[2].name = "Кофе; сорт 1";
  std::ofstream(dir() + "untypable.csv") << Csv(untypable);
  push = chain({"push", dir() + "untypable.csv", "--shop", "s1"});
  EXPECT_EQ(push.status, 1);
  EXPECT_TRUE(Has(push.err, "(model 800.01)")) << push.err;
  push = chain({"push", dir() + "bad.csv"});
  EXPECT_EQ(push.status, 2) << push.err;

  // The chain's list goes to all four registers.
  std::ofstream(dir() + "prices.csv") << Csv(list);
  const std::string version = ekvo::agent::PriceListVersion(Csv(list));
  push = chain({"push", dir() + "prices.csv", "--all"});
  ASSERT_EQ(push.status, 0) << push.err;
  EXPECT_TRUE(Has(push.out, "30 articles, version " + version + ", published for the chain (ekvo/prices)")) << push.out;
  EXPECT_TRUE(Has(push.out, "checked for model 700.01, 800.01")) << push.out;
  ASSERT_TRUE(everyRegister(synced(version)));
  for (const Register& r : registers_) EXPECT_TRUE(Holds(r.goods(), list)) << r.shop << " " << r.name;

  ekvotest::Outcome status = chain({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const Json lines = Json::parse(status.out);
  ASSERT_EQ(lines.size(), 4u) << status.out;
  for (const Json& l : lines) {
    EXPECT_EQ(l["online"], true) << l.dump();
    EXPECT_EQ(l["synced"], true) << l.dump();
    EXPECT_EQ(l["priceList"], version) << l.dump();
  }
  status = chain({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 5) << status.out;
  EXPECT_TRUE(Has(status.out, "s2    back      online  800.01  40        synced")) << status.out;

  // Shop s2's own list wins there; s1 keeps the chain's.
  auto own = list;
  own[4].price += 100;
  const std::string ownVersion = ekvo::agent::PriceListVersion(Csv(own));
  std::ofstream(dir() + "s2.csv") << Csv(own);
  push = chain({"push", dir() + "s2.csv", "--shop", "s2"});
  ASSERT_EQ(push.status, 0) << push.err;
  ASSERT_TRUE(everyRegister([&](const Json& s) {
    return synced(s["shop"] == "s2" ? ownVersion : version)(s);
  }));
  EXPECT_TRUE(Holds(s2front.goods(), own));
  EXPECT_TRUE(Holds(s1front.goods(), list));

  // Sales: one read-out of each register, published while the office's
  // `chain sales` is not running; they wait for it on the broker.
  for (Register* r : {&s1front, &s2front}) {
    ekvosim::GoodsBase goods = r->goods();
    goods.find(7)->soldQty = 2500;
    goods.find(7)->soldSum = 12345 + r->port;
    r->setGoods(goods);
  }
  for (const Register& r : registers_) askSales(r);
  ASSERT_TRUE(until([&] { return sales_.size() == registers_.size(); }));

  sales = chain({"sales", "-o", dir() + "sales.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_TRUE(Has(sales.err, "4 new records from the broker; 4 records written")) << sales.err;
  std::ifstream in(dir() + "sales.csv");
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(csv.substr(0, csv.find('\n')),
            "shop,register,read_at,article,code,name,price,quantity,department,tax_group,single_sale,sold_qty,"
            "sold_sum,paid_qty,paid_sum,discount_sale,markup_sale,discount_payout,markup_payout");
  const auto records = RecordsOf(csv);
  ASSERT_EQ(records.size(), 4u) << csv;
  std::set<std::string> whose;
  for (const auto& [key, rows] : records) {
    whose.insert(rows[0][0] + "/" + rows[0][1]);
    EXPECT_EQ(rows.size(), 30u) << key;
  }
  EXPECT_EQ(whose, (std::set<std::string>{"s1/back", "s1/front", "s2/back", "s2/front"}));
  EXPECT_TRUE(Has(csv, "s1,front,")) << csv;
  EXPECT_TRUE(Has(csv, ",2.500,123.46,")) << csv;  // s1 front, article 7
  EXPECT_TRUE(Has(csv, ",2.500,123.48,")) << csv;  // s2 front

  // The next run has nothing new; --all writes everything the store keeps.
  sales = chain({"sales"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_EQ(RecordsOf(sales.out).size(), 0u) << sales.out;
  sales = chain({"sales", "--all"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_EQ(RecordsOf(sales.out), records);
  // -o onto what is no regular file writes into it: a finished file renamed
  // over a link (or /dev/null) would replace it.
  std::filesystem::create_symlink(dir() + "target.csv", dir() + "link.csv");
  sales = chain({"sales", "--all", "-o", dir() + "link.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir() + "link.csv"));
  std::ifstream target(dir() + "target.csv");
  EXPECT_EQ(RecordsOf(std::string((std::istreambuf_iterator<char>(target)), std::istreambuf_iterator<char>())),
            records);
}

// With each login bound to its client id (the shipped mosquitto-dynsec.conf
// and the logins ekvo-broker-logins makes) the agents and the office work as
// with one login each, and shop s1's password takes the place of neither the
// office's session (its queued records stay) nor shop s2's register.
class ChainPerClientLogins : public Chain {
 protected:
  ChainPerClientLogins() { brokerOptions_.perClientLogins = true; }
};

TEST_F(ChainPerClientLogins, AgentsAndTheOfficeWorkAndAShopTakesNoOtherClientsPlace) {
  registers_.reserve(3);
  addRegister("s1", "front", "700.01", 1);
  Register& s2front = addRegister("s2", "front", "700.01", 2);
  addRegister("s2", "back", "800.01", 3);
  startAgent("s1");
  startAgent("s2");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));
  ekvotest::Outcome sales = chain({"sales", "-o", dir() + "none.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;

  const auto list = Goods(20);
  std::ofstream(dir() + "prices.csv") << Csv(list);
  const std::string version = ekvo::agent::PriceListVersion(Csv(list));
  ekvotest::Outcome push = chain({"push", dir() + "prices.csv", "--all"});
  ASSERT_EQ(push.status, 0) << push.err;
  ASSERT_TRUE(everyRegister(synced(version)));
  ekvotest::Outcome status = chain({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  ASSERT_EQ(Json::parse(status.out).size(), 3u) << status.out;

  // A record waits on the broker for the office.
  askSales(s2front);
  ASSERT_TRUE(until([&] { return sales_.size() == 1; }));

  // Shop s1's password, as its agent's and as its register's login, with
  // the office's id (a clean start: it would wipe the office's session)
  // and with shop s2's register's id: refused, each.
  for (const std::string user : {"s1", "s1/front"}) {
    for (const std::string id : {"ekvo-chain-office", "ekvo-agent/s2/front"}) {
      ekvo::mqtt::Client intruder;
      ekvo::mqtt::ConnectOptions o;
      o.url = broker_->url();
      o.user = user;
      o.password = broker_->password("s1");
      o.caFile = broker_->caFile();
      o.clientId = id;
      std::string why;
      ASSERT_TRUE(intruder.start(o, why)) << why;
      std::optional<ekvo::mqtt::Event> e;
      while ((e = intruder.next(Clock::now() + kBound)) && e->kind != ekvo::mqtt::Event::Kind::Refused)
        ASSERT_NE(e->kind, ekvo::mqtt::Event::Kind::Connected) << user << " as " << id;
      ASSERT_TRUE(e) << user << " as " << id;
      EXPECT_TRUE(Has(e->text, "Not authorized (login " + user + ", client id " + id + ")")) << e->text;
      intruder.stop();
    }
  }

  // Shop s2's register answers on its first connection, its state as it was.
  const ekvotest::Outcome info = chain({"request", "s2", "front", "info"});
  EXPECT_EQ(info.status, 0) << info.err;
  // (The broker logs each takeover of a client id.)
  EXPECT_FALSE(Has(broker_->log(), "already connected")) << broker_->log();
  // Every state it published before its answer is in once the answer is.
  ASSERT_TRUE(until([&] {
    return std::any_of(replies_.begin(), replies_.end(),
                       [](const std::string& t) { return t.find("/s2/reply/office-") != std::string::npos; });
  }));
  EXPECT_TRUE(synced(version)(states_["s2/front"])) << states_["s2/front"].dump();
  EXPECT_EQ(states_["s2/front"]["online"], true);

  // The office's session kept the record.
  sales = chain({"sales", "-o", dir() + "sales.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  EXPECT_TRUE(Has(sales.err, "1 new record from the broker")) << sales.err;
  std::ifstream in(dir() + "sales.csv");
  const auto records = RecordsOf(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->second[0][0] + "/" + records.begin()->second[0][1], "s2/front");
}

// The broker stops while a register's sales are being read out, and a
// record comes twice: the office gets each read-out exactly once. (The
// broker is stopped for as long as the read-out takes, not for a minute:
// nothing in the agent or the office counts the outage's length, the
// client library retries with pauses of at most a few seconds.)
// A price list as a spreadsheet saved it goes to the shops as UTF-8 text:
// the same list from another encoding is the same version.
TEST_F(Chain, ASpreadsheetsPriceListIsPushedAsSavedAndWhatCannotBeReadIsRefused) {
  Register& front = addRegister("s1", "front", "700.01", 1);
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));

  std::ifstream in(EKVO_EXAMPLES "/goods-ru.csv", std::ios::binary);
  const std::string sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = ekvo::goods::Cp1251ToUtf8(sheet);
  const std::string version = ekvo::agent::PriceListVersion(text);
  struct Case {
    const char* form;
    std::string bytes;
    std::vector<std::string> options;
    std::string refused;  // "": published
  };
  const Case cases[] = {
      {"an encoding the bytes do not have", sheet, {"--encoding", "utf-8"},
       "line 1, column 1: the bytes are not UTF-8 text: it may be in Windows-1251"},
      {"a decimal comma between commas", "article,name,price\n1,Хлеб,14,50\n", {},
       "line 2: 4 fields where the header has 3 (a decimal comma splits a number in two"},
      {"UTF-16 without its byte order mark", ekvotest::Utf16(text, true, false), {},
       "line 1, column 1: the file looks like UTF-16 text without its byte order mark"},
      {"Windows-1251 told from the bytes", sheet, {}, ""},
      {"UTF-16 of the same text", ekvotest::Utf16(text, true), {"--encoding", "utf-16"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    std::ofstream(dir() + "sheet.csv", std::ios::binary) << c.bytes;
    std::vector<std::string> args = {"push", dir() + "sheet.csv", "--shop", "s1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ekvotest::Outcome push = chain(args);
    if (!c.refused.empty()) {
      EXPECT_EQ(push.status, 1);
      EXPECT_TRUE(Has(push.err, "refused, nothing was published")) << push.err;
      EXPECT_TRUE(Has(push.err, c.refused)) << push.err;
      continue;
    }
    ASSERT_EQ(push.status, 0) << push.err;
    EXPECT_TRUE(Has(push.out, "12 articles, version " + version)) << push.out;
    ASSERT_TRUE(everyRegister(synced(version)));
    const ekvosim::GoodsBase held = front.goods();
    ASSERT_EQ(held.size(), 12u);
    EXPECT_EQ(held.find(1)->price, 1450);
    EXPECT_EQ(held.find(9)->price, 24500);
    EXPECT_EQ(held.find(23)->quantity, 150500);
  }
}

TEST_F(Chain, ABrokerOutageDuringASalesReadOutAndARepeatGiveEachRecordOnce) {
  registers_.reserve(2);
  Register& front = addRegister("s1", "front", "700.01", 1);
  addRegister("s1", "back", "800.01", 2);
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));
  ekvotest::Outcome sales = chain({"sales"});
  ASSERT_EQ(sales.status, 0) << sales.err;

  ekvosim::GoodsBase goods;
  for (const auto& row : Goods(40)) {
    ekvosim::SimArticle a;
    a.artic = static_cast<int32_t>(row.article);
    a.code = static_cast<uint64_t>(row.code);
    a.name = "A" + std::to_string(row.article);
    a.price = row.price;
    a.soldQty = 1000;
    a.soldSum = row.price;
    goods.put(static_cast<uint64_t>(row.article), a);
  }
  front.setGoods(goods);
  // The register works at its line's speed, so the read-out lasts.
  front.line->setPacingFromLine(0);
  const size_t before = front.line->fromLink().size();
  askSales(front);
  ASSERT_TRUE(ekvotest::eventually([&] { return front.line->fromLink().size() > before; }));
  broker_->stop();
  ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog("s1"), "front: sales read out: s1/front/"); }))
      << agentLog("s1");
  broker_->start();
  ASSERT_TRUE(until([&] { return !sales_.empty(); }));

  // The same record again (as an agent that resends after an outage whose
  // acknowledgement was lost would send it).
  std::string why;
  ekvo::mqtt::PublishOptions once;
  once.qos = 1;
  const auto mid = watcher_.publish(topics_.sales("s1", "front"), sales_.front(), once, why);
  ASSERT_TRUE(mid) << why;
  ASSERT_TRUE(watcher_.waitPublished(*mid, Clock::now() + kBound, why)) << why;
  // A record that names another shop than its topic's is not kept.
  Json forged = Json::parse(sales_.front());
  forged["shop"] = "s2";
  forged["id"] = "s2/front/x/" + forged["readAt"].get<std::string>();
  const auto mid2 = watcher_.publish(topics_.sales("s1", "front"), forged.dump(), once, why);
  ASSERT_TRUE(mid2) << why;
  ASSERT_TRUE(watcher_.waitPublished(*mid2, Clock::now() + kBound, why)) << why;

  sales = chain({"sales", "-o", dir() + "sales.csv"});
  EXPECT_EQ(sales.status, 1) << sales.err;  // the forged record is named
  EXPECT_TRUE(Has(sales.err, "1 new record from the broker (1 repeat dropped); 1 record written")) << sales.err;
  EXPECT_TRUE(Has(sales.err, "a record on ekvo/shop/s1/register/front/sales is not kept: it names shop s2"))
      << sales.err;
  std::ifstream in(dir() + "sales.csv");
  const std::string csv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto records = RecordsOf(csv);
  ASSERT_EQ(records.size(), 1u) << csv;
  EXPECT_EQ(records.begin()->second.size(), 40u);
  const Json record = Json::parse(sales_.front());
  EXPECT_EQ(records.begin()->first, "s1/front/" + record["readAt"].get<std::string>());
}

// `chain sales` killed (SIGKILL) at random moments while it takes a long
// queue: each run goes on where the last one died, and in the end every
// record is in the store once, none missing, none twice.
TEST_F(Chain, ChainSalesKilledAtAnyMomentLosesAndDoublesNothing) {
  ekvotest::Outcome sales = chain({"sales", "-o", dir() + "none.csv"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  constexpr int64_t kRecords = 1500;
  auto shop = shopClient("s1");
  publishRecords(*shop, "s1", "front", 1, kRecords, "outbox1");
  ekvo::chain::SalesStore store;
  std::string why;
  ASSERT_TRUE(store.open(dir() + "office/sales.db", why)) << why;
  std::mt19937 random(std::random_device{}());
  int64_t before = store.count();
  for (int kill = 0; kill < 20; ++kill) {
    // Dies once the store holds a random number more (or as it ends).
    const int64_t target = before + std::uniform_int_distribution<int64_t>(1, kRecords / 25)(random);
    ekvotest::Background run({EKVO_EXE, "chain", "sales", "-o", dir() + "killed.csv"},
                             {"EKVO_CONFIG=" + dir() + "office.conf", "XDG_STATE_HOME=" + dir() + "office-state",
                              "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="},
                             dir());
    ASSERT_TRUE(ekvotest::eventually([&] { return store.count() >= target || !run.running(); }));
    run.finish(SIGKILL);
    const int64_t now = store.count();
    EXPECT_GE(now, before);
    before = now;
  }
  sales = chain({"sales", "-o", dir() + "sales.csv"});
  EXPECT_EQ(sales.status, 0) << sales.err;
  EXPECT_EQ(store.count(), kRecords) << sales.err;
  std::ifstream in(dir() + "sales.csv");
  const auto records = RecordsOf(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  EXPECT_EQ(static_cast<int64_t>(records.size()), kRecords);
  const auto missing = store.missing({}, why);
  ASSERT_TRUE(missing) << why;
  EXPECT_TRUE(missing->empty());
}

// A broker whose queue for the absent office holds only a few records drops
// the rest: `chain sales` says which never came and how to get them, and
// fails; the records the shop's state says the broker took count too.
class SmallQueue : public Chain {
 protected:
  SmallQueue() { brokerOptions_.maxQueuedMessages = 5; }
};

TEST_F(SmallQueue, RecordsTheBrokerDroppedAreNamedAndAskedForAgain) {
  ekvotest::Outcome sales = chain({"sales"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  auto shop = shopClient("s1");
  publishRecords(*shop, "s1", "front", 1, 40, "outbox1");
  // The register's state: the broker acknowledged every record up to 40.
  std::string why;
  const Json state = {{"shop", "s1"}, {"register", "front"}, {"online", true},
                      {"model", "700.01"}, {"sales", {{"outbox", "outbox1"}, {"sent", 40}}}};
  const auto mid = shop->publish(topics_.state("s1", "front"), state.dump(), ekvo::mqtt::AtLeastOnce(true), why);
  ASSERT_TRUE(mid) << why;
  ASSERT_TRUE(shop->waitPublished(*mid, Clock::now() + kBound, why)) << why;

  sales = chain({"sales", "-o", dir() + "sales.csv"});
  EXPECT_EQ(sales.status, 1) << sales.err;
  ekvo::chain::SalesStore store;
  ASSERT_TRUE(store.open(dir() + "office/sales.db", why)) << why;
  const int64_t kept = store.count();
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, 40);
  EXPECT_TRUE(Has(sales.err, fmt::format("s1/front: records {} to 40 never came", kept + 1))) << sales.err;
  EXPECT_TRUE(Has(sales.err, fmt::format("ekvo chain request s1 front resend {}", kept + 1))) << sales.err;
  // Until they come, every run says so.
  sales = chain({"sales"});
  EXPECT_EQ(sales.status, 1) << sales.err;
  EXPECT_TRUE(Has(sales.err, "never came")) << sales.err;
}

// The same with a shop's real agent: its records carry their numbers, its
// state how far the broker took them, and the records the broker dropped
// come again from the shop's outbox when the office asks for them.
TEST_F(SmallQueue, AShopsOutboxSendsAgainWhatTheBrokerDropped) {
  Register& front = addRegister("s1", "front", "700.01", 1);
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));
  ekvotest::Outcome sales = chain({"sales"});
  ASSERT_EQ(sales.status, 0) << sales.err;
  constexpr int kReadOuts = 8;
  for (int i = 0; i < kReadOuts; ++i) {
    askSales(front);
    ASSERT_TRUE(until([&] { return sales_.size() == static_cast<size_t>(i + 1); }));
  }
  ASSERT_TRUE(everyRegister([&](const Json& s) { return s["sales"]["sent"] == kReadOuts; }));
  for (int i = 0; i < kReadOuts; ++i) EXPECT_EQ(Json::parse(sales_[i])["seq"], i + 1);

  sales = chain({"sales"});
  EXPECT_EQ(sales.status, 1) << sales.err;
  ekvo::chain::SalesStore store;
  std::string why;
  ASSERT_TRUE(store.open(dir() + "office/sales.db", why)) << why;
  const int64_t kept = store.count();
  ASSERT_LT(kept, kReadOuts) << sales.err;
  const std::string resend = fmt::format("ekvo chain request s1 front resend {}", kept + 1);
  ASSERT_TRUE(Has(sales.err, resend)) << sales.err;

  const ekvotest::Outcome asked = chain({"request", "s1", "front", "resend", std::to_string(kept + 1)});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(Json::parse(asked.out)["resent"], kReadOuts - kept) << asked.out;
  ASSERT_TRUE(until([&] { return sales_.size() == static_cast<size_t>(2 * kReadOuts - kept); }));
  sales = chain({"sales", "-o", dir() + "sales.csv"});
  EXPECT_EQ(sales.status, 0) << sales.err;
  EXPECT_EQ(store.count(), kReadOuts);
  // A request the register does not know is refused, and so is a bad one.
  EXPECT_EQ(chain({"request", "s1", "front", "resend", "x"}).status, 1);
  EXPECT_EQ(chain({"request", "s1", "front", "dance"}).status, 2);
  const ekvotest::Outcome nobody = chain({"request", "s1", "nosuch", "sales", "--wait", "1"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(Has(nobody.err, "no answer from register nosuch of shop s1")) << nobody.err;
}

// A shop with a list of its own, started with the chain's list there too:
// only the shop's list is ever programmed into its registers.
TEST_F(Chain, OnStartOnlyTheListThatAppliesIsSynced) {
  const auto chainList = Goods(20);
  auto own = chainList;
  own[3].price += 100;
  std::ofstream(dir() + "chain.csv") << Csv(chainList);
  std::ofstream(dir() + "own.csv") << Csv(own);
  const std::string ownVersion = ekvo::agent::PriceListVersion(Csv(own));
  ASSERT_EQ(chain({"push", dir() + "chain.csv", "--all"}).status, 0);
  const ekvotest::Outcome push = chain({"push", dir() + "own.csv", "--shop", "s1", "--new-shop"});
  ASSERT_EQ(push.status, 0) << push.err;
  registers_.reserve(2);
  Register& front = addRegister("s1", "front", "700.01", 1);
  addRegister("s1", "back", "800.01", 2);
  startAgent("s1");
  ASSERT_TRUE(everyRegister(synced(ownVersion)));
  EXPECT_TRUE(Holds(front.goods(), own));
  for (const Register& r : registers_) {
    std::set<std::string> lists = syncedTo_[r.shop + "/" + r.name];
    lists.erase("");
    EXPECT_EQ(lists, std::set<std::string>{ownVersion}) << r.name;
  }
}

// The office's tools: a shop the broker never saw is refused, a file's bad
// lines are named all at once for every model, the retained lists are
// shown, and a shop's own list is withdrawn (the chain's applies again).
TEST_F(Chain, TheOfficesToolsRefuseAMisspeltShopNameEveryBadLineAndWithdrawAList) {
  registers_.reserve(2);
  addRegister("s1", "front", "700.01", 1);
  addRegister("s1", "back", "800.01", 2);
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));

  const auto list = Goods(20);
  std::ofstream(dir() + "prices.csv") << Csv(list);
  ekvotest::Outcome push = chain({"push", dir() + "prices.csv", "--shop", "s3"});
  EXPECT_EQ(push.status, 1);
  EXPECT_TRUE(Has(push.err, "no agent of shop s3 has ever been on the broker (known: s1); nothing was published"))
      << push.err;
  ekvotest::Outcome lists = chain({"lists"});
  ASSERT_EQ(lists.status, 0) << lists.err;
  EXPECT_TRUE(Has(lists.out, "no price list is published")) << lists.out;

  // A line no register takes and a name only the keyboard model refuses:
  // both named in one refusal.
  auto untypable = list;
  untypable[5].name = "Кофе; сорт 1";
  std::string bad = Csv(untypable);
  bad.insert(bad.find('\n', bad.find('\n') + 1) + 1, "7,not a code,X,1.00,1,1,1,0\n");
  std::ofstream(dir() + "bad.csv") << bad;
  push = chain({"push", dir() + "bad.csv", "--all"});
  EXPECT_EQ(push.status, 1);
  EXPECT_TRUE(Has(push.err, "line 3")) << push.err;
  EXPECT_TRUE(Has(push.err, "(model 800.01)")) << push.err;

  const std::string chainVersion = ekvo::agent::PriceListVersion(Csv(list));
  ASSERT_EQ(chain({"push", dir() + "prices.csv", "--all"}).status, 0);
  auto own = list;
  own[1].price += 50;
  std::ofstream(dir() + "own.csv") << Csv(own);
  const std::string ownVersion = ekvo::agent::PriceListVersion(Csv(own));
  push = chain({"push", dir() + "own.csv", "--shop", "s1"});
  ASSERT_EQ(push.status, 0) << push.err;
  ASSERT_TRUE(everyRegister(synced(ownVersion)));
  lists = chain({"lists"});
  ASSERT_EQ(lists.status, 0) << lists.err;
  EXPECT_TRUE(Has(lists.out, "the chain  " + chainVersion + "        20")) << lists.out;
  EXPECT_TRUE(Has(lists.out, "shop s1    " + ownVersion + "        20")) << lists.out;

  EXPECT_EQ(chain({"withdraw", "--shop", "s2"}).status, 1);
  const ekvotest::Outcome withdrawn = chain({"withdraw", "--shop", "s1"});
  ASSERT_EQ(withdrawn.status, 0) << withdrawn.err;
  ASSERT_TRUE(everyRegister(synced(chainVersion)));
  lists = chain({"lists"});
  EXPECT_FALSE(Has(lists.out, "shop s1")) << lists.out;
}

// A second agent configured with the same shop = (here on the same host,
// with a state folder of its own) refuses to start and names the first,
// which goes on undisturbed.
TEST_F(Chain, ASecondAgentOfTheSameShopRefusesToStartNamingTheFirst) {
  addRegister("s1", "front", "700.01", 1);
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));
  const pid_t first = agents_["s1"]->pid();
  std::ofstream(dir() + "again.conf") << "[agent]\nbroker = " << broker_->url() << "\nshop = s1\ncredentials = "
                                      << broker_->credentialsFile("s1") << "\nca = " << broker_->caFile()
                                      << "\n[register front]\nport = 1\nmodel = 700.01\n";
  ekvotest::Background second({EKVO_EXE, "agent", "--foreground"},
                              {"EKVO_CONFIG=" + dir() + "again.conf", "XDG_STATE_HOME=" + dir() + "again-state",
                               "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="},
                              dir());
  ASSERT_TRUE(ekvotest::eventually([&] { return !second.running(); }));
  const ekvotest::Outcome o = second.finish();
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(Has(o.err, "another agent of shop s1 is on the broker")) << o.err;
  EXPECT_TRUE(Has(o.err, "process " + std::to_string(first) + ", since")) << o.err;
  EXPECT_TRUE(agents_["s1"]->running());
  EXPECT_TRUE(Has(agentLog("s1"), "another agent of shop s1 is starting somewhere")) << agentLog("s1");
  EXPECT_FALSE(Has(agentLog("s1"), "connection to the broker was lost")) << agentLog("s1");
}

// A register emptied behind the agent's back (started again with the same
// factory number): the agent's scheduled check reads it back, finds the
// list gone and sends it again; the state tells when the last check ran.
TEST_F(Chain, AnEmptiedRegisterIsFoundByTheScheduledCheckAndSyncedAgain) {
  agentExtra_ = "check = 1\n";
  Register& front = addRegister("s1", "front", "700.01", 1);
  startAgent("s1");
  const auto list = Goods(10);
  std::ofstream(dir() + "prices.csv") << Csv(list);
  const std::string version = ekvo::agent::PriceListVersion(Csv(list));
  ASSERT_EQ(chain({"push", dir() + "prices.csv", "--all"}).status, 0);
  ASSERT_TRUE(everyRegister(synced(version)));
  ASSERT_TRUE(Holds(front.goods(), list));
  const std::string checked = states_["s1/front"]["lastCheck"];
  // A later check finds the register as it was.
  ASSERT_TRUE(everyRegister([&](const Json& s) { return s["lastCheck"] != checked; }));
  EXPECT_EQ(states_["s1/front"]["sync"]["state"], "unchanged");

  front.setGoods(ekvosim::GoodsBase{});
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["sync"]["state"] == "sent"; }));
  EXPECT_TRUE(Holds(front.goods(), list));
  EXPECT_EQ(states_["s1/front"]["priceList"], version);
  const ekvotest::Outcome status = chain({"status"});
  EXPECT_TRUE(Has(status.out, "LAST CHECK")) << status.out;
  // A check asked for answers with the state it leaves.
  const ekvotest::Outcome checked2 = chain({"request", "s1", "front", "check"});
  ASSERT_EQ(checked2.status, 0) << checked2.err;
  EXPECT_EQ(Json::parse(checked2.out)["priceList"], version) << checked2.out;
}

// A list longer than the register takes (published before the register
// told its capacity): "partial, N of M" with the reason, the register
// holding no list; the shop's list withdrawn, the chain's is synced (not
// taken as held), and the articles it does not have counted.
TEST_F(Chain, APartialSyncAndAWithdrawnListAreShownAsTheyAre) {
  const auto chainList = Goods(30);
  std::ofstream(dir() + "chain.csv") << Csv(chainList);
  const std::string chainVersion = ekvo::agent::PriceListVersion(Csv(chainList));
  ASSERT_EQ(chain({"push", dir() + "chain.csv", "--all"}).status, 0);
  const auto own = Goods(50);
  std::ofstream(dir() + "own.csv") << Csv(own);
  ASSERT_EQ(chain({"push", dir() + "own.csv", "--shop", "s1", "--new-shop"}).status, 0);

  Register& back = addRegister("s1", "back", "800.01", 2);  // 40 articles
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["sync"]["state"] == "partial"; }));
  const Json state = states_["s1/back"];
  EXPECT_EQ(state["priceList"], "") << state.dump();
  EXPECT_EQ(state["sync"]["done"], 40) << state.dump();
  EXPECT_EQ(state["sync"]["total"], 50) << state.dump();
  EXPECT_NE(state["sync"]["error"], "") << state.dump();
  ekvotest::Outcome status = chain({"status"});
  EXPECT_TRUE(Has(status.out, "behind")) << status.out;
  EXPECT_TRUE(Has(status.out, "partial, 40 of 50")) << status.out;
  // Every line of the table has the header's columns: a longer error is one line.
  EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 2) << status.out;

  syncedTo_.clear();
  ASSERT_EQ(chain({"withdraw", "--shop", "s1"}).status, 0);
  ASSERT_TRUE(everyRegister(synced(chainVersion)));
  EXPECT_EQ(syncedTo_["s1/back"].count(chainVersion), 1u);
  EXPECT_EQ(states_["s1/back"]["sync"]["leftovers"], 10) << states_["s1/back"].dump();
  EXPECT_EQ(states_["s1/back"]["sync"]["unlisted"], Json({31, 32, 33, 34, 35, 36, 37, 38, 39, 40}));
  EXPECT_EQ(back.goods().size(), 40u);
  status = chain({"status"});
  EXPECT_TRUE(Has(status.out, "10 leftovers")) << status.out;

  // With prune = yes the agent empties them.
  agents_["s1"]->finish(SIGTERM);
  agentExtra_ = "prune = yes\n";
  startAgent("s1");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["sync"]["leftovers"] == 0 && s["sync"]["state"] == "sent"; }));
  EXPECT_TRUE(Holds(back.goods(), chainList));
}

// The registers tell their capacity (a keyboard register its own, 800.02
// its model's, none on 700.01, where the file may give it); the office refuses a list longer
// than a register it goes to holds, or numbered beyond it, naming each,
// and publishes nothing. A register that has not told is no reason to
// refuse.
TEST_F(Chain, TheCapacityIsShownAndAListThatDoesNotFitIsRefused) {
  registers_.reserve(5);
  addRegister("s1", "front", "700.01", 1);
  addRegister("s1", "back", "800.01", 2);  // 40 articles
  addRegister("s1", "bar", "800.02", 5);
  addRegister("s2", "till", "800.01", 3);
  addRegister("s2", "side", "700.01", 4).settings = "capacity = 45\n";
  startAgent("s1");
  startAgent("s2");
  ASSERT_TRUE(everyRegister([](const Json& s) { return s["online"] == true; }));
  EXPECT_EQ(states_["s1/back"]["capacity"], 40) << states_["s1/back"].dump();
  EXPECT_TRUE(states_["s1/front"]["capacity"].is_null()) << states_["s1/front"].dump();
  EXPECT_EQ(states_["s2/side"]["capacity"], 45) << states_["s2/side"].dump();
  EXPECT_EQ(states_["s1/bar"]["capacity"], 1000) << states_["s1/bar"].dump();
  const ekvotest::Outcome status = chain({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  const Json lines = Json::parse(status.out);
  ASSERT_EQ(lines.size(), 5u) << status.out;
  EXPECT_EQ(lines[0]["register"], "back");
  EXPECT_EQ(lines[0]["capacity"], 40);
  EXPECT_EQ(lines[1]["capacity"], 1000);
  EXPECT_TRUE(lines[2]["capacity"].is_null()) << status.out;
  const ekvotest::Outcome table = chain({"status"});
  EXPECT_TRUE(Has(table.out, "MODEL   CAPACITY")) << table.out;
  EXPECT_TRUE(Has(table.out, "s1    back      online  800.01  40 ")) << table.out;
  EXPECT_TRUE(Has(table.out, "s1    front     online  700.01  -  ")) << table.out;

  std::ofstream(dir() + "long.csv") << Csv(Goods(50));
  auto numbered = Goods(30);
  numbered.back().article = 45;
  std::ofstream(dir() + "numbered.csv") << Csv(numbered);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> told, notTold;
  };
  const std::vector<Case> cases = {
      {{"long.csv", "--shop", "s1"},
       {"register back of shop s1 holds 40 articles (model 800.01), the list has 50 articles"},
       {"register till", "register side"}},
      {{"long.csv", "--all"},
       {"register back of shop s1 holds 40 articles", "register till of shop s2 holds 40 articles",
        "register side of shop s2 holds 45 articles (model 700.01), the list has 50 articles"},
       {}},
      {{"numbered.csv", "--shop", "s2"},
       {"register till of shop s2 holds 40 articles (model 800.01), the list's article numbers go up to 45"},
       {"register side", "register back"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"push", dir() + c.args[0]};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ekvotest::Outcome push = chain(args);
    EXPECT_EQ(push.status, 1) << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(Has(push.err, "refused, nothing was published")) << push.err;
    for (const std::string& t : c.told) EXPECT_TRUE(Has(push.err, t)) << push.err;
    for (const std::string& t : c.notTold) EXPECT_FALSE(Has(push.err, t)) << push.err;
    EXPECT_FALSE(Has(push.err, "register front")) << push.err;
  }
  const ekvotest::Outcome lists = chain({"lists"});
  EXPECT_TRUE(Has(lists.out, "no price list is published")) << lists.out;

  // What fits every register that told is published, 700.01 or not.
  const auto fits = Goods(40);
  std::ofstream(dir() + "fits.csv") << Csv(fits);
  const ekvotest::Outcome push = chain({"push", dir() + "fits.csv", "--all"});
  ASSERT_EQ(push.status, 0) << push.err;
  ASSERT_TRUE(everyRegister(synced(ekvo::agent::PriceListVersion(Csv(fits)))));
}

// A CA that did not sign the broker's certificate: the office and the
// agent say so at once, naming the certificate file and the host.
TEST_F(Chain, AWrongCaIsToldNamingTheCertificateAndTheHost) {
  const std::string stranger = broker_->strangerCaFile();
  std::ofstream(dir() + "office.conf") << "[chain]\nbroker = " << broker_->url()
                                       << "\ncredentials = " << broker_->credentialsFile("office") << "\nca = "
                                       << stranger << "\nstore = " << dir() << "office/sales.db\n";
  const std::string told = "the TLS handshake with the broker 127.0.0.1:" + std::to_string(broker_->port()) +
                           " failed";
  const ekvotest::Outcome status = chain({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(Has(status.err, told)) << status.err;
  EXPECT_TRUE(Has(status.err, "is ca = " + stranger + " the CA that signed the broker's certificate")) << status.err;

  addRegister("s1", "front", "700.01", 1);
  agentExtra_ = "";
  const std::string conf = dir() + "s1.conf";
  std::ofstream(conf) << "[agent]\nbroker = " << broker_->url() << "\nshop = s1\ncredentials = "
                      << broker_->credentialsFile("s1") << "\nca = " << stranger
                      << "\n[register front]\nport = 1\nmodel = 700.01\n";
  std::filesystem::create_directories(dir() + "s1");
  agents_["s1"] = std::make_unique<ekvotest::Background>(
      std::vector<std::string>{EKVO_EXE, "agent", "--foreground"},
      std::vector<std::string>{"EKVO_CONFIG=" + conf, "XDG_STATE_HOME=" + dir() + "s1/state", "EKVO_PORT=",
                               "EKVO_MODEL=", "EKVO_REGISTER="},
      dir() + "s1/");
  ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog("s1"), told); })) << agentLog("s1");
  EXPECT_TRUE(Has(agentLog("s1"), "ca = " + stranger)) << agentLog("s1");
}

}  // namespace
