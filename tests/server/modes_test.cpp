// The server program's start modes, the shared server on the well-known
// name as busctl reaches it, and autocall.
#include <sdbus-c++/sdbus-c++.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "automation/typeinfo.h"
#include "tests/server/bus_fixture.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ekvotest::Eventually;
using ekvotest::ProcessGone;
using ekvotest::RunProgram;

class Modes : public ekvotest::BusTest {
 protected:
  std::string servicePath() const { return bus_->dataHome() + "/dbus-1/services/EkvoServer.OffLine.service"; }
  std::string xmlPath() const { return bus_->dataHome() + "/dbus-1/interfaces/EkvoServer.IOffLine.xml"; }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The process that owns a bus name.
  pid_t ownerPid(const std::string& name) {
    const auto r = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", "s", name});
    if (r.status != 0 || r.out.rfind("u ", 0) != 0) return 0;
    return static_cast<pid_t>(std::atoi(r.out.c_str() + 2));
  }
  ekvotest::RunResult call(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"call", "EkvoServer.OffLine", "/EkvoServer/OffLine", "EkvoServer.IOffLine"};
    a.insert(a.end(), args.begin(), args.end());
    return busctl(a);
  }
};

TEST_F(Modes, RegisterAndUnregisterSwitches) {
  struct Case {
    const char* sw;
    bool registered;
  };
  const Case cases[] = {{"/UNREGSERVER", false}, {"-RegServer", true},    {"-unregserver", false},
                        {"/regserver", true},    {"/UnRegServer", false}, {"-REGSERVER", true}};
  for (const Case& c : cases) {
    const auto r = RunProgram({ekvotest::kServerExe, c.sw});
    EXPECT_EQ(r.status, 0) << c.sw << ": " << r.err;
    EXPECT_EQ(fs::exists(servicePath()), c.registered) << c.sw;
    EXPECT_EQ(fs::exists(xmlPath()), c.registered) << c.sw;
  }
  EXPECT_EQ(read(servicePath()), "[D-BUS Service]\nName=EkvoServer.OffLine\nExec=" +
                                     fs::canonical(ekvotest::kServerExe).string() + " -Automation\n");
  std::ifstream tree(EKVO_OFFLINE_XML);
  std::ostringstream xml;
  xml << tree.rdbuf();
  EXPECT_EQ(read(xmlPath()), xml.str()) << "the registered type library is the tree's XML";

  // Unregistering what is not registered is no error.
  EXPECT_EQ(RunProgram({ekvotest::kServerExe, "-UnregServer"}).status, 0);
  EXPECT_EQ(RunProgram({ekvotest::kServerExe, "-UnregServer"}).status, 0);

  const auto help = RunProgram({ekvotest::kServerExe, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("-RegServer"), std::string::npos);
  for (const char* bad : {"-Register", "RegServer", "-"}) {
    const auto r = RunProgram({ekvotest::kServerExe, bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("unknown argument"), std::string::npos) << bad;
  }
}

// Every export of the link is bound at start: a library that lacks one
// keeps the server from starting at all, even to register.
TEST_F(Modes, MissingExportStopsTheStart) {
  const auto r = RunProgram({ekvotest::kServerExe, "-RegServer"}, {std::string("LD_LIBRARY_PATH=") + EKVO_STUB_LINK_DIR});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("ArtCode700_01"), std::string::npos) << r.err;
}

// A registration that cannot be written: an error for -RegServer, ignored
// by a server started to serve.
TEST_F(Modes, RegistrationThatCannotBeWritten) {
  const std::string blocker = dir_ + "plain-file";
  std::ofstream(blocker) << "x";
  const std::string badHome = "XDG_DATA_HOME=" + blocker + "/data";
  const auto reg = RunProgram({ekvotest::kServerExe, "/RegServer"}, {badHome});
  EXPECT_EQ(reg.status, 1);
  EXPECT_NE(reg.err.find("cannot write the registration"), std::string::npos) << reg.err;

  // Started by hand it still serves, and does not end on its own.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back(badHome);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = ekvotest::kServerExe;
  char* argv[] = {exe.data(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  ASSERT_TRUE(Eventually([&] { return ownerPid("EkvoServer.OffLine") == server; }));
  const auto r = call({"GetLastErr_"});
  EXPECT_EQ(r.out, "s \"0\"\n") << r.err;
  // A second server cannot take the name.
  const auto second = RunProgram({ekvotest::kServerExe}, {badHome});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot own the name"), std::string::npos) << second.err;
  kill(server, SIGTERM);
  int status;
  waitpid(server, &status, 0);
}

// busctl reaches the server the bus starts; a sequence of calls keeps its
// session; a call with the wrong types is refused and the server serves on;
// with no caller left it ends after its idle time.
TEST_F(Modes, BusStartedSharedServer) {
  auto sim = startRegister(2, "700.01");
  auto r = call({"GetLastErr_"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "s \"0\"\n");
  const pid_t server = ownerPid("EkvoServer.OffLine");
  ASSERT_GT(server, 0);

  EXPECT_EQ(call({"OpenSes_", "iiss", "2", "9600", "700.01", "7101"}).out, "b true\n");
  r = call({"EcrType_"});
  EXPECT_EQ(r.out.rfind("bs true \"", 0), 0u) << r.out << r.err;
  r = busctl({"get-property", "EkvoServer.OffLine", "/EkvoServer/OffLine", "EkvoServer.IOffLine", "ModelVers"});
  EXPECT_EQ(r.out.rfind("s \"", 0), 0u);
  EXPECT_GT(r.out.size(), 5u);

  r = call({"OpenSes_", "ssss", "2", "9600", "700.01", "7101"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Invalid arguments"), std::string::npos) << r.err;
  r = call({"GetBarLen_"});
  EXPECT_EQ(r.out, "bi true 13\n") << "still serving, session kept: " << r.err;
  EXPECT_EQ(ownerPid("EkvoServer.OffLine"), server) << "one server for every caller";

  // The client API attaches to the same server and sees its cache.
  {
    automation::Object shared = automation::Object::attach("EkvoServer.OffLine");
    EXPECT_EQ(shared.serverPid(), server);
    EXPECT_EQ(std::get<int32_t>(shared.get("BarLen")), 13);
    EXPECT_EQ(shared.members().size(), 41u);
  }
  EXPECT_TRUE(Eventually([&] { return ProcessGone(server); })) << "idle with no caller: ends";
}

// The live introspection is the type library: every member with its
// dispatch identifier and help text, as the tree's XML has them, besides the
// bus's standard interfaces; the class factory describes itself too.
TEST_F(Modes, LiveIntrospectionCarriesTheHelpTexts) {
  std::ifstream tree(EKVO_OFFLINE_XML);
  std::ostringstream text;
  text << tree.rdbuf();
  const automation::TypeInfo want = automation::ParseIntrospection(text.str());

  auto r = busctl({"introspect", "--xml-interface", "EkvoServer.OffLine", "/EkvoServer/OffLine"});
  ASSERT_EQ(r.status, 0) << r.err;
  const automation::TypeInfo live = automation::ParseIntrospection(r.out);
  EXPECT_EQ(live.interfaceName, "EkvoServer.IOffLine");
  ASSERT_EQ(live.members.size(), want.members.size());
  for (size_t i = 0; i < want.members.size(); ++i) {
    const auto& a = live.members[i];
    const auto& b = want.members[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dispId, b.dispId) << b.name;
    EXPECT_EQ(a.help, b.help) << b.name;
    EXPECT_EQ(a.inSignature, b.inSignature) << b.name;
    EXPECT_EQ(a.outSignature, b.outSignature) << b.name;
  }
  EXPECT_EQ(live.annotations, want.annotations);
  for (const char* standard : {"org.freedesktop.DBus.Properties", "org.freedesktop.DBus.Introspectable",
                               "org.freedesktop.DBus.Peer"})
    EXPECT_NE(r.out.find(std::string("<interface name=\"") + standard + "\">"), std::string::npos) << standard;

  // busctl's own view still reads every property through the answer.
  r = busctl({"introspect", "EkvoServer.OffLine", "/EkvoServer/OffLine"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(".GetGoodsDM_"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(".BarLen"), std::string::npos) << r.out;

  r = busctl({"introspect", "--xml-interface", "EkvoServer.OffLine", "/EkvoServer/Factory"});
  ASSERT_EQ(r.status, 0) << r.err;
  const automation::TypeInfo factory = automation::ParseIntrospection(r.out);
  EXPECT_EQ(factory.interfaceName, "EkvoServer.Factory");
  ASSERT_NE(factory.find("CreateInstance"), nullptr);
  EXPECT_EQ(factory.find("CreateInstance")->outSignature, "s");
  EXPECT_FALSE(factory.find("CreateInstance")->help.empty());

  // A client's own object: the same interface, and Release().
  automation::Object own = automation::Object::create("EkvoServer.OffLine");
  r = busctl({"introspect", "--xml-interface", own.busName(), "/EkvoServer/OffLine"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(automation::ParseIntrospection(r.out).interfaceName, "EkvoServer.IOffLine");
  const automation::TypeInfo instance = automation::ParseIntrospection(r.out, "EkvoServer.Instance");
  ASSERT_NE(instance.find("Release"), nullptr);
  EXPECT_FALSE(instance.find("Release")->help.empty());
}

// The server the client API starts for one client also ends when that
// client leaves the bus while its channel stays open; -Embedding started by
// hand, without a client's channel, refuses to start.
TEST_F(Modes, ClientsServerEndsWhenTheClientLeavesTheBus) {
  auto client = sdbus::createSessionBusConnection();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("EKVO_AUTOMATION_FD=3");
  env.push_back("EKVO_AUTOMATION_CREATOR=" + client->getUniqueName());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  std::string exe = ekvotest::kServerExe, sw = "-embedding";
  char* argv[] = {exe.data(), sw.data(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, argv[0], &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(sv[1]);
  std::string name;
  char c;
  while (::read(sv[0], &c, 1) == 1 && c != '\n') name += c;
  EXPECT_EQ(name.rfind(":", 0), 0u) << "the server tells its unique name: " << name;

  client.reset();
  int status = 0;
  EXPECT_TRUE(Eventually([&] { return waitpid(server, &status, WNOHANG) == server; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(sv[0]);

  const std::vector<std::string> noChannel[] = {
      {},
      {"EKVO_AUTOMATION_FD=3", "EKVO_AUTOMATION_CREATOR=org.example.NotUnique"},
      {"EKVO_AUTOMATION_FD=3", "EKVO_AUTOMATION_CREATOR=:1.5',arg1='x"},
  };
  for (const auto& extra : noChannel) {
    const auto r = RunProgram({ekvotest::kServerExe, "/Embedding"}, extra);
    EXPECT_EQ(r.status, 2) << r.err;
  }
}

// autocall as the shell uses it.
TEST_F(Modes, Autocall) {
  auto r = RunProgram({ekvotest::kAutocallExe, "EkvoServer.OffLine", "LastErr", R"(OpenSes_(0, 9600, "700.01", "7101"))",
                "LastErr", "GetLastErr_"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "LastErr = 0\nOpenSes_ = false\nLastErr = 1\nGetLastErr_ = \"401\"\n");

  auto sim = startRegister(3, "800.01");
  r = RunProgram({ekvotest::kAutocallExe, "EkvoServer.OffLine", R"(OpenSes_(3, 9600, "800.01", "8103"))", "EcrType_(&mv)",
           "modelvers", "RepState_(&a, &b, &a)"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string out = r.out;
  EXPECT_EQ(out.rfind("OpenSes_ = true\nEcrType_ = true\nmv = \"800.01+81-03\"\nModelVers = \"800.01+81-03\"\n", 0), 0u)
      << out;
  EXPECT_NE(out.find("RepState_ = true\na = "), std::string::npos) << out;

  // An automation error: its text and status 1; the calls after it are not
  // made.
  r = RunProgram({ekvotest::kAutocallExe, "EkvoServer.OffLine", R"(OpenSes_(0, 9600, "700.01", "7101"))", "LastErr"},
          {"EKVO_LOG_DIR=" + dir_ + "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("EkvoServer.OffLine"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(dir_ + "missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x80020009"), std::string::npos) << r.err;

  struct Bad {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  const Bad bad[] = {
      {{"EkvoServer.OffLine", "NoSuch"}, 1, "unknown name"},
      {{"EkvoServer.OffLine", "OpenSes_(1)"}, 1, "takes 4 arguments"},
      {{"EkvoServer.OffLine", "OpenSes_(1"}, 2, "is missing"},
      {{"EkvoServer.OffLine"}, 2, "at least one CALL"},
      {{"No.Such", "LastErr"}, 1, "not registered"},
  };
  for (const Bad& b : bad) {
    std::vector<std::string> argv = {ekvotest::kAutocallExe};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    r = RunProgram(argv);
    EXPECT_EQ(r.status, b.status) << b.text << ": " << r.err;
    EXPECT_NE(r.err.find(b.text), std::string::npos) << r.err;
  }

  r = RunProgram({ekvotest::kAutocallExe, "--shared", "EkvoServer.OffLine", "GetLastErr_", "LastErr"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "GetLastErr_ = \"0\"\nLastErr = 0\n");
  EXPECT_EQ(RunProgram({ekvotest::kAutocallExe, "--help"}).status, 0);
}

}  // namespace
