// EkvoServer: hosts the OffLine object on the session bus.
//
//   EkvoServer -RegServer     write the registration and end
//   EkvoServer -UnregServer   remove it and end
//   EkvoServer -Automation    started by the bus for a caller of the
//                             well-known name: serve, end when idle
//   EkvoServer -Embedding     started by the client API for one client:
//                             serve it alone, end when it lets go
//   EkvoServer                started by hand: register, serve, never end
//
// Switches begin with "-" or "/", in any letter case.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "ekvo/config.h"
#include "server/members.h"
#include "server/registration.h"

namespace {

using namespace ekvoserver;
using Clock = std::chrono::steady_clock;

enum class Mode { Hand, Automation, Embedding, RegServer, UnregServer, Help };

// The shared server started by the bus ends after this long with no caller
// on the bus, so a script's sequence of calls keeps its session.
constexpr std::chrono::seconds kDefaultIdle{60};

const char kHelp[] =
    "Usage: EkvoServer [-RegServer | -UnregServer | -Automation | -Embedding]\n"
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
    "\n"
    "Switches begin with '-' or '/' in any letter case. The register link writes its\n"
    "error logs to $EKVO_LOG_DIR (default: this program's folder); serial port n is\n"
    "$EKVO_PORTS_DIR/com<n> when EKVO_PORTS_DIR is set.\n";

std::optional<Mode> parseMode(int argc, char** argv, std::string& bad) {
  if (argc < 2) return Mode::Hand;
  if (argc > 2) {
    bad = argv[2];
    return std::nullopt;
  }
  std::string a = argv[1];
  if (a == "--help" || a == "-h" || a == "-?" || a == "/?") return Mode::Help;
  if (a.size() < 2 || (a[0] != '-' && a[0] != '/')) {
    bad = a;
    return std::nullopt;
  }
  std::string word = a.substr(1);
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (word == "AUTOMATION") return Mode::Automation;
  if (word == "EMBEDDING") return Mode::Embedding;
  if (word == "REGSERVER") return Mode::RegServer;
  if (word == "UNREGSERVER") return Mode::UnregServer;
  if (word == "HELP") return Mode::Help;
  bad = a;
  return std::nullopt;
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

std::chrono::seconds idleLimit() {
  if (const char* s = std::getenv("EKVO_SERVER_IDLE_SECONDS")) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && v > 0 && v <= 86400) return std::chrono::seconds(v);
  }
  return kDefaultIdle;
}

class Server {
 public:
  Server(Mode mode, std::string creator, int creatorFd)
      : mode_(mode), creator_(std::move(creator)), creatorFd_(creatorFd), idle_(idleLimit()) {}

  int run() {
    connection_ = sdbus::createSessionBusConnection();
    object_ = sdbus::createObject(*connection_, kObjectPath);
    members_ = OffLineMembers(offLine_);
    for (const MemberEntry& m : members_) {
      if (m.property) {
        sdbus::Flags flags;
        flags.set(sdbus::Flags::EMITS_NO_SIGNAL);
        object_->registerProperty(
            kInterface, m.name, m.outSignature,
            [this, &m](sdbus::PropertyGetReply& reply) {
              // The reply goes back to the caller.
              guarded(reply.getDestination(), [&] { m.get(reply); });
            },
            flags);
      } else {
        object_->registerMethod(kInterface, m.name, m.inSignature, m.inNames, m.outSignature, m.outNames,
                                [this, &m](sdbus::MethodCall call) {
                                  std::optional<sdbus::MethodReply> reply;
                                  guarded(call.getSender(), [&] { reply = m.method(call); });
                                  reply->send();
                                });
      }
    }
    object_->finishRegistration();
    watchNames();
    if (mode_ == Mode::Embedding) {
      if (!nameHasOwner(creator_)) return 0;  // the creator left before we came
      const std::string answer = connection_->getUniqueName() + "\n";
      if (write(creatorFd_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 0;
    } else {
      try {
        connection_->requestName(kProgId);
      } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "EkvoServer: cannot own the name %s (%s); is another server running?\n", kProgId,
                     e.getMessage().c_str());
        return 1;
      }
    }
    return loop();
  }

