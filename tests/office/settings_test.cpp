// The [chain] section made whole for `ekvo chain`: each mistake named with
// the file and the section's line, the login read from its file, the sales
// store in the state folder unless named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ekvo/config.h"
#include "office/office.h"

namespace {

// Gives each test a fresh folder holding a valid credentials file and points the state folder
// inside it, so the default store path can be predicted. Tests pass config text to read(), which
// runs the parser and then SettingsFrom; a test can change the file's mode between reads.
class ChainSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/ekvo-chain-settings-XXXXXX";
    dir_ = mkdtemp(tmpl);
    credentials_ = dir_ + "/office.credentials";
    // The unnamed stream is destroyed at the end of this statement, so the text is on file before
    // chmod and any read().
    std::ofstream(credentials_) << "user = office\npassword = secret\n";
    chmod(credentials_.c_str(), 0600);
    setenv("XDG_STATE_HOME", (dir_ + "/state").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // False can come from either stage, the parser or SettingsFrom; only the text in why tells
  // which.
  bool read(const std::string& text, ekvo::chain::Settings& out, std::string& why) {
    ekvo::config::Config config;
    if (!ekvo::config::ReadConfigText(text, "f.conf", config, why)) return false;
    config.path = "f.conf";
    return ekvo::chain::SettingsFrom(config, out, why);
  }

  std::string dir_, credentials_;
};

TEST_F(ChainSettings, TheSectionIsReadWholeAndItsMistakesNamed) {
  ekvo::chain::Settings s;
  std::string why;
  ASSERT_TRUE(read("[chain]\nbroker = mqtts://broker.example:8883\ncredentials = " + credentials_ +
                       "\nca = /etc/ekvo/chain-ca.pem\n",
                   s, why))
      << why;
  EXPECT_EQ(s.connect.url, "mqtts://broker.example:8883");
  EXPECT_EQ(s.connect.user, "office");
  EXPECT_EQ(s.connect.password, "secret");
  EXPECT_EQ(s.base, "ekvo");
  EXPECT_EQ(s.store, dir_ + "/state/ekvo/chain-sales.db");
  EXPECT_EQ(s.clientId, "ekvo-chain-office");

  struct Case {
    std::string text, why;
  };
  const Case cases[] = {
      {"[ports]\ndir = /p\n", "f.conf has no [chain] section"},
      {"[ports]\ndir = /p\n[chain]\nbase = x\n", "f.conf:3: [chain] needs broker = mqtts://HOST:PORT"},
      {"[chain]\nbroker = http://b:1\n", "f.conf:1: [chain] "},
      {"[chain]\nbroker = mqtt://b:1\nbase = a/+/b\n", "f.conf:1: [chain] base \"a/+/b\" is not a topic"},
      {"[chain]\nbroker = mqtt://b:1\nclient-id = a/b\n", "f.conf:1: [chain] client-id \"a/b\" must be one word"},
      {"[chain]\nbroker = mqtt://b:1\nstore = sales.db\n", "f.conf:3: key \"store\" in [chain]: \"sales.db\" is not "
                                                           "an absolute path"},
      {"[chain]\nbroker = mqtt://b:1\npassword = x\n", "f.conf:3: unknown key \"password\" in [chain]"},
      {"[chain]\nbroker = mqtt://b:1\nlogins = each\n", "f.conf:3: key \"logins\" in [chain]: logins takes single or "
                                                     "per-client"},
      {"[chain]\nbroker = mqtt://b:1\nlogins = per-client\n", "f.conf:1: [chain] logins = per-client needs "
                                                           "credentials = FILE"},
  };
  for (const Case& c : cases) {
    // Emptied so that the message of the case before cannot satisfy this one.
    why.clear();
    EXPECT_FALSE(read(c.text, s, why)) << c.text;
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << "want: " << c.why << "\n got: " << why;
  }
  // Per-client logins: `chain sales` logs in as the file's user, the other
  // commands as USER/tools.
  ASSERT_TRUE(read("[chain]\nbroker = mqtt://b:1\nlogins = per-client\ncredentials = " + credentials_ + "\n", s, why))
      << why;
  EXPECT_EQ(s.logins, ekvo::mqtt::Logins::PerClient);
  EXPECT_EQ(ekvo::mqtt::LoginUser(s.logins, s.connect.user, "tools"), "office/tools");
  EXPECT_EQ(ekvo::mqtt::LoginUser(ekvo::mqtt::Logins::Single, s.connect.user, "tools"), "office");

  // A password others can read is refused.
  chmod(credentials_.c_str(), 0644);
  // Only the file's mode differs from the earlier good reads: 0644 lets group and others read it.
  EXPECT_FALSE(read("[chain]\nbroker = mqtt://b:1\ncredentials = " + credentials_ + "\n", s, why));
  EXPECT_NE(why.find("can be read or written by others"), std::string::npos) << why;
}

}  // namespace
