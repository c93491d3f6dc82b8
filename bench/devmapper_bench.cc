// Costs of the thin-pool driver's device set, on the stand-in for the
// kernel's device-mapper (root: its thin devices are loop devices):
//   - a start over a home with 10,000 device files (pool made again over the
//     loop files, every file read, the ID bitmap rebuilt, the base device's
//     UUID checked); no tool compares, so the time per file is printed;
//   - getNextFreeDeviceID on a bitmap with one free ID, found only after a
//     walk once around all 16,777,216 IDs.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/drivers/devmapper/deviceset.h"
#include "storage/pkg/devicemapper/standin.h"

namespace {

namespace devmapper = storage::drivers::devmapper;
namespace standin = storage::pkg::devicemapper::standin;

void BM_StartUpWith10000DeviceFiles(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root for the loop devices of the device-mapper stand-in");
    return;
  }
  auto root = base::TempDir::Make({}, "devmapper-bench");
  if (!root) {
    state.SkipWithError(root.error().Message().c_str());
    return;
  }
  std::optional<standin::ScopedStandIn> kernel(standin::Options{.root = root->Join("kernel")});
  std::string home = root->Join("devicemapper");
  const std::vector<std::string> options = {"dm.fs=ext4", "dm.basesize=256M"};
  auto start = [&] {
    return devmapper::DeviceSet::NewDeviceSet(home, true, options, std::nullopt, std::nullopt);
  };
  {
    auto set = start();
    if (!set) {
      state.SkipWithError(set.error().Message().c_str());
      return;
    }
    (void)(*set)->Shutdown(home);
  }
  // The files as the set writes them; their IDs are not in the pool, which
  // a start does not ask.
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i) {
    (void)base::WriteFile(
        fmt::format("{}/metadata/{:064x}", home, i),
        fmt::format(R"({{"device_id":{},"size":268435456,"transaction_id":{},)"
                    R"("initialized":false,"deleted":false}})",
                    100 + i, 2 + i),
        0600);
  }
  for (auto _ : state) {
    auto set = start();
    if (!set) {
      state.SkipWithError(set.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    if ((*set)->List().size() != static_cast<size_t>(files) + 1) {
      state.SkipWithError("not every device file was loaded");
    }
    (void)(*set)->Shutdown(home);
    state.ResumeTiming();
  }
  state.counters["files"] = files;
  state.counters["us_per_file"] = benchmark::Counter(
      static_cast<double>(files), benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
  kernel.reset();
}
BENCHMARK(BM_StartUpWith10000DeviceFiles)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_GetNextFreeDeviceIDNearlyFull(benchmark::State& state) {
  auto set = devmapper::DeviceSet::NewForTesting("/nonexistent");
  for (int id = 0; id <= devmapper::kMaxDeviceID; ++id) set->markDeviceIDUsed(id);
  set->markDeviceIDFree(5);
  auto first = set->getNextFreeDeviceID();  // from 1 to 5: a short walk
  if (!first || *first != 5) {
    state.SkipWithError("the free ID was not found");
    return;
  }
  for (auto _ : state) {
    // From 6 once around to 5.
    set->markDeviceIDFree(5);
    auto id = set->getNextFreeDeviceID();
    benchmark::DoNotOptimize(id);
    if (!id || *id != 5) {
      state.SkipWithError("the free ID was not found");
      break;
    }
  }
  state.counters["ids_walked"] = devmapper::kMaxDeviceID + 1;
}
BENCHMARK(BM_GetNextFreeDeviceIDNearlyFull)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
