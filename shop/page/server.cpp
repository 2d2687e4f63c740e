// The shop's page: the HTTP server of the agent's supervising process.
//
//   GET  /                               the page
//   GET  /api/registers                  every register's state (the JSON of its retained state)
//   GET  /api/registers/R                one register's state
//   GET  /api/registers/R/goods          its last sales read-out, paged (?offset=&limit=); ?csv: a goods file
//                                        (&dialect=excel-ru: as a spreadsheet opens it)
//   POST /api/registers/R/sync           a goods file in the body (text/csv, or JSON {"goods": "..."};
//                                        ?encoding= or the body's charset names its encoding),
//                                        or none for the price list published for the shop: a task
//   POST /api/registers/R/sales          a sales read-out now: a task
//   GET  /api/tasks/ID                   a task: its state, progress and result
//   GET  /api/tasks/ID/events            the same, live (text/event-stream) until it ends
//
// Reading needs no token on a loopback address; everything else needs
// "Authorization: Bearer TOKEN", the token of the agent's token file.
//
// What a local client may cost is bounded before anything of its request's
// body is read: the Host header, the method and the token are checked on
// the request's head alone, and a body is taken only up to its bound (the
// declared length refused at once, a chunked one cut where it passes the
// bound). A request refused with its body unread ends its connection.
//
// Every text a person reads (the errors' texts, the goods file's refusals)
// is in the language the request asks for (Accept-Language: Russian,
// Ukrainian, else English), chosen for the thread that answers it, not
// with a locale of the thread's own (ekvo/language_request.h says why); the
// fields and the codes never change with it.
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <cstring>
#include <thread>

#include "ekvo/language_format.h"
#include "ekvo/language_request.h"
#include "goods/json.h"
#include "goodsfile/goods_file.h"
#include "shop/agent.h"
#include "shop/page/bounded_server.h"
#include "shop/state.h"
#include "shop/store.h"

