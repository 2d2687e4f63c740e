// The tests' private session bus activates only what a test registered in its
// own folder: an EkvoServer installed on the machine (its activation file in
// /usr/share/dbus-1/services, or in any folder a standard session bus reads)
// must never answer a test's activation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testkit/private_bus.h"

namespace {

namespace fs = std::filesystem;
using ekvotest::PrivateBus;
using ekvotest::RunProgram;

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An activation file for the server's name whose program leaves a mark and
// fails, so the bus answers the activation as soon as it has run.
void WriteMarkingService(const fs::path& servicesDir, const fs::path& mark) {
  fs::create_directories(servicesDir);
  std::ofstream(servicesDir / "EkvoServer.OffLine.service")
      << "[D-BUS Service]\nName=EkvoServer.OffLine\nExec=/bin/sh -c \"touch " << mark.string() << "; exit 3\"\n";
}

ekvotest::RunResult StartService() {
  return RunProgram({"busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "StartServiceByName", "su", "EkvoServer.OffLine", "0"});
}

class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ekvo-bus-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Each folder a standard session bus takes activation files from, other
// than the test's own XDG_DATA_HOME.
TEST_F(PrivateBusTest, ActivatesNothingFromTheMachinesServiceFolders) {
  struct Case {
    const char* variable;
    const char* value;  // "@" is the folder of the case
    const char* services;  // below the folder
  };
  const Case cases[] = {
      {"XDG_DATA_DIRS", "@:/usr/local/share:/usr/share", "dbus-1/services"},
      {"XDG_DATA_DIRS", "/usr/local/share:@", "dbus-1/services"},
      {"XDG_RUNTIME_DIR", "@", "dbus-1/services"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path folder = dir_ / ("machine" + std::to_string(n)), busDir = dir_ / ("bus" + std::to_string(n));
    const fs::path mark = dir_ / ("activated" + std::to_string(n++));
    fs::create_directories(busDir);
    WriteMarkingService(folder / c.services, mark);
    std::string value = c.value;
    value.replace(value.find('@'), 1, folder.string());
    ScopedEnv env(c.variable, value);
    PrivateBus bus(busDir.string());

    const auto r = StartService();
    EXPECT_NE(r.status, 0) << c.variable << "=" << value << ": " << r.out;
    EXPECT_NE(r.err.find("was not provided by any .service files"), std::string::npos)
        << c.variable << "=" << value << ": " << r.err;
    EXPECT_FALSE(fs::exists(mark)) << c.variable << "=" << value;
  }
}

// The folder the test registers the server in is read (the same marking
// file there is run), so the case above would see an activation.
TEST_F(PrivateBusTest, ActivatesFromItsOwnDataHome) {
  PrivateBus bus(dir_.string());
  const fs::path mark = dir_ / "activated";
  WriteMarkingService(fs::path(bus.dataHome()) / "dbus-1/services", mark);

  const auto r = StartService();
  EXPECT_NE(r.err.find("exited with status 3"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(mark)) << r.out << r.err;
}

}  // namespace
