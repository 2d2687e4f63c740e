// The chain's broker as the example configures it: TLS only, a password or a
// client certificate, and access rules under which a shop reads only its own
// and the chain's price lists and writes only its own state, sales and
// answers. Against a real mosquitto with the rules of contrib/mosquitto/.
//
// "Receives nothing" is proved with a marker: the message that must not
// arrive is sent first, then a message the client may read; the broker
// delivers one publisher's messages in order, so once the marker is in,
// anything delivered before it is in too.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/broker.h"
#include "testkit/private_bus.h"

namespace {

using namespace std::chrono_literals;

// Far above what a loaded machine needs; it only keeps a broken case from
// hanging the suite.
constexpr auto kBound = 60s;

bool accepted(int reason) { return reason >= 0 && reason < 0x80; }

struct Message {
  std::string topic, payload;
};

// A blocking MQTT 5 client over libmosquitto's own network thread.
class Client {
 public:
  struct Login {
    std::string user, password, ca, cert, key;
    bool tls = true;
    std::string id;  // the client id (empty: one of libmosquitto's)
  };

  Client(const ekvotest::Broker& broker, int port, const Login& login) {
    m_ = mosquitto_new(login.id.empty() ? nullptr : login.id.c_str(), true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (!login.user.empty()) mosquitto_username_pw_set(m_, login.user.c_str(), login.password.c_str());
    if (login.tls)
      mosquitto_tls_set(m_, login.ca.c_str(), nullptr, login.cert.empty() ? nullptr : login.cert.c_str(),
                        login.key.empty() ? nullptr : login.key.c_str(), nullptr);
    mosquitto_connect_v5_callback_set(m_, [](mosquitto*, void* self, int rc, int, const mosquitto_property*) {
      static_cast<Client*>(self)->event([&](Client& c) { c.connack_ = rc; });
    });
    mosquitto_disconnect_v5_callback_set(m_, [](mosquitto*, void* self, int, const mosquitto_property*) {
      static_cast<Client*>(self)->event([&](Client& c) { c.lost_ = true; });
    });
    mosquitto_publish_v5_callback_set(m_, [](mosquitto*, void* self, int mid, int reason, const mosquitto_property*) {
      static_cast<Client*>(self)->event([&](Client& c) { c.acks_.push_back({mid, reason}); });
    });
    mosquitto_subscribe_v5_callback_set(m_, [](mosquitto*, void* self, int mid, int, const int*, const mosquitto_property*) {
      static_cast<Client*>(self)->event([&](Client& c) { c.subacks_.push_back(mid); });
    });
    mosquitto_message_v5_callback_set(m_, [](mosquitto*, void* self, const mosquitto_message* msg, const mosquitto_property*) {
      static_cast<Client*>(self)->event([&](Client& c) {
        c.messages_.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<size_t>(msg->payloadlen))});
      });
    });
    // No automatic reconnect: a refused login must stay refused.
    mosquitto_reconnect_delay_set(m_, 3600, 3600, false);
    // The handshake runs on this thread until the CONNACK or the end of the
    // connection: a failed TLS handshake ends libmosquitto's loop with an
    // error and calls no disconnect callback.
    int rc = mosquitto_connect_bind_v5(m_, broker.host().c_str(), port, 30, nullptr, nullptr);
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (rc == MOSQ_ERR_SUCCESS && connack_ < 0 && !lost_ && std::chrono::steady_clock::now() < until)
      rc = mosquitto_loop(m_, 100, 1);
    if (rc != MOSQ_ERR_SUCCESS) lost_ = true;
    if (connack_ == 0) mosquitto_loop_start(m_);
  }
  ~Client() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, true);
    mosquitto_destroy(m_);
  }

  // The CONNACK's reason code, or -1 when the connection ended without one.
  int connack() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kBound, [&] { return connack_ >= 0 || lost_; });
    return connack_;
  }

  // Publishes at QoS 1 and returns the PUBACK's reason code (-1: none came;
  // "no matching subscribers" is a success too).
  int publish(const std::string& topic, const std::string& payload, bool retain = false) {
    int mid = 0;
    if (mosquitto_publish_v5(m_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain,
                             nullptr) != MOSQ_ERR_SUCCESS)
      return -1;
    std::unique_lock lock(mu_);
    int reason = -1;
    cv_.wait_for(lock, kBound, [&] {
      for (const auto& [m, r] : acks_)
        if (m == mid) reason = r;
      return reason >= 0 || lost_;
    });
    return reason;
  }

  bool subscribe(const std::string& filter) {
    int mid = 0;
    if (mosquitto_subscribe_v5(m_, &mid, filter.c_str(), 1, 0, nullptr) != MOSQ_ERR_SUCCESS) return false;
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] {
      for (int m : subacks_)
        if (m == mid) return true;
      return false;
    });
  }

  // Whether the broker ended the connection (or it never was).
  bool lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

  // Every message received up to and including the first on `topic`.
  std::vector<Message> until(const std::string& topic) {
    std::unique_lock lock(mu_);
    std::vector<Message> got;
    cv_.wait_for(lock, kBound, [&] {
      for (size_t i = 0; i < messages_.size(); ++i)
        if (messages_[i].topic == topic) {
          got.assign(messages_.begin(), messages_.begin() + static_cast<long>(i) + 1);
          messages_.erase(messages_.begin(), messages_.begin() + static_cast<long>(i) + 1);
          return true;
        }
      return false;
    });
    return got;
  }

 private:
  template <class F>
  void event(F f) {
    {
      std::lock_guard lock(mu_);
      f(*this);
    }
    cv_.notify_all();
  }

  mosquitto* m_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int connack_ = -1;
  bool lost_ = false;
  std::vector<std::pair<int, int>> acks_;
  std::vector<int> subacks_;
  std::vector<Message> messages_;
};

