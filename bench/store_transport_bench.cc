// What the store transport's destination costs on top of the store: PutBlob
// of a layer blob (the 512-byte look, the digest and count on the way, the
// layer record) against PutLayer of the same stream straight into the same
// store, for a real root file system's tar (about 48 MiB of the host's
// files) uncompressed and gzip-compressed. The counter "ratio" is PutBlob's
// time over PutLayer's (aim: at most 1.05: the transport adds no copy).
// The store lives on /var/tmp, and again on /dev/shm, where the one
// catalogue save that the layer record costs (a flush to disk) is nearly
// free, so that the two kinds of overhead show apart. Needs root: the vfs
// driver extracts in a confined child.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/io.h"
#include "base/temp.h"
#include "image/storage/storage_image.h"
#include "image/storage/storage_transport.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint64_t kRootfsBytes = 48ull << 20;

// A tar of host files (programs, libraries, configuration) as a root file
// system holds them, made once with the system's tar; and its gzip form.
struct Corpus {
  base::TempDir dir;
  std::string tar, gz;

  static Corpus& Get() {
    static Corpus* c = [] {
      auto* c = new Corpus;
      c->dir = std::move(*base::TempDir::Make("/var/tmp", "storebench"));
      std::vector<std::string> files;
      uint64_t total = 0;
      for (const char* top : {"etc", "usr/sbin", "usr/lib/x86_64-linux-gnu"}) {
        std::vector<std::string> here;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(
                 fs::path("/") / top, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (ec) break;
          if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
            here.push_back(it->path().string().substr(1));
          }
        }
        std::sort(here.begin(), here.end());
        for (const std::string& f : here) {
          std::error_code size_ec;
          uint64_t size = fs::file_size("/" + f, size_ec);
          if (size_ec || total + size > kRootfsBytes) continue;
          files.push_back(f);
          total += size;
        }
      }
      std::string list;
      for (const std::string& f : files) list += f + "\n";
      const std::string list_path = c->dir.Join("files");
      const std::string tar_path = c->dir.Join("rootfs.tar");
      (void)base::WriteFile(list_path, list);
      std::string cmd = fmt::format("tar -C / -cf {} -T {} 2>/dev/null", tar_path, list_path);
      if (std::system(cmd.c_str()) == -1) std::abort();
      c->tar = std::move(*base::ReadFile(tar_path));
      base::io::StringWriter out;
      auto w = storage::pkg::archive::CompressStream(out, storage::pkg::archive::Gzip);
      if (!w.ok() || !(*w)->Write(c->tar).ok() || !(*w)->Close().ok()) std::abort();
      c->gz = out.Take();
      return c;
    }();
    return *c;
  }
};

// Applies `blob` once through PutLayer and once through a destination's
// PutBlob per iteration, alternating which goes first, and deletes both
// layers again outside the timing.
void PutBlobAgainstPutLayer(benchmark::State& state, const std::string& blob,
                            const std::string& parent) {
  if (::geteuid() != 0) {
    state.SkipWithError("the vfs driver's extraction child needs root");
    return;
  }
  auto made = base::TempDir::Make(parent, "storebench-store");
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  base::TempDir dir = std::move(*made);
  auto store = storage::GetStore(
      {.RunRoot = dir.Join("run"), .GraphRoot = dir.Join("graph"), .GraphDriverName = "vfs"});
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  image::storage::storageTransport transport;
  auto ref = transport.ParseStoreReference(*store, "bench");
  if (!ref.ok()) {
    state.SkipWithError(ref.error().Message().c_str());
    return;
  }
  const image::types::BlobInfo info{.Digest = base::digest::FromBytes(blob),
                                    .Size = static_cast<int64_t>(blob.size())};
  double layer_s = 0, blob_s = 0;
  int n = 0;
  for (auto _ : state) {
    std::string plain_id, blob_id;
    auto put_layer = [&] {
      base::io::StringReader in(blob);
      auto t0 = Clock::now();
      auto r = (*store)->PutLayer("", "", {}, "", true, &in);
      layer_s += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
      plain_id = r->layer.ID;
    };
    auto put_blob = [&] {
      auto dest = image::storage::newImageDestination(**ref);
      base::io::StringReader in(blob);
      auto t0 = Clock::now();
      auto r = dest->PutBlob(in, info);
      blob_s += std::chrono::duration<double>(Clock::now() - t0).count();
      if (!r.ok()) return state.SkipWithError(r.error().Message().c_str());
      blob_id = dest->metadata().Layers.begin()->second[0];
    };
    if (n % 2 == 0) {
      put_layer();
      put_blob();
    } else {
      put_blob();
      put_layer();
    }
    ++n;
    state.PauseTiming();
    (void)(*store)->DeleteLayer(plain_id);
    (void)(*store)->DeleteLayer(blob_id);
    state.ResumeTiming();
  }
  state.counters["putlayer_ms"] = layer_s / n * 1000;
  state.counters["putblob_ms"] = blob_s / n * 1000;
  state.counters["ratio"] = blob_s / layer_s;
  state.SetBytesProcessed(static_cast<int64_t>(blob.size()) * n * 2);
  (void)(*store)->Shutdown(true);
}

void BM_PutBlobUncompressed(benchmark::State& state) {
  PutBlobAgainstPutLayer(state, Corpus::Get().tar, "/var/tmp");
}
BENCHMARK(BM_PutBlobUncompressed)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PutBlobGzip(benchmark::State& state) {
  PutBlobAgainstPutLayer(state, Corpus::Get().gz, "/var/tmp");
}
BENCHMARK(BM_PutBlobGzip)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PutBlobUncompressedInMemory(benchmark::State& state) {
  PutBlobAgainstPutLayer(state, Corpus::Get().tar, "/dev/shm");
}
BENCHMARK(BM_PutBlobUncompressedInMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PutBlobGzipInMemory(benchmark::State& state) {
  PutBlobAgainstPutLayer(state, Corpus::Get().gz, "/dev/shm");
}
BENCHMARK(BM_PutBlobGzipInMemory)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

// The vfs driver's extraction re-executes this program under an entry-point
// name, so the re-exec check runs first.
int main(int argc, char** argv) {
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
