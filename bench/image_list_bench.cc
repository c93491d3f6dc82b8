// What `molvar images --filter label=...` costs over a store of 2,000
// images with two names each (vfs, one shared layer, on tmpfs when there is
// one so that the catalogue writes of seeding do not wait for a disk). The
// floor is what any listing that reads labels must do: the store's image
// list, then one image opened by its ID and inspected per image. Prints our
// time relative to that floor; the aim is at most 1.2.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "libtesk/images/filter.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/image_store.h"

namespace {

// Seeded images, not names. Labels alternate over the index, so half of them (1,000) carry
// tier=web, and with two names each the floor counts 2,000 rows.
constexpr int kImages = 2000;

// Whether the store can be used is told by `error`, not by `store`: a failure while seeding leaves
// both set, so callers test `error` first.
struct Listing {
  std::unique_ptr<testing_support::ImageStore> store;
  std::string error;
};

// Opens and seeds the store on the first call and hands out the same object afterwards. A failure
// is kept in `error` and not tried again, so each benchmark that follows reports the same message.
Listing& GetListing() {
  static Listing* listing = [] {
    auto* l = new Listing();
    std::string reason;
    auto s = testing_support::ImageStore::Open("vfs", &reason,
                                               ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    // Open has two ways to give no store: an error result, or success with a null pointer and the
    // cause in `reason`. Both end up in `error`.
    if (!s.ok() || *s == nullptr) {
      l->error = s.ok() ? reason : s.error().Message();
      return l;
    }
    l->store = std::move(*s);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      testing_support::SeedImage seed{
          .names = {fmt::format("localhost/bench-{}:1", i), fmt::format("localhost/bench-{}:2", i)},
          .layers = {{{"etc/os-release", "ID=bench\n"}}},
      };
      seed.config.Created = base::Time::Unix(1700000000 + i);
      seed.config.Architecture = "amd64";
      seed.config.OS = "linux";
      // Index 0 gets "db", index 1 "web", and so on, which makes the filter select exactly every
      // second image. The floor reads the same "tier" label.
      seed.config.Config.Labels = {{"tier", i % 2 ? "web" : "db"}, {"index", std::to_string(i)}};
      if (auto r = l->store->Add(seed); !r.ok()) {
        l->error = r.error().Message();
        return l;
      }
    }
    std::fprintf(stderr, "seeded %d images in %.1f s\n", kImages,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return l;
  }();
  return *listing;
}

// Best time in seconds under each benchmark's name. It outlives the benchmark functions because
// main divides the two entries after the run.
std::map<std::string, double>& Best() {
  static auto* best = new std::map<std::string, double>();
  return *best;
}

// Times `f` once per iteration and keeps the smallest time under `name`. `f` returns its row
// count, or a negative number on failure; a failed run is left out of the best times.
template <typename F>
void Timed(benchmark::State& state, const char* name, F f) {
  // Fetched before the loop, so that seeding 2,000 images is not counted in the first iteration.
  Listing& l = GetListing();
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rows = f(l.store->store());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rows < 0) {
      state.SkipWithError("listing failed");
      return;
    }
    state.counters["rows"] = rows;
    // emplace inserts only when the name is new; otherwise `it` points at the earlier time, which
    // a faster run lowers. Times of 0.5, 0.4 and 0.6 s leave 0.4.
    auto [it, fresh] = Best().emplace(name, s);
    if (!fresh && s < it->second) it->second = s;
  }
  state.SetItemsProcessed(state.iterations() * kImages);
}

void BM_Floor(benchmark::State& state) {
  Timed(state, "floor", [](const std::shared_ptr<storage::Store>& store) {
    auto images = store->Images();
    if (!images.ok()) return -1;
    int rows = 0;
    for (const storage::Image& img : *images) {
      auto ref = image::storage::StoreTransportInstance().ParseStoreReference(store, "@" + img.ID);
      if (!ref.ok()) return -1;
      auto opened = (*ref)->NewImage(nullptr);
      if (!opened.ok()) return -1;
      auto info = (*opened)->Inspect();
      (void)(*opened)->Close();
      if (!info.ok()) return -1;
      // Two rows for a matching image, one per name. at() would throw if the label were absent, so
      // every seeded image has to carry "tier".
      rows += info->Labels.at("tier") == "web" ? 2 : 0;
    }
    return rows;
  });
}

void BM_GetImagesMatchingFilter(benchmark::State& state) {
  Timed(state, "filter", [](const std::shared_ptr<storage::Store>& store) {
    libtesk::images::FilterParams filter{.label = "tier=web"};
    auto rows = libtesk::images::GetImagesMatchingFilter(store, &filter, "");
    return rows.ok() ? static_cast<int>(rows->size()) : -1;
  });
}

BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GetImagesMatchingFilter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  // True in a re-executed child that has run its entry point and must exit here rather than start
  // the benchmarks. The entry points have to be registered before this call for the child to find
  // them.
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& b = Best();
  // A benchmark filter on the command line can leave one of the two out. The check also keeps
  // operator[] from inserting a zero and printing a meaningless ratio.
  if (b.count("floor") && b.count("filter")) {
    std::printf("\nGetImagesMatchingFilter (label) over %d images x 2 names, relative to the floor "
                "(Images + NewImage + Inspect per image), best run each: %.2fx (target <= 1.2)\n",
                kImages, b["filter"] / b["floor"]);
  }
  // The listing object is never destroyed, so the store is taken out of its unique_ptr and deleted
  // here to run its destructor.
  delete GetListing().store.release();
  return 0;
}
