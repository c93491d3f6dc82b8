// Throughput of the in-memory pipe between a producer thread and a reader,
// the path every layer tar takes between tasks. Target: at least 2 GB/s with
// 64 KiB writes.

#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/io.h"

namespace {

void BM_PipeThroughput(benchmark::State& state) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  const size_t read_size = static_cast<size_t>(state.range(1));
  constexpr size_t kBytesPerIteration = 64 << 20;
  std::string chunk(write_size, 'x');
  std::vector<char> buf(read_size);
  for (auto _ : state) {
    auto [r, w] = base::io::NewPipe();
    std::thread producer([&, w = std::move(w)] {
      for (size_t done = 0; done < kBytesPerIteration; done += write_size) {
        if (!w->Write(chunk)) return;
      }
      (void)w->Close();
    });
    size_t total = 0;
    for (;;) {
      auto n = r->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    producer.join();
    if (total != kBytesPerIteration) state.SkipWithError("short read");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerIteration));
}
// Writes of 64 KiB, read with buffers of the same size and of the 32 KiB
// that the tar readers use.
BENCHMARK(BM_PipeThroughput)->Args({64 << 10, 64 << 10})->Args({64 << 10, 32 << 10})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
