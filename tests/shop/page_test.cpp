// The shop's page through real processes: a real `ekvo agent --foreground`
// with [agent] http on a loopback port, a real mosquitto (testkit/broker),
// simulated registers on pseudo-terminals, and a real HTTP client. Every
// wait is on an event: a line of the agent's log, a state it serves, the
// end of a task's event stream.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "mqtt/topics.h"
#include "shop/page/page.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "testkit/broker.h"
#include "tests/cli/processes.h"
#include "tests/goodsfile/forms.h"
#include "tests/shop/agent_fixture.h"
#include "tests/shop/goods_support.h"
#include "tests/support/fixture.h"

namespace {

using Json = nlohmann::json;
using ekvotest::Has;

constexpr const char* kToken = "page-test-token-0123456789abcdef";

using ekvotest::Csv;
using ekvotest::Goods;
using ekvotest::Holds;

struct Answer {
  int status = 0;
  std::string body;
  Json json;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// A client of the test's own on a plain socket: it sends what it is given,
// when it is told, and reads what comes back. Every wait on it ends by
// itself (a minute at most).
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval minute{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &minute, sizeof minute);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Whether an answer has begun to come, without waiting.
  bool answered() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Reads until the server ends the connection; true when it did (the
  // bytes are in got()).
  bool untilClosed() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads one answer's head (and its body when it says how long it is).
  std::string answer() {
    char buffer[4096];
    size_t head;
    while ((head = got_.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got_;
      got_.append(buffer, static_cast<size_t>(n));
    }
    std::smatch m;
    const std::string h = got_.substr(0, head);
    size_t want = head + 4;
    if (std::regex_search(h, m, std::regex("Content-Length: (\\d+)", std::regex::icase))) want += std::stoul(m[1]);
    while (got_.size() < want) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got_.append(buffer, static_cast<size_t>(n));
    }
    return got_;
  }
  const std::string& got() const { return got_; }
  static int Status(const std::string& answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

class Page : public ekvotest::AgentTest {
 protected:
  void SetUp() override {
    // A client still sending when the server ended its connection gets an
    // error, as a browser does, rather than the end of the test program.
    ::signal(SIGPIPE, SIG_IGN);
    AgentTest::SetUp();
  }

  // The shop: its registers (name, port, model[, version]) and the page on
  // a free loopback port; the token file when token is set.
  void configure(const std::vector<std::vector<std::string>>& registers, const std::string& token = kToken,
                 mode_t tokenMode = 0600, bool broker = true) {
    std::string more = "http = 127.0.0.1:0\n";
    if (!token.empty()) {
      const std::string file = dir() + "page.token";
      std::ofstream(file) << token << "\n";
      ::chmod(file.c_str(), tokenMode);
      more += "token = " + file + "\n";
    }
    writeConfig(registers, more, broker);
  }

  // Starts the agent (env: more of its environment) and waits until its
  // page listens and every register answers.
  void startShop(const std::vector<std::string>& registers, const std::vector<std::string>& env = {}) {
    startAgent(env);
    // "page: on http://...", in the agent's language.
    const std::regex listening(R"(page: \S+ http://127\.0\.0\.1:(\d+)/)");
    std::string port;
    ASSERT_TRUE(ekvotest::eventually([&] {
      const std::string log = agentLog();
      std::smatch m;
      if (!std::regex_search(log, m, listening)) return false;
      port = m[1];  // m points into log, which ends with this call
      return true;
    })) << agentLog();
    port_ = std::stoi(port);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(120, 0);
    for (const std::string& reg : registers) {
      Json s;
      ASSERT_TRUE(ekvotest::eventually([&] {
        s = get("/api/registers/" + reg).json;
        return s.is_object() && s["online"] == true;
      })) << "register " << reg << " never online: " << s.dump();
    }
  }

  // Stops a process of the shop (SIGSTOP) at a moment it holds no write
  // lock on the agent's database: stopped inside a transaction it would
  // keep every other process from writing.
  void stopBetweenWrites(pid_t pid) {
    const std::string db = dir() + "state/ekvo/agent.db";
    for (int attempt = 0; attempt < 100; ++attempt) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(ekvotest::eventually([&] {
        char state = 0;
        int ppid = 0;
        return procStat(pid, state, ppid) && state == 'T';
      }));
      sqlite3* h = nullptr;
      ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << db;
      const bool free = sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
      sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(h);
      if (free) return;
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    FAIL() << "the process " << pid << " holds the database's write lock whenever it is stopped";
  }

  Answer answer(const httplib::Result& r) {
    Answer a;
    EXPECT_TRUE(r) << "no answer: " << httplib::to_string(r.error());
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    a.json = Json::parse(r->body, nullptr, false);
    return a;
  }

  // language: the Accept-Language header, none when empty; client: another
  // than the test's own.
  Answer get(const std::string& path, const std::string& token = "", const std::string& language = "",
             httplib::Client* client = nullptr) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (!language.empty()) h.emplace("Accept-Language", language);
    return answer((client != nullptr ? client : client_.get())->Get(path.c_str(), h));
  }

  Answer post(const std::string& path, const std::string& body, const std::string& type = "text/csv",
              const std::string& token = kToken, const std::string& language = "",
              httplib::Client* client = nullptr) {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    if (!language.empty()) h.emplace("Accept-Language", language);
    return answer((client != nullptr ? client : client_.get())->Post(path.c_str(), h, body, type.c_str()));
  }

  // Follows a task's event stream to its end; its events' data, the last
  // the task as it ended.
  std::vector<Json> follow(int64_t task) {
    std::vector<Json> events;
    std::string buffer;
    const auto r = client_->Get(("/api/tasks/" + std::to_string(task) + "/events").c_str(),
                                [&](const char* data, size_t size) {
                                  buffer.append(data, size);
                                  size_t cut;
                                  while ((cut = buffer.find("\n\n")) != std::string::npos) {
                                    std::string block = buffer.substr(0, cut);
                                    buffer.erase(0, cut + 2);
                                    std::string json;
                                    size_t at = 0;
                                    while ((at = block.find("data: ", at)) != std::string::npos) {
                                      const size_t end = block.find('\n', at);
                                      json += block.substr(at + 6, end == std::string::npos ? end : end - at - 6);
                                      at = end == std::string::npos ? block.size() : end;
                                    }
                                    if (!json.empty()) events.push_back(Json::parse(json, nullptr, false));
                                  }
                                  return true;
                                });
    EXPECT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_FALSE(events.empty());
    return events;
  }

  std::unique_ptr<httplib::Client> client_;
  int port_ = 0;
};

TEST(PageSettings, TheAddressAndWhetherItIsLoopback) {
  struct Case {
    const char* http;
    bool ok;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, true},  {"127.0.0.2:80", true, true},      {"localhost:8080", true, true},
      {"[::1]:8080", true, true},      {"0.0.0.0:8080", true, false},     {"192.168.1.5:8080", true, false},
      {"[::]:8080", true, false},      {"8080", false, false},            {"shop.example:8080", false, false},
      {"127.0.0.1:", false, false},    {"127.0.0.1:65536", false, false}, {"::1:8080", false, false},
      {"127.0.0.1:80x", false, false},
  };
  for (const Case& c : cases) {
    ekvo::config::Config config;
    config.agent.emplace();
    config.agent->http = c.http;
    ekvo::agent::PageSettings page;
    std::string why;
    EXPECT_EQ(ekvo::agent::PageSettingsFrom(config, "f:1: [agent] ", page, why), c.ok) << c.http << ": " << why;
    if (c.ok) {
      EXPECT_EQ(page.loopback, c.loopback) << c.http;
    } else {
      EXPECT_TRUE(Has(why, "f:1: [agent] http \"")) << why;
    }
  }
  ekvo::config::Config tokenOnly;
  tokenOnly.agent.emplace();
  tokenOnly.agent->token = "/etc/ekvo/page.token";
  ekvo::agent::PageSettings page;
  std::string why;
  EXPECT_FALSE(ekvo::agent::PageSettingsFrom(tokenOnly, "", page, why));
  EXPECT_TRUE(Has(why, "there is no http")) << why;
}

TEST_F(Page, ShowsTheShopSyncsFromAFileAndReadsTheSales) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 40;
  auto back = std::make_shared<ekvosim::KeyRegister>(profile);
  auto frontSim = startSimulator(1, front);
  auto backSim = startSimulator(2, back);
  configure({{"front", "1", "700.01"}, {"back", "2", "800.01", "8103"}});
  startShop({"front", "back"});

