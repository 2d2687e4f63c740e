// Tests of the server through the bus: a private folder per test (logs, port
// links, XDG_DATA_HOME), a private session bus, the server registered there
// by running "EkvoServer -RegServer", and simulated registers in threads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "automation/client.h"
#include "sim/registers.h"
#include "sim/sim.h"
#include "testkit/private_bus.h"
#include "tests/support/eventually.h"

namespace ekvotest {

inline const std::string kServerExe = EKVO_SERVER_EXE;
inline const std::string kAutocallExe = EKVO_AUTOCALL_EXE;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A simulated register of the model (sim/registers.h names) on port n.
  std::unique_ptr<ekvosim::Simulator> startRegister(int port, const std::string& model);
  // busctl --user with the arguments.
  RunResult busctl(const std::vector<std::string>& args);

  std::string dir_;  // with trailing "/"
  std::unique_ptr<PrivateBus> bus_;
};

// Runs f and returns the automation error it throws (S_OK when none).
template <class F>
automation::Error ErrorOf(F&& f) {
  try {
    f();
  } catch (const automation::Error& e) {
    return e;
  }
  return automation::Error(automation::S_OK_, "", "");
}

}  // namespace ekvotest