namespace ekvo::agent {

namespace {

using Json = nlohmann::json;
namespace g = ::ekvo::goods;

// A goods file of the largest registers is well under a megabyte.
constexpr size_t kBodyBound = 4 * 1024 * 1024;
// How often a live task is looked at, and how many looks without news
// before a keep-alive comment (which also finds a client that left).
constexpr auto kEventsEvery = std::chrono::milliseconds(200);
constexpr int kKeepAliveLooks = 10;
constexpr int kPageSize = 100, kPageSizeMax = 1000;
// Each connection open (a back office's, a page's, its event streams, and a
// client that sends its request slowly) holds one of them until the
// connection ends: twice the connections that may wait for or inside a
// request's head, so that slow clients leave the page threads of its own.
constexpr ConnectionBounds kBounds{};
constexpr size_t kThreads = 2 * kBounds.waitingMax;
// Event streams open at once: each holds a thread until its task ends, so
// they may take only some of them; the page reads a task without one.
constexpr int kStreamsMax = 8;

void Log(const std::string& text) { std::fprintf(stderr, "ekvo agent: page: %s\n", text.c_str()); }

void Send(httplib::Response& res, int status, const std::string& json) {
  res.status = status;
  res.set_content(json + "\n", "application/json; charset=utf-8");
}

void Error(httplib::Response& res, int status, int code, const std::string& text) {
  Send(res, status, ErrorJson(code, text));
}

// The request's language for every message of the thread that answers it.
void Speak(const httplib::Request& req) {
  ekvo::SetThreadLanguage(ekvo::RequestLanguage(req.get_header_value("Accept-Language")));
}

void TooLarge(httplib::Response& res) {
  Error(res, 413, 2, ekvo::trf("the body is larger than {} bytes", kBodyBound));
}

void NoSuchAddress(httplib::Response& res, const httplib::Request& req) {
  Error(res, 404, 2, ekvo::trf("no such address: {}", req.path));
}

void NoSuchRegister(httplib::Response& res, const std::string& reg) {
  Error(res, 404, 2, ekvo::trf("no register {} in the shop", reg));
}

void NoSuchTask(httplib::Response& res, const std::string& id) {
  Error(res, 404, 2, ekvo::trf("no task {}", id));
}

// A goods file refused whole, with each of its problems on a line.
void Refused(httplib::Response& res, const std::vector<std::string>& problems) {
  const auto n = static_cast<int64_t>(problems.size());
  std::string text = ekvo::trfn("the goods file was refused, nothing was sent ({} problem):",
                                "the goods file was refused, nothing was sent ({} problems):", n, n);
  for (const std::string& p : problems) text += "\n  " + p;
  Error(res, 400, 2, text);
}

// The methods the address answers; nullptr for an address not served.
const char* AllowOf(std::string_view path) {
  constexpr const char* kGet = "GET, HEAD";
  if (path == "/" || path == "/api/registers") return kGet;
  // /api/registers/R[/goods|/sync|/sales], /api/tasks/ID[/events]
  std::vector<std::string_view> parts;
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.size() < 3 || parts.size() > 4 || parts[0] != "api" || parts[2].empty()) return nullptr;
  if (parts[1] == "registers") {
    if (parts.size() == 3 || parts[3] == "goods") return kGet;
    return parts[3] == "sync" || parts[3] == "sales" ? "POST" : nullptr;
  }
  const bool id = parts[2].size() <= 12 && parts[2].find_first_not_of("0123456789") == std::string_view::npos;
  if (parts[1] == "tasks" && id) return parts.size() == 3 || parts[3] == "events" ? kGet : nullptr;
  return nullptr;
}

bool Chunked(const httplib::Request& req) {
  std::string te = req.get_header_value("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), [](unsigned char c) { return std::tolower(c); });
  return te.find("chunked") != std::string::npos;
}

// The length the request declares for its body; nothing when it declares
// none or one that is not a number.
std::optional<uint64_t> DeclaredLength(const httplib::Request& req, bool& bad) {
  bad = false;
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
    bad = true;
    return std::nullopt;
  }
  return std::stoull(v);
}

// Whether a body follows the request's head: a request that declares no
// length and is not chunked has none (a POST without a body is one with
// an empty body).
bool HasBody(const httplib::Request& req) {
  bool bad = false;
  const auto length = DeclaredLength(req, bad);
  return Chunked(req) || bad || (length && *length > 0);
}

std::optional<int64_t> Number(const std::string& text, int64_t max) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int64_t v = std::stoll(text);
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

struct PageServer::Impl {
  explicit Impl(const Settings& s) : settings(s) {}

  const Settings& settings;
  int port = 0;  // the port listened on
  std::string token;
  std::unique_ptr<PageStore> store;
  BoundedServer server{kBounds};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // The last answer of GET /api/registers and the database's mark it was
  // made at: a back office or a page asking again and again while nothing
  // changed gets it without reading every state again.
  std::mutex registersMutex;
  int64_t registersMark = -1;
  size_t registersGivenUp = 0;
  std::shared_ptr<const std::string> registersAnswer;
  // Registers whose process ended for good, and why; and the event
  // streams open.
  mutable std::mutex givenUpMutex;
  std::map<std::string, std::string> givenUp;
  std::atomic<int> streams{0};

  std::optional<std::string> givenUpWhy(const std::string& reg) const {
    std::lock_guard lock(givenUpMutex);
    const auto found = givenUp.find(reg);
    if (found == givenUp.end()) return std::nullopt;
    return found->second;
  }
  size_t givenUpCount() const {
    std::lock_guard lock(givenUpMutex);
    return givenUp.size();
  }

  std::shared_ptr<const std::string> registersJson() {
    const int64_t mark = store->changeMark();
    const size_t ended = givenUpCount();
    {
      std::lock_guard lock(registersMutex);
      if (mark == registersMark && ended == registersGivenUp) return registersAnswer;
    }
    const auto states = store->states();
    std::string out = "[";
    for (size_t i = 0; i < settings.registers.size(); ++i) {
      out += (i == 0 ? "" : ",\n ") + stateOf(settings.registers[i], states);
    }
    auto answer = std::make_shared<const std::string>(out + "]\n");
    std::lock_guard lock(registersMutex);
    registersMark = mark;
    registersGivenUp = ended;
    registersAnswer = answer;
    return answer;
  }

