// Costs of the layer catalogue's content operations and of loading a large
// catalogue:
//   - ApplyDiff (splitter, two SHA-256 digests, header record) against the
//     same driver's plain apply of the same tar, for an in-process driver
//     and for vfs; the counter "overhead_%" is the extra time (aim: under
//     10%);
//   - the rebuild of a layer's tar by Diff against "cat" of the same tar
//     (bytes per second of each);
//   - Load of a "layers.json" of 10,000 layers (aim: under 30 ms).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/drivers/vfs/vfs.h"
#include "storage/layers.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/stringid/stringid.h"
#include "testing/fake_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

// A tree of a few hundred files of mixed sizes (about 70 MiB), its tar,
// and the directory that holds both.
struct Corpus {
  base::TempDir dir;
  std::string tar_path;
  std::string tar;

  static Corpus& Get() {
    static Corpus* c = [] {
      auto* c = new Corpus;
      c->dir = std::move(*base::TempDir::Make({}, "layersbench"));
      std::string tree = c->dir.Join("tree");
      ::mkdir(tree.c_str(), 0755);
      std::string chunk;
      for (int i = 0; i < (1 << 20); ++i) chunk += static_cast<char>((i * 2654435761u) >> 24);
      for (int i = 0; i < 400; ++i) {
        size_t size = i % 10 == 0 ? (2u << 20) / 4 * 3 : static_cast<size_t>(i * 977 % 65536);
        std::string data;
        while (data.size() < size) data += chunk.substr(0, size - data.size());
        (void)base::WriteFile(fmt::format("{}/f{:03}", tree, i), data);
      }
      c->tar_path = c->dir.Join("layer.tar");
      std::string cmd = "tar -C " + tree + " -cf " + c->tar_path + " .";
      if (std::system(cmd.c_str()) != 0) std::abort();
      c->tar = std::move(*base::ReadFile(c->tar_path));
      return c;
    }();
    return *c;
  }
};

// Applies the corpus to fresh layers of `driver`, once straight through the
// driver and once through the catalogue, and reports both.
void ApplyOverhead(benchmark::State& state, storage::drivers::Driver& driver,
                   const base::TempDir& dir) {
  Corpus& corpus = Corpus::Get();
  auto store = std::move(*storage::NewLayerStore(dir.Join("run"), dir.Join("layers"), driver));
  double plain_s = 0, store_s = 0;
  int n = 0;
  for (auto _ : state) {
    std::string a = storage::pkg::stringid::GenerateRandomID();
    std::string b = storage::pkg::stringid::GenerateRandomID();
    (void)driver.Create(a, "", "", {});
    (void)store->Create(b, "", {}, "", {}, false);
    // Alternate the order, so that neither side always meets the page
    // cache the other one left.
    auto plain = [&] {
      base::io::StringReader in(corpus.tar);
      auto t0 = Clock::now();
      auto r = driver.ApplyDiff(a, "", in);
      plain_s += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) state.SkipWithError(r.error().Message().c_str());
    };
    auto through_store = [&] {
      base::io::StringReader in(corpus.tar);
      auto t0 = Clock::now();
      auto r = store->ApplyDiff(b, in);
      store_s += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r) state.SkipWithError(r.error().Message().c_str());
    };
    if (n % 2 == 0) {
      plain();
      through_store();
    } else {
      through_store();
      plain();
    }
    ++n;
    state.PauseTiming();
    (void)driver.Remove(a);
    (void)store->Delete(b);
    state.ResumeTiming();
  }
  state.counters["plain_ms"] = plain_s / n * 1000;
  state.counters["applydiff_ms"] = store_s / n * 1000;
  state.counters["overhead_%"] = (store_s - plain_s) / plain_s * 100;
  state.SetBytesProcessed(static_cast<int64_t>(corpus.tar.size()) * n);
}

// An in-process driver that unpacks into the page cache: the overhead
// against the fastest possible apply.
void BM_ApplyDiffOverheadInProcess(benchmark::State& state) {
  auto dir = std::move(*base::TempDir::Make({}, "applybench"));
  testing_support::FakeDriver driver(dir.Join("driver"));
  ApplyOverhead(state, driver, dir);
}
BENCHMARK(BM_ApplyDiffOverheadInProcess)->Unit(benchmark::kMillisecond)->Iterations(6);

