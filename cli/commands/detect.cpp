// ekvo detect: which register is on which port. Each port is asked with
// each family's identification at each rate its models allow, the most
// likely first, until one answers; only reading commands go out (the
// opening, the model and version, the factory number).
//
//   $ ekvo detect 1 2 tcp://10.0.0.7:4001
//   port 1  /home/shop/ekvo-ports/com1: 700.01, version 7101 (says "700.01 7101"), factory number 70010012345, 19200 baud
//   port 2  /home/shop/ekvo-ports/com2: nothing answers (700.01 at 4800..38400 baud, 800.02 at 4800..115200 baud,
//           the keyboard models at 4800..38400 baud)
//   tcp://10.0.0.7:4001: 800.01, version 8103 (says "800.01+81-03"), factory number EK00012345, the converter's rate
//
// The link holds one session per process: every probe is a child process
// of its own, the ports are asked at the same time (one probe per port at
// any moment), and a probe that has not ended within its family's bound is
// stopped: a register at the right rate has answered long before.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "automation/text.h"
#include "cli/commands/commands.h"
#include "cli/commands/port_access.h"
#include "cli/format.h"
#include "cli/stop.h"
#include "goods/operations.h"
#include "ekvo/config.h"
#include "ekvo/language_format.h"
#include "ekvo/models.h"
#include "ekvo/ports.h"
#include "goodsfile/text.h"

namespace ekvocli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long one probe may take before it is stopped. A binary register at
// the right rate answers the opening and both queries within a tenth of a
// second; one that hears noise makes the link go through all its attempts
// (9 s and more). A keyboard register's opening takes some 3.5 s at the
// right rate (the wake-up, the model query, and the version message it
// sends two seconds after); a binary register or noise keeps the link
// waking it for 11 s and more.
constexpr int kBinaryProbeBoundMs = 2000;
constexpr int kKeysProbeBoundMs = 6000;

// The rates in the order they are tried: the factory rate of every model,
// then the faster ones, then the slow rate of old lines. --quick asks the
// first two only, the rates nearly every line is set to.
constexpr int32_t kRateOrder[] = {9600, 19200, 38400, 57600, 115200, 4800};
constexpr size_t kQuickRates = 2;

// One probe: a family's identification at one rate, opened as the
// family's first model (a keyboard register tells its own model).
struct Candidate {
  const ekvo::ModelRow* row;
  int32_t rate;

  int boundMs() const { return row->family == ekvo::Family::Keys7x8x ? kKeysProbeBoundMs : kBinaryProbeBoundMs; }
};

const ekvo::ModelRow* const kFamilies[] = {&ekvo::FamilyRow(ekvo::Family::Ecr700_01),
                                           &ekvo::FamilyRow(ekvo::Family::Ecr800_02),
                                           &ekvo::FamilyRow(ekvo::Family::Keys7x8x)};

// Over raw TCP the rate is the converter's: one probe per family is enough.
std::vector<Candidate> Candidates(bool rawTcp, bool quick) {
  std::vector<Candidate> out;
  const size_t rates = rawTcp ? 1 : quick ? kQuickRates : std::size(kRateOrder);
  for (size_t i = 0; i < rates; ++i) {
    for (const ekvo::ModelRow* row : kFamilies) {
      if (row->acceptsRate(kRateOrder[i])) out.push_back({row, kRateOrder[i]});
    }
  }
  return out;
}

// How long a port where nothing answers keeps detect: every probe to its
// bound, in seconds.
int SilentSeconds(bool rawTcp, bool quick) {
  int ms = 0;
  for (const Candidate& c : Candidates(rawTcp, quick)) ms += c.boundMs();
  return (ms + 999) / 1000;
}

// A port to ask: a port number (opened as the link opens it), a URL or a
// device.
struct Target {
  std::string given;
  int port = 0;        // 1..18: the link's own port; 0: url or device
  std::string url;     // a network port given by its URL
  std::string device;  // a device given by its path
  std::string line;    // what is opened: the device or the URL
  // What the line reaches: the device's own path, or every address and
  // TCP port a URL's host resolves to. Two targets that share one reach one
  // device: it is asked once.
  std::vector<std::string> reaches;

  bool rawTcp() const {
    const std::optional<ekvo::PortUrl> parsed = ekvo::ParsePortUrl(line);
    return parsed && parsed->kind == ekvo::PortUrl::Kind::Tcp;
  }
  // How the port is named in the output: "port 3  /dev/ttyUSB0", a URL or a
  // device.
  std::string where() const { return port != 0 ? fmt::format("port {}  {}", port, line) : line; }
};

// What a port turned out to hold.
struct Finding {
  bool found = false;
  std::string model, version;  // as OpenSes takes them
  std::string says;            // the register's own model and version text
  std::string factoryNumber;
  int32_t rate = 0;
  std::string why;  // when nothing was found
};


// ---- the probe, in a child process