  const Answer page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(Has(page.body, "<title>")) << page.body.substr(0, 200);
  EXPECT_EQ(page.header("Access-Control-Allow-Origin"), "");
  const Answer all = get("/api/registers");
  ASSERT_EQ(all.status, 200) << all.body;
  ASSERT_EQ(all.json.size(), 2u) << all.body;
  EXPECT_EQ(all.json[0]["register"], "front");
  EXPECT_EQ(all.json[1]["register"], "back");
  EXPECT_EQ(all.json[1]["model"], "800.01");
  EXPECT_FALSE(all.json[0]["factoryNumber"].get<std::string>().empty()) << all.body;
  // When each register last answered.
  EXPECT_TRUE(std::regex_match(all.json[1]["lastContact"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << all.body;

  // A goods file as the body, and as JSON: each register ends equal to it,
  // and the task's stream ends with the state the register's process
  // published.
  auto goods = Goods(30);
  goods[4].name = "=HYPERLINK(\"x\")";  // a formula to a spreadsheet
  const Answer queued = post("/api/registers/front/sync", Csv(goods));
  ASSERT_EQ(queued.status, 202) << queued.body;
  const int64_t id = queued.json["id"];
  EXPECT_EQ(queued.header("Location"), "/api/tasks/" + std::to_string(id));
  std::vector<Json> events = follow(id);
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
  EXPECT_EQ(events.back()["result"]["priceList"], ekvo::agent::PriceListVersion(Csv(goods)));
  EXPECT_EQ(events.back()["result"]["sync"]["state"], "sent");
  EXPECT_TRUE(Holds(front->goods(), goods));
  EXPECT_EQ(get("/api/tasks/" + std::to_string(id)).json, events.back());

  const Answer json = post("/api/registers/back/sync", Json({{"goods", Csv(goods)}}).dump(), "application/json");
  ASSERT_EQ(json.status, 202) << json.body;
  events = follow(json.json["id"]);
  EXPECT_EQ(events.back()["state"], "done") << events.back().dump();
  EXPECT_TRUE(Holds(back->goods(), goods));
  EXPECT_EQ(get("/api/registers/back").json["sync"]["state"], "sent");

  // Sales: a read-out now, then its articles paged and as a goods file.
  ekvosim::GoodsBase base = front->goods();
  base.find(3)->soldQty = 2000;
  base.find(3)->soldSum = 2468;
  base.find(7)->soldQty = 1500;
  base.find(7)->soldSum = 99999;
  front->setGoods(base);
  EXPECT_EQ(get("/api/registers/front/goods").status, 404);
  const Answer sales = post("/api/registers/front/sales", "");
  ASSERT_EQ(sales.status, 202) << sales.body;
  events = follow(sales.json["id"]);
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
  const Json record = events.back()["result"];
  EXPECT_EQ(record["register"], "front");
  EXPECT_EQ(record["articles"].size(), goods.size());

  const Answer paged = get("/api/registers/front/goods?offset=2&limit=5");
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_EQ(paged.json["id"], record["id"]);
  EXPECT_EQ(paged.json["total"], goods.size());
  ASSERT_EQ(paged.json["articles"].size(), 5u);
  EXPECT_EQ(paged.json["articles"][0]["article"], 3);
  EXPECT_EQ(paged.json["articles"][0]["name"], "ТОВАР 3");
  // The numbers keep the form the tools give them.
  EXPECT_TRUE(Has(paged.body, "\"sold_qty\": 2.000, \"sold_sum\": 24.68")) << paged.body;
  const Answer csv = get("/api/registers/front/goods?csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_TRUE(Has(csv.header("Content-Type"), "text/csv"));
  const ekvo::goods::GoodsFile file = ekvo::goods::ReadGoodsFile(csv.body, ekvo::goods::RulesFor("700.01"));
  EXPECT_TRUE(file.errors.empty()) << csv.body;
  ASSERT_EQ(file.rows.size(), goods.size()) << csv.body;
  EXPECT_EQ(file.rows[6].name, "ТОВАР 7") << csv.body;
  // The formula goes out as text for a spreadsheet and reads back as it was.
  EXPECT_TRUE(Has(csv.body, ",\"'=HYPERLINK(\"\"x\"\")\",")) << csv.body;
  EXPECT_EQ(file.rows[4].name, "=HYPERLINK(\"x\")");
  EXPECT_EQ(file.rows[6].soldSum, 99999);
  EXPECT_EQ(file.rows[6].price, goods[6].price);
}

TEST_F(Page, ASalesReadOutSaysHowFarItHasComeAndTheTimeLeft) {
  // A keyboard register at the line's own speed: its read-out takes long
  // enough for its state to be published on the way.
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 24;
  auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
  auto sim = startSimulator(1, reg);
  sim->setPacingFromLine(0);
  configure({{"front", "1", "800.01", "8103"}});
  startShop({"front"});
  const Answer sales = post("/api/registers/front/sales", "");
  ASSERT_EQ(sales.status, 202) << sales.body;
  const std::vector<Json> events = follow(sales.json["id"]);
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
  // The register's 24 numbers, as it told its capacity when the session
  // was opened: the total from the first report on, not an estimate, and a
  // time left with it once the rate is known.
  bool counted = false, timed = false;
  for (const Json& e : events) {
    if (!e["progress"].is_object()) continue;
    EXPECT_EQ(e["progress"]["total"], 24) << e.dump();
    EXPECT_EQ(e["progress"]["totalEstimated"], false) << e.dump();
    const int64_t done = e["progress"]["done"];
    EXPECT_GE(done, 0);
    EXPECT_LE(done, 24);
    counted |= done > 0 && e["progress"]["total"] == 24;
    timed |= e["progress"]["secondsLeft"].is_number();
  }
  EXPECT_TRUE(counted && timed) << events.size() << " events, the last " << events.back().dump();
  const Json state = get("/api/registers/front").json;
  // The read-out's progress is cleared at its end (the outbox's own fields
  // beside it are another matter).
  Json progress = state["sales"];
  progress.erase("outbox");
  progress.erase("sent");
  EXPECT_EQ(progress, Json({{"running", false},
                                  {"done", 0},
                                  {"total", nullptr},
                                  {"totalEstimated", false},
                                  {"secondsLeft", nullptr}}))
      << state.dump();
}

// A price list as a spreadsheet saved it, sent as it is: its encoding
// told from the bytes or named; the listing back in the spreadsheet's form.
TEST_F(Page, ASpreadsheetsPriceListGoesInAsSavedAndItsListingComesOutInItsForm) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startShop({"front"});

  std::ifstream in(EKVO_EXAMPLES "/goods-ru.csv", std::ios::binary);
  const std::string sheet((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = ekvo::goods::Cp1251ToUtf8(sheet);
  struct Case {
    const char* form;
    std::string query, body, type;
    std::string refused;  // "": taken
  };
  const Case cases[] = {
      {"Windows-1251 told from the bytes", "", sheet, "text/csv", ""},
      {"UTF-16 with tabs", "", ekvotest::Utf16(ekvotest::Replace(text, ";", "\t"), true), "text/csv", ""},
      {"Windows-1251 named by the body's charset", "", sheet, "text/csv; charset=windows-1251", ""},
      {"Windows-1251 named by the query", "?encoding=windows-1251", "article;name;price\r\n1;Caf\xE9;14,50\r\n",
       "text/csv", ""},
      {"Windows-1251 sent as UTF-8", "", sheet, "text/csv; charset=utf-8",
       "line 1, column 1: the bytes are not UTF-8 text: it may be in Windows-1251; save it as \"CSV UTF-8\""},
      {"an encoding the reader does not know", "?encoding=koi8-r", sheet, "text/csv", "unknown encoding"},
      {"UTF-16 without its byte order mark", "", ekvotest::Utf16(text, true, false), "text/csv",
       "line 1, column 1: the file looks like UTF-16 text without its byte order mark"},
      {"a decimal comma between commas", "", "article,name,price\n1,Хлеб,14,50\n", "text/csv",
       "line 2: 4 fields where the header has 3 (a decimal comma splits a number in two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const Answer a = post("/api/registers/front/sync" + c.query, c.body, c.type);
    if (!c.refused.empty()) {
      EXPECT_EQ(a.status, 400) << a.body;
      EXPECT_TRUE(Has(a.json["error"]["text"].get<std::string>(), c.refused)) << a.body;
      continue;
    }
    ASSERT_EQ(a.status, 202) << a.body;
    const std::vector<Json> events = follow(a.json["id"]);
    ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
    const ekvosim::GoodsBase held = front->goods();
    ASSERT_NE(held.find(1), nullptr);
    EXPECT_EQ(held.find(1)->price, 1450);
  }
  // The sheet's goods as the register holds them (the last sync was the
  // one of a single article: send the sheet again).
  const Answer again = post("/api/registers/front/sync", sheet);
  ASSERT_EQ(again.status, 202) << again.body;
  ASSERT_EQ(follow(again.json["id"]).back()["state"], "done");
  const ekvosim::GoodsBase held = front->goods();
  ASSERT_NE(held.find(9), nullptr);
  EXPECT_EQ(held.find(9)->price, 24500);
  EXPECT_EQ(held.find(9)->quantity, 12500);
  EXPECT_EQ(held.find(22)->quantity, 8250);
  EXPECT_EQ(ekvo::goods::Cp1251ToUtf8(held.find(10)->name).rfind("Яйца С1, 10 шт", 0), 0u);

  const Answer sales = post("/api/registers/front/sales", "");
  ASSERT_EQ(sales.status, 202) << sales.body;
  ASSERT_EQ(follow(sales.json["id"]).back()["state"], "done");
  const Answer plain = get("/api/registers/front/goods?csv");
  ASSERT_EQ(plain.status, 200);
  for (const char* dialect : {"excel-ru", "excel-ru-utf8"}) {
    SCOPED_TRACE(dialect);
    const Answer out = get(std::string("/api/registers/front/goods?csv&dialect=") + dialect);
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.header("Content-Type"),
              dialect == std::string("excel-ru") ? "text/csv; charset=windows-1251" : "text/csv; charset=utf-8");
    EXPECT_EQ(out.body.rfind(dialect == std::string("excel-ru") ? "article;code;name;price;" : "\xEF\xBB\xBF" "article;", 0),
              0u);
    const ekvo::goods::GoodsFile back = ekvo::goods::ReadGoodsFile(out.body, ekvo::goods::RulesFor("700.01"));
    const ekvo::goods::GoodsFile want = ekvo::goods::ReadGoodsFile(plain.body, ekvo::goods::RulesFor("700.01"));
    ASSERT_EQ(back.errors, std::vector<std::string>{});
    EXPECT_EQ(back.rows, want.rows);
    EXPECT_EQ(back.rows.size(), 12u);
  }
  const Answer unknown = get("/api/registers/front/goods?csv&dialect=excel");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(Has(unknown.body, "dialect is one of plain, excel-ru, excel-ru-utf8")) << unknown.body;
}

TEST_F(Page, BadInputIsRefusedClearlyAndNothingIsSent) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startShop({"front"});

  std::string bad = Csv(Goods(6));
  bad.insert(bad.find('\n', bad.find('\n') + 1) + 1, "7,not a code,Х,1.00,1,1,1,0\n");
  bad += "8,4820000000008,ТОВАР 8,-5.00,1,1,1,0\n";
  struct Case {
    const char* what;
    std::string method, path, body, type, token;
    int status;
    std::vector<std::string> says;
  };
  const std::string bigBody(5 * 1024 * 1024, 'x');
  // "ХЛЕБ" in code page 1251, as the name and, by a slip, as the code: the
  // refusal quotes the code in the characters the file's code page gives.
  const std::string cp1251 = "article,code,name,price\n1,\xD5\xCB\xC5\xC1,\xD5\xCB\xC5\xC1,12.50\n";
  const std::vector<Case> cases = {
      {"unknown register", "GET", "/api/registers/nosuch", "", "", "", 404, {"no register nosuch"}},
      {"unknown register, sync", "POST", "/api/registers/nosuch/sync", "", "", kToken, 404, {"no register nosuch"}},
      {"unknown task", "GET", "/api/tasks/424242", "", "", "", 404, {"no task 424242"}},
      {"no such address", "GET", "/api/nothing", "", "", "", 404, {"no such address"}},
      {"malformed JSON", "POST", "/api/registers/front/sync", "{\"goods\": ", "application/json", kToken, 400,
       {"not well-formed JSON"}},
      {"JSON of another shape", "POST", "/api/registers/front/sync", "[\"x\"]", "application/json", kToken, 400,
       {"\"goods\""}},
      {"a goods file with bad rows", "POST", "/api/registers/front/sync", bad, "text/csv", kToken, 400,
       {"nothing was sent (2 problems)", "line 3", "line 9"}},
      {"a goods file in code page 1251", "POST", "/api/registers/front/sync", cp1251, "text/csv", kToken, 400,
       {"line 2: code \"ХЛЕБ\""}},
      {"a body over the bound", "POST", "/api/registers/front/sync", bigBody, "text/csv", kToken, 413,
       {"larger than"}},
      {"no token", "POST", "/api/registers/front/sync", Csv(Goods(3)), "text/csv", "", 401, {"needs the page's token"}},
      {"a wrong token", "POST", "/api/registers/front/sales", "", "", "page-test-token-0123456789abcdeX", 401,
       {"the token is wrong"}},
      {"no sales read-out yet", "GET", "/api/registers/front/goods", "", "", "", 404, {"no sales read-out yet"}},
      {"a page size out of range", "GET", "/api/registers/front/goods?limit=0", "", "", "", 400, {"limit"}},
  };
  for (const Case& c : cases) {
    const Answer a = c.method == "GET" ? get(c.path, c.token) : post(c.path, c.body, c.type, c.token);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.substr(0, 300);
    ASSERT_TRUE(a.json.is_object() && a.json["error"].is_object()) << c.what << ": " << a.body.substr(0, 300);
    EXPECT_TRUE(a.json["error"]["code"].is_number()) << c.what;
    for (const std::string& s : c.says) {
      EXPECT_TRUE(Has(a.json["error"]["text"].get<std::string>(), s)) << c.what << ": " << a.body.substr(0, 300);
    }
    if (c.status == 401) {
      EXPECT_TRUE(Has(a.header("WWW-Authenticate"), "Bearer"));
    }
  }
  // A site whose name was made to point here reads nothing through the browser.
  const Answer rebound = answer(client_->Get("/api/registers", {{"Host", "shop.example:" + std::to_string(port_)}}));
  EXPECT_EQ(rebound.status, 403) << rebound.body;
  EXPECT_TRUE(Has(rebound.body, "loopback address only")) << rebound.body;

  // None of them reached the register.
  EXPECT_EQ(front->commandCount('1'), 0);
  EXPECT_EQ(front->goods().size(), 0u);

  // Two syncs of one register: the second is refused while the first is
  // queued or running. The register works at its line's speed meanwhile.
  frontSim->setPacingFromLine(0);
  const auto first = Goods(120);
  const Answer one = post("/api/registers/front/sync", Csv(first));
  ASSERT_EQ(one.status, 202) << one.body;
  const Answer two = post("/api/registers/front/sync", Csv(Goods(120, 1)));
  EXPECT_EQ(two.status, 409) << two.body;
  EXPECT_TRUE(Has(two.json["error"]["text"], "is under way (task " + std::to_string(one.json["id"].get<int64_t>())))
      << two.body;

  // Clients that leave the task's stream after its first event: more of
  // them than the server has threads. Each gets the stream or, while the
  // most streams are open, is told to read the task instead; the server
  // still answers.
  const std::string stream = "/api/tasks/" + std::to_string(one.json["id"].get<int64_t>()) + "/events";
  for (int i = 0; i < 40; ++i) {
    httplib::Client quitter("127.0.0.1", port_);
    int status = 0;
    const auto r = quitter.Get(
        stream.c_str(), [&](const httplib::Response& res) { return (status = res.status) != 200; },
        [](const char*, size_t) { return false; });
    EXPECT_FALSE(r);
    EXPECT_TRUE(status == 200 || status == 503) << status;
  }
  EXPECT_EQ(get("/api/registers").status, 200);

  // The leavers' places come free once the server finds them gone.
  ASSERT_TRUE(ekvotest::eventually([&] { return get(stream).status == 200; }));
  const std::vector<Json> events = follow(one.json["id"]);
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
  EXPECT_TRUE(Holds(front->goods(), first));
  // Each article was programmed once: nothing of the refused sync reached the line.
  EXPECT_EQ(front->commandCount('1'), static_cast<int>(first.size()));
}

// Each request is answered in its own language (Accept-Language), whatever
// the agent speaks (here Ukrainian, by LANGUAGE) and whatever the requests
// answered on the same threads before or at the same time: the texts a
// person reads, the goods file reader's refusals among them; the status
// and the codes never change with it.
TEST_F(Page, ErrorTextsAreInTheLanguageOfTheRequest) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  // "gone": nothing behind its port.
  configure({{"front", "1", "700.01"}, {"gone", "3", "700.01"}});
  startShop({"front"}, {"LANG=C.UTF-8", "LANGUAGE=uk"});
  // The agent's own log is in its language.
  EXPECT_TRUE(Has(agentLog(), "токен для змін")) << agentLog();
  // So is the failure in the state; why it failed is a word for the page,
  // the same in every language.
  Json gone;
  ASSERT_TRUE(ekvotest::eventually([&] {
    gone = get("/api/registers/gone").json;
    return gone.is_object() && !gone["lastError"].get<std::string>().empty();
  })) << gone.dump();
  EXPECT_EQ(gone["online"], false) << gone.dump();
  EXPECT_EQ(gone["reason"], "port-missing") << gone.dump();
  EXPECT_EQ(gone["port"], 3) << gone.dump();
  EXPECT_TRUE(Has(gone["lastError"].get<std::string>(), "не існує")) << gone.dump();

  std::string bad = Csv(Goods(4));
  bad += "5,4820000000005,ТОВАР 5,-5.00,1,1,1,0\n\"unclosed\n";
  struct Case {
    const char* what;
    std::string method, path, body, token;
    int status, code;
    // What it says without Accept-Language (English), in Russian, in Ukrainian.
    std::vector<std::string> en, ru, uk;
  };
  const std::vector<Case> cases = {
      {"unknown register", "GET", "/api/registers/nosuch", "", "", 404, 2,
       {"no register nosuch in the shop"}, {"в магазине нет кассы nosuch"}, {"у магазині немає каси nosuch"}},
      {"no token", "POST", "/api/registers/front/sync", Csv(Goods(2)), "", 401, 2,
       {"needs the page's token"}, {"нужен токен страницы"}, {"потрібен токен сторінки"}},
      {"a wrong method", "PUT", "/api/registers/front/sync", "", kToken, 405, 2,
       {"PUT is not answered at /api/registers/front/sync"}, {"метод PUT не обслуживается"},
       {"метод PUT не обслуговується"}},
      {"a goods file with bad rows", "POST", "/api/registers/front/sync", bad, kToken, 400, 2,
       {"nothing was sent (2 problems)", "line 6", "line 7"}, {"ничего не отправлено (2 ошибки)", "строка 6", "строка 7"},
       {"нічого не надіслано (2 помилки)", "рядок 6", "рядок 7"}},
      {"no sales read-out yet", "GET", "/api/registers/front/goods", "", "", 404, 1,
       {"register front has no sales read-out yet"}, {"продажи кассы front ещё не считывались"},
       {"продажі каси front ще не зчитувалися"}},
  };
  const auto ask = [&](const Case& c, const std::string& language, httplib::Client* client) {
    if (c.method == "GET") return get(c.path, c.token, language, client);
    if (c.method == "POST") return post(c.path, c.body, "text/csv", c.token, language, client);
    httplib::Headers h{{"Authorization", "Bearer " + c.token}, {"Accept-Language", language}};
    return answer(client->Put(c.path.c_str(), h, c.body, "text/csv"));
  };
  // The header as browsers send it; a language of none of ours is English.
  const std::vector<std::pair<std::string, int>> languages = {
      {"", 0}, {"ru-RU,ru;q=0.9,en-US;q=0.8", 1}, {"uk-UA,uk;q=0.9", 2}, {"de-DE, en;q=0.5", 0}, {"de, uk;q=0.3", 2}};
  const auto check = [&](const Case& c, const std::string& language, int which, httplib::Client* client) {
    const Answer a = ask(c, language, client);
    EXPECT_EQ(a.status, c.status) << c.what << " [" << language << "]: " << a.body;
    if (!a.json.is_object() || !a.json["error"].is_object() || !a.json["error"]["text"].is_string()) {
      ADD_FAILURE() << c.what << " [" << language << "]: " << a.body;
      return;
    }
    EXPECT_EQ(a.json["error"]["code"], c.code) << c.what << " [" << language << "]";
    const std::string text = a.json["error"]["text"];
    for (const std::string& s : which == 0 ? c.en : which == 1 ? c.ru : c.uk) {
      EXPECT_TRUE(Has(text, s)) << c.what << " [" << language << "]: " << text;
    }
  };
  for (const Case& c : cases) {
    for (const auto& [language, which] : languages) check(c, language, which, client_.get());
  }

  // Clients of every language at once, on the server's threads in turn.
  std::vector<std::thread> clients;
  for (const auto& [language, which] : languages) {
    clients.emplace_back([&, language = language, which = which] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(120, 0);
      for (int round = 0; round < 20; ++round) {
        for (const Case& c : cases) check(c, language, which, &client);
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(front->commandCount('1'), 0) << "nothing of a refused request reached the register";
}

// Local clients that send what they like cost the agent little: a request
// is refused on its head before any of its body is read, a body is read
// only up to its bound, chunked or not, and a refused body ends its
// connection.
TEST_F(Page, ARequestIsBoundedBeforeItsBodyIsRead) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startShop({"front"});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

  // Heads whose body never comes: each is answered at once, and told that
  // the connection ends (the client here ends it too).
  struct Head {
    const char* what;
    std::string head;
    int status;
    const char* says;
  };
  const Head heads[] = {
      {"chunked, no token", "POST /api/registers/front/sync HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n",
       401, "needs the page's token"},
      {"a gigabyte declared, no token",
       "POST /api/registers/front/sync HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n", 401,
       "needs the page's token"},
      {"a gigabyte declared, the token",
       "POST /api/registers/front/sync HTTP/1.1\r\n" + host + bearer + "Content-Length: 1073741824\r\n", 413,
       "larger than 4194304 bytes"},
      {"chunked, another site's name",
       "POST /api/registers/front/sync HTTP/1.1\r\nHost: shop.example\r\n" + bearer + "Transfer-Encoding: chunked\r\n",
       403, "loopback address only"},
      {"chunked, a wrong method", "PUT /api/registers/front/sync HTTP/1.1\r\n" + host + bearer +
                                      "Transfer-Encoding: chunked\r\n", 405, "it answers POST"},
      {"chunked, no such address",
       "POST /api/nothing HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n", 404, "no such address"},
  };
  for (const Head& h : heads) {
    Raw raw(port_);
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.send(h.head + "Connection: close\r\n\r\n"));
    EXPECT_TRUE(raw.untilClosed()) << h.what << ": " << raw.got();
    EXPECT_TRUE(Has(raw.got(), "\r\nConnection: close\r\n")) << h.what << ": " << raw.got();
    EXPECT_EQ(Raw::Status(raw.got()), h.status) << h.what << ": " << raw.got();
    EXPECT_TRUE(Has(raw.got(), h.says)) << h.what << ": " << raw.got();
  }

  // A chunked body without end, with the token: read to its bound, then
  // refused. The test's client gives up after 64 MiB.
  {
    Raw raw(port_);
    ASSERT_TRUE(raw.send("POST /api/registers/front/sync HTTP/1.1\r\n" + host + bearer +
                         "Content-Type: text/csv\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    size_t sent = 0;
    while (sent < 64u * 1024 * 1024 && !raw.answered() && raw.send(chunk)) sent += 0x10000;
    raw.untilClosed();
    EXPECT_EQ(Raw::Status(raw.got()), 413) << raw.got().substr(0, 300);
    // What the socket buffers hold beyond the bound, not the 64 MiB.
    EXPECT_LT(sent, 24u * 1024 * 1024);
  }

  // A POST without a body and without Content-Length is one with an empty
  // body; the connection goes on.
  {
    Raw raw(port_);
    ASSERT_TRUE(raw.send("POST /api/registers/front/sales HTTP/1.1\r\n" + host + bearer + "\r\n"));
    const std::string a = raw.answer();
    ASSERT_EQ(Raw::Status(a), 202) << a;
    const Json task = Json::parse(a.substr(a.find("\r\n\r\n") + 4), nullptr, false);
    ASSERT_TRUE(task.is_object()) << a;
    EXPECT_EQ(follow(task["id"]).back()["state"], "done");
  }

  // A GET with a body that looks like a request: answered once, and the
  // body is never taken for a next request.
  {
    Raw raw(port_);
    const std::string inner = "GET /api/registers HTTP/1.1\r\n" + host + "\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", inner.size());
    ASSERT_TRUE(raw.send("GET /api/registers HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + size +
                         "\r\n" + inner + "\r\n0\r\n\r\n"));
    EXPECT_TRUE(raw.untilClosed());
    EXPECT_EQ(Raw::Status(raw.got()), 200) << raw.got().substr(0, 300);
    EXPECT_EQ(raw.got().find("HTTP/1.1 ", 1), std::string::npos) << "a second answer";
  }

  // Wrong methods: 405 with the methods the address answers.
  struct Method {
    const char* method;
    const char* path;
    const char* allow;
  };
  const Method methods[] = {{"GET", "/api/registers/front/sync", "POST"},
                            {"POST", "/api/registers", "GET, HEAD"},
                            {"DELETE", "/api/tasks/1", "GET, HEAD"},
                            {"OPTIONS", "/", "GET, HEAD"}};
  for (const Method& m : methods) {
    Raw raw(port_);
    ASSERT_TRUE(raw.send(std::string(m.method) + " " + m.path + " HTTP/1.1\r\n" + host + bearer + "\r\n"));
    const std::string a = raw.answer();
    EXPECT_EQ(Raw::Status(a), 405) << m.method << " " << m.path << ": " << a;
    EXPECT_TRUE(Has(a, std::string("\r\nAllow: ") + m.allow + "\r\n")) << m.method << " " << m.path << ": " << a;
  }
}

// Clients that send their request a line at a time, one that sends a
// header line without end, and one that sends nothing: the page answers
// everyone else meanwhile, and each of them loses its connection.
TEST_F(Page, SlowClientsLeaveThePageAnswering) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startShop({"front"});

  // Forty clients each send a header line a second (sooner than the quiet
  // bound), for two minutes or until the test is done; the server may end
  // them (their head takes too long, or too many wait at once).
  constexpr int kSlow = 40;
  std::atomic<bool> done{false};
  std::atomic<int> started{0}, ownEnd{0}, dropped{0}, answered{0};
  std::mutex mutex;
  std::condition_variable tick;
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back([&, i] {
      Raw raw(port_);
      if (!raw.send("GET /api/registers HTTP/1.1\r\nHost: 127.0.0.1\r\n")) return;
      ++started;
      int line = 0;
      for (; line < 120 && !done; ++line) {
        if (raw.answered()) {
          // Ended with a refusal of the head, or with nothing.
          if (!raw.untilClosed() || Raw::Status(raw.got()) == 200) ++answered; else ++dropped;
          return;
        }
        if (!raw.send("X-Slow-" + std::to_string(i) + ": " + std::to_string(line) + "\r\n")) {
          ++dropped;
          return;
        }
        std::unique_lock lock(mutex);
        tick.wait_for(lock, std::chrono::seconds(1), [&] { return done.load(); });
      }
      if (line == 120) ++ownEnd;
    });
  }
  ASSERT_TRUE(ekvotest::eventually([&] { return started == kSlow; }));
  Raw idle(port_);
  const Answer all = get("/api/registers");
  const bool whileSlow = ownEnd == 0;
  // The server ends every slow client before it ends by itself.
  const bool allDropped = ekvotest::eventually([&] { return dropped == kSlow || ownEnd > 0; });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  tick.notify_all();
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(all.status, 200) << all.body;
  EXPECT_TRUE(whileSlow) << "the page answered only after a slow client stopped";
  EXPECT_TRUE(allDropped && dropped == kSlow) << dropped << " of " << kSlow << " slow clients ended by the server";
  EXPECT_EQ(answered, 0);
  // The client that sends nothing is let go.
  EXPECT_TRUE(idle.untilClosed());
  EXPECT_EQ(idle.got(), "");

  // A header line without end is cut at the head's bound: the test's
  // client gives up after 64 MiB.
  Raw endless(port_);
  ASSERT_TRUE(endless.send("GET /api/registers HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: "));
  const std::string block(0x10000, 'a');
  size_t sent = 0;
  while (sent < 64u * 1024 * 1024 && endless.send(block)) sent += block.size();
  EXPECT_LT(sent, 24u * 1024 * 1024);
  EXPECT_EQ(get("/api/registers").status, 200);
}

// Each event stream holds one of the server's threads until its task ends:
// only so many are open at once, the next is told to read the task, and a
// stream that ended frees its place.
TEST_F(Page, LiveStreamsAreBoundedAndTheTaskCanBeReadWithoutOne) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  configure({{"front", "1", "700.01"}});
  startShop({"front"});

  // The register's process is stopped: the task stays queued and its
  // streams stay open.
  const pid_t child = registerProcess("front");
  ASSERT_NO_FATAL_FAILURE(stopBetweenWrites(child));
  // Started again however the test ends, so that the agent stops in time.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{child};
  const Answer task = post("/api/registers/front/sales", "");
  ASSERT_EQ(task.status, 202) << task.body;
  const std::string id = std::to_string(task.json["id"].get<int64_t>());
  const std::string stream = "/api/tasks/" + id + "/events";
  constexpr int kStreams = 8;
  std::atomic<int> open{0};
  std::vector<int> statuses(kStreams, 0);
  std::vector<std::string> lasts(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; ++i) {
    readers.emplace_back([&, i] {
      httplib::Client reader("127.0.0.1", port_);
      reader.set_read_timeout(120, 0);
      bool first = true;
      reader.Get(
          stream.c_str(), [&](const httplib::Response& res) { return (statuses[i] = res.status) == 200; },
          [&](const char* data, size_t size) {
            lasts[i].append(data, size);
            if (first) ++open;
            first = false;
            return true;
          });
    });
  }
  const bool allOpen = ekvotest::eventually([&] { return open == kStreams; });
  const Answer refused = allOpen ? get(stream) : Answer{};
  const Answer read = get("/api/tasks/" + id);
  ASSERT_EQ(kill(child, SIGCONT), 0);
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(allOpen) << open;
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "2");
  EXPECT_TRUE(Has(refused.json["error"]["text"].get<std::string>(), "read the task with GET /api/tasks/" + id))
      << refused.body;
  EXPECT_EQ(read.json["state"], "queued") << read.body;
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(statuses[i], 200);
    EXPECT_TRUE(Has(lasts[i], "event: end")) << lasts[i];
  }
  // Every place is free again once the streams ended.
  ASSERT_TRUE(ekvotest::eventually([&] { return get(stream).status == 200; }));
  EXPECT_EQ(follow(task.json["id"]).back()["state"], "done");
}

// A shop without a chain: [agent] with http = alone. A register whose
// process cannot serve it (no port in the file) is given up: the page says
// so and refuses its tasks; the other register is served.
TEST_F(Page, AShopWithoutABrokerHasItsPageAndAGivenUpRegisterSaysSo) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  broker_->stop();  // nothing may need it
  configure({{"front", "1", "700.01"}, {"broken", "", "700.01"}}, kToken, 0600, false);
  startShop({"front"});
  EXPECT_TRUE(Has(agentLog(), "without a broker (the page alone), 2 registers: front, broken")) << agentLog();
  ASSERT_TRUE(ekvotest::eventually([&] { return Has(agentLog(), "register broken: its process ended with exit "
                                                                 "status 2; not started again"); }))
      << agentLog();

