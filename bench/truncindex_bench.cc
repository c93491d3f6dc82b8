// ID-prefix lookups and additions over an index of 100,000 identifiers, the
// size of a large catalogue.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "storage/pkg/stringid/stringid.h"
#include "storage/pkg/truncindex/truncindex.h"

namespace {

using storage::pkg::truncindex::NewTruncIndex;

constexpr int kIDs = 100000;

// Generated once and shared by all benchmarks here, so that they work on the same identifiers
// within a run.
const std::vector<std::string>& IDs() {
  static const auto* ids = [] {
    auto* v = new std::vector<std::string>;
    for (int i = 0; i < kIDs; ++i) v->push_back(storage::pkg::stringid::GenerateRandomID());
    return v;
  }();
  return *ids;
}

// Lookups by a prefix of the given length; short prefixes are often
// ambiguous, which a lookup must also find out quickly.
void BM_Get(benchmark::State& state) {
  const auto& ids = IDs();
  auto idx = NewTruncIndex(ids);
  size_t len = static_cast<size_t>(state.range(0));
  std::vector<std::string> prefixes;
  // 7919 is prime and does not divide 100,000, so the 1024 picks are different identifiers spread
  // over the list. The largest product, 1023 * 7919, is about 8.1 million and fits an int.
  for (int i = 0; i < 1024; ++i) prefixes.push_back(ids[(i * 7919) % kIDs].substr(0, len));
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // The mask wraps the counter at 1024, a power of two, without a division.
    auto r = idx->Get(prefixes[i++ & 1023]);
    found += r.ok();
    benchmark::DoNotOptimize(r);
  }
  // The share of lookups that succeeded; an ambiguous prefix that gives an error lowers it.
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
}
BENCHMARK(BM_Get)->Arg(4)->Arg(12)->Arg(64);

void BM_GetUnknown(benchmark::State& state) {
  auto idx = NewTruncIndex(IDs());
  std::string missing = "zzzzzzzzzzzz";
  for (auto _ : state) benchmark::DoNotOptimize(idx->Get(missing));
}
BENCHMARK(BM_GetUnknown);

// Each iteration fills an empty index one identifier at a time and destroys it again, all inside
// the timing. The item rate is therefore per identifier, comparable with BM_NewTruncIndex, which
// hands over the whole list at once.
void BM_Add(benchmark::State& state) {
  const auto& ids = IDs();
  for (auto _ : state) {
    storage::pkg::truncindex::TruncIndex idx;
    for (const std::string& id : ids) benchmark::DoNotOptimize(idx.Add(id));
  }
  state.SetItemsProcessed(state.iterations() * kIDs);
}
BENCHMARK(BM_Add)->Unit(benchmark::kMillisecond);

void BM_NewTruncIndex(benchmark::State& state) {
  const auto& ids = IDs();
  for (auto _ : state) benchmark::DoNotOptimize(NewTruncIndex(ids));
  state.SetItemsProcessed(state.iterations() * kIDs);
}
BENCHMARK(BM_NewTruncIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
