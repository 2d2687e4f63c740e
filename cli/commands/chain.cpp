// ekvo chain: the head office's side of a chain of shops on an MQTT broker
// (office/office.h): push a price list, show the registers' states,
// collect the sales. The command line and what it prints; the work is in
// office/.
#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/stop.h"
#include "ekvo/config.h"
#include "ekvo/language_format.h"
#include "goodsfile/text.h"
#include "office/office.h"
#include "office/store.h"

namespace ekvocli {

namespace {

namespace chain = ekvo::chain;

// Filled by the parser and read by RunPush. The parser lets shops and all stand together or both
// be missing; RunPush refuses both cases. An empty models means that the list is checked for the
// models the registers have reported.
struct PushArgs {
  std::string file;
  std::vector<std::string> shops;
  bool all = false;
  bool newShop = false;
  std::vector<std::string> models;
  ekvo::goods::Encoding encoding = ekvo::goods::Encoding::Auto;
};

struct WithdrawArgs {
  std::vector<std::string> shops;
};

struct StatusArgs {
  bool json = false;
};

// rest is a list so that RunRequest can tell a missing N from a given one. wait is in seconds; the
// parser holds it to 1 to 86400.
struct RequestArgs {
  std::string shop, reg, what;
  std::vector<std::string> rest;
  int wait = 600;
};

// The parser keeps since and all apart. With neither, the run writes the records that no earlier
// run wrote. An empty output means standard output, as does `-`.
struct SalesArgs {
  std::string since;
  bool all = false;
  std::string output;
};

// Prints the reason itself on either failure, so callers just return kUsage. A file that cannot be
// loaded is reported without the command's name, since the fault lies in the file as a whole;
// settings that do not suit the chain are reported under the name in what.
bool LoadSettings(const char* what, chain::Settings& settings) {
  ekvo::config::Config config;
  std::string why;
  if (!ekvo::config::LoadConfig(config, why)) {
    std::fprintf(stderr, "ekvo: bad configuration file: %s\n", why.c_str());
    return false;
  }
  if (!chain::SettingsFrom(config, settings, why)) {
    Fail(what, why);
    return false;
  }
  return true;
}

// What the broker holds about the shops: states, agents, price lists.
bool ReadBoard(chain::Office& office, chain::StatusBoard& board, std::string& why) {
  // The board both names the topics to read and takes the messages that arrive, so the two cannot
  // drift apart.
  return office.collect(board.filters(), [&](const ekvo::mqtt::Message& m) { board.take(m); }, why);
}

// Connects and reads what the broker holds about the shops; false, said,
// when it cannot.
bool Look(const char* what, chain::Office& office, chain::StatusBoard& board) {
  std::string why;
  // ReadBoard runs only after a successful connect, and either one leaves its reason in why.
  // RunSales is the caller that passes true to connect, for the session in which the broker queues
  // the sales.
  if (office.connect(false, why) && ReadBoard(office, board, why)) return true;
  Fail(what, why);
  return false;
}

// Checks in order of cost: the arguments, then the file, then the settings, and only then the
// broker, whose retained states tell which shops and models exist. Publishing starts when every
// check has passed, so a refused list leaves the broker as it was. Mistakes in the arguments or
// settings give kUsage, the rest kFailed.
int RunPush(const PushArgs& a) {
  // True when both or neither were given: `--all --shop s1` compares true with true, and no option
  // at all compares false with false. Exactly one of the two passes.
  if (a.all == !a.shops.empty()) {
    Fail("chain push", "say where the list goes: --shop S (one or more) or --all (the chain's list)");
    return kUsage;
  }
  // The name becomes one level of a topic, so a slash would publish to a different topic, and +
  // and # are MQTT's wildcards.
  for (const std::string& s : a.shops) {
    if (!ekvo::agent::IsTopicLevel(s)) {
      Fail("chain push", "\"" + s + "\" cannot be a shop's name (one topic level: no /, + or #)");
      return kUsage;
    }
  }
  // Refused here so that the RulesFor result dereferenced further down cannot be null for a model
  // given by hand.
  for (const std::string& m : a.models) {
    if (RulesFor(m) == nullptr) {
      Fail("chain push", fmt::format("unknown model \"{}\"", m));
      return kUsage;
    }
  }
  // Read before the broker is contacted, so an unreadable file fails without a connection. The
  // conversion below works on text in place; the checks, the version and the published bytes all
  // come from the converted text.
  std::string text, why;
  if (!ReadWholeFile(a.file, text, why)) {
    Fail("chain push", why);
    return kFailed;
  }
  // The shops get the list as UTF-8 text, whatever the file's encoding.
  if (!GoodsFileAsUtf8(text, a.encoding, why)) {
    Fail("chain push", fmt::format("{} refused, nothing was published (1 problem):\n  {}", a.file, why));
    return kFailed;
  }
  chain::Settings settings;
  if (!LoadSettings("chain push", settings)) return kUsage;
  chain::Office office(settings);
  // The registers the list goes to say their models: the list is checked
  // for each, as goods load checks it for its register.
  chain::StatusBoard board(office.topics());
  if (!Look("chain push", office, board)) return kFailed;
  // As sets, a model or shop named twice is checked once.
  std::set<std::string> models(a.models.begin(), a.models.end());
  const std::set<std::string> shops(a.shops.begin(), a.shops.end());
  // A shop the broker has never heard of is a misspelt one, unless the
  // office says it is new.
  if (!a.newShop) {
    // With --all the set of shops is empty, so nothing can be unknown and the check passes by
    // itself.
    const std::set<std::string> known = board.knownShops();
    std::vector<std::string> unknown;
    for (const std::string& s : shops)
      if (known.count(s) == 0) unknown.push_back(s);
    if (!unknown.empty()) {
      Fail("chain push", fmt::format("no agent of shop {} has ever been on the broker (known: {}); nothing was "
                                     "published. --new-shop publishes for a shop whose agent has not started yet",
                                     fmt::join(unknown, ", "), known.empty() ? "none" : fmt::format("{}", fmt::join(known, ", "))));
      office.close();
      return kFailed;
    }
  }
  for (const chain::RegisterLine& l : board.lines()) {
    // Models given with --model replace the reported ones instead of adding to them. A register
    // whose model has no rules is passed over, which again keeps RulesFor from returning null
    // below.
    if (a.models.empty() && (a.all || shops.count(l.shop) != 0) && RulesFor(l.model) != nullptr) models.insert(l.model);
  }
  // Every bad line of the file, and of every model it goes to besides.
  GoodsFile general = ReadGoodsFile(text, nullptr);
  // The list starts with the errors found without any model's rules. A model's pass finds those
  // again, so formErrors filters them out: with two models, a malformed line is listed once and
  // not three times, while a line that just one model refuses appears with that model's name after
  // it.
  std::vector<std::string> errors = general.errors;
  const std::set<std::string> formErrors(general.errors.begin(), general.errors.end());
  for (const std::string& m : models) {
    const ModelRules rules = FileRules(*RulesFor(m));
    for (const std::string& e : ReadGoodsFile(text, &rules).errors)
      if (formErrors.count(e) == 0) errors.push_back(e + " (model " + m + ")");
  }
  // Said only when there is no other error, since a file whose lines were all refused may have no
  // rows either.
  if (errors.empty() && general.rows.empty()) errors.push_back("the file has no articles");
  // A register that told its capacity would fail the list part-way.
  for (const std::string& e : chain::CapacityRefusals(
           board.lines(), [&](const std::string& shop) { return a.all || shops.count(shop) != 0; }, general))
    errors.push_back(e);
  // The errors of form, of each model and of capacity are printed together, so one run shows the
  // user everything there is to correct.
  if (!errors.empty()) {
    Fail("chain push", fmt::format("{} refused, nothing was published ({}):", a.file,
                                   Counted(static_cast<int64_t>(errors.size()), "problem", "problems")));
    for (const std::string& e : errors) std::fprintf(stderr, "  %s\n", e.c_str());
    return kFailed;
  }
  // Taken from the converted text, so the version belongs to the bytes that are published and not
  // to the file on disk.
  const std::string version = ekvo::agent::PriceListVersion(text);
  ekvo::mqtt::PublishOptions options;
  // QoS 1 has the broker acknowledge each list, and may deliver it more than once. Retained, the
  // list also reaches an agent that subscribes later. The version travels beside it as an MQTT 5
  // user property, so the payload stays a plain goods file.
  options.qos = 1;
  options.retain = true;
  options.userProperties = {{ekvo::agent::kVersionProperty, version}};
  std::vector<std::pair<std::string, std::string>> targets;  // what, topic
  if (a.all) {
    targets.emplace_back("the chain", office.topics().chainPrices());
  } else {
    for (const std::string& s : a.shops) targets.emplace_back("shop " + s, office.topics().shopPrices(s));
  }
  // Built once for all targets by a lambda called on the spot. Models 700.01 and 800.01 give
  // `checked for model 700.01, 800.01`; with no model to go by, the text says that only the form
  // was checked.
  const std::string checked = models.empty() ? "its form checked (no register has told its model yet)"
                                             : "checked for model " + [&] {
                                                 std::string list;
                                                 for (const std::string& m : models) list += (list.empty() ? "" : ", ") + m;
                                                 return list;
                                               }();
  // The targets are published one after another and each is printed once it has gone out. When one
  // fails, the lists before it stay published, and the lines printed so far show which they are.
  for (const auto& [whom, topic] : targets) {
    if (!office.publish(topic, text, options, why)) {
      Fail("chain push", why);
      return kFailed;
    }
    std::printf("%s: %s, version %s, published for %s (%s); %s\n", a.file.c_str(),
                Counted(static_cast<int64_t>(general.rows.size()), "article", "articles").c_str(), version.c_str(),
                whom.c_str(), topic.c_str(), checked.c_str());
  }
  // Such a shop gets this far only with --new-shop; without it, the check above has already
  // refused the list.
  const std::set<std::string> known = board.knownShops();
  for (const std::string& shop : a.shops) {
    if (known.count(shop) == 0)
      std::printf("note: no agent of shop %s has been on the broker yet; it takes the list when it connects\n",
                  shop.c_str());
  }
  if (a.all) {
    // The retained lists read before publishing show which shops the chain's new list will not
    // reach.
    for (const std::string& shop : board.shopsWithOwnList())
      std::printf("note: shop %s has a price list of its own, which wins there over the chain's\n", shop.c_str());
  }
  office.close();
  return 0;
}

// The price lists the broker keeps for the chain and for each shop.
int RunLists() {
  chain::Settings settings;
  if (!LoadSettings("chain lists", settings)) return kUsage;
  chain::Office office(settings);
  chain::StatusBoard board(office.topics());
  if (!Look("chain lists", office, board)) return kFailed;
  // The board already holds what was read, so the connection is not needed for the printing.
  office.close();
  const auto lists = board.priceLists();
  if (lists.empty()) {
    std::printf("no price list is published on %s\n", settings.connect.url.c_str());
    return 0;
  }
  std::printf("FOR        VERSION                                                           ARTICLES  BYTES\n");
  // An empty shop name marks the chain's own list.
  for (const chain::RetainedList& l : lists)
    std::printf("%-10s %-65s %8lld  %lld\n", l.shop.empty() ? "the chain" : ("shop " + l.shop).c_str(),
                l.version.c_str(), static_cast<long long>(l.articles), static_cast<long long>(l.bytes));
  return 0;
}

// Withdraws shops' own lists: an empty retained message, so that the
// chain's list applies there again.
int RunWithdraw(const WithdrawArgs& a) {
  // Names are checked before anything else, as in RunPush, since each one becomes part of the
  // topic to be emptied.
  for (const std::string& s : a.shops) {
    if (!ekvo::agent::IsTopicLevel(s)) {
      Fail("chain withdraw", "\"" + s + "\" cannot be a shop's name (one topic level: no /, + or #)");
      return kUsage;
    }
  }
  chain::Settings settings;
  if (!LoadSettings("chain withdraw", settings)) return kUsage;
  chain::Office office(settings);
  chain::StatusBoard board(office.topics());
  if (!Look("chain withdraw", office, board)) return kFailed;
  std::string why;
  const auto own = board.shopsWithOwnList();
  // All names are checked before the first list is withdrawn, so a misspelt second shop leaves the
  // first one's list in place.
  for (const std::string& s : a.shops) {
    if (std::find(own.begin(), own.end(), s) == own.end()) {
      Fail("chain withdraw", "shop " + s + " has no price list of its own; nothing was withdrawn");
      office.close();
      return kFailed;
    }
  }
  for (const std::string& s : a.shops) {
    // In MQTT a retained message with an empty payload makes the broker delete the one it holds
    // for that topic; it is not kept as an empty list.
    if (!office.publish(office.topics().shopPrices(s), "", ekvo::mqtt::AtLeastOnce(true), why)) {
      Fail("chain withdraw", why);
      office.close();
      return kFailed;
    }
    std::printf("shop %s: its own list withdrawn; the chain's list applies there again\n", s.c_str());
  }
  office.close();
  return 0;
}

int RunStatus(const StatusArgs& a) {
  chain::Settings settings;
  if (!LoadSettings("chain status", settings)) return kUsage;
  chain::Office office(settings);
  chain::StatusBoard board(office.topics());
  if (!Look("chain status", office, board)) return kFailed;
  office.close();
  const std::vector<chain::RegisterLine> lines = board.lines();
  // Tested before the empty case, so a script that asks for JSON gets JSON even when no register
  // has published a state, and not the sentence meant for people.
  if (a.json) {
    std::fputs(chain::StatusJson(lines).c_str(), stdout);
  } else if (lines.empty()) {
    std::printf("no register has published its state on %s yet\n", settings.connect.url.c_str());
  } else {
    std::fputs(chain::StatusTable(lines).c_str(), stdout);
  }
  return 0;
}

// Moves the queued records from the broker into the store, then writes the CSV from the store and
// not from the messages, so records collected by a run that failed later are still written by the
// next. The order is fixed: read the states, open the store's session, collect, select, write,
// mark as written, look for gaps. Any failure on the way ends the run before the records are
// marked.
int RunSales(const SalesArgs& a) {
  std::string since, why;
  // Checked before the store or the broker is touched. since stays empty when the option was not
  // given, and the selection below relies on that.
  if (!a.since.empty()) {
    const auto s = chain::SinceFrom(a.since, why);
    if (!s) {
      Fail("chain sales", "--since " + why);
      return kUsage;
    }
    since = *s;
  }
  chain::Settings settings;
  if (!LoadSettings("chain sales", settings)) return kUsage;
  chain::SalesStore store;
  // Opened before connecting, so a store that cannot be opened takes no record off the broker.
  if (!store.open(settings.store, why)) {
    Fail("chain sales", why);
    return kFailed;
  }
  // What the registers' states say the broker acknowledged, read before the
  // queue: every record up to there is in the queue or was taken before.
  std::vector<chain::SalesSent> told;
  {
    // A connection of its own, closed again before the one with the queue is opened.
    chain::Office look(settings);
    chain::StatusBoard board(look.topics());
    if (!Look("chain sales", look, board)) return kFailed;
    look.close();
    // A register that reported no outbox has nothing to compare with the store, so it is left out.
    for (const chain::RegisterLine& l : board.lines())
      if (!l.outbox.empty()) told.push_back({l.shop, l.reg, l.outbox, l.salesSent});
  }
  chain::Office office(settings);
  int64_t fresh = 0, repeats = 0, refused = 0;
  // Set by the receiver and read both by the stop condition of collect and after it.
  std::atomic<bool> storeFailed = false;
  // Each record is stored (its own transaction) before the broker is told
  // it came: a kill at any moment leaves it either stored or on the broker.
  office.setReceiver([&](const ekvo::mqtt::Message& m) {
    const auto parts = office.topics().parse(m.topic);
    // The returned value decides whether the broker is told that the message came. Messages of
    // another kind are accepted without being stored, so they do not come again.
    if (!parts || parts->kind != "sales") return true;
    chain::SalesRecord record;
    std::string bad;
    if (!chain::ParseSalesRecord(m.payload, parts->shop, parts->reg, record, bad)) {
      // An unreadable record is accepted as well: left unacknowledged, it would come back on later
      // runs. It is named on standard error and counted, and the count makes the exit status a
      // failure.
      ++refused;
      std::fprintf(stderr, "ekvo: chain sales: note: a record on %s is not kept: %s\n", m.topic.c_str(), bad.c_str());
      return true;
    }
    // Three outcomes: no value when the store failed, true for a new record, false for one it
    // already had.
    const auto added = store.add(record, bad);
    if (!added) {
      // Several messages may arrive before collect stops, so just the first failure is printed.
      // Returning false leaves the record on the broker for the next run.
      if (!storeFailed) Fail("chain sales", bad);
      storeFailed = true;
      return false;
    }
    ++(*added ? fresh : repeats);
    return true;
  });
  // The receiver must be set first, because a broker may send the queued messages as soon as the
  // session is resumed.
  if (!office.connect(true, why)) {
    Fail("chain sales", why);
    return kFailed;
  }
  // Without an earlier session nothing was queued for this client. That is normal on a first run,
  // so it is a note and the run goes on.
  if (!office.sessionPresent()) {
    std::fprintf(stderr,
                 "ekvo: chain sales: note: the broker had no session of %s: from now on it keeps the shops' sales "
                 "for it while it is away; records sent before are not among them\n",
                 settings.clientId.c_str());
  }
  // The callback is empty because the receiver set above does the work. The last argument ends the
  // wait early when the store fails or a stop signal has come.
  const bool collected = office.collect(
      {office.topics().allSales()}, [](const ekvo::mqtt::Message&) {}, why,
      [&] { return storeFailed || StopSignal() != 0; });
  office.close();
  // The receiver has already printed the reason.
  if (storeFailed) return kFailed;
  if (!collected) {
    // No CSV is written from a partial collection, but what was stored stays stored and is still
    // unwritten, so the next run includes it.
    Fail("chain sales", why + fmt::format(" ({} kept in the store; run again to get the rest and the CSV)",
                                          Counted(fresh, "new record", "new records")));
    return kFailed;
  }
  // The second argument limits the selection to records not yet written. It is true only when
  // neither option was given: --since makes since non-empty, and --all makes the other half false.
  const auto records = store.select(since, since.empty() && !a.all, why);
  if (!records) {
    Fail("chain sales", why);
    return kFailed;
  }
  const std::string csv = chain::SalesCsv(*records);
  if (a.output.empty() || a.output == "-") {
    // The output is buffered, so a full disk or a closed pipe may show up only at the flush; a
    // short write or a failed flush both count as failure.
    if (std::fwrite(csv.data(), 1, csv.size(), stdout) != csv.size() || std::fflush(stdout) != 0) {
      Fail("chain sales", "cannot write to standard output");
      return kFailed;
    }
  } else if (!WriteFileWhole(a.output, csv, why)) {
    Fail("chain sales", why);
    return kFailed;
  }
  // Marked only after the output has succeeded. A run that stops before this point writes the same
  // records again next time, so a record may be repeated in a CSV but is not lost from it.
  if (!store.markWritten(*records, why)) {
    Fail("chain sales", why);
    return kFailed;
  }
  // Compared after collecting, so records that arrived in this run do not count as missing.
  const auto missing = store.missing(told, why);
  if (!missing) {
    Fail("chain sales", why);
    return kFailed;
  }
  // A gap of one reads `record 1001`, a longer one `records 1001 to 1003`. Either way the
  // suggested command is `resend 1001`, since resend goes on from the number given; records the
  // store already has are dropped as repeats.
  for (const chain::MissingRecords& m : *missing) {
    const std::string which = m.from == m.to ? fmt::format("record {}", m.from)
                                             : fmt::format("records {} to {}", m.from, m.to);
    Fail("chain sales",
         fmt::format("{}/{}: {} never came (the broker dropped them: its queue for the office was full, or its "
                     "session was lost); the shop's outbox {} keeps them: ekvo chain request {} {} resend {}",
                     m.shop, m.reg, which, m.outbox, m.shop, m.reg, m.from));
  }
  // Goes to standard error so that it does not mix with a CSV on standard output.
  std::fprintf(stderr, "ekvo: chain sales: %s from the broker%s; %s written%s\n",
               Counted(fresh, "new record", "new records").c_str(),
               repeats > 0 ? fmt::format(" ({} dropped)", Counted(repeats, "repeat", "repeats")).c_str() : "",
               Counted(static_cast<int64_t>(records->size()), "record", "records").c_str(),
               a.output.empty() || a.output == "-" ? "" : (" to " + a.output).c_str());
  // Gaps and unreadable records give a failure status although the CSV has been written, so a
  // timer's log shows that something needs attention.
  return refused > 0 || !missing->empty() ? kFailed : 0;
}

// What `chain request` asks, as the register's process takes it.
const std::pair<const char*, const char*> kRequests[] = {
    {"sales", "sales now"}, {"sync", "sync now"}, {"check", "sync now"}, {"info", "info"},
    {"reports", "reports"}, {"resend", "resend"}};

// Turns the word typed into the request text the agent understands, sends it to one register and
// waits for the single answer. Everything that can be judged from the arguments is refused before
// the broker is contacted.
int RunRequest(const RequestArgs& a) {
  for (const std::string* name : {&a.shop, &a.reg}) {
    if (!ekvo::agent::IsTopicLevel(*name)) {
      Fail("chain request", "\"" + *name + "\" cannot be a shop's or a register's name (one topic level: no /, + or #)");
      return kUsage;
    }
  }
  std::string text;
  // text stays empty when no entry matches, which is how an unknown word is noticed. sync and
  // check map to the same request, so they differ in name only.
  for (const auto& [word, request] : kRequests)
    if (a.what == word) text = request;
  if (text.empty()) {
    Fail("chain request", "unknown request \"" + a.what + "\" (sales, sync, check, info, reports or resend N)");
    return kUsage;
  }
  if ((a.what == "resend") != (a.rest.size() == 1)) {
    Fail("chain request", a.what == "resend" ? "resend takes the number of the first record to send again"
                                             : "\"" + a.what + "\" takes nothing more");
    return kUsage;
  }
  // `resend` with 1001 goes out as `resend 1001`.
  if (a.what == "resend") text += " " + a.rest.front();
  chain::Settings settings;
  if (!LoadSettings("chain request", settings)) return kUsage;
  chain::Office office(settings);
  std::string why, answer;
  // The deadline is worked out only after connect has succeeded, so a slow connection does not use
  // up the seconds given with --wait.
  if (!office.connect(false, why) ||
      !office.request(a.shop, a.reg, text, ekvo::mqtt::Clock::now() + std::chrono::seconds(a.wait), answer, why)) {
    Fail("chain request", why);
    office.close();
    return kFailed;
  }
  office.close();
  // An error answer is printed too, and the status below follows from its first characters. The
  // test is on the exact text without spaces, so an agent that formatted its JSON differently
  // would be taken for a success.
  std::printf("%s\n", answer.c_str());
  // The agent answers a failure as {"error":{"code":N,"text":"..."}}.
  return answer.rfind("{\"error\":", 0) == 0 ? kFailed : 0;
}

// Shown by `ekvo chain --help`, and by lists and withdraw as well, which set no footer of their
// own and inherit the group's.
const char* const kChainHelp =
    "The head office of a chain of shops, on the chain's MQTT broker, where each shop runs\n"
    "'ekvo agent'. The [chain] section of the configuration file says how to reach it:\n"
    "\n"
    "  [chain]\n"
    "  broker = mqtts://broker.example:8883   ; or mqtt://HOST:PORT (no TLS: a test broker only)\n"
    "  credentials = /etc/ekvo/office.credentials   ; \"user = office\" and \"password = ...\" lines,\n"
    "                                         ; readable by this user only\n"
    "  logins = single                        ; per-client: chain sales logs in as office, bound to\n"
    "                                         ; client-id, the other commands as office/tools\n"
    "                                         ; (contrib/mosquitto/ekvo-broker-logins)\n"
    "  ca = /etc/ekvo/chain-ca.pem            ; the CA of the broker's certificate\n"
    "  cert = ... / key = ...                 ; a client certificate instead of (or with) a password\n"
    "  base = ekvo                            ; the base topic (default ekvo)\n"
    "  store = ~/chain/sales.db               ; the sales store (default\n"
    "                                         ; ${XDG_STATE_HOME:-~/.local/state}/ekvo/chain-sales.db)\n"
    "  client-id = ekvo-chain-office          ; the broker's session that queues the sales\n"
    "\n"
    "docs/CHAIN.md describes the topics, the messages and the broker's set-up.";

}  // namespace

// Builds the chain group and its six subcommands. Each one with options binds them to a shared
// argument struct, and the action given to tool.on holds a copy of the pointer, so the struct
// outlives this function and is filled by the time the action runs. All pass Registers::None,
// since they talk to the broker and not to a register on this machine.
void AddChainCommand(CLI::App& app, Tool& tool) {
  CLI::App* group = app.add_subcommand("chain", ekvo::tr("the head office of a chain of shops: price lists out, states and sales in"));
  // The group does nothing by itself: `ekvo chain` without a subcommand is refused by the parser.
  group->require_subcommand(1);
  // Set before the subcommands are added, because they copy the footer when they are created.
  group->footer(kChainHelp);

  auto push = std::make_shared<PushArgs>();
  CLI::App* p = group->add_subcommand("push", ekvo::tr("publishes a goods file as the price list of shops or of the whole chain"));
  p->add_option("FILE", push->file, "the goods file (CSV, as goods load takes it); - reads standard input")
      ->required();
  p->add_option("--shop", push->shops, "a shop the list is for (again for more shops); its own list wins over the "
                                       "chain's");
  p->add_flag("--all", push->all, "the chain's list, for every shop without a list of its own");
  p->add_flag("--new-shop", push->newShop, "publish for a shop whose agent has never been on the broker (otherwise "
                                           "refused as a misspelt shop)");
  p->add_option("--model", push->models,
                "check the file for this model (again for more); by default for the models the shops' "
                "registers report");
  AddEncodingOption(p, push->encoding);
  p->footer(
      "The whole file is checked first, as 'ekvo goods load' checks it: every bad line is named and\n"
      "nothing is published. A list longer than a register it goes to holds (the capacity its state\n"
      "reports; none on a 700.01 without capacity = in its shop's file) is refused the same way.\n"
      "Then it is published retained, so a shop's agent that connects later gets it too, and the\n"
      "command waits until the broker has taken it. Each register of those shops is then synced to it\n"
      "('ekvo chain status' shows how far); the same list twice sends nothing.\n"
      "\n"
      "Examples:\n"
      "  ekvo chain push prices.csv --all\n"
      "  ekvo chain push kyiv-prices.csv --shop s1 --shop s2");
  tool.on(p, [push] { return RunPush(*push); }, Registers::None);

  CLI::App* l = group->add_subcommand("lists", "the price lists the broker keeps: the chain's and each shop's own");
  tool.on(l, [] { return RunLists(); }, Registers::None);

  auto withdraw = std::make_shared<WithdrawArgs>();
  CLI::App* w = group->add_subcommand("withdraw", "withdraws shops' own price lists (the chain's applies there again)");
  // Required, so RunWithdraw can count on at least one shop.
  w->add_option("--shop", withdraw->shops, "the shop (again for more)")->required();
  tool.on(w, [withdraw] { return RunWithdraw(*withdraw); }, Registers::None);

  auto status = std::make_shared<StatusArgs>();
  CLI::App* s = group->add_subcommand("status", ekvo::tr("one line per register: online, price list, sync, last error"));
  s->add_flag("--json", status->json, "a JSON array of objects instead of the table");
  s->footer(
      "What the shops' agents last published (their retained states), and whether each register holds\n"
      "the price list meant for its shop: synced, behind (an older list, or a sync under way or failed)\n"
      "or no list. A shop whose agent is gone shows its registers as \"agent offline\".");
  tool.on(s, [status] { return RunStatus(*status); }, Registers::None);

  auto sales = std::make_shared<SalesArgs>();
  CLI::App* c = group->add_subcommand("sales", ekvo::tr("collects the shops' sales records into one CSV, each record once"));
  c->add_option("--since", sales->since, "the records read out at this UTC time or later (2026-12-15, "
                                         "2026-12-15T06:00), written before or not");
  c->add_flag("--all", sales->all, "every record in the store");
  c->add_option("-o,--output", sales->output, "the CSV file (written whole or not at all); standard output by "
                                              "default");
  c->footer(
      "Takes every record the broker has for the office into the sales store (a record that comes again\n"
      "is dropped by its id), then writes the records no earlier run wrote (or those of --since, or\n"
      "--all) as one CSV: shop, register, read_at, then the columns of 'ekvo goods list --csv --discounts',\n"
      "one line per article of each read-out.\n"
      "\n"
      "The broker keeps a session for the office (client-id) and queues the records while it is away:\n"
      "the first run opens it, and records from then on are kept. Run it often enough that the queue\n"
      "stays within the broker's max_queued_messages (docs/CHAIN.md), e.g. from a systemd timer.\n"
      "Exit status 1 when a record could not be read (it is named) or the broker went away.\n"
      "\n"
      "Examples:\n"
      "  ekvo chain sales -o today.csv\n"
      "  ekvo chain sales --since 2026-12-01 -o december.csv");
  // Placed after both options, because get_option throws for a name not yet added. The parser then
  // refuses the pair, so RunSales need not check it.
  c->get_option("--since")->excludes(c->get_option("--all"));

  auto request = std::make_shared<RequestArgs>();
  CLI::App* r = group->add_subcommand("request", "asks one register of a shop and prints its answer");
  r->add_option("SHOP", request->shop, "the shop")->required();
  r->add_option("REGISTER", request->reg, "the register's name in the shop's configuration")->required();
  r->add_option("WHAT", request->what, "sales, sync, check, info, reports, or resend N")->required();
  // Not required by the parser, because only resend takes it; RunRequest refuses a resend without
  // it.
  r->add_option("N", request->rest, "resend: the number of the first record to send again");
  r->add_option("--wait", request->wait, "how many seconds to wait for the answer (default 600: a read-out of a "
                                         "large goods base at a slow line takes minutes)")
      ->check(CLI::Range(1, 86400));
  r->footer(
      "sales: a sales read-out now (the record also goes to the office's queue, as the scheduled ones);\n"
      "sync, check: the shop's price list synced now (the sync reads a sample back first and sends\n"
      "only what differs, so it is the check too); info, reports: what 'ekvo info --json' and\n"
      "'ekvo reports --json' print; resend N: the register's records from number N on, from the shop's outbox, again\n"
      "to the office's queue (what 'ekvo chain sales' names as never come). Prints the answer (JSON);\n"
      "exit status 1 when the register answered with an error or nothing came in time.\n"
      "\n"
      "Examples:\n"
      "  ekvo chain request s1 front sales\n"
      "  ekvo chain request s1 front resend 1001");
  tool.on(r, [request] { return RunRequest(*request); }, Registers::None);
  tool.on(c, [sales] { return RunSales(*sales); }, Registers::None);
}

}  // namespace ekvocli