  const Answer broken = get("/api/registers/broken");
  EXPECT_EQ(broken.json["online"], false) << broken.body;
  EXPECT_TRUE(Has(broken.json["lastError"].get<std::string>(), "is not started again")) << broken.body;
  EXPECT_EQ(broken.json["reason"], "settings") << broken.body;
  const Answer all = get("/api/registers");
  ASSERT_EQ(all.json.size(), 2u) << all.body;
  EXPECT_EQ(all.json[1], broken.json);
  const Answer refused = post("/api/registers/broken/sales", "");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(Has(refused.json["error"]["text"].get<std::string>(), "register broken is not served")) << refused.body;

  const auto goods = Goods(8);
  const Answer queued = post("/api/registers/front/sync", Csv(goods));
  ASSERT_EQ(queued.status, 202) << queued.body;
  const std::vector<Json> events = follow(queued.json["id"]);
  ASSERT_EQ(events.back()["state"], "done") << events.back().dump();
  EXPECT_TRUE(Holds(front->goods(), goods));
  EXPECT_EQ(get("/api/registers/front").json["priceList"], ekvo::agent::PriceListVersion(Csv(goods)));
  // A sync without a file has no price list to take: refused at once.
  const Answer none = post("/api/registers/front/sync", "");
  EXPECT_EQ(none.status, 409) << none.body;
  EXPECT_TRUE(Has(none.json["error"]["text"].get<std::string>(), "there is nothing to sync")) << none.body;
}