// The vfs driver, which unpacks in a confined child (needs root).
void BM_ApplyDiffOverheadVfs(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the vfs driver's extraction child needs root");
    return;
  }
  auto dir = std::move(*base::TempDir::Make({}, "applybench"));
  auto driver = storage::drivers::vfs::Init(dir.Join("vfs"), {}, std::nullopt, std::nullopt);
  if (!driver) {
    state.SkipWithError(driver.error().Message().c_str());
    return;
  }
  ApplyOverhead(state, **driver, dir);
}
BENCHMARK(BM_ApplyDiffOverheadVfs)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_DiffRebuild(benchmark::State& state) {
  Corpus& corpus = Corpus::Get();
  auto dir = std::move(*base::TempDir::Make({}, "diffbench"));
  testing_support::FakeDriver driver(dir.Join("driver"));
  auto store = std::move(*storage::NewLayerStore(dir.Join("run"), dir.Join("layers"), driver));
  base::io::StringReader in(corpus.tar);
  auto put = store->Put("", "", {}, "", {}, false, {}, &in);
  if (!put) {
    state.SkipWithError(put.error().Message().c_str());
    return;
  }
  storage::DiffOptions none{.Compression = storage::pkg::archive::Uncompressed};
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    auto s = store->Diff("", put->layer.ID, &none);
    int64_t total = 0;
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n || *n == 0) break;
      total += static_cast<int64_t>(*n);
    }
    (void)(*s)->Close();
    if (total != static_cast<int64_t>(corpus.tar.size())) state.SkipWithError("short rebuild");
  }
  state.SetBytesProcessed(static_cast<int64_t>(corpus.tar.size()) * state.iterations());
}
BENCHMARK(BM_DiffRebuild)->Unit(benchmark::kMillisecond);

void BM_CatSameTar(benchmark::State& state) {
  Corpus& corpus = Corpus::Get();
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    FILE* p = ::popen(("cat " + corpus.tar_path).c_str(), "r");
    int64_t total = 0;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) total += n;
    ::pclose(p);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(corpus.tar.size()) * state.iterations());
}
BENCHMARK(BM_CatSameTar)->Unit(benchmark::kMillisecond);

void BM_Load10000Layers(benchmark::State& state) {
  auto dir = std::move(*base::TempDir::Make({}, "loadbench"));
  const std::string layers = dir.Join("layers");
  ::mkdir(layers.c_str(), 0700);
  std::string json = "[";
  std::string parent;
  for (int i = 0; i < 10000; ++i) {
    std::string id = storage::pkg::stringid::GenerateRandomID();
    std::string digest = "sha256:" + storage::pkg::stringid::GenerateRandomID();
    if (i > 0) json += ',';
    json += fmt::format(
        R"({{"id":"{}","names":["image-{}:latest"],{}"created":"2026-12-26T07:11:40.123456789Z",)"
        R"("compressed-diff-digest":"{}","compressed-size":{},"diff-digest":"{}","diff-size":{},)"
        R"("compression":2}})",
        id, i, parent.empty() ? "" : "\"parent\":\"" + parent + "\",", digest, 1000 + i, digest,
        5000 + i);
    parent = i % 10 == 9 ? "" : id;
  }
  json += "]";
  (void)base::WriteFile(layers + "/layers.json", json);
  testing_support::FakeDriver driver(dir.Join("driver"));
  auto store = std::move(*storage::NewLayerStore(dir.Join("run"), layers, driver));
  for (auto _ : state) {
    store->Lock();
    auto r = store->Load();
    store->Unlock();
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["layers"] = 10000;
  state.SetBytesProcessed(static_cast<int64_t>(json.size()) * state.iterations());
}
BENCHMARK(BM_Load10000Layers)->Unit(benchmark::kMillisecond);

}  // namespace

// The vfs driver's extraction re-executes this program under an entry-point
// name, so the re-exec check runs first.
int main(int argc, char** argv) {
  storage::pkg::chrootarchive::RegisterEntryPoints();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
