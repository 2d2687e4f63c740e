// ekvo detect as real processes against simulated registers at several
// rates, a port where nothing answers and a network port: each port's
// result as soon as it is known, names that stay with their ports, one
// device reached by two URLs, Ctrl-C, --quick.
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/processes.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

using ekvotest::Background;
using ekvotest::Has;
using ekvotest::ListenUrl;
using ekvotest::Outcome;
using ekvotest::RunProgram;
using ekvotest::SimProcess;

// Gives each test an empty configuration file and a folder that serves for port links, logs and
// that file. The simulators started through sim() belong to the fixture and run until TearDown.
class Detect : public ekvotest::LinkTest {
 protected:
  std::vector<std::string> args(const std::vector<std::string>& rest) {
    std::vector<std::string> out = {EKVO_EXE, "detect"};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // All paths point into the test's folder, so detect neither reads nor writes the configuration
  // of whoever runs the tests.
  std::vector<std::string> env() const {
    return {"EKVO_CONFIG=" + dir() + "ekvo.conf", "EKVO_PORTS_DIR=" + dir(), "EKVO_LOG_DIR=" + dir(), "EKVO_TRACE="};
  }
  // The returned pointer stays valid when more simulators are added: the vector may move its
  // unique_ptrs, but not the objects they own. Do not delete it.
  SimProcess* sim(std::vector<std::string> a) {
    sims_.push_back(std::make_unique<SimProcess>(a));
    return sims_.back().get();
  }
  // The start of a port's result line, with two spaces after the number: for port 4 it is "port 4
  // " and then the path of com4. It relies on dir() ending in a slash.
  std::string line(int port) const { return "port " + std::to_string(port) + "  " + dir() + "com" + std::to_string(port); }
  void SetUp() override {
    ekvotest::LinkTest::SetUp();
    // Creates the file empty. The tests compare its whole content later, so nothing may stand in
    // it before detect writes.
    std::ofstream(dir() + "ekvo.conf");
  }
  void TearDown() override {
    // The simulators are stopped before the base class cleans up, as their port links are in its
    // folder. A simulator that ends with a status other than 0 fails the test.
    for (auto& s : sims_) EXPECT_EQ(s->stop(), 0) << s->err();
    ekvotest::LinkTest::TearDown();
  }

 private:
  std::vector<std::unique_ptr<SimProcess>> sims_;
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. When the part is
// missing, npos comes back and a later "less than" may hold, but the test has failed by then.
size_t At(const std::string& text, const std::string& part) {
  const size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << "no \"" << part << "\" in:\n" << text;
  return at;
}

TEST_F(Detect, NamesStayWithTheirPortsAndEachPortIsPrintedWhenKnown) {
  SimProcess* till1 = sim({"--model", "700.01", "--port", "1", "--ports-dir", dir()});
  SimProcess* till2 = sim({"--model", "800.01", "--rate", "19200", "--port", "2", "--ports-dir", dir()});
  SimProcess* silent = sim({"--model", "quiet", "--port", "4", "--ports-dir", dir()});
  // Port 0 lets the system choose a free port, so the real URL is known only once the simulator
  // listens.
  SimProcess* net = sim({"--model", "800.02", "--factory-number", "8002000777", "--listen", "tcp:0"});
  for (SimProcess* s : {till1, till2, silent, net}) ASSERT_TRUE(s->ready()) << s->stop() << s->err();
  const std::string url = ListenUrl(*net);
  ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url;
  const std::string alias = "tcp://localhost:" + url.substr(std::string("tcp://127.0.0.1:").size());

  // Port 4 is silent: its name is refused, and no other port's register
  // takes it. The names after it stay with their own ports.
  const Outcome o = RunProgram(args({"1", "4", "2", url, alias, "--write-config", "till1", "--write-config", "till4",
                                     "--write-config", "till2", "--write-config", url + "=office"}),
                               env(), dir());
  // The status is 1 because a requested name could not be written, although three others were. A
  // silent port alone does not cause it: the --quick test has one and ends with 0.
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string config = readFile("ekvo.conf");
  // Names without "=" go to the ports in the order given: till1 to 1, till4 to 4, till2 to 2. The
  // URL needs a port number for its register and gets 3, the lowest not used by com1, com2 and
  // com4. Its register has no rate line, since the converter sets the rate.
  EXPECT_EQ(config,
            "\n# " + dir() + "com1: 700.01 7101, factory number 70010012345 (ekvo detect)\n"
            "[register till1]\nport = 1\nrate = 9600\nmodel = 700.01\nversion = 7101\n"
            "\n# " + dir() + "com2: 800.01+81-03, factory number EK00012346 (ekvo detect)\n"
            "[register till2]\nport = 2\nrate = 19200\nmodel = 800.01\nversion = 8103\n"
            "\n[port 3]\nurl = " + url + "\n"
            "\n# " + url + ": 800.02 8201, factory number 8002000777 (ekvo detect)\n"
            "[register office]\nport = 3\nmodel = 800.02\nversion = 8201\n");
  EXPECT_TRUE(Has(o.err, "ekvo: detect: --write-config till4: no register on " + dir() +
                             "com4: nothing answers (700.01 at 4800..38400 baud, 800.02 at 4800..115200 baud, the "
                             "keyboard models at 4800..38400 baud); [register till4] not written\n"))
      << o.err;
  // The second URL was given no name, but as it leads to a device that has one, no complaint may
  // appear.
  EXPECT_FALSE(Has(o.err, "has no name")) << o.err;

  // The network port and the port at 9600 are known within seconds and
  // printed then, not after the silent port's 44 s; the second URL of the
  // converter's port is not asked again.
  const size_t first = At(o.out, line(1) + ": 700.01, version 7101");
  const size_t network = At(o.out, url + ": 800.02, version 8201 (says \"800.02 8201\"), factory number 8002000777, "
                                         "the converter's rate\n" +
                                         alias + ": the same device as " + url + ", asked once\n");
  const size_t second = At(o.out, line(2) + ": 800.01, version 8103 (says \"800.01+81-03\"), factory number "
                                            "EK00012346, 19200 baud\n");
  const size_t last = At(o.out, line(4) + ": nothing answers");
  // Results come in the order they are known, not the order asked: port 4 was given before port 2
  // but is printed after it. The first port and the network port are not compared with each other,
  // as either may finish first.
  EXPECT_LT(first, second);
  EXPECT_LT(network, second);
  EXPECT_LT(second, last);
  EXPECT_TRUE(Has(o.out, "[register till1] written to " + dir() + "ekvo.conf\n[register till2] written to " + dir() +
                             "ekvo.conf\n[register office] written to " + dir() + "ekvo.conf\n"))
      << o.out;

  // A name for a port that was not asked, and two names for one device,
  // are refused before anything is asked.
  for (const auto& [given, refusal] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"1", "--write-config", "5=five"}, "--write-config 5=five: 5 is not among the ports asked\n"},
           {{url, alias, "--write-config", "a", "--write-config", "b"},
            "--write-config b: " + alias + " has the name \"a\" already\n"},
           {{"1", "--write-config", "a", "--write-config", "b"}, "--write-config b: more names than ports (1 given)"},
       }) {
    // The simulators still run here, so a detect that went on to ask would have something to
    // print; the empty output and status 2 show that it stopped at its arguments.
    const Outcome refused = RunProgram(args(given), env(), dir());
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(Has(refused.err, "ekvo: detect: " + refusal)) << refused.err;
    EXPECT_EQ(refused.out, "");
  }
}

