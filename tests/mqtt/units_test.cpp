// The MQTT side's pure parts: broker addresses, topics, a price list's
// version.
#include <gtest/gtest.h>

#include <string>

#include "mqtt/client.h"
#include "mqtt/topics.h"

namespace {

using ekvo::agent::Topics;

TEST(MqttUnits, BrokerAddresses) {
  struct Case {
    const char* text;
    // For a refused address the fields below are fillers: the loop moves on before comparing them.
    bool ok;
    bool tls;
    const char* host;
    int port;
  };
  // An mqtts address without a port gets 8883. The brackets around an IPv6 host keep its colons
  // apart from the port's and are dropped from the result: "[::1]:1884" gives host "::1", port
  // 1884. Ports 0 and 65536 lie just outside the valid range on either side.
  const Case cases[] = {
      {"mqtts://broker.example:8883", true, true, "broker.example", 8883},
      {"mqtt://127.0.0.1:1883", true, false, "127.0.0.1", 1883},
      {"mqtts://broker.example", true, true, "broker.example", 8883},
      {"mqtt://[::1]:1884", true, false, "::1", 1884},
      {"tcp://broker:1883", false, false, "", 0},
      {"mqtt://:1883", false, false, "", 0},
      {"mqtt://host:0", false, false, "", 0},
      {"mqtt://host:65536", false, false, "", 0},
      {"mqtt://host:18x3", false, false, "", 0},
      {"mqtt://host/path:1", false, false, "", 0},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto url = ekvo::mqtt::ParseUrl(c.text, why);
    EXPECT_EQ(url.has_value(), c.ok) << c.text << ": " << why;
    // EXPECT_EQ above does not end the test, so an empty result must be skipped here before url is
    // dereferenced. A refusal has to come with a reason in why.
    if (!url || !c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
  }
}

TEST(MqttUnits, TopicsAreMadeAndTakenApartAlike) {
  const Topics t("chain/ekvo");
  EXPECT_EQ(t.chainPrices(), "chain/ekvo/prices");
  EXPECT_EQ(t.shopPrices("s1"), "chain/ekvo/shop/s1/prices");
  EXPECT_EQ(t.agent("s1"), "chain/ekvo/shop/s1/agent");
  EXPECT_EQ(t.state("s1", "back office"), "chain/ekvo/shop/s1/register/back office/state");
  EXPECT_EQ(t.replyPrefix("s1"), "chain/ekvo/shop/s1/reply/");
  EXPECT_EQ(t.allSales(), "chain/ekvo/shop/+/register/+/sales");
  // Round trip: what a builder makes, parse must accept, and kind must equal the text after the
  // last slash, so "chain/ekvo/shop/s1/agent" gives "agent".
  for (const std::string& topic : {t.chainPrices(), t.shopPrices("s1"), t.agent("s1"), t.state("s1", "front"),
                                   t.sales("s1", "front"), t.request("s1", "front")}) {
    const auto parts = t.parse(topic);
    ASSERT_TRUE(parts) << topic;
    EXPECT_EQ(topic.substr(topic.rfind('/') + 1), parts->kind);
  }
  const auto sales = t.parse("chain/ekvo/shop/s2/register/back office/sales");
  ASSERT_TRUE(sales);
  EXPECT_EQ(sales->shop, "s2");
  EXPECT_EQ(sales->reg, "back office");
  // Not ours: another base, a level too many or too few, an unknown kind.
  for (const char* other : {"ekvo/prices", "chain/ekvo", "chain/ekvo/shop/s1", "chain/ekvo/shop/s1/register/r",
                            "chain/ekvo/shop/s1/register/r/state/x", "chain/ekvo/shop/s1/other",
                            "chain/ekvo/shop//prices", "chain/ekvoo/prices"}) {
    // "chain/ekvoo/prices" begins with the characters of the base, so a bare prefix comparison
    // would wrongly accept it; the base has to end at a level boundary.
    EXPECT_FALSE(t.parse(other)) << other;
  }
  EXPECT_TRUE(ekvo::agent::IsTopicLevel("back office"));
  // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
  // end at "a", a valid level.
  const std::string bad[] = {"", "a/b", "a+", "#", std::string("a\0b", 3), "tab\there"};
  for (const std::string& b : bad) EXPECT_FALSE(ekvo::agent::IsTopicLevel(b)) << b;
  // Unlike a single level, a base may contain slashes, but no empty level or wildcard.
  EXPECT_TRUE(ekvo::agent::IsBaseTopic("a/b/c"));
  EXPECT_FALSE(ekvo::agent::IsBaseTopic("a//c"));
  EXPECT_FALSE(ekvo::agent::IsBaseTopic("a/+"));
}

TEST(MqttUnits, PriceListVersionIsTheSha256OfThePayload) {
  // The digest is compared as text, so it must be 64 lower-case hex digits.
  EXPECT_EQ(ekvo::agent::PriceListVersion(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ekvo::agent::PriceListVersion("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
