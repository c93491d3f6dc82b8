// The copy pipeline between a directory and the store, for a real root
// file system image (about 48 MiB of the host's programs, libraries and
// configuration, gzip-compressed) as one layer and as ten layers, against
// the floor of the same work done by plain tools on the same file system:
//   dir -> containers-storage: sha256sum of every blob, then tar -xzf of
//     each layer into a directory of its own;
//   containers-storage -> dir: tar -c of each layer's files through
//     gzip -6 into a file, then sha256sum of the files.
// Aim: each copy takes at most 1.2 times its floor. The store uses the
// overlay driver, so that each layer's files are written once, as the
// floor writes them; everything lives below /var/tmp. Needs root.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/manifest/manifest.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// HostFiles adds up plain file sizes, not compressed ones, against this limit: 48 * 1,048,576 =
// 50,331,648 bytes. The gzip blobs made from the files are counted separately, in DirImage::bytes.
constexpr uint64_t kRootfsBytes = 48ull << 20;

// Exits at once with status 1, which lets the setup helpers below return plain values instead of
// passing errors up to the benchmarks.
void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value and moves the content out, so move-only values such as temporary
// directories and image references pass through. The text in `what` goes before the error's own
// message.
template <typename T>
T Must(base::Result<T> r, const std::string& what) {
  if (!r.ok()) Die(what + ": " + r.error().Message());
  return std::move(*r);
}
void Must(base::Result<> r, const std::string& what) {
  if (!r.ok()) Die(what + ": " + r.error().Message());
}

// The command runs through the shell, so redirections and pipes work in it. A status other than 0
// ends the whole program, since a time taken from a failed step would mean nothing.
void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

// Made on the first call and kept behind a pointer, so no static destructor removes it. main
// deletes it by hand once the stores below it are shut down, and nothing may call this function
// after that.
base::TempDir& Work() {
  static auto* d = new base::TempDir(Must(base::TempDir::Make("/var/tmp", "copy-bench"), "dir"));
  return *d;
}

// Regular files of the host, as a root file system holds them, up to
// kRootfsBytes, in a stable order.
std::vector<std::string> HostFiles() {
  std::vector<std::string> files;
  uint64_t total = 0;
  // The order matters: earlier directories get their share of the size limit first, and later ones
  // fill what is left.
  for (const char* top : {"etc", "usr/sbin", "usr/bin", "usr/lib/x86_64-linux-gnu"}) {
    std::vector<std::string> here;
    std::error_code ec;
    // With an error code the iterator doesn't throw. A top directory that can't be opened gives
    // the end iterator at once and so adds no files.
    for (auto it = fs::recursive_directory_iterator(
             fs::path("/") / top, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows symbolic links, so links need the second test to be left out.
      // Dropping the first character turns "/etc/fstab" into "etc/fstab", the form that `tar -C /`
      // reads from its list.
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) here.push_back(it->path().string().substr(1));
    }
    // Directory order depends on the file system. Sorting makes the choice under the size limit
    // the same for the same set of files.
    std::sort(here.begin(), here.end());
    for (const std::string& f : here) {
      std::error_code size_ec;
      uint64_t size = fs::file_size("/" + f, size_ec);
      // A file that doesn't fit is passed over and the search goes on: with 47 MiB taken, a 3 MiB
      // file is skipped but a later one of 512 KiB still gets in.
      if (size_ec || total + size > kRootfsBytes) continue;
      files.push_back(f);
      total += size;
    }
  }
  return files;
}

// An image in a "dir:" directory: its layers are gzip tars of `layers`
// file groups, made by the system's tar.
struct DirImage {
  std::string path;
  std::vector<std::string> layer_files;  // the blob files of the layers
  int64_t bytes = 0;                     // of the layer blobs
};