class BrokerAcl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mosquitto_lib_init();
    char tmpl[] = "/tmp/ekvo-broker-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ekvotest::BrokerOptions options;
    options.clientCertificates = true;
    broker_ = new ekvotest::Broker(dir_, options);
  }
  static void TearDownTestSuite() {
    delete broker_;
    std::filesystem::remove_all(dir_);
    mosquitto_lib_cleanup();
  }

  static Client::Login login(const std::string& user) {
    return {user, broker_->password(user), broker_->caFile(), "", "", true};
  }
  static int port() { return broker_->port(); }

  static std::string dir_;
  static ekvotest::Broker* broker_;
};
std::string BrokerAcl::dir_;
ekvotest::Broker* BrokerAcl::broker_ = nullptr;

std::string topicsOf(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) out += m.topic + " ";
  return out;
}

TEST_F(BrokerAcl, OnlyTlsAndTheRightPasswordGetIn) {
  EXPECT_EQ(Client(*broker_, port(), login("s1")).connack(), 0) << broker_->log();

  Client::Login wrong = login("s1");
  wrong.password = broker_->password("s2");
  Client::Login nobody = login("s1");
  nobody.user.clear();
  Client::Login plain = login("s1");
  plain.tls = false;
  Client::Login strangerCa = login("s1");  // the client does not trust the server's certificate
  strangerCa.ca = broker_->strangerCaFile();
  for (const auto& [name, l] : {std::pair{"wrong password", wrong}, std::pair{"anonymous", nobody},
                                 std::pair{"without TLS", plain}, std::pair{"unknown CA", strangerCa}}) {
    Client c(*broker_, port(), l);
    EXPECT_NE(c.connack(), 0) << name;
  }
}

// What a shop may not write: another shop's anything, any price list (its own
// too), requests. Each publish is refused with "not authorized" and reaches
// nobody, not even the office that reads everything.
TEST_F(BrokerAcl, AShopWritesOnlyItsOwnStateSalesAndAnswers) {
  Client office(*broker_, port(), login("office"));
  ASSERT_EQ(office.connack(), 0);
  ASSERT_TRUE(office.subscribe("ekvo/#"));
  Client s1(*broker_, port(), login("s1"));
  ASSERT_EQ(s1.connack(), 0);

  for (const char* topic : {"ekvo/prices", "ekvo/shop/s2/prices", "ekvo/shop/s1/prices", "ekvo/shop/s2/agent",
                            "ekvo/shop/s2/register/r1/state", "ekvo/shop/s2/register/r1/sales",
                            "ekvo/shop/s1/register/r1/request", "ekvo/shop/s2/reply/x", "ekvo/shop/s1/other",
                            "elsewhere/x"})
    EXPECT_EQ(s1.publish(topic, "forged", true), MQTT_RC_NOT_AUTHORIZED) << topic;

  for (const char* topic : {"ekvo/shop/s1/agent", "ekvo/shop/s1/register/r1/state", "ekvo/shop/s1/register/r1/sales",
                            "ekvo/shop/s1/reply/office/1"})
    EXPECT_TRUE(accepted(s1.publish(topic, "own"))) << topic;

  const std::vector<Message> got = office.until("ekvo/shop/s1/reply/office/1");
  ASSERT_EQ(got.size(), 4u) << topicsOf(got);
  for (const Message& m : got) EXPECT_EQ(m.payload, "own") << m.topic;
}

