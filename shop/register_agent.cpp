// One register's process of the agent.
//
// Two threads: this one takes what the broker sends (price lists, requests,
// acknowledgements, the connection coming and going) and keeps the time
// (the sales schedule, a retry after a failure); a worker runs the jobs on
// the register one after the other (a sync, a sales read-out, a request),
// each with a session of its own that it closes when done. Both share the
// state under one lock; the state is published retained whenever it
// changes (progress at most a few times a second).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cli/format.h"
#include "goods/journal.h"
#include "goods/link.h"
#include "goods/stop.h"
#include "goods/sync.h"
#include "goodsfile/goods_file.h"
#include "mqtt/topics.h"
#include "shop/agent.h"
#include "shop/page/page.h"
#include "shop/store.h"
#include "shop/subprocess.h"

namespace ekvo::agent {

namespace g = ::ekvo::goods;
namespace cli = ::ekvocli;
using Clock = std::chrono::steady_clock;

namespace {

// The session variables of the caller must not choose another register for
// the tool run on a request's behalf.
const std::vector<std::string> kSessionVariables = {"EKVO_PORT", "EKVO_RATE", "EKVO_MODEL", "EKVO_VERSION",
                                                    "EKVO_REGISTER"};

// How often the state is published while a sync reports progress.
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// How long the last state and the acknowledgements may take at the end.
constexpr auto kGoodbyeBound = std::chrono::seconds(5);

std::string ErrorJson(int code, const std::string& text) {
  return cli::JsonObject({{"error", cli::JsonObject({{"code", std::to_string(code)}, {"text", cli::JsonString(text)}})}});
}

// The first lines of a tool's standard error, for an answer.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

int64_t EpochNow() { return static_cast<int64_t>(std::time(nullptr)); }

struct PriceList {
  std::string payload;
  std::string version;
};

struct Job {
  enum class Kind { Probe, Sync, Sales, Tool } kind = Kind::Probe;
  PriceList list;                 // Sync
  bool forced = false;            // Sync: asked for ("sync now")
  bool scheduled = false;         // Sales: the schedule's
  std::vector<std::string> tool;  // Tool: the command after "ekvo -r R"
  // Who asked, when a request did: the answer goes there.
  std::string responseTopic;
  std::string correlation;
  bool hasCorrelation = false;
};

Job MakeJob(Job::Kind kind) {
  Job job;
  job.kind = kind;
  return job;
}

class RegisterAgent : public g::SyncObserver {
 public:
  RegisterAgent(const Settings& settings, const RegisterSetup& reg, const std::string& self)
      : settings_(settings), reg_(reg), self_(self), topics_(settings.base) {}

  int run();

 private:
  // ---- the broker's side (this thread)
  void handle(const mqtt::Event& e);
  void onMessage(const mqtt::Message& m);
  void onRequest(const mqtt::Message& m);
  void answer(const std::string& topic, const std::string& correlation, bool hasCorrelation,
              const std::string& payload);
  // Under lock_: starts a sync when the register does not hold the list it
  // should and nothing keeps it from trying.
  void considerSync();
  void queue(Job job);  // under lock_
  // Publishes the state as it is now (under lock_).
  void publishState();
  // Publishes the outbox's records not under way (under lock_).
  void flushOutbox();
  bool send(const OutboxRecord& record);  // under lock_; false (logged) when it cannot be queued
  void remember();  // under lock_
  // The shop's page (under lock_): the state for it, its tasks taken, a
  // task's outcome written back.
  void putPageState();
  void takePageTasks();
  void endPageTask(const std::string& topic, const std::string& payload);

  // ---- the register's side (the worker)
  void work();
  void runJob(const Job& job);
  // Reads the register's identity and flags into the state; false when it
  // did not answer (the state says so).
  bool probe(std::string& failure);
  void doSync(const Job& job);
  void doSales(const Job& job);
  void doTool(const Job& job);

  // The sync's observer.
  void begin(g::SyncStage stage) override;
  void progress(int64_t done, std::optional<int64_t> total) override;
  void note(const std::string& text) override;

