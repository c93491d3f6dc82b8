// Docker tarballs: reading every layer of a tarball of many layers, and
// writing the tarball of a large image, against the real tar on the same
// data.
// Targets: reading is linear in the number of layers (the time per layer
// of a 100-layer tarball about that of a 10-layer one) and close to one
// "tar -xOf" pass; writing 1 GB compares with "tar -c" of the same blob
// files (ours also digests every byte on the way).
//
// TARFILE_BENCH_MB sets the size of the written image (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "image/docker/reference/reference.h"
#include "image/docker/tarfile/dest.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"

#include "best_time.h"

namespace {

using bench::Best;
using bench::DrainAll;
using bench::Timed;

namespace tarfile = image::docker::tarfile;
namespace tar = storage::pkg::tar;

// Counts file content only: each layer's tar header and end blocks come on top of these 262,144
// bytes and are left out of the byte counts given to Timed.
constexpr int64_t kLayerBytes = 256 << 10;  // per layer of the reading tarballs

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Takes the Result by value so that the value can be moved out to the caller. A failure ends the
// process through Die, so the return is reached only with a value present. Meant for setup; the
// timed bodies mostly return false instead.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void Must(base::Result<> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().Message());
}

// The same seed gives the same bytes on every run, so digests repeat too. Each byte is the low
// eight bits of one 32-bit draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A layer: an uncompressed tar of one file.
std::string LayerTar(int i) {
  base::io::StringWriter out;
  tar::Writer w(out);
  // The layer's number is the seed and also goes into the file name, so that no two layers of a
  // tarball share a digest.
  std::string content = RandomBytes(kLayerBytes, static_cast<uint32_t>(i));
  Must(w.WriteHeader({.name = fmt::format("file-{}", i),
                      .size = static_cast<int64_t>(content.size()),
                      .mode = 0644}),
       "header");
  Must(w.Write(content), "layer");
  // Close writes the end of the archive, so the bytes in `out` are a complete tar only after it.
  Must(w.Close(), "layer end");
  return out.Take();
}

// `digests` and `sizes` run in parallel, one entry per layer in order, and must not include the
// configuration: its size and digest are computed here from the bytes of `config`.
std::string Schema2(const std::string& config, const std::vector<std::string>& digests,
                    const std::vector<int64_t>& sizes) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 2);
  w.Field("mediaType", image::manifest::Schema2ManifestType);
  w.Key("config");
  w.BeginObject();
  w.Field("mediaType", image::manifest::Schema2ConfigType);
  w.Field("size", static_cast<int64_t>(config.size()));
  w.Field("digest", base::digest::FromBytes(config).String());
  w.EndObject();
  w.Key("layers");
  w.BeginArray();
  for (size_t i = 0; i < digests.size(); ++i) {
    w.BeginObject();
    w.Field("mediaType", image::manifest::Schema2LayerType);
    w.Field("size", sizes[i]);
    w.Field("digest", digests[i]);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Must(w.Finish(), "manifest");
}

// The callers pass the layers' blob digests as diff_ids. That works because the layers are stored
// uncompressed, where the two digests are the same.
std::string ConfigFor(const std::vector<std::string>& diff_ids) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("architecture", "amd64");
  w.Field("os", "linux");
  w.Key("rootfs");
  w.BeginObject();
  w.Field("type", "layers");
  w.Field("diff_ids", diff_ids);
  w.EndObject();
  w.EndObject();
  return Must(w.Finish(), "config");
}

// Made on first use and kept on the heap so that main decides when it is removed. The static
// pointer is not reset by that delete, so nothing may call Dir() afterwards.
base::TempDir& Dir() {
  static auto* d = new base::TempDir(Must(base::TempDir::Make("/var/tmp", "tarfile-bench"), "dir"));
  return *d;
}