// Runs in the child: points port 1 at the target where it is not a port
// number of its own, opens the session and asks. One line to fd:
//   found\t<model+version text>\t<factory number>
//   open\t<why the port cannot be opened>
//   none
// Whether the register's own model and version text ("700.01 7101",
// "800.01+81-03") names a model of the family.
bool RegisterOfFamily(const std::string& says, ekvo::Family family) {
  const ekvo::ModelRow* row = ekvo::FindModel(says.substr(0, says.find_first_of("+ ")));
  return row != nullptr && row->family == family;
}

// A probe stopped at its bound (or by Ctrl-C) leaves the port as the
// link's close would: a serial line without its exclusive hold, which
// would otherwise keep everyone but root out of a line that another
// process (the simulator) holds open; a converter told that the probe is
// done and given a moment to hang up, so that it is not busy with the
// probe when the next one connects. Only calls safe in a signal handler.
constexpr int kHangUpWaitMs = 300;  // as the link's own close

void StopProbe(int) {
  for (int fd = 3; fd < 1024; ++fd) {
    ::ioctl(fd, TIOCNXCL);
    if (::shutdown(fd, SHUT_WR) != 0) continue;  // not a connection
    pollfd p{fd, POLLIN, 0};
    char buffer[256];
    while (::poll(&p, 1, kHangUpWaitMs) == 1 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  _exit(3);
}

[[noreturn]] void Probe(const Target& t, const Candidate& c, const std::string& folder, int fd) {
  struct sigaction action {};
  action.sa_handler = StopProbe;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // The failures of probes are no failures of the user's: their reports
  // go to the probe's own folder, not the user's error log.
  ::setenv("EKVO_LOG_DIR", folder.c_str(), 1);
  ::unsetenv("EKVO_TRACE");
  int port = t.port;
  if (port == 0) {
    port = 1;
    if (!t.url.empty()) {
      ::setenv(ekvo::PortUrlVariable(1).c_str(), t.url.c_str(), 1);
    } else {
      ::unsetenv(ekvo::PortUrlVariable(1).c_str());
      ::setenv("EKVO_PORTS_DIR", folder.c_str(), 1);
    }
  }
  std::string result = "none\n";
  {
    LinkSession session;
    if (!session.open({port, c.rate, std::string(c.row->code), std::string(c.row->defaultVersion)})) {
      if (session.error().code == "0") result = "open\t" + session.openFailure() + "\n";
    } else {
      const ekvo::goods::ModelAndNumber asked = ekvo::goods::AskModelAndNumber(session);
      if (asked.ok) {
        const std::string& text = asked.model;
        const std::string& factory = asked.factoryNumber;
        // A register of the other binary family understands the model
        // query too, and says its own model: it is found by its own
        // family's probe, whose queries all fit it.
        if (RegisterOfFamily(text, c.row->family) && !factory.empty())
          result = "found\t" + text + "\t" + factory + "\n";
      }
    }
  }
  WriteAll(fd, result);
  _exit(0);
}

// The model and version code the register's own text names, for a
// register that answered the family's probe.
void NameModel(const Candidate& c, Finding& f) {
  f.model = std::string(c.row->code);
  f.version = std::string(c.row->defaultVersion);
  if (c.row->family != ekvo::Family::Keys7x8x) return;
  // "800.01+81-03": the model, and the version whose text it is.
  const std::string model = f.says.substr(0, f.says.find_first_of("+ "));
  if (const ekvo::ModelRow* row = ekvo::FindModel(model); row != nullptr && row->family == ekvo::Family::Keys7x8x) {
    f.model = model;
    f.version = std::string(row->defaultVersion);
    for (const ekvo::VersionRow& v : row->versions) {
      if (!v.modelVers.empty() && v.modelVers == f.says) f.version = std::string(v.code);
    }
  }
}

// ---- asking every port at once

struct Lane {
  Target target;
  std::vector<Candidate> candidates;
  size_t next = 0;
  std::string folder;  // the probe's own: its logs, and the link com1 to a device
  pid_t pid = -1;
  int fd = -1;
  std::string got;
  Clock::time_point until;
  bool done = false;
  // The lane that asks the device this one reaches too; none: -1.
  int sameAs = -1;
  Finding finding;

  // The most this lane may still take: the probe under way to its bound,
  // then every probe after it.
  int64_t msLeft(Clock::time_point now) const {
    int64_t ms = 0;
    size_t from = next;
    if (pid > 0) {
      ms += std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count(), 0);
      ++from;
    }
    for (size_t i = from; i < candidates.size(); ++i) ms += candidates[i].boundMs();
    return ms;
  }
};

std::string FamilyName(const ekvo::ModelRow& row) {
  return row.family == ekvo::Family::Keys7x8x ? "the keyboard models" : std::string(row.code);
}

std::string TriedText(const std::vector<Candidate>& candidates, bool rawTcp) {
  if (rawTcp) return "700.01, 800.02 and the keyboard models; the rate is the converter's";
  std::string out;
  for (const ekvo::ModelRow* row : kFamilies) {
    std::vector<int32_t> rates;
    for (const Candidate& c : candidates)
      if (c.row == row) rates.push_back(c.rate);
    std::sort(rates.begin(), rates.end());
    if (rates.empty()) continue;
    const std::string at = rates.size() == 1                 ? fmt::format("{}", rates.front())
                           : rates.size() == 2               ? fmt::format("{} and {}", rates.front(), rates.back())
                                                             : fmt::format("{}..{}", rates.front(), rates.back());
    out += fmt::format("{}{} at {} baud", out.empty() ? "" : ", ", FamilyName(*row), at);
  }
  return out;
}

bool StartProbe(Lane& lane) {
  const Candidate& c = lane.candidates[lane.next];
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    Probe(lane.target, c, lane.folder, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return false;
  }
  lane.pid = pid;
  lane.fd = pipeFds[0];
  lane.got.clear();
  lane.until = Clock::now() + std::chrono::milliseconds(c.boundMs());
  return true;
}

// What a probe wrote, when it is a whole line that names a register.
bool TakeFound(Lane& lane, const Candidate& c) {
  const std::string& got = lane.got;
  if (got.rfind("found\t", 0) != 0 || got.back() != '\n') return false;
  const size_t tab = got.find('\t', 6);
  lane.finding.found = true;
  lane.finding.says = got.substr(6, tab - 6);
  lane.finding.factoryNumber = tab == std::string::npos ? "" : got.substr(tab + 1, got.size() - tab - 2);
  lane.finding.rate = c.rate;
  NameModel(c, lane.finding);
  return true;
}

// Waits for the lane's probe (stopping it first when stop), takes what is
// left in its pipe and closes it.
void ReapProbe(Lane& lane, bool stop) {
  if (stop) ::kill(lane.pid, SIGTERM);
  int status = 0;
  while (::waitpid(lane.pid, &status, 0) < 0 && errno == EINTR) {
  }
  char buffer[512];
  for (ssize_t n; (n = ::read(lane.fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0) lane.got.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(lane.fd);
  lane.pid = -1;
  lane.fd = -1;
}

// The probe of the lane ended (or was stopped at its bound): what it said.
void EndProbe(Lane& lane, bool stopped) {
  ReapProbe(lane, stopped);
  const Candidate& c = lane.candidates[lane.next++];
  const std::string& got = lane.got;
  if (!stopped && TakeFound(lane, c)) {
    lane.done = true;
  } else if (!stopped && got.rfind("open\t", 0) == 0) {
    // The port itself cannot be opened: no other rate will open it.
    lane.finding.why = "cannot be opened: " + got.substr(5, got.size() - 6);
    lane.done = true;
  } else if (lane.next == lane.candidates.size()) {
    lane.finding.why = "nothing answers (" + TriedText(lane.candidates, lane.target.rawTcp()) + ")";
    lane.done = true;
  }
}

// The progress line on standard error, when it is a terminal: the ports
// done, the one that may keep detect longest, what it is asked now and how
// long it may still take.
class DetectProgress {
 public:
  explicit DetectProgress(bool wanted) : enabled_(wanted && ::isatty(STDERR_FILENO) == 1) {}
  ~DetectProgress() { clear(); }
  bool enabled() const { return enabled_; }
  void clear() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
  void draw(const std::vector<Lane>& lanes) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    size_t done = 0, waiting = 0;
    const Lane* longest = nullptr;
    for (const Lane& lane : lanes) {
      if (lane.done) {
        ++done;
      } else if (lane.sameAs < 0 && lane.next < lane.candidates.size()) {
        ++waiting;
        if (longest == nullptr || lane.msLeft(now) > longest->msLeft(now)) longest = &lane;
      }
    }
    if (longest == nullptr) return;
    const Candidate& c = longest->candidates[longest->next];
    const std::string rate =
        longest->target.rawTcp() ? std::string(ekvo::tr("the converter's rate")) : ekvo::trf("{} baud", c.rate);
    const auto ports = static_cast<int64_t>(lanes.size());
    const std::string text = ekvo::trfn("detect: {} of {} port done, {} waiting; {}: {} at {}, at most {} s more",
                                        "detect: {} of {} ports done, {} waiting; {}: {} at {}, at most {} s more",
                                        ports, done, ports, waiting, longest->target.where(), FamilyName(*c.row),
                                        rate, (longest->msLeft(now) + 999) / 1000);
    if (drawn_ && text == shown_) return;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    drawn_ = true;
    shown_ = text;
  }

 private:
  bool enabled_;
  bool drawn_ = false;
  std::string shown_;
};

// A lane whose device another lane asks takes that lane's finding.
void ShareFindings(std::vector<Lane>& lanes, const std::function<void(Lane&)>& known) {
  for (Lane& lane : lanes) {
    if (lane.sameAs < 0 || lane.done) continue;
    const Lane& asked = lanes[static_cast<size_t>(lane.sameAs)];
    if (!asked.done) continue;
    lane.finding = asked.finding;
    lane.done = true;
    known(lane);
  }
}

// Asks every lane's probes in turn, all lanes at once; known is told of
// each lane as soon as its result is known. On a stop signal the probes
// under way are stopped; a probe that had said what it found by then
// counts.
void RunLanes(std::vector<Lane>& lanes, const std::function<void(Lane&)>& known, DetectProgress& progress) {
  // How often the progress line is drawn again while nothing ends.
  constexpr int kDrawEveryMs = 250;
  for (;;) {
    for (Lane& lane : lanes) {
      if (lane.done || lane.sameAs >= 0 || lane.pid > 0) continue;
      if (!StartProbe(lane)) {
        lane.finding.why = fmt::format("cannot start a probe: {}", std::strerror(errno));
        lane.done = true;
        known(lane);
      }
    }
    ShareFindings(lanes, known);
    std::vector<pollfd> fds;
    std::vector<Lane*> asked;
    Clock::time_point soonest = Clock::time_point::max();
    for (Lane& lane : lanes) {
      if (lane.pid < 0) continue;
      fds.push_back({lane.fd, POLLIN, 0});
      asked.push_back(&lane);
      soonest = std::min(soonest, lane.until);
    }
    if (fds.empty()) return;
    progress.draw(lanes);
    int64_t left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    if (progress.enabled()) left = std::min<int64_t>(left, kDrawEveryMs);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left, 0)));
    if (ready < 0 && errno != EINTR) return;
    if (StopSignal() != 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      Lane& lane = *asked[i];
      if (fds[i].revents != 0) {
        char buffer[512];
        const ssize_t n = ::read(lane.fd, buffer, sizeof buffer);
        if (n > 0) {
          lane.got.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        EndProbe(lane, false);
      } else if (Clock::now() >= lane.until) {
        EndProbe(lane, true);
      }
      if (lane.done) known(lane);
    }
  }
  // Stopped: what the probes under way had written before they were
  // stopped still counts.
  for (Lane& lane : lanes) {
    if (lane.pid < 0) continue;
    ReapProbe(lane, true);
    if (TakeFound(lane, lane.candidates[lane.next])) {
      lane.done = true;
      known(lane);
    }
  }
  ShareFindings(lanes, known);
}