// What a shop may not read: another shop's price list, requests, state and
// sales, though the broker grants the subscription itself.
TEST_F(BrokerAcl, AShopReadsOnlyItsOwnAndTheChainsPricesAndRequests) {
  Client office(*broker_, port(), login("office"));
  ASSERT_EQ(office.connack(), 0);
  Client s2(*broker_, port(), login("s2"));
  ASSERT_EQ(s2.connack(), 0);
  Client s1(*broker_, port(), login("s1"));
  ASSERT_EQ(s1.connack(), 0);
  for (const char* filter : {"ekvo/shop/s2/register/+/sales", "ekvo/shop/s2/#", "ekvo/shop/+/prices", "ekvo/prices",
                             "ekvo/shop/s1/register/+/request"})
    ASSERT_TRUE(s1.subscribe(filter)) << filter;

  ASSERT_TRUE(accepted(s2.publish("ekvo/shop/s2/register/r1/sales", "{\"id\":\"s2/r1\"}")));
  ASSERT_TRUE(accepted(s2.publish("ekvo/shop/s2/register/r1/state", "{}")));
  ASSERT_TRUE(accepted(office.publish("ekvo/shop/s2/prices", "s2 list")));
  ASSERT_TRUE(accepted(office.publish("ekvo/shop/s2/register/r1/request", "info")));
  ASSERT_TRUE(accepted(office.publish("ekvo/prices", "chain list")));
  ASSERT_TRUE(accepted(office.publish("ekvo/shop/s1/register/r1/request", "info")));

  const std::vector<Message> got = s1.until("ekvo/shop/s1/register/r1/request");
  ASSERT_EQ(got.size(), 2u) << topicsOf(got);
  EXPECT_EQ(got[0].topic, "ekvo/prices");
  EXPECT_EQ(got[0].payload, "chain list");
}

TEST_F(BrokerAcl, AClientCertificateLogsInAsItsCommonName) {
  Client::Login cert;
  cert.ca = broker_->caFile();
  cert.cert = broker_->certFile("s1");
  cert.key = broker_->keyFile("s1");
  Client s1(*broker_, broker_->certPort(), cert);
  ASSERT_EQ(s1.connack(), 0) << broker_->log();
  EXPECT_EQ(s1.publish("ekvo/shop/s2/register/r1/sales", "forged"), MQTT_RC_NOT_AUTHORIZED);
  EXPECT_TRUE(accepted(s1.publish("ekvo/shop/s1/register/r1/sales", "own")));

  Client::Login none = cert;  // that listener takes no password instead
  none.cert.clear();
  none.key.clear();
  none.user = "s1";
  none.password = broker_->password("s1");
  EXPECT_NE(Client(*broker_, broker_->certPort(), none).connack(), 0);
}

// The outage tests stop the broker and start it again: retained price lists
// are still there, on the same port.
TEST_F(BrokerAcl, ARestartKeepsThePortAndTheRetainedMessages) {
  {
    Client office(*broker_, port(), login("office"));
    ASSERT_EQ(office.connack(), 0);
    ASSERT_TRUE(accepted(office.publish("ekvo/shop/s1/prices", "kept", true)));
  }
  broker_->stop();
  EXPECT_NE(Client(*broker_, port(), login("s1")).connack(), 0);
  broker_->start();
  Client s1(*broker_, port(), login("s1"));
  ASSERT_EQ(s1.connack(), 0);
  ASSERT_TRUE(s1.subscribe("ekvo/shop/s1/prices"));
  const std::vector<Message> got = s1.until("ekvo/shop/s1/prices");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "kept");
}

