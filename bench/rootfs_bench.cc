// The store's speed on a real root file-system layer, side by side with GNU
// tar on the same data, in one run. The layer is a Debian minbase tree made
// by debootstrap when ROOTFS_BENCH_MIRROR names a mirror it can reach (a
// local one: the benchmark does not go to the network by itself), else a
// tar of a part of this host's /usr (binaries, documentation, a Python
// library and the time zones: a mix of large files and many small ones, as
// in a base image). Every figure is the best of ROOTFS_BENCH_RUNS runs (5
// by default), so that the load of a shared machine shows as little as it
// can; the table at the end prints each ratio with its aim:
//   - PutLayer (vfs driver) of the gzip layer against "tar -xzf": <= 0.3;
//   - PutLayer of the plain tar against "tar -xf": <= 0.8;
//   - the layer-apply child alone against "tar -xf": <= 0.6;
//   - ApplyDiff of an in-process driver against that driver's plain apply:
//     <= 1.1;
//   - Diff from the header records against "tar -c" of the same tree:
//     <= 0.5;
//   - Load of a "layers.json" of 10,000 layers: < 30 ms; CreateLayer on a
//     store of 10,000 layers: < 10 ms. Beside it, the floor this disk sets
//     for its one flushed rewrite of the 4.6 MB file: the same bytes written
//     to a new file, flushed and renamed over a file of the same size with
//     bare system calls, and "dd oflag=dsync" of the file (its own timing).
// It also checks that the apply child and PutLayer leave the same tree as
// "tar -xf" (names, types, modes, owners, sizes, modification times, link
// targets, contents) and that Diff gives back the applied tar byte for byte.
// ROOTFS_BENCH_LAYER=DIR keeps the layer in DIR for later runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/drivers/registration/register.h"
#include "storage/layers.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/stringid/stringid.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/tar/tar.h"
#include "storage/store.h"
#include "testing/fake_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using storage::pkg::stringid::GenerateRandomID;

int Runs() {
  const char* r = std::getenv("ROOTFS_BENCH_RUNS");
  int n = r ? std::atoi(r) : 0;
  return n > 0 ? n : 5;
}

struct Corpus {
  base::TempDir dir;
  std::string what;  // how the layer was made
  std::string tar, tgz;
  std::string tar_bytes;  // the plain tar, for the in-process runs
  int64_t entries = 0;
  int64_t content = 0;
  bool ok = false;
};

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

Corpus* g_corpus = nullptr;  // made on first use, removed at exit

