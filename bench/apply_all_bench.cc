// ApplyAll of a container store over 1,000 containers, with actions that do
// nothing and with actions that sleep 5 ms (as one waiting on the runtime
// would). The aims: under 5 ms for the first, under 25 ms for the second,
// which only holds when the actions overlap. "vs_aim" is the time over the
// aim (below 1 meets it); the "OneThreadEach" rows time the plain form that
// starts one thread per container, for comparison.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "oci/store.h"

namespace {

constexpr int kContainers = 1000;

std::unique_ptr<oci::ContainerStorer> FilledStore() {
  auto store = oci::NewMemoryStore();
  for (int i = 0; i < kContainers; ++i) {
    std::string id = fmt::format("{:064x}", i);
    store->Add(id, oci::NewContainer({.id = id, .created = base::Time::Unix(1496304000 + i)}));
  }
  return store;
}

void Sleep5ms(const std::shared_ptr<oci::Container>&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Report(benchmark::State& state, double total_seconds, double aim_ms) {
  double per_call_ms = total_seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_aim"] = per_call_ms / aim_ms;
}

void BM_ApplyAll(benchmark::State& state, oci::StoreReducer action, double aim_ms) {
  auto store = FilledStore();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    store->ApplyAll(action);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, total, aim_ms);
}

void BM_OneThreadEach(benchmark::State& state, oci::StoreReducer action, double aim_ms) {
  auto store = FilledStore();
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto list = store->List();
    std::vector<std::jthread> threads;
    threads.reserve(list.size());
    for (const auto& c : list) threads.emplace_back([&action, c] { action(c); });
    threads.clear();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Report(state, total, aim_ms);
}

const oci::StoreReducer kNoop = [](const std::shared_ptr<oci::Container>& c) {
  benchmark::DoNotOptimize(c.get());
};

BENCHMARK_CAPTURE(BM_ApplyAll, noop, kNoop, 5.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ApplyAll, sleep_5ms, Sleep5ms, 25.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OneThreadEach, noop, kNoop, 5.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_OneThreadEach, sleep_5ms, Sleep5ms, 25.0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
