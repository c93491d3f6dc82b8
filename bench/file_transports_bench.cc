// The file transports against the tools one would use on the same files:
//   - PutBlob of a 1 GB blob into a "dir" destination (digested on the
//     way, flushed to disk, moved into place) against "sha256sum" followed
//     by "cp" of the same file, the source in the page cache for both.
//     Target: at most 1.1 times the time. Also shown against
//     "sha256sum; cp; sync FILE", which flushes like PutBlob does.
//   - Reading a 100-layer image from an "oci" layout: opening the image
//     and inspecting it against "umoci stat", and reading every layer blob
//     through the source, digest checked, against "sha256sum" of the blob
//     files.
//
// FILE_BENCH_MB sets the blob size in MiB (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "image/directory/directory_transport.h"
#include "image/oci/layout/layout.h"
#include "testing/image_copy.h"

namespace {

// Also the layer count that the inspect and read benchmarks demand, so a short read of the image
// counts as a failed run.
constexpr int kLayers = 100;

// For setup only. Once the benchmarks are running, a failure is returned as false and Timed skips
// that benchmark.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One set of inputs for all the benchmarks, made on first use by GetData. The directory member
// owns everything that the paths point to.
struct Data {
  base::TempDir dir;
  std::string blob;      // the 1 GB source file
  int64_t size = 0;
  std::string dest;      // the "dir" destination
  std::string layout;    // the 100-layer layout
  std::vector<std::string> layer_files;
};

std::unique_ptr<Data>& DataSlot() {
  static auto* slot = new std::unique_ptr<Data>;
  return *slot;
}

void WriteRandom(const std::string& path, int64_t size, uint64_t seed) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) Die(fd.error().Message());
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    // Cuts the last block to what is left: a size of 1.5 MiB would write 1,048,576 and then
    // 524,288 bytes.
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    if (!base::WriteAll(fd->get(), std::string_view(block.data(), n))) Die("write failed");
  }
}

Data& GetData() {
  std::unique_ptr<Data>& slot = DataSlot();
  if (slot) return *slot;
  auto d = std::make_unique<Data>();
  auto dir = base::TempDir::Make("/var/tmp", "file-transports-bench");
  if (!dir) Die(dir.error().Message());
  d->dir = std::move(*dir);
  d->blob = d->dir.Join("blob");
  const char* mb = std::getenv("FILE_BENCH_MB");
  d->size = static_cast<int64_t>(mb ? std::atoll(mb) : 1024) << 20;
  WriteRandom(d->blob, d->size, 7);
  d->dest = d->dir.Join("dest");
  // Made once and kept for the whole program; between runs only its contents are removed.
  if (::mkdir(d->dest.c_str(), 0755) != 0) Die("mkdir");

  // 100 layers of 1 MiB of gzip data each (the blobs need not be tars to
  // be read back).
  testing_support::ImageParts parts;
  std::vector<std::string> tars;
  // One generator runs on through all layers, so each gets different bytes. Equal layers would
  // have the same digest and share one blob file in the layout, leaving less to read.
  std::mt19937_64 rng(11);
  for (int i = 0; i < kLayers; ++i) {
    std::string layer(1 << 20, '\0');
    for (size_t j = 0; j < layer.size(); j += 8) {
      uint64_t v = rng();
      std::memcpy(&layer[j], &v, 8);
    }
    tars.push_back(std::move(layer));
  }
  parts = testing_support::MakeOCIImage(tars, /*gzip=*/false);
  d->layout = d->dir.Join("layout");
  auto ref = image::oci::layout::NewReference(d->layout, "bench");
  if (!ref) Die(ref.error().Message());
  auto dest = (*ref)->NewImageDestination(nullptr);
  if (!dest) Die(dest.error().Message());
  if (auto r = testing_support::WriteImage(**dest, parts); !r) Die(r.error().Message());
  for (const std::string& l : parts.layers) {
    // An OCI layout stores each blob under the hex of its digest, so the paths follow from the
    // layer bytes that were written. The sha256sum comparison reads these files directly.
    d->layer_files.push_back(d->layout + "/blobs/sha256/" +
                             std::string(base::digest::FromBytes(l).Hex()));
  }
  std::fprintf(stderr, "data: %lld MiB blob, %d-layer layout\n",
               static_cast<long long>(d->size >> 20), kLayers);
  // Stored only when everything is in place. Any failure above ends the program, so later callers
  // never see half-made data.
  slot = std::move(d);
  return *slot;
}

std::map<std::string, double>& Best() {
  static auto* m = new std::map<std::string, double>;
  return *m;
}

