/*
 * Runs the OffLine object on a D-Bus connection from one poll loop. run() connects, publishes the
 * objects, then makes the server known, either by owning the shared name or by writing its unique
 * name to its creator, and enters loop(). Bus calls are dispatched inside loop(), where admit()
 * checks or records the caller. CreateInstance() calls are parked in pending_ until the started
 * process writes its name to a socket that the same loop polls. The server ends through quit_,
 * through the creator's channel closing, through the idle check or through loss of the bus.
 */
#include "server/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "generated/factory_adaptor.h"
#include "ekvo/spawn.h"
#include "server/bus_description.h"
#include "server/members.h"
#include "server/registration.h"

namespace ekvoserver {

namespace {

using Clock = std::chrono::steady_clock;

// The shared server started by the bus ends after this long with no caller
// on the bus, so a script's sequence of calls keeps its session.
constexpr std::chrono::seconds kDefaultIdle{60};
// A server the class factory starts has this long to announce itself (as
// the client API allows its own).
constexpr auto kInstanceStartTimeout = std::chrono::seconds(30);

// Takes the override only when the whole text is a number from 1 to 86400; "90s", "0" or an empty
// value gives the default of 60 seconds.
std::chrono::seconds idleLimit() {
  if (const char* s = std::getenv("EKVO_SERVER_IDLE_SECONDS")) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end != s && *end == '\0' && v > 0 && v <= 86400) return std::chrono::seconds(v);
  }
  return kDefaultIdle;
}

// A CreateInstance() call waiting for its new server to announce itself.
struct PendingInstance {
  sdbus::Result<std::string> result;
  int fd = -1;
  pid_t pid = -1;
  Clock::time_point deadline;
  // Gathers the bytes read so far, as the name may arrive in pieces; it is complete at the
  // newline.
  std::string answer;
};

class Server {
 public:
  explicit Server(const ServeOptions& o)
      : mode_(o.mode),
        system_(o.systemBus),
        creator_(o.creator),
        creatorFd_(o.creatorFd),
        fromFactory_(o.fromFactory),
        self_(o.self),
        idle_(idleLimit()) {}

  // Closes only the channels of instances still starting; their processes are not killed here.
  ~Server() {
    for (PendingInstance& p : pending_) close(p.fd);
  }

