// The system-bus mode and its bus policy: a private bus daemon with the
// system bus's configuration (default deny) and the project's policy file,
// EkvoServer --system run as the unprivileged user ekvoserver, and callers
// inside and outside the group ekvo. Needs root to create those users and to
// change to them; skips with a message where it cannot.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testkit/private_bus.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ekvotest::RunProgram;

const std::string kServerExe = EKVO_SERVER_EXE;
const std::string kPolicy = EKVO_SYSTEM_POLICY;
const std::string kClientPy = EKVO_CLIENT_PY;
const std::string kPython = "/usr/bin/python3";

const char* kServerUser = "ekvoserver";  // as the unit runs it
const char* kCallerGroup = "ekvo";       // as the policy names it
const char* kInside = "ekvo-test-in";    // a member of the group
const char* kOutside = "ekvo-test-out";  // not a member

// The system bus's own rules, as the system's configuration sets them:
// everything is refused unless a policy file opens it.
const char kSystemLike[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path=@SOCKET@</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>@POLICY@</include>
</busconfig>
)";

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The group or user exists, or is created; false when that fails.
bool ensureGroup(const char* name) {
  return getgrnam(name) != nullptr || RunProgram({"groupadd", "--system", name}).status == 0;
}
bool ensureUser(const char* name, const std::vector<std::string>& options) {
  if (getpwnam(name) != nullptr) {
    for (std::size_t i = 0; i + 1 < options.size(); ++i)
      if (options[i] == "-G" && RunProgram({"usermod", "-a", "-G", options[i + 1], name}).status != 0) return false;
    return true;
  }
  std::vector<std::string> argv = {"useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(name);
  return RunProgram(argv).status == 0;
}

// argv run as the user, with that user's groups.
std::vector<std::string> asUser(const char* user, std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", std::string("--reuid=") + user, std::string("--regid=") + user,
                                   "--init-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

class SystemBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the policy test needs root (to create users and run as them)";
    if (RunProgram({"setpriv", "--version"}).status != 0) GTEST_SKIP() << "setpriv is not installed";
    if (!ensureGroup(kCallerGroup) || !ensureUser(kServerUser, {"--user-group", "-G", "dialout"}) ||
        !ensureUser(kInside, {"--user-group", "-G", kCallerGroup}) || !ensureUser(kOutside, {"--user-group"}))
      GTEST_SKIP() << "cannot create the users and groups the test needs";
    const auto probe = RunProgram(asUser(kServerUser, {kServerExe, "--help"}));
    if (probe.status != 0)
      GTEST_SKIP() << "the user " << kServerUser << " cannot run " << kServerExe
                   << " (a folder on its path is closed to others?): " << probe.err;

    std::string tmpl = (fs::temp_directory_path() / "ekvo-system-bus-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);  // others reach the bus socket in it
    logs_ = dir_ + "/logs";
    fs::create_directories(logs_);
    const passwd* pw = getpwnam(kServerUser);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chown(logs_.c_str(), pw->pw_uid, pw->pw_gid), 0);

    const std::string socket = dir_ + "/system_bus_socket";
    address_ = "unix:path=" + socket;
    std::ofstream(dir_ + "/system.conf")
        << replaced(replaced(kSystemLike, "@SOCKET@", socket), "@POLICY@", fs::absolute(kPolicy).string());
    startDaemon();
    env_ = {"DBUS_SYSTEM_BUS_ADDRESS=" + address_, "EKVO_LOG_DIR=" + logs_};
  }

  void TearDown() override {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      int status;
      waitpid(server_, &status, 0);
    }
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int status;
      waitpid(daemon_, &status, 0);
    }
    std::error_code ec;
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ec);
  }

  void startDaemon() {
    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 3);
    std::vector<std::string> args = {"dbus-daemon", "--config-file=" + dir_ + "/system.conf", "--nofork",
                                     "--nopidfile", "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    // It prints its address when it listens (nothing when it fails).
    std::string line;
    char c;
    while (read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipefd[0]);
    ASSERT_FALSE(line.empty()) << "dbus-daemon did not start with the policy file " << kPolicy;
  }

  // busctl on the test's bus as the user (empty: as root).
  ekvotest::RunResult busctl(const char* user, std::vector<std::string> args) {
    std::vector<std::string> argv = {"busctl", "--address=" + address_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(user != nullptr ? asUser(user, argv) : argv, env_);
  }

  std::string dir_, logs_, address_;
  std::vector<std::string> env_;
  pid_t daemon_ = -1, server_ = -1;
};

TEST_F(SystemBus, PolicyServesTheGroupAndRefusesOthers) {
  // The server as the unit starts it.
  std::vector<std::string> args = asUser(kServerUser, {kServerExe, "--system"});
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_.begin(), env_.end());
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawnp(&server_, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // Owning the name is the server's sign that it serves (root may ask the
  // bus); it ends at once when the policy keeps the name from it.
  bool owned = false;
  for (;;) {
    const auto r = busctl(nullptr, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", "s", "EkvoServer.OffLine"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (r.out == "b true\n") {
      owned = true;
      break;
    }
    int status;
    if (waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      break;
    }
  }
  ASSERT_TRUE(owned) << "the server's user could not own the name on the system bus";

  struct Case {
    const char* user;
    bool served;
  };
  const Case cases[] = {{kInside, true}, {kOutside, false}, {nullptr, false}};  // nullptr: root
  for (const Case& c : cases) {
    const std::string who = c.user != nullptr ? c.user : "root";
    auto r = busctl(c.user, {"call", "EkvoServer.OffLine", "/EkvoServer/OffLine", "EkvoServer.IOffLine", "GetLastErr_"});
    if (c.served) {
      EXPECT_EQ(r.status, 0) << who << ": " << r.err;
      EXPECT_EQ(r.out, "s \"0\"\n") << who;
    } else {
      EXPECT_NE(r.status, 0) << who << " is refused";
      EXPECT_NE(r.err.find("ccess denied"), std::string::npos) << who << ": " << r.err;
    }
    r = busctl(c.user, {"get-property", "EkvoServer.OffLine", "/EkvoServer/OffLine", "EkvoServer.IOffLine", "LastErr"});
    EXPECT_EQ(r.status == 0, c.served) << who << ": " << r.err;

    // An object of its own from the class factory, reached through its
    // unique name (the policy lets the group call the instances too).
    const auto py = RunProgram(
        c.user != nullptr ? asUser(c.user, {kPython, kClientPy, "--system", "instance"})
                          : std::vector<std::string>{kPython, kClientPy, "--system", "instance"},
        env_);
    if (c.served) {
      EXPECT_EQ(py.status, 0) << who << ": " << py.out << py.err;
      EXPECT_EQ(py.out, "0\n") << who;
    } else {
      EXPECT_EQ(py.status, 1) << who << ": " << py.out << py.err;
      EXPECT_EQ(py.out.rfind("org.freedesktop.DBus.Error.AccessDenied", 0), 0u) << who << ": " << py.out;
    }
  }

  // Nobody but the server's user may take the names.
  const auto squat = busctl(kInside, {"call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", "su", "EkvoServer.OffLine.Instance1", "0"});
  EXPECT_NE(squat.status, 0) << squat.out;
  EXPECT_NE(squat.err.find("Access denied"), std::string::npos) << squat.err;
}

}  // namespace