// Runs `f` once per iteration, timing it alone; `after` (untimed) cleans up.
template <typename F, typename G>
void Timed(benchmark::State& state, const std::string& key, int64_t bytes, F f, G after) {
  // Makes the inputs, if no earlier benchmark did, before the timed loop starts.
  Data& d = GetData();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = f(d);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Runs before the result is checked, so a failed run is cleaned up too. The measured seconds
    // in `s` are already fixed; the library's own report does include this step, as its timer
    // isn't paused.
    after(d);
    if (!ok) {
      state.SkipWithError("run failed");
      return;
    }
    // Only successful runs get this far, so a benchmark that fails on its first run leaves no
    // entry and its ratio isn't printed.
    auto [it, fresh] = Best().emplace(key, s);
    if (!fresh && s < it->second) it->second = s;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Removes the files but not the directory, which the next run needs. A directory that can't be
// read counts as empty.
void RemoveCopies(Data& d) {
  for (const std::string& name : base::ReadDirNames(d.dest).value_or(std::vector<std::string>{})) {
    ::unlink((d.dest + "/" + name).c_str());
  }
}

void BM_PutBlob(benchmark::State& state) {
  Timed(
      state, "putblob", GetData().size,
      [](Data& d) {
        auto ref = image::directory::NewReference(d.dest);
        if (!ref) return false;
        auto dest = (*ref)->NewImageDestination(nullptr);
        auto fd = base::Open(d.blob, O_RDONLY);
        if (!dest || !fd) return false;
        base::io::FdReader r(fd->get());
        // The size is known and passed in, so the destination needn't treat the blob as one of
        // unknown length.
        auto info = (*dest)->PutBlob(r, {.Size = d.size});
        // Close is part of the measured time, and its failure fails the run. No manifest is
        // written, as the comparison is about a single blob.
        return info.ok() && (*dest)->Close().ok();
      },
      RemoveCopies);
}

void BM_Sha256sumCp(benchmark::State& state) {
  Timed(
      state, "sha256sum+cp", GetData().size,
      [](Data& d) {
        // The source is read twice here, once by each tool, where PutBlob computes the digest
        // during its one pass. The && makes a failed sha256sum fail the run.
        return Shell(fmt::format("sha256sum '{}' >/dev/null && cp '{}' '{}/copy'", d.blob, d.blob,
                                 d.dest));
      },
      RemoveCopies);
}

void BM_Sha256sumCpSync(benchmark::State& state) {
  Timed(
      state, "sha256sum+cp+sync", GetData().size,
      [](Data& d) {
        // sync with a file name flushes that file, so other unwritten data on the machine adds
        // little to the time.
        return Shell(fmt::format("sha256sum '{}' >/dev/null && cp '{}' '{}/copy' && sync '{}/copy'",
                                 d.blob, d.blob, d.dest, d.dest));
      },
      RemoveCopies);
}

void BM_LayoutInspect(benchmark::State& state) {
  // The 0 stands for no byte count: this reads metadata, and a throughput figure would say
  // nothing.
  Timed(
      state, "inspect", 0,
      [](Data& d) {
        auto ref = image::oci::layout::NewReference(d.layout, "bench");
        if (!ref) return false;
        auto img = (*ref)->NewImage(nullptr);
        if (!img) return false;
        auto info = (*img)->Inspect();
        bool ok = info.ok() && info->Layers.size() == kLayers;
        // Close comes first in the expression so that the image is closed even when the inspection
        // failed.
        return (*img)->Close().ok() && ok;
      },
      [](Data&) {});
}

void BM_UmociStat(benchmark::State& state) {
  Timed(
      state, "umoci stat", 0,
      [](Data& d) {
        // The time includes starting the process. If the tool isn't installed the shell returns a
        // nonzero status and the benchmark is skipped.
        return Shell(fmt::format("umoci stat --image '{}:bench' >/dev/null", d.layout));
      },
      [](Data&) {});
}

void BM_LayoutReadLayers(benchmark::State& state) {
  // 100 << 20 = 104,857,600 bytes, the size of the layers alone; the manifest and config are read
  // as well but not counted.
  Timed(
      state, "read layers", int64_t{kLayers} << 20,
      [](Data& d) {
        auto ref = image::oci::layout::NewReference(d.layout, "bench");
        if (!ref) return false;
        auto src = (*ref)->NewImageSource(nullptr);
        if (!src) return false;
        auto parts = testing_support::ReadImage(**src);
        return parts.ok() && parts->layers.size() == kLayers && (*src)->Close().ok();
      },
      [](Data&) {});
}

void BM_Sha256sumLayers(benchmark::State& state) {
  Timed(
      state, "sha256sum layers", int64_t{kLayers} << 20,
      [](Data& d) {
        std::string cmd = "sha256sum";
        // All files go to one process, so its start-up cost is paid once and not per layer.
        for (const std::string& f : d.layer_files) cmd += " '" + f + "'";
        return Shell(cmd + " >/dev/null");
      },
      [](Data&) {});
}

BENCHMARK(BM_PutBlob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sumCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sumCpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The two metadata benchmarks are short, so they get 20 runs where the blob copies get 3.
BENCHMARK(BM_LayoutInspect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_UmociStat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_LayoutReadLayers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sumLayers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Deletes the blob and the layout before the report; the times live in Best() and stay
  // available.
  DataSlot().reset();
  auto& b = Best();
  // Prints a line only when both sides have a time, since operator[] would otherwise insert 0.
  // Here ours is on top, so 1.10x means ten percent slower than the tool.
  auto ratio = [&](const char* what, const char* ours, const char* theirs, const char* target) {
    if (b.count(ours) && b.count(theirs)) {
      std::printf("%-52s %6.2fx  %s\n", what, b[ours] / b[theirs], target);
    }
  };
  std::printf("\nTime of ours relative to the real tools (best run each; lower is faster):\n");
  ratio("PutBlob 1 GB into dir vs sha256sum + cp", "putblob", "sha256sum+cp", "(target <= 1.1)");
  ratio("PutBlob 1 GB into dir vs sha256sum + cp + sync", "putblob", "sha256sum+cp+sync", "");
  ratio("100-layer oci image open + inspect vs umoci stat", "inspect", "umoci stat", "");
  ratio("100-layer oci image, all layers read vs sha256sum", "read layers", "sha256sum layers", "");
  return 0;
}
