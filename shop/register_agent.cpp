// One register's process of the agent.
//
// Two threads: this one takes what the broker sends (price lists, requests,
// acknowledgements, the connection coming and going) and keeps the time
// (the sales schedule, a retry after a failure); a worker runs the jobs on
// the register one after the other (a sync, a sales read-out, a request),
// each with a session of its own that it closes when done. Both share the
// state under one lock; the state is published retained whenever it
// changes (a change of the progress alone at most every few seconds).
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

#include "ekvo/language_format.h"
#include "goods/journal.h"
#include "goods/json.h"
#include "goods/link.h"
#include "goods/operations.h"
#include "goods/progress.h"
#include "goods/stop.h"
#include "goods/sync.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "mqtt/topics.h"
#include "shop/agent.h"
#include "shop/page/page.h"
#include "shop/store.h"

namespace ekvo::agent {

namespace g = ::ekvo::goods;
using Clock = std::chrono::steady_clock;

namespace {

// How often the page's state takes a sync's or a read-out's progress.
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
// How often a change of the progress alone is published on the broker,
// which keeps every state of every register of the chain and hands it to
// the office: a read-out of a keyboard register takes minutes, and two
// states a second from each of 10 000 shops would be some 17 GB a day. Any
// other change (online, a stage, an error, the end) is published at once.
constexpr auto kProgressPublishedEvery = std::chrono::seconds(5);
// How often the main loop looks at its timers (the sales schedule, the
// checks, the retries) when no broker event comes sooner; with the page on,
// how soon a task the page queued is taken (a look whether the store changed
// reads no table: a read-out asked on the page starts at once, as the
// tool's would).
constexpr auto kLoopWait = std::chrono::milliseconds(250);
constexpr auto kPageTaskLook = std::chrono::milliseconds(50);
// How long the last state and the acknowledgements may take at the end.
constexpr auto kGoodbyeBound = std::chrono::seconds(5);

// A request's failure as the tool says it: "ekvo: what: line" for each
// line, then the link's report.
std::string RequestFailure(const std::string& what, const std::vector<std::string>& lines,
                           const std::string& report = {}) {
  std::string text;
  for (const std::string& line : lines) text += "ekvo: " + what + ": " + line + "\n";
  text += report;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// A request that was done: what the register took, in a line.
std::string RequestDone(const std::string& text) {
  return g::JsonObject({{"ok", "true"}, {"output", g::JsonString(text)}});
}

int64_t EpochNow() { return static_cast<int64_t>(std::time(nullptr)); }

struct PriceList {
  std::string payload;
  std::string version;
};

struct Job {
  enum class Kind { Probe, Sync, Sales, Request } kind = Kind::Probe;
  PriceList list;          // Sync
  bool forced = false;     // Sync: asked for ("sync now")
  bool scheduled = false;  // Sales: the schedule's
  // Request: what is asked of the register (keys: Key's text).
  enum class Ask { Info, Reports, DeleteGoods, Key } ask = Ask::Info;
  std::string keys;
  // Who asked, when a request did: the answer goes there.
  std::string responseTopic;
  std::string correlation;
  bool hasCorrelation = false;
  // The page's task this job does (0: none): it ends in the agent's database.
  int64_t pageTask = 0;
};

Job MakeJob(Job::Kind kind) {
  Job job;
  job.kind = kind;
  return job;
}

class RegisterAgent : public g::SyncObserver {
 public:
  RegisterAgent(const Settings& settings, const RegisterSetup& reg)
      : settings_(settings), reg_(reg), topics_(settings.base) {}

  int run();

 private:
  // ---- the broker's side (this thread)
  void handle(const mqtt::Event& e);
  void onMessage(const mqtt::Message& m);
  void onRequest(const mqtt::Message& m);
  void answer(const std::string& topic, const std::string& correlation, bool hasCorrelation,
              const std::string& payload);
  // The outcome of a job to whoever asked for it: the request's response
  // topic, or the page's task.
  void reply(const Job& job, bool ok, const std::string& payload);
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
  void endPageTask(int64_t id, bool ok, const std::string& payload);

  // ---- the register's side (the worker)
  void work();
  void runJob(const Job& job);
  // Reads the register's identity and flags into the state; false when it
  // did not answer (the state says so).
  bool probe(std::string& failure);
  // The capacity the register told (none: the file's capacity =, if any)
  // into the state (under lock_).
  void noteCapacity(std::optional<int64_t> told);
  void doSync(const Job& job);
  void doSales(const Job& job);
  void doRequest(const Job& job);
  // The answer to a request, from the register (a session of its own).
  std::string ask(const Job& job);
  g::SessionOptions sessionOptions() const;

  // The sync's observer.
  void begin(g::SyncStage stage) override;
  void progress(int64_t done, std::optional<int64_t> total) override;
  // How far a walk of the register (a sync's stage, a read-out) has come,
  // into the state's fields; on the page at most every kProgressEvery, on
  // the broker at most every kProgressPublishedEvery (under lock_).
  void noteProgress(int64_t& doneField, std::optional<int64_t>& totalField, std::optional<int64_t>& leftField,
                    int64_t done, std::optional<int64_t> total);
  void note(const std::string& text) override;
  void writtenSinceLastSync(g::Journal::PortMark mark) override;

  void log(const std::string& text) const {
    std::fprintf(stderr, "ekvo agent: %s: %s\n", reg_.name.c_str(), text.c_str());
  }

  const Settings& settings_;
  RegisterSetup reg_;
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
  Clock::time_point lastPublished_{};  // of the state on the broker
  Clock::time_point stageStart_{};  // of the sync's stage or the read-out under way
  // The reads of the last sales read-out, kept in the store: the next
  // one's total where the register does not tell its capacity (none yet:
  // the first finds its total with a few reads of its own).
  std::optional<int64_t> walkLength_;
  // The store's change number when its tasks were last taken.
  std::optional<int64_t> pageChanges_;
};

int RegisterAgent::run() {
  // The supervisor's end is this process's end.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return kExitFailed;
  try {
    store_ = std::make_unique<Store>(settings_.folder + "/agent.db");
    if (!settings_.page.host.empty()) {
      page_ = std::make_unique<PageStore>(settings_.folder + "/agent.db");
      page_->abandon(reg_.name, "the register's process ended during the task; it was started again");
    }
  } catch (const StoreError& e) {
    log(e.what());
    return kExitFailed;
  }
  {
    std::lock_guard lock(lock_);
    if (auto m = store_->recall(reg_.name)) {
      state_ = m->state;
      salesEpoch_ = m->salesEpoch;
      walkLength_ = m->walkLength;
    }
    state_.shop = settings_.shop;
    state_.reg = reg_.name;
    state_.model = reg_.model;
    state_.port = reg_.port;
    state_.rate = reg_.rate;
    state_.capacity = reg_.capacity;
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
  options.user = mqtt::LoginUser(settings_.logins, options.user, reg_.name);
  options.cleanStart = true;
  std::string why;
  if (settings_.broker() && !client_.start(options, why)) {
    log(why);
    return kExitFailed;
  }
  std::thread worker([this] { work(); });
  {
    std::lock_guard lock(lock_);
    probeQueued_ = true;
    queue(MakeJob(Job::Kind::Probe));
  }
  while (g::StopSignal() == 0) {
    auto deadline = Clock::now() + (page_ ? kPageTaskLook : kLoopWait);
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
  log(ekvo::trf("stopping ({})", g::StopSignalName()));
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
  return kExitDone;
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
      if (!connected_) log(ekvo::trf("connected to the broker {}", settings_.connect.url));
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
        log(ekvo::trf("the broker refused sales record {}: {}", found->second, e.text));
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
    log(ekvo::trf("a request without a response topic under {} is ignored", reply));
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
    job.kind = Job::Kind::Request;
    job.ask = Job::Ask::Info;
  } else if (text == "reports") {
    job.kind = Job::Kind::Request;
    job.ask = Job::Ask::Reports;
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
    const auto all = static_cast<int64_t>(records.size());
    const std::string sent = fmt::format("{} of {} sent again from number {} on",
                                         resent, g::Counted(all, "record", "records"), *from);
    log(sent + " (asked for)");
    // A record the client could not queue is not on its way: the office is
    // told, not handed a count as if all went.
    if (resent < all) {
      answer(job.responseTopic, job.correlation, job.hasCorrelation,
             ErrorJson(1, sent + "; the others could not be queued for the broker"));
      return;
    }
    answer(job.responseTopic, job.correlation, job.hasCorrelation,
           g::JsonObject({{"resent", std::to_string(resent)}, {"from", std::to_string(*from)},
                            {"outbox", g::JsonString(state_.outbox)}}));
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
    job.kind = Job::Kind::Request;
    if (text == "delete goods") {
      job.ask = Job::Ask::DeleteGoods;
    } else {
      job.ask = Job::Ask::Key;
      job.keys = text.substr(4);
    }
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
  mqtt::PublishOptions o;
  o.qos = 1;
  if (hasCorrelation) o.correlation = correlation;
  std::string why;
  if (!client_.publish(topic, payload, o, why)) log(why);
}

void RegisterAgent::reply(const Job& job, bool ok, const std::string& payload) {
  if (job.pageTask != 0) {
    endPageTask(job.pageTask, ok, payload);
  } else if (!job.responseTopic.empty()) {
    answer(job.responseTopic, job.correlation, job.hasCorrelation, payload);
  }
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
  lastPublished_ = Clock::now();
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
    store_->remember(reg_.name, state_, salesEpoch_, walkLength_);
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
    // Nothing was queued while nothing was written.
    const int64_t changes = page_->othersWrites();
    if (pageChanges_ && *pageChanges_ == changes) return;
    tasks = page_->take(reg_.name);
    pageChanges_ = changes;
  } catch (const StoreError& e) {
    log(e.what());
    return;
  }
  for (const PageTask& t : tasks) {
    Job job;
    job.pageTask = t.id;
    if (t.kind == "sales") {
      job.kind = Job::Kind::Sales;
      queue(std::move(job));
      continue;
    }
    const std::optional<PriceList>& wanted = shopList_ ? shopList_ : chainList_;
    if (t.body.empty() && !wanted) {
      endPageTask(t.id, false,
                  ErrorJson(1, "no price list has been published for shop " + settings_.shop +
                                   ": send a goods file to sync"));
      continue;
    }
    const PriceList list = t.body.empty() ? *wanted : PriceList{t.body, PriceListVersion(t.body)};
    // The registers follow the list published for the shop: another file
    // would be undone by it at once.
    if (wanted && list.version != wanted->version) {
      endPageTask(t.id, false,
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

void RegisterAgent::endPageTask(int64_t id, bool ok, const std::string& payload) {
  if (!page_) return;
  try {
    page_->finish(id, ok, payload);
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
    case Job::Kind::Request:
      doRequest(job);
      break;
  }
}

g::SessionOptions RegisterAgent::sessionOptions() const {
  g::SessionOptions so;
  so.port = reg_.port;
  so.rate = reg_.rate;
  so.model = reg_.model;
  so.version = reg_.version;
  return so;
}

bool RegisterAgent::probe(std::string& failure) {
  g::RegisterInfo info;
  std::optional<int64_t> capacity;
  bool ok = false;
  std::string reason;
  {
    g::LinkSession session;
    if (!session.open(sessionOptions())) {
      failure = session.openFailure();
    } else {
      std::vector<std::string> failures;
      ok = g::ReadInfo(info, failures);
      if (!ok) failure = failures.empty() ? session.error().summary() : failures.back();
      capacity = g::GoodsCapacity(session);
    }
    if (!ok) reason = session.failureReason();
  }
  std::lock_guard lock(lock_);
  const bool was = state_.online;
  state_.online = ok;
  // The line came back, or another register (or the same one started
  // again with another identity) answers: what it holds is known no more
  // until a sync's read-back has looked.
  if (ok && (!was || (!state_.factoryNumber.empty() && info.factoryNumber != state_.factoryNumber))) proved_ = false;
  if (ok) {
    state_.lastContact = UtcNow();
    state_.firmware = info.modelVers;
    state_.factoryNumber = info.factoryNumber;
    state_.zReport = info.reports;
    noteCapacity(capacity);
    if (!was) log(ekvo::trf("the register answers (factory number {})", info.factoryNumber));
  } else {
    state_.lastError = failure;
    state_.reason = reason;
    if (was || !state_.lastError.empty()) log(ekvo::trf("the register does not answer: {}", failure));
    remember();
  }
  return ok;
}

void RegisterAgent::noteCapacity(std::optional<int64_t> told) {
  if (told && reg_.capacity && *told != *reg_.capacity && state_.capacity != told) {
    log(fmt::format("the register holds {} articles, not the {} of capacity = in the configuration: its own figure "
                    "counts",
                    *told, *reg_.capacity));
  }
  state_.capacity = told ? told : reg_.capacity;
}

void RegisterAgent::begin(g::SyncStage stage) {
  std::lock_guard lock(lock_);
  state_.sync.stage = stage == g::SyncStage::ReadBack ? "read back" : stage == g::SyncStage::Send ? "send" : "prune";
  state_.sync.done = 0;
  state_.sync.total.reset();
  state_.sync.secondsLeft.reset();
  lastProgress_ = stageStart_ = Clock::now();
  publishState();
}

void RegisterAgent::progress(int64_t done, std::optional<int64_t> total) {
  std::lock_guard lock(lock_);
  noteProgress(state_.sync.done, state_.sync.total, state_.sync.secondsLeft, done, total);
}

void RegisterAgent::noteProgress(int64_t& doneField, std::optional<int64_t>& totalField,
                                 std::optional<int64_t>& leftField, int64_t done, std::optional<int64_t> total) {
  doneField = done;
  totalField = total;
  leftField = g::SecondsLeft(done, total, std::chrono::duration<double>(Clock::now() - stageStart_).count());
  const auto now = Clock::now();
  if (now - lastProgress_ < kProgressEvery && !(total && done == *total)) return;
  lastProgress_ = now;
  if (now - lastPublished_ < kProgressPublishedEvery) {
    putPageState();
    return;
  }
  publishState();
}

void RegisterAgent::note(const std::string& text) { log(ekvo::trf("sync: note: {}", text)); }

void RegisterAgent::writtenSinceLastSync(g::Journal::PortMark mark) {
  note(mark == g::Journal::PortMark::Emptied
           ? ekvo::tr("the goods base was deleted since the last sync")
           : ekvo::tr("another program wrote to the register since the last sync: reading its goods base back"));
}

void RegisterAgent::doSync(const Job& job) {
  const std::string version = job.list.version;
  // Why a failed sync failed, for the state.
  std::string reason = "other";
  auto finish = [&](const std::string& outcome, const std::string& error, bool refused,
                    const g::SyncResult* r = nullptr) {
    std::lock_guard lock(lock_);
    state_.sync.state = outcome;
    state_.sync.stage.clear();
    state_.sync.error = error;
    if (r != nullptr) {
      state_.sync.leftovers = static_cast<int64_t>(r->unlisted.size());
      state_.sync.unlisted.assign(r->unlisted.begin(),
                                  r->unlisted.begin() + std::min<size_t>(r->unlisted.size(), kUnlistedShown));
    }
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
      state_.reason = reason;
      if (refused) {
        refused_ = version;
      } else {
        failedVersion_ = version;
        retryAt_ = Clock::now() + std::chrono::seconds(settings_.retrySeconds);
      }
      log(ekvo::trf("sync of list {} failed: {}", version.substr(0, 12), error));
    } else {
      state_.priceList = version;
      proved_ = true;
      state_.lastSync = UtcNow();
      state_.lastCheck = state_.lastSync;
      state_.lastContact = state_.lastSync;
      state_.online = true;
      failedVersion_.clear();
      log(outcome == "sent"        ? ekvo::trf("sync of list {}: sent", version.substr(0, 12))
          : outcome == "unchanged" ? ekvo::trf("sync of list {}: unchanged", version.substr(0, 12))
                                   : fmt::format("sync of list {}: {}", version.substr(0, 12), outcome));
    }
    remember();
    publishState();
    const bool failed = outcome == "failed" || outcome == "partial";
    reply(job, !failed, failed ? ErrorJson(1, error) : StateJson(state_));
  };
  {
    std::lock_guard lock(lock_);
    state_.sync = SyncState{};
    state_.sync.state = "running";
    state_.sync.version = version;
    publishState();
  }
  // The whole list is checked before anything is sent, as goods sync does.
  g::CheckedGoods goods = g::CheckGoodsFile(job.list.payload, reg_.model, g::NameKeys::Refuse);
  if (goods.model == nullptr) {
    finish("failed", "unknown model \"" + reg_.model + "\"", true);
    return;
  }
  const g::GoodsFile& file = goods.file;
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
    if (!session.open(sessionOptions())) {
      {
        std::lock_guard lock(lock_);
        state_.online = false;
      }
      reason = session.failureReason();
      finish("failed", session.openFailure(), false);
      return;
    }
    if (!g::CheckOnRegister(goods)) {
      finish("failed", refusal(), true);
      return;
    }
    g::SyncOptions options;
    options.probeTotal = true;
    options.prune = settings_.prune && g::EmptiesOneArticle(goods.rules);
    r = g::SyncGoods(session, *journal, file, options, *this);
    const std::optional<int64_t> capacity = g::GoodsCapacity(session);
    std::lock_guard lock(lock_);
    noteCapacity(capacity);
  }
  if (r.ok) {
    if (!r.unlisted.empty()) {
      note(std::to_string(r.unlisted.size()) +
           (r.unlisted.size() == 1 ? " article on the register is" : " articles on the register are") +
           " not in the file: " + g::KeyList(r.unlisted) +
           (settings_.prune ? "" : " ([agent] prune = yes empties them where the model can)"));
    }
    finish(r.sent + r.pruned > 0 ? "sent" : "unchanged", "", false, &r);
    return;
  }
  std::string error = r.failure;
  if (!r.advice.empty()) error += "\n" + r.advice;
  if (!r.stopped) {
    // Whether the register still answers, for the state.
    std::string why;
    if (!probe(why)) {
      std::lock_guard lock(lock_);
      reason = state_.reason;
    }
  }
  finish(r.sent > 0 ? "partial" : "failed", error, false, &r);
}

void RegisterAgent::doSales(const Job& job) {
  auto failed = [&](const std::string& why, const std::string& reason = "other") {
    std::lock_guard lock(lock_);
    if (job.scheduled) {
      // The register keeps its counters: the next read-out has them all.
      salesEpoch_ = EpochNow();
      salesQueued_ = false;
    }
    state_.lastError = "sales read-out failed: " + why;
    state_.reason = reason;
    log(state_.lastError);
    remember();
    publishState();
    reply(job, false, ErrorJson(1, why));
  };
  const g::ModelRules* rules = g::RulesFor(reg_.model);
  g::RegisterInfo info;
  bool wholeIdentity = false;  // info has the model and firmware too
  g::WalkResult walk;
  std::string walkReason;
  std::optional<int64_t> capacity;
  const std::string readAt = UtcNow(true);
  {
    g::LinkSession session;
    if (!session.open(sessionOptions())) {
      failed(session.openFailure(), session.failureReason());
      return;
    }
    // The record names the register by its factory number, and the state
    // says which Z-reports are printed, both asked in this session. The
    // model and firmware the session's opening has just identified; they
    // are asked again (for the state) only when another register answers.
    std::vector<std::string> failures;
    std::string knownNumber;
    {
      std::lock_guard lock(lock_);
      knownNumber = state_.factoryNumber;
    }
    bool identified = g::ReadFactoryNumber(info.factoryNumber, failures);
    if (identified && info.factoryNumber != knownNumber) {
      wholeIdentity = true;
      identified = g::ReadInfo(info, failures);
    } else if (identified) {
      identified = g::ReadReportFlags(info.reports, failures);
    }
    if (!identified) {
      {
        std::lock_guard lock(lock_);
        state_.online = false;
      }
      failed(failures.empty() ? session.error().summary() : failures.back(), session.failureReason());
      return;
    }
    g::WalkOptions options;
    // The walk's total where the register does not tell its capacity: the
    // last read-out's reads, else found out first with a few reads. Where
    // the register does not tell at all, about as many as the last
    // read-out found.
    const std::optional<int64_t> known = g::KnownWalkTotal(session, options);
    options.expected = walkLength_;
    options.probeTotal = !known && !walkLength_;
    int64_t reads = 0;
    std::optional<int64_t> expected;
    if (page_) {
      try {
        expected = page_->lastSalesCount(reg_.name);
      } catch (const StoreError&) {
      }
    }
    {
      std::lock_guard lock(lock_);
      const std::optional<int64_t> first = known ? known : walkLength_ ? walkLength_ : expected;
      state_.sales = SalesProgress{true, 0, first, first.has_value() && !known, std::nullopt};
      lastProgress_ = stageStart_ = Clock::now();
      publishState();
    }
    walk = g::WalkGoods(session, options, [&](int64_t done, std::optional<int64_t> total) {
      reads = done;
      std::lock_guard lock(lock_);
      bool estimated = total.has_value() && !known && walkLength_.has_value();
      if (!total && expected && *expected > done) {
        total = expected;
        estimated = true;
      }
      state_.sales.totalEstimated = estimated;
      noteProgress(state_.sales.done, state_.sales.total, state_.sales.secondsLeft, done, total);
    });
    if (!walk.ok) walkReason = session.failureReason();
    capacity = g::GoodsCapacity(session);
    std::lock_guard lock(lock_);
    state_.sales = SalesProgress{};
    if (walk.ok) walkLength_ = reads;
  }
  if (!walk.ok) {
    failed(walk.failure, walkReason);
    return;
  }
  OutboxRecord record;
  g::SalesRecord sales;
  sales.id = settings_.shop + "/" + reg_.name + "/" + info.factoryNumber + "/" + readAt;
  sales.shop = settings_.shop;
  sales.reg = reg_.name;
  sales.model = reg_.model;
  sales.factoryNumber = info.factoryNumber;
  sales.readAt = readAt;
  sales.articles = std::move(walk.rows);
  sales.withDiscounts = walk.withDiscounts;
  record.id = sales.id;
  record.topic = topics_.sales(settings_.shop, reg_.name);
  std::lock_guard lock(lock_);
  try {
    // Only this process numbers this register's records.
    record.seq = sales.seq = store_->nextSeq(reg_.name);
    sales.outbox = state_.outbox;
    record.payload = g::SalesJson(sales, rules);
    store_->keep(reg_.name, record);
  } catch (const StoreError& e) {
    if (job.scheduled) salesQueued_ = false;
    state_.lastError = e.what();
    state_.reason = "other";
    log(e.what());
    publishState();
    reply(job, false, ErrorJson(1, e.what()));
    return;
  }
  state_.online = true;
  state_.lastContact = UtcNow();
  state_.factoryNumber = info.factoryNumber;
  state_.zReport = info.reports;
  if (wholeIdentity) state_.firmware = info.modelVers;
  state_.lastSales = readAt;
  noteCapacity(capacity);
  if (job.scheduled) {
    salesEpoch_ = EpochNow();
    salesQueued_ = false;
  }
  remember();
  publishState();
  flushOutbox();
  log(ekvo::trf("sales read out: {} ({})", record.id,
                g::Counted(static_cast<int64_t>(sales.articles.size()), "article", "articles")));
  reply(job, true, record.payload);
}

std::string RegisterAgent::ask(const Job& job) {
  static constexpr const char* kWhat[] = {"info", "reports", "goods delete", "key"};
  const std::string what = kWhat[static_cast<int>(job.ask)];
  // As a new process would: only a report this request writes is told.
  g::NoteLastErrorFile();
  g::LinkSession session;
  if (!session.open(sessionOptions())) return ErrorJson(1, RequestFailure(what, {session.openFailure()}));
  const g::SessionOptions& o = session.options();
  switch (job.ask) {
    case Job::Ask::Info: {
      g::RegisterInfo info;
      std::vector<std::string> failures;
      if (g::ReadInfo(info, failures)) return g::InfoJson(o, info);
      const g::LinkError e = session.error();
      // The query that failed is the last one told.
      const std::string hint = e.lineHint(session.rules().family);
      if (!failures.empty() && !hint.empty()) failures.back() += "; " + hint;
      return ErrorJson(1, RequestFailure(what, failures, e.text));
    }
    case Job::Ask::Reports: {
      const g::ReportsResult r = g::ReadReports(session);
      switch (r.outcome) {
        case g::ReportsResult::Outcome::Read:
          return g::ReportsJson(r.printed);
        case g::ReportsResult::Outcome::NotReported:
          return ErrorJson(1, RequestFailure(what, {"model " + o.model + " does not report its Z-report flags"}));
        case g::ReportsResult::Outcome::Failed:
          break;
      }
      return ErrorJson(1, RequestFailure(what, {"reading the Z-report flags failed: " + r.error.summary()},
                                         r.error.text));
    }
    case Job::Ask::DeleteGoods: {
      const g::DeleteResult r = g::DeleteGoods(session, g::DefaultJournalPath());
      std::vector<std::string> lines;
      for (const auto& note : {r.journalBefore, r.journalAfter}) {
        if (!note) continue;
        // The next sync of this register reads it back first: its journal
        // was not told.
        log("delete goods: note: " + *note);
        lines.push_back("note: " + *note + "; run the next goods sync of this register with --verify");
      }
      if (r.ok) return RequestDone("The goods base of the register is empty.");
      lines.push_back("the register did not delete its goods base: " + r.error.summary());
      return ErrorJson(1, RequestFailure(what, lines, r.error.text));
    }
    case Job::Ask::Key: {
      const g::KeysResult r = g::TypeKeys(session, job.keys);
      if (!r.ok) {
        return ErrorJson(1, RequestFailure(what, {"the register did not take \"" + job.keys + "\": " +
                                                      r.error.summary()},
                                           r.error.text));
      }
      // What the register's answer says, which is not always that the keys
      // did what they ask.
      const std::string keys = g::Counted(r.keys, "key", "keys");
      switch (session.rules().family) {
        case g::Family::Ecr700_01:
          return RequestDone(fmt::format("The register took the {} of \"{}\". Model {} only acknowledges each key: "
                                         "what the keys did shows on its display.",
                                         keys, job.keys, o.model));
        case g::Family::Ecr800_02:
          return RequestDone(fmt::format(
              "The register took the {} of \"{}\": model {} refuses a key it cannot take, and refused none.", keys,
              job.keys, o.model));
        case g::Family::Keys7x8x:
          break;
      }
      return RequestDone(fmt::format(
          "The register answered \"{}\" without an error answer: model {} executed it as typed on its keys.",
          job.keys, o.model));
    }
  }
  return ErrorJson(1, what);
}

void RegisterAgent::doRequest(const Job& job) {
  answer(job.responseTopic, job.correlation, job.hasCorrelation, ask(job));
  // The request told something about the register: the state follows.
  std::string why;
  probe(why);
  std::lock_guard lock(lock_);
  if (job.ask == Job::Ask::DeleteGoods || job.ask == Job::Ask::Key) {
    // The goods base was written behind the sync's back (the journal was
    // told): the register no longer holds the list as far as anyone knows,
    // and the list is synced again once this job is done.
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

int RunRegister(const Settings& settings, const RegisterSetup& reg) {
  RegisterAgent agent(settings, reg);
  return agent.run();
}

}  // namespace ekvo::agent
