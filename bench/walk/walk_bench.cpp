// What a walk over a keyboard register's goods base costs against the line:
// a sparse base (36 articles in a capacity of 1000 and of 8000) listed with
// `ekvo goods list` on each keyboard model, and the agent's sales read-out
// of the same 800.01 base, each against the line time of the exchanges it
// made:
//
//   line time = wire time of every byte both ways (10 bits a byte)
//             + the register's own waits: the gaps of more than 100 ms
//               between the link's last byte and the register's answer
//               (its version message, the idle line it sends before a
//               wake-up after a reopen or an error answer)
//
// The registers are ekvo-sim processes pacing every byte at the line's rate
// with no think time, so whatever a run takes beyond that is the link's
// and the tool's own. Goal: at most 1.5 times the line time; the agent's
// read-out no longer than the tool's listing.
//
//   walk_bench          (the listings go at once, one register each: about
//                        4 min; then the agent's register alone: 6 min)
//   walk_bench --agent  (the agent's register alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/link/support.h"
#include "tracefile/trace_file.h"

namespace {

using namespace ekvobench;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 1.5;
constexpr int kArticles = 36;
// A gap longer than this between the link's write and the register's answer
// is the register's own wait, not the link's turnaround.
constexpr int64_t kRegisterWaitUs = 100000;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The wire time of the records from `from` on, and the register's own waits.
struct Line {
  double wireSeconds = 0;
  double waitSeconds = 0;
  int64_t bytes = 0;
  int exchanges = 0;  // K925 commands
  double total() const { return wireSeconds + waitSeconds; }
};

Line LineTime(const std::string& tracePath, int rate, size_t from = 0) {
  const ekvotrace::TraceFile trace = ekvotrace::ReadTrace(ReadAll(tracePath));
  Line line;
  const double byteSeconds = 10.0 / rate;
  const ekvotrace::Record* before = nullptr;  // the last write or open
  for (size_t i = from; i < trace.records.size(); ++i) {
    const ekvotrace::Record& r = trace.records[i];
    if (r.kind == ekvotrace::Kind::Out || r.kind == ekvotrace::Kind::In) {
      line.bytes += static_cast<int64_t>(r.bytes.size());
      line.wireSeconds += static_cast<double>(r.bytes.size()) * byteSeconds;
    }
    if (r.kind == ekvotrace::Kind::Out && r.textForm.rfind("\"K925=", 0) == 0) ++line.exchanges;
    if (r.kind == ekvotrace::Kind::In && before != nullptr) {
      const double written = before->kind == ekvotrace::Kind::Out ? before->bytes.size() * byteSeconds : 0;
      const double gap = static_cast<double>(r.us - before->us) / 1e6 - written - byteSeconds;
      if (gap * 1e6 > kRegisterWaitUs) line.waitSeconds += gap;
    }
    if (r.kind == ekvotrace::Kind::Out || r.kind == ekvotrace::Kind::Open) before = &r;
    if (r.kind == ekvotrace::Kind::In) before = nullptr;
  }
  return line;
}

size_t RecordCount(const std::string& tracePath) { return ekvotrace::ReadTrace(ReadAll(tracePath)).records.size(); }

std::string GoodsFile(const std::string& dir) {
  std::string csv = "article,code,name,price,quantity,department,single_sale\n";
  for (int i = 1; i <= kArticles; ++i)
    csv += fmt::format("{},{},ТОВАР {},{}.50,{},{},0\n", i, 4820000000000 + i, i, 10 + i, 5 * i, 1 + i % 4);
  const std::string path = dir + "goods.csv";
  std::ofstream(path) << csv;
  return path;
}

// An ekvo-sim process on port 1 of dir, ready when its ready file is there.
pid_t StartRegister(const std::string& dir, const std::string& model, int capacity, int rate,
                    const std::string& goods) {
  const pid_t pid = Spawn({EKVO_SIM_EXE, "--model", model, "--capacity", std::to_string(capacity), "--goods", goods,
                           "--pace", "--rate", std::to_string(rate), "--port", "1", "--ports-dir", dir,
                           "--ready-file", dir + "sim.env"},
                          {}, dir + "sim.log");
  while (::access((dir + "sim.env").c_str(), F_OK) != 0) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) fail("ekvo-sim ended: " + ReadAll(dir + "sim.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pid;
}

std::vector<std::string> Session(const std::string& dir, const std::string& model, int rate) {
  return {"EKVO_CONFIG=/dev/null", "EKVO_PORTS_DIR=" + dir, "EKVO_LOG_DIR=" + dir, "EKVO_PORT=1",
          "EKVO_MODEL=" + model, "EKVO_VERSION=", "EKVO_RATE=" + std::to_string(rate), "EKVO_TRACE=" + dir + "walk.trace"};
}

struct Case {
  std::string model;
  int capacity;
  int rate;
  std::string dir;
  pid_t sim = -1;
  pid_t tool = -1;
  Clock::time_point start;
  double seconds = 0;
};

// A request to the page on 127.0.0.1:port; the answer's body.
std::string Http(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("cannot reach the agent's page");
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) fail("cannot ask the page");
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? answer : answer.substr(body + 4);
}

// The agent's read-outs of the register in dir (page alone, no broker), the
// first and a second: each from the request to the task's end, with the line
// time of the register's process's trace over it.
struct ReadOut {
  double seconds = 0;
  Line line;
};
std::vector<ReadOut> AgentReadOuts(const std::string& dir, const std::string& model, int rate) {
  std::ofstream(dir + "ekvo.conf") << fmt::format("[agent]\nhttp = 127.0.0.1:0\n\n[register front]\nport = 1\nmodel = {}"
                                                  "\nrate = {}\n",
                                                  model, rate);
  const pid_t agent = Spawn({EKVO_EXE, "agent", "--foreground"},
                            {"EKVO_CONFIG=" + dir + "ekvo.conf", "EKVO_PORTS_DIR=" + dir, "EKVO_LOG_DIR=" + dir,
                             "XDG_STATE_HOME=" + dir + "state", "EKVO_TRACE=" + dir + "agent.trace"},
                            dir + "agent.log");
  const std::regex listening(R"(page: on http://127\.0\.0\.1:(\d+)/)");
  int port = 0;
  // Ready when the page listens and the register's state says it answers.
  for (int i = 0; i < 3000 && port == 0; ++i) {
    std::smatch m;
    const std::string log = ReadAll(dir + "agent.log");
    if (std::regex_search(log, m, listening)) port = std::stoi(m[1]);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port == 0) fail("the agent's page did not start: " + ReadAll(dir + "agent.log"));
  const std::string get = "GET /api/registers/front HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; Http(port, get).find("\"online\": true") == std::string::npos; ++i) {
    if (i == 3000) fail("the register never came online: " + ReadAll(dir + "agent.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string token = ReadAll(dir + "state/ekvo/page.token");
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  std::vector<ReadOut> out;
  for (int id = 1; id <= 2; ++id) {
    const size_t mark = RecordCount(dir + "agent.trace");
    const auto start = Clock::now();
    const std::string queued = Http(port, "POST /api/registers/front/sales HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Authorization: Bearer " + token + "\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n");
    if (queued.find(fmt::format("\"id\": {}", id)) == std::string::npos) fail("the read-out was not queued: " + queued);
    const std::string task =
        fmt::format("GET /api/tasks/{} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", id);
    for (std::string t; (t = Http(port, task)).find("\"state\": \"done\"") == std::string::npos;) {
      if (t.find("\"state\": \"failed\"") != std::string::npos) fail("the read-out failed: " + t);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ReadOut r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.line = LineTime(dir + "agent.trace", rate, mark);
    out.push_back(r);
  }
  ::kill(agent, SIGTERM);
  Wait(agent);
  return out;
}

std::string Figure(double seconds, const Line& line) {
  return fmt::format("{:.3f} ({:.1f} s; line {:.1f} s: {} bytes {:.1f} s, the register's own waits {:.1f} s; {} "
                     "article reads)",
                     seconds / line.total(), seconds, line.total(), line.bytes, line.wireSeconds, line.waitSeconds,
                     line.exchanges);
}

}  // namespace

int main(int argc, char** argv) {
  const bool agentOnly = argc > 1 && std::string(argv[1]) == "--agent";
  const PrivateFolder folder;
  // Each register has a folder of its own, given to each program.
  ::unsetenv("EKVO_PORTS_DIR");
  ::unsetenv("EKVO_LOG_DIR");
  std::vector<Case> cases;
  for (const char* model : {"700.02", "700.03", "800.01", "800.04", "800.05"}) {
    if (agentOnly) break;
    cases.push_back({model, 1000, 9600, "", -1, -1, {}, 0});
    cases.push_back({model, 8000, 38400, "", -1, -1, {}, 0});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    c.dir = folder.path() + std::to_string(i) + "/";
    std::filesystem::create_directories(c.dir);
    c.sim = StartRegister(c.dir, c.model, c.capacity, c.rate, GoodsFile(c.dir));
  }
  // Every listing at once: each register has a line of its own.
  for (Case& c : cases) {
    c.start = Clock::now();
    c.tool = Spawn({EKVO_EXE, "goods", "list", "--json", "--no-progress", "-o", c.dir + "list.json"},
                   Session(c.dir, c.model, c.rate), c.dir + "list.log");
  }
  // Each timed when it ends, whichever ends first.
  for (size_t left = cases.size(); left > 0; --left) {
    int raw = 0;
    const pid_t ended = ::waitpid(-1, &raw, 0);
    const auto at = Clock::now();
    auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.tool == ended; });
    if (c == cases.end()) fail("a register's process ended before its listing");
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) fail(c->model + ": goods list failed: " + ReadAll(c->dir + "list.log"));
    c->seconds = std::chrono::duration<double>(at - c->start).count();
  }
  for (Case& c : cases) {
    ::kill(c.sim, SIGTERM);
    Wait(c.sim);
  }
  for (const Case& c : cases) {
    const Line line = LineTime(c.dir + "walk.trace", c.rate);
    const double ratio = c.seconds / line.total();
    row(fmt::format("Walk of a sparse goods base: {} articles in a capacity of {}, {} at {} Bd, `ekvo goods list`, "
                    "against the line time of its exchanges",
                    kArticles, c.capacity, c.model, c.rate),
        Figure(c.seconds, line), fmt::format("≤ {} ×", kGoal),
        ratio <= kGoal ? "met" : fmt::format("not met: {:.1f} s beyond the line", c.seconds - line.total()));
  }

  // The agent's read-out of the 800.01 base of capacity 1000, against
  // `goods list` of the same register process just before, alone as the
  // agent is.
  const std::string dir = folder.path() + "agent/";
  std::filesystem::create_directories(dir);
  const pid_t sim = StartRegister(dir, "800.01", 1000, 9600, GoodsFile(dir));
  const auto start = Clock::now();
  const pid_t tool = Spawn({EKVO_EXE, "goods", "list", "--json", "--no-progress", "-o", dir + "list.json"},
                           Session(dir, "800.01", 9600), dir + "list.log");
  if (Wait(tool) != 0) fail("800.01: goods list failed: " + ReadAll(dir + "list.log"));
  const double listed800 = std::chrono::duration<double>(Clock::now() - start).count();
  const Line listedLine = LineTime(dir + "walk.trace", 9600);
  const double listed800Beyond = listed800 - listedLine.total();
  row(fmt::format("Walk of a sparse goods base: {} articles in a capacity of 1000, 800.01 at 9600 Bd, `ekvo goods "
                  "list` alone (the agent's register, before its read-outs), against the line time of its exchanges",
                  kArticles),
      Figure(listed800, listedLine), fmt::format("≤ {} ×", kGoal),
      listed800 / listedLine.total() <= kGoal ? "met" : "not met");
  const std::vector<ReadOut> readOuts = AgentReadOuts(dir, "800.01", 9600);
  ::kill(sim, SIGTERM);
  Wait(sim);
  const char* which[] = {"the first (its total the capacity the register told when the session opened)",
                         "a later one"};
  for (size_t i = 0; i < readOuts.size(); ++i) {
    const ReadOut& r = readOuts[i];
    const bool met = r.seconds / r.line.total() <= kGoal && r.seconds <= listed800;
    row(fmt::format("Sales read-out of the agent, {}: the same base, {} articles in a capacity of 1000, 800.01 at "
                    "9600 Bd, from the request to the task's end, against the line time of its exchanges and `ekvo "
                    "goods list` of it ({:.1f} s)",
                    which[i], kArticles, listed800),
        Figure(r.seconds, r.line), fmt::format("≤ {} × and ≤ the listing", kGoal),
        fmt::format("{}; beyond the line {:.2f} s, the listing's {:.2f} s", met ? "met" : "not met",
                    r.seconds - r.line.total(), listed800Beyond));
  }
  return 0;
}
