// Costs of the store on large catalogues (vfs driver):
//   - GetStore plus a first lookup on a store holding 10,000 layers, 5,000
//     images and 2,000 containers (each iteration opens the store afresh,
//     through a new path to the same graph root, since the cache of opened
//     stores never forgets one);
//   - one CreateLayer on stores of 1,000 to 10,000 layers (aim: under 10 ms
//     at 10,000). Every change rewrites its whole catalogue, so the cost
//     grows with the catalogue. A create saves the catalogue once, flushed
//     to disk: the counter "floor_ms" is one such flushed rewrite of the
//     same file with bare system calls, and "x_floor" the create's time
//     against it.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "base/time.h"
#include "storage/containers.h"
#include "storage/drivers/registration/register.h"
#include "storage/images.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/stringid/stringid.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/store.h"

namespace {

using storage::pkg::stringid::GenerateRandomID;

struct Populated {
  std::vector<std::string> layer_ids;
};

// Writes the three catalogues of a vfs store below `graph` directly, as
// the store itself would have written them.
Populated Populate(const std::string& graph, int layers, int images, int containers) {
  Populated p;
  (void)storage::pkg::system::MkdirAll(graph + "/vfs-layers", 0700);
  (void)storage::pkg::system::MkdirAll(graph + "/vfs-images", 0700);
  (void)storage::pkg::system::MkdirAll(graph + "/vfs-containers", 0700);
  std::string json = "[";
  std::string parent;
  for (int i = 0; i < layers; ++i) {
    std::string id = GenerateRandomID();
    std::string digest = "sha256:" + GenerateRandomID();
    if (i > 0) json += ',';
    json += fmt::format(
        R"({{"id":"{}","names":["layer-{}"],{}"created":"2026-12-26T07:11:40.123456789Z",)"
        R"("compressed-diff-digest":"{}","compressed-size":{},"diff-digest":"{}","diff-size":{},)"
        R"("compression":2}})",
        id, i, parent.empty() ? "" : "\"parent\":\"" + parent + "\",", digest, 1000 + i, digest,
        5000 + i);
    parent = i % 10 == 9 ? "" : id;
    p.layer_ids.push_back(id);
  }
  json += "]";
  (void)base::WriteFile(graph + "/vfs-layers/layers.json", json);

  base::JsonWriter iw;
  iw.BeginArray();
  for (int i = 0; i < images; ++i) {
    storage::Image im;
    im.ID = GenerateRandomID();
    im.Names = {fmt::format("registry.example.com/team/app-{}:latest", i)};
    im.TopLayer = p.layer_ids[(i * 2) % layers];
    im.BigDataNames = {"manifest"};
    im.BigDataSizes = {{"manifest", 1024 + i}};
    im.Created = base::Time::Unix(1700000000 + i);
    iw.Value(im);
  }
  iw.EndArray();
  (void)base::WriteFile(graph + "/vfs-images/images.json", *iw.Finish());

  base::JsonWriter cw;
  cw.BeginArray();
  for (int i = 0; i < containers; ++i) {
    storage::Container c;
    c.ID = GenerateRandomID();
    c.Names = {fmt::format("k8s_app_pod-{}", i)};
    c.LayerID = p.layer_ids[(i * 2 + 1) % layers];
    c.Created = base::Time::Unix(1700000000 + i);
    cw.Value(c);
  }
  cw.EndArray();
  (void)base::WriteFile(graph + "/vfs-containers/containers.json", *cw.Finish());
  return p;
}

void BM_GetStoreAndFirstLookup(benchmark::State& state) {
  auto dir = std::move(*base::TempDir::Make({}, "storebench"));
  const std::string real = dir.Join("graph");
  Populated p = Populate(real, 10000, 5000, 2000);
  int n = 0;
  for (auto _ : state) {
    // A new path, so that the cache does not answer.
    state.PauseTiming();
    std::string via = dir.Join(fmt::format("via-{}", n));
    (void)::symlink(real.c_str(), via.c_str());
    std::string run = dir.Join(fmt::format("run-{}", n++));
    state.ResumeTiming();
    auto store = storage::GetStore({.RunRoot = run, .GraphRoot = via, .GraphDriverName = "vfs"});
    if (!store.ok()) {
      state.SkipWithError(store.error().Message().c_str());
      break;
    }
    auto layer = (*store)->Lookup("layer-9999");
    if (!layer.ok() || *layer != p.layer_ids.back()) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(layer);
  }
}
BENCHMARK(BM_GetStoreAndFirstLookup)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_CreateLayer(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  auto dir = std::move(*base::TempDir::Make({}, "storebench"));
  (void)Populate(dir.Join("graph"), layers, 0, 0);
  auto store = storage::GetStore(
      {.RunRoot = dir.Join("run"), .GraphRoot = dir.Join("graph"), .GraphDriverName = "vfs"});
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = (*store)->CreateLayer("", "", {}, "", false);
    spent += Clock::now() - start;
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  (void)(*store)->Shutdown(false);
  state.counters["layers"] = layers;

  // The floor: the same bytes written as a fresh file, flushed and renamed
  // over the catalogue.
  const std::string target = dir.Join("graph/vfs-layers/layers.json");
  const std::string temp = dir.Join("graph/vfs-layers/.floor");
  const std::string bytes = base::ReadFile(target).value_or("");
  constexpr int kFloorRounds = 10;
  const auto start = Clock::now();
  for (int i = 0; i < kFloorRounds; ++i) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("writing the floor's file failed");
      return;
    }
  }
  const double floor_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFloorRounds;
  const double create_ms = std::chrono::duration<double, std::milli>(spent).count() /
                           static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["floor_ms"] = floor_ms;
  state.counters["x_floor"] = create_ms / floor_ms;
}
BENCHMARK(BM_CreateLayer)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  storage::drivers::registration::RegisterBuiltinDrivers();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
