// The runtime wrapper against runc on the same busybox bundle: a creation
// and start through the monitor (CreateContainer, with the monitor placed
// in its cgroup, then StartContainer) against "runc create" plus "runc
// start", and ExecSync of `true` against "runc exec ID true". The monitor
// is our stand-in, which runs runc itself. Prints our time over runc's
// (best run each); the aim is at most 1.2 for both. Needs root and runc.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/path.h"
#include "base/process.h"
#include "oci/runtime.h"
#include "storage/pkg/mount/mount.h"
#include "testing/runc_bundle.h"

#include "best_time.h"

namespace {

using bench::Best;
using bench::Note;

using testing_support::kRuncPath;
using testing_support::RuncBundle;

// Runs runc with /dev/null for its streams: a container keeps runc's
// streams, so that a captured one would never end.
bool Runc(std::vector<std::string> args) {
  args.insert(args.begin(), "runc");
  auto child = base::ChildProcess::Start({.path = kRuncPath, .args = std::move(args)});
  return child && child->Wait().ok();
}

// One bundle for every container of a benchmark; each container gets its
// own ID and is removed again untimed.
struct Fixture {
  std::unique_ptr<RuncBundle> bundle;
  std::unique_ptr<oci::Runtime> rt;

  static std::unique_ptr<Fixture> Make(std::vector<std::string> args) {
    auto f = std::make_unique<Fixture>();
    auto b = RuncBundle::Make(std::move(args));
    if (!b) {
      std::fprintf(stderr, "bundle: %s\n", b.error().Message().c_str());
      return nullptr;
    }
    f->bundle = std::move(*b);
    // No record directory: the stand-in then only does a monitor's work.
    f->rt = oci::New(kRuncPath, "", "trusted", testing_support::WardrelStandInPath(),
                     {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                     "cgroupfs", f->bundle->ExitsDir(), -1, false);
    return f;
  }

  std::shared_ptr<oci::Container> Container(const std::string& id) const {
    return oci::NewContainer({.id = id,
                              .bundlePath = bundle->Bundle(),
                              .logPath = bundle->LogPath(),
                              .created = base::Time::Now()});
  }

  // Removes the container, waits for its monitor to see it go, and removes
  // the monitor's cgroups.
  void Remove(const std::string& id) const {
    Runc({"delete", "--force", id});
    std::string exit_file = base::JoinPath(bundle->ExitsDir(), id);
    struct stat st;
    for (int i = 0; i < 500 && ::stat(exit_file.c_str(), &st) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::unlink(exit_file.c_str());
    auto mounts = storage::pkg::mount::GetMounts();
    if (!mounts) return;
    for (const auto& m : *mounts) {
      if (m.Fstype != "cgroup") continue;
      std::string dir =
          base::JoinPath(m.Mountpoint, bundle->CgroupParent() + "/ostrel-wardrel-" + id);
      for (int i = 0; i < 250 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }
};

void BM_CreateAndStart(benchmark::State& state) {
  auto f = Fixture::Make({"sleep", "1000"});
  if (!f) return state.SkipWithError("no bundle");
  for (auto _ : state) {
    std::string id = testing_support::RandomContainerID();
    auto c = f->Container(id);
    auto start = std::chrono::steady_clock::now();
    bool ok = f->rt->CreateContainer(*c, f->bundle->CgroupParent()).ok() &&
              f->rt->StartContainer(*c).ok();
    Note("create", start);
    state.PauseTiming();
    f->Remove(id);
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("creation failed");
  }
}

void BM_RuncCreateAndStart(benchmark::State& state) {
  auto f = Fixture::Make({"sleep", "1000"});
  if (!f) return state.SkipWithError("no bundle");
  std::string pidfile = f->bundle->Scratch() + "/pidfile";
  for (auto _ : state) {
    std::string id = testing_support::RandomContainerID();
    auto start = std::chrono::steady_clock::now();
    bool ok = Runc({"create", "--bundle", f->bundle->Bundle(), "--pid-file", pidfile, id}) &&
              Runc({"start", id});
    Note("create-peer", start);
    state.PauseTiming();
    Runc({"delete", "--force", id});
    state.ResumeTiming();
    if (!ok) return state.SkipWithError("runc failed");
  }
}

// A running container for the executions.
struct Running {
  std::unique_ptr<Fixture> f;
  std::string id;
  std::shared_ptr<oci::Container> c;
  ~Running() {
    if (f) f->Remove(id);
  }
};

std::unique_ptr<Running> StartRunning() {
  auto r = std::make_unique<Running>();
  r->f = Fixture::Make({"sleep", "1000"});
  if (!r->f) return nullptr;
  r->id = testing_support::RandomContainerID();
  r->c = r->f->Container(r->id);
  if (!r->f->rt->CreateContainer(*r->c, r->f->bundle->CgroupParent()).ok() ||
      !r->f->rt->StartContainer(*r->c).ok()) {
    return nullptr;
  }
  return r;
}

void BM_ExecSync(benchmark::State& state) {
  auto r = StartRunning();
  if (!r) return state.SkipWithError("no running container");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto out = r->f->rt->ExecSync(*r->c, {"true"}, 0);
    Note("exec", start);
    if (!out || out->ExitCode != 0) return state.SkipWithError("execution failed");
  }
}

void BM_RuncExec(benchmark::State& state) {
  auto r = StartRunning();
  if (!r) return state.SkipWithError("no running container");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = Runc({"exec", r->id, "true"});
    Note("exec-peer", start);
    if (!ok) return state.SkipWithError("runc exec failed");
  }
}

BENCHMARK(BM_CreateAndStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RuncCreateAndStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_ExecSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_RuncExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void Summary() {
  auto& b = Best();
  auto ratio = [&](const char* what, const char* ours, const char* peer) {
    if (!b.count(ours) || !b.count(peer)) return;
    std::printf("%-52s %6.2fx  (%.1f ms vs %.1f ms; aim <= 1.2)\n", what, b[ours] / b[peer],
                b[ours] * 1e3, b[peer] * 1e3);
  };
  std::printf("\nOur time relative to runc's (best run each):\n");
  ratio("CreateContainer + StartContainer vs runc create + start", "create", "create-peer");
  ratio("ExecSync of true vs runc exec", "exec", "exec-peer");
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = testing_support::ContainerTestsUnsupported()) {
    std::fprintf(stderr, "runtime_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
