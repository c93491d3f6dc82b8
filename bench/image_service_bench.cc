// What the image services cost over the store they stand on (vfs, on tmpfs
// when there is one so that catalogue writes do not wait for a disk):
//
// - ListImages over 2,000 images with two names each, against its floor:
//   the store's image list, then each image opened by its ID and measured
//   (Images + NewImage + Size). Aim: at most 1.1.
// - The runtime-storage service's CreateContainer and DeleteContainer of a
//   container from a stored image, against the store's own CreateContainer
//   and DeleteContainer of the same. Aim: at most 1.2.
//
// Prints our best time relative to the best floor of each pair.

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
#include "image/transports/alltransports/alltransports.h"
#include "pkg/storage/image.h"
#include "pkg/storage/runtime.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/image_store.h"

namespace {

// The listing benchmarks compare their row count with this number, so a listing that drops or
// repeats an image is reported as failed instead of as fast.
constexpr int kImages = 2000;
// Create and delete pairs in one timed run. Five iterations of 50 make 250 pairs per benchmark.
constexpr int kContainers = 50;

// One store with what its benchmarks need. `base` is filled only for the container store. A
// non-empty `error` means that setup stopped part way and the other fields may be unset, so Timed
// looks at it before it calls a benchmark body.
struct Fixture {
  std::unique_ptr<testing_support::ImageStore> store;
  std::shared_ptr<pkg::storage::ImageServer> images;
  storage::Image base;
  std::string error;
};

// Returns null with `*error` filled, either from a failed result or, when Open succeeds without a
// store, from the reason it gave.
std::unique_ptr<testing_support::ImageStore> OpenStore(std::string* error) {
  std::string reason;
  auto s = testing_support::ImageStore::Open("vfs", &reason,
                                             ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  if (!s.ok() || *s == nullptr) {
    *error = s.ok() ? reason : s.error().Message();
    return nullptr;
  }
  return std::move(*s);
}

// A store of kImages images, for the listings.
Fixture& Listing() {
  // Built once, on the first listing benchmark, and shared by both, so the floor and the service
  // read the same images. A failure is remembered in `error` rather than retried.
  static Fixture* f = [] {
    auto* l = new Fixture();
    l->store = OpenStore(&l->error);
    if (l->store == nullptr) return l;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      testing_support::SeedImage seed{
          .names = {fmt::format("localhost/bench-{}:1", i), fmt::format("localhost/bench-{}:2", i)},
          .layers = {{{"etc/os-release", "ID=bench\n"}}},
      };
      seed.config.Architecture = "amd64";
      seed.config.OS = "linux";
      // The configurations differ from one another in this label alone; the layer, architecture
      // and OS are the same for all images.
      seed.config.Config.Labels = {{"index", std::to_string(i)}};
      if (auto r = l->store->Add(seed); !r.ok()) {
        l->error = r.error().Message();
        return l;
      }
    }
    std::fprintf(stderr, "seeded %d images in %.1f s\n", kImages,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // The service is created over the same store object that the floor uses, after all images are
    // in it.
    auto images = pkg::storage::GetImageService(l->store->store(), "docker://", {}, {});
    if (!images.ok()) {
      l->error = images.error().Message();
      return l;
    }
    l->images = std::move(*images);
    return l;
  }();
  return *f;
}

// A store of one image, for the containers.
Fixture& Containers() {
  // Kept apart from the listing store, so that container work does not run over a catalogue of
  // 2,000 images. Both container benchmarks share this one.
  static Fixture* f = [] {
    auto* c = new Fixture();
    c->store = OpenStore(&c->error);
    if (c->store == nullptr) return c;
    auto base = c->store->Add({.names = {"localhost/base:1"},
                               .layers = {{{"etc/os-release", "ID=bench\n"}},
                                          {{"usr/bin/app", std::string(4096, 'x')}}}});
    if (!base.ok()) {
      c->error = base.error().Message();
      return c;
    }
    // The store benchmark needs the image's ID from here, while the service benchmark finds the
    // same image by its name, localhost/base:1.
    c->base = std::move(*base);
    auto images = pkg::storage::GetImageService(c->store->store(), "docker://", {}, {});
    if (!images.ok()) {
      c->error = images.error().Message();
      return c;
    }
    c->images = std::move(*images);
    return c;
  }();
  return *f;
}

// Best seconds by benchmark name. The names must match the strings that main looks up, or the
// ratio is silently not printed.
std::map<std::string, double>& Best() {
  static auto* best = new std::map<std::string, double>();
  return *best;
}

// Runs `f` once per iteration and keeps the best time under `name`; `f`
// returns false on failure.
template <typename F>
void Timed(benchmark::State& state, Fixture& fixture, const char* name, F f) {
  // The fixture was built while the caller evaluated its arguments, so setup lies outside the
  // timed loop. A failed setup skips the benchmark with its message.
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = f(fixture);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("failed");
      return;
    }
    // The first time is inserted; a later one replaces it only when smaller. Failed runs have
    // returned above and cannot set a best time.
    auto [it, fresh] = Best().emplace(name, s);
    if (!fresh && s < it->second) it->second = s;
  }
}

