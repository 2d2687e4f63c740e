// ekvo detect on four ports at once: a 700.01 at 19200 Bd, an 800.02 at
// 57600, an 800.01 at 38400 and a port where nothing answers, each
// register hearing only noise from a link at another rate. The whole run
// against the slowest port asked alone.
//
// Goal: all four at once <= 1.2 × the slowest port alone (the ports are
// asked in parallel).
//
//   detect_bench
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "sim/registers.h"
#include "support.h"

// Starts one simulated register per port in a private folder and runs the ekvo program as a child
// process, first once for each port, then once with all the port numbers. Each run alone is timed
// and its output checked against the port's setup; the run of all ports is checked by its exit
// status. The ratio of that run to the longest single one becomes a table row. The children find
// the simulated ports through the inherited environment, so it must be set before the first fork.
extern char** environ;

namespace {

using namespace ekvobench;

// The result row spells out the 20 ms and the 1.2 goal as plain text, so change them there too.
constexpr int kThinkMs = 20;
constexpr double kGoal = 1.2;

struct Port {
  const char* what;
  const char* model;  // for makeRegister
  int rate;           // the register's own; 0: nothing answers there
};

std::string ReadOut(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// Runs ekvo detect on the ports; its wall time in seconds and exit status,
// and when each line of its output came (seconds from the start, looked at
// every 10 ms).
double Detect(const std::vector<std::string>& ports, int& status, std::string& out, const std::string& dir,
              std::vector<double>* lineTimes = nullptr) {
  std::vector<std::string> args = {EKVO_EXE, "detect"};
  args.insert(args.end(), ports.begin(), ports.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outPath = dir + "detect.out";
  // Not the last run's lines.
  std::remove(outPath.c_str());
  const int64_t start = wallUs();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen(outPath.c_str(), "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  int raw = 0;
  while (waitpid(pid, &raw, WNOHANG) != pid) {
    if (lineTimes != nullptr) {
      const std::string sofar = ReadOut(outPath);
      const auto lines = static_cast<size_t>(std::count(sofar.begin(), sofar.end(), '\n'));
      while (lineTimes->size() < lines) lineTimes->push_back(static_cast<double>(wallUs() - start) / 1e6);
    }
    usleep(10000);
  }
  const double seconds = static_cast<double>(wallUs() - start) / 1e6;
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  out = ReadOut(outPath);
  if (lineTimes != nullptr) {
    const auto lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    while (lineTimes->size() < lines) lineTimes->push_back(seconds);
  }
  return seconds;
}

}  // namespace

int main() {
  const Port ports[] = {{"700.01 at 19200 Bd", "700.01", 19200},
                        {"800.02 at 57600 Bd", "800.02", 57600},
                        {"800.01 at 38400 Bd", "800.01", 38400},
                        {"nothing", "quiet", 0}};
  PrivateFolder folder;
  setenv("EKVO_CONFIG", "/dev/null", 1);
  for (int n = 1; n <= 18; ++n) unsetenv(("EKVO_PORT_URL_" + std::to_string(n)).c_str());
  std::vector<std::unique_ptr<ekvosim::Simulator>> sims;
  std::vector<std::string> numbers;
  for (size_t i = 0; i < std::size(ports); ++i) {
    const int n = static_cast<int>(i) + 1;
    sims.push_back(std::make_unique<ekvosim::Simulator>(folder.path(), n, ekvosim::makeRegister(ports[i].model)));
    if (ports[i].rate > 0) {
      sims.back()->setRegisterRate(ports[i].rate);
      sims.back()->setPacing(ports[i].rate, kThinkMs);
    }
    numbers.push_back(std::to_string(n));
  }

  std::vector<double> alone;
  std::string figures;
  for (size_t i = 0; i < numbers.size(); ++i) {
    int status = 0;
    std::string out;
    alone.push_back(Detect({numbers[i]}, status, out, folder.path()));
    const bool found = out.find("nothing answers") == std::string::npos;
    if (found != (ports[i].rate > 0) || (found && out.find(std::to_string(ports[i].rate) + " baud") == std::string::npos)) {
      std::fprintf(stderr, "detect_bench: port %s: %s", numbers[i].c_str(), out.c_str());
      return 1;
    }
    char text[80];
    std::snprintf(text, sizeof text, "%s%s %.1f s", figures.empty() ? "" : ", ", ports[i].what, alone.back());
    figures += text;
  }
  int status = 0;
  std::string out;
  std::vector<double> lineTimes;
  const double all = Detect(numbers, status, out, folder.path(), &lineTimes);
  if (status != 0) {
    std::fprintf(stderr, "detect_bench: all ports: status %d: %s", status, out.c_str());
    return 1;
  }
  const double slowest = *std::max_element(alone.begin(), alone.end());
  const double ratio = all / slowest;
  char figure[600];
  std::snprintf(figure, sizeof figure,
                "%.3f × (%.1f s for the four at once; alone: %s). The slowest alone is the port where nothing "
                "answers: every probe runs to its bound, 10 binary-frame probes (700.01 at 4 rates, 800.02 at 6) "
                "of 2 s and 4 keyboard-command probes of 6 s, 44 s",
                ratio, all, figures.c_str());
  char verdict[200] = "met";
  if (ratio > kGoal) std::snprintf(verdict, sizeof verdict, "not met: %.1f s beyond the slowest port", all - slowest);
  row("ekvo detect: 4 ports (700.01 at 19200 Bd, 800.02 at 57600, 800.01 at 38400, nothing) at once against the "
      "slowest port alone, think time 20 ms",
      figure, "≤ 1.2 ×", verdict);

  // Each port's line comes as soon as that port is known, not after the
  // slowest: the k-th line to come against the k-th fastest port alone.
  std::vector<double> sorted = alone;
  std::sort(sorted.begin(), sorted.end());
  std::string when;
  double worst = 0;
  for (size_t k = 0; k < sorted.size() && k < lineTimes.size(); ++k) {
    worst = std::max(worst, lineTimes[k] / sorted[k]);
    char text[80];
    std::snprintf(text, sizeof text, "%s%.1f s (alone %.1f s)", when.empty() ? "" : ", ", lineTimes[k], sorted[k]);
    when += text;
  }
  char lines[400];
  std::snprintf(lines, sizeof lines, "%.3f × at most (the lines came at %s)", worst, when.c_str());
  row("ekvo detect: 4 ports at once, when each port's line is printed against that port alone", lines, "≤ 1.2 ×",
      worst <= kGoal && lineTimes.size() >= sorted.size() ? "met" : "not met");

  // A silent port alone with --quick: 9600 and 19200 baud only.
  std::string quiet;
  const double quick = Detect({"--quick", numbers.back()}, status, quiet, folder.path());
  char quickText[200];
  std::snprintf(quickText, sizeof quickText, "%.1f s (every rate: %.1f s)", quick, alone.back());
  row("ekvo detect --quick: a port where nothing answers, alone", quickText, "(measured)", "-");
  return 0;
}