 private:
  // A client's own server answers that client alone (the object was handed
  // to it only); the shared server notes who calls, for its idle end.
  template <class F>
  void guarded(const std::string& sender, F&& body) {
    if (mode_ == Mode::Embedding && sender != creator_)
      throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                         "this OffLine object serves only the client that created it");
    if (mode_ == Mode::Automation && !sender.empty()) callers_.insert(sender);
    lastCall_ = Clock::now();
    RunMember(std::forward<F>(body));
  }

  void watchNames() {
    std::string rule =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged'";
    if (mode_ == Mode::Embedding) rule += ",arg0='" + creator_ + "'";
    connection_->addMatch(
        rule,
        [this](sdbus::Message& msg) {
          std::string name, oldOwner, newOwner;
          msg >> name >> oldOwner >> newOwner;
          if (!newOwner.empty()) return;
          if (mode_ == Mode::Embedding && name == creator_) quit_ = true;
          callers_.erase(name);
        },
        sdbus::floating_slot);
  }

  bool nameHasOwner(const std::string& name) {
    auto bus = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(has);
    return has;
  }

  int loop() {
    while (!quit_) {
      const auto pd = connection_->getEventLoopPollData();
      pollfd fds[2] = {{pd.fd, pd.events, 0}, {creatorFd_, POLLIN, 0}};
      const nfds_t count = creatorFd_ >= 0 ? 2 : 1;
      int timeoutMs = 1000;  // wakes for the idle check
      if (pd.timeout_usec != UINT64_MAX) {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
        const int64_t left = static_cast<int64_t>(pd.timeout_usec) - now.count();
        timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(timeoutMs, (left + 999) / 1000));
      }
      const int r = poll(fds, count, timeoutMs);
      if (r < 0 && errno != EINTR) return 1;
      if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[64];
        const ssize_t n = read(creatorFd_, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;  // the creator let go
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        std::fprintf(stderr, "EkvoServer: the session bus went away\n");
        return 1;
      }
      try {
        while (!quit_ && connection_->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "EkvoServer: lost the session bus: %s\n", e.getMessage().c_str());
        return 1;
      }
      if (mode_ == Mode::Automation && callers_.empty() && Clock::now() - lastCall_ >= idle_) return 0;
    }
    return 0;
  }

  Mode mode_;
  std::string creator_;
  int creatorFd_;
  std::chrono::seconds idle_;
  PropertyCache cache_;
  TOffLine offLine_{cache_};
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::vector<MemberEntry> members_;
  std::set<std::string> callers_;
  Clock::time_point lastCall_ = Clock::now();
  bool quit_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bad;
  const std::optional<Mode> mode = parseMode(argc, argv, bad);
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
  // Every other mode rewrites the registration; only -RegServer reports a
  // failure to write it.
  const std::string self = selfPath();
  const bool registered = !self.empty() && WriteRegistration(self, error);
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
    unsetenv("EKVO_AUTOMATION_FD");
    unsetenv("EKVO_AUTOMATION_CREATOR");
  }
  // The folders of the configuration file where the environment names none
  // (a server the bus starts has no caller's environment).
  if (std::string why; !ekvo::config::ApplyConfigFile(why)) std::fprintf(stderr, "EkvoServer: %s\n", why.c_str());
  signal(SIGPIPE, SIG_IGN);
  bindToFirstProcessor();
  try {
    Server server(*mode, creator, creatorFd);
    return server.run();
  } catch (const sdbus::Error& e) {
    std::fprintf(stderr, "EkvoServer: %s\n", e.getMessage().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "EkvoServer: %s\n", e.what());
    return 1;
  }
}