  void log(const std::string& text) const {
    std::fprintf(stderr, "ekvo agent: %s: %s\n", reg_.name.c_str(), text.c_str());
  }

  const Settings& settings_;
  RegisterSetup reg_;
  std::string self_;
  Topics topics_;
  mqtt::Client client_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<PageStore> page_;  // when the shop has a page

  std::mutex lock_;
  std::condition_variable jobsChanged_;
  std::deque<Job> jobs_;
  bool working_ = false;  // a job is under way
  bool quitting_ = false;
  bool connected_ = false;
  RegisterState state_;
  int64_t salesEpoch_ = 0;
  std::optional<PriceList> chainList_, shopList_;
  bool syncQueued_ = false;
  bool proved_ = false;         // a sync of this run found the register holding state_.priceList
  std::string refused_;         // the version of a list refused as malformed
  std::string failedVersion_;   // the list whose sync failed, tried again at retryAt_
  Clock::time_point retryAt_{};
  Clock::time_point nextCheck_{};  // the schedule's next check
  bool probeQueued_ = false;
  bool salesQueued_ = false;  // a scheduled read-out waits or runs
  std::map<int, std::string> inflight_;  // message id -> record id, until acknowledged
  std::set<std::string> inflightIds_;
  Clock::time_point lastProgress_{};
};

int RegisterAgent::run() {
  // The supervisor's end is this process's end.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;
  try {
    store_ = std::make_unique<Store>(settings_.folder + "/agent.db");
    if (!settings_.page.host.empty()) {
      page_ = std::make_unique<PageStore>(settings_.folder + "/agent.db");
      page_->abandon(reg_.name, "the register's process ended during the task; it was started again");
    }
  } catch (const StoreError& e) {
    log(e.what());
    return 1;
  }
  {
    std::lock_guard lock(lock_);
    if (auto m = store_->recall(reg_.name)) {
      state_ = m->state;
      salesEpoch_ = m->salesEpoch;
    }
    state_.shop = settings_.shop;
    state_.reg = reg_.name;
    state_.model = reg_.model;
    state_.online = false;
    try {
      state_.outbox = store_->outboxId();
      state_.salesSent = store_->acknowledged(reg_.name);
    } catch (const StoreError& e) {
      log(e.what());
      return 1;
    }
    // The first run starts the schedule from now, not from the epoch.
    if (salesEpoch_ == 0) {
      salesEpoch_ = EpochNow();
      remember();
    }
    putPageState();
  }
  mqtt::ConnectOptions options = settings_.connect;
  options.clientId = "ekvo-agent/" + settings_.shop + "/" + reg_.name;
  options.cleanStart = true;
  std::string why;
  if (settings_.broker() && !client_.start(options, why)) {
    log(why);
    return 1;
  }
  std::thread worker([this] { work(); });
  {
    std::lock_guard lock(lock_);
    probeQueued_ = true;
    queue(MakeJob(Job::Kind::Probe));
  }
  while (g::StopSignal() == 0) {
    auto deadline = Clock::now() + std::chrono::milliseconds(250);
    if (auto e = client_.next(deadline)) handle(*e);
    std::lock_guard lock(lock_);
    takePageTasks();
    const int64_t due = NextSalesTime(settings_.salesTimes, salesEpoch_);
    if (due != 0 && EpochNow() >= due && !salesQueued_) {
      // A read-out is due (or was missed while the agent was not running).
      salesQueued_ = true;
      Job job = MakeJob(Job::Kind::Sales);
      job.scheduled = true;
      queue(std::move(job));
    }
    // Each register is checked every so often: what it holds may have
    // changed behind the agent's back (emptied, another program).
    if (settings_.checkSeconds > 0 && Clock::now() >= nextCheck_) {
      if (nextCheck_ != Clock::time_point{} && state_.online) {
        proved_ = false;
        considerSync();
      }
      nextCheck_ = Clock::now() + std::chrono::seconds(settings_.checkSeconds);
    }
    // A register that does not answer, or a sync that failed, is tried
    // again after the retry pause.
    if ((!failedVersion_.empty() || !state_.online) && !probeQueued_ && Clock::now() >= retryAt_) {
      probeQueued_ = true;
      retryAt_ = Clock::now() + std::chrono::seconds(settings_.retrySeconds);
      queue(MakeJob(Job::Kind::Probe));
    }
  }
  log(fmt::format("stopping ({})", g::StopSignalName()));
  {
    std::lock_guard lock(lock_);
    quitting_ = true;
    jobs_.clear();
  }
  jobsChanged_.notify_all();
  worker.join();
  // The last state, acknowledged, before the connection ends.
  std::optional<int> last;
  {
    std::lock_guard lock(lock_);
    remember();
    if (connected_) {
      last = client_.publish(topics_.state(settings_.shop, reg_.name), StateJson(state_), mqtt::AtLeastOnce(true),
                             why);
    }
  }
  if (last) client_.waitPublished(*last, Clock::now() + kGoodbyeBound, why);
  client_.stop();
  return 0;
}

void RegisterAgent::handle(const mqtt::Event& e) {
  using K = mqtt::Event::Kind;
  switch (e.kind) {
    case K::Connected: {
      std::string why;
      // The shop's own list first: the broker sends the retained messages of
      // each subscription in the order it takes them, so when the shop has a
      // list of its own it is here before the chain's, and the chain's is
      // never programmed on the way.
      for (const std::string& t : {topics_.shopPrices(settings_.shop), topics_.chainPrices(),
                                   topics_.request(settings_.shop, reg_.name)}) {
        if (!client_.subscribe(t, 1, why)) log(why);
      }
      std::lock_guard lock(lock_);
      if (!connected_) log("connected to the broker " + settings_.connect.url);
      connected_ = true;
      publishState();
      // A record published on an earlier connection and not acknowledged
      // is sent again by the MQTT client itself (it keeps QoS 1 messages
      // until their PUBACK); only the outbox's others go now: those of an
      // earlier run, and those kept while the connection was down.
      flushOutbox();
      break;
    }
    case K::Refused:
    case K::Disconnected: {
      std::lock_guard lock(lock_);
      if (connected_ || e.kind == K::Refused) log(e.text);
      connected_ = false;
      break;
    }
    case K::Published: {
      std::lock_guard lock(lock_);
      const auto found = inflight_.find(e.mid);
      if (found == inflight_.end()) break;
      if (e.reason >= 128) {
        log("the broker refused sales record " + found->second + ": " + e.text);
      } else {
        try {
          store_->sent(found->second);
          // The state tells the office how far the broker has every record.
          const int64_t sent = store_->acknowledged(reg_.name);
          if (sent != state_.salesSent) {
            state_.salesSent = sent;
            publishState();
          }
        } catch (const StoreError& x) {
          log(x.what());
        }
      }
      inflightIds_.erase(found->second);
      inflight_.erase(found);
      break;
    }
    case K::Subscribed:
      if (e.reason >= 128) log(e.text);
      break;
    case K::Message:
      onMessage(e.message);
      break;
  }
}

void RegisterAgent::onMessage(const mqtt::Message& m) {
  const auto parts = topics_.parse(m.topic);
  if (!parts) return;
  if (parts->kind == "request") {
    if (parts->shop == settings_.shop && parts->reg == reg_.name) onRequest(m);
    return;
  }
  if (parts->kind != "prices") return;
  // Another shop's list is never taken (the broker should not even send it).
  if (!parts->shop.empty() && parts->shop != settings_.shop) return;
  std::optional<PriceList> list;
  // An empty retained message removes the list.
  if (!m.payload.empty()) list = PriceList{m.payload, PriceListVersion(m.payload)};
  std::lock_guard lock(lock_);
  (parts->shop.empty() ? chainList_ : shopList_) = list;
  considerSync();
}

// A request is a word or two and a key sequence: anything longer is no request.
constexpr size_t kRequestMax = 1024;

void RegisterAgent::onRequest(const mqtt::Message& m) {
  const std::string reply = topics_.replyPrefix(settings_.shop);
  if (m.responseTopic.rfind(reply, 0) != 0 || m.responseTopic.size() == reply.size()) {
    log("a request without a response topic under " + reply + " is ignored");
    return;
  }
  Job job;
  job.responseTopic = m.responseTopic;
  job.correlation = m.correlation;
  job.hasCorrelation = m.hasCorrelation;
  const std::string text = m.payload;
  const bool writes =
      std::find(settings_.writes.begin(), settings_.writes.end(), reg_.name) != settings_.writes.end();
  if (text == "info") {
    job.kind = Job::Kind::Tool;
    job.tool = {"info", "--json"};
  } else if (text == "reports") {
    job.kind = Job::Kind::Tool;
    job.tool = {"reports", "--json"};
  } else if (text == "sales now") {
    job.kind = Job::Kind::Sales;
  } else if (text.rfind("resend ", 0) == 0 && text.size() < 32) {
    // The office misses records from a number on: the outbox has them.
    const auto from = g::ParseScaled(text.substr(7), 0, false);
    if (!from || *from < 1) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation,
             ErrorJson(2, "\"" + text + "\": resend takes the number of a record (1 or more)"));
      return;
    }
    std::lock_guard lock(lock_);
    std::vector<OutboxRecord> records;
    try {
      records = store_->from(reg_.name, *from);
    } catch (const StoreError& e) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation, ErrorJson(1, e.what()));
      return;
    }
    int64_t resent = 0;
    for (const OutboxRecord& r : records) resent += send(r) ? 1 : 0;
    log(fmt::format("{} sent again from number {} on (asked for)", resent, *from));
    answer(job.responseTopic, job.correlation, job.hasCorrelation,
           cli::JsonObject({{"resent", std::to_string(resent)}, {"from", std::to_string(*from)},
                            {"outbox", cli::JsonString(state_.outbox)}}));
    return;
  } else if (text == "sync now") {
    std::lock_guard lock(lock_);
    const std::optional<PriceList>& wanted = shopList_ ? shopList_ : chainList_;
    if (!wanted) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation,
             ErrorJson(1, "no price list has been published for shop " + settings_.shop));
      return;
    }
    job.kind = Job::Kind::Sync;
    job.forced = true;
    job.list = *wanted;
    syncQueued_ = true;
    queue(std::move(job));
    return;
  } else if (text.size() > kRequestMax) {
    answer(job.responseTopic, job.correlation, job.hasCorrelation,
           ErrorJson(2, "a request of " + std::to_string(text.size()) + " bytes is too long (at most " +
                            std::to_string(kRequestMax) + ")"));
    return;
  } else if (text == "delete goods" || text.rfind("key ", 0) == 0) {
    if (!writes) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation,
             ErrorJson(2, "\"" + g::Clipped(text) + "\" is not enabled for register " + reg_.name +
                              " (the shop's [agent] writes = names the registers that take it)"));
      return;
    }
    job.kind = Job::Kind::Tool;
    job.tool = text == "delete goods" ? std::vector<std::string>{"goods", "delete", "--yes"}
                                      : std::vector<std::string>{"key", text.substr(4)};
  } else {
    answer(job.responseTopic, job.correlation, job.hasCorrelation,
           ErrorJson(2, "unknown request \"" + g::Clipped(text) +
                            "\" (the requests: info, reports, sync now, sales now, resend N" +
                            (writes ? ", delete goods, key TEXT)" : ")")));
    return;
  }
  std::lock_guard lock(lock_);
  queue(std::move(job));
}

