// Registers behind a converter from Ethernet to serial: ekvo against
// ekvo-sim --listen, over raw TCP and RFC 2217, as real processes on
// loopback. Every fault of the network gives what the same fault gives on
// a serial line: the serial runs here are the yardstick.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/processes.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"
#include "testkit/converter.h"
#include "ekvo/ports.h"

namespace {

using ekvotest::Has;
using ekvotest::ListenUrl;
using ekvotest::Outcome;
using ekvotest::RunProgram;
using ekvotest::SimProcess;

// A socket on 127.0.0.1 that listens and never accepts: the system takes
// the connection and nobody ever answers on it.
struct MuteConverter {
  int fd = -1;
  int port = 0;
  MuteConverter() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~MuteConverter() { ::close(fd); }
};

// A connection to the host and port of a converter's URL; -1 when none.
int ConnectTo(const std::string& url) {
  const std::optional<ekvo::PortUrl> u = ekvo::ParsePortUrl(url);
  if (!u) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(u->tcpPort));
  ::inet_pton(AF_INET, u->host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What a converter sends on a new connection until it hangs up (bounded,
// so that a converter that keeps the connection cannot hold the test).
std::string UntilHangUp(const std::string& url) {
  const int fd = ConnectTo(url);
  if (fd < 0) return "(no connection)";
  timeval bound{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::string heard;
  char buffer[256];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) heard.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return heard;
}

// A port of 127.0.0.1 where nothing listens.
int FreePort() {
  MuteConverter bound;
  return bound.port;  // closed again when it goes
}

class Network : public ekvotest::LinkTest {
 protected:
  // ekvo on port 1 with the session options and the environment given.
  Outcome ekvo(std::vector<std::string> args, const std::string& model, std::vector<std::string> env) {
    args.insert(args.begin(), EKVO_EXE);
    env.insert(env.begin(), {"EKVO_PORT=1", "EKVO_MODEL=" + model, "EKVO_RATE=9600", "EKVO_VERSION=",
                             "EKVO_REGISTER=", "EKVO_CONFIG=/dev/null", "EKVO_TRACE=", "EKVO_PORT_URL_1="});
    return RunProgram(args, env, dir());
  }
  Outcome overUrl(const std::vector<std::string>& args, const std::string& model, const std::string& url) {
    return ekvo(args, model, {"EKVO_PORT_URL_1=" + url});
  }
  Outcome overSerial(const std::vector<std::string>& args, const std::string& model) {
    return ekvo(args, model, {"EKVO_PORTS_DIR=" + dir()});
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }
};

TEST_F(Network, EveryFamilyOverRawTcpAndRfc2217) {
  const std::string goods = write("goods.csv",
                                  "article,code,name,price,quantity\n"
                                  "1,4820000000017,ХЛЕБ БЕЛЫЙ,12.50,10\n"
                                  "2,4820000000024,МОЛОКО 2.5%,32.40,5\n"
                                  "3,4820000000031,СЫР,255.00,1.5\n");
  for (const char* model : {"700.01", "800.02", "800.01"}) {
    for (const char* kind : {"tcp", "rfc2217"}) {
      SCOPED_TRACE(std::string(model) + " over " + kind);
      SimProcess sim({"--model", model, "--capacity", "10", "--listen", std::string(kind) + ":0"});
      ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
      const std::string url = ListenUrl(sim);
      EXPECT_EQ(sim.lines()[0], "ready " + url + "\n");
      ASSERT_EQ(url.rfind(std::string(kind) + "://127.0.0.1:", 0), 0u) << sim.lines()[1];

      const Outcome info = overUrl({"info"}, model, url);
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_TRUE(Has(info.out, "Register says:   " + std::string(model))) << info.out;
      EXPECT_TRUE(Has(info.out, "Line:            " + url +
                                    (std::string(kind) == "tcp" ? " (raw TCP: the rate is the converter's own)\n"
                                                                : " (9600 baud set on the converter)\n")))
          << info.out;

      const Outcome load = overUrl({"goods", "load", goods}, model, url);
      ASSERT_EQ(load.status, 0) << load.err;
      const Outcome list = overUrl({"goods", "list", "--csv"}, model, url);
      ASSERT_EQ(list.status, 0) << list.err;
      for (const char* name : {"ХЛЕБ БЕЛЫЙ", "МОЛОКО 2.5%", "СЫР"}) EXPECT_TRUE(Has(list.out, name)) << list.out;

      const Outcome key = overUrl({"key", "640"}, model, url);
      EXPECT_EQ(key.status, 0) << key.err;
      EXPECT_TRUE(Has(key.out, "640")) << key.out;
      EXPECT_EQ(sim.stop(), 0) << sim.err();
    }
  }
}

TEST_F(Network, EveryFamilyThroughARealConverter) {
  // ser2net in front of the simulators' pseudo-terminals, one connection
  // in raw TCP and one in RFC 2217 for each model. The 800.02 is at
  // 19200 while ser2net opens its RFC 2217 line at 9600: only the rate the
  // link sets through the converter makes it heard. Each connection has a
  // register of its own, as a converter's port has its own line: two
  // connections of ser2net on one device each open it, and one that is
  // still letting it go when the other begins spoils the other's first
  // exchange (on a loaded machine its first frame went unanswered).
  struct Register {
    const char* model;
    int rate;
  };
  const Register registers[] = {{"700.01", 9600}, {"800.02", 19200}, {"800.01", 9600}};
  const std::string goods = write("goods.csv",
                                  "article,code,name,price,quantity\n"
                                  "1,4820000000017,ХЛЕБ БЕЛЫЙ,12.50,10\n"
                                  "2,4820000000024,МОЛОКО 2.5%,32.40,5\n");
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<ekvotest::Ser2net::Line> lines;
  for (size_t i = 0; i < std::size(registers); ++i) {
    for (const auto mode : {ekvotest::Ser2net::Mode::RawTcp, ekvotest::Ser2net::Mode::Rfc2217}) {
      const std::string port = std::to_string(sims.size() + 1);
      sims.push_back(std::make_unique<SimProcess>(std::vector<std::string>{
          "--model", registers[i].model, "--capacity", "10", "--rate", std::to_string(registers[i].rate), "--port",
          port, "--ports-dir", dir()}));
      ASSERT_TRUE(sims.back()->ready()) << sims.back()->stop() << sims.back()->err();
      lines.push_back(
          {dir() + "com" + port, mode, mode == ekvotest::Ser2net::Mode::RawTcp ? registers[i].rate : 9600});
    }
  }
  ekvotest::Ser2net converter(dir(), lines);

  for (size_t i = 0; i < std::size(registers); ++i) {
    const std::string model = registers[i].model;
    const std::string rate = std::to_string(registers[i].rate);
    for (const size_t line : {2 * i, 2 * i + 1}) {
      const std::string url = converter.url(line);
      SCOPED_TRACE(model + " through " + url);
      auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--rate", rate});
        return overUrl(args, model, url);
      };
      const Outcome info = run({"info"});
      ASSERT_EQ(info.status, 0) << info.err;
      EXPECT_TRUE(Has(info.out, "Register says:   " + model)) << info.out;
      EXPECT_TRUE(Has(info.out, "Factory number:  ")) << info.out;
      EXPECT_TRUE(Has(info.out, "Line:            " + url +
                                    (line % 2 == 0 ? " (raw TCP: the rate is the converter's own)\n"
                                                   : " (" + rate + " baud set on the converter)\n")))
          << info.out;

      const Outcome load = run({"goods", "load", goods});
      ASSERT_EQ(load.status, 0) << load.err;
      const Outcome list = run({"goods", "list", "--csv"});
      ASSERT_EQ(list.status, 0) << list.err;
      for (const char* name : {"ХЛЕБ БЕЛЫЙ", "МОЛОКО 2.5%"}) EXPECT_TRUE(Has(list.out, name)) << list.out;

      const Outcome key = run({"key", "640"});
      EXPECT_EQ(key.status, 0) << key.err;
      EXPECT_TRUE(Has(key.out, "640")) << key.out;
    }
  }
  // ekvo detect through the converter: each register behind one of its
  // connections (the 800.02 over RFC 2217, where the rate is found), all
  // at once. Probes of the wrong family are stopped at their bound and the
  // next connects at once: the converter must have let the line go.
  const Outcome detect = RunProgram({EKVO_EXE, "detect", converter.url(0), converter.url(3), converter.url(4)},
                                    {"EKVO_CONFIG=/dev/null", "EKVO_LOG_DIR=" + dir()}, dir());
  EXPECT_EQ(detect.status, 0) << detect.err;
  EXPECT_TRUE(Has(detect.out, converter.url(0) + ": 700.01, version 7101 (says \"700.01 7101\"), factory number "
                                                  "70010012345, the converter's rate\n"))
      << detect.out;
  EXPECT_TRUE(Has(detect.out, converter.url(3) + ": 800.02, version 8201 (says \"800.02 8201\"), factory number "))
      << detect.out;
  EXPECT_TRUE(Has(detect.out, ", 19200 baud\n")) << detect.out;
  EXPECT_TRUE(Has(detect.out, converter.url(4) + ": 800.01, version 8103 (says \"800.01+81-03\"), factory number "))
      << detect.out;
  converter.stop();
  for (auto& sim : sims) EXPECT_EQ(sim->stop(), 0) << sim->err();
}

TEST_F(Network, DetectFindsEachFamilyAtItsRateAndWritesItsSection) {
  // Three registers of different families at rates other than 9600, one
  // of them behind a converter, and a port where nothing answers.
  SimProcess ecr700({"--model", "700.01", "--rate", "19200", "--port", "1", "--ports-dir", dir()});
  SimProcess ecr800({"--model", "800.02", "--rate", "57600", "--factory-number", "8002000777", "--listen", "rfc2217:0"});
  SimProcess keys({"--model", "800.01", "--rate", "38400", "--port", "3", "--ports-dir", dir()});
  SimProcess quiet({"--model", "quiet", "--port", "4", "--ports-dir", dir()});
  for (SimProcess* sim : {&ecr700, &ecr800, &keys, &quiet}) ASSERT_TRUE(sim->ready()) << sim->stop() << sim->err();
  const std::string url = ListenUrl(ecr800);
  const std::string config = write("ekvo.conf", "[register front]\nport = 7\n");
  auto detect = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {EKVO_EXE, "detect"});
    return RunProgram(args, {"EKVO_CONFIG=" + config, "EKVO_PORTS_DIR=" + dir(), "EKVO_LOG_DIR=" + dir()}, dir());
  };

