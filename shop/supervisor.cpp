// The agent's supervising process: the shop's availability on the broker
// (retained "online", and "offline" by its will when it dies), and one
// child process per register, started again when it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "ekvo/language_format.h"
#include "goods/stop.h"
#include "ekvo/spawn.h"
#include "mqtt/topics.h"
#include "shop/agent.h"
#include "shop/state.h"

namespace ekvo::agent {

namespace {

using Clock = std::chrono::steady_clock;

// A child that dies is started again after a pause that doubles from the
// first up to the last, and starts again from the first once a child has
// run for a while.
constexpr auto kRestartFirst = std::chrono::seconds(1);
constexpr auto kRestartMax = std::chrono::seconds(60);
constexpr auto kRanWell = std::chrono::seconds(60);
// How long the children have to finish the article under way and say
// goodbye after SIGTERM before they are killed.
constexpr auto kChildrenBound = std::chrono::seconds(60);

struct Child {
  std::string name;
  pid_t pid = -1;
  Clock::time_point started{};
  Clock::time_point restartAt{};
  Clock::duration pause = kRestartFirst;
  bool given_up = false;
};

void Log(const std::string& text) { std::fprintf(stderr, "ekvo agent: %s\n", text.c_str()); }

// How long a running agent of the shop has to answer a probe. The broker
// still says "online" for an agent that was killed until its will comes
// (one and a half keep-alives); one that answers within this runs.
constexpr auto kProbeAnswer = std::chrono::seconds(5);

// Where this agent runs, as it answers a probe.
std::string Whereabouts() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::snprintf(host, sizeof host, "an unknown host");
  return fmt::format("on {}, process {}, since {}", host, getpid(), UtcNow());
}

// Before the shop's connections are made: whether another agent of the
// shop is on the broker now (its registers' connections would take each
// other's places). None when there is none; where it runs otherwise.
std::optional<std::string> AnotherAgent(const Settings& settings, const Topics& topics, std::string& why) {
  mqtt::Client probe;
  mqtt::ConnectOptions options = settings.connect;
  options.clientId = "ekvo-agent/" + settings.shop + "/" + kProbeClient;
  options.user = mqtt::LoginUser(settings.logins, options.user, kProbeClient);
  options.cleanStart = true;
  if (!probe.start(options, why)) return std::nullopt;
  // A broker that does not answer in this time keeps the agent from
  // starting no longer (the other agent could not be on it either).
  const auto until = Clock::now() + std::chrono::seconds(10);
  // A refusal (a wrong password, a TLS failure) is told at once.
  for (;;) {
    auto e = probe.next(until);
    if (!e) {
      probe.waitConnected(until, why);
      return std::nullopt;
    }
    if (e->kind == mqtt::Event::Kind::Connected) break;
    if (e->kind == mqtt::Event::Kind::Refused) {
      why = e->text;
      return std::nullopt;
    }
  }
  std::optional<int> mid;
  for (const std::string& t : {topics.agent(settings.shop), topics.agentHere(settings.shop), topics.agentProbe(settings.shop)})
    if (!(mid = probe.subscribe(t, 1, why)) || !probe.waitSubscribed(*mid, until, why)) return std::nullopt;
  // The probe comes back to this client too, after the retained
  // availability (the broker sends in order): by then it is known whether an
  // agent said "online".
  if (!probe.publish(topics.agentProbe(settings.shop), "who", mqtt::AtLeastOnce(), why)) return std::nullopt;
  bool online = false;
  auto by = until;
  while (auto e = probe.next(by)) {
    if (e->kind != mqtt::Event::Kind::Message) continue;
    if (e->message.topic == topics.agentHere(settings.shop)) return e->message.payload;
    if (e->message.topic == topics.agent(settings.shop)) online = e->message.payload == kOnline;
    if (e->message.topic == topics.agentProbe(settings.shop)) {
      if (!online) break;
      by = Clock::now() + kProbeAnswer;
    }
  }
  probe.stop();
  return std::nullopt;
}

pid_t Spawn(const std::string& self, const std::string& reg) {
  // The session variables of the caller would choose another register.
  ekvo::Command command({self, "-r", reg, "agent", "--child", reg},
                       {"EKVO_PORT", "EKVO_RATE", "EKVO_MODEL", "EKVO_VERSION", "EKVO_REGISTER"});
  // The child catches its own signals; the parent's mask is not its.
  ekvo::SpawnOptions spawn;
  spawn.clearSignalMask = true;
  return ekvo::Spawn(command, spawn);
}

// How a register's process ended, in the messages' language for the log,
// in English for the page's answer.
std::string Ended(int status, bool inLanguage = true) {
  const auto say = [inLanguage](const char* english, auto... values) {
    return inLanguage ? ekvo::trf(english, values...) : fmt::format(fmt::runtime(english), values...);
  };
  if (WIFEXITED(status)) return say(N_("ended with exit status {}"), WEXITSTATUS(status));
  return say(N_("was killed by signal {} ({})"), WTERMSIG(status), strsignal(WTERMSIG(status)));
}

}  // namespace

