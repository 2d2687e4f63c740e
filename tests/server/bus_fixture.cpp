/*
 * Gives each server test a folder and session bus of its own and registers the server there. The
 * environment is set before the bus starts, so that programs started later inherit it.
 */
#include "tests/server/bus_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace ekvotest {

void BusTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ekvo-server-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so dir_ can be built only afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl + "/";
  setenv("EKVO_LOG_DIR", dir_.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir_.c_str(), 1);
  setenv("HOME", tmpl.c_str(), 1);
  // The shared server the bus starts ends this soon after its last caller.
  setenv("EKVO_SERVER_IDLE_SECONDS", "5", 1);
  ASSERT_NO_THROW(bus_ = std::make_unique<PrivateBus>(tmpl));
  const RunResult reg = RunProgram({kServerExe, "-RegServer"});
  ASSERT_EQ(reg.status, 0) << reg.err;
}

void BusTest::TearDown() {
  // The bus goes before the folder it was given; a failed test keeps the folder and its logs.
  bus_.reset();
  std::error_code ec;
  if (!HasFailure()) std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<ekvosim::Simulator> BusTest::startRegister(int port, const std::string& model) {
  auto reg = ekvosim::makeRegister(model);
  if (!reg) ADD_FAILURE() << "no simulated register " << model;
  return std::make_unique<ekvosim::Simulator>(dir_, port, reg);
}

RunResult BusTest::busctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"busctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

}  // namespace ekvotest