  // A name the file has already is refused before any port is asked.
  const Outcome taken = detect({"1", "--write-config", "front"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "ekvo: detect: " + config +
                           ":1 has a section [register front] already: it is left as it is, and nothing was written "
                           "(choose another name)\n");

  const Outcome found =
      detect({"1", url, "3", "4", "--write-config", "till", "--write-config", "back office", "--write-config", "kb"});
  ASSERT_EQ(found.status, 0) << found.err;
  // Each port as soon as it is known: the rates come in turn, 19200 before
  // 38400 before 57600, and a port where nothing answers is known last.
  EXPECT_EQ(found.out,
            "port 1  " + dir() + "com1: 700.01, version 7101 (says \"700.01 7101\"), factory number 70010012345, "
            "19200 baud\n" +
            "port 3  " + dir() + "com3: 800.01, version 8103 (says \"800.01+81-03\"), factory number EK00012347, "
            "38400 baud\n" +
            url + ": 800.02, version 8201 (says \"800.02 8201\"), factory number 8002000777, 57600 baud\n" +
            "port 4  " + dir() + "com4: nothing answers (700.01 at 4800..38400 baud, 800.02 at 4800..115200 baud, "
            "the keyboard models at 4800..38400 baud)\n" +
            "[register till] written to " + config + "\n[register back office] written to " + config +
            "\n[register kb] written to " + config + "\n");
  EXPECT_EQ(found.err, "");
  // The network port gets a port number of its own: the first that is
  // neither a port link nor a port of the file.
  EXPECT_EQ(readFile("ekvo.conf"),
            "[register front]\nport = 7\n"
            "\n# " + dir() + "com1: 700.01 7101, factory number 70010012345 (ekvo detect)\n"
            "[register till]\nport = 1\nrate = 19200\nmodel = 700.01\nversion = 7101\n"
            "\n[port 2]\nurl = " + url + "\n"
            "\n# " + url + ": 800.02 8201, factory number 8002000777 (ekvo detect)\n"
            "[register back office]\nport = 2\nrate = 57600\nmodel = 800.02\nversion = 8201\n"
            "\n# " + dir() + "com3: 800.01+81-03, factory number EK00012347 (ekvo detect)\n"
            "[register kb]\nport = 3\nrate = 38400\nmodel = 800.01\nversion = 8103\n");
  // The sections are ready to use.
  const Outcome info = RunProgram({EKVO_EXE, "-r", "back office", "info"},
                                  {"EKVO_CONFIG=" + config, "EKVO_PORTS_DIR=" + dir(), "EKVO_LOG_DIR=" + dir(),
                                   "EKVO_PORT=", "EKVO_RATE=", "EKVO_MODEL=", "EKVO_VERSION=", "EKVO_REGISTER=",
                                   "EKVO_PORT_URL_2="},
                                  dir());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(Has(info.out, "Register says:   800.02 8201")) << info.out;
  for (SimProcess* sim : {&ecr700, &ecr800, &keys, &quiet}) EXPECT_EQ(sim->stop(), 0) << sim->err();
}

// For a user other than root: a device the user may not open is named
// with the reason and not asked; and a probe stopped at its bound leaves
// the line as the link's close does, without its exclusive hold, so that
// the next probe may open it (root would not notice: the hold does not
// keep root out). The user is nobody (setpriv).
TEST_F(Network, DetectAsAUserLeavesEveryLineOpenToTheNextProbe) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           EKVO_EXE};
  std::vector<std::string> version = nobody;
  version.push_back("--version");
  if (RunProgram(version, {}, "/").status != 0) GTEST_SKIP() << "nobody cannot run " << EKVO_EXE;
  // The binary probes at 9600 find a keyboard register, which they do not
  // understand: each is stopped at its bound before the keyboard probe.
  SimProcess keys({"--model", "800.01", "--port", "1", "--ports-dir", dir()});
  SimProcess refused({"--model", "700.01", "--port", "2", "--ports-dir", dir()});
  ASSERT_TRUE(keys.ready() && refused.ready()) << keys.stop() << keys.err() << refused.stop() << refused.err();
  ::chmod(dir().c_str(), 0755);
  char target[256] = {};
  ASSERT_GT(::readlink((dir() + "com1").c_str(), target, sizeof target - 1), 0);
  ASSERT_EQ(::chmod(target, 0666), 0);
  std::vector<std::string> args = nobody;
  args.insert(args.end(), {"detect", "1", "2"});
  const Outcome o = RunProgram(args, {"EKVO_CONFIG=/dev/null", "EKVO_PORTS_DIR=" + dir(), "EKVO_LOG_DIR=" + dir()},
                               dir());
  EXPECT_EQ(o.status, 0) << o.err;
  // The device that cannot be opened is known before anything is asked.
  EXPECT_EQ(o.out, "port 2  " + dir() + "com2: nothing asked: cannot be opened: only root can use it (owner root, "
                   "group root, mode 0600); a udev rule can give it to the group dialout "
                   "(/usr/share/doc/ekvo/examples/99-ekvo.rules)\n"
                   "port 1  " + dir() + "com1: 800.01, version 8103 (says \"800.01+81-03\"), factory number "
                   "EK00012345, 9600 baud\n");
}