// Builds each image once per layer count and keeps it. The returned reference stays valid while
// other images are added, because inserting into a std::map doesn't move its elements.
const DirImage& ImageOf(int layers) {
  static auto* made = new std::map<int, DirImage>;
  if (auto it = made->find(layers); it != made->end()) return it->second;
  // Shared by the images of every layer count, so one layer and ten layers hold the same files and
  // differ only in how these are split.
  static const std::vector<std::string> files = HostFiles();
  DirImage img;
  img.path = Work().Join(fmt::format("dir-{}", layers));
  fs::create_directories(img.path);
  std::vector<std::string> diff_ids, digests;
  std::vector<int64_t> sizes;
  for (int i = 0; i < layers; ++i) {
    std::string list;
    // Deals the files out in turn: with 10 layers, layer 3 gets files 3, 13, 23 and so on. This
    // spreads each top directory over the layers instead of giving one layer all the programs.
    for (size_t f = i; f < files.size(); f += layers) list += files[f] + "\n";
    const std::string list_path = Work().Join(fmt::format("list-{}-{}", layers, i));
    Must(base::WriteFile(list_path, list), "list");
    const std::string tar = Work().Join(fmt::format("layer-{}-{}.tar", layers, i));
    Shell(fmt::format("tar -C / -cf {} -T {} 2>/dev/null", tar, list_path));
    std::string plain = Must(base::ReadFile(tar), "tar");
    // The diff ID is the digest of the uncompressed tar and goes into the config; the digest taken
    // further down is of the gzip blob and goes into the manifest. The two must not be swapped.
    diff_ids.push_back(base::digest::FromBytes(plain).String());
    base::io::StringWriter gz;
    auto w = Must(storage::pkg::archive::CompressStream(gz, storage::pkg::archive::Gzip), "gzip");
    Must(w->Write(plain), "gzip");
    // Must come before gz.Take(): a gzip stream's end, with its checksum and length, can only be
    // written once the input is complete.
    Must(w->Close(), "gzip");
    std::string blob = gz.Take();
    base::digest::Digest d = base::digest::FromBytes(blob);
    // The file name carries the hex digest of the compressed bytes, the same digest that the
    // manifest lists for this layer.
    const std::string blob_path = img.path + "/" + std::string(d.Hex()) + ".tar";
    Must(base::WriteFile(blob_path, blob), "blob");
    ::unlink(tar.c_str());
    img.layer_files.push_back(blob_path);
    digests.push_back(d.String());
    sizes.push_back(static_cast<int64_t>(blob.size()));
    img.bytes += static_cast<int64_t>(blob.size());
  }
  // The config lists the diff IDs in the order the layers were made. The manifest's layer array
  // has to follow the same order, as entries are matched by position.
  base::JsonWriter c;
  c.BeginObject();
  c.Field("architecture", "amd64");
  c.Field("os", "linux");
  c.Key("rootfs");
  c.BeginObject();
  c.Field("type", "layers");
  c.Field("diff_ids", diff_ids);
  c.EndObject();
  c.EndObject();
  std::string config = Must(c.Finish(), "config");
  base::digest::Digest cd = base::digest::FromBytes(config);
  Must(base::WriteFile(img.path + "/" + std::string(cd.Hex()) + ".tar", config), "config");

  // The config is finished before this point because the manifest records its exact size and
  // digest. Any change to the config's bytes has to happen above.
  base::JsonWriter m;
  m.BeginObject();
  m.Field("schemaVersion", 2);
  m.Field("mediaType", image::manifest::Schema2ManifestType);
  m.Key("config");
  m.BeginObject();
  m.Field("mediaType", image::manifest::Schema2ConfigType);
  m.Field("size", static_cast<int64_t>(config.size()));
  m.Field("digest", cd.String());
  m.EndObject();
  m.Key("layers");
  m.BeginArray();
  for (size_t i = 0; i < digests.size(); ++i) {
    m.BeginObject();
    m.Field("mediaType", image::manifest::Schema2LayerType);
    m.Field("size", sizes[i]);
    m.Field("digest", digests[i]);
    m.EndObject();
  }
  m.EndArray();
  m.EndObject();
  Must(base::WriteFile(img.path + "/manifest.json", Must(m.Finish(), "manifest")), "manifest");
  std::fprintf(stderr, "image: %d layers, %lld MB of gzip blobs\n", layers,
               static_cast<long long>(img.bytes >> 20));
  return (*made)[layers] = img;
}

// Accepts every image without a signature, so the copies need no keys. Copy builds a new context
// for each call.
std::unique_ptr<image::signature::PolicyContext> Policy() {
  auto policy = Must(image::signature::NewPolicyFromBytes(
                         R"({"default":[{"type":"insecureAcceptAnything"}]})"),
                     "policy");
  return Must(image::signature::NewPolicyContext(
                  std::shared_ptr<const image::signature::Policy>(std::move(policy))),
              "policy context");
}