const Corpus& TheCorpus() {
  static Corpus* c = [] {
    auto* c = g_corpus = new Corpus;
    auto dir = base::TempDir::Make({}, "rootfs-bench");
    if (!dir.ok()) return c;
    c->dir = std::move(*dir);
    // ROOTFS_BENCH_LAYER names a directory that keeps the layer between
    // runs (made there on the first).
    const char* keep = std::getenv("ROOTFS_BENCH_LAYER");
    const std::string layer_dir = keep && *keep ? keep : c->dir.path();
    c->tar = layer_dir + "/layer.tar";
    c->tgz = layer_dir + "/layer.tar.gz";
    // A kept layer says how it was made in "layer.what".
    const std::string what_file = layer_dir + "/layer.what";
    struct stat kept;
    const bool from_kept = keep && *keep && ::stat(c->tgz.c_str(), &kept) == 0;
    bool made = from_kept;
    if (from_kept) {
      c->what = "kept in " + layer_dir;
      if (auto w = base::ReadFile(what_file); w.ok() && !w->empty()) {
        c->what = w->substr(0, w->find('\n')) + ", " + c->what;
      }
    } else {
      (void)storage::pkg::system::MkdirAll(layer_dir, 0700);
    }
    const char* mirror = std::getenv("ROOTFS_BENCH_MIRROR");
    if (!made && mirror && *mirror) {
      std::string root = c->dir.Join("minbase");
      made = Sh(fmt::format("debootstrap --variant=minbase stable {} {} >/dev/null 2>&1", root,
                            mirror)) &&
             Sh(fmt::format("tar --numeric-owner -C {} -cf {} .", root, c->tar));
      (void)base::RemoveAll(root);
      if (made) c->what = "debootstrap minbase";
    }
    if (!made) {
      // Each part follows its parent directories, which are members too,
      // as in a real layer: nothing is left for extraction to make up, and
      // each directory's members come right after it.
      std::string args, list;
      std::set<std::string> dirs;
      for (const char* p : {"usr/lib/python3.11", "usr/sbin", "usr/share/doc", "usr/share/perl",
                            "usr/share/zoneinfo"}) {
        struct stat st;
        if (::lstat((std::string("/") + p).c_str(), &st) != 0) continue;
        std::string part = p;
        for (size_t slash = part.find('/'); slash != std::string::npos;
             slash = part.find('/', slash + 1)) {
          if (dirs.insert(part.substr(0, slash)).second) {
            args += " --no-recursion " + part.substr(0, slash) + " --recursion";
          }
        }
        args += " " + part;
        list += " " + part;
      }
      made = Sh(fmt::format("tar --numeric-owner -C / -cf {}{} 2>/dev/null || test -s {}", c->tar,
                            args, c->tar));
      c->what = "tar of /{" + list.substr(1) + "}";
    }
    if (!made) return c;
    if (!from_kept) {
      if (!Sh(fmt::format("gzip -c {} > {}", c->tar, c->tgz))) return c;
      if (keep && *keep) (void)base::WriteFile(what_file, c->what + "\n");
    }
    auto bytes = base::ReadFile(c->tar);
    if (!bytes.ok()) return c;
    c->tar_bytes = std::move(*bytes);
    base::io::StringReader in(c->tar_bytes);
    storage::pkg::tar::Reader tr(in);
    for (;;) {
      auto h = tr.Next();
      if (!h.ok() || !*h) break;
      ++c->entries;
      c->content += (*h)->size;
    }
    c->ok = true;
    return c;
  }();
  return *c;
}

// Best seconds per figure, by name.
std::map<std::string, double>& Best() {
  static std::map<std::string, double> m;
  return m;
}
std::map<std::string, std::string>& Failures() {
  static std::map<std::string, std::string> m;
  return m;
}

void Record(const std::string& name, double secs) {
  auto [it, fresh] = Best().try_emplace(name, secs);
  if (!fresh) it->second = std::min(it->second, secs);
}

// Runs `body` (which times itself and returns the seconds, or an error)
// `Runs()` times as one benchmark.
void Measure(benchmark::State& state, const std::string& name,
             const std::function<base::Result<double>()>& body) {
  const Corpus& c = TheCorpus();
  if (!c.ok) {
    state.SkipWithError("no layer");
    return;
  }
  for (auto _ : state) {
    auto secs = body();
    if (!secs.ok()) {
      Failures()[name] = secs.error().Message();
      state.SkipWithError(secs.error().Message().c_str());
      return;
    }
    state.SetIterationTime(*secs);
    Record(name, *secs);
  }
}

template <typename F>
double Time(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Result<double> TimeCommand(const std::vector<std::string>& args) {
  base::Result<> r = base::Ok();
  double s = Time([&] {
    auto run = base::Run({.path = args[0], .args = args});
    if (!run.ok()) r = run.error();
  });
  TRY(r);
  return s;
}

// A tree as a sorted listing of everything that extraction sets and this
// comparison can see (access times and the root's own entry excluded).
base::Result<std::string> Listing(const std::string& root) {
  auto out = TRY(base::Run(
      {.path = "/usr/bin/find",
       .args = {"find", root, "-mindepth", "1", "-printf", "%P %y %m %U %G %s %T@ %l\\n"}})).out;
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) j = out.size();
    lines.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  // Contents: one digest over every regular file in name order.
  auto sums = TRY(base::Run(
      {.path = "/bin/sh",
       .args = {"sh", "-c",
                "cd \"$1\" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r cat | "
                "sha256sum",
                "sh", root}})).out;
  return joined + sums;
}

std::string g_tar_listing;  // of "tar -xf"'s tree, made once