void RegisterAgent::answer(const std::string& topic, const std::string& correlation, bool hasCorrelation,
                           const std::string& payload) {
  if (topic.rfind(kPageReply, 0) == 0) {
    endPageTask(topic, payload);
    return;
  }
  mqtt::PublishOptions o;
  o.qos = 1;
  if (hasCorrelation) o.correlation = correlation;
  std::string why;
  if (!client_.publish(topic, payload, o, why)) log(why);
}

void RegisterAgent::considerSync() {
  if (syncQueued_ || quitting_) return;
  const std::optional<PriceList>& wanted = shopList_ ? shopList_ : chainList_;
  if (!wanted) return;
  // Held already: nothing to send. What an earlier run recorded is proved
  // once by a sync (which sends nothing when it holds): the register may
  // have been written to while the agent was not running.
  if (wanted->version == state_.priceList && proved_) return;
  if (wanted->version == refused_) return;          // malformed: waits for another list
  if (wanted->version == failedVersion_ && Clock::now() < retryAt_) return;
  Job job;
  job.kind = Job::Kind::Sync;
  job.list = *wanted;
  syncQueued_ = true;
  queue(std::move(job));
}

void RegisterAgent::queue(Job job) {
  jobs_.push_back(std::move(job));
  jobsChanged_.notify_all();
}