// Parsing both names and building the policy context happen in here, so they count towards the
// measured time of a copy. The transports must be registered before the first call.
void Copy(const std::string& dest, const std::string& src) {
  auto d = Must(image::transports::alltransports::ParseImageName(dest), dest);
  auto s = Must(image::transports::alltransports::ParseImageName(src), src);
  Must(image::copy::Image(*Policy(), *d, *s, nullptr), "copy " + src + " to " + dest);
}

// Seconds of the fastest run under each key. A floor benchmark uses the key of its counterpart
// plus "-floor", which is how Summary pairs them.
std::map<std::string, double>& Best() {
  static auto* m = new std::map<std::string, double>;
  return *m;
}

// Runs `prepare` untimed, then times `f`, keeping the best time per key.
template <typename P, typename F>
void Timed(benchmark::State& state, const std::string& key, int64_t bytes, P prepare, F f) {
  // Two clocks run here: the library's, paused during `prepare`, feeds its own report, while the
  // steady clock around f() feeds Best().
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    state.ResumeTiming();
    auto start = Clock::now();
    f();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // emplace leaves an existing entry alone, so the first run sets the value and later ones can
    // only lower it: 900, 850 and 870 ms leave 850 ms.
    auto [it, fresh] = Best().emplace(key, s);
    if (!fresh && s < it->second) it->second = s;
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// A store of its own for one copy into it.
std::string StoreName(const std::string& root, const std::string& name) {
  // For root "/r" this gives "containers-storage:[overlay@/r/graph+/r/run]" and then the name.
  // ShutdownStore builds the same two paths and driver name, so the two functions must change
  // together.
  return "containers-storage:[overlay@" + root + "/graph+" + root + "/run]" + name;
}

// Errors are dropped because the path is often absent, as before the first run of a benchmark.
void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Asks for the store by the same roots that Copy used, to reach the one already open. Call it
// before removing the directory, so that the store lets go of what it holds there first.
void ShutdownStore(const std::string& root) {
  auto store = storage::GetStore(
      {.RunRoot = root + "/run", .GraphRoot = root + "/graph", .GraphDriverName = "overlay"});
  if (store.ok()) (void)(*store)->Shutdown(true);
}

void BM_DirToStore(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const DirImage& img = ImageOf(layers);
  // Opened stores stay cached by their graph root: every copy gets a new one.
  const std::string root = Work().Join(fmt::format("to-store-{}-", layers));
  // Number of copies finished so far, and also the suffix of the next root: the ten-layer case
  // uses "to-store-10-0" up to "to-store-10-4".
  int run = 0;
  Timed(
      state, fmt::format("dir-to-store-{}", layers), img.bytes,
      [&] {
        // Before the first copy there is no earlier store. After that, each pass clears the one
        // before it untimed, so at most one of these stores takes up disk space.
        if (run == 0) return;
        ShutdownStore(root + std::to_string(run - 1));
        Remove(root + std::to_string(run - 1));
      },
      [&] {
        Copy(StoreName(root + std::to_string(run), "bench/copy:1"), "dir:" + img.path);
        ++run;
      });
  // The prepare step only clears stores of earlier passes, so the last one is left for this call.
  ShutdownStore(root + std::to_string(run - 1));
  Remove(root + std::to_string(run - 1));
}

void BM_DirToStoreFloor(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const DirImage& img = ImageOf(layers);
  const std::string root = Work().Join("floor-extract");
  // Lists everything in the image directory, manifest and config included: 12 files for ten
  // layers. They go to a single sha256sum process.
  std::string blobs;
  for (const auto& e : fs::directory_iterator(img.path)) {
    blobs.append(" ").append(e.path().string());
  }
  Timed(
      state, fmt::format("dir-to-store-{}-floor", layers), img.bytes, [&] { Remove(root); },
      [&] {
        Shell(fmt::format("sha256sum{} > /dev/null", blobs));
        for (size_t i = 0; i < img.layer_files.size(); ++i) {
          const std::string d = fmt::format("{}/{}", root, i);
          // Needed in the timed part because the prepare step removes the whole tree, and tar -C
          // requires an existing directory.
          fs::create_directories(d);
          Shell(fmt::format("tar -xzf {} -C {}", img.layer_files[i], d));
        }
      });
}

// The image in a store, copied there once.
const std::string& StoreImage(int layers) {
  static auto* made = new std::map<int, std::string>;
  if (auto it = made->find(layers); it != made->end()) return it->second;
  // main shuts these stores down by the names "store-1" and "store-10". A new layer count in the
  // benchmark arguments needs a matching call there.
  const std::string name = StoreName(Work().Join(fmt::format("store-{}", layers)), "bench/copy:1");
  Copy(name, "dir:" + ImageOf(layers).path);
  return (*made)[layers] = name;
}

void BM_StoreToDir(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const std::string& src = StoreImage(layers);
  const std::string out = Work().Join("to-dir");
  Timed(
      state, fmt::format("store-to-dir-{}", layers), ImageOf(layers).bytes,
      [&] {
        // Every copy starts with an empty directory, so no blob of an earlier run is there to be
        // found or overwritten.
        Remove(out);
        fs::create_directories(out);
      },
      [&] { Copy("dir:" + out, src); });
  Remove(out);
}

void BM_StoreToDirFloor(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  const DirImage& img = ImageOf(layers);
  // Each layer's files, extracted once untimed.
  const std::string files = Work().Join(fmt::format("floor-files-{}", layers));
  // The extracted trees are kept under a name with the layer count, so calling the benchmark
  // again, as with repetitions, reuses them.
  if (!fs::exists(files)) {
    for (size_t i = 0; i < img.layer_files.size(); ++i) {
      const std::string d = fmt::format("{}/{}", files, i);
      fs::create_directories(d);
      Shell(fmt::format("tar -xzf {} -C {}", img.layer_files[i], d));
    }
  }
  const std::string out = Work().Join("floor-out");
  Timed(
      state, fmt::format("store-to-dir-{}-floor", layers), img.bytes,
      [&] {
        Remove(out);
        fs::create_directories(out);
      },
      [&] {
        std::string outputs;
        for (size_t i = 0; i < img.layer_files.size(); ++i) {
          const std::string o = fmt::format("{}/{}.tar.gz", out, i);
          // The layers are packed one after another, and tar reads the files from the extracted
          // tree, not from the original gzip blobs.
          Shell(fmt::format("tar -C {}/{} -cf - . | gzip -6 > {}", files, i, o));
          outputs += " " + o;
        }
        Shell(fmt::format("sha256sum{} > /dev/null", outputs));
      });
  Remove(out);
}

// Real time is needed because much of the work may run outside the main thread, and the floors run
// in child processes; CPU time of this thread would miss it. The fixed count gives every benchmark
// five runs to take the best from.
BENCHMARK(BM_DirToStore)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_DirToStoreFloor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_StoreToDir)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_StoreToDirFloor)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(5);