// A tarball of `n` layers written by our Destination; made once per n.
const std::string& TarballOf(int n) {
  // Maps the layer count to the finished file. The reference returned stays valid while later
  // sizes are added, because std::map does not move its entries. The tar run on 100 layers thus
  // reads the very file that our reader reads.
  static auto* made = new std::map<int, std::string>;
  auto it = made->find(n);
  if (it != made->end()) return it->second;
  std::string path = Dir().Join(fmt::format("layers-{}.tar", n));
  base::Fd file = Must(base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644), "open");
  base::io::FdWriter w(file.get());
  auto ref = image::docker::reference::AsNamedTagged(
      Must(image::docker::reference::ParseNormalizedNamed("bench/layers:latest"), "name"));
  tarfile::Destination dest(w, *ref);
  std::vector<std::string> digests;
  std::vector<int64_t> sizes;
  for (int i = 0; i < n; ++i) {
    std::string layer = LayerTar(i);
    base::io::StringReader r(layer);
    auto stored = Must(dest.PutBlob(r, {.Digest = base::digest::FromBytes(layer),
                                        .Size = static_cast<int64_t>(layer.size())}),
                       "layer");
    // The manifest is built from what the destination reports as stored, not from what was handed
    // in.
    digests.push_back(stored.Digest.String());
    sizes.push_back(stored.Size);
  }
  // The configuration can only be made now, since it lists the digests of all layers. The manifest
  // in turn needs the configuration's digest, and Commit comes last, once everything is in.
  std::string config = ConfigFor(digests);
  base::io::StringReader cr(config);
  Must(dest.PutBlob(cr, {.Digest = base::digest::FromBytes(config),
                         .Size = static_cast<int64_t>(config.size())}),
       "config");
  Must(dest.PutManifest(Schema2(config, digests, sizes)), "manifest");
  Must(dest.Commit(), "commit");
  // Checked because a write error may surface only at close; the path is remembered only after
  // this succeeds.
  Must(file.Close(), "close");
  return (*made)[n] = path;
}

// True only if the command ran and exited with status 0.
bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A fresh Source each run: the manifest, then every layer read through.
void BM_ReadEveryLayer(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const std::string& path = TarballOf(n);
  // Summary looks times up by labels of this form, such as "read-100", so the two places must
  // change together.
  Timed(state, fmt::format("read-{}", n), n * kLayerBytes, [&] {
    tarfile::Source src(path);
    auto m = src.GetManifest();
    if (!m.ok()) return false;
    auto parsed = base::ParseJson(m->bytes);
    if (!parsed.ok()) return false;
    // The digests come from the manifest just read, so each blob is looked up as a client would do
    // it. Draining the stream makes the whole layer be read, and a failing Close counts as a
    // failed run.
    for (const auto& l : (*parsed)["layers"]) {
      auto b = src.GetBlob({.Digest = base::digest::Digest(l["digest"].get<std::string>())});
      if (!b.ok() || !DrainAll(*b->stream) || !b->stream->Close().ok()) return false;
    }
    return true;
  });
}

// One pass of tar over the same file, with the contents of all members sent to standard output and
// dropped there.
void BM_ReadEveryLayerPeer(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  const std::string& path = TarballOf(n);
  Timed(state, fmt::format("read-{}-peer", n), n * kLayerBytes,
        [&] { return Shell(fmt::format("tar -xOf '{}' > /dev/null", path)); });
}

// The 1 GB image: blob files on disk, as the copy pipeline would stream
// them from a source.
struct Image {
  std::vector<std::string> blob_paths;  // layers, then the configuration
  // Parallel to blob_paths, as is `sizes`: entry i of each describes the same file.
  std::vector<std::string> digests;
  std::vector<int64_t> sizes;
  std::string manifest;
  // Layers only; the configuration is not counted.
  int64_t bytes = 0;
};

const Image& BigImage() {
  // Built once and shared by both writing benchmarks, outside their timed bodies, so that they
  // read the same files.
  static auto* img = [] {
    auto* img = new Image;
    int64_t mb = 1024;
    if (const char* e = ::getenv("TARFILE_BENCH_MB")) mb = std::atoll(e);
    constexpr int kLayers = 4;
    std::string chunk = RandomBytes(4 << 20, 7);
    std::vector<std::string> diff_ids;
    for (int i = 0; i < kLayers; ++i) {
      std::string path = Dir().Join(fmt::format("blob-{}", i));
      base::Fd f = Must(base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644), "blob");
      base::digest::Digester d;
      // With the default of 1024 MB this is 268,435,456 bytes per layer, written as 64 chunks of 4
      // MiB.
      int64_t size = (mb << 20) / kLayers;
      for (int64_t done = 0; done < size; done += static_cast<int64_t>(chunk.size())) {
        // Changes one byte before each write, which is far cheaper than 4 MiB of new random data.
        // The position moves on by 1024 per chunk (0, 1024, 2048 and so on), and i + 1 is never
        // zero, so the byte really changes. The chunk carries over from layer to layer, which
        // keeps their digests apart.
        chunk[static_cast<size_t>(done / 4096) % chunk.size()] ^= static_cast<char>(i + 1);
        Must(base::WriteAll(f.get(), chunk), "write");
        d.Update(chunk);
      }
      img->blob_paths.push_back(path);
      img->digests.push_back(d.Sum().String());
      img->sizes.push_back(size);
      img->bytes += size;
    }
    std::string config = ConfigFor(img->digests);
    std::string config_path = Dir().Join("blob-config");
    Must(base::WriteFile(config_path, config), "config");
    // Must come before the configuration's own entries are appended below, or the manifest would
    // list the configuration as a further layer.
    img->manifest = Schema2(config, img->digests, img->sizes);
    img->blob_paths.push_back(config_path);
    img->digests.push_back(base::digest::FromBytes(config).String());
    img->sizes.push_back(static_cast<int64_t>(config.size()));
    std::fprintf(stderr, "image: %d layers, %lld MB\n", kLayers,
                 static_cast<long long>(img->bytes >> 20));
    return img;
  }();
  return *img;
}

