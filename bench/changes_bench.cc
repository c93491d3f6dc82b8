// Change lists of a layer-sized tree: 100 directories of 50 files each, of
// which one file in a hundred changed, compared directly, walked as a layer
// directory, and exported as a tar.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/archive/changes.h"

namespace {

namespace archive = storage::pkg::archive;

// Builds an "old" and a "new" tree under one temporary directory and times three uses of the
// change code on them. GetTrees makes the pair on its first call, outside the timing loops, and
// the benchmarks share it. A failed result ends the program through Die instead of skipping one
// benchmark. The directory is removed when main deletes the pair after the last run.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 50;

void Die(const base::Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  std::exit(1);
}

// Writes the tree under `root`; with `changed`, one file in a hundred is a
// byte longer.
void BuildTree(const std::string& root, bool changed) {
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = root + "/dir" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    for (int f = 0; f < kFilesPerDir; ++f) {
      // Only file0 of each even directory matches: directory 0 starts at index 0, directory 1 at
      // 50, directory 2 at 100. That makes 50 changed files out of 5,000.
      bool differs = changed && (d * kFilesPerDir + f) % 100 == 0;
      std::string content(differs ? 1025 : 1024, 'x');
      auto r = base::WriteFile(dir + "/file" + std::to_string(f), content);
      if (!r.ok()) Die(r.error());
      // Gives both trees the same file times, leaving the extra byte as the intended difference;
      // otherwise the moment of writing would differ for each file as well.
      struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
      ::utimensat(AT_FDCWD, (dir + "/file" + std::to_string(f)).c_str(), ts, 0);
    }
  }
}

struct Trees {
  base::TempDir tmp;
  std::string old_root, new_root;
};

// Made on first use and removed by main once the benchmarks have run.
Trees*& TreesSlot() {
  // A plain pointer returned by reference, so that GetTrees can fill it and main can delete what
  // it points to.
  static Trees* trees = nullptr;
  return trees;
}

const Trees& GetTrees() {
  Trees*& trees = TreesSlot();
  if (trees == nullptr) trees = [] {
    auto tmp = base::TempDir::Make({}, "changes-bench");
    if (!tmp.ok()) Die(tmp.error());
    auto* t = new Trees{std::move(*tmp), {}, {}};
    t->old_root = t->tmp.Join("old");
    t->new_root = t->tmp.Join("new");
    BuildTree(t->old_root, false);
    BuildTree(t->new_root, true);
    return t;
  }();
  return *trees;
}

void BM_ChangesDirs(benchmark::State& state) {
  const Trees& t = GetTrees();
  size_t n = 0;
  for (auto _ : state) {
    auto changes = archive::ChangesDirs(t.new_root, t.old_root);
    if (!changes.ok()) Die(changes.error());
    // Keeps the count of the last iteration; the trees stay the same between iterations.
    n = changes->size();
  }
  state.counters["changes"] = static_cast<double>(n);
  // Each directory counts along with its files: 100 * 51 = 5,100 entries per iteration, which
  // kIsRate divides by the elapsed time.
  state.counters["entries/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kDirs * (kFilesPerDir + 1),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangesDirs)->Unit(benchmark::kMillisecond);

void BM_LayerWalk(benchmark::State& state) {
  const Trees& t = GetTrees();
  size_t n = 0;
  for (auto _ : state) {
    // Here old_root is the one layer below and new_root the layer being walked.
    auto changes = archive::Changes({t.old_root}, t.new_root);
    if (!changes.ok()) Die(changes.error());
    n = changes->size();
  }
  state.counters["changes"] = static_cast<double>(n);
}
BENCHMARK(BM_LayerWalk)->Unit(benchmark::kMillisecond);

void BM_ExportChanges(benchmark::State& state) {
  const Trees& t = GetTrees();
  // Computed once before the loop, so the timing covers the export alone.
  auto changes = archive::ChangesDirs(t.new_root, t.old_root);
  if (!changes.ok()) Die(changes.error());
  int64_t bytes = 0;
  for (auto _ : state) {
    auto stream = archive::ExportChanges(t.new_root, *changes, std::nullopt, std::nullopt);
    if (!stream.ok()) Die(stream.error());
    // The stream has to be read to its end for the whole tar to be produced, and the count feeds
    // the throughput.
    auto n = base::io::Drain(**stream);
    if (!n.ok()) Die(n.error());
    (void)(*stream)->Close();
    bytes += *n;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ExportChanges)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Does nothing when a filter ran no benchmark, as the slot is then still null.
  delete TreesSlot();
  return 0;
}