  int run() {
    connection_ = system_ ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
    object_ = sdbus::createObject(*connection_, kObjectPath);
    sender_ = CurrentSender(*connection_);
    offLineAdaptor_ = std::make_unique<OffLineAdaptor>(*object_, offLine_, [this] { admit(); });
    if (mode_ == Mode::Embedding) instanceAdaptor_ = std::make_unique<InstanceAdaptor>(*object_, *this);
    // finishRegistration publishes what the adaptors have registered on the object, so they are
    // built before it.
    object_->finishRegistration();
    std::vector<std::string_view> interfaces = {InterfaceElement(kOffLineXml, kInterface)};
    if (mode_ == Mode::Embedding) interfaces.push_back(InterfaceElement(kFactoryXml, kInstanceInterface));
    descriptions_.push_back(AnswerDescription(*connection_, kObjectPath, DescriptionXml(kOffLineXml, interfaces)));
    if (mode_ != Mode::Embedding) {
      factory_ = sdbus::createObject(*connection_, kFactoryPath);
      factoryAdaptor_ = std::make_unique<FactoryAdaptor>(*factory_, *this);
      factory_->finishRegistration();
      descriptions_.push_back(AnswerDescription(
          *connection_, kFactoryPath, DescriptionXml(kFactoryXml, {InterfaceElement(kFactoryXml, kFactoryInterface)})));
    }
    // The watch comes before the NameHasOwner question: a creator that left earlier is found by
    // the question, one that leaves later by the signal. In the reverse order a departure between
    // the two would go unnoticed.
    watchNames();
    if (mode_ == Mode::Embedding) {
      if (!nameHasOwner(creator_)) return 0;  // the creator left before we came
      if (system_) {
        // On the system bus the policy lets callers reach only the names
        // under EkvoServer.OffLine: each instance owns one of its own.
        const std::string own = std::string(kProgId) + ".Instance" + std::to_string(getpid());
        connection_->requestName(own);
      }
      const std::string answer = connection_->getUniqueName() + "\n";
      if (write(creatorFd_, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 0;
      // From here a factory-made instance no longer depends on the channel. With creatorFd_ at -1
      // the loop does not poll it, and the factory closing its own end cannot stop the instance.
      if (fromFactory_) {
        close(creatorFd_);
        creatorFd_ = -1;
      }
    } else {
      // The name is requested last, when the objects and the watch are in place, so a caller that
      // reaches the server by this name finds them ready.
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
  void admit() {
    const std::string sender = sender_();
    if (mode_ == Mode::Embedding && sender != creator_)
      throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied",
                         std::string(kErrorSource) + "this OffLine object serves only the client that created it");
    if (mode_ == Mode::Automation && !sender.empty()) callers_.insert(sender);
    lastCall_ = Clock::now();
  }

  // Release() of a client's own object: the server ends after the answer.
  class InstanceAdaptor final : public EkvoServer::Instance_adaptor {
   public:
    InstanceAdaptor(sdbus::IObject& object, Server& server) : Instance_adaptor(object), server_(server) {}

   private:
    void Release() override {
      // admit() throws for any sender but the creator, so a stranger's Release() never gets as far
      // as setting quit_.
      server_.admit();
      server_.quit_ = true;
    }
    Server& server_;
  };

  class FactoryAdaptor final : public EkvoServer::Factory_adaptor {
   public:
    FactoryAdaptor(sdbus::IObject& object, Server& server) : Factory_adaptor(object), server_(server) {}

   private:
    void CreateInstance(sdbus::Result<std::string>&& result) override { server_.createInstance(std::move(result)); }
    Server& server_;
  };

  // The class factory: a new server process (-Embedding) for the caller
  // alone. The reply, its unique bus name, goes out when that server has
  // joined the bus and announced itself; meanwhile other calls are served.
  void createInstance(sdbus::Result<std::string>&& result) {
    // The sender is read while its call is being handled; it becomes the one client that the new
    // process will admit.
    const std::string sender = sender_();
    admit();
    auto fail = [&](const std::string& why) {
      result.returnError(sdbus::Error(kErrorUnexpected, std::string(kErrorSource) + why));
    };
    if (self_.empty()) return fail("the server's own program is unknown");
    int sv[2];
    // Close-on-exec keeps stray copies of the two ends out of other started programs. A stray copy
    // of the child's end would hide the end of file by which serviceInstance() learns that the
    // child has died.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return fail(std::string("socketpair: ") + std::strerror(errno));
    // Everything the child needs is made before fork.
    std::vector<std::string> args = {self_, "-Embedding"};
    if (system_) args.emplace_back("--system");
    ekvo::Command command(std::move(args), {"EKVO_AUTOMATION_"},
                          {"EKVO_AUTOMATION_FD=3", "EKVO_AUTOMATION_CREATOR=" + sender, "EKVO_AUTOMATION_FACTORY=1"});
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

    // A session of its own: the instance outlives this server.
    ekvo::SpawnOptions spawn;
    spawn.in = devnull;
    spawn.out = devnull;
    spawn.channel = sv[1];
    spawn.newSession = true;
    const pid_t child = ekvo::Spawn(command, spawn);
    if (child < 0) {
      // errno is saved first, since the close() calls below may change it.
      const int err = errno;
      close(sv[0]);
      close(sv[1]);
      if (devnull >= 0) close(devnull);
      return fail(std::string("fork: ") + std::strerror(err));
    }
    // The child's end must be closed here, or the read in serviceInstance() would never report end
    // of file after the child ends.
    close(sv[1]);
    if (devnull >= 0) close(devnull);
    pending_.push_back(PendingInstance{std::move(result), sv[0], child, Clock::now() + kInstanceStartTimeout, {}});
  }

  // Reads what a starting instance said; true when its call is answered.
  bool serviceInstance(PendingInstance& p) {
    char buf[256];
    const ssize_t n = read(p.fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n > 0) p.answer.append(buf, static_cast<size_t>(n));
    const size_t nl = p.answer.find('\n');
    if (nl != std::string::npos) {
      p.result.returnResults(p.answer.substr(0, nl));
      return true;
    }
    if (n > 0) return false;
    p.result.returnError(
        sdbus::Error(kErrorUnexpected, std::string(kErrorSource) + "the new server ended before it served"));
    return true;
  }

  // Collects every child that has ended, without waiting, so that none stays a zombie. The loop
  // calls it on each turn, which also covers the instances killed at their deadline.
  void reapInstances() {
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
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
          // An empty new owner means that the name has left the bus; names appearing or changing
          // hands are of no interest. Erasing a name that never called does nothing.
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
      // Slot 0 is the bus, slot 1 the creator's channel when there is one, and the starting
      // instances follow from firstPending in the order of pending_.
      std::vector<pollfd> fds = {{pd.fd, pd.events, 0}};
      if (creatorFd_ >= 0) fds.push_back({creatorFd_, POLLIN, 0});
      const size_t firstPending = fds.size();
      for (const PendingInstance& p : pending_) fds.push_back({p.fd, POLLIN, 0});
      int timeoutMs = 1000;  // wakes for the idle check and the instances' deadlines
      if (pd.timeout_usec != UINT64_MAX) {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
        const int64_t left = static_cast<int64_t>(pd.timeout_usec) - now.count();
        // The bus gives an absolute time in microseconds. The rest is rounded up, so 1500 left
        // waits 2 ms and 300 waits 1 ms; rounded down, the loop would spin on zero waits until the
        // time came.
        timeoutMs = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(timeoutMs, (left + 999) / 1000));
      }
      const int r = poll(fds.data(), fds.size(), timeoutMs);
      if (r < 0 && errno != EINTR) return 1;
      if (creatorFd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[64];
        const ssize_t n = read(creatorFd_, buf, sizeof buf);
        // What the creator sends is dropped; only end of file or a lasting error counts.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;  // the creator let go
      }
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        std::fprintf(stderr, "EkvoServer: the bus went away\n");
        return 1;
      }
      size_t i = firstPending;
      // i advances even when an entry is erased, because fds was built before the erasing. New
      // entries join pending_ only in the dispatch below, so both sequences match here.
      for (auto it = pending_.begin(); it != pending_.end(); ++i) {
        bool done = false;
        // The channel is looked at before the deadline, so an announcement that is already there
        // wins over a timeout.
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          done = serviceInstance(*it);
        } else if (Clock::now() >= it->deadline) {
          kill(it->pid, SIGKILL);
          it->result.returnError(sdbus::Error(
              kErrorUnexpected, std::string(kErrorSource) + "the new server did not announce itself in time"));
          done = true;
        }
        if (done) {
          close(it->fd);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
      reapInstances();
      try {
        // Handlers run in here, including admit(), createInstance() and the name watch. Testing
        // quit_ before each message stops the dispatch right after Release().
        while (!quit_ && connection_->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        std::fprintf(stderr, "EkvoServer: lost the bus: %s\n", e.getMessage().c_str());
        return 1;
      }
      // The time counts from the last admitted call, not from the last caller's departure. With 60
      // seconds, a caller leaving 10 seconds after its call leaves 50 more; one leaving after 300
      // ends the server on that turn. A parked CreateInstance() holds the server until it is
      // answered.
      if (mode_ == Mode::Automation && callers_.empty() && pending_.empty() && Clock::now() - lastCall_ >= idle_)
        return 0;
    }
    return 0;
  }

  Mode mode_;
  bool system_;
  std::string creator_;
  int creatorFd_;
  bool fromFactory_;
  std::string self_;
  std::chrono::seconds idle_;
  // Declared before offLine_, which keeps a reference to it.
  PropertyCache cache_;
  TOffLine offLine_{cache_};
  // Members are destroyed in reverse order: the adaptors go before their objects, and the objects
  // before this connection. Keep that order when adding members.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  std::unique_ptr<sdbus::IObject> factory_;
  std::function<std::string()> sender_;
  std::unique_ptr<OffLineAdaptor> offLineAdaptor_;
  std::unique_ptr<InstanceAdaptor> instanceAdaptor_;
  std::unique_ptr<FactoryAdaptor> factoryAdaptor_;
  std::vector<std::shared_ptr<void>> descriptions_;  // before the connection ends
  std::set<std::string> callers_;
  std::list<PendingInstance> pending_;
  // Starts at construction, so a shared server that nobody calls also ends after the idle time.
  Clock::time_point lastCall_ = Clock::now();
  bool quit_ = false;
};

}  // namespace

// Gives 0 for an ordinary end, including a creator already gone, and 1 when the shared name is
// refused, poll fails or the bus is lost.
int Serve(const ServeOptions& options) {
  Server server(options);
  return server.run();
}

}  // namespace ekvoserver
