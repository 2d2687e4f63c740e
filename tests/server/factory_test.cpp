// The class factory on the well-known name: private objects for any D-Bus
// client (Python, busctl, sdbus), the end of such an object's server, and
// the source every server error carries to plain D-Bus callers.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "sim/binary_register.h"
#include "sim/registers.h"
#include "tests/server/bus_fixture.h"

extern char** environ;

namespace {

using ekvotest::Eventually;
using ekvotest::ProcessGone;
using ekvotest::RunProgram;

const std::string kPython = "/usr/bin/python3";
const std::string kClientPy = EKVO_CLIENT_PY;

// A program with pipes on its standard input and output.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  // One line of its output without the line end; empty at its end.
  std::string line() {
    std::string l;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') l += c;
    return l;
  }
  void say(const std::string& text) { (void)!write(in_, text.data(), text.size()); }
  // Its exit status (128 + signal when killed).
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

class Factory : public ekvotest::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    if (!std::filesystem::exists(kPython) || RunProgram({kPython, "-c", "import dbus"}).status != 0)
      GTEST_SKIP() << "python3-dbus is not installed (scripts/setup.sh installs it)";
  }

  // The process that owns a bus name (0 when none does).
  pid_t ownerPid(const std::string& name) {
    const auto r = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", "s", name});
    if (r.status != 0 || r.out.rfind("u ", 0) != 0) return 0;
    return static_cast<pid_t>(std::atoi(r.out.c_str() + 2));
  }

  // "ready :1.23" → ":1.23".
  static std::string readyName(const std::string& line) {
    return line.rfind("ready ", 0) == 0 ? line.substr(6) : std::string();
  }
};

// Two Python clients, each with its own object from CreateInstance(), walk
// the goods bases of two registers at the same time; each gets exactly its
// own articles, and each server ends when its client releases the object.
TEST_F(Factory, TwoPythonClientsWalkTheirOwnRegisters) {
  struct Reg {
    int port;
    int first;  // article numbers first .. first + count - 1
    int count;
    std::unique_ptr<ekvosim::Simulator> sim;
    std::vector<std::string> expected;
  };
  Reg regs[] = {{1, 1, 40, nullptr, {}}, {2, 501, 35, nullptr, {}}};
  for (Reg& r : regs) {
    auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
    ekvosim::GoodsBase base;
    for (int i = 0; i < r.count; ++i) {
      ekvosim::SimArticle a;
      a.artic = r.first + i;
      a.code = 2000000000000ull + static_cast<uint64_t>(a.artic);
      a.name = "PORT" + std::to_string(r.port) + " ITEM " + std::to_string(a.artic);
      a.price = 100 + a.artic;
      base.put(static_cast<uint64_t>(a.artic), a);
      r.expected.push_back(std::to_string(a.artic) + ";" + std::to_string(a.code) + ";" + a.name);
    }
    reg->setGoods(base);
    r.sim = std::make_unique<ekvosim::Simulator>(dir_, r.port, reg);
  }

  std::vector<std::unique_ptr<Child>> clients;
  std::vector<pid_t> servers;
  for (const Reg& r : regs) {
    clients.push_back(std::make_unique<Child>(
        std::vector<std::string>{kPython, kClientPy, "walk", std::to_string(r.port), "700.01", "7101"}));
    const std::string name = readyName(clients.back()->line());
    ASSERT_EQ(name.rfind(':', 0), 0u) << "CreateInstance answers a unique bus name";
    servers.push_back(ownerPid(name));
    ASSERT_GT(servers.back(), 0);
  }
  EXPECT_NE(servers[0], servers[1]) << "a server process for each client";
  const pid_t shared = ownerPid("EkvoServer.OffLine");
  EXPECT_NE(shared, servers[0]);
  EXPECT_NE(shared, servers[1]);

  // Both are ready before either starts: the walks run side by side.
  for (auto& c : clients) c->say("go\n");
  for (size_t i = 0; i < clients.size(); ++i) {
    std::vector<std::string> got;
    for (std::string l = clients[i]->line(); l != "done" && !l.empty(); l = clients[i]->line()) got.push_back(l);
    EXPECT_EQ(got, regs[i].expected) << "client " << i << " reads its own register, whole and alone";
    EXPECT_EQ(clients[i]->wait(), 0);
  }
  for (pid_t s : servers) EXPECT_TRUE(Eventually([&] { return ProcessGone(s); })) << "released: its server ends";
}

