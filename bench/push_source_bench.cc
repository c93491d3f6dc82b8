// What opening a stored image as a push source costs on a 1 GB layer (vfs,
// below TMPDIR or /tmp): the layer exported from the store, hashed as a
// tar, optionally gzip-compressed (level 6, as gzip's default), written to
// the staging directory and hashed again. The floor is what the shell does
// with the same bytes: `tar -cf - DIR | tee FILE | sha256sum`, and with
// `gzip -6` before the tee. Prints our time relative to each floor (aim:
// at most 1.3), and the peak resident memory of one whole push of the layer
// to a "dir:" destination (aim: under 64 MB).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/transports/alltransports/alltransports.h"
#include "libtesk/common/common.h"
#include "libtesk/images/copy_ref.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/image_store.h"

namespace {

// 2^30 bytes, which the fill loop in GetLayer reaches in exactly 1024 writes of 1 MiB. The
// throughput figures are based on it too, so they count file content, not tar headers or
// compressed size.
constexpr int64_t kLayerBytes = int64_t{1} << 30;

// A non-empty error means setup stopped part way and the benchmarks must skip. The store is null
// if it could not be opened; id and dir are filled in as creation and mounting succeed.
struct Layer {
  std::unique_ptr<testing_support::ImageStore> store;
  std::string id, dir, error;
};

// One layer holding one 1 GB file of text-like bytes (compressible about
// as much as typical binaries), written straight into its directory.
Layer& GetLayer() {
  // Built once, on the first call, which each benchmark makes before its timed loop. The Layer is
  // never deleted, so the reference stays valid until main has released the store.
  static Layer* layer = [] {
    auto* l = new Layer();
    std::string reason;
    auto s = testing_support::ImageStore::Open("vfs", &reason);
    if (!s.ok() || *s == nullptr) {
      l->error = s.ok() ? reason : s.error().Message();
      return l;
    }
    l->store = std::move(*s);
    auto& store = *l->store->store();
    auto created = store.CreateLayer("", "", {}, "", false);
    if (!created.ok()) {
      l->error = created.error().Message();
      return l;
    }
    l->id = created->ID;
    auto mnt = store.Mount(l->id, "");
    if (!mnt.ok()) {
      l->error = mnt.error().Message();
      return l;
    }
    l->dir = *mnt;
    std::string chunk;
    // A fixed start gives the same bytes on every run. It must not be zero: shifts and xors would
    // keep it zero for ever.
    uint64_t x = 88172645463325252ULL;
    while (chunk.size() < (1 << 20)) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Each word is one to five hex digits and a space: 255 gives "ff ", and the largest value,
      // 99999, gives "1869f ".
      chunk += fmt::format("{:x} ", x % 100000);
    }
    // The last word can run up to five bytes past 1 MiB. Cutting it off keeps the file at exactly
    // kLayerBytes.
    chunk.resize(1 << 20);
    std::ofstream out(l->dir + "/data", std::ios::binary);
    for (int64_t n = 0; n < kLayerBytes; n += static_cast<int64_t>(chunk.size())) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    // Closing flushes the last buffered bytes, so the check below also sees a write that fails
    // only then.
    out.close();
    if (!out) l->error = "writing the layer failed";
    return l;
  }();
  return *layer;
}

// Keyed by the last argument of each BENCHMARK_CAPTURE, which must match the strings main looks
// up.
std::map<std::string, double>& Best() {
  static auto* best = new std::map<std::string, double>();
  return *best;
}
long g_peak_kb = 0;
// Stays at -1 unless a push succeeds, and main then prints no line for it.
long g_push_peak_kb = -1;

void Record(const std::string& name, double s) {
  // emplace leaves an existing entry alone, so the smallest time wins: 2.0, 1.8, 1.9 leaves 1.8.
  auto [it, fresh] = Best().emplace(name, s);
  if (!fresh && s < it->second) it->second = s;
}

// Reads the kernel's high-water mark of resident memory for this process, child processes not
// included. Callers first write 5 to clear_refs, which lowers the mark to the current resident
// size, not to zero. Returns -1 if the line is absent.
long PeakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

libtesk::images::CopyRef::Fields RefFields(Layer& l, storage::pkg::archive::Compression c);

// The recorded time covers NewImageSource alone. The library's own timing spans the whole loop
// body, with the memory reading and Close, so its table can differ from the ratios main prints.
void BM_NewImageSource(benchmark::State& state, storage::pkg::archive::Compression c,
                       const char* name) {
  Layer& l = GetLayer();
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  libtesk::images::CopyRef ref(RefFields(l, c));
  for (auto _ : state) {
    // Peak memory of this run alone.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    auto start = std::chrono::steady_clock::now();
    auto src = ref.NewImageSource(nullptr);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!src.ok()) {
      state.SkipWithError(src.error().Message().c_str());
      return;
    }
    g_peak_kb = std::max(g_peak_kb, PeakKB());
    (void)(*src)->Close();
    Record(name, s);
  }
  state.SetBytesProcessed(state.iterations() * kLayerBytes);
}

