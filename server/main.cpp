// EkvoServer: hosts the OffLine object on the session bus.
//
//   EkvoServer -RegServer     write the registration and end
//   EkvoServer -UnregServer   remove it and end
//   EkvoServer -Automation    started by the bus for a caller of the
//                             well-known name: serve, end when idle
//   EkvoServer -Embedding     started by the client API for one client:
//                             serve it alone, end when it lets go
//   EkvoServer                started by hand: register, serve, never end
//   EkvoServer --system       a system service: own the well-known name on
//                             the system bus, serve, never end
//
// Switches begin with "-" or "/", in any letter case. The server that owns
// the well-known name also offers the class factory /EkvoServer/Factory,
// whose CreateInstance() starts a -Embedding server for the caller alone.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ekvo/config.h"
#include "server/registration.h"
#include "server/serve.h"

namespace {

using namespace ekvoserver;

const char kHelp[] =
    "Usage: EkvoServer [-RegServer | -UnregServer | -Automation | -Embedding] [--system] [--trace FILE]\n"
    "\n"
    "Hosts the automation object OffLine (ProgID EkvoServer.OffLine, object\n"
    "/EkvoServer/OffLine, interface EkvoServer.IOffLine) on the user's session bus.\n"
    "\n"
    "  -RegServer    write the registration under ${XDG_DATA_HOME:-~/.local/share}/dbus-1/\n"
    "                (services/EkvoServer.OffLine.service, interfaces/EkvoServer.IOffLine.xml)\n"
    "                and end; a registration that cannot be written is an error\n"
    "  -UnregServer  remove the registration and end\n"
    "  -Automation   as the bus starts it: own the name EkvoServer.OffLine, serve every\n"
    "                caller, end when no caller has been on the bus for a while\n"
    "                (EKVO_SERVER_IDLE_SECONDS, default 60)\n"
    "  -Embedding    as the client API starts it for one client\n"
    "  (none)        register, own the name EkvoServer.OffLine and serve until ended\n"
    "  --system      on the system bus instead of the session bus, as a system service\n"
    "                (alone: own the name and serve until ended; no registration)\n"
    "  --trace FILE  write the link's wire trace to FILE (as EKVO_TRACE=FILE; docs/TRACE.md)\n"
    "\n"
    "The server that owns the name also offers the class factory: the method\n"
    "EkvoServer.Factory.CreateInstance() on /EkvoServer/Factory starts a server\n"
    "process for the caller alone and answers its unique bus name; that server\n"
    "serves /EkvoServer/OffLine to the caller only and ends when the caller calls\n"
    "EkvoServer.Instance.Release() there or leaves the bus.\n"
    "\n"
    "Switches begin with '-' or '/' in any letter case. The register link writes its\n"
    "error logs to $EKVO_LOG_DIR (default: this program's folder); serial port n is\n"
    "$EKVO_PORTS_DIR/com<n> when EKVO_PORTS_DIR is set.\n";

std::optional<Mode> parseMode(int argc, char** argv, bool& systemBus, std::string& bad) {
  std::optional<Mode> mode;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?") return Mode::Help;
    if (a == "--system" && !systemBus) {
      systemBus = true;
      continue;
    }
    if (a == "--trace" && i + 1 < argc) {  // the link reads it at its first call
      ::setenv("EKVO_TRACE", argv[++i], 1);
      continue;
    }
    if (mode || a.size() < 2 || (a[0] != '-' && a[0] != '/')) {
      bad = a;
      return std::nullopt;
    }
    std::string word = a.substr(1);
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (word == "AUTOMATION")
      mode = Mode::Automation;
    else if (word == "EMBEDDING")
      mode = Mode::Embedding;
    else if (word == "REGSERVER")
      mode = Mode::RegServer;
    else if (word == "UNREGSERVER")
      mode = Mode::UnregServer;
    else if (word == "HELP")
      return Mode::Help;
    else {
      bad = a;
      return std::nullopt;
    }
  }
  const Mode m = mode.value_or(Mode::Hand);
  // The system bus has no activation by the user's files: only a server
  // started by hand (or by the service manager) and its instances.
  if (systemBus && m != Mode::Hand && m != Mode::Embedding) {
    bad = "--system";
    return std::nullopt;
  }
  return m;
}

std::string selfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// With more than one processor, the whole process runs on the first one it
// may use (every thread made later inherits it).
void bindToFirstProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) <= 1) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(cpu, &first);
    if (sched_setaffinity(0, sizeof first, &first) != 0)
      std::fprintf(stderr, "EkvoServer: cannot bind to processor %d: %s\n", cpu, std::strerror(errno));
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bad;
  bool systemBus = false;
  const std::optional<Mode> mode = parseMode(argc, argv, systemBus, bad);
  if (!mode) {
    std::fprintf(stderr, "EkvoServer: unknown argument \"%s\"\n\n%s", bad.c_str(), kHelp);
    return 2;
  }
  if (*mode == Mode::Help) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  std::string error;
  if (*mode == Mode::UnregServer) {
    if (!RemoveRegistration(error)) {
      std::fprintf(stderr, "EkvoServer: cannot remove the registration: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  // Every other mode on the session bus rewrites the registration; only
  // -RegServer reports a failure to write it. A system service registers
  // nothing in its user's home.
  const std::string self = selfPath();
  const bool registered = !systemBus && !self.empty() && WriteRegistration(self, error);
  if (*mode == Mode::RegServer) {
    if (!registered) {
      std::fprintf(stderr, "EkvoServer: cannot write the registration: %s\n",
                   self.empty() ? "the program's own path is unknown" : error.c_str());
      return 1;
    }
    return 0;
  }

  std::string creator;
  int creatorFd = -1;
  bool fromFactory = false;
  if (*mode == Mode::Embedding) {
    const char* fd = std::getenv("EKVO_AUTOMATION_FD");
    const char* who = std::getenv("EKVO_AUTOMATION_CREATOR");
    if (fd == nullptr || who == nullptr || *who == '\0') {
      std::fprintf(stderr, "EkvoServer: -Embedding is for the client API, which hands the server its channel\n");
      return 2;
    }
    creatorFd = std::atoi(fd);
    creator = who;
    // A unique bus name (":1.42"); it goes into a match rule.
    if (creator[0] != ':' || creator.find_first_not_of(":0123456789.", 0) != std::string::npos || creatorFd < 3) {
      std::fprintf(stderr, "EkvoServer: -Embedding with a malformed creator\n");
      return 2;
    }
    const char* factory = std::getenv("EKVO_AUTOMATION_FACTORY");
    fromFactory = factory != nullptr && std::strcmp(factory, "1") == 0;
    unsetenv("EKVO_AUTOMATION_FD");
    unsetenv("EKVO_AUTOMATION_CREATOR");
    unsetenv("EKVO_AUTOMATION_FACTORY");
  }
  // The folders of the configuration file where the environment names none
  // (a server the bus starts has no caller's environment).
  std::vector<std::string> notes;
  if (std::string why; !ekvo::config::ApplyConfigFile(why, &notes)) std::fprintf(stderr, "EkvoServer: %s\n", why.c_str());
  for (const std::string& note : notes) std::fprintf(stderr, "EkvoServer: note: %s\n", note.c_str());
  signal(SIGPIPE, SIG_IGN);
  bindToFirstProcessor();
  try {
    return Serve(ServeOptions{*mode, systemBus, creator, creatorFd, fromFactory, self});
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "EkvoServer: %s\n", e.getMessage().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EkvoServer: %s\n", e.what());
    return 1;
  }
}
