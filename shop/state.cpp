/*
 * Writes what is known of a register, a failure or the current time as text for programs to read.
 * JsonObject joins names with values that are already JSON, so each value is made ready first:
 * text through JsonString, numbers by std::to_string, missing ones as null by Number. StateJson
 * builds the sync part and the Z-reports before the object that holds them.
 */
#include "shop/state.h"

#include <chrono>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "goods/json.h"

namespace ekvo::agent {

using ekvo::goods::JsonObject;
using ekvo::goods::JsonString;

std::string ErrorJson(int code, const std::string& text) {
  return JsonObject({{"error", JsonObject({{"code", std::to_string(code)}, {"text", JsonString(text)}})}});
}

namespace {

// An absent value becomes null, so that a reader can tell it from a real 0.
std::string Number(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : "null"; }

}  // namespace

std::string StateJson(const RegisterState& s) {
  // Models that do not report their Z-reports give null, not three times false.
  const std::string reports = s.zReport ? ekvo::goods::ReportsJson(*s.zReport) : "null";
  const std::string sync = JsonObject({{"state", JsonString(s.sync.state)},
                                       {"version", JsonString(s.sync.version)},
                                       {"stage", JsonString(s.sync.stage)},
                                       {"done", std::to_string(s.sync.done)},
                                       {"total", Number(s.sync.total)},
                                       {"secondsLeft", Number(s.sync.secondsLeft)},
                                       {"error", JsonString(s.sync.error)},
                                       {"leftovers", std::to_string(s.sync.leftovers)},
                                       {"unlisted", [&] {
                                          std::string keys = "[";
                                          // The comma depends on the text being longer than its
                                          // "[": for 5 and 9 it grows "[", "[5", "[5,9", and no
                                          // keys give "[]". The list is written whole, so whoever
                                          // fills it keeps to kUnlistedShown.
                                          for (const int64_t k : s.sync.unlisted)
                                            keys += (keys.size() > 1 ? "," : "") + std::to_string(k);
                                          return keys + "]";
                                        }()}});
  // outbox and sent come from the state itself, not from s.sales, so they do not depend on a
  // read-out under way.
  return JsonObject({{"shop", JsonString(s.shop)},
                     {"register", JsonString(s.reg)},
                     {"online", s.online ? "true" : "false"},
                     {"model", JsonString(s.model)},
                     {"firmware", JsonString(s.firmware)},
                     {"factoryNumber", JsonString(s.factoryNumber)},
                     {"zReport", reports},
                     {"capacity", Number(s.capacity)},
                     {"priceList", JsonString(s.priceList)},
                     {"sync", sync},
                     {"lastSync", JsonString(s.lastSync)},
                     {"lastCheck", JsonString(s.lastCheck)},
                     {"lastSales", JsonString(s.lastSales)},
                     {"lastError", JsonString(s.lastError)},
                     {"reason", JsonString(s.reason)},
                     {"port", std::to_string(s.port)},
                     {"rate", std::to_string(s.rate)},
                     {"lastContact", JsonString(s.lastContact)},
                     {"sales", JsonObject({{"running", s.sales.running ? "true" : "false"},
                                           {"done", std::to_string(s.sales.done)},
                                           {"total", Number(s.sales.total)},
                                           {"totalEstimated", s.sales.totalEstimated ? "true" : "false"},
                                           {"secondsLeft", Number(s.sales.secondsLeft)},
                                           {"outbox", JsonString(s.outbox)},
                                           {"sent", std::to_string(s.salesSent)}})}});
}

std::string UtcNow(bool ms) {
  // One reading of the clock serves both the seconds and the milliseconds; two could fall on
  // either side of a full second.
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // Fills a tm of its own, where gmtime would use one shared by all threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (ms) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char frac[8];
    // Three digits with leading zeros: 7 ms gives ".007", where ".7" would read as 700 ms.
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(millis));
    out += frac;
  }
  return out + "Z";
}

}  // namespace ekvo::agent