// The same broker with the shipped mosquitto-dynsec.conf and the logins the
// shipped ekvo-broker-logins makes: each login connects under its own client
// id only, so a shop's password cannot take the place of the office's
// session or of another shop's register.
class BrokerLogins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mosquitto_lib_init();
    char tmpl[] = "/tmp/ekvo-logins-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ekvotest::BrokerOptions options;
    options.perClientLogins = true;
    broker_ = new ekvotest::Broker(dir_, options);
    broker_->addRegisters("s1", {"front"});
    broker_->addRegisters("s2", {"front", "back office"});
  }
  static void TearDownTestSuite() {
    delete broker_;
    std::filesystem::remove_all(dir_);
    mosquitto_lib_cleanup();
  }

  static Client::Login login(const std::string& user, const std::string& id) {
    Client::Login l{user, broker_->password(user), broker_->caFile(), "", "", true};
    l.id = id;
    return l;
  }
  static std::string dir_;
  static ekvotest::Broker* broker_;
};
std::string BrokerLogins::dir_;
ekvotest::Broker* BrokerLogins::broker_ = nullptr;

TEST_F(BrokerLogins, AShopsPasswordCannotTakeAnotherClientsPlace) {
  Client office(*broker_, broker_->port(), login("office", "ekvo-chain-office"));
  ASSERT_EQ(office.connack(), 0) << broker_->log();
  ASSERT_TRUE(office.subscribe("ekvo/#"));
  Client s2front(*broker_, broker_->port(), login("s2/front", "ekvo-agent/s2/front"));
  ASSERT_EQ(s2front.connack(), 0) << broker_->log();

  // Every login of shop s1, with the ids of the office, of shop s2's
  // register and agent, of another of its own logins; and a user the
  // broker does not know, with s1's password.
  for (const std::string user : {"s1", "s1/probe", "s1/front", "s1/other"})
    for (const std::string id : {"ekvo-chain-office", "ekvo-agent/s2/front", "ekvo-agent/s2", "ekvo-agent/s1/back",
                                 ""}) {
      Client::Login l = login(user, id);
      l.password = broker_->password("s1");
      EXPECT_NE(Client(*broker_, broker_->port(), l).connack(), 0) << user << " as " << id;
    }
  // Each login under its own id, a register's name with a space too.
  EXPECT_EQ(Client(*broker_, broker_->port(), login("s2/back office", "ekvo-agent/s2/back office")).connack(), 0);
  // The office's tools log in with the office's password under the
  // broker's ids; the office's own login under its session's id only.
  EXPECT_EQ(Client(*broker_, broker_->port(), login("office/tools", "")).connack(), 0);
  EXPECT_NE(Client(*broker_, broker_->port(), login("office", "")).connack(), 0);

  // Both victims are still on their first connection.
  EXPECT_TRUE(accepted(s2front.publish("ekvo/shop/s2/register/front/state", "still here")));
  EXPECT_TRUE(accepted(office.publish("ekvo/office/ekvo-chain-office/marker", "still here")));
  const std::vector<Message> got = office.until("ekvo/office/ekvo-chain-office/marker");
  ASSERT_EQ(got.size(), 2u) << topicsOf(got);
  EXPECT_FALSE(office.lost());
  EXPECT_FALSE(s2front.lost());
  EXPECT_EQ(broker_->log().find("already connected"), std::string::npos) << broker_->log();
}

// A register named probe would be the agent's probe (s1/probe,
// ekvo-agent/s1/probe): the script neither makes nor removes its login, and
// the probe's login is left as it was.
TEST_F(BrokerLogins, NoRegisterIsNamedAfterTheAgentsProbe) {
  const std::string script = std::string(EKVO_CONTRIB_DIR) + "/mosquitto/ekvo-broker-logins";
  for (const char* command : {"shop", "remove-register"}) {
    const ekvotest::RunResult r = ekvotest::RunProgram({script, command, "s1", "till", "probe"}, {}, 60);
    EXPECT_EQ(r.status, 1) << command << ": " << r.err;
    EXPECT_NE(r.err.find("a register cannot be named probe: SHOP/probe is the agent's own probe"), std::string::npos)
        << command << ": " << r.err;
  }
  EXPECT_EQ(Client(*broker_, broker_->port(), login("s1/probe", "ekvo-agent/s1/probe")).connack(), 0);
}

