// SHA-256 of a stream, as blob copies compute it: the stream digester over
// a 1 GB file against "sha256sum" on the same file (in the page cache for
// both). Target: at least 0.95 times the speed of sha256sum.
//
// DIGEST_BENCH_MB sets the size in MiB (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"

namespace {

// Shared by both benchmarks, so they hash the same file. Destroying it also drops the temporary
// directory that holds the file.
struct Data {
  base::TempDir dir;
  std::string path;
  int64_t size = 0;
  std::string digest;  // ours, checked against the peer's
};

// The slot lets main destroy the data at a chosen moment, after the benchmarks have run, while the
// slot itself is never freed.
std::unique_ptr<Data>& DataSlot() {
  static auto* slot = new std::unique_ptr<Data>;
  return *slot;
}

Data& GetData() {
  std::unique_ptr<Data>& slot = DataSlot();
  if (slot) return *slot;
  auto d = std::make_unique<Data>();
  auto dir = base::TempDir::Make("/var/tmp", "digest-bench");
  if (!dir) {
    std::fprintf(stderr, "cannot make a temporary directory: %s\n", dir.error().Message().c_str());
    std::exit(1);
  }
  d->dir = std::move(*dir);
  d->path = d->dir.Join("blob");
  const char* mb = std::getenv("DIGEST_BENCH_MB");
  // The shift turns MiB into bytes: 1024 << 20 = 1,073,741,824.
  d->size = static_cast<int64_t>(mb ? std::atoll(mb) : 1024) << 20;
  auto fd = base::Open(d->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) std::exit(1);
  base::io::FdWriter w(fd->get());
  // The fixed seed gives the same bytes, and so the same digest, for a given size on every run of
  // the program.
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  // The size is a whole number of MiB and the block is 1 MiB, so the last write ends exactly at
  // the size.
  for (int64_t done = 0; done < d->size; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    if (!w.Write(block)) std::exit(1);
  }
  std::fprintf(stderr, "data: %lld MiB\n", static_cast<long long>(d->size >> 20));
  slot = std::move(d);
  return *slot;
}

std::map<std::string, double>& Best() {
  static auto* m = new std::map<std::string, double>;
  return *m;
}

template <typename F>
void Timed(benchmark::State& state, const std::string& key, F f) {
  // Fetched before the loop, so making the file is never part of a measured run.
  Data& d = GetData();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::string got = f(d);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got.empty()) {
      state.SkipWithError("run failed");
      return;
    }
    // The first successful run of either benchmark sets the expected digest. Every later run, of
    // both, has to match it, which checks the digester against sha256sum as well as timing it.
    if (d.digest.empty()) d.digest = got;
    if (got != d.digest) {
      state.SkipWithError(("digests differ: " + got + " vs " + d.digest).c_str());
      return;
    }
    auto [it, fresh] = Best().emplace(key, s);
    if (!fresh && s < it->second) it->second = s;
  }
  state.SetBytesProcessed(state.iterations() * d.size);
}

void BM_Digester(benchmark::State& state) {
  Timed(state, "ours", [](Data& d) -> std::string {
    // Opening the file is timed too, as it is inside the sha256sum process. An empty string tells
    // Timed that the run failed.
    auto fd = base::Open(d.path, O_RDONLY | O_CLOEXEC);
    if (!fd) return "";
    base::io::FdReader r(fd->get());
    auto digest = base::digest::FromReader(r);
    return digest ? digest->String() : "";
  });
}

void BM_Sha256sum(benchmark::State& state) {
  Timed(state, "sha256sum", [](Data& d) -> std::string {
    FILE* f = ::popen(fmt::format("sha256sum '{}'", d.path).c_str(), "r");
    if (f == nullptr) return "";
    // 64 hex digits and a terminating zero. fread stops after the digits, leaving the file name
    // that sha256sum prints behind them unread.
    char hex[65] = {};
    size_t n = std::fread(hex, 1, 64, f);
    if (::pclose(f) != 0 || n != 64) return "";
    // The prefix puts the tool's bare hex into the "algorithm:hex" form that Timed compares with
    // the digester's result.
    return std::string("sha256:") + hex;
  });
}

BENCHMARK(BM_Digester)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the large file before the report. Best() is held apart from the data and keeps its
  // times.
  DataSlot().reset();
  auto& b = Best();
  // Speed is the inverse of time, so the tool's time is on top: 0.76 s for sha256sum against 0.80
  // s for ours gives 0.95x.
  if (b.count("ours") && b.count("sha256sum")) {
    std::printf("\nSpeed of ours relative to the real tool (best run each):\n");
    std::printf("%-40s %6.2fx  (target >= 0.95)\n", "SHA-256 digester vs sha256sum",
                b["sha256sum"] / b["ours"]);
  }
  return 0;
}
