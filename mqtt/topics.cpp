/*
 * Builds the topics of a chain by joining levels under one base topic, takes a received topic
 * apart again, and computes the version of a price list. Builders join what they are given
 * unchecked, so names have to pass IsTopicLevel, and the base IsBaseTopic, beforehand; parse()
 * does check each level itself.
 */
#include "mqtt/topics.h"

#include <openssl/evp.h>

#include <vector>

namespace ekvo::agent {

bool IsTopicLevel(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative there and be
    // refused as control characters.
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsBaseTopic(std::string_view text) {
  if (text.empty()) return false;
  size_t from = 0;
  for (;;) {
    const size_t slash = text.find('/', from);
    // Empty levels fail here, so "a//b", "/a" and "a/" are refused. For "a/" the last round looks
    // at the empty text after the slash.
    if (!IsTopicLevel(text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

namespace {
std::string Join(std::initializer_list<std::string_view> levels) {
  std::string out;
  for (const std::string_view l : levels) {
    if (!out.empty()) out += '/';
    out += l;
  }
  return out;
}
}  // namespace

std::string Topics::chainPrices() const { return Join({base_, "prices"}); }
std::string Topics::shopPrices(std::string_view shop) const { return Join({base_, "shop", shop, "prices"}); }
std::string Topics::agent(std::string_view shop) const { return Join({base_, "shop", shop, "agent"}); }
std::string Topics::agentProbe(std::string_view shop) const { return Join({base_, "shop", shop, "agent", "probe"}); }
std::string Topics::agentHere(std::string_view shop) const { return Join({base_, "shop", shop, "agent", "here"}); }
std::string Topics::state(std::string_view shop, std::string_view reg) const {
  return Join({base_, "shop", shop, "register", reg, "state"});
}
std::string Topics::sales(std::string_view shop, std::string_view reg) const {
  return Join({base_, "shop", shop, "register", reg, "sales"});
}
std::string Topics::request(std::string_view shop, std::string_view reg) const {
  return Join({base_, "shop", shop, "register", reg, "request"});
}
// Ends in a slash, unlike the other topics, so that the caller can append a last level of its own.
std::string Topics::replyPrefix(std::string_view shop) const { return Join({base_, "shop", shop, "reply"}) + "/"; }
std::string Topics::allStates() const { return Join({base_, "shop", "+", "register", "+", "state"}); }
std::string Topics::allSales() const { return Join({base_, "shop", "+", "register", "+", "sales"}); }
std::string Topics::allAgents() const { return Join({base_, "shop", "+", "agent"}); }
std::string Topics::shopRequests(std::string_view shop) const {
  return Join({base_, "shop", shop, "register", "+", "request"});
}

// The slash after the base is checked as well, which keeps "ekvo2/prices" from passing for base
// "ekvo"; the size test first makes that index valid. "ekvo/shop/s1/register/2/state" leaves five
// levels and gives shop s1, reg 2, kind state. Shapes not matched below, such as agent/probe and
// replies, give none.
std::optional<Topics::Parts> Topics::parse(std::string_view topic) const {
  if (topic.size() <= base_.size() || topic.substr(0, base_.size()) != base_ || topic[base_.size()] != '/') {
    return std::nullopt;
  }
  std::vector<std::string_view> levels;
  std::string_view rest = topic.substr(base_.size() + 1);
  for (;;) {
    const size_t slash = rest.find('/');
    levels.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  for (const std::string_view l : levels) {
    if (!IsTopicLevel(l)) return std::nullopt;
  }
  Parts p;
  if (levels.size() == 1 && levels[0] == "prices") {
    p.kind = "prices";
    return p;
  }
  if (levels.size() == 3 && levels[0] == "shop" && (levels[2] == "prices" || levels[2] == "agent")) {
    p.shop = levels[1];
    p.kind = levels[2];
    return p;
  }
  if (levels.size() == 5 && levels[0] == "shop" && levels[2] == "register" &&
      (levels[4] == "state" || levels[4] == "sales" || levels[4] == "request")) {
    p.shop = levels[1];
    p.reg = levels[3];
    p.kind = levels[4];
    return p;
  }
  return std::nullopt;
}

std::string PriceListVersion(std::string_view payload) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(payload.data(), payload.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half of the byte first: 0x2f becomes "2f", and the 32 bytes of SHA-256 become 64
  // characters. Versions are compared as text, so the lowercase digits are part of the format.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace ekvo::agent