// ---- the ports to ask

// The targets to ask; givenTarget: for each port given, the index of its
// target (a line given twice is one target).
bool ParseTargets(const std::vector<std::string>& given, std::vector<Target>& out, std::vector<size_t>& givenTarget) {
  if (given.empty()) {
    // Every serial device of the machine, every port link of the ports
    // folder and every network port of the configuration; a device that a
    // port link names is asked once, as that port.
    std::vector<std::string> linked;
    for (int n = 1; n <= 18; ++n) {
      if (!ekvo::PortUrlText(n).empty()) continue;
      const char* dir = std::getenv("EKVO_PORTS_DIR");
      if (dir == nullptr || *dir == '\0') break;
      std::error_code ec;
      const std::string path = ekvo::PortDevicePath(n);
      if (!fs::exists(fs::symlink_status(path, ec))) continue;
      out.push_back({std::to_string(n), n, "", "", path, {}});
      linked.push_back(fs::canonical(path, ec).string());
    }
    for (const std::string& device : SerialDevices()) {
      std::error_code ec;
      if (std::find(linked.begin(), linked.end(), fs::canonical(device, ec).string()) != linked.end()) continue;
      out.push_back({device, 0, "", device, device, {}});
    }
    // The configuration's [port N] url, applied as EKVO_PORT_URL_<N>.
    for (int n = 1; n <= 18; ++n) {
      if (!ekvo::PortUrlText(n).empty()) out.push_back({std::to_string(n), n, "", "", ekvo::PortTarget(n), {}});
    }
    return true;
  }
  for (const std::string& g : given) {
    Target t;
    t.given = g;
    if (!g.empty() && g.size() <= 2 && g.find_first_not_of("0123456789") == std::string::npos) {
      t.port = std::stoi(g);
      if (t.port < 1 || t.port > 18) {
        Fail("detect", fmt::format("port {}: ports are numbered 1 to 18", g));
        return false;
      }
      t.line = ekvo::PortTarget(t.port);
    } else if (g.find("://") != std::string::npos) {
      if (!ekvo::ParsePortUrl(g)) {
        Fail("detect", fmt::format("\"{}\" is not tcp://HOST:PORT or rfc2217://HOST:PORT", Clipped(g)));
        return false;
      }
      t.url = t.line = g;
    } else if (g.rfind('/', 0) == 0) {
      t.device = t.line = g;
    } else {
      Fail("detect", fmt::format("\"{}\" is neither a port number 1..18, a device (/dev/...) nor a URL "
                                 "(tcp://HOST:PORT, rfc2217://HOST:PORT)",
                                 Clipped(g)));
      return false;
    }
    // A line given twice is asked once: two probes at a time on one line
    // would keep each other out.
    const auto again = std::find_if(out.begin(), out.end(), [&](const Target& o) { return o.line == t.line; });
    givenTarget.push_back(static_cast<size_t>(again - out.begin()));
    if (again == out.end()) out.push_back(t);
  }
  return true;
}

