// A shop for the agent's tests: a real broker with TLS and the chain's
// access rules, the shop's configuration file, `ekvo agent --foreground`
// started as a real process, and what it logged.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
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
  // and the lines of more, then its registers (name, port, model[, version]).
  void writeConfig(const std::vector<std::vector<std::string>>& registers, const std::string& more) {
    std::ofstream out(dir() + "ekvo.conf");
    out << "[agent]\nbroker = " << broker_->url() << "\nshop = s1\ncredentials = " << broker_->credentialsFile("s1")
        << "\nca = " << broker_->caFile() << "\nretry = 1\n" << more;
    for (const auto& r : registers) {
      out << "[register " << r[0] << "]\nport = " << r[1] << "\nmodel = " << r[2] << "\n";
      if (r.size() > 3) out << "version = " << r[3] << "\n";
    }
  }

  void startAgent() {
    agent_ = std::make_unique<Background>(
        std::vector<std::string>{EKVO_EXE, "agent", "--foreground"},
        std::vector<std::string>{"EKVO_CONFIG=" + dir() + "ekvo.conf", "XDG_STATE_HOME=" + dir() + "state",
                                 "EKVO_PORT=", "EKVO_MODEL=", "EKVO_REGISTER="},
        dir());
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

  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Background> agent_;
};

}  // namespace ekvotest