int RunAgent(const Settings& settings, const std::string& self) {
  const Topics topics(settings.base);
  mqtt::Client client;
  mqtt::ConnectOptions options = settings.connect;
  options.clientId = "ekvo-agent/" + settings.shop;
  options.cleanStart = true;
  options.will = mqtt::Will{topics.agent(settings.shop), kOffline, 1, true};
  std::string why;
  if (settings.broker()) {
    if (const auto other = AnotherAgent(settings, topics, why)) {
      Log(fmt::format("another agent of shop {} is on the broker {}: {}. Not started: stop that one, or give this "
                      "one a shop = of its own",
                      settings.shop, settings.connect.url, *other));
      return 2;
    }
    if (!why.empty()) Log("could not ask the broker whether another agent of the shop runs: " + why);
  }
  const std::string here = Whereabouts();
  if (settings.broker() && !client.start(options, why)) {
    Log(why);
    return kExitFailed;
  }
  const auto count = static_cast<int64_t>(settings.registers.size());
  const std::string registers =
      ekvo::trfn("{} register: {}", "{} registers: {}", count, count, fmt::format("{}", fmt::join(settings.registers, ", ")));
  if (settings.broker()) {
    Log(ekvo::trf("shop {} on {}, {}", settings.shop, settings.connect.url, registers));
  } else {
    Log(ekvo::trf("shop {} without a broker (the page alone), {}", settings.shop, registers));
  }

  // The shop's page, when configured, before the registers start.
  std::unique_ptr<PageServer> page;
  if (!settings.page.host.empty()) {
    page = std::make_unique<PageServer>(settings);
    if (!page->start(why)) {
      Log(why);
      client.stop();
      return kExitBadConfiguration;
    }
  }

  std::vector<Child> children;
  for (const std::string& r : settings.registers) children.push_back(Child{r});
  for (Child& c : children) {
    c.pid = Spawn(self, c.name);
    c.started = Clock::now();
  }
  bool connected = false;
  while (ekvo::goods::StopSignal() == 0) {
    if (auto e = client.next(Clock::now() + std::chrono::milliseconds(250))) {
      if (e->kind == mqtt::Event::Kind::Connected) {
        if (!connected) Log(ekvo::trf("connected to the broker {}", settings.connect.url));
        connected = true;
        if (!client.publish(topics.agent(settings.shop), kOnline, mqtt::AtLeastOnce(true), why)) Log(why);
        if (!client.subscribe(topics.agentProbe(settings.shop), 1, why)) Log(why);
      } else if (e->kind == mqtt::Event::Kind::Message && e->message.topic == topics.agentProbe(settings.shop)) {
        // Another agent of this shop is about to start: it is told where this one runs.
        Log("another agent of shop " + settings.shop + " is starting somewhere; it is told that this one runs");
        if (!client.publish(topics.agentHere(settings.shop), here, mqtt::AtLeastOnce(), why)) Log(why);
      } else if (e->kind == mqtt::Event::Kind::Disconnected || e->kind == mqtt::Event::Kind::Refused) {
        if (connected || e->kind == mqtt::Event::Kind::Refused) Log(e->text);
        connected = false;
      }
    }
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (Child& c : children) {
        if (c.pid != pid) continue;
        c.pid = -1;
        const auto ran = Clock::now() - c.started;
        if (ran >= kRanWell) c.pause = kRestartFirst;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitBadConfiguration) {
          // A bad command line or configuration: starting again changes nothing.
          Log(ekvo::trf("register {}: its process {}; not started again (see its message above)", c.name,
                        Ended(status)));
          c.given_up = true;
          if (page) {
            page->givenUp(c.name, fmt::format("the register's process {} and is not started again: the agent's "
                                              "log says why (a bad configuration of the register)",
                                              Ended(status, false)));
          }
          break;
        }
        c.restartAt = Clock::now() + c.pause;
        Log(ekvo::trf("register {}: its process {}; started again in {} s", c.name, Ended(status),
                      std::chrono::duration_cast<std::chrono::seconds>(c.pause).count()));
        c.pause = std::min<Clock::duration>(c.pause * 2, kRestartMax);
      }
    }
    for (Child& c : children) {
      if (c.pid < 0 && !c.given_up && Clock::now() >= c.restartAt) {
        c.pid = Spawn(self, c.name);
        c.started = Clock::now();
      }
    }
  }
  Log(ekvo::trf("stopping ({})", ekvo::goods::StopSignalName()));
  if (page) page->stop();
  for (const Child& c : children) {
    if (c.pid > 0) kill(c.pid, SIGTERM);
  }
  const auto until = Clock::now() + kChildrenBound;
  for (;;) {
    bool any = false;
    for (Child& c : children) {
      if (c.pid <= 0) continue;
      int status = 0;
      const pid_t r = waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid || (r < 0 && errno == ECHILD)) {
        c.pid = -1;
      } else {
        any = true;
      }
    }
    if (!any) break;
    if (Clock::now() >= until) {
      for (Child& c : children) {
        if (c.pid > 0) {
          Log(ekvo::trf("register {}: its process did not stop in time; killed", c.name));
          kill(c.pid, SIGKILL);
          waitpid(c.pid, nullptr, 0);
          c.pid = -1;
        }
      }
      break;
    }
    // Children end on their own; the events meanwhile are not needed.
    client.next(Clock::now() + std::chrono::milliseconds(100));
  }
  if (client.connected()) {
    if (const auto mid = client.publish(topics.agent(settings.shop), kOffline, mqtt::AtLeastOnce(true), why)) {
      client.waitPublished(*mid, Clock::now() + std::chrono::seconds(5), why);
    }
  }
  client.stop();
  return kExitDone;
}

}  // namespace ekvo::agent