void RegisterAgent::publishState() {
  putPageState();
  if (!connected_) return;
  std::string why;
  if (!client_.publish(topics_.state(settings_.shop, reg_.name), StateJson(state_), mqtt::AtLeastOnce(true),
                       why)) {
    log(why);
  }
}

void RegisterAgent::flushOutbox() {
  if (!connected_) return;
  std::vector<OutboxRecord> records;
  try {
    records = store_->unsent(reg_.name);
  } catch (const StoreError& e) {
    log(e.what());
    return;
  }
  for (const OutboxRecord& r : records) {
    if (inflightIds_.count(r.id) == 0 && !send(r)) return;
  }
}

bool RegisterAgent::send(const OutboxRecord& r) {
  std::string why;
  const auto mid = client_.publish(r.topic, r.payload, mqtt::AtLeastOnce(), why);
  if (!mid) {
    log(why);
    return false;
  }
  inflight_[*mid] = r.id;
  inflightIds_.insert(r.id);
  return true;
}

void RegisterAgent::remember() {
  try {
    store_->remember(reg_.name, state_, salesEpoch_);
  } catch (const StoreError& e) {
    log(e.what());
  }
}

// ---- the shop's page

void RegisterAgent::putPageState() {
  if (!page_) return;
  try {
    page_->putState(reg_.name, StateJson(state_));
  } catch (const StoreError& e) {
    log(e.what());
  }
}

