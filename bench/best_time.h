// The best (shortest) time of each benchmark, kept for a side-by-side summary
// printed after all runs; the benchmark library's own report averages, which
// on a shared machine mostly measures the neighbours.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/io.h"

namespace bench {

inline std::map<std::string, double>& Best() {
  static auto* m = new std::map<std::string, double>;
  return *m;
}

// Keeps the seconds since `start` under `key` when they beat the best so far.
inline void Note(const std::string& key, std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto [it, fresh] = Best().emplace(key, s);
  if (!fresh && s < it->second) it->second = s;
}

// Runs `f` once per iteration, keeping the best seconds under `key`; a run
// that returns false stops the benchmark with an error. `bytes` of 0: no
// throughput.
template <typename F>
void Timed(benchmark::State& state, const std::string& key, int64_t bytes, F f) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!f()) {
      state.SkipWithError("run failed");
      return;
    }
    Note(key, start);
  }
  if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
}

inline bool DrainAll(base::io::Reader& r) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

}  // namespace bench