void Summary() {
  auto& b = Best();
  std::printf("\n");
  for (const char* way : {"dir-to-store", "store-to-dir"}) {
    for (int layers : {1, 10}) {
      std::string ours = fmt::format("{}-{}", way, layers);
      std::string floor = ours + "-floor";
      // A benchmark filter can leave out either side. The test also keeps operator[] below from
      // adding a missing key with time 0 and dividing by it.
      if (!b.count(ours) || !b.count(floor)) continue;
      // Time divided by time, so lower is better: 1.8 s against a floor of 1.5 s prints 1.20x,
      // just at the aim.
      std::printf("%-40s %6.2fx  (aim <= 1.2)\n",
                  fmt::format("{}, {} layer(s), time vs floor", way, layers).c_str(),
                  b[ours] / b[floor]);
    }
  }
}

}  // namespace

// The store's drivers re-execute this program under entry-point names, so
// the re-exec check runs first; the overlay mounts stay in a private mount
// namespace.
int main(int argc, char** argv) {
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  // All entry points have to be registered before this call. In a re-executed child it runs the
  // named one and returns true, and the child ends here without starting any benchmark.
  if (storage::pkg::reexec::Init()) return 0;
  if (::geteuid() != 0) Die("copy_bench needs root (the store's extraction and overlay mounts)");
  // A new mount namespace starts with the propagation settings of the old one, so where "/" is
  // shared, mounts would still reach the host. Making the whole tree private stops that. Threads
  // started later inherit the namespace, so this comes before any benchmark runs.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
    return 1;
  }
  image::transports::alltransports::RegisterAllTransports();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The stores must be closed while their directories still exist, so both calls come before the
  // working directory is deleted. Summary reads only Best() and can run last.
  ShutdownStore(Work().Join("store-1"));
  ShutdownStore(Work().Join("store-10"));
  delete &Work();
  Summary();
  return 0;
}