// What a line reaches: a device by its own path (a port link or another
// name of it resolved), a URL by every address and TCP port its host has.
std::vector<std::string> Reaches(const Target& t) {
  const std::optional<ekvo::PortUrl> url = ekvo::ParsePortUrl(t.line);
  if (!url) {
    std::error_code ec;
    const fs::path device = fs::canonical(t.line, ec);
    return {"device " + (ec ? t.line : device.string())};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(url->tcpPort);
  if (::getaddrinfo(url->host.c_str(), service.c_str(), &hints, &found) != 0) return {"host " + url->host + ":" + service};
  std::vector<std::string> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      out.push_back(fmt::format("address {} {}", host, port));
  }
  ::freeaddrinfo(found);
  if (out.empty()) out.push_back("host " + url->host + ":" + service);
  return out;
}

bool ReachOneDevice(const Target& a, const Target& b) {
  for (const std::string& r : a.reaches)
    if (std::find(b.reaches.begin(), b.reaches.end(), r) != b.reaches.end()) return true;
  return false;
}

// ---- names for the registers found

// A name for the register on one target: --write-config NAME, the name of
// the port given at the same place, or --write-config PORT=NAME.
struct Binding {
  size_t target;
  std::string name;
};

// Whether text before "=" names a port: a number, a device or a URL (a
// register's name could hold "=" too).
bool NamesPort(std::string_view text) {
  const bool number =
      !text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string_view::npos;
  return number || text.rfind('/', 0) == 0 || text.find("://") != std::string_view::npos;
}