  bool known(const std::string& reg) const {
    return std::find(settings.registers.begin(), settings.registers.end(), reg) != settings.registers.end();
  }

  // The register's state; one that has not started yet is offline, and so
  // is one whose process ended for good.
  std::string stateOf(const std::string& reg, const std::map<std::string, std::string>& states) const {
    const auto ended = givenUpWhy(reg);
    const auto found = states.find(reg);
    if (found != states.end() && !ended) return found->second;
    RegisterState s;
    if (ended) {
      s.lastError = *ended;
      s.reason = "settings";
    }
    s.shop = settings.shop;
    s.reg = reg;
    const auto model = settings.page.models.find(reg);
    if (model != settings.page.models.end()) s.model = model->second;
    return StateJson(s);
  }

  // Whether the request may go on; answers it when not.
  bool allowed(const httplib::Request& req, httplib::Response& res, bool writing) const {
    if (settings.page.loopback && !loopbackHost(req.get_header_value("Host"))) {
      // A page of another site that had its name point here (DNS
      // rebinding) must not read the shop's data through the browser.
      Error(res, 403, 2, ekvo::tr("this page answers to its loopback address only (the Host header names another)"));
      return false;
    }
    if (!writing && settings.page.loopback) return true;
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"ekvo\"");
      Error(res, 401, 2,
            writing ? ekvo::tr("a request that changes something needs the page's token: Authorization: Bearer TOKEN "
                               "(the agent's token file holds it)")
                    : ekvo::tr("a request to this address needs the page's token: Authorization: Bearer TOKEN (the "
                               "agent's token file holds it)"));
      return false;
    }
    const std::string given = header.substr(prefix.size());
    if (given.size() != token.size() || CRYPTO_memcmp(given.data(), token.data(), token.size()) != 0) {
      res.set_header("WWW-Authenticate", "Bearer realm=\"ekvo\", error=\"invalid_token\"");
      Error(res, 401, 2, ekvo::tr("the token is wrong"));
      return false;
    }
    return true;
  }

  // Whether a Host header names a loopback address (with or without a port).
  static bool loopbackHost(const std::string& header) {
    std::string host = header;
    if (!host.empty() && host[0] == '[') {
      const size_t close = host.find(']');
      host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
      host = host.substr(0, colon);
    }
    return IsLoopbackHost(host);
  }

  // Whether the request may go on to its handler, decided on its head
  // alone; answers it when not. A refused request's body is never read:
  // its connection ends with the answer.
  bool admit(const httplib::Request& req, httplib::Response& res) const {
    const bool body = HasBody(req);
    const auto refuse = [&] {
      if (body) {
        res.set_header("Connection", "close");
        BoundedServer::EndAfterAnswer();
      }
      return false;
    };
    const char* allow = AllowOf(req.path);
    if (allow == nullptr) {
      NoSuchAddress(res, req);
      return refuse();
    }
    const std::string methods = allow;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (!(get && methods.rfind("GET", 0) == 0) && !(req.method == "POST" && methods == "POST")) {
      res.set_header("Allow", allow);
      Error(res, 405, 2, ekvo::trf("{} is not answered at {} (it answers {})", req.method, req.path, methods));
      return refuse();
    }
    if (!allowed(req, res, !get)) return refuse();
    bool bad = false;
    const auto length = DeclaredLength(req, bad);
    if (bad) {
      Error(res, 400, 2, ekvo::tr("the Content-Length header is not a number"));
      return refuse();
    }
    if (length && *length > kBodyBound) {
      TooLarge(res);
      return refuse();
    }
    if (get && body) {
      // Nothing reads it: it must not be taken for a next request.
      res.set_header("Connection", "close");
      BoundedServer::EndAfterAnswer();
    }
    return true;
  }

  // The request's body, read up to its bound; false when it was refused
  // (answered).
  static bool readBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                       std::string& body) {
    if (!HasBody(req)) return true;
    bool over = false;
    const bool read = reader([&](const char* data, size_t size) {
      if (body.size() + size > kBodyBound) {
        over = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (over || !read) {
      res.set_header("Connection", "close");
      BoundedServer::EndAfterAnswer();
      if (over) {
        TooLarge(res);
      } else {
        Error(res, 400, 2, ekvo::tr("the body did not come whole"));
      }
      return false;
    }
    return true;
  }

  std::string taskJson(const PageTask& t) {
    // A running sync or read-out: how far it has come, from the register's
    // state.
    std::string progress = "null";
    if (t.state == "running") {
      // What the register's process tells of the sync or the read-out under way.
      const auto state = store->state(t.reg);
      const Json s = state ? Json::parse(*state, nullptr, false) : Json();
      if (t.kind == "sync" && s.is_object() && s["sync"].is_object() && s["sync"].value("state", "") == "running") {
        const Json& y = s["sync"];
        progress = g::JsonObject({{"stage", g::JsonString(y.value("stage", ""))},
                                        {"done", y["done"].dump()},
                                        {"total", y["total"].dump()},
                                        {"secondsLeft", y.value("secondsLeft", Json()).dump()}});
      } else if (t.kind == "sales" && s.is_object() && s["sales"].is_object() && s["sales"].value("running", false)) {
        const Json& y = s["sales"];
        progress = g::JsonObject({{"stage", g::JsonString("read")},
                                        {"done", y["done"].dump()},
                                        {"total", y["total"].dump()},
                                        {"totalEstimated", y.value("totalEstimated", false) ? "true" : "false"},
                                        {"secondsLeft", y["secondsLeft"].dump()}});
      }
    }
    std::string result = t.result;
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
    return g::JsonObject({{"id", std::to_string(t.id)},
                                {"register", g::JsonString(t.reg)},
                                {"kind", g::JsonString(t.kind)},
                                {"state", g::JsonString(t.state)},
                                {"progress", progress},
                                {"result", result.empty() ? "null" : result},
                                {"created", g::JsonString(t.created)},
                                {"ended", g::JsonString(t.ended)}});
  }

  // Queues a task and answers with it (202, its address in Location).
  void queueTask(httplib::Response& res, const std::string& reg, const std::string& kind, const std::string& body) {
    // Held while the task is queued: a register given up meanwhile would
    // leave it queued for nobody.
    std::unique_lock ending(givenUpMutex);
    if (givenUp.count(reg) != 0) {
      // Why is in the register's state, as the agent's log says it.
      Error(res, 503, 1,
            ekvo::trf("register {} is not served: its process is not started again (a bad configuration of the "
                      "register; the agent's log says why)",
                      reg));
      return;
    }
    int64_t busy = 0;
    const int64_t id = store->add(reg, kind, body, busy);
    ending.unlock();
    if (id == 0) {
      Error(res, 409, 2,
            ekvo::trf("a sync of register {} is under way (task {}): this one was not started; try again when it "
                      "ends",
                      reg, busy));
      return;
    }
    res.set_header("Location", "/api/tasks/" + std::to_string(id));
    Send(res, 202, taskJson(*store->task(id)));
  }

  void sync(const httplib::Request& req, httplib::Response& res, const std::string& reg, const std::string& body) {
    std::string file = body;
    const bool json = req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
    if (json) {
      const Json j = Json::parse(body, nullptr, false);
      if (j.is_discarded()) {
        Error(res, 400, 2,
              ekvo::tr("the body is not well-formed JSON (send {\"goods\": \"...\"} with the goods file, or the "
                       "file itself as text/csv)"));
        return;
      }
      if (!j.is_object() || (j.contains("goods") && !j["goods"].is_string())) {
        Error(res, 400, 2, ekvo::tr("the JSON body must be an object with \"goods\": the goods file as a string"));
        return;
      }
      file = j.value("goods", std::string());
    }
    if (file.empty() && !settings.broker()) {
      // Nothing can be published for a shop without a broker.
      Error(res, 409, 2,
            ekvo::trf("there is nothing to sync: no price list is published for shop {} (the agent works without a "
                      "broker); send a goods file",
                      settings.shop));
      return;
    }
    // The file's encoding: ?encoding=, else the charset of a text body.
    const auto encoding = req.has_param("encoding") ? g::EncodingNamed(req.get_param_value("encoding"))
                          : json                    ? g::Encoding::Auto
                                                    : g::EncodingOfMediaType(req.get_header_value("Content-Type"));
    std::string why;
    if (!encoding) {
      Error(res, 400, 2, ekvo::trf("unknown encoding \"{}\" (the encodings are {})", req.get_param_value("encoding"),
                                   g::kEncodingNames));
      return;
    }
    if (!g::GoodsFileAsUtf8(file, *encoding, why)) {
      Refused(res, {why});
      return;
    }
    if (!file.empty()) {
      // The whole file is checked before anything is sent, as goods sync
      // does; the register's process checks it again with what the
      // register itself holds.
      const auto model = settings.page.models.find(reg);
      const g::ModelRules* known = model == settings.page.models.end() ? nullptr : g::RulesFor(model->second);
      const g::ModelRules rules = known != nullptr ? g::FileRules(*known) : g::ModelRules{};
      const g::GoodsFile checked = g::ReadGoodsFile(file, known != nullptr ? &rules : nullptr, g::NameKeys::Refuse);
      if (!checked.errors.empty()) {
        Refused(res, checked.errors);
        return;
      }
    }
    queueTask(res, reg, "sync", file);
  }

  void goods(const httplib::Request& req, httplib::Response& res, const std::string& reg) {
    const auto offset = req.has_param("offset") ? Number(req.get_param_value("offset"), INT32_MAX) : 0;
    const auto limit = req.has_param("limit") ? Number(req.get_param_value("limit"), kPageSizeMax) : kPageSize;
    if (!offset || !limit || *limit == 0) {
      Error(res, 400, 2, ekvo::trf("offset is a number from 0 and limit one from 1 to {}", kPageSizeMax));
      return;
    }
    const auto record = store->lastSales(reg);
    if (!record) {
      Error(res, 404, 1, ekvo::trf("register {} has no sales read-out yet (POST /api/registers/{}/sales)", reg, reg));
      return;
    }
    g::SalesRecord sales;
    std::string why;
    if (!g::ReadSalesJson(*record, sales, why)) {
      Error(res, 500, 1, ekvo::trf("the last sales record of register {} cannot be read", reg));
      return;
    }
    const auto model = settings.page.models.find(reg);
    const g::ModelRules* rules =
        g::RulesFor(!sales.model.empty() ? sales.model : model != settings.page.models.end() ? model->second : "");
    if (req.has_param("csv")) {
      const g::CsvDialect* dialect = g::CsvDialectNamed(req.has_param("dialect") ? req.get_param_value("dialect") : "plain");
      std::string csv, why;
      if (dialect != nullptr) csv = g::WriteGoodsCsv(sales.articles, sales.withDiscounts, rules, *dialect);
      if (dialect == nullptr || !g::EncodeCsv(csv, *dialect, why)) {
        Error(res, 400, 2, dialect == nullptr ? ekvo::trf("dialect is one of {}", g::kCsvDialectNames) : why);
        return;
      }
      res.set_header("Content-Disposition", "attachment; filename=\"" + reg + "-goods.csv\"");
      res.set_content(csv, std::string(dialect->mediaType));
      return;
    }
    const size_t total = sales.articles.size();
    const size_t from = std::min(total, static_cast<size_t>(*offset));
    const size_t to = std::min(total, from + static_cast<size_t>(*limit));
    const std::vector<g::GoodsRow> rows(sales.articles.begin() + static_cast<std::ptrdiff_t>(from),
                                        sales.articles.begin() + static_cast<std::ptrdiff_t>(to));
    std::string page = g::GoodsJson(rows, sales.withDiscounts, rules);
    while (!page.empty() && page.back() == '\n') page.pop_back();
    std::vector<std::pair<std::string, std::string>> members = {
        {"id", g::JsonString(sales.id)},         {"shop", g::JsonString(sales.shop)},
        {"register", g::JsonString(sales.reg)},  {"model", g::JsonString(sales.model)},
        {"factoryNumber", g::JsonString(sales.factoryNumber)}, {"readAt", g::JsonString(sales.readAt)},
        {"total", std::to_string(total)},        {"offset", std::to_string(*offset)},
        {"limit", std::to_string(*limit)},       {"articles", page},
    };
    Send(res, 200, g::JsonObject(members));
  }

  void events(httplib::Response& res, int64_t id) {
    if (++streams > kStreamsMax) {
      --streams;
      res.set_header("Retry-After", "2");
      Error(res, 503, 2,
            ekvo::trf("{} event streams are open already, the most at once: read the task with GET /api/tasks/{} "
                      "instead, or follow it again later",
                      kStreamsMax, id));
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    auto last = std::make_shared<std::string>();
    auto quiet = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/event-stream", [this, id, last, quiet](size_t, httplib::DataSink& sink) {
      const auto t = store->task(id);
      if (!t) {
        sink.done();
        return true;
      }
      const std::string json = taskJson(*t);
      const bool ended = t->state == "done" || t->state == "failed";
      if (json != *last) {
        *last = json;
        *quiet = 0;
        // One data line per line of the JSON.
        std::string event = std::string("event: ") + (ended ? "end" : "task") + "\n";
        size_t from = 0;
        while (from <= json.size()) {
          const size_t nl = json.find('\n', from);
          event += "data: " + json.substr(from, nl == std::string::npos ? std::string::npos : nl - from) + "\n";
          if (nl == std::string::npos) break;
          from = nl + 1;
        }
        event += "\n";
        if (!sink.write(event.data(), event.size())) return false;
      } else if (++*quiet >= kKeepAliveLooks) {
        *quiet = 0;
        if (!sink.write(": \n\n", 4)) return false;  // the client left
      }
      if (ended) {
        sink.done();
        return true;
      }
      std::unique_lock lock(mutex);
      wake.wait_for(lock, kEventsEvery, [this] { return stopping; });
      if (stopping) {
        sink.done();
        return true;
      }
      return true;
    },
    // The stream ended (its task, its client, or the server).
    [this](bool) { --streams; });
  }

  void routes() {
    using httplib::Request;
    using httplib::Response;
    server.set_payload_max_length(kBodyBound);
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    server.set_pre_routing_handler([this](const Request& req, Response& res) {
      Speak(req);
      return admit(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
    });
    // A page and a back office ask again and again: their connections stay.
    server.set_keep_alive_max_count(1000);
    // Answers go out whole at once, not after the peer's delayed ACK.
    server.set_tcp_nodelay(true);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    server.set_error_handler([](const Request& req, Response& res) {
      if (!res.body.empty()) return;
      // Also a request refused before it was routed (its head too long, too slow).
      Speak(req);
      if (res.status == 413) {
        TooLarge(res);
      } else if (res.status == 404) {
        NoSuchAddress(res, req);
      } else {
        Error(res, res.status, 2, ekvo::trf("the request was refused (HTTP {})", res.status));
      }
    });
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr e) {
      std::string why = "failed";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        why = x.what();
      } catch (...) {
      }
      Log(why);
      Error(res, 500, 1, why);
    });

    server.Get("/", [](const Request&, Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                     "img-src 'self' data:");
      res.set_content(kPageHtml, "text/html; charset=utf-8");
    });
    server.Get("/api/registers", [this](const Request&, Response& res) {
      res.status = 200;
      res.set_content(*registersJson(), "application/json; charset=utf-8");
    });
    server.Get(R"(/api/registers/([^/]+))", [this](const Request& req, Response& res) {
      const std::string reg = req.matches[1];
      if (!known(reg)) return NoSuchRegister(res, reg);
      std::map<std::string, std::string> states;
      if (auto s = store->state(reg)) states[reg] = *s;
      Send(res, 200, stateOf(reg, states));
    });
    server.Get(R"(/api/registers/([^/]+)/goods)", [this](const Request& req, Response& res) {
      const std::string reg = req.matches[1];
      if (!known(reg)) return NoSuchRegister(res, reg);
      goods(req, res, reg);
    });
    server.Post(R"(/api/registers/([^/]+)/sync)",
                [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                  const std::string reg = req.matches[1];
                  std::string body;
                  if (!readBody(req, res, reader, body)) return;
                  if (!known(reg)) return NoSuchRegister(res, reg);
                  sync(req, res, reg, body);
                });
    server.Post(R"(/api/registers/([^/]+)/sales)",
                [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                  const std::string reg = req.matches[1];
                  std::string body;  // nothing is asked of it
                  if (!readBody(req, res, reader, body)) return;
                  if (!known(reg)) return NoSuchRegister(res, reg);
                  queueTask(res, reg, "sales", "");
                });
    server.Get(R"(/api/tasks/(\d{1,12}))", [this](const Request& req, Response& res) {
      const auto t = store->task(std::stoll(req.matches[1]));
      if (!t) return NoSuchTask(res, req.matches[1]);
      Send(res, 200, taskJson(*t));
    });
    server.Get(R"(/api/tasks/(\d{1,12})/events)", [this](const Request& req, Response& res) {
      const int64_t id = std::stoll(req.matches[1]);
      if (!store->task(id)) return NoSuchTask(res, req.matches[1]);
      events(res, id);
    });
  }
};