TEST_F(Network, Rfc2217SetsTheRateARegisterAtAnotherRateHearsNoise) {
  // The register at 19200: the link that sets 19200 is heard, at 9600 it
  // gets what a serial line at the wrong rate gives.
  SimProcess net({"--model", "800.02", "--listen", "rfc2217:0", "--rate", "19200"});
  ASSERT_TRUE(net.ready()) << net.stop() << net.err();
  EXPECT_TRUE(Has(net.lines()[1], " EKVO_RATE=19200")) << net.lines()[1];
  const std::string url = ListenUrl(net);
  const Outcome right =
      ekvo({"--rate", "19200", "info"}, "800.02", {"EKVO_PORT_URL_1=" + url, "EKVO_TRACE=" + dir() + "net.trace"});
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_TRUE(Has(right.out, "(19200 baud set on the converter)")) << right.out;
  // The wire trace names the port's URL where it names a device.
  std::ifstream traceFile(dir() + "net.trace");
  const std::string trace((std::istreambuf_iterator<char>(traceFile)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(Has(trace, " open port 1 19200 baud channel A " + url + "\n")) << trace;
  const Outcome wrong = overUrl({"info"}, "800.02", url);

  SimProcess serial({"--model", "800.02", "--rate", "19200", "--ports-dir", dir()});
  ASSERT_TRUE(serial.ready()) << serial.stop() << serial.err();
  const Outcome wrongSerial = overSerial({"info"}, "800.02");
  EXPECT_EQ(wrongSerial.status, 1);
  EXPECT_TRUE(Has(wrongSerial.err, "error 513")) << wrongSerial.err;
  EXPECT_EQ(wrong.status, wrongSerial.status);
  EXPECT_EQ(wrong.err, wrongSerial.err);
  EXPECT_EQ(serial.stop(), 0) << serial.err();
  EXPECT_EQ(net.stop(), 0) << net.err();
}

TEST_F(Network, AKeyboardRegisterAtAnotherRateIsNoiseOnEveryLine) {
  // A keyboard register at 19200 and the link at 9600: each idle CR of the
  // register comes as one garbled byte, every 400 ms. The link gives up on
  // the noise (it never formed a line) and says so, over a serial line,
  // through the simulator's RFC 2217 converter and through ser2net.
  SimProcess serial({"--model", "800.01", "--rate", "19200", "--port", "1", "--ports-dir", dir()});
  SimProcess behindSer2net({"--model", "800.01", "--rate", "19200", "--port", "2", "--ports-dir", dir()});
  SimProcess net({"--model", "800.01", "--rate", "19200", "--listen", "rfc2217:0"});
  for (SimProcess* sim : {&serial, &behindSer2net, &net}) ASSERT_TRUE(sim->ready()) << sim->stop() << sim->err();
  std::vector<std::pair<std::string, Outcome>> runs;
  runs.emplace_back("serial", overSerial({"info"}, "800.01"));
  runs.emplace_back("RFC 2217", overUrl({"info"}, "800.01", ListenUrl(net)));
  if (!ekvotest::Ser2net::program().empty()) {
    ekvotest::Ser2net converter(dir(), {{dir() + "com2", ekvotest::Ser2net::Mode::Rfc2217, 9600}});
    runs.emplace_back("ser2net", overUrl({"info"}, "800.01", converter.url(0)));
  }
  for (const auto& [line, o] : runs) {
    SCOPED_TRACE(line);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(Has(o.err, "error 1: ")) << o.err;
    EXPECT_TRUE(Has(o.err, "; only noise came back: is the rate right?\n")) << o.err;
    EXPECT_TRUE(Has(o.err, "С линии пришли только помехи, ни одной строки ЭККА\n")) << o.err;
    EXPECT_FALSE(Has(o.err, "not even a first byte")) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  // At the register's own rate the same register is heard.
  const Outcome right = ekvo({"--rate", "19200", "info"}, "800.01", {"EKVO_PORTS_DIR=" + dir()});
  EXPECT_EQ(right.status, 0) << right.err;
  for (SimProcess* sim : {&serial, &behindSer2net, &net}) EXPECT_EQ(sim->stop(), 0) << sim->err();
}

TEST_F(Network, AConverterThatWillNotServeTheLineSaysWhy) {
  // ser2net greets a connection it will not serve with its reason and
  // hangs up: a device it cannot open, a line another client holds. The
  // tool shows those words and does not take the hang-up for a register
  // that stays silent.
  if (ekvotest::Ser2net::program().empty()) GTEST_SKIP() << "no ser2net (scripts/setup.sh installs it)";
  SimProcess sim({"--model", "700.01", "--port", "1", "--ports-dir", dir()});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  using Mode = ekvotest::Ser2net::Mode;
  ekvotest::Ser2net converter(dir(), {{dir() + "missing", Mode::RawTcp},
                                      {dir() + "missing", Mode::Rfc2217},
                                      {dir() + "com1", Mode::RawTcp},
                                      {dir() + "com1", Mode::Rfc2217}});
  // Another client holds the register's line. ser2net takes a port's
  // connections in turn: once a later one is told the port is in use, the
  // holder has it.
  const int holder = ConnectTo(converter.url(2));
  ASSERT_GE(holder, 0);
  ASSERT_EQ(UntilHangUp(converter.url(2)), "Port already in use\r\n");
  struct Case {
    size_t line;
    std::string model;
    std::string words;
  };
  const Case cases[] = {
      {0, "700.01", "saying \"Device open failure"},
      {1, "700.01", "saying \"Device open failure"},
      {0, "800.02", "saying \"Device open failure"},
      {0, "800.01", "saying \"Device open failure"},
      {2, "700.01", "saying \"Port already in use\""},
      {2, "800.01", "saying \"Port already in use\""},
      {3, "700.01", "saying \"Port's device already in use\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " through " + converter.url(c.line));
    const Outcome o = overUrl({"info"}, c.model, converter.url(c.line));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_TRUE(Has(o.err, c.words)) << o.err;
    EXPECT_FALSE(Has(o.err, "nothing came back")) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
  ::close(holder);
  converter.stop();
  EXPECT_EQ(sim.stop(), 0) << sim.err();
}

TEST_F(Network, APortThatCannotBeOpened) {
  // The serial yardstick: no device behind the port.
  const Outcome missing = overSerial({"info"}, "700.01");
  ASSERT_EQ(missing.status, 1);
  const std::string prefix = "ekvo: info: cannot open port 1: ";
  ASSERT_EQ(missing.err.rfind(prefix, 0), 0u) << missing.err;
  struct Case {
    std::string url;
    std::string why;
  };
  const std::string refused = "127.0.0.1:" + std::to_string(FreePort());
  const Case cases[] = {
      {"tcp:/127.0.0.1:4001", "EKVO_PORT_URL_1=\"tcp:/127.0.0.1:4001\" is not tcp://HOST:PORT or rfc2217://HOST:PORT"},
      {"rfc2217://converter.invalid:4001", "rfc2217://converter.invalid:4001: host converter.invalid not found"},
      {"tcp://" + refused, "tcp://" + refused + ": Connection refused"},
      {"rfc2217://" + refused, "rfc2217://" + refused + ": Connection refused"},
  };
  for (const Case& c : cases) {
    const Outcome o = overUrl({"info"}, "700.01", c.url);
    EXPECT_EQ(o.status, missing.status) << c.url;
    EXPECT_EQ(o.err.rfind(prefix + c.why, 0), 0u) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
  }
}

TEST_F(Network, PortsShowsTheNetworkPortsAndWhichAnswer) {
  MuteConverter listening;
  const std::string refused = "tcp://127.0.0.1:" + std::to_string(FreePort());
  const std::string config = write("ekvo.conf", "[port 5]\nurl = rfc2217://127.0.0.1:" +
                                                    std::to_string(listening.port) + "\n[port 6]\nurl = " + refused +
                                                    "\n[port 7]\nurl = tcp://converter.invalid:4001\n");
  const Outcome o = RunProgram({EKVO_EXE, "ports"}, {"EKVO_CONFIG=" + config, "EKVO_PORTS_DIR=" + dir()}, dir());
  EXPECT_EQ(o.status, 0) << o.err;
  const size_t at = o.out.find("Network ports:\n");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_EQ(o.out.substr(at), "Network ports:\n"
                              "  port 5 -> rfc2217://127.0.0.1:" + std::to_string(listening.port) +
                              "  answers a TCP connect\n"
                              "  port 6 -> " + refused + "  does not answer: Connection refused\n"
                              "  port 7 -> tcp://converter.invalid:4001  does not answer: host converter.invalid not "
                              "found\n");
}

TEST_F(Network, AConverterThatAcceptsAndNeverAnswersIsASilentRegister) {
  SimProcess quiet({"--model", "quiet", "--ports-dir", dir()});
  ASSERT_TRUE(quiet.ready()) << quiet.stop() << quiet.err();
  const Outcome serial = overSerial({"info"}, "800.02");
  EXPECT_EQ(serial.status, 1);
  EXPECT_TRUE(Has(serial.err, "error 513")) << serial.err;
  MuteConverter mute;
  for (const char* kind : {"tcp", "rfc2217"}) {
    const Outcome o = overUrl({"info"}, "800.02", std::string(kind) + "://127.0.0.1:" + std::to_string(mute.port));
    EXPECT_EQ(o.status, serial.status) << kind;
    EXPECT_EQ(o.err, serial.err) << kind;
  }
}

TEST_F(Network, AConnectionDroppedMidWalkReportsWhatWasRead) {
  std::string rows = "article,code,name,price\n";
  for (int i = 1; i <= 8; ++i) rows += std::to_string(i) + ",48200000000" + std::to_string(10 + i) + ",ТОВАР " +
                                       std::to_string(i) + "," + std::to_string(i) + ".50\n";
  const std::string goods = write("walk.csv", rows);
  // The line goes dead at the 5th frame of the walk; on the network the
  // converter drops the connection there too.
  const std::string script = write("drop.rules", "after 5 commands: drop\n");
  SimProcess serialSim({"--model", "700.01", "--goods", goods, "--script", script, "--ports-dir", dir()});
  ASSERT_TRUE(serialSim.ready()) << serialSim.stop() << serialSim.err();
  const Outcome serial = overSerial({"goods", "list", "--csv"}, "700.01");
  EXPECT_EQ(serial.status, 1);
  EXPECT_TRUE(Has(serial.out, "#incomplete listing")) << serial.out;
  EXPECT_TRUE(Has(serial.out, "ТОВАР 1")) << serial.out;
  EXPECT_FALSE(Has(serial.out, "ТОВАР 8")) << serial.out;
  // The rows a listing cut short shows, without its header and its closing
  // remark. Where the walk stops can differ by a frame or two between the
  // lines (a frame the link sends again on a slow machine counts as one
  // more command to the simulator), so the network's rows are checked as
  // the same walk: both are the first rows of the one goods base.
  auto rowsOf = [](const std::string& out) {
    std::vector<std::string> rows;
    size_t start = out.find('\n');
    while (start != std::string::npos && start + 1 < out.size()) {
      const size_t end = out.find('\n', start + 1);
      const std::string line = out.substr(start + 1, end - start - 1);
      if (!line.empty() && line[0] != '#') rows.push_back(line);
      start = end;
    }
    return rows;
  };
  const std::vector<std::string> serialRows = rowsOf(serial.out);
  for (const char* kind : {"tcp", "rfc2217"}) {
    SimProcess sim({"--model", "700.01", "--goods", goods, "--script", script, "--listen", std::string(kind) + ":0"});
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    const Outcome o = overUrl({"goods", "list", "--csv"}, "700.01", ListenUrl(sim));
    EXPECT_EQ(o.status, serial.status) << kind;
    EXPECT_EQ(o.out.substr(0, o.out.find('\n')), serial.out.substr(0, serial.out.find('\n'))) << kind;
    const std::vector<std::string> rows = rowsOf(o.out);
    EXPECT_FALSE(rows.empty()) << kind << o.out;
    for (size_t i = 0; i < std::min(rows.size(), serialRows.size()); ++i) EXPECT_EQ(rows[i], serialRows[i]) << kind;
    EXPECT_TRUE(Has(o.out, "#incomplete listing: reading article " + std::to_string(rows.size() + 1) + " failed"))
        << kind << o.out;
    EXPECT_TRUE(Has(o.err, "ekvo: goods list: reading article " + std::to_string(rows.size() + 1) + " failed"))
        << kind << o.err;
    EXPECT_EQ(sim.stop(), 0) << sim.err();
  }
}

}  // namespace