// Binds every --write-config to the target it names; false (a message
// given) when one names no port asked, or two name one port.
bool BindNames(const std::vector<std::string>& names, const std::vector<std::string>& ports,
               const std::vector<size_t>& givenTarget, const std::vector<Target>& targets,
               std::vector<Binding>& out) {
  size_t place = 0;
  for (const std::string& given : names) {
    const size_t equals = given.find('=');
    Binding b{0, given};
    if (equals != std::string::npos && NamesPort(std::string_view(given).substr(0, equals))) {
      const std::string port = given.substr(0, equals);
      b.name = given.substr(equals + 1);
      const auto named = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
        return t.given == port || t.line == port || (t.port != 0 && std::to_string(t.port) == port);
      });
      if (named == targets.end()) {
        Fail("detect", ekvo::trf("--write-config {}: {} is not among the ports asked", Clipped(given), Clipped(port)));
        return false;
      }
      b.target = static_cast<size_t>(named - targets.begin());
    } else if (ports.empty()) {
      Fail("detect", ekvo::trf("--write-config {}: a name goes with a port: name the ports (ekvo detect 3 4 "
                               "--write-config front --write-config back) or give it as PORT=NAME "
                               "(--write-config 3=front)",
                               Clipped(given)));
      return false;
    } else if (place == ports.size()) {
      Fail("detect", ekvo::trf("--write-config {}: more names than ports ({} given); a name goes with the port "
                               "at its place, or as PORT=NAME",
                               Clipped(given), ports.size()));
      return false;
    } else {
      b.target = givenTarget[place++];
    }
    for (const Binding& other : out) {
      if (other.target == b.target || ReachOneDevice(targets[other.target], targets[b.target])) {
        Fail("detect", ekvo::trf("--write-config {}: {} has the name \"{}\" already", Clipped(given),
                                 targets[b.target].line, Clipped(other.name)));
        return false;
      }
    }
    out.push_back(b);
  }
  return true;
}


// ---- --write-config

