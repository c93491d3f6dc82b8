// Diffs of one overlay layer of 10,000 changed files over a parent of
// 20,000: the overlay driver's own Diff and Changes, which read only the
// layer's upper directory, against the naive diff, which mounts the layer
// and its parent and compares the two whole trees. Prints the ratio of the
// naive time to overlay's. Needs root and overlay support.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/drivers/fsdiff.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/overlay/overlay.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"

namespace {

using storage::drivers::Driver;
using storage::drivers::NaiveDiffDriver;
using storage::drivers::ProtoDriver;

// The same two layers are diffed by two drivers. SetUpFixture() creates "base" and "layer" in one
// overlay driver and wraps that driver, through Borrowed, in a NaiveDiffDriver; DrainDiff() and
// ListChanges() then take either one. RatioReporter notes the times as results come in, and main()
// prints the ratios after the run. The benchmarks dereference the global `fixture` unchecked, so
// main() must have set it up before they start, and deletes it only once they are done.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;  // changed files: kDirs * kFilesPerDir

// Forwards to the overlay driver so that the naive wrapper can use it.
class Borrowed final : public ProtoDriver {
 public:
  // Holds a plain reference: the naive driver owns this object, while the overlay driver belongs
  // to the Fixture and must outlive both.
  explicit Borrowed(Driver& d) : d_(d) {}
  std::string String() const override { return d_.String(); }
  base::Result<> Create(const std::string& id, const std::string& parent, const std::string& l,
                        const storage::drivers::StorageOptions& o) override {
    return d_.Create(id, parent, l, o);
  }
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& l,
                                 const storage::drivers::StorageOptions& o) override {
    return d_.CreateReadWrite(id, parent, l, o);
  }
  base::Result<> Remove(const std::string& id) override { return d_.Remove(id); }
  base::Result<std::string> Get(const std::string& id, const std::string& l) override {
    return d_.Get(id, l);
  }
  base::Result<> Put(const std::string& id) override { return d_.Put(id); }
  bool Exists(const std::string& id) override { return d_.Exists(id); }
  storage::drivers::StatusRows Status() override { return d_.Status(); }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override {
    return d_.Metadata(id);
  }
  // Does nothing because the driver is only borrowed; main() calls Cleanup() on the overlay driver
  // itself.
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {}; }

 private:
  Driver& d_;
};

// Members are destroyed in reverse order, which matters here: first the naive driver that refers
// to the overlay one, then the overlay driver, and last the directory that holds its layers.
struct Fixture {
  base::TempDir root;
  std::unique_ptr<Driver> overlay;
  std::unique_ptr<NaiveDiffDriver> naive;
};
Fixture* fixture = nullptr;

// Writes `dirs` directories of `files` files each under fixed names, d000/f000 and so on. Two
// calls with different `dir` thus produce the same relative paths, which is what makes the layer's
// files replace those of the base.
base::Result<> Fill(const std::string& dir, int dirs, int files, const std::string& content) {
  for (int d = 0; d < dirs; ++d) {
    std::string sub = fmt::format("{}/d{:03}", dir, d);
    // A directory that already exists is accepted; other errors end the fill.
    if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Error::FromErrno("mkdir " + sub);
    }
    for (int f = 0; f < files; ++f) {
      TRY(base::WriteFile(fmt::format("{}/f{:03}", sub, f), content));
    }
  }
  return base::Ok();
}

base::Result<> SetUpFixture() {
  auto f = std::make_unique<Fixture>();
  f->root = TRY(base::TempDir::Make());
  f->overlay = TRY(storage::drivers::overlay::InitAsOverlay(f->root.Join("overlay"), {},
                                                            std::nullopt, std::nullopt));
  TRY(f->overlay->Create("base", "", "", {}));
  // The files go straight into the layer's own directory on disk, with no mount, so this path has
  // to follow the overlay driver's layout of <root>/<id>/diff.
  std::string base_diff = f->root.Join("overlay/base/diff");
  // Twice kDirs, so d000 to d199 with 100 files each: 20,000 files in the parent.
  TRY(Fill(base_diff, 2 * kDirs, kFilesPerDir, "original content"));
  TRY(f->overlay->Create("layer", "base", "", {}));
  // Covers d000 to d099 and leaves the parent's other 10,000 files unchanged. Both contents are 16
  // bytes long, so a changed file can't be told from its original by size.
  TRY(Fill(f->root.Join("overlay/layer/diff"), kDirs, kFilesPerDir, "changed content!"));
  f->naive = std::make_unique<NaiveDiffDriver>(std::make_unique<Borrowed>(*f->overlay),
                                               std::nullopt, std::nullopt);
  // The global is set only when everything has succeeded; on an earlier return the unique_ptr
  // removes what was made so far.
  fixture = f.release();
  return base::Ok();
}