void BM_Shell(benchmark::State& state, const char* pipeline, const char* name) {
  Layer& l = GetLayer();
  if (!l.error.empty()) {
    state.SkipWithError(l.error.c_str());
    return;
  }
  const std::string file = l.store->root() + "/shell-blob";
  // The pipeline is a parameter, not a compile-time constant, hence fmt::runtime. Its first {}
  // becomes the layer directory and its second the output file.
  const std::string command = fmt::format(fmt::runtime(pipeline), l.dir, file);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = base::Run({.path = "/bin/sh", .args = {"sh", "-c", command}});
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    ::unlink(file.c_str());
    Record(name, s);
  }
  state.SetBytesProcessed(state.iterations() * kLayerBytes);
}

// Shared by the staging benchmarks and the push, so both read the same layer and differ only in
// compression.
libtesk::images::CopyRef::Fields RefFields(Layer& l, storage::pkg::archive::Compression c) {
  return {
      .store = l.store->store(),
      .compression = c,
      .layerID = l.id,
      .oconfig = R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers"}})",
      .dconfig = R"({"architecture":"amd64","os":"linux"})",
      .preferredManifestType = "application/vnd.oci.image.manifest.v1+json",
  };
}

// One push of the layer to a "dir:" destination, for its peak memory.
void PushToDir() {
  Layer& l = GetLayer();
  if (!l.error.empty()) return;
  auto out = base::TempDir::Make(l.store->root(), "dir-out");
  if (!out.ok()) return;
  auto dest = image::transports::alltransports::ParseImageName("dir:" + out->path());
  auto policy = base::TempDir::Make(l.store->root(), "policy");
  if (!dest.ok() || !policy.ok()) return;
  {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // policy before GetPolicyContext reads it.
    std::ofstream(policy->Join("policy.json"))
        << R"({"default":[{"type":"insecureAcceptAnything"}]})";
  }
  auto pc = libtesk::common::GetPolicyContext(policy->Join("policy.json"));
  if (!pc.ok()) return;
  image::copy::Options o = libtesk::common::GetCopyOptions(nullptr, "", nullptr, nullptr, {});
  libtesk::images::CopyRef ref(RefFields(l, storage::pkg::archive::Uncompressed));
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // The mark is read before the policy context is destroyed, and only after a successful copy.
  if (image::copy::Image(**pc, **dest, ref, &o).ok()) g_push_peak_kb = PeakKB();
  (void)(*pc)->Destroy();
}

BENCHMARK_CAPTURE(BM_Shell, tar_tee_sha256sum, "tar -cf - -C {} . | tee {} | sha256sum",
                  "shell")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_NewImageSource, uncompressed, storage::pkg::archive::Uncompressed, "ours")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_CAPTURE(BM_Shell, tar_gzip_tee_sha256sum,
                  "tar -cf - -C {} . | gzip -6 | tee {} | sha256sum", "shell-gzip")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_CAPTURE(BM_NewImageSource, gzip, storage::pkg::archive::Gzip, "ours-gzip")
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Entry points must be registered before Init, which returns true in a process started again to
  // run one of them; that process must not go on to the benchmarks.
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  image::transports::alltransports::RegisterAllTransports();
  PushToDir();
  auto& b = Best();
  // A benchmark filter can leave out either side, and operator[] would then insert a zero. With
  // 1.2 s against 1.0 s this prints 1.20x.
  if (b.count("ours") && b.count("shell")) {
    std::printf("\nNewImageSource, 1 GB layer, uncompressed, relative to "
                "tar | tee | sha256sum (best runs): %.2fx (target <= 1.3)\n",
                b["ours"] / b["shell"]);
  }
  if (b.count("ours-gzip") && b.count("shell-gzip")) {
    std::printf("NewImageSource, 1 GB layer, gzip, relative to "
                "tar | gzip -6 | tee | sha256sum (best runs): %.2fx (target <= 1.3)\n",
                b["ours-gzip"] / b["shell-gzip"]);
  }
  if (g_peak_kb > 0) std::printf("peak resident memory while staging: %ld KB\n", g_peak_kb);
  if (g_push_peak_kb > 0) {
    std::printf("peak resident memory of a push of the 1 GB layer to dir: %ld KB (target < %d KB)\n",
                g_push_peak_kb, 64 * 1024);
  }
  Layer& l = GetLayer();
  // Undoes the mount made in GetLayer, and has to come before the store is deleted.
  if (l.store && !l.id.empty()) (void)l.store->store()->Unmount(l.id);
  // The Layer itself is never destroyed, so its store is deleted by hand. If it never opened, this
  // deletes a null pointer, which does nothing.
  delete l.store.release();
  return 0;
}