std::string NormalName(const std::string& name) {
  std::string out;
  std::istringstream words(name);
  for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The port number a found register is opened by in the configuration:
// its own, a [port N] of the file with its URL, or a new [port N] for a
// URL (text then gets that section); 0 when there is none (a device
// without a port link).
int PortFor(const Target& t, const ekvo::config::Config& config, std::vector<int>& taken, std::string& text) {
  if (t.port != 0) return t.port;
  if (!t.url.empty()) {
    for (const ekvo::config::PortUrlEntry& p : config.portUrls)
      if (p.url == t.url) return p.port;
    for (int n = 1; n <= 18; ++n) {
      std::error_code ec;
      const bool linked = std::getenv("EKVO_PORTS_DIR") != nullptr &&
                          fs::exists(fs::symlink_status(ekvo::PortDevicePath(n), ec));
      if (linked || !ekvo::PortUrlText(n).empty() || std::find(taken.begin(), taken.end(), n) != taken.end())
        continue;
      bool used = false;
      for (const ekvo::config::Register& r : config.registers) used |= r.port == n;
      if (used) continue;
      taken.push_back(n);
      text += fmt::format("\n[port {}]\nurl = {}\n", n, t.url);
      return n;
    }
    return 0;
  }
  // A device: the port whose link or ttyS name it is.
  std::error_code ec;
  const std::string device = fs::canonical(t.device, ec).string();
  for (int n = 1; n <= 18; ++n) {
    if (!ekvo::PortUrlText(n).empty()) continue;
    std::error_code e2;
    if (fs::canonical(ekvo::PortDevicePath(n), e2).string() == device && !e2) return n;
  }
  return 0;
}

// Whether the names can be written: none names a section of the file
// already, none is given twice. Checked before the ports are asked, and
// again before anything is written.
int CheckNames(const ekvo::config::Config& config, const std::string& path, const std::vector<std::string>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string name = NormalName(names[i]);
    ekvo::config::Config alone;
    std::string error;
    if (name.empty() || name.find_first_of("[]#;\r\n") != std::string::npos ||
        !ekvo::config::ReadConfigText("[register " + name + "]\nport = 1\n", "--write-config", alone, error) ||
        alone.registers.size() != 1 || alone.registers[0].name != name) {
      Fail("detect", fmt::format("--write-config \"{}\": a register's name is words without [ ] # ;",
                                 Clipped(names[i])));
      return kUsage;
    }
    if (const ekvo::config::Register* r = config.findRegister(name)) {
      Fail("detect", fmt::format("{}:{} has a section [register {}] already: it is left as it is, and nothing "
                                 "was written (choose another name)",
                                 path, r->line, name));
      return kFailed;
    }
    for (size_t j = 0; j < i; ++j) {
      if (NormalName(names[j]) == name) {
        Fail("detect", fmt::format("--write-config \"{}\" is given twice", name));
        return kUsage;
      }
    }
  }
  return 0;
}

int WriteConfig(const std::vector<Lane>& lanes, std::vector<Binding> bindings, bool json) {
  ekvo::config::Config config;
  std::string error;
  if (!ekvo::config::LoadConfig(config, error)) {
    Fail("detect", "bad configuration file: " + error);
    return kFailed;
  }
  const std::string path = config.path.empty() ? ekvo::config::ConfigPaths().front() : config.path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    Fail("detect", fmt::format("cannot write the sections: {} is not a file", path));
    return kFailed;
  }
  std::vector<std::string> names;
  for (const Binding& b : bindings) names.push_back(b.name);
  if (const int status = CheckNames(config, path, names)) return status;
  // The sections go in the order of the ports.
  std::stable_sort(bindings.begin(), bindings.end(),
                   [](const Binding& a, const Binding& b) { return a.target < b.target; });
  std::string text;
  std::vector<int> taken;
  std::vector<std::string> written;
  bool refused = false;
  for (const Binding& b : bindings) {
    const Lane& lane = lanes[b.target];
    const Finding& f = lane.finding;
    const std::string name = NormalName(b.name);
    if (!f.found) {
      // A name is never given to the register of another port.
      Fail("detect", ekvo::trf("--write-config {}: no register on {}: {}; [register {}] not written", name,
                               lane.target.line, f.why, name));
      refused = true;
      continue;
    }
    const int port = PortFor(lane.target, config, taken, text);
    if (port == 0) {
      Fail("detect", fmt::format("{} has no port number: ekvo ports link N {} makes one, then ekvo detect N "
                                 "--write-config {}",
                                 lane.target.line, lane.target.line, name));
      refused = true;
      continue;
    }
    text += fmt::format("\n# {}: {}, factory number {} (ekvo detect)\n[register {}]\nport = {}\n", lane.target.line,
                        f.says, f.factoryNumber, name, port);
    if (!lane.target.rawTcp()) text += fmt::format("rate = {}\n", f.rate);
    text += fmt::format("model = {}\nversion = {}\n", f.model, f.version);
    written.push_back(name);
  }
  if (!written.empty()) {
    // The file with the sections must read as a good configuration.
    std::string before;
    std::string why;
    if (::access(path.c_str(), F_OK) == 0 && !ReadWholeFile(path, before, why)) {
      Fail("detect", why);
      return kFailed;
    }
    if (!before.empty() && before.back() != '\n') text.insert(0, "\n");
    ekvo::config::Config check;
    if (!ekvo::config::ReadConfigText(before + text, path, check, error)) {
      Fail("detect", "the sections would make a bad configuration file, nothing written: " + error);
      return kFailed;
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      Fail("detect", ekvo::trf("cannot write {}: {}", path, std::strerror(errno)));
      return kFailed;
    }
    const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    const int writeErrno = errno;
    if (::close(fd) != 0 || !ok) {
      if (!ok) errno = writeErrno;
      Fail("detect", ekvo::trf("cannot write {}: {}", path, std::strerror(errno)));
      return kFailed;
    }
    for (const std::string& name : written) {
      std::fprintf(json ? stderr : stdout, "[register %s] written to %s\n", name.c_str(), path.c_str());
    }
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane& lane = lanes[i];
    if (!lane.finding.found || lane.sameAs >= 0) continue;
    const bool named = std::any_of(bindings.begin(), bindings.end(), [&](const Binding& b) {
      return b.target == i || lanes[b.target].sameAs == static_cast<int>(i);
    });
    if (!named) {
      Fail("detect", ekvo::trf("the register on {} has no name: --write-config {}=NAME gives it one",
                               lane.target.where(),
                               lane.target.port != 0 ? std::to_string(lane.target.port) : lane.target.line));
    }
  }
  return refused ? kFailed : 0;
}