base::Result<> CheckTree(const std::string& what, const std::string& root) {
  std::string mine = TRY(Listing(root));
  if (mine != g_tar_listing) {
    // Left behind for a look: the corpus directory goes at exit.
    std::string a = "/tmp/rootfs-bench.listing-tar", b = "/tmp/rootfs-bench.listing-ours";
    (void)base::WriteFile(a, g_tar_listing);
    (void)base::WriteFile(b, mine);
    return base::Error::Format("{} left a tree that differs from tar -xf's (diff {} {})", what, a, b);
  }
  return base::Ok();
}

base::Result<base::TempDir> Dest() { return base::TempDir::Make(TheCorpus().dir.path(), "dest"); }

void BM_TarExtract(benchmark::State& state) {
  Measure(state, "tar -xf", [&]() -> base::Result<double> {
    auto dest = TRY(Dest());
    double s = TRY(TimeCommand({"/usr/bin/tar", "-xf", TheCorpus().tar, "-C", dest.path()}));
    if (g_tar_listing.empty()) g_tar_listing = TRY(Listing(dest.path()));
    return s;
  });
}
BENCHMARK(BM_TarExtract)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

void BM_TarExtractGzip(benchmark::State& state) {
  Measure(state, "tar -xzf", [&]() -> base::Result<double> {
    auto dest = TRY(Dest());
    return TimeCommand({"/usr/bin/tar", "-xzf", TheCorpus().tgz, "-C", dest.path()});
  });
}
BENCHMARK(BM_TarExtractGzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

void BM_ApplyLayerChild(benchmark::State& state) {
  bool checked = false;
  Measure(state, "apply child", [&]() -> base::Result<double> {
    auto dest = TRY(Dest());
    auto fd = TRY(base::Open(TheCorpus().tar, O_RDONLY));
    base::io::FdReader in(fd.get());
    base::Result<int64_t> r = 0;
    double s = Time(
        [&] { r = storage::pkg::chrootarchive::ApplyUncompressedLayer(dest.path(), in, nullptr); });
    TRY(r);
    if (!checked && !g_tar_listing.empty()) {
      TRY(CheckTree("the apply child", dest.path()));
      checked = true;
    }
    return s;
  });
}
BENCHMARK(BM_ApplyLayerChild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

// A vfs store in the corpus directory, shared by the store figures.
bool g_store_opened = false;

storage::Store* TheStore() {
  static storage::Store* store = []() -> storage::Store* {
    g_store_opened = true;
    const Corpus& c = TheCorpus();
    auto s = storage::GetStore({.RunRoot = c.dir.Join("run"),
                                .GraphRoot = c.dir.Join("graph"),
                                .GraphDriverName = "vfs"});
    if (!s.ok()) {
      std::fprintf(stderr, "store: %s\n", s.error().Message().c_str());
      return nullptr;
    }
    static std::shared_ptr<storage::Store> keep = *s;
    return keep.get();
  }();
  return store;
}

std::string g_diff_layer;  // a layer applied from the plain tar, for Diff

void PutLayer(benchmark::State& state, const std::string& name, const std::string& file) {
  bool checked = false;
  Measure(state, name, [&]() -> base::Result<double> {
    storage::Store* store = TheStore();
    if (store == nullptr) return base::Error::New("no store");
    auto fd = TRY(base::Open(file, O_RDONLY));
    base::io::FdReader in(fd.get());
    base::Result<storage::PutResult> r = base::Error::New("not run");
    double s = Time([&] { r = store->PutLayer("", "", {}, "", false, &in); });
    TRY(r);
    const std::string id = r->layer.ID;
    if (!checked && !g_tar_listing.empty()) {
      TRY(CheckTree(name, TheCorpus().dir.Join("graph/vfs/dir/" + id)));
      checked = true;
    }
    if (g_diff_layer.empty() && file == TheCorpus().tar) {
      g_diff_layer = id;
    } else {
      TRY(store->DeleteLayer(id));
    }
    return s;
  });
}

void BM_PutLayerTar(benchmark::State& state) { PutLayer(state, "PutLayer tar", TheCorpus().tar); }
BENCHMARK(BM_PutLayerTar)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

void BM_PutLayerGzip(benchmark::State& state) { PutLayer(state, "PutLayer gzip", TheCorpus().tgz); }
BENCHMARK(BM_PutLayerGzip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

// The rebuild from the header records, read to its end as a consumer would.
void BM_DiffRebuild(benchmark::State& state) {
  bool checked = false;
  Measure(state, "Diff", [&]() -> base::Result<double> {
    storage::Store* store = TheStore();
    if (store == nullptr || g_diff_layer.empty()) return base::Error::New("no applied layer");
    storage::DiffOptions none{.Compression = storage::pkg::archive::Uncompressed};
    std::vector<char> buf(1 << 20);
    base::digest::Digester sha;
    base::Result<> r = base::Ok();
    int64_t total = 0;
    double s = Time([&] {
      r = [&]() -> base::Result<> {
        auto stream = TRY(store->Diff("", g_diff_layer, &none));
        for (;;) {
          size_t n = TRY(stream->Read(buf));
          if (n == 0) break;
          if (!checked) sha.Update(std::string_view(buf.data(), n));
          total += static_cast<int64_t>(n);
        }
        return stream->Close();
      }();
    });
    TRY(r);
    if (!checked) {
      if (sha.Sum().String() != base::digest::FromBytes(TheCorpus().tar_bytes).String()) {
        return base::Error::New("Diff did not give back the applied tar");
      }
      checked = true;
    }
    return s;
  });
}
BENCHMARK(BM_DiffRebuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

// "tar -c" of the same tree, read through a pipe as the rebuild is (GNU tar
// would skip reading the files when writing to /dev/null).
void BM_TarCreate(benchmark::State& state) {
  Measure(state, "tar -c", [&]() -> base::Result<double> {
    if (g_diff_layer.empty()) return base::Error::New("no applied layer");
    std::string tree = TheCorpus().dir.Join("graph/vfs/dir/" + g_diff_layer);
    std::vector<char> buf(1 << 20);
    double s = Time([&] {
      FILE* p = ::popen(fmt::format("tar -C {} -cf - .", tree).c_str(), "r");
      while (std::fread(buf.data(), 1, buf.size(), p) > 0) {
      }
      ::pclose(p);
    });
    return s;
  });
}
BENCHMARK(BM_TarCreate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

// In-process apply: the fake driver unpacks in this process, straight and
// through the catalogue (splitter, digests, header record).
struct InProcess {
  base::TempDir dir;
  std::unique_ptr<testing_support::FakeDriver> driver;
  std::unique_ptr<storage::LayerStore> store;
};
InProcess* g_in_process = nullptr;

InProcess& TheInProcess() {
  static InProcess* p = [] {
    auto* p = g_in_process = new InProcess;
    p->dir = std::move(*base::TempDir::Make(TheCorpus().dir.path(), "inproc"));
    p->driver = std::make_unique<testing_support::FakeDriver>(p->dir.Join("driver"));
    (void)storage::pkg::system::MkdirAll(p->dir.Join("driver"), 0700);
    p->store = std::move(*storage::NewLayerStore(p->dir.Join("run"), p->dir.Join("layers"),
                                                 *p->driver));
    return p;
  }();
  return *p;
}

// The two in-process figures are measured in turns, each run's tree removed
// before the next: this file system may be without a journal, and then it
// passes over inodes freed in the last minutes when it allocates, so a
// figure measured after the other's removals would pay for them.
void BM_InProcessApplies(benchmark::State& state) {
  InProcess& p = TheInProcess();
  auto plain = [&]() -> base::Result<double> {
    std::string id = GenerateRandomID();
    TRY(p.driver->Create(id, "", "", {}));
    base::io::StringReader in(TheCorpus().tar_bytes);
    base::Result<int64_t> r = 0;
    double s = Time([&] { r = p.driver->ApplyDiff(id, "", in); });
    TRY(r);
    TRY(p.driver->Remove(id));
    return s;
  };
  auto through_catalogue = [&]() -> base::Result<double> {
    auto layer = TRY(p.store->Create("", "", {}, "", {}, false));
    base::io::StringReader in(TheCorpus().tar_bytes);
    base::Result<int64_t> r = 0;
    double s = Time([&] { r = p.store->ApplyDiff(layer.ID, in); });
    TRY(r);
    TRY(p.store->Delete(layer.ID));
    return s;
  };
  int turn = 0;
  Measure(state, "in-process apply", [&]() -> base::Result<double> {
    // Each goes first in every other round.
    const bool plain_first = turn++ % 2 == 0;
    double plain_s = 0, catalogue_s = 0;
    if (plain_first) plain_s = TRY(plain());
    catalogue_s = TRY(through_catalogue());
    if (!plain_first) plain_s = TRY(plain());
    Record("in-process ApplyDiff", catalogue_s);
    return plain_s;
  });
}
BENCHMARK(BM_InProcessApplies)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(Runs());

// A "layers.json" of `n` layers, as the catalogue writes one.
std::string LayersJson(int n, std::vector<std::string>* ids) {
  std::string json = "[";
  std::string parent;
  for (int i = 0; i < n; ++i) {
    std::string id = GenerateRandomID();
    std::string digest = "sha256:" + GenerateRandomID();
    if (i > 0) json += ',';
    json += fmt::format(
        R"({{"id":"{}","names":["image-{}:latest"],{}"created":"2026-12-26T07:11:40.123456789Z",)"
        R"("compressed-diff-digest":"{}","compressed-size":{},"diff-digest":"{}","diff-size":{},)"
        R"("compression":2}})",
        id, i, parent.empty() ? "" : "\"parent\":\"" + parent + "\",", digest, 1000 + i, digest,
        5000 + i);
    parent = i % 10 == 9 ? "" : id;
    if (ids) ids->push_back(id);
  }
  return json + "]";
}

void BM_Load10000Layers(benchmark::State& state) {
  static base::TempDir dir = std::move(*base::TempDir::Make({}, "rootfs-bench-load"));
  static testing_support::FakeDriver driver(dir.Join("driver"));
  static std::unique_ptr<storage::LayerStore> store = [] {
    (void)storage::pkg::system::MkdirAll(dir.Join("layers"), 0700);
    (void)base::WriteFile(dir.Join("layers/layers.json"), LayersJson(10000, nullptr));
    return std::move(*storage::NewLayerStore(dir.Join("run"), dir.Join("layers"), driver));
  }();
  for (auto _ : state) {
    store->Lock();
    base::Result<> r = base::Ok();
    double s = Time([&] { r = store->Load(); });
    store->Unlock();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    state.SetIterationTime(s);
    Record("load 10,000 layers", s);
  }
}
BENCHMARK(BM_Load10000Layers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CreateLayerAt10000(benchmark::State& state) {
  auto dir = std::move(*base::TempDir::Make({}, "rootfs-bench-create"));
  const std::string graph = dir.Join("graph");
  (void)storage::pkg::system::MkdirAll(graph + "/vfs-layers", 0700);
  (void)base::WriteFile(graph + "/vfs-layers/layers.json", LayersJson(10000, nullptr));
  auto store = storage::GetStore(
      {.RunRoot = dir.Join("run"), .GraphRoot = graph, .GraphDriverName = "vfs"});
  if (!store.ok()) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  const std::string layers_json = graph + "/vfs-layers/layers.json";
  const std::string floor_target = dir.Join("floor-target");
  const std::string floor_temp = dir.Join("floor-temp");
  const std::string dd_out = dir.Join("floor-dd");
  for (auto _ : state) {
    base::Result<storage::Layer> r = base::Error::New("not run");
    double s = Time([&] { r = (*store)->CreateLayer("", "", {}, "", false); });
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    state.SetIterationTime(s);
    Record("CreateLayer at 10,000", s);

    // The floors, taken in turn with the creates so that both see the same
    // load.
    const std::string bytes = base::ReadFile(layers_json).value_or("");
    if (base::WriteFile(floor_target, bytes).ok()) {
      bool ok = false;
      double f = Time([&] {
        int fd = ::open(floor_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
                            static_cast<ssize_t>(bytes.size()) &&
             ::fsync(fd) == 0;
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(floor_temp.c_str(), floor_target.c_str()) == 0;
      });
      if (ok) Record("flushed rewrite", f);
    }
    ::unlink(dd_out.c_str());
    auto dd = base::Run({.path = "/bin/dd",
                         .args = {"dd", "if=" + layers_json, "of=" + dd_out, "bs=64M",
                                  "oflag=dsync"}});
    // "... copied, 0.0123 s, 373 MB/s"
    if (dd.ok()) {
      if (size_t at = dd->err.find("copied, "); at != std::string::npos) {
        Record("dd oflag=dsync", std::atof(dd->err.c_str() + at + 8));
      }
    }
  }
  (void)(*store)->Shutdown(false);
}
BENCHMARK(BM_CreateLayerAt10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void PrintSummary() {
  auto& b = Best();
  if (g_corpus != nullptr) {
    const Corpus& c = *g_corpus;
    std::printf("\nlayer: %s: %lld entries, %.1f MB of content, tar %.1f MB, gzip %.1f MB\n",
              c.what.c_str(), static_cast<long long>(c.entries), c.content / 1e6,
              c.tar_bytes.size() / 1e6, [&] {
                struct stat st;
                return ::stat(c.tgz.c_str(), &st) == 0 ? st.st_size / 1e6 : 0.0;
              }());
  }
  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("best of %d runs; load average %.2f %.2f %.2f on %ld CPUs\n", Runs(), load[0],
              load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-34s %10s %10s %8s %8s\n", "", "ours ms", "theirs ms", "ratio", "aim");
  auto ratio = [&](const char* label, const std::string& ours, const std::string& theirs,
                   double aim) {
    if (!b.contains(ours) || !b.contains(theirs)) {
      std::printf("%-34s (not measured)\n", label);
      return;
    }
    double r = b[ours] / b[theirs];
    std::printf("%-34s %10.1f %10.1f %8.2f %6s%.2f %s\n", label, b[ours] * 1e3, b[theirs] * 1e3, r,
                "<=", aim, r <= aim ? "met" : "MISSED");
  };
  ratio("PutLayer gzip / tar -xzf", "PutLayer gzip", "tar -xzf", 0.3);
  ratio("PutLayer tar / tar -xf", "PutLayer tar", "tar -xf", 0.8);
  ratio("apply child / tar -xf", "apply child", "tar -xf", 0.6);
  ratio("in-process ApplyDiff / plain apply", "in-process ApplyDiff", "in-process apply", 1.1);
  ratio("Diff from header records / tar -c", "Diff", "tar -c", 0.5);
  auto absolute = [&](const char* label, const std::string& name, double aim_ms) {
    if (!b.contains(name)) {
      std::printf("%-34s (not measured)\n", label);
      return;
    }
    double ms = b[name] * 1e3;
    std::printf("%-34s %10.1f %10s %8s %6s%.0f ms %s\n", label, ms, "", "", "<", aim_ms,
                ms < aim_ms ? "met" : "MISSED");
  };
  absolute("load layers.json, 10,000 layers", "load 10,000 layers", 30);
  absolute("CreateLayer at 10,000 layers", "CreateLayer at 10,000", 10);
  for (const auto& [label, name] :
       {std::pair{"  floor: flushed rewrite, bare calls", "flushed rewrite"},
        std::pair{"  floor: dd oflag=dsync", "dd oflag=dsync"}}) {
    if (!b.contains(name)) continue;
    std::printf("%-34s %10s %10.1f", label, "", b[name] * 1e3);
    if (b.contains("CreateLayer at 10,000")) {
      std::printf(" %8.2f", b["CreateLayer at 10,000"] / b[name]);
    }
    std::printf("\n");
  }
  for (const auto& [name, err] : Failures()) {
    std::printf("FAILED %s: %s\n", name.c_str(), err.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::registration::RegisterBuiltinDrivers();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  if (g_store_opened && TheStore() != nullptr) (void)TheStore()->Shutdown(true);
  const bool failed = !Failures().empty();
  // The in-process store's files and the corpus (unless kept) go with it.
  delete g_in_process;
  delete g_corpus;
  return failed ? 1 : 0;
}
