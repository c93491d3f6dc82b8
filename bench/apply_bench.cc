// Applying a layer through the "storage-applyLayer" child against GNU tar
// extracting the same archive into an empty directory. The layer is a tar
// of this machine's /usr/include and /usr/share/doc (about 270 MB in 14,000
// files). Target: no slower than GNU tar.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/tar/tar.h"

namespace {

struct Layer {
  base::TempDir dir;
  std::string tar;
  int64_t files = 0;
  int64_t bytes = 0;
};

// The tar of the real tree, made once by GNU tar, with its entry count.
const Layer* TheLayer() {
  static Layer* layer = [] {
    auto* l = new Layer;
    auto dir = base::TempDir::Make({}, "apply-bench");
    if (!dir.ok()) return l;
    l->dir = std::move(*dir);
    l->tar = l->dir.Join("layer.tar");
    auto made = base::Run({.path = "/usr/bin/tar",
                           .args = {"tar", "-cf", l->tar, "-C", "/", "usr/include",
                                    "usr/share/doc"}});
    if (!made.ok()) std::fprintf(stderr, "tar -c: %s\n", made.error().Message().c_str());
    auto fd = base::Open(l->tar, O_RDONLY);
    if (!fd.ok()) return l;
    base::io::FdReader raw(fd->get());
    base::io::BufferedReader in(raw, 1 << 20);
    storage::pkg::tar::Reader tr(in);
    for (;;) {
      auto h = tr.Next();
      if (!h.ok() || !*h) break;
      ++l->files;
      l->bytes += (*h)->size;
    }
    return l;
  }();
  return layer;
}

double g_seconds[2] = {0, 0};  // best time of ours, of GNU tar

template <typename Extract>
void Run(benchmark::State& state, int which, Extract extract) {
  const Layer* layer = TheLayer();
  if (layer->files == 0) {
    state.SkipWithError("no layer tar");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto dest = base::TempDir::Make(layer->dir.path(), "dest");
    if (!dest.ok()) {
      state.SkipWithError(dest.error().Message().c_str());
      return;
    }
    // Start from a cold page cache for neither: both read the same cached
    // archive and write into the same file system.
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto r = extract(layer->tar, dest->path());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    if (g_seconds[which] == 0 || secs < g_seconds[which]) g_seconds[which] = secs;
    dest = base::TempDir();  // removes the tree, untimed
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * layer->bytes);
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * layer->files),
                         benchmark::Counter::kIsRate);
}

void BM_ApplyLayerChild(benchmark::State& state) {
  Run(state, 0, [](const std::string& tar, const std::string& dest) -> base::Result<> {
    auto fd = TRY(base::Open(tar, O_RDONLY));
    base::io::FdReader in(fd.get());
    TRY(storage::pkg::chrootarchive::ApplyUncompressedLayer(dest, in, nullptr));
    return base::Ok();
  });
}

void BM_GnuTarExtract(benchmark::State& state) {
  Run(state, 1, [](const std::string& tar, const std::string& dest) -> base::Result<> {
    TRY(base::Run({.path = "/usr/bin/tar", .args = {"tar", "-xf", tar, "-C", dest}}));
    return base::Ok();
  });
}

BENCHMARK(BM_ApplyLayerChild)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GnuTarExtract)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::pkg::chrootarchive::RegisterEntryPoints();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Layer* layer = TheLayer();
  if (g_seconds[0] > 0 && g_seconds[1] > 0) {
    std::printf(
        "layer: %lld entries, %.1f MB\n"
        "storage-applyLayer: %.0f files/s, %.1f MB/s\n"
        "tar -xf:            %.0f files/s, %.1f MB/s\n"
        "ratio (tar time / our time, best of each): %.2f\n",
        static_cast<long long>(layer->files), layer->bytes / 1e6, layer->files / g_seconds[0],
        layer->bytes / 1e6 / g_seconds[0], layer->files / g_seconds[1],
        layer->bytes / 1e6 / g_seconds[1], g_seconds[1] / g_seconds[0]);
  }
  return 0;
}