void RegisterAgent::takePageTasks() {
  if (!page_ || quitting_) return;
  std::vector<PageTask> tasks;
  try {
    tasks = page_->take(reg_.name);
  } catch (const StoreError& e) {
    log(e.what());
    return;
  }
  for (const PageTask& t : tasks) {
    Job job;
    job.responseTopic = kPageReply + std::to_string(t.id);
    if (t.kind == "sales") {
      job.kind = Job::Kind::Sales;
      queue(std::move(job));
      continue;
    }
    const std::optional<PriceList>& wanted = shopList_ ? shopList_ : chainList_;
    if (t.body.empty() && !wanted) {
      endPageTask(job.responseTopic,
                  ErrorJson(1, "no price list has been published for shop " + settings_.shop +
                                   ": send a goods file to sync"));
      continue;
    }
    const PriceList list = t.body.empty() ? *wanted : PriceList{t.body, PriceListVersion(t.body)};
    // The registers follow the list published for the shop: another file
    // would be undone by it at once.
    if (wanted && list.version != wanted->version) {
      endPageTask(job.responseTopic,
                  ErrorJson(1, "the registers of shop " + settings_.shop + " follow the price list published for "
                                   "it (" + wanted->version.substr(0, 12) +
                                   "): sync without a file, or publish this one"));
      continue;
    }
    job.kind = Job::Kind::Sync;
    job.forced = true;
    job.list = list;
    syncQueued_ = true;
    queue(std::move(job));
  }
}

void RegisterAgent::endPageTask(const std::string& topic, const std::string& payload) {
  if (!page_) return;
  try {
    page_->finish(std::stoll(topic.substr(std::string(kPageReply).size())), payload.rfind("{\"error\":", 0) != 0,
                  payload);
  } catch (const StoreError& e) {
    log(e.what());
  }
}

// ---- the worker

void RegisterAgent::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(lock_);
      jobsChanged_.wait(lock, [this] { return quitting_ || !jobs_.empty(); });
      if (quitting_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      working_ = true;
    }
    runJob(job);
    std::lock_guard lock(lock_);
    working_ = false;
    if (job.kind == Job::Kind::Sync) syncQueued_ = false;
    if (job.kind == Job::Kind::Probe) probeQueued_ = false;
    // A list that came while the register was busy is taken now.
    considerSync();
  }
}

