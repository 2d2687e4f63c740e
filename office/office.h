// The head office on the chain's broker (`ekvo chain`): publishing price
// lists, reading the registers' retained states, collecting the sales
// records into the store.
//
// "Everything the broker had for us" is told by a marker: after its
// subscriptions the office publishes a message of its own to a topic it is
// subscribed to (B/office/CLIENT/marker). The broker sends a subscriber its
// messages in order, the retained ones and those queued for a persistent
// session first, so once the marker is back the burst is whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/config.h"
#include "goodsfile/goods_file.h"
#include "mqtt/client.h"
#include "mqtt/credentials.h"
#include "mqtt/topics.h"

namespace ekvo::chain {

struct Settings {
  std::string base = agent::kDefaultBase;
  mqtt::ConnectOptions connect;  // url, user, password, CA, client certificate
  mqtt::Logins logins = mqtt::Logins::Single;  // per-client: `chain sales` as USER, the others as USER/tools
  std::string store;             // the sales store
  std::string clientId;          // the persistent session of `chain sales`
};

// The [chain] section made whole: the credentials file read (it must not be
// readable by others), the base checked, the store's default chosen
// ($XDG_STATE_HOME or ~/.local/state, ekvo/chain-sales.db). False with why.
bool SettingsFrom(const config::Config& config, Settings& out, std::string& why);

// How long the office waits for the broker: to connect, to acknowledge, and
// between two messages of a burst. A broker that says nothing for this long
// is not coming; a long queue that flows keeps the wait going.
inline constexpr std::chrono::seconds kBrokerWait{30};

class Office {
 public:
  explicit Office(Settings settings) : settings_(std::move(settings)), topics_(settings_.base) {}

  // Connects; persistent: with the settings' client id, no clean start and
  // a long session expiry, so the broker queues the sales while the office
  // is away. sessionPresent tells whether the broker had kept it.
  bool connect(bool persistent, std::string& why);
  bool sessionPresent() const { return sessionPresent_; }
  // Before connect: each message is handed to the receiver first, and the
  // broker is told it came only once the receiver returned true
  // (mqtt::Client::setReceiver).
  void setReceiver(mqtt::Receiver receiver) { client_.setReceiver(std::move(receiver)); }

  // Publishes at QoS 1 and waits for the broker's acknowledgement.
  bool publish(const std::string& topic, std::string_view payload, const mqtt::PublishOptions& options,
               std::string& why);

  // Subscribes to the filters at QoS 1 and hands every message to onMessage
  // until the burst is over (the marker is back). A connection lost on the
  // way is taken up again. False with why when the broker goes silent.
  // When stop() turns true, what already came is handed over and collect
  // returns false ("stopped").
  bool collect(const std::vector<std::string>& filters, const std::function<void(const mqtt::Message&)>& onMessage,
               std::string& why, const std::function<bool()>& stop = {});

  // Asks a register (MQTT 5 request/response on B/shop/S/register/R/request,
  // the answer on a topic of the office's own under B/shop/S/reply/) and
  // waits for the answer until the deadline. False with why when the broker
  // refused or nothing came.
  bool request(const std::string& shop, const std::string& reg, const std::string& text,
               mqtt::Clock::time_point deadline, std::string& answer, std::string& why);

  void close();
  const agent::Topics& topics() const { return topics_; }

 private:
  bool waitEvent(mqtt::Event::Kind kind, std::string& why);
  Settings settings_;
  agent::Topics topics_;
  mqtt::Client client_;
  bool sessionPresent_ = false;
};

// ---- what `chain status` shows

struct RegisterLine {
  std::string shop, reg;
  bool online = false;
  bool agentOnline = true;  // the shop's agent: its will says "offline" when it is gone
  std::string model;
  std::optional<int64_t> capacity;  // the articles its goods base holds, where the register tells
  std::string priceList;    // the version the register holds
  std::string wanted;       // the version of the list meant for its shop (empty: none published)
  std::string syncState;    // idle, running, sent, unchanged, failed
  int64_t done = 0, total = -1;
  std::string lastSync, lastCheck, lastError;
  int64_t leftovers = 0;    // articles on the register that the list does not have
  std::string bad;          // a state that is not a JSON object of a register: why
  std::string outbox;       // the shop's outbox its sales records are numbered in
  int64_t salesSent = 0;    // up to this number the broker acknowledged every record
};

// Reads what the status subscription brought: the registers' states, the
// agents' availability and the retained price lists (versions from their
// user property, or the hash of their bytes).
class StatusBoard {
 public:
  explicit StatusBoard(agent::Topics topics) : topics_(std::move(topics)) {}
  void take(const mqtt::Message& message);
  // One line per register, in the order of shop and register name.
  std::vector<RegisterLine> lines() const;
  std::vector<std::string> filters() const;
  // The shops that have a price list of their own.
  std::vector<std::string> shopsWithOwnList() const;
  // The shops whose agent or registers have been on the broker.
  std::set<std::string> knownShops() const;
  // The retained lists: the chain's first, then the shops' in name order.
  std::vector<struct RetainedList> priceLists() const;

 private:
  agent::Topics topics_;
  std::vector<std::pair<std::string, std::string>> states_;  // topic, payload
  std::vector<std::pair<std::string, std::string>> agents_;  // shop, payload
  std::vector<std::pair<std::string, std::string>> lists_;   // shop ("" = the chain), version
  std::map<std::string, std::pair<int64_t, int64_t>> listSizes_;  // shop -> articles, bytes
};

struct RetainedList {
  std::string shop;  // empty: the chain's
  std::string version;
  int64_t articles = 0, bytes = 0;
};

// The registers a list goes to (goesTo: of a shop it is for) whose goods
// base, as they told it, cannot hold it: more articles than their capacity,
// or, on a model that numbers its articles, a number beyond it. One line
// each, naming shop, register, capacity and the list's length; a register
// that has not told its capacity is none of them.
std::vector<std::string> CapacityRefusals(const std::vector<RegisterLine>& lines,
                                          const std::function<bool(const std::string& shop)>& goesTo,
                                          const goods::GoodsFile& list);

// "synced", "behind", "no list": whether the register holds its shop's list.
std::string PriceListWord(const RegisterLine& line);
// The table for people: a header, then one line per register.
std::string StatusTable(const std::vector<RegisterLine>& lines);
std::string StatusJson(const std::vector<RegisterLine>& lines);

}  // namespace ekvo::chain
