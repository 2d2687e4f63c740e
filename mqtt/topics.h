// The topics of a chain of shops on its broker, in one place, and the
// version of a price list.
//
//   B/prices                         the chain's price list (retained)
//   B/shop/S/prices                  shop S's own price list (retained; wins over the chain's)
//   B/shop/S/agent                   "online" / "offline" (retained; the agent's will says "offline")
//   B/shop/S/agent/probe             an agent about to start asks whether another one runs
//   B/shop/S/agent/here              the running one answers: where it runs
//   B/shop/S/register/R/state        register R's state, one JSON object (retained)
//   B/shop/S/register/R/sales        sales records (QoS 1, not retained)
//   B/shop/S/register/R/request      requests (MQTT 5 request/response)
//   B/shop/S/reply/...               where the answers go (the response topic a request names)
//
// B is the base topic ("ekvo" unless configured), S a shop's name (also its
// user name on the broker), R a register's name in the shop's configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ekvo::agent {

inline constexpr const char* kDefaultBase = "ekvo";

// What the retained availability topic says.
inline constexpr const char* kOnline = "online";
inline constexpr const char* kOffline = "offline";

// The user property that carries a price list's version.
inline constexpr const char* kVersionProperty = "version";

// Whether text can be one level of a topic: not empty, no '/', '+', '#',
// no control characters (a NUL among them).
bool IsTopicLevel(std::string_view text);
// Whether text can be a base topic: one or more levels joined by '/'.
bool IsBaseTopic(std::string_view text);

class Topics {
 public:
  explicit Topics(std::string base = kDefaultBase) : base_(std::move(base)) {}
  const std::string& base() const { return base_; }

  std::string chainPrices() const;                                          // B/prices
  std::string shopPrices(std::string_view shop) const;                      // B/shop/S/prices
  std::string agent(std::string_view shop) const;                           // B/shop/S/agent
  std::string agentProbe(std::string_view shop) const;                      // B/shop/S/agent/probe
  std::string agentHere(std::string_view shop) const;                       // B/shop/S/agent/here
  std::string state(std::string_view shop, std::string_view reg) const;     // .../register/R/state
  std::string sales(std::string_view shop, std::string_view reg) const;     // .../register/R/sales
  std::string request(std::string_view shop, std::string_view reg) const;   // .../register/R/request
  std::string replyPrefix(std::string_view shop) const;                     // B/shop/S/reply/

  // Filters over every shop and register.
  std::string allStates() const;  // B/shop/+/register/+/state
  std::string allSales() const;   // B/shop/+/register/+/sales
  std::string allAgents() const;  // B/shop/+/agent
  // Shop S's requests: B/shop/S/register/+/request
  std::string shopRequests(std::string_view shop) const;

  // A topic taken apart: which shop and register it is about, and its last
  // level ("state", "sales", "request", "prices", "agent").
  struct Parts {
    std::string shop;      // empty for B/prices
    std::string reg;       // empty for the shop's own topics
    std::string kind;
  };
  std::optional<Parts> parse(std::string_view topic) const;

 private:
  std::string base_;
};

// A price list's version: the lowercase hex SHA-256 of its bytes.
std::string PriceListVersion(std::string_view payload);

}  // namespace ekvo::agent
