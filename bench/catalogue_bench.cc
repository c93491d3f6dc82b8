// Load time of the image and container catalogues at the sizes of a busy
// host: "images.json" with 10,000 images and "containers.json" with 5,000
// containers, each record with names, data items and a flag.

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "base/time.h"
#include "storage/containers.h"
#include "storage/images.h"
#include "storage/pkg/stringid/stringid.h"

namespace {

using storage::pkg::stringid::GenerateRandomID;

// Generates catalogue JSON in memory and times how fast a store reads it back. Each benchmark
// passes its JSON, its record count and a function that opens the matching store to TimeLoad. That
// writes the file to a fresh directory, opens the store once, and then times one locked Load per
// iteration. Only the catalogue file is written: the data items exist just as names and sizes
// within the records.
constexpr int kImages = 10000;
constexpr int kContainers = 5000;

// One second apart by index, so no two records share a time.
base::Time Created(int i) { return base::Time::Unix(1700000000 + i, 123456789); }

std::string ImagesJson() {
  base::JsonWriter w;
  w.BeginArray();
  for (int i = 0; i < kImages; ++i) {
    storage::Image im;
    im.ID = GenerateRandomID();
    im.Names = {"registry.example.com/team/app-" + std::to_string(i) + ":latest"};
    im.TopLayer = GenerateRandomID();
    im.BigDataNames = {"manifest", "sha256:" + im.ID};
    // The keys repeat BigDataNames above; the manifest sizes run from 1024 to 11023.
    im.BigDataSizes = {{"manifest", 1024 + i}, {"sha256:" + im.ID, 4096}};
    im.Created = Created(i);
    w.Value(im);
  }
  w.EndArray();
  return *w.Finish();
}

std::string ContainersJson() {
  base::JsonWriter w;
  w.BeginArray();
  for (int i = 0; i < kContainers; ++i) {
    storage::Container c;
    c.ID = GenerateRandomID();
    c.Names = {"k8s_app_pod-" + std::to_string(i)};
    c.ImageID = GenerateRandomID();
    c.LayerID = GenerateRandomID();
    // JSON text held in a string: record 7 gets {"pod-name":"pod-7","pod-id":"x"}.
    c.Metadata = R"({"pod-name":"pod-)" + std::to_string(i) + R"(","pod-id":"x"})";
    c.BigDataNames = {"config"};
    c.BigDataSizes = {{"config", 2048}};
    c.Created = Created(i);
    c.Flags = {{"managed", true}};
    w.Value(c);
  }
  w.EndArray();
  return *w.Finish();
}

// Opens a catalogue on a prepared file and times Load() under the lock, as
// a store operation does after another process changed the catalogue.
template <typename Open>
void TimeLoad(benchmark::State& state, const char* file, const std::string& json, int records,
              Open open) {
  auto tmp = base::TempDir::Make({}, "catalogue-bench");
  if (!tmp.ok()) {
    state.SkipWithError(tmp.error().Message().c_str());
    return;
  }
  std::string dir = tmp->Join("catalogue");
  (void)::mkdir(dir.c_str(), 0700);
  // Written before the store is opened, so that the opening and each timed Load find the full
  // catalogue.
  if (auto r = base::WriteFile(dir + "/" + file, json, 0600); !r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  auto store = open(dir);
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  auto& s = **store;
  for (auto _ : state) {
    s.Lock();
    auto r = s.Load();
    // Released before the result is checked, so leaving the loop on an error does not keep the
    // lock held.
    s.Unlock();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  state.counters["records"] = records;
  state.counters["bytes"] = static_cast<double>(json.size());
  // Makes the reported rate records per second rather than loads per second.
  state.SetItemsProcessed(state.iterations() * records);
}

void BM_LoadImages(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count; the 20,000 random IDs are then made just once.
  static const std::string json = ImagesJson();
  TimeLoad(state, "images.json", json, kImages,
           [](const std::string& dir) { return storage::NewImageStore(dir); });
}
BENCHMARK(BM_LoadImages)->Unit(benchmark::kMillisecond);

void BM_LoadContainers(benchmark::State& state) {
  static const std::string json = ContainersJson();
  TimeLoad(state, "containers.json", json, kContainers,
           [](const std::string& dir) { return storage::NewContainerStore(dir); });
}
BENCHMARK(BM_LoadContainers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
