// A shop for the agent's tests: a real broker with TLS and the chain's
// access rules, the shop's configuration file, `ekvo agent --foreground`
// started as a real process, and what it logged.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testkit/broker.h"
#include "tests/cli/processes.h"
#include "tests/support/fixture.h"

namespace ekvotest {

class AgentTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    broker_ = std::make_unique<Broker>(dir() + "broker");
  }

  void TearDown() override {
    stopAgent();
    broker_.reset();
    LinkTest::TearDown();
  }

  // The shop's configuration: the agent's section with the shop's own login
  // on the broker (none without broker) and the lines of more, then its
  // registers (name, port, model[, version]; an empty port: none).
  void writeConfig(const std::vector<std::vector<std::string>>& registers, const std::string& more,
                   bool broker = true) {
    std::ofstream out(dir() + "ekvo.conf");
    out << "[agent]\n";
    if (broker) {
      out << "broker = " << broker_->url() << "\nshop = s1\ncredentials = " << broker_->credentialsFile("s1")
          << "\nca = " << broker_->caFile() << "\n";
    }
    out << "retry = 1\n" << more;
    for (const auto& r : registers) {
      out << "[register " << r[0] << "]\n" << (r[1].empty() ? "" : "port = " + r[1] + "\n") << "model = " << r[2]
          << "\n";
      if (r.size() > 3) out << "version = " << r[3] << "\n";
    }
  }

  // env: more "NAME=value" entries for the agent's processes.
  void startAgent(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"EKVO_CONFIG=" + dir() + "ekvo.conf", "XDG_STATE_HOME=" + dir() + "state",
                                 "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="};
    all.insert(all.end(), env.begin(), env.end());
    agent_ = std::make_unique<Background>(std::vector<std::string>{EKVO_EXE, "agent", "--foreground"}, all, dir());
  }

  // Ends the agent (SIGTERM); its log is shown when the test failed.
  void stopAgent() {
    if (!agent_) return;
    const Outcome o = agent_->finish(SIGTERM);
    if (HasFailure()) std::fprintf(stderr, "--- the agent's log:\n%s\n", o.err.c_str());
    agent_.reset();
  }

  // What the agent's processes wrote on standard error so far.
  std::string agentLog() const {
    std::string all;
    if (DIR* d = opendir(dir().c_str())) {
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("bg", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".err") {
          all += readFile(name);
        }
      }
      closedir(d);
    }
    return all;
  }

  // A process's state letter (R, S, T, ...) and its parent, from /proc;
  // false when it is gone.
  static bool procStat(pid_t pid, char& state, int& ppid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2;
  }

  // The process of the agent that serves the register (a child of the agent).
  pid_t registerProcess(const std::string& reg) {
    pid_t found = -1;
    EXPECT_TRUE(ekvotest::eventually([&] {
      DIR* d = opendir("/proc");
      while (const dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        char st = 0;
        int ppid = 0;
        if (!procStat(pid, st, ppid) || ppid != agent_->pid()) continue;
        std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (Has(args, std::string("--child") + '\0' + reg)) found = pid;
      }
      closedir(d);
      return found > 0;
    }));
    return found;
  }

  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Background> agent_;
};

}  // namespace ekvotest
