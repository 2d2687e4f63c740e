// The agent's pure parts: the sales schedule, the [agent] section, the
// page's database and the credentials file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "ekvo/config.h"
#include "shop/agent.h"
#include "shop/page/page.h"
#include "shop/state.h"
#include "shop/store.h"

namespace {

TEST(AgentUnits, TheSalesScheduleIsInLocalTime) {
  setenv("TZ", "Europe/Kyiv", 1);  // UTC+2 in winter, +3 in summer
  tzset();
  const std::vector<int> times = {6 * 60, 22 * 60 + 30};
  // 2026-12-15 03:30 UTC is 05:30 in Kyiv: 06:00 that day comes next.
  const int64_t at = 1797305400;
  EXPECT_EQ(ekvo::agent::NextSalesTime(times, at), at + 30 * 60);
  EXPECT_EQ(ekvo::agent::NextSalesTime(times, at + 30 * 60), at + 30 * 60 + 16 * 3600 + 30 * 60);
  // After the last of the day: the first of the next.
  EXPECT_EQ(ekvo::agent::NextSalesTime(times, at + 17 * 3600), at + 24 * 3600 + 30 * 60);
  // 2026-07-01 02:00 UTC is 05:00 in summer time.
  EXPECT_EQ(ekvo::agent::NextSalesTime(times, 1782871200), 1782871200 + 3600);
  EXPECT_EQ(ekvo::agent::NextSalesTime({}, at), 0);
  unsetenv("TZ");
  tzset();
}

class AgentSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("ekvo-agent-units-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  // The settings of a configuration text, or the reason it is refused.
  std::string settle(const std::string& text, ekvo::agent::Settings& s) {
    ekvo::config::Config c;
    std::string why;
    if (!ekvo::config::ReadConfigText(text, "f.conf", c, why)) return why;
    if (!ekvo::agent::SettingsFrom(c, s, why)) return why;
    return {};
  }
  std::filesystem::path dir_;
};

TEST_F(AgentSettings, TheSectionIsReadWholeAndItsMistakesNamed) {
  const std::string creds = write("creds", "# the shop's login\nuser = s1\npassword = p w\n");
  ekvo::agent::Settings s;
  ASSERT_EQ(settle("[agent]\nbroker = mqtts://b:8883\nshop = s1\ncredentials = " + creds +
                       "\nsales = 22:30, 6:00, 06:00\nwrites = back office\n[register front]\nport = 1\n"
                       "[register back office]\nport = 2\n",
                   s),
            "");
  EXPECT_EQ(s.shop, "s1");
  EXPECT_EQ(s.base, "ekvo");
  EXPECT_EQ(s.connect.user, "s1");
  EXPECT_EQ(s.connect.password, "p w");
  EXPECT_EQ(s.salesTimes, (std::vector<int>{6 * 60, 22 * 60 + 30}));
  EXPECT_EQ(s.registers, (std::vector<std::string>{"front", "back office"}));
  EXPECT_EQ(s.writes, (std::vector<std::string>{"back office"}));
  EXPECT_EQ(s.folder, dir_.string() + "/ekvo");
  EXPECT_TRUE(s.broker());
  EXPECT_EQ(s.logins, ekvo::mqtt::Logins::Single);

  // Per-client logins need the credentials' user to make them of.
  ekvo::agent::Settings each;
  ASSERT_EQ(settle("[agent]\nbroker = mqtts://b:8883\nshop = s1\nlogins = per-client\ncredentials = " + creds +
                       "\n[register front]\nport = 1\n",
                   each),
            "");
  EXPECT_EQ(each.logins, ekvo::mqtt::Logins::PerClient);
  EXPECT_NE(settle("[agent]\nbroker = mqtts://b:8883\nshop = s1\nlogins = per-client\n[register front]\nport = 1\n",
                   each)
                .find("f.conf:1: [agent] logins = per-client needs credentials = FILE"),
            std::string::npos);

  // The page alone, without a broker: the shop's name is the host's.
  ekvo::agent::Settings alone;
  ASSERT_EQ(settle("[agent]\nhttp = 127.0.0.1:8080\n[register front]\nport = 1\n", alone), "");
  EXPECT_FALSE(alone.broker());
  EXPECT_FALSE(alone.shop.empty());
  EXPECT_EQ(alone.page.host, "127.0.0.1");
  // Without a broker no probe runs: a register may have that name.
  ASSERT_EQ(settle("[agent]\nhttp = 127.0.0.1:8080\n[register probe]\nport = 1\n", alone), "");

  struct Case {
    std::string text;
    std::string message;  // the start of it
  };
  const std::string reg = "[register front]\nport = 1\n";
  const Case cases[] = {
      {reg, "f.conf has no [agent] section"},
      {"[agent]\nshop = s1\n" + reg, "f.conf:1: [agent] needs broker = mqtts://HOST:PORT (or mqtt://HOST:PORT), or "
                                    "http = HOST:PORT for the shop's page alone"},
      {"[agent]\nbroker = mqtt://b:1\n" + reg, "f.conf:1: [agent] needs shop = NAME"},
      {"[agent]\nbroker = b:1883\nshop = s1\n" + reg, "f.conf:1: [agent] the broker must be mqtt://HOST:PORT"},
      {"[agent]\nbroker = mqtt://b:1\nshop = s/1\n" + reg, "f.conf:1: [agent] shop \"s/1\" cannot be a topic level"},
      {"[agent]\nbroker = mqtt://b:1\nshop = s1\nbase = a/#\n" + reg, "f.conf:1: [agent] base \"a/#\" is not a topic"},
      {"[agent]\nbroker = mqtt://b:1\nshop = s1\n", "f.conf names no register"},
      // Its process would log in as the agent's probe (s1/probe, ekvo-agent/s1/probe).
      {"[agent]\nbroker = mqtt://b:1\nshop = s1\n" + reg + "[register probe]\nport = 2\n",
       "f.conf:6: register \"probe\" has the name of the agent's own probe on the broker (client id "
       "ekvo-agent/s1/probe): give the register another name"},
      {"[agent]\nbroker = mqtt://b:1\nshop = s1\nwrites = back\n" + reg,
       "f.conf:4: [agent] writes names \"back\", which is no register of the file"},
      {"[agent]\nsales = 25:00\n", "f.conf:2: key \"sales\" in [agent]: \"25:00\" is not a time of the day HH:MM"},
      {"[agent]\nsales = 6:5\n", "f.conf:2: key \"sales\" in [agent]: \"6:5\" is not a time"},
      {"[agent]\nretry = 0\n", "f.conf:2: key \"retry\" in [agent]: \"0\" is not a number of seconds"},
      {"[agent]\nca = chain-ca.pem\n", "f.conf:2: key \"ca\" in [agent]: \"chain-ca.pem\" is not an absolute path"},
      {"[agent]\npassword = x\n", "f.conf:2: unknown key \"password\" in [agent] (the keys there: broker, shop, "
                                  "credentials,"},
      {"[agent]\n[agent]\n", "f.conf:2: section [agent] is given twice (first on line 1)"},
      {"[agent x]\n", "f.conf:1: unknown section [agent x]"},
  };
  for (const Case& c : cases) {
    ekvo::agent::Settings ignored;
    const std::string why = settle(c.text, ignored);
    EXPECT_EQ(why.rfind(c.message, 0), 0u) << "want: " << c.message << "\n got: " << why;
  }
}

// The page answers again what it read while nothing in the database
// changed; a write of another connection (a register's process) that ended
// before it asks changes the mark at once.
TEST_F(AgentSettings, ThePagesMarkChangesWithEveryWriteOfAnotherProcess) {
  const std::string path = (dir_ / "agent.db").string();
  ekvo::agent::PageStore page(path);
  ekvo::agent::PageStore other(path);
  const int64_t first = page.changeMark();
  EXPECT_EQ(page.changeMark(), first);
  for (int i = 0; i < 3; ++i) {
    const int64_t before = page.changeMark();
    other.putState("front", "{\"n\": " + std::to_string(i) + "}");
    const int64_t after = page.changeMark();
    EXPECT_NE(after, before) << i;
    EXPECT_EQ(page.changeMark(), after) << i;
    EXPECT_EQ(page.state("front"), "{\"n\": " + std::to_string(i) + "}");
  }
  // Another file of the folder is no change.
  const int64_t quiet = page.changeMark();
  write("goods.db", "x");
  EXPECT_EQ(page.changeMark(), quiet);
  // A register's process's look for tasks: another connection's write
  // changes it, its own does not.
  const int64_t seen = page.othersWrites();
  page.putState("back", "{}");
  EXPECT_EQ(page.othersWrites(), seen);
  other.putState("back", "{}");
  EXPECT_NE(page.othersWrites(), seen);
}

// The length of a register's last walk outlives the agent's process, so the
// next read-out has its total at once; a database of the version before
// gets the column and has no length yet.
TEST_F(AgentSettings, TheLastWalksLengthIsKeptInTheStore) {
  const std::string path = (dir_ / "agent.db").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE registers (name TEXT PRIMARY KEY, price_list TEXT, sync_state TEXT, "
                           "sync_version TEXT, sync_error TEXT, last_sync TEXT, last_sales TEXT, last_error TEXT, "
                           "sales_epoch INTEGER); INSERT INTO registers (name, last_sales, sales_epoch) "
                           "VALUES ('front', '2027-01-04T10:00:00Z', 1767520800)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ekvo::agent::Store store(path);
  std::optional<ekvo::agent::Store::Memory> m = store.recall("front");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->state.lastSales, "2027-01-04T10:00:00Z");
  EXPECT_FALSE(m->walkLength.has_value());
  store.remember("front", m->state, m->salesEpoch, 1001);
  {
    ekvo::agent::Store restarted(path);
    m = restarted.recall("front");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->walkLength, 1001);
    EXPECT_EQ(m->salesEpoch, 1767520800);
  }
  store.remember("front", m->state, m->salesEpoch, std::nullopt);
  EXPECT_FALSE(store.recall("front")->walkLength.has_value());
}

