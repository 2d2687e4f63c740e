/*
 * Connects the head office to the chain's broker, gathers what the broker holds for a set of topic
 * filters, sends requests to single registers, and turns the gathered messages into a status table
 * or JSON. SettingsFrom checks the configuration first; connect() must then succeed before
 * publish(), collect() or request(), which share one client and its event queue. StatusBoard names
 * the filters for collect() and stores the messages through take(); its lines() interprets them
 * afterwards, and CapacityRefusals, StatusTable and StatusJson work from those lines.
 */
#include "office/office.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <tuple>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ekvo/state.h"
#include "goodsfile/goods_file.h"
#include "mqtt/credentials.h"
#include "mqtt/topics.h"

namespace ekvo::chain {

namespace {

using nlohmann::json;

// A session the broker keeps for `chain sales` while the office is away: as
// long as the broker allows (its persistent_client_expiration bounds it).
constexpr uint32_t kSessionExpiry = 30u * 24 * 3600;

// Sixteen hex digits from eight bytes, then the process id in decimal. It tells this run's marker,
// and the answer to this request, from those of others.
std::string RandomToken() {
  unsigned char bytes[8] = {};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (::read(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) bytes[0] ^= 1;
    ::close(fd);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out + std::to_string(getpid());
}

}  // namespace

// Works on a local Settings and moves it to out at the very end, so a failure leaves out as it
// was. Reasons start with the file and line of the [chain] section, except those of
// ReadCredentials, which name the credentials file instead.
bool SettingsFrom(const config::Config& config, Settings& out, std::string& why) {
  const std::string file = config.path.empty() ? config::ConfigPaths().front() : config.path;
  if (!config.chain) {
    why = file + " has no [chain] section: add one with broker = mqtts://HOST:PORT, credentials = FILE and ca = FILE "
                 "(ekvo chain --help)";
    return false;
  }
  const config::Chain& c = *config.chain;
  const std::string at = file + ":" + std::to_string(c.line) + ": [chain] ";
  Settings s;
  if (!c.broker) {
    why = at + "needs broker = mqtts://HOST:PORT (or mqtt://HOST:PORT)";
    return false;
  }
  if (!mqtt::ParseUrl(*c.broker, why)) {
    why = at + why;
    return false;
  }
  s.base = c.base.value_or(agent::kDefaultBase);
  if (!agent::IsBaseTopic(s.base)) {
    why = at + "base \"" + s.base + "\" is not a topic (levels joined by /, no + or #)";
    return false;
  }
  s.connect.url = *c.broker;
  s.connect.caFile = c.ca.value_or("");
  s.connect.certFile = c.cert.value_or("");
  s.connect.keyFile = c.key.value_or("");
  // The credentials are read before the login mode and the client id are settled, because both
  // depend on the user found in the file.
  if (c.credentials && !mqtt::ReadCredentials(*c.credentials, s.connect.user, s.connect.password, why)) return false;
  if (!mqtt::LoginsFrom(c.perClientLogins.value_or(false), s.connect.user, s.logins, why)) {
    why = at + why;
    return false;
  }
  if (c.store) {
    s.store = *c.store;
  } else if (const std::string folder = StateFolder(); !folder.empty()) {
    s.store = folder + "/chain-sales.db";
  } else {
    why = at + "needs store = PATH: neither XDG_STATE_HOME nor HOME is an absolute path";
    return false;
  }
  // User "hq" gives "ekvo-chain-hq"; with no user it is "ekvo-chain-office". The id has to stay
  // the same from run to run, since the broker finds a kept session by it.
  s.clientId = c.clientId.value_or("ekvo-chain-" + (s.connect.user.empty() ? std::string("office") : s.connect.user));
  // The client id becomes one level of the marker topic in collect(), where a slash would add a
  // level and a wildcard could not be published to. A default made from a user with a slash in it
  // is refused here too.
  if (!agent::IsTopicLevel(s.clientId)) {
    why = at + "client-id \"" + s.clientId + "\" must be one word without /, + or #";
    return false;
  }
  out = std::move(s);
  return true;
}

// A persistent connection resumes the session kept under the fixed client id; the others start
// clean and leave the id empty. The Connected event is consumed here, so collect() subscribes on
// its own at the start instead of waiting for one.
bool Office::connect(bool persistent, std::string& why) {
  mqtt::ConnectOptions o = settings_.connect;
  if (persistent) {
    o.clientId = settings_.clientId;
    o.cleanStart = false;
    o.sessionExpiry = kSessionExpiry;
  } else {
    // With per-client logins the office's own login is bound to the
    // persistent client id; the other commands log in as USER/tools, and
    // the broker names their connections.
    o.user = mqtt::LoginUser(settings_.logins, o.user, "tools");
  }
  if (!client_.start(o, why)) return false;
  // One deadline for the whole loop: events that come in between do not extend it.
  const auto until = mqtt::Clock::now() + kBrokerWait;
  while (auto e = client_.next(until)) {
    if (e->kind == mqtt::Event::Kind::Connected) {
      sessionPresent_ = e->sessionPresent;
      return true;
    }
    // The client would go on trying after a refusal. A command run by hand is better served by the
    // reason at once, so the network thread is stopped and the attempt ends.
    if (e->kind == mqtt::Event::Kind::Refused) {
      why = e->text;
      client_.stop();
      return false;
    }
  }
  // The reason of the last failed attempt.
  if (!client_.waitConnected(mqtt::Clock::now(), why)) {
    client_.stop();
    return false;
  }
  return true;
}

// A message id only says that the publication was queued. This returns true once the broker has
// acknowledged it, and waitPublished keeps other events that arrive meanwhile in the queue for a
// later next().
bool Office::publish(const std::string& topic, std::string_view payload, const mqtt::PublishOptions& options,
                     std::string& why) {
  const auto mid = client_.publish(topic, payload, options, why);
  if (!mid) return false;
  if (client_.waitPublished(*mid, mqtt::Clock::now() + kBrokerWait, why)) return true;
  why = "the broker did not take " + topic + ": " + why;
  return false;
}

// Hands the messages of the filters to onMessage until the office's own marker comes back, which
// shows that the retained ones sent before it have arrived. After a reconnection the subscriptions
// are made anew, so onMessage can be given the same retained message again. False, with why, means
// the collection may be incomplete.
bool Office::collect(const std::vector<std::string>& filters,
                     const std::function<void(const mqtt::Message&)>& onMessage, std::string& why,
                     const std::function<bool()>& stop) {
  const std::string markerTopic = topics_.base() + "/office/" + settings_.clientId + "/marker";
  std::string marker;
  // Subscribes and sends a marker; again after a reconnection (a clean
  // session forgets its subscriptions; the marker of the lost connection
  // may be lost with it).
  auto begin = [&]() {
    for (const std::string& f : filters) {
      if (!client_.subscribe(f, 1, why)) return false;
    }
    if (!client_.subscribe(markerTopic, 1, why)) return false;
    // A new token for each round: the marker of a lost connection may still turn up, and taking it
    // for the current one would end the collection before the retained messages of the new
    // connection are in.
    marker = RandomToken();
    // The marker goes after the subscriptions on the same connection: the
    // broker takes them in order, so the retained messages are sent first.
    mqtt::PublishOptions once;
    once.qos = 1;
    return client_.publish(markerTopic, marker, once, why).has_value();
  };
  if (!begin()) return false;
  // This bounds silence, not the whole collection: each message and each new connection moves it
  // forward, so a long run of messages is not cut off.
  auto until = mqtt::Clock::now() + kBrokerWait;
  bool stopping = false;
  for (;;) {
    // A stop is looked at between events; then only what is already here is taken.
    constexpr auto kStopLook = std::chrono::milliseconds(200);
    if (!stopping && stop && stop()) stopping = true;
    // Waits at most 200 ms at a time so that a stop is noticed soon. Once stopping, the deadline
    // is the present moment: next() hands out what is queued, then nothing, and the loop ends.
    auto e = client_.next(stopping ? mqtt::Clock::now() : std::min(until, mqtt::Clock::now() + kStopLook));
    if (!e && stopping) {
      why = "stopped";
      return false;
    }
    // Only the short look ran out, not the time allowed for silence.
    if (!e && mqtt::Clock::now() < until) continue;
    if (!e) {
      std::string state;
      // When not connected, waitConnected is called for its side effect: with a deadline of now it
      // does not wait but puts the last failure into state. The comma operator makes sure that
      // happens before state is appended to the text.
      why = client_.connected() ? "the broker went silent before everything it had for us came"
                                : (client_.waitConnected(mqtt::Clock::now(), state), "the broker is gone: " + state);
      return false;
    }
    switch (e->kind) {
      case mqtt::Event::Kind::Message:
        until = mqtt::Clock::now() + kBrokerWait;
        // The topic depends only on the base and the client id, so a marker from an earlier round
        // or run can arrive on it too; the payload decides.
        if (e->message.topic == markerTopic) {
          if (e->message.payload == marker) return true;
          break;  // an older marker
        }
        onMessage(e->message);
        break;
      case mqtt::Event::Kind::Connected:
        until = mqtt::Clock::now() + kBrokerWait;
        if (!begin()) return false;
        break;
      case mqtt::Event::Kind::Subscribed:
        // From 128 on, MQTT 5 reason codes are failures. Without this check a refused filter would
        // just bring no messages, and the marker would still end the collection as a success.
        if (e->reason >= 128) {
          why = "the broker refused a subscription: " + e->text;
          return false;
        }
        break;
      case mqtt::Event::Kind::Published:
        // A refused marker can never come back, so the collection fails now with the real reason
        // rather than later with silence.
        if (e->reason >= 128) {
          why = "the broker refused the office's marker (" + markerTopic + "): " + e->text +
                "; the office's user needs readwrite on " + topics_.base() + "/#";
          return false;
        }
        break;
      case mqtt::Event::Kind::Refused:
        why = e->text;
        return false;
      case mqtt::Event::Kind::Disconnected:
        break;  // the client reconnects; Connected begins again
    }
  }
}

// Sends text to one register and waits for the answer on a topic made for this request, such as
// ekvo/shop/s1/reply/office-TOKEN. The deadline bounds just the wait for the answer; the
// subscription and the publication may each take up to kBrokerWait before that. Other events taken
// from the queue while waiting are dropped.
bool Office::request(const std::string& shop, const std::string& reg, const std::string& text,
                     mqtt::Clock::time_point deadline, std::string& answer, std::string& why) {
  const std::string token = RandomToken();
  const std::string replyTopic = topics_.replyPrefix(shop) + "office-" + token;
  const auto sub = client_.subscribe(replyTopic, 1, why);
  // The subscription must be granted before the request goes out: an answer is an ordinary
  // message, and one sent before the broker knows the subscriber would be lost.
  if (!sub || !client_.waitSubscribed(*sub, mqtt::Clock::now() + kBrokerWait, why)) return false;
  mqtt::PublishOptions o;
  o.qos = 1;
  o.responseTopic = replyTopic;
  o.correlation = token;
  if (!publish(topics_.request(shop, reg), text, o, why)) return false;
  // An answer that overtook the acknowledgement of the request is still found here, because
  // waitPublished left it in the queue.
  while (auto e = client_.next(deadline)) {
    if (e->kind == mqtt::Event::Kind::Message && e->message.topic == replyTopic && e->message.correlation == token) {
      answer = e->message.payload;
      return true;
    }
  }
  why = "no answer from register " + reg + " of shop " + shop + " in time (is its agent running?)";
  return false;
}

void Office::close() { client_.stop(); }

// ---- status

std::vector<std::string> StatusBoard::filters() const {
  return {topics_.allStates(), topics_.allAgents(), topics_.chainPrices(), topics_.base() + "/shop/+/prices"};
}

// Stores without judging: lists, agents and states may arrive in any order, and which list a
// register should have can be told only once they are all here. Topics that parse() does not know
// are ignored.
void StatusBoard::take(const mqtt::Message& m) {
  const auto parts = topics_.parse(m.topic);
  if (!parts) return;
  if (parts->kind == "state" && !parts->reg.empty()) {
    states_.emplace_back(m.topic, m.payload);
  } else if (parts->kind == "agent") {
    agents_.emplace_back(parts->shop, m.payload);
  } else if (parts->kind == "prices") {
    // An empty retained message is no list (it removes one).
    if (m.payload.empty()) return;
    // The version the publisher attached comes first; a list without one gets the hash of its
    // bytes.
    std::string version = m.userProperty(agent::kVersionProperty);
    if (version.empty()) version = agent::PriceListVersion(m.payload);
    // The chain's list has no shop in its topic, so it is kept under the empty name, which lines()
    // and priceLists() rely on.
    lists_.emplace_back(parts->shop, version);
    listSizes_[parts->shop] = {static_cast<int64_t>(goods::ReadGoodsFile(m.payload, nullptr).rows.size()),
                               static_cast<int64_t>(m.payload.size())};
  }
}

// Shops are known by an agent or a register state; one that has merely a price list of its own is
// not among them.
std::set<std::string> StatusBoard::knownShops() const {
  std::set<std::string> shops;
  for (const auto& [shop, payload] : agents_) shops.insert(shop);
  for (const auto& [topic, payload] : states_)
    if (const auto parts = topics_.parse(topic)) shops.insert(parts->shop);
  return shops;
}

std::vector<RetainedList> StatusBoard::priceLists() const {
  std::map<std::string, std::string> lists(lists_.begin(), lists_.end());
  std::vector<RetainedList> out;
  for (const auto& [shop, version] : lists) {
    // take() writes the size together with the version, so at() finds an entry for each shop in
    // lists. The map's order puts the chain's list, with its empty name, first.
    const auto size = listSizes_.at(shop);
    out.push_back({shop, version, size.first, size.second});
  }
  return out;
}

std::vector<std::string> StatusBoard::shopsWithOwnList() const {
  std::set<std::string> shops;
  for (const auto& [shop, version] : lists_)
    if (!shop.empty()) shops.insert(shop);
  return {shops.begin(), shops.end()};
}

std::vector<RegisterLine> StatusBoard::lines() const {
  std::map<std::string, std::string> lists(lists_.begin(), lists_.end());
  std::map<std::string, std::string> agents(agents_.begin(), agents_.end());
  std::vector<RegisterLine> out;
  for (const auto& [topic, payload] : states_) {
    // take() stored this topic only after parse() accepted it, so parts is used without a check.
    const auto parts = topics_.parse(topic);
    RegisterLine l;
    l.shop = parts->shop;
    l.reg = parts->reg;
    if (payload.empty()) continue;  // a removed state
    // The last argument turns exceptions off: broken JSON gives a discarded value, and the
    // register still gets a line that says so.
    const json j = json::parse(payload, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      l.bad = "its state is not a JSON object";
    } else {
      // A missing key and a value that is not a string both read as empty text, which the table
      // shows as a dash.
      auto text = [&](const json& o, const char* key) {
        const auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      l.online = j.value("online", false);
      l.model = text(j, "model");
      // Zero, negative or non-integer capacities leave the field unset, and CapacityRefusals then
      // passes the register over instead of refusing every list for it.
      if (const auto c = j.find("capacity"); c != j.end() && c->is_number_integer() && c->get<int64_t>() > 0)
        l.capacity = c->get<int64_t>();
      l.priceList = text(j, "priceList");
      l.lastSync = text(j, "lastSync");
      l.lastCheck = text(j, "lastCheck");
      l.lastError = text(j, "lastError");
      if (const auto s = j.find("sync"); s != j.end() && s->is_object()) {
        l.syncState = text(*s, "state");
        if (const auto d = s->find("done"); d != s->end() && d->is_number_integer()) l.done = d->get<int64_t>();
        if (const auto t = s->find("total"); t != s->end() && t->is_number_integer()) l.total = t->get<int64_t>();
        if (const auto n = s->find("leftovers"); n != s->end() && n->is_number_integer()) l.leftovers = n->get<int64_t>();
        const std::string error = text(*s, "error");
        // The error of a failed or partial synchronisation replaces the general lastError read
        // above; in other states an error left in sync is ignored.
        if ((l.syncState == "failed" || l.syncState == "partial") && !error.empty()) l.lastError = error;
      }
      if (const auto sales = j.find("sales"); sales != j.end() && sales->is_object()) {
        l.outbox = text(*sales, "outbox");
        if (const auto n = sales->find("sent"); n != sales->end() && n->is_number_integer()) l.salesSent = n->get<int64_t>();
      }
    }
    if (const auto a = agents.find(l.shop); a != agents.end()) l.agentOnline = a->second != agent::kOffline;
    // A shop's own list wins over the chain's, found under the empty name. With neither, wanted
    // stays empty and PriceListWord says "no list".
    if (const auto own = lists.find(l.shop); own != lists.end()) {
      l.wanted = own->second;
    } else if (const auto chainList = lists.find(""); chainList != lists.end()) {
      l.wanted = chainList->second;
    }
    out.push_back(std::move(l));
  }
  // Both names compare as text, so register "10" comes before register "2".
  std::sort(out.begin(), out.end(),
            [](const RegisterLine& a, const RegisterLine& b) { return std::tie(a.shop, a.reg) < std::tie(b.shop, b.reg); });
  return out;
}

// Gives one sentence for each register in reach of the list that cannot hold it; an empty result
// means none is known to refuse. Registers that told no capacity are skipped, as nothing can be
// said of them.
std::vector<std::string> CapacityRefusals(const std::vector<RegisterLine>& lines,
                                          const std::function<bool(const std::string& shop)>& goesTo,
                                          const goods::GoodsFile& list) {
  const auto articles = static_cast<int64_t>(list.rows.size());
  int64_t largest = 0;
  for (const goods::GoodsRow& r : list.rows) largest = std::max(largest, r.article);
  std::vector<std::string> out;
  for (const RegisterLine& l : lines) {
    if (!l.capacity || !goesTo(l.shop)) continue;
    const goods::ModelRules* rules = goods::RulesFor(l.model);
    // For models not keyed by code the article number itself must fit: with capacity 1000, a list
    // of three articles is refused if one is number 5000. An unknown model has just the count
    // checked.
    const bool numbered = rules != nullptr && !rules->keyedByCode;
    std::string why;
    if (articles > *l.capacity) {
      why = fmt::format("the list has {} articles", articles);
    } else if (numbered && largest > *l.capacity) {
      why = fmt::format("the list's article numbers go up to {}", largest);
    } else {
      continue;
    }
    out.push_back(fmt::format("register {} of shop {} holds {} articles (model {}), {}", l.reg, l.shop,
                              *l.capacity, l.model, why));
  }
  return out;
}

std::string PriceListWord(const RegisterLine& l) {
  // Tested first, since a register without a list would otherwise match an empty wanted version
  // and be called synced.
  if (l.wanted.empty()) return "no list";
  return l.priceList == l.wanted ? "synced" : "behind";
}

namespace {

std::string OnlineWord(const RegisterLine& l) {
  // With the agent offline, the register's retained state is merely the last one known, so its own
  // online flag is not shown.
  if (!l.agentOnline) return "agent offline";
  return l.online ? "online" : "offline";
}

// Done 40 of total 200 while running gives "running 40/200"; partial with 3 of 10 and one leftover
// gives "partial, 3 of 10, 1 leftover". A negative total is shown as 0.
std::string SyncWord(const RegisterLine& l) {
  std::string word = l.syncState.empty() ? "-" : l.syncState;
  if (l.syncState == "running" && l.total > 0) word = "running " + std::to_string(l.done) + "/" + std::to_string(l.total);
  if (l.syncState == "partial") word = "partial, " + std::to_string(l.done) + " of " + std::to_string(std::max<int64_t>(l.total, 0));
  if (l.leftovers > 0) word += ", " + std::to_string(l.leftovers) + (l.leftovers == 1 ? " leftover" : " leftovers");
  return word;
}

// A cell of one line: the lines of a longer text joined.
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
      continue;
    }
    // The indentation of the next line goes too: "a", a newline and "  b" become "a / b".
    out += " / ";
    while (i + 1 < text.size() && text[i + 1] == ' ') ++i;
  }
  return out;
}

// Shortened for the table alone; versions are compared in full.
std::string Short(const std::string& version) { return version.empty() ? "-" : version.substr(0, 12); }

// Counts characters, not bytes, by leaving out UTF-8 continuation bytes (10xxxxxx): "é" is two
// bytes but adds one. Padding by size() would shift the columns after such a name.
size_t Width(const std::string& text) {
  size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string StatusTable(const std::vector<RegisterLine>& lines) {
  std::vector<std::vector<std::string>> rows = {
      {"SHOP", "REGISTER", "ONLINE", "MODEL", "CAPACITY", "PRICE LIST", "VERSION", "SYNC", "LAST SYNC", "LAST CHECK", "LAST ERROR"}};
  for (const RegisterLine& l : lines) {
    if (!l.bad.empty()) {
      rows.push_back({l.shop, l.reg, "?", "-", "-", "-", "-", "-", "-", "-", l.bad});
      continue;
    }
    rows.push_back({l.shop, l.reg, OnlineWord(l), l.model.empty() ? "-" : l.model,
                    l.capacity ? std::to_string(*l.capacity) : "-", PriceListWord(l),
                    Short(l.priceList), SyncWord(l), l.lastSync.empty() ? "-" : l.lastSync,
                    l.lastCheck.empty() ? "-" : l.lastCheck, l.lastError.empty() ? "-" : OneLine(l.lastError)});
  }
  // Sized by the header and indexed by the cells of each row, so a new column must be added to the
  // header, the normal row and the row for a bad state together.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], Width(r[i]));
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      // Two spaces part the columns: "s1" under "SHOP" gets 4 - 2 + 2 = 4. The subtraction cannot
      // go below zero, as widths holds the largest width of the column. The last cell is not
      // padded.
      if (i + 1 < r.size()) line += std::string(widths[i] - Width(r[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// The same lines for programs: versions and errors are given in full, and an unknown capacity is
// null. A register whose state could not be read has just shop, register and error, so readers
// must look for error before the other keys.
std::string StatusJson(const std::vector<RegisterLine>& lines) {
  json out = json::array();
  for (const RegisterLine& l : lines) {
    json o = {{"shop", l.shop}, {"register", l.reg}};
    if (!l.bad.empty()) {
      o["error"] = l.bad;
    } else {
      // Unlike the register's own flag, this needs the agent online too; agentOnline beside it
      // tells which of the two is missing.
      o["online"] = l.online && l.agentOnline;
      o["agentOnline"] = l.agentOnline;
      o["model"] = l.model;
      o["capacity"] = l.capacity ? json(*l.capacity) : json(nullptr);
      o["priceList"] = l.priceList;
      o["wanted"] = l.wanted;
      // Follows the rule of PriceListWord, so table and JSON agree; having no wanted list counts
      // as not synced.
      o["synced"] = !l.wanted.empty() && l.priceList == l.wanted;
      o["sync"] = l.syncState;
      o["lastSync"] = l.lastSync;
      o["lastCheck"] = l.lastCheck;
      o["leftovers"] = l.leftovers;
      if (l.syncState == "partial") o["partial"] = {{"done", l.done}, {"total", l.total}};
      o["lastError"] = l.lastError;
    }
    out.push_back(o);
  }
  return out.dump(2) + "\n";
}

}  // namespace ekvo::chain
