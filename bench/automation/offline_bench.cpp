// OffLine through the session bus against the same work in the process:
//
//   PropertyRead/bus     LastErr read through org.freedesktop.DBus.Properties
//   PropertyRead/direct  the cache entry the server answers from
//   MethodCall/bus       GetLastErr_ through the bus
//   MethodCall/direct    the export GetLastErr called in the process
//
// Runs a private session bus and a real EkvoServer process for the run.
// Goal: a property read through the bus under 40 us median.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "EkvoLink.h"
#include "automation/client.h"
#include "automation/text.h"
#include "server/offline.h"
#include "testkit/private_bus.h"

namespace {

std::unique_ptr<automation::Object> object;

void PropertyReadBus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(object->get("LastErr"));
}

void PropertyReadDirect(benchmark::State& state) {
  ekvoserver::PropertyCache cache;
  ekvoserver::TOffLine offLine(cache);
  for (auto _ : state) {
    automation::Value v = offLine.cache().LastErr;
    benchmark::DoNotOptimize(v);
  }
}

void MethodCallBus(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(object->call("GetLastErr_"));
}

void MethodCallDirect(benchmark::State& state) {
  for (auto _ : state) {
    automation::OwnedBstr text;
    GetLastErr(text.out());
    benchmark::DoNotOptimize(text.utf8());
  }
}

}  // namespace

BENCHMARK(PropertyReadBus)->Name("PropertyRead/bus")->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(PropertyReadDirect)->Name("PropertyRead/direct")->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(MethodCallBus)->Name("MethodCall/bus")->Repetitions(5)->DisplayAggregatesOnly(true);
BENCHMARK(MethodCallDirect)->Name("MethodCall/direct")->Repetitions(5)->DisplayAggregatesOnly(true);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string dir = (std::filesystem::temp_directory_path() / "ekvo-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  setenv("EKVO_LOG_DIR", dir.c_str(), 1);
  setenv("EKVO_PORTS_DIR", dir.c_str(), 1);
  int status = 1;
  try {
    ekvotest::PrivateBus bus(dir);
    const auto reg = ekvotest::RunProgram({EKVO_SERVER_EXE, "-RegServer"});
    if (reg.status != 0) throw std::runtime_error("registration failed: " + reg.err);
    object = std::make_unique<automation::Object>(automation::Object::create("EkvoServer.OffLine"));
    benchmark::RunSpecifiedBenchmarks();
    object.reset();
    status = 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_offline: %s\n", e.what());
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(dir);
  return status;
}