// ---- output

std::string Text(const Lane& lane, const std::vector<Lane>& lanes) {
  const Target& t = lane.target;
  const std::string where = t.where();
  if (lane.sameAs >= 0) {
    return fmt::format("{}: the same device as {}, asked once\n", where,
                       lanes[static_cast<size_t>(lane.sameAs)].target.line);
  }
  const Finding& f = lane.finding;
  if (!f.found) return fmt::format("{}: {}\n", where, f.why);
  return fmt::format("{}: {}, version {} (says \"{}\"), factory number {}, {}\n", where, f.model, f.version, f.says,
                     f.factoryNumber, t.rawTcp() ? "the converter's rate" : fmt::format("{} baud", f.rate));
}

std::string Json(const Lane& lane, const std::vector<Lane>& lanes) {
  const Target& t = lane.target;
  const Finding& f = lane.finding;
  std::vector<std::pair<std::string, std::string>> members = {
      {"port", t.port != 0 ? std::to_string(t.port) : "null"}, {"line", JsonString(t.line)},
      {"found", f.found ? "true" : "false"}};
  if (f.found) {
    members.insert(members.end(), {{"model", JsonString(f.model)},
                                   {"version", JsonString(f.version)},
                                   {"model_version", JsonString(f.says)},
                                   {"factory_number", JsonString(f.factoryNumber)},
                                   {"rate", t.rawTcp() ? "null" : std::to_string(f.rate)}});
  } else {
    members.emplace_back("why", JsonString(f.why));
  }
  if (lane.sameAs >= 0)
    members.emplace_back("same_device_as", JsonString(lanes[static_cast<size_t>(lane.sameAs)].target.line));
  return JsonObject(members);
}

struct DetectArgs {
  std::vector<std::string> ports;
  bool json = false;
  bool quick = false;
  bool noProgress = false;
  std::vector<std::string> names;
};

int RunDetect(const DetectArgs& args) {
  ekvo::config::Config config;
  std::string error;
  if (!ekvo::config::LoadConfig(config, error)) {
    Fail("detect", "bad configuration file: " + error);
    return kUsage;
  }
  std::vector<Target> targets;
  std::vector<size_t> givenTarget;
  if (!ParseTargets(args.ports, targets, givenTarget)) return kUsage;
  for (Target& t : targets) t.reaches = Reaches(t);
  std::vector<Binding> bindings;
  if (!BindNames(args.names, args.ports, givenTarget, targets, bindings)) return kUsage;
  if (!bindings.empty()) {
    const std::string path = config.path.empty() ? ekvo::config::ConfigPaths().front() : config.path;
    std::vector<std::string> names;
    for (const Binding& b : bindings) names.push_back(b.name);
    if (const int status = CheckNames(config, path, names)) return status;
  }
  if (targets.empty()) {
    Fail("detect", "no ports to ask: no serial device found, no port link and no network port in the "
                   "configuration (name them: ekvo detect 3 /dev/ttyUSB0 rfc2217://HOST:PORT)");
    return kFailed;
  }

  std::string tmpl = (fs::temp_directory_path() / "ekvo-detect-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    Fail("detect", fmt::format("cannot make a temporary folder: {}", std::strerror(errno)));
    return kFailed;
  }
  const std::string work = tmpl;
  std::vector<Lane> lanes;
  for (size_t i = 0; i < targets.size(); ++i) {
    Lane lane;
    lane.target = targets[i];
    lane.candidates = Candidates(lane.target.rawTcp(), args.quick);
    for (size_t j = 0; j < i; ++j) {
      // One device reached by two lines is asked once: two probes at once
      // would keep each other out, and one of them would fail.
      if (lanes[j].sameAs < 0 && ReachOneDevice(lanes[j].target, lane.target)) {
        lane.sameAs = static_cast<int>(j);
        break;
      }
    }
    lane.folder = fmt::format("{}/{}/", work, i);
    std::error_code ec;
    fs::create_directories(lane.folder, ec);
    // A serial device: whether this user may open it at all.
    const std::string device = !lane.target.device.empty() ? lane.target.device
                               : lane.target.url.empty() && ekvo::PortUrlText(lane.target.port).empty()
                                   ? lane.target.line
                                   : std::string();
    if (!lane.target.device.empty()) fs::create_symlink(lane.target.device, lane.folder + "com1", ec);
    if (!device.empty() && lane.sameAs < 0) {
      if (const std::string access = DeviceAccess(device); !CanOpen(access)) {
        lane.finding.why = "nothing asked: " + access;
        lane.done = true;
      }
    }
    lanes.push_back(std::move(lane));
  }

  // Each port's result as soon as it is known; JSON is one document, at the
  // end.
  DetectProgress progress(!args.noProgress);
  auto known = [&](Lane& lane) {
    if (args.json) return;
    progress.clear();
    std::printf("%s", Text(lane, lanes).c_str());
    std::fflush(stdout);
  };
  for (Lane& lane : lanes)
    if (lane.done) known(lane);
  RunLanes(lanes, known, progress);
  progress.clear();
  std::error_code ec;
  fs::remove_all(work, ec);
  const bool stopped = StopSignal() != 0;
  if (stopped) {
    for (Lane& lane : lanes) {
      if (lane.done) continue;
      const size_t asked = lane.sameAs >= 0 ? lanes[static_cast<size_t>(lane.sameAs)].next : lane.next;
      lane.finding.why = fmt::format("not finished: stopped by {} after {} of {} probes, none answered",
                                     StopSignalName(), asked, lane.candidates.size());
      if (lane.sameAs >= 0) lane.sameAs = -1;
      known(lane);
    }
  }

  if (args.json) {
    std::string out = "[";
    for (size_t i = 0; i < lanes.size(); ++i) out += (i == 0 ? "" : ",") + Json(lanes[i], lanes);
    std::printf("%s]\n", out.c_str());
    std::fflush(stdout);
  }
  const bool any = std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return l.finding.found; });
  if (stopped) {
    Fail("detect", ekvo::trf("stopped by {} before every port had answered; what was found is above", StopSignalName()));
  }
  if (!bindings.empty()) {
    if (const int status = WriteConfig(lanes, bindings, args.json)) return status;
  }
  return any && !stopped ? 0 : kFailed;
}

}  // namespace