// Does by hand the least work a listing with sizes needs: one list call, then open, measure and
// close for each image. Any failing step makes the whole run fail, as a shortened floor would make
// the service look slower than it is.
void BM_ListFloor(benchmark::State& state) {
  Timed(state, Listing(), "list floor", [](Fixture& f) {
    const std::shared_ptr<storage::Store>& store = f.store->store();
    auto images = store->Images();
    if (!images.ok()) return false;
    int64_t total = 0;
    for (const storage::Image& img : *images) {
      // The "@" form selects the image by its ID, so each image is opened once although it has two
      // names.
      auto ref = image::storage::StoreTransportInstance().ParseStoreReference(store, "@" + img.ID);
      if (!ref.ok()) return false;
      auto opened = (*ref)->NewImage(nullptr);
      if (!opened.ok()) return false;
      auto size = (*opened)->Size();
      (void)(*opened)->Close();
      if (!size.ok()) return false;
      total += *size;
    }
    // The sum has no other use; this keeps the compiler from treating it as dead.
    benchmark::DoNotOptimize(total);
    return images->size() == kImages;
  });
  state.SetItemsProcessed(state.iterations() * kImages);
}

void BM_ListImages(benchmark::State& state) {
  Timed(state, Listing(), "ListImages", [](Fixture& f) {
    auto rows = f.images->ListImages(nullptr, "");
    // Expects one row per image, not per name: 2,000 rows for 4,000 names. The check for a size on
    // the first row confirms that the service did the measuring that the floor also pays for.
    return rows.ok() && rows->size() == kImages && (*rows)[0].Size.has_value();
  });
  state.SetItemsProcessed(state.iterations() * kImages);
}

// Floor of the container pair: the store's own calls, with the image given by ID. Each container
// is deleted before the next is created, so containers do not pile up across the 50 rounds or
// between iterations.
void BM_StoreCreateDelete(benchmark::State& state) {
  Timed(state, Containers(), "store pair", [](Fixture& f) {
    const std::shared_ptr<storage::Store>& store = f.store->store();
    for (int i = 0; i < kContainers; ++i) {
      auto c = store->CreateContainer("", {fmt::format("c{}", i)}, f.base.ID, "", "{}", nullptr);
      if (!c.ok() || !store->DeleteContainer(c->ID).ok()) return false;
    }
    return true;
  });
  state.SetItemsProcessed(state.iterations() * kContainers);
}

// The same 50 rounds through the service, which is given the image by name. Setting up the service
// object is timed too, but once per run and not once per container.
void BM_ServiceCreateDelete(benchmark::State& state) {
  Timed(state, Containers(), "service pair", [](Fixture& f) {
    pkg::storage::runtimeService service;
    service.storageImageServer = f.images;
    service.pauseImage = "localhost/pause:3.1";
    for (int i = 0; i < kContainers; ++i) {
      // Uses the same container names, c0 to c49, as the store benchmark. This works because both
      // delete every container they create before going on.
      auto c = service.CreateContainer(nullptr, "pod", "pod-id", "localhost/base:1", "",
                                       fmt::format("c{}", i), "", "", 0, "", nullptr);
      if (!c.ok() || !service.DeleteContainer(c->ID).ok()) return false;
    }
    return true;
  });
  state.SetItemsProcessed(state.iterations() * kContainers);
}

// A fixed count of five gives each side of a pair the same number of chances at a best time. Real
// time is reported because CPU time would leave out waiting on files and child processes.
BENCHMARK(BM_ListFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ListImages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StoreCreateDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ServiceCreateDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  // A re-executed child does its work inside this call and leaves here. Registration has to come
  // first, and everything below is for the parent only.
  if (storage::pkg::reexec::Init()) return 0;
  // The fixtures create their image services lazily, inside the benchmarks, so registering the
  // transports here comes before any of them.
  image::transports::alltransports::RegisterAllTransports();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& b = Best();
  std::printf("\n");
  // Printed only when both sides have a time; either may be missing after a failure or a
  // command-line filter. For example, 2.1 s over a floor of 2.0 s prints 1.05x.
  if (b.count("list floor") && b.count("ListImages")) {
    std::printf("ListImages over %d images x 2 names, relative to Images + NewImage + Size per "
                "image, best run each: %.2fx (target <= 1.1)\n",
                kImages, b["ListImages"] / b["list floor"]);
  }
  if (b.count("store pair") && b.count("service pair")) {
    std::printf("CreateContainer + DeleteContainer of the runtime-storage service on vfs, "
                "relative to the store's own pair, best of %d each: %.2fx (target <= 1.2)\n",
                kContainers, b["service pair"] / b["store pair"]);
  }
  // Neither fixture is ever destroyed, so the stores are deleted by hand. Deleting is harmless
  // when a store failed to open, as the pointer is then null.
  delete Listing().store.release();
  delete Containers().store.release();
  return 0;
}