void BM_WriteImage(benchmark::State& state) {
  const Image& img = BigImage();
  std::string out = Dir().Join("written.tar");
  Timed(state, "write", img.bytes, [&] {
    auto file = base::Open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file.ok()) return false;
    base::io::FdWriter w(file->get());
    auto ref = image::docker::reference::AsNamedTagged(
        image::docker::reference::ParseNormalizedNamed("bench/big:latest").value());
    tarfile::Destination dest(w, *ref);
    // Streams each blob from its file with the digest and size already known. The configuration is
    // the last entry, so it follows the layers.
    for (size_t i = 0; i < img.blob_paths.size(); ++i) {
      auto blob = base::Open(img.blob_paths[i], O_RDONLY);
      if (!blob.ok()) return false;
      base::io::FdReader r(blob->get());
      if (!dest.PutBlob(r, {.Digest = base::digest::Digest(img.digests[i]), .Size = img.sizes[i]})
               .ok()) {
        return false;
      }
    }
    // Stops at the first failure. Commit and Close lie inside the timed body, so finishing the
    // archive is part of the measured cost.
    return dest.PutManifest(img.manifest).ok() && dest.Commit().ok() && file->Close().ok();
  });
  ::unlink(out.c_str());
}

void BM_WriteImagePeer(benchmark::State& state) {
  const Image& img = BigImage();
  std::string out = Dir().Join("peer.tar");
  std::string names;
  // Cuts the directory and its slash off each path, since tar changes into that directory itself:
  // a path ending in "/blob-0" becomes 'blob-0', quoted for the shell.
  for (const std::string& p : img.blob_paths) names += " '" + p.substr(Dir().path().size() + 1) + "'";
  Timed(state, "write-peer", img.bytes, [&] {
    return Shell(fmt::format("tar -cf '{}' -C '{}'{}", out, Dir().path(), names));
  });
  ::unlink(out.c_str());
}

BENCHMARK(BM_ReadEveryLayer)->Arg(10)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(5);
// Only 100 layers, the one size that Summary compares with tar.
BENCHMARK(BM_ReadEveryLayerPeer)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_WriteImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteImagePeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Prints only the comparisons whose runs have a recorded time, so a filtered run gives a shorter
// summary.
void Summary() {
  auto& b = Best();
  std::printf("\n");
  if (b.count("read-10") && b.count("read-100") && b.count("read-400")) {
    // If 10 layers take 5 ms and 100 take 60 ms, this is 0.6 / 0.5, or 1.20x: each layer costs a
    // fifth more in the larger tarball.
    std::printf("%-46s %6.2fx  (target ~1.0: linear)\n",
                "time per layer, 100 layers vs 10 layers", (b["read-100"] / 100) / (b["read-10"] / 10));
    std::printf("%-46s %6.2fx  (target ~1.0: linear)\n",
                "time per layer, 400 layers vs 100 layers",
                (b["read-400"] / 400) / (b["read-100"] / 100));
  }
  // Divides the peer's time by ours, so above 1 means ours is faster: 2.0 s for tar against 2.5 s
  // for ours prints 0.80x.
  auto ratio = [&](const char* what, const char* ours, const char* peer, const char* target) {
    if (!b.count(ours) || !b.count(peer)) return;
    std::printf("%-46s %6.2fx  (%s)\n", what, b[peer] / b[ours], target);
  };
  ratio("reading 100 layers vs tar -xOf (speed)", "read-100", "read-100-peer", "target >= 0.5");
  ratio("writing 1 GB vs tar -c (speed)", "write", "write-peer", "ours also digests");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removes the large files before the summary, which needs only the recorded times.
  delete &Dir();
  Summary();
  return 0;
}
