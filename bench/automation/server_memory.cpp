// Resident size of an EkvoServer process idle and after many calls: the
// server must not grow with the calls it serves.
//
//   server_memory [calls]     (default 100000)
//
// Starts a private session bus and a real server process, makes the calls
// through the bus (a property read, GetLastErr_, GetLastErrPath_ and an
// EcrType_ that fails without a session, so the link writes its report and
// an output string each round) and prints one line:
//
//   | Memory: EkvoServer resident size idle and after 100000 calls | … | no growth | met |
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "automation/client.h"
#include "testkit/private_bus.h"

namespace {

long ResidentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  std::string dir = (std::filesystem::temp_directory_path() / "ekvo-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  setenv("EKVO_LOG_DIR", dir.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir.c_str(), 1);
  int status = 1;
  try {
    ekvotest::PrivateBus bus(dir);
    const auto reg = ekvotest::RunProgram({EKVO_SERVER_EXE, "-RegServer"});
    if (reg.status != 0) throw std::runtime_error("registration failed: " + reg.err);
    auto object = automation::Object::create("EkvoServer.OffLine");
    // Warm up: every member once, so first-use allocations are not growth.
    for (int i = 0; i < 100; ++i) {
      object.get("LastErr");
      object.call("GetLastErr_");
    }
    const int pid = object.serverPid();
    const long idle = ResidentKib(pid);
    automation::Value text;
    for (long i = 0; i < calls; ++i) {
      switch (i % 4) {
        case 0: object.get("LastErr"); break;
        case 1: object.call("GetLastErr_"); break;
        case 2: object.call("GetLastErrPath_"); break;
        case 3: object.call("EcrType_", {automation::Arg::ref(text)}); break;
      }
    }
    const long after = ResidentKib(pid);
    // A few pages of allocator bookkeeping are not growth; steady growth
    // with the calls is (100 000 calls leaking even 8 bytes each is 780 KiB).
    const long growth = after - idle;
    std::printf("| Memory: EkvoServer resident size idle and after %ld calls | %ld KiB idle, %ld KiB after (%+ld KiB) "
                "| no growth | %s |\n",
                calls, idle, after, growth, growth <= 64 ? "met" : "not met: the server grew with the calls");
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_memory: %s\n", e.what());
  }
  std::filesystem::remove_all(dir);
  return status;
}