// A new shop's registers' processes open the new database at once; each
// opens it (before, some were told "database is locked" and ended, to be
// started again after a pause).
TEST_F(AgentSettings, ProcessesOpeningTheNewDatabaseAtOnceAllOpenIt) {
  for (int round = 0; round < 20; ++round) {
    const std::string path = (dir_ / ("new" + std::to_string(round)) / "agent.db").string();
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        try {
          ekvo::agent::Store store(path);
          ekvo::agent::PageStore page(path);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

TEST_F(AgentSettings, ACredentialsFileOthersCanReadIsRefused) {
  std::string user, password, why;
  const std::string open = write("open", "user = s1\npassword = secret\n", 0644);
  EXPECT_FALSE(ekvo::agent::ReadCredentials(open, user, password, why));
  EXPECT_EQ(why, "the credentials file " + open + " can be read or written by others (mode 0644): chmod 600 it, "
                 "owned by the agent's user");
  // Mode 0600 but another user's: that user can change the password.
  const std::string theirs = write("theirs", "user = s1\npassword = secret\n");
  if (::chown(theirs.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
    EXPECT_FALSE(ekvo::agent::ReadCredentials(theirs, user, password, why));
    EXPECT_EQ(why, "the credentials file " + theirs + " can be read or written by others (mode 0600): chmod 600 "
                   "it, owned by the agent's user");
  }
  // A bad line is named by its number only: it may hold the password.
  const std::string bad = write("bad", "user = s1\npasword = secret\n");
  EXPECT_FALSE(ekvo::agent::ReadCredentials(bad, user, password, why));
  EXPECT_EQ(why, bad + ":2: not a \"user = ...\" or \"password = ...\" line");
  EXPECT_EQ(why.find("secret"), std::string::npos);
  const std::string none = write("none", "password = secret\n");
  EXPECT_FALSE(ekvo::agent::ReadCredentials(none, user, password, why));
  EXPECT_EQ(why, "the credentials file " + none + " has no \"user = ...\" line");
}

}  // namespace

// An error answer is UTF-8 JSON whatever a client sent: bytes that are no
// UTF-8 character (a goods file in another code page quoted back) cannot
// make it unreadable, and the characters around them stay.
TEST(PageText, ErrorAnswersAreValidUtf8) {
  const std::pair<const char*, const char*> cases[] = {
      {"line 2: ХЛЕБ", "line 2: ХЛЕБ"},
      {"code \xD5\xCB\xC5\xC1", "code "},
      {"cut \xD0", "cut "},
      {"overlong \xC0\xAF", "overlong "},
      {"surrogate \xED\xA0\x80", "surrogate "},
      {"\xF0\x9F\x98\x80 kept", "\xF0\x9F\x98\x80 kept"},
  };
  for (const auto& [text, kept] : cases) {
    const nlohmann::json j = nlohmann::json::parse(ekvo::agent::ErrorJson(2, text), nullptr, false);
    ASSERT_TRUE(j.is_object()) << text;
    EXPECT_EQ(j["error"]["text"].get<std::string>().rfind(kept, 0), 0u) << text;
  }
}