void AddDetectCommand(CLI::App& app, Tool& tool) {
  auto args = std::make_shared<DetectArgs>();
  CLI::App* detect = app.add_subcommand(
      "detect", ekvo::tr("asks ports which register is there: model, firmware version, factory number and rate"));
  detect->add_option("PORT", args->ports,
                     ekvo::tr("a port number 1..18, a serial device (/dev/ttyUSB0) or a network port (tcp://HOST:PORT, "
                              "rfc2217://HOST:PORT); none: every serial device and port link of this machine and "
                              "every network port of the configuration"));
  detect->add_flag("--json", args->json, ekvo::tr("one JSON array, an object per port, instead of text"));
  detect->add_flag("--quick", args->quick,
                   ekvo::trf("only the rates nearly every line is set to ({} and {} baud): a port where nothing "
                             "answers is done in {} s",
                             kRateOrder[0], kRateOrder[1], SilentSeconds(false, true)));
  detect->add_flag("--no-progress", args->noProgress, ekvo::tr("no progress line on standard error"));
  detect->add_option("--write-config", args->names,
                     ekvo::tr("append a section [register NAME] for the register found on a port to the "
                              "configuration file (never over a section of that name): NAME goes with the port "
                              "given at its place, PORT=NAME with the port named; a port without a register gets "
                              "no section"))
      ->type_name("[PORT=]NAME");
  detect->footer(ekvo::trf(
      "Examples:\n"
      "  ekvo detect\n"
      "  ekvo detect 3 /dev/ttyUSB0 rfc2217://10.0.0.7:4001\n"
      "  ekvo detect 3 4 --write-config front --write-config back\n"
      "  ekvo detect --quick --write-config 3=front\n"
      "\n"
      "Each port is asked with the identification of 700.01, of 800.02 and of the keyboard models\n"
      "(700.02, 700.03, 800.01, 800.04, 800.05) at each rate they allow, 9600 baud first; only\n"
      "reading commands, nothing that changes a register. The ports are asked at the same time,\n"
      "and each port's result is printed as soon as it is known; on a terminal a progress line\n"
      "says which port is still asked, at which rate, and how long it may take at most.\n"
      "A register at the right rate answers within seconds. One that is there at another rate\n"
      "hears only noise until its rate comes, and nothing tells a silent line from that: each\n"
      "probe runs to its bound ({} s for the binary families, {} s for the keyboard models), so a\n"
      "port where nothing answers takes {} s ({} s with --quick; over raw TCP, where the rate is\n"
      "the converter's and one probe per family is enough, {} s). Two lines that reach one device\n"
      "(two URLs of one converter port, a port link and its device) are asked once. Ctrl-C stops\n"
      "the probes and keeps what was found: it is printed, and --write-config writes its sections.\n"
      "The probes' failures are not written to the error log. Exit status: 0 when a register was\n"
      "found and every name given was written, 1 otherwise, 130 after Ctrl-C.",
      kBinaryProbeBoundMs / 1000, kKeysProbeBoundMs / 1000, SilentSeconds(false, false), SilentSeconds(false, true),
      SilentSeconds(true, false)));
  tool.on(detect, [args] { return RunDetect(*args); }, Registers::None);
}

}  // namespace ekvocli