// Opening the stream, reading it to its end and closing it are all timed, so work that a driver
// puts off until the reads is counted too.
void DrainDiff(benchmark::State& state, Driver& d) {
  for (auto _ : state) {
    auto stream = d.Diff("layer", "base");
    if (!stream.ok()) {
      state.SkipWithError(stream.error().Message().c_str());
      return;
    }
    // The result is checked only after the stream has been closed, so a failed read doesn't leave
    // it open.
    auto n = base::io::Drain(**stream);
    (void)(*stream)->Close();
    if (!n.ok()) {
      state.SkipWithError(n.error().Message().c_str());
      return;
    }
    // SetBytesProcessed() replaces the total, so the earlier value is added back in: three diffs
    // of 10 MB end at 30 MB.
    state.SetBytesProcessed(state.bytes_processed() + *n);
  }
}

void ListChanges(benchmark::State& state, Driver& d) {
  for (auto _ : state) {
    auto changes = d.Changes("layer", "base");
    if (!changes.ok()) {
      state.SkipWithError(changes.error().Message().c_str());
      return;
    }
    // Uses the result, so that the compiler can't drop it as unneeded.
    benchmark::DoNotOptimize(changes->size());
  }
}

void BM_OverlayDiff(benchmark::State& s) { DrainDiff(s, *fixture->overlay); }
void BM_NaiveDiff(benchmark::State& s) { DrainDiff(s, *fixture->naive); }
void BM_OverlayChanges(benchmark::State& s) { ListChanges(s, *fixture->overlay); }
void BM_NaiveChanges(benchmark::State& s) { ListChanges(s, *fixture->naive); }
// No iteration count is fixed, so the library may run the fast and slow variants a different
// number of times; the ratios therefore rest on the time per iteration.
BENCHMARK(BM_OverlayDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveDiff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayChanges)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveChanges)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Failed runs and aggregates such as the mean of repetitions are left out. With repetitions,
      // the last one reported replaces the others.
      if (!r.error_occurred && r.run_type == Run::RT_Iteration) {
        // The key is the bare function name, the same string that main() passes to PrintRatio().
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
      }
    }
    // The base class still prints the usual table.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const char* what, const char* naive, const char* own) const {
    auto n = times_.find(naive), o = times_.find(own);
    // Prints nothing if either side was filtered out or failed, and avoids a division by zero.
    // Both times are in the same unit, which cancels out: 500 ms over 25 ms is 20.0x.
    if (n == times_.end() || o == times_.end() || o->second <= 0) return;
    std::printf("%s: naive/overlay = %.1fx\n", what, n->second / o->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  // Comes before the root check and the fixture, because a re-executed child must do its entry
  // point's work and leave.
  if (storage::pkg::reexec::Init()) return 0;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "overlay_bench needs root\n");
    return 0;
  }
  // A new namespace starts as a copy that keeps the propagation of its mounts. Where "/" is
  // shared, the driver's mounts would still reach the host without the recursive change to
  // private.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("", "/", "", MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("private mount namespace");
    return 1;
  }
  if (auto r = SetUpFixture(); !r.ok()) {
    std::fprintf(stderr, "overlay_bench: %s\n", r.error().Message().c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("Diff", "BM_NaiveDiff", "BM_OverlayDiff");
  reporter.PrintRatio("Changes", "BM_NaiveChanges", "BM_OverlayChanges");
  (void)fixture->overlay->Cleanup();
  delete fixture;  // removes the layers
  benchmark::Shutdown();
  return 0;
}
