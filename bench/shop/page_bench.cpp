// The shop's page under load: `GET /api/registers` of a real
// `ekvo agent --foreground` with 100 registers, against a minimal server of
// the same library (cpp-httplib, set up as the page is: its threads, no
// Nagle, kept connections) that answers the same bytes from memory, in one
// run: 10 000 requests each from 16 kept-alive connections on loopback, in
// alternating blocks so that the machine's load falls on both alike. Then
// the agent's supervising process's memory idle and after the requests.
// Last, the page's requests again while 40 slow clients are connected
// (each sends its request's head a header line a second, and connects
// again whenever the page ends it), against the page without them.
//
// The registers' lines are not there (no register answers: each process
// tries its port once and then waits for the retry pause, an hour): what
// the page serves is what the register processes wrote: the state each
// remembered from an earlier run (the price list held, the last sync and
// read-out) and the failure of this run's first try.
//
// Prints rows of the table in docs/PERFORMANCE.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/link/support.h"
#include "ekvo/state.h"
#include "shop/state.h"
#include "shop/store.h"
#include "testkit/broker.h"

namespace {

using namespace ekvobench;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kRegisters = 100;
constexpr int kConnections = 16;
constexpr int kRequests = 10000;  // per server
constexpr int kBlocks = 4;        // alternating blocks per server
constexpr int kWarmUp = 50;       // requests per connection before the blocks
constexpr int kSlowClients = 40;
// Only keeps a broken run from hanging; it measures nothing.
constexpr auto kBound = std::chrono::minutes(5);
constexpr time_t kRequestBound = 30;  // seconds

// ---- the static server, in a process of its own

// Forked before any thread exists: reads the body to answer from `in`
// (to its end), listens on a free loopback port as the page does and
// writes the port to `out`; serves until SIGTERM.
pid_t StartStaticServer(int& toServer, int& fromServer) {
  int down[2], up[2];
  // Close-on-exec: the agent started later must not hold the body's pipe open.
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    std::string body;
    char buffer[65536];
    ssize_t n;
    while ((n = read(down[0], buffer, sizeof buffer)) > 0) body.append(buffer, static_cast<size_t>(n));
    close(down[0]);
    // SIGTERM is taken by the thread that stops the server.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    server.Get("/api/registers", [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/json; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    const std::string line = std::to_string(port) + "\n";
    if (write(up[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    close(up[1]);
    std::thread stopper([&server, term] {
      int signal = 0;
      sigwait(&term, &signal);
      server.stop();
    });
    server.listen_after_bind();
    stopper.join();
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  toServer = down[1];
  fromServer = up[0];
  return pid;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// VmRSS or VmHWM of a process, in KiB.
long MemoryKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// What this run started, stopped when it fails.
std::vector<pid_t> started;

[[noreturn]] void Fail(const std::string& what) {
  for (const pid_t pid : started) kill(pid, SIGTERM);
  for (const pid_t pid : started) waitpid(pid, nullptr, 0);
  fail(what);
}

bool Until(const std::function<bool()>& done) {
  const auto end = Clock::now() + kBound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// One kept-alive connection a thread; each request's latency in µs.
struct Load {
  std::vector<int64_t> latencies;
  int failures = 0;
  std::string firstFailure;
};

void Run(int requests, const std::string& expect, std::vector<std::unique_ptr<httplib::Client>>& clients,
         Load& load) {
  std::vector<std::vector<int64_t>> each(clients.size());
  std::vector<int> failures(clients.size(), 0);
  std::vector<std::string> why(clients.size());
  std::vector<std::thread> threads;
  const int per = requests / static_cast<int>(clients.size());
  for (size_t c = 0; c < clients.size(); ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per; ++i) {
        const int64_t t = wallUs();
        const auto r = clients[c]->Get("/api/registers");
        const int64_t us = wallUs() - t;
        if (!r || r->status != 200 || r->body.size() != expect.size()) {
          if (failures[c]++ == 0) {
            why[c] = r ? fmt::format("HTTP {} ({} bytes)", r->status, r->body.size()) : httplib::to_string(r.error());
          }
          continue;
        }
        each[c].push_back(us);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t c = 0; c < clients.size(); ++c) {
    load.latencies.insert(load.latencies.end(), each[c].begin(), each[c].end());
    load.failures += failures[c];
    if (load.firstFailure.empty()) load.firstFailure = why[c];
  }
}

std::vector<std::unique_ptr<httplib::Client>> Clients(int port) {
  std::vector<std::unique_ptr<httplib::Client>> out;
  for (int c = 0; c < kConnections; ++c) {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_read_timeout(kRequestBound, 0);
    client->set_connection_timeout(kRequestBound, 0);
    out.push_back(std::move(client));
  }
  return out;
}

// Clients that send a request's head a header line a second and connect
// again whenever the server ends one, until stopped.
class SlowClients {
 public:
  SlowClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, i] { run(port, i); });
    }
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    tick_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  int connections() const { return connections_; }

 private:
  void run(int port, int i) {
    const auto end = Clock::now() + kBound;
    std::unique_lock lock(mutex_);
    while (!stop_ && Clock::now() < end) {
      lock.unlock();
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool open = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      const std::string head = "GET /api/registers HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      open = open && send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
      if (open) ++connections_;
      lock.lock();
      for (int line = 0; open && !stop_; ++line) {
        const std::string h = fmt::format("X-Slow-{}: {}\r\n", i, line);
        open = send(fd, h.data(), h.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(h.size());
        tick_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
      }
      close(fd);
    }
  }

  std::mutex mutex_;
  std::condition_variable tick_;
  bool stop_ = false;
  std::atomic<int> connections_{0};
  std::vector<std::thread> threads_;
};

double Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return static_cast<double>(v[at]) / 1000.0;
}

void Stage(const std::string& what) {
  static const int64_t start = wallUs();
  std::fprintf(stderr, "%7.1f s  %s\n", static_cast<double>(wallUs() - start) / 1e6, what.c_str());
}

}  // namespace

int main() {
  // The static server first, while this process has one thread.
  signal(SIGPIPE, SIG_IGN);
  int toStatic = -1, fromStatic = -1;
  const pid_t staticPid = StartStaticServer(toStatic, fromStatic);
  started.push_back(staticPid);

  PrivateFolder folder;
  const std::string dir = folder.path();
  ekvotest::Broker broker(dir + "broker");
  setenv("XDG_STATE_HOME", (dir + "state").c_str(), 1);
  std::filesystem::create_directories(ekvo::StateFolder());

  // What each register's process remembers from an earlier run.
  {
    ekvo::agent::Store store(ekvo::StateFolder() + "/agent.db");
    for (int r = 1; r <= kRegisters; ++r) {
      ekvo::agent::RegisterState s;
      s.shop = "s1";
      s.reg = fmt::format("till{:03}", r);
      s.model = r % 2 == 0 ? "800.01" : "700.01";
      s.firmware = r % 2 == 0 ? "800.01+81-03" : "700.01";
      s.factoryNumber = fmt::format("{:010}", 3000000 + r);
      s.zReport = std::array<bool, 3>{true, false, r % 3 == 0};
      s.priceList = "4f9c0e1d2b3a49587a6b5c4d3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f";
      s.sync.state = "unchanged";
      s.sync.version = s.priceList;
      s.lastSync = "2027-01-02T21:30:00Z";
      s.lastSales = "2027-01-02T22:30:00.125Z";
      store.remember(s.reg, s, 1767393000, std::nullopt);
    }
  }
  std::ofstream conf(dir + "ekvo.conf");
  conf << "[agent]\nbroker = " << broker.url() << "\nshop = s1\ncredentials = " << broker.credentialsFile("s1")
       << "\nca = " << broker.caFile() << "\nretry = 3600\nhttp = 127.0.0.1:0\n";
  for (int r = 1; r <= kRegisters; ++r) {
    // No register answers on these ports: their links are not there.
    conf << fmt::format("[register till{:03}]\nport = {}\nmodel = {}\n", r, 1 + r % 18,
                        r % 2 == 0 ? "800.01" : "700.01");
    if (r % 2 == 0) conf << "version = 8103\n";
  }
  conf.close();
  const std::string log = dir + "agent.log";
  const pid_t agent = Spawn({EKVO_EXE, "agent", "--foreground"},
                            {"EKVO_CONFIG=" + dir + "ekvo.conf", "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="}, log);
  started.push_back(agent);
  Stage("agent started");
  int port = 0;
  if (!Until([&] {
        const std::string text = ReadFile(log);
        std::smatch m;
        static const std::regex listening(R"(page: on http://127\.0\.0\.1:(\d+)/)");
        if (!std::regex_search(text, m, listening)) return false;
        port = std::stoi(m[1].str());
        return true;
      })) {
    Fail("the page did not listen: " + ReadFile(log));
  }
  // Every register's process has tried its line once and written its state.
  httplib::Client probe("127.0.0.1", port);
  probe.set_read_timeout(kRequestBound, 0);
  std::string body;
  if (!Until([&] {
        const auto r = probe.Get("/api/registers");
        if (!r || r->status != 200) return false;
        const Json j = Json::parse(r->body, nullptr, false);
        if (!j.is_array() || j.size() != kRegisters) return false;
        for (const Json& s : j) {
          if (s.value("lastError", "").empty()) return false;
        }
        body = r->body;
        return true;
      })) {
    Fail("the registers' processes did not all write their state");
  }
  Stage(fmt::format("every register's state served ({} bytes)", body.size()));

  // The static server answers the same bytes.
  if (write(toStatic, body.data(), body.size()) != static_cast<ssize_t>(body.size())) Fail("static server: write");
  close(toStatic);
  char portText[16] = {};
  if (read(fromStatic, portText, sizeof portText - 1) <= 0) Fail("static server: no port");
  const int staticPort = std::atoi(portText);

  // Idle: the page has answered the requests above only.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idleKiB = MemoryKiB(agent, "VmRSS");

  auto pageClients = Clients(port);
  auto staticClients = Clients(staticPort);
  Load warm;
  Run(kWarmUp * kConnections, body, pageClients, warm);
  Run(kWarmUp * kConnections, body, staticClients, warm);
  if (warm.failures > 0) Fail("warm-up: " + warm.firstFailure);
  Stage("warmed up");
  Load page, minimal;
  for (int b = 0; b < kBlocks; ++b) {
    Run(kRequests / kBlocks, body, pageClients, page);
    Run(kRequests / kBlocks, body, staticClients, minimal);
    Stage(fmt::format("block {} of {}", b + 1, kBlocks));
  }
  const long afterKiB = MemoryKiB(agent, "VmRSS");
  const long peakKiB = MemoryKiB(agent, "VmHWM");
  Load slowed;
  int slowConnections = 0;
  {
    SlowClients slow(port, kSlowClients);
    if (!Until([&] { return slow.connections() >= kSlowClients; })) Fail("the slow clients did not connect");
    Run(kRequests / kBlocks, body, pageClients, slowed);
    slowConnections = slow.connections();
  }
  Stage(fmt::format("with {} slow clients ({} connections made)", kSlowClients, slowConnections));
  pageClients.clear();
  staticClients.clear();

  kill(staticPid, SIGTERM);
  kill(agent, SIGTERM);
  waitpid(staticPid, nullptr, 0);
  waitpid(agent, nullptr, 0);
  if (page.failures > 0 || minimal.failures > 0 || slowed.failures > 0) {
    Fail(fmt::format("{} page requests, {} static requests and {} with slow clients failed: {}{}{}", page.failures,
                     minimal.failures, slowed.failures, page.firstFailure, minimal.firstFailure,
                     slowed.firstFailure));
  }

  const double pageMedian = Percentile(page.latencies, 0.5), pageP99 = Percentile(page.latencies, 0.99);
  const double staticMedian = Percentile(minimal.latencies, 0.5), staticP99 = Percentile(minimal.latencies, 0.99);
  const double medianRatio = pageMedian / staticMedian, p99Ratio = pageP99 / staticP99;
  const std::string what = fmt::format(
      "Shop's page: `GET /api/registers` with {} registers ({} bytes), {} requests from {} kept-alive connections on "
      "loopback, against a static answer of the same bytes from the same library",
      kRegisters, body.size(), kRequests, kConnections);
  row(what + ", median",
      fmt::format("{:.2f} × ({:.3f} ms, static {:.3f} ms)", medianRatio, pageMedian, staticMedian), "≤ 1.5 ×",
      medianRatio <= 1.5 ? "met" : "not met");
  row(what + ", 99th percentile",
      fmt::format("{:.2f} × ({:.3f} ms, static {:.3f} ms)", p99Ratio, pageP99, staticP99), "≤ 1.5 ×",
      p99Ratio <= 1.5 ? "met" : "not met");
  const double slowMedian = Percentile(slowed.latencies, 0.5), slowP99 = Percentile(slowed.latencies, 0.99);
  const std::string slowWhat = fmt::format(
      "Shop's page: `GET /api/registers` with {} registers, {} requests from {} kept-alive connections while {} slow "
      "clients are connected (a header line a second each, connecting again when the page ends one), against the "
      "page without them",
      kRegisters, kRequests / kBlocks, kConnections, kSlowClients);
  row(slowWhat + ", median",
      fmt::format("{:.2f} × ({:.3f} ms, without {:.3f} ms)", slowMedian / pageMedian, slowMedian, pageMedian),
      "≤ 1.5 ×", slowMedian / pageMedian <= 1.5 ? "met" : "not met");
  row(slowWhat + ", 99th percentile",
      fmt::format("{:.2f} × ({:.3f} ms, without {:.3f} ms)", slowP99 / pageP99, slowP99, pageP99), "≤ 1.5 ×",
      slowP99 / pageP99 <= 1.5 ? "met" : "not met");
  row(fmt::format("Shop's page: memory of the agent's supervising process (the page's server) with {} registers, "
                  "idle and after those requests",
                  kRegisters),
      fmt::format("{} KiB idle, {} KiB after (+{} KiB; peak {} KiB)", idleKiB, afterKiB, afterKiB - idleKiB, peakKiB),
      "(measured)", "-");
  return 0;
}
