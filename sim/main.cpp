// ekvo-sim: plays one cash register on a pseudo-terminal until it is
// stopped (SIGINT or SIGTERM).
//
//   ekvo-sim --port 3 --ports-dir /tmp/ports --model quiet
//   ready /tmp/ports/com3
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim/registers.h"
#include "sim/sim.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ekvo-sim --port N [--ports-dir DIR] [--model NAME] [--help]\n"
               "\n"
               "Plays a cash register on a pseudo-terminal linked as DIR/com<N> until\n"
               "stopped by SIGINT or SIGTERM. Prints \"ready <port path>\" when serving.\n"
               "\n"
               "  --port N         port number (the link opens ports 1..18)\n"
               "  --ports-dir DIR  folder of the port links (default: $EKVO_PORTS_DIR)\n"
               "  --model NAME     the register to play (default: quiet)\n"
               "\n"
               "models:\n");
  for (const ekvosim::RegisterModel& row : ekvosim::registerModels())
    std::fprintf(out, "  %-15s  %s\n", row.name, row.description);
}

bool parsePort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 2) return false;
  port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return true;
}

int run(int argc, char** argv) {
  int port = -1;
  std::string portsDir;
  if (const char* env = std::getenv("EKVO_PORTS_DIR")) portsDir = env;
  std::string model = "quiet";

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if ((arg == "--port" || arg == "--ports-dir" || arg == "--model") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--port") {
        if (!parsePort(value, port)) {
          std::fprintf(stderr, "ekvo-sim: bad port number \"%s\"\n", value.c_str());
          return 2;
        }
      } else if (arg == "--ports-dir") {
        portsDir = value;
      } else {
        model = value;
      }
      continue;
    }
    std::fprintf(stderr, "ekvo-sim: unexpected argument \"%s\"\n", arg.c_str());
    usage(stderr);
    return 2;
  }
  if (port < 0) {
    std::fprintf(stderr, "ekvo-sim: --port is required\n");
    usage(stderr);
    return 2;
  }
  if (portsDir.empty()) {
    std::fprintf(stderr, "ekvo-sim: no ports folder: give --ports-dir or set EKVO_PORTS_DIR\n");
    return 2;
  }
  std::shared_ptr<ekvosim::Register> reg = ekvosim::makeRegister(model);
  if (!reg) {
    std::fprintf(stderr, "ekvo-sim: unknown model \"%s\" (--help lists the models)\n", model.c_str());
    return 2;
  }

  // The stop signals are taken by sigwait below; blocked before the
  // serving thread starts, so that it inherits the mask and none of them
  // ends the process behind the simulator's back.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ekvosim::Simulator sim(portsDir, port, reg);
  std::printf("ready %s\n", sim.portPath().c_str());
  std::fflush(stdout);

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  sim.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvo-sim: %s\n", e.what());
    return 1;
  }
}