TEST_F(Detect, CtrlCKeepsAndWritesWhatWasFound) {
  SimProcess* front = sim({"--model", "700.01", "--port", "1", "--ports-dir", dir()});
  SimProcess* silent = sim({"--model", "quiet", "--port", "4", "--ports-dir", dir()});
  for (SimProcess* s : {front, silent}) ASSERT_TRUE(s->ready()) << s->stop() << s->err();
  // On a terminal: the progress line names the port that still waits.
  Background detect(args({"1", "4", "--write-config", "1=front", "--write-config", "4=back"}), env(), dir(), "",
                    true);
  ASSERT_TRUE(detect.waitFor(line(1) + ": 700.01", false, 60));
  // Both waits must succeed before the signal is sent. They make sure that port 1 is done and port
  // 4 still open, which is the state this test is about.
  ASSERT_TRUE(detect.waitFor("detect: 1 of 2 ports done, 1 waiting; " + line(4) + ": ", true, 60));
  const Outcome o = detect.finish(SIGINT);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_TRUE(Has(o.out, line(1) + ": 700.01, version 7101 (says \"700.01 7101\"), factory number 70010012345, 9600 "
                                   "baud\n" +
                             line(4) + ": not finished: stopped by SIGINT after "))
      << o.out;
  EXPECT_TRUE(Has(o.out, "[register front] written to " + dir() + "ekvo.conf\n")) << o.out;
  EXPECT_TRUE(Has(o.err, "ekvo: detect: stopped by SIGINT before every port had answered; what was found is above"))
      << o.err;
  EXPECT_TRUE(Has(o.err, "--write-config back: no register on " + dir() + "com4: not finished")) << o.err;
  // The whole file is compared, so this also proves that nothing was written for "back".
  EXPECT_EQ(readFile("ekvo.conf"), "\n# " + dir() +
                                       "com1: 700.01 7101, factory number 70010012345 (ekvo detect)\n"
                                       "[register front]\nport = 1\nrate = 9600\nmodel = 700.01\nversion = 7101\n");
}

// The second register does work, but at 38400 baud, which the full search would try for its model.
// That it is not found proves that --quick leaves that rate out.
TEST_F(Detect, QuickAsksTheCommonRatesOnly) {
  SimProcess* common = sim({"--model", "800.01", "--rate", "19200", "--port", "1", "--ports-dir", dir()});
  SimProcess* rare = sim({"--model", "700.01", "--rate", "38400", "--port", "2", "--ports-dir", dir()});
  for (SimProcess* s : {common, rare}) ASSERT_TRUE(s->ready()) << s->stop() << s->err();
  const Outcome o = RunProgram(args({"--quick", "1", "2"}), env(), dir());
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, line(1) + ": 800.01, version 8103 (says \"800.01+81-03\"), factory number EK00012345, 19200 "
                             "baud\n" +
                       line(2) + ": nothing answers (700.01 at 9600 and 19200 baud, 800.02 at 9600 and 19200 baud, "
                                 "the keyboard models at 9600 and 19200 baud)\n");
}

}  // namespace