// A link where the agent's database belongs (a dangling one would have had
// the agent make its database at the link's target) stops the agent.
TEST_F(Page, TheAgentsDatabaseIsNeverOpenedThroughALink) {
  configure({{"front", "1", "700.01"}});
  const std::string folder = dir() + "state/ekvo";
  ASSERT_EQ(::mkdir((dir() + "state").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string target = dir() + "elsewhere.db";
  ASSERT_EQ(::symlink(target.c_str(), (folder + "/agent.db").c_str()), 0);
  startAgent();
  const ekvotest::Outcome o = agent_->finish();
  agent_.reset();
  EXPECT_NE(o.status, 0);
  EXPECT_TRUE(Has(o.err, "agent.db: is a symbolic link")) << o.err;
  EXPECT_NE(::access(target.c_str(), F_OK), 0) << "the link's target was made";
}

TEST_F(Page, TheTokenIsTheAgentUsersOnly) {
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  // A token file others can read is refused: the agent does not start.
  configure({{"front", "1", "700.01"}}, kToken, 0640);
  startAgent();
  const ekvotest::Outcome refused = agent_->finish();
  agent_.reset();
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(Has(refused.err, "page.token can be read or written by others (mode 0640)")) << refused.err;

  // Without token =, the agent makes one in its folder, for its user only.
  configure({{"front", "1", "700.01"}}, "");
  startShop({"front"});
  const std::string made = dir() + "state/ekvo/page.token";
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token;
  std::getline(std::ifstream(made), token);
  EXPECT_GE(token.size(), 32u);
  EXPECT_EQ(post("/api/registers/front/sales", "", "", "").status, 401);
  const Answer sales = post("/api/registers/front/sales", "", "", token);
  ASSERT_EQ(sales.status, 202) << sales.body;
  EXPECT_EQ(follow(sales.json["id"]).back()["state"], "done");
}

// The page in a real browser (tests/shop/page_browser.py: headless
// Chromium through selenium), against the agent enabled with one line.
TEST_F(Page, TheBrowserListsTheRegistersSyncsAndShowsTheSales) {
  for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"}) {
    if (::access(program, X_OK) != 0) {
      GTEST_SKIP() << program << " is missing (apt-get install chromium chromium-driver python3-selenium): "
                   << "the page's browser test cannot run";
    }
  }
  auto front = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto back = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto frontSim = startSimulator(1, front);
  auto backSim = startSimulator(2, back);
  // "gone": nothing behind its port.
  configure({{"front", "1", "700.01"}, {"back", "2", "700.01"}, {"gone", "3", "700.01"}}, "");
  // The agent in Ukrainian: its failures are in Ukrainian, and the page
  // still says why "gone" is offline in the browser's language.
  startShop({"front", "back"}, {"LANG=C.UTF-8", "LANGUAGE=uk"});
  std::string token;
  std::getline(std::ifstream(dir() + "state/ekvo/page.token"), token);

  // What "back" sold: its goods, then its counters.
  const auto sold = Goods(40);
  const Answer preset = post("/api/registers/back/sync", Csv(sold), "text/csv", token);
  ASSERT_EQ(preset.status, 202) << preset.body;
  ASSERT_EQ(follow(preset.json["id"]).back()["state"], "done");
  ekvosim::GoodsBase base = back->goods();
  int articlesSold = 0;
  for (int article = 1; article <= static_cast<int>(sold.size()); ++article) {
    if (article % 3 == 0) continue;
    ekvosim::SimArticle* a = base.find(static_cast<uint64_t>(article));
    a->soldQty = article * 1000;
    a->soldSum = article * a->price;
    ++articlesSold;
  }
  back->setGoods(base);
  // A read-out before: the register does not tell how many articles it
  // holds, so the page's read-out counts against this one's.
  const Answer before = post("/api/registers/back/sales", "", "", token);
  ASSERT_EQ(before.status, 202) << before.body;
  ASSERT_EQ(follow(before.json["id"]).back()["state"], "done");
  int64_t bestSum = 0;
  std::string best;
  std::set<int> departments;
  for (const auto& r : sold) {
    departments.insert(r.department);
    const int64_t sum = r.article % 3 == 0 ? 0 : r.article * r.price;
    if (sum > bestSum) {
      bestSum = sum;
      best = r.name;
    }
  }

  const auto goods = Goods(60, 3);
  const std::string file = dir() + "goods.csv";
  std::ofstream(file) << Csv(goods);
  // The sync and the read-out last while the page shows them.
  frontSim->setPacingFromLine(0);
  backSim->setPacingFromLine(0);
  const char* kept = std::getenv("EKVO_PAGE_SCREENSHOT");
  const std::string screenshot = kept != nullptr && *kept != '\0' ? kept : dir() + "page.png";
  const char* keptPhone = std::getenv("EKVO_PAGE_PHONE_SCREENSHOT");
  const std::string phone = keptPhone != nullptr && *keptPhone != '\0' ? keptPhone : dir() + "phone.png";
  const ekvotest::Outcome o = ekvotest::RunProgram(
      {EKVO_PYTHON, EKVO_PAGE_BROWSER, "http://127.0.0.1:" + std::to_string(port_) + "/", token, file, screenshot},
      {"PAGE_SALES_ARTICLES=" + std::to_string(sold.size()),
       "PAGE_SALES_DEPARTMENTS=" + std::to_string(departments.size()),
       // The chart shows the ten best sellers.
       "PAGE_SALES_SOLD=" + std::to_string(std::min(articlesSold, 10)), "PAGE_SALES_BEST=" + best,
       // The browser test ends the agent last, to see the page find it gone.
       "PAGE_AGENT_PID=" + std::to_string(agent_->pid()), "PAGE_PHONE_SCREENSHOT=" + phone},
      dir());
  if (o.status == 77) GTEST_SKIP() << o.out;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(Holds(front->goods(), goods));
  struct stat st {};
  for (const std::string& picture : {screenshot, phone}) {
    EXPECT_EQ(::stat(picture.c_str(), &st), 0) << picture;
    EXPECT_GT(st.st_size, 10000) << picture;
  }
}

}  // namespace