// A shop named as the office's login, or the office named as a shop: the
// script takes over neither the other's password nor its client id.
TEST_F(BrokerLogins, NoLoginIsTakenOverUnderAnotherRole) {
  const std::string script = std::string(EKVO_CONTRIB_DIR) + "/mosquitto/ekvo-broker-logins";
  struct Case {
    std::vector<std::string> args;
    std::string passwordOf;
    std::string message;
  };
  const Case cases[] = {
      {{"shop", "office"}, "s2", "the login office is already another's (role ekvo/office)"},
      {{"office", "s1"}, "office", "the login s1 is already another's (role ekvo/shop/s1)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {script, "--password-file", broker_->credentialsFile(c.passwordOf)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ekvotest::RunResult r = ekvotest::RunProgram(argv, {"XDG_CONFIG_HOME=" + dir_ + "/ctrl"}, 120);
    EXPECT_EQ(r.status, 1) << r.err << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(Client(*broker_, broker_->port(), login("office", "ekvo-chain-office")).connack(), 0) << broker_->log();
  EXPECT_EQ(Client(*broker_, broker_->port(), login("s1", "ekvo-agent/s1")).connack(), 0) << broker_->log();
}

// Each login of a shop has the shop's rules of ekvo.acl, no more.
TEST_F(BrokerLogins, EveryLoginOfAShopHasTheShopsRules) {
  Client office(*broker_, broker_->port(), login("office", "ekvo-chain-office"));
  ASSERT_EQ(office.connack(), 0);
  ASSERT_TRUE(office.subscribe("ekvo/#"));
  for (const auto& [user, id] : {std::pair{"s1", "ekvo-agent/s1"}, std::pair{"s1/probe", "ekvo-agent/s1/probe"},
                                 std::pair{"s1/front", "ekvo-agent/s1/front"}}) {
    Client s1(*broker_, broker_->port(), login(user, id));
    ASSERT_EQ(s1.connack(), 0) << user << broker_->log();
    for (const char* topic : {"ekvo/prices", "ekvo/shop/s1/prices", "ekvo/shop/s2/register/front/state",
                              "ekvo/shop/s2/agent", "ekvo/shop/s1/register/front/request", "ekvo/office/x/marker"})
      EXPECT_EQ(s1.publish(topic, "forged", true), MQTT_RC_NOT_AUTHORIZED) << user << " " << topic;
    for (const char* topic : {"ekvo/shop/s1/agent/probe", "ekvo/shop/s1/register/front/state",
                              "ekvo/shop/s1/register/front/sales", "ekvo/shop/s1/reply/office/1"})
      EXPECT_TRUE(accepted(s1.publish(topic, user))) << user << " " << topic;
    const std::vector<Message> got = office.until("ekvo/shop/s1/reply/office/1");
    EXPECT_EQ(got.size(), 4u) << user << ": " << topicsOf(got);

    // What it reads: its own and the chain's lists and its requests, not
    // shop s2's.
    for (const char* filter : {"ekvo/shop/s2/#", "ekvo/shop/+/prices", "ekvo/prices", "ekvo/shop/s1/register/+/request"})
      s1.subscribe(filter);
    ASSERT_TRUE(accepted(office.publish("ekvo/shop/s2/prices", "s2 list")));
    ASSERT_TRUE(accepted(office.publish("ekvo/shop/s2/register/front/request", "info")));
    ASSERT_TRUE(accepted(office.publish("ekvo/prices", "chain list")));
    ASSERT_TRUE(accepted(office.publish("ekvo/shop/s1/register/front/request", "info")));
    const std::vector<Message> read = s1.until("ekvo/shop/s1/register/front/request");
    ASSERT_EQ(read.size(), 2u) << user << ": " << topicsOf(read);
    EXPECT_EQ(read[0].topic, "ekvo/prices");
    office.until("ekvo/shop/s1/register/front/request");  // its own, which it reads too
  }
}

}  // namespace
