// ekvo-sim as a program: the environment it prints, and the register it
// plays as the link sees it.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

using ekvotest::SimProcess;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// NAME=value from the environment line of the simulator's ready output.
std::string Variable(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  return line.substr(start, line.find_first_of(" \n", start) - start);
}

class SimProgram : public ekvotest::LinkTest {};

// A relative folder of the port links is printed absolute, so that the
// environment works from any folder.
TEST_F(SimProgram, PrintsThePortsFolderAbsolute) {
  const std::filesystem::path before = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir().c_str()), 0);
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::create_directory("ports");
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{"--ports-dir", "ports"}, {}},
      {{}, {"EKVO_PORTS_DIR=ports"}},
  };
  for (const auto& [args, env] : cases) {
    SimProcess sim(args, env);
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    ASSERT_EQ(sim.lines().size(), 2u);
    EXPECT_EQ(sim.lines()[0], "ready " + here + "/ports/com1\n");
    EXPECT_EQ(Variable(sim.lines()[1], "EKVO_PORTS_DIR"), "'" + here + "/ports'");
    EXPECT_EQ(sim.stop(), 0) << sim.err();
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

// Registers on several ports report factory numbers of their own: port 1
// the model's number, port N that number plus N - 1, unless
// --factory-number names one.
TEST_F(SimProgram, EachPortHasAFactoryNumberOfItsOwn) {
  struct Case {
    std::string model;
    int port;
    std::string given;
    std::string reported;
  };
  const std::vector<Case> cases = {
      {"700.01", 1, "", "70010012345"},
      {"700.01", 3, "", "70010012347"},
      {"700.01", 18, "", "70010012362"},
      {"700.01", 2, "70010000002", "70010000002"},
      {"800.02", 1, "", "8002000456"},
      {"800.02", 2, "", "8002000457"},
      {"800.01", 1, "", "EK00012345"},
      {"800.01", 4, "", "EK00012348"},
      {"800.01", 4, "EK00000004", "EK00000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " on port " + std::to_string(c.port) + (c.given.empty() ? "" : " given " + c.given));
    std::vector<std::string> args = {"--ports-dir", dir(), "--model", c.model, "--port", std::to_string(c.port)};
    if (!c.given.empty()) args.insert(args.end(), {"--factory-number", c.given});
    SimProcess sim(args);
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    const std::u16string model = Wide(c.model);
    const std::u16string version = Wide(Variable(sim.lines()[1], "EKVO_VERSION"));
    ASSERT_EQ(openSes(c.port, 9600, model.c_str(), version.c_str()), 1) << lastErr();
    ekvotest::Bstr number;
    GetEcrNumber(number.out());
    EXPECT_EQ(number.utf8(), c.reported);
    EXPECT_EQ(closeSes(model.c_str(), version.c_str()), 1);
    EXPECT_EQ(sim.stop(), 0) << sim.err();
  }
}

}  // namespace