// A Python client killed while its call runs on the register: its server
// finishes the call and ends; nothing is left behind.
TEST_F(Factory, ClientKilledMidCallLeavesNoServer) {
  auto sim = startRegister(4, "quiet");
  Child client({kPython, kClientPy, "open", "4", "800.02", "8201"});
  const std::string name = readyName(client.line());
  ASSERT_FALSE(name.empty());
  const pid_t server = ownerPid(name);
  ASSERT_GT(server, 0);
  // The call has reached the register's line.
  ASSERT_TRUE(Eventually([&] { return !sim->fromLink().empty(); }));
  kill(client.pid(), SIGKILL);
  EXPECT_EQ(client.wait(), 128 + SIGKILL);
  // The server ends once the link gives up on the silent register (its own
  // time-outs); no bound here beyond the suite's own against a hang.
  while (!ProcessGone(server)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The object from CreateInstance() serves its caller alone, ends on
// Release() or when its caller leaves the bus; a caller of busctl gets one
// too (ended as busctl ends).
TEST_F(Factory, InstanceLifetime) {
  auto caller = sdbus::createSessionBusConnection();
  auto factory = sdbus::createProxy(*caller, "EkvoServer.OffLine", "/EkvoServer/Factory");
  auto create = [&] {
    std::string name;
    factory->callMethod("CreateInstance").onInterface("EkvoServer.Factory").storeResultsTo(name);
    return name;
  };
  const std::string first = create(), second = create();
  ASSERT_NE(first, second);
  const pid_t firstPid = ownerPid(first), secondPid = ownerPid(second);
  ASSERT_GT(firstPid, 0);
  ASSERT_GT(secondPid, 0);

  auto offLine = sdbus::createProxy(*caller, first, "/EkvoServer/OffLine");
  std::string text;
  offLine->callMethod("GetLastErr_").onInterface("EkvoServer.IOffLine").storeResultsTo(text);
  EXPECT_EQ(text, "0");

  // Another peer is refused, and told by whom (busctl shows every refusal
  // as "Access denied" alone).
  auto r = busctl({"call", first, "/EkvoServer/OffLine", "EkvoServer.IOffLine", "GetLastErr_"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
  {
    auto other = sdbus::createSessionBusConnection();
    auto stranger = sdbus::createProxy(*other, first, "/EkvoServer/OffLine");
    try {
      stranger->callMethod("GetLastErr_").onInterface("EkvoServer.IOffLine");
      ADD_FAILURE() << "a stranger was served";
    } catch (const sdbus::Error& e) {
      EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.AccessDenied");
      EXPECT_EQ(e.getMessage(), "EkvoServer.OffLine: this OffLine object serves only the client that created it");
    }
  }
  r = busctl({"call", first, "/EkvoServer/OffLine", "EkvoServer.Instance", "Release"});
  EXPECT_NE(r.status, 0) << "only its client releases it";
  EXPECT_FALSE(ProcessGone(firstPid));

  offLine->callMethod("Release").onInterface("EkvoServer.Instance");
  EXPECT_TRUE(Eventually([&] { return ProcessGone(firstPid); })) << "released";
  EXPECT_FALSE(ProcessGone(secondPid));
  offLine.reset();
  factory.reset();
  caller.reset();
  EXPECT_TRUE(Eventually([&] { return ProcessGone(secondPid); })) << "its client left the bus";

  r = busctl({"call", "EkvoServer.OffLine", "/EkvoServer/Factory", "EkvoServer.Factory", "CreateInstance"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("s \":", 0), 0u) << r.out;
}

// A server's failure names its source in the message itself, as busctl and
// python-dbus show it.
TEST_F(Factory, FailureShowsItsSource) {
  const std::string missing = dir_ + "no-such-folder";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("EKVO_LOG_DIR=", 0) != 0) env.emplace_back(*e);
  env.push_back("EKVO_LOG_DIR=" + missing);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = ekvotest::kServerExe;
  char* argv[] = {exe.data(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  ASSERT_TRUE(Eventually([&] { return ownerPid("EkvoServer.OffLine") == server; }));

  const auto r = busctl({"call", "EkvoServer.OffLine", "/EkvoServer/OffLine", "EkvoServer.IOffLine", "OpenSes_",
                         "iiss", "0", "9600", "700.01", "7101"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("EkvoServer.OffLine: cannot "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;

  const auto py = RunProgram({kPython, kClientPy, "call", "OpenSes_", "iiss", "0", "9600", "700.01", "7101"});
  EXPECT_EQ(py.status, 1);
  EXPECT_EQ(py.out.rfind("EkvoServer.Error.Exception EkvoServer.OffLine: cannot ", 0), 0u) << py.out << py.err;

  // The client API and autocall take the source from the message: once.
  const auto a = RunProgram({ekvotest::kAutocallExe, "--shared", "EkvoServer.OffLine", "OpenSes_(0, 9600, \"700.01\", \"7101\")"});
  EXPECT_EQ(a.status, 1);
  EXPECT_NE(a.err.find(": EkvoServer.OffLine: cannot "), std::string::npos) << a.err;
  EXPECT_EQ(a.err.find("EkvoServer.OffLine: EkvoServer.OffLine"), std::string::npos) << a.err;

  kill(server, SIGTERM);
  int status;
  waitpid(server, &status, 0);
}

}  // namespace