void RegisterAgent::runJob(const Job& job) {
  switch (job.kind) {
    case Job::Kind::Probe: {
      std::string failure;
      probe(failure);
      std::lock_guard lock(lock_);
      // The register answers (again): the failed list may be tried now.
      if (state_.online) failedVersion_.clear();
      publishState();
      break;
    }
    case Job::Kind::Sync:
      doSync(job);
      break;
    case Job::Kind::Sales:
      doSales(job);
      break;
    case Job::Kind::Tool:
      doTool(job);
      break;
  }
}

bool RegisterAgent::probe(std::string& failure) {
  g::SessionOptions so;
  so.port = reg_.port;
  so.rate = reg_.rate;
  so.model = reg_.model;
  so.version = reg_.version;
  g::RegisterInfo info;
  bool ok = false;
  {
    g::LinkSession session;
    if (!session.open(so)) {
      failure = session.openFailure();
    } else {
      std::vector<std::string> failures;
      ok = g::ReadInfo(info, failures);
      if (!ok) failure = failures.empty() ? session.error().summary() : failures.back();
    }
  }
  std::lock_guard lock(lock_);
  const bool was = state_.online;
  state_.online = ok;
  // The line came back, or another register (or the same one started
  // again with another identity) answers: what it holds is known no more
  // until a sync's read-back has looked.
  if (ok && (!was || (!state_.factoryNumber.empty() && info.factoryNumber != state_.factoryNumber))) proved_ = false;
  if (ok) {
    state_.firmware = info.modelVers;
    state_.factoryNumber = info.factoryNumber;
    state_.zReport = info.reports;
    if (!was) log("the register answers (factory number " + info.factoryNumber + ")");
  } else {
    state_.lastError = failure;
    if (was || !state_.lastError.empty()) log("the register does not answer: " + failure);
    remember();
  }
  return ok;
}

void RegisterAgent::begin(g::SyncStage stage) {
  std::lock_guard lock(lock_);
  state_.sync.stage = stage == g::SyncStage::ReadBack ? "read back" : stage == g::SyncStage::Send ? "send" : "prune";
  state_.sync.done = 0;
  state_.sync.total.reset();
  lastProgress_ = Clock::now();
  publishState();
}

void RegisterAgent::progress(int64_t done, std::optional<int64_t> total) {
  std::lock_guard lock(lock_);
  state_.sync.done = done;
  state_.sync.total = total;
  if (Clock::now() - lastProgress_ < kProgressEvery && !(total && done == *total)) return;
  lastProgress_ = Clock::now();
  publishState();
}

void RegisterAgent::note(const std::string& text) { log("sync: note: " + text); }