PageServer::PageServer(const Settings& settings) : impl_(std::make_unique<Impl>(settings)) {}

PageServer::~PageServer() { stop(); }

void PageServer::givenUp(const std::string& reg, const std::string& why) {
  Impl& m = *impl_;
  if (!m.store) return;
  std::lock_guard lock(m.givenUpMutex);
  m.givenUp[reg] = why;
  try {
    m.store->abandon(reg, why, true);
  } catch (const StoreError& e) {
    Log(e.what());
  }
}

std::string PageServer::url() const {
  const PageSettings& p = impl_->settings.page;
  const bool v6 = p.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", p.host, v6 ? "]" : "", impl_->port);
}

bool PageServer::start(std::string& why) {
  Impl& m = *impl_;
  const Settings& s = m.settings;
  if (::mkdir(s.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    // The parents too, as the agent's database makes them.
    std::error_code ec;
    std::filesystem::create_directories(s.folder, ec);
  }
  const bool own = s.page.tokenFile.empty();
  const std::string tokenFile = own ? s.folder + "/page.token" : s.page.tokenFile;
  if (!ReadToken(tokenFile, own, m.token, why)) return false;
  try {
    m.store = std::make_unique<PageStore>(s.folder + "/agent.db");
  } catch (const StoreError& e) {
    why = e.what();
    return false;
  }
  m.routes();
  m.port = s.page.port;
  if (s.page.port == 0) m.port = m.server.bind_to_any_port(s.page.host);
  if (m.port <= 0 || (s.page.port != 0 && !m.server.bind_to_port(s.page.host, s.page.port))) {
    why = ekvo::trf("the page cannot listen on {}:{}: {}", s.page.host, s.page.port, std::strerror(errno));
    return false;
  }
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  Log(ekvo::trf("on {} ({}; the token for changes is in {})", url(),
                s.page.loopback ? ekvo::tr("this host only") : ekvo::tr("the token is needed for every request"),
                tokenFile));
  return true;
}

void PageServer::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    m.stopping = true;
  }
  m.wake.notify_all();
  if (m.thread.joinable()) {
    m.server.stop();
    m.server.endConnections();
    m.thread.join();
  }
}

}  // namespace ekvo::agent
