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

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "mqtt/client.h"
#include "mqtt/topics.h"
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

  ekvosim::GoodsBase goods() const { return binary ? binary->goods() : keys->goods(); }
  void setGoods(const ekvosim::GoodsBase& g) const { binary ? binary->setGoods(g) : keys->setGoods(g); }
};

class Chain : public ekvotest::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    broker_ = std::make_unique<ekvotest::Broker>(dir() + "broker");
    // The office's configuration for `ekvo chain`.
    std::ofstream(dir() + "office.conf") << "[chain]\nbroker = " << broker_->url()
                                         << "\ncredentials = " << broker_->credentialsFile("office")
                                         << "\nca = " << broker_->caFile() << "\nstore = " << dir()
                                         << "office/sales.db\n";
    ekvo::mqtt::ConnectOptions o;
    o.url = broker_->url();
    o.user = "office";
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
    Register r{shop, name, model, port, nullptr, nullptr, nullptr};
    if (model == "700.01") {
      r.binary = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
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
          << "\ncredentials = " << broker_->credentialsFile(shop) << "\nca = " << broker_->caFile() << "\nretry = 1\n";
      for (const Register& r : registers_) {
        if (r.shop != shop) continue;
        out << "[register " << r.name << "]\nport = " << r.port << "\nmodel = " << r.model << "\n";
        if (r.model != "700.01") out << "version = 8103\n";
      }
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
      if (parts && parts->kind == "state") states_[parts->shop + "/" + parts->reg] = Json::parse(e->message.payload);
      if (parts && parts->kind == "sales") sales_.push_back(e->message.payload);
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

  const ekvo::agent::Topics topics_{"ekvo"};
  std::unique_ptr<ekvotest::Broker> broker_;
  ekvo::mqtt::Client watcher_;
  std::vector<Register> registers_;
  std::map<std::string, std::unique_ptr<ekvotest::Background>> agents_;
  std::map<std::string, Json> states_;  // "shop/register" -> the last state
  std::vector<std::string> sales_;      // records as they came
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
  EXPECT_TRUE(Has(status.out, "s2    back      online  800.01  synced")) << status.out;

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

}  // namespace