void RegisterAgent::doSync(const Job& job) {
  const std::string version = job.list.version;
  auto finish = [&](const std::string& outcome, const std::string& error, bool refused,
                    const g::SyncResult* r = nullptr) {
    std::lock_guard lock(lock_);
    state_.sync.state = outcome;
    state_.sync.stage.clear();
    state_.sync.error = error;
    if (r != nullptr) state_.sync.leftovers = std::max<int64_t>(r->gone - r->pruned, 0);
    if (outcome == "partial") {
      // Part of the list is on the register, part of the one before: it
      // holds neither.
      state_.sync.done = r->sent;
      state_.sync.total = r->toSend;
      state_.priceList.clear();
      proved_ = false;
    }
    if (outcome == "failed" || outcome == "partial") {
      state_.lastError = error;
      if (refused) {
        refused_ = version;
      } else {
        failedVersion_ = version;
        retryAt_ = Clock::now() + std::chrono::seconds(settings_.retrySeconds);
      }
      log("sync of list " + version.substr(0, 12) + " failed: " + error);
    } else {
      state_.priceList = version;
      proved_ = true;
      state_.lastSync = UtcNow();
      state_.lastCheck = state_.lastSync;
      state_.online = true;
      failedVersion_.clear();
      log("sync of list " + version.substr(0, 12) + ": " + outcome);
    }
    remember();
    publishState();
    if (!job.responseTopic.empty()) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation,
             outcome == "failed" || outcome == "partial" ? ErrorJson(1, error) : StateJson(state_));
    }
  };
  {
    std::lock_guard lock(lock_);
    state_.sync = SyncState{};
    state_.sync.state = "running";
    state_.sync.version = version;
    publishState();
  }
  const g::ModelRules* known = g::RulesFor(reg_.model);
  if (known == nullptr) {
    finish("failed", "unknown model \"" + reg_.model + "\"", true);
    return;
  }
  // The whole list is checked before anything is sent, as goods sync does.
  g::ModelRules rules = g::FileRules(*known);
  g::GoodsFile file = g::ReadGoodsFile(job.list.payload, &rules, g::NameKeys::Refuse);
  auto refusal = [&] {
    std::string text = fmt::format("the price list was refused, nothing was sent ({} {}):",
                                   file.errors.size(), file.errors.size() == 1 ? "problem" : "problems");
    for (const std::string& e : file.errors) text += "\n  " + e;
    return text;
  };
  if (!file.errors.empty()) {
    finish("failed", refusal(), true);
    return;
  }
  std::unique_ptr<g::Journal> journal;
  try {
    journal = std::make_unique<g::Journal>(g::DefaultJournalPath());
  } catch (const g::JournalError& e) {
    finish("failed", e.what(), false);
    return;
  }
  g::SyncResult r;
  {
    g::LinkSession session;
    g::SessionOptions so;
    so.port = reg_.port;
    so.rate = reg_.rate;
    so.model = reg_.model;
    so.version = reg_.version;
    if (!session.open(so)) {
      {
        std::lock_guard lock(lock_);
        state_.online = false;
      }
      finish("failed", session.openFailure(), false);
      return;
    }
    if (!g::CheckCodesOfRegister(job.list.payload, g::NameKeys::Refuse, *known, rules, file)) {
      finish("failed", refusal(), true);
      return;
    }
    g::SyncOptions options;
    options.probeTotal = true;
    options.prune = settings_.prune && g::EmptiesOneArticle(rules);
    r = g::SyncGoods(session, *journal, file, options, *this);
  }
  if (r.ok) {
    finish(r.sent + r.pruned > 0 ? "sent" : "unchanged", "", false, &r);
    if (r.gone > r.pruned)
      log(fmt::format("the register holds {} articles the list does not have{}", r.gone - r.pruned,
                      settings_.prune ? " (this model cannot empty one article)" : " ([agent] prune = yes empties them)"));
    return;
  }
  std::string error = r.failure;
  if (!r.advice.empty()) error += "\n" + r.advice;
  if (!r.stopped) {
    // Whether the register still answers, for the state.
    std::string why;
    probe(why);
  }
  finish(r.sent > 0 ? "partial" : "failed", error, false, &r);
}

void RegisterAgent::doSales(const Job& job) {
  auto failed = [&](const std::string& why) {
    std::lock_guard lock(lock_);
    if (job.scheduled) {
      // The register keeps its counters: the next read-out has them all.
      salesEpoch_ = EpochNow();
      salesQueued_ = false;
    }
    state_.lastError = "sales read-out failed: " + why;
    log(state_.lastError);
    remember();
    publishState();
    if (!job.responseTopic.empty()) answer(job.responseTopic, job.correlation, job.hasCorrelation, ErrorJson(1, why));
  };
  const g::ModelRules* rules = g::RulesFor(reg_.model);
  g::SessionOptions so;
  so.port = reg_.port;
  so.rate = reg_.rate;
  so.model = reg_.model;
  so.version = reg_.version;
  g::RegisterInfo info;
  g::WalkResult walk;
  const std::string readAt = UtcNow(true);
  {
    g::LinkSession session;
    if (!session.open(so)) {
      failed(session.openFailure());
      return;
    }
    std::vector<std::string> failures;
    if (!g::ReadInfo(info, failures)) {
      {
        std::lock_guard lock(lock_);
        state_.online = false;
      }
      failed(failures.empty() ? session.error().summary() : failures.back());
      return;
    }
    g::WalkOptions options;
    walk = g::WalkGoods(session, options, {});
  }
  if (!walk.ok) {
    failed(walk.failure);
    return;
  }
  std::string articles = cli::GoodsJson(walk.rows, walk.withDiscounts, rules);
  while (!articles.empty() && articles.back() == '\n') articles.pop_back();
  OutboxRecord record;
  record.id = settings_.shop + "/" + reg_.name + "/" + info.factoryNumber + "/" + readAt;
  record.topic = topics_.sales(settings_.shop, reg_.name);
  std::lock_guard lock(lock_);
  try {
    // Only this process numbers this register's records.
    record.seq = store_->nextSeq(reg_.name);
    record.payload = cli::JsonObject({{"id", cli::JsonString(record.id)},
                                      {"seq", std::to_string(record.seq)},
                                      {"outbox", cli::JsonString(state_.outbox)},
                                      {"shop", cli::JsonString(settings_.shop)},
                                      {"register", cli::JsonString(reg_.name)},
                                      {"model", cli::JsonString(reg_.model)},
                                      {"factoryNumber", cli::JsonString(info.factoryNumber)},
                                      {"readAt", cli::JsonString(readAt)},
                                      {"articles", articles}});
    store_->keep(reg_.name, record);
  } catch (const StoreError& e) {
    if (job.scheduled) salesQueued_ = false;
    state_.lastError = e.what();
    log(e.what());
    publishState();
    if (!job.responseTopic.empty()) answer(job.responseTopic, job.correlation, job.hasCorrelation, ErrorJson(1, e.what()));
    return;
  }
  state_.online = true;
  state_.firmware = info.modelVers;
  state_.factoryNumber = info.factoryNumber;
  state_.zReport = info.reports;
  state_.lastSales = readAt;
  if (job.scheduled) {
    salesEpoch_ = EpochNow();
    salesQueued_ = false;
  }
  remember();
  publishState();
  flushOutbox();
  log("sales read out: " + record.id + " (" + std::to_string(walk.rows.size()) + " articles)");
  if (!job.responseTopic.empty()) answer(job.responseTopic, job.correlation, job.hasCorrelation, record.payload);
}

void RegisterAgent::doTool(const Job& job) {
  std::vector<std::string> args = {self_, "-r", reg_.name};
  args.insert(args.end(), job.tool.begin(), job.tool.end());
  const ProgramOutcome o = RunCaptured(args, kSessionVariables);
  std::string payload;
  if (o.status == 0) {
    payload = Trimmed(o.out);
    // A command that prints text, not JSON (goods delete, key): its lines.
    if (payload.empty() || (payload[0] != '{' && payload[0] != '[')) {
      payload = cli::JsonObject({{"ok", "true"}, {"output", cli::JsonString(payload)}});
    }
  } else {
    payload = ErrorJson(o.status, Trimmed(o.err));
  }
  answer(job.responseTopic, job.correlation, job.hasCorrelation, payload);
  // The request told something about the register: the state follows.
  std::string why;
  probe(why);
  std::lock_guard lock(lock_);
  if (job.tool.front() == "goods" || job.tool.front() == "key") {
    // The goods base was written behind the sync's back (the tool told the
    // journal): the register no longer holds the list as far as anyone
    // knows, and the list is synced again once this job is done.
    state_.priceList.clear();
    state_.sync = SyncState{};
    remember();
  }
  publishState();
}

}  // namespace

int64_t NextSalesTime(const std::vector<int>& times, int64_t after) {
  if (times.empty()) return 0;
  const std::time_t t = static_cast<std::time_t>(after);
  std::tm day{};
  localtime_r(&t, &day);
  for (int d = 0; d < 3; ++d) {
    for (const int minutes : times) {
      std::tm at = day;
      at.tm_mday += d;
      at.tm_hour = minutes / 60;
      at.tm_min = minutes % 60;
      at.tm_sec = 0;
      at.tm_isdst = -1;
      const int64_t when = static_cast<int64_t>(std::mktime(&at));
      if (when > after) return when;
    }
  }
  return 0;
}

int RunRegister(const Settings& settings, const RegisterSetup& reg, const std::string& self) {
  RegisterAgent agent(settings, reg, self);
  return agent.run();
}

}  // namespace ekvo::agent
