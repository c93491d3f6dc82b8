// What `molvar ps -a` and `molvar inspect` cost over 300 containers of the
// daemon, as a stand-in writes them (store records, "config.json",
// "state.json"; the OCI runtime a script that answers "state" from files,
// as fast as a runtime's own state query), against `docker ps -a` over 300
// created containers of a Docker engine started for the benchmark.
// Counters: seconds per listing of each and the ratio (aim: at most 2x);
// milliseconds per inspect (aim: under 50 ms). Needs root.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/fd.h"
#include "base/process.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/daemon_standin.h"
#include "testing/docker_engine.h"
#include "testing/mount_namespace.h"

namespace {

constexpr int kContainers = 300;

// Finds its state files through the directory part of $0, so it needs no environment or argument
// for them. `read` takes one line, so a state file must hold its JSON on a single line; a missing
// final newline makes `read` return non-zero but still fills `s`, and the `;` lets printf run
// regardless.
constexpr char kRuntime[] = R"(#!/bin/sh
t=${0%/*}
case "$1" in
  -v) echo "stand-in runtime version 1.0.0" ;;
  state) read -r s < "$t/state/$2"; printf '%s\n' "$s" ;;
  *) exit 2 ;;
esac
)";

// Prepare() can fail half way and leave the later members empty, so a user checks `error` before
// touching the rest.
struct Setup {
  std::unique_ptr<testing_support::DaemonStandIn> daemon;
  std::unique_ptr<testing_support::DockerEngine> engine;
  std::string conf;
  std::string one;  // the name of a container in the middle
  std::string error;
};

base::Result<> Prepare(Setup& s) {
  if (::geteuid() != 0) return base::Error::New("needs root (the store, the Docker engine)");
  std::string reason;
  s.daemon = TRY(testing_support::DaemonStandIn::Make(&reason));
  if (!s.daemon) return base::Error::New(reason);
  auto& d = *s.daemon;
  std::string rt = d.Scratch() + "/runtime";
  std::filesystem::create_directories(rt + "/state");
  std::filesystem::create_directories(d.ExitsDir());
  // Mode 0755 because the configuration below names this script as the OCI runtime, to be run as a
  // program.
  TRY(base::WriteFile(rt + "/runtime", kRuntime, 0755));
  s.conf = d.Scratch() + "/ostrel.conf";
  TRY(base::WriteFile(
      s.conf, fmt::format("[ostrel]\nroot = \"{}\"\nrunroot = \"{}\"\nstorage_driver = \"vfs\"\n"
                          "log_dir = \"{}\"\n[ostrel.runtime]\nruntime = \"{}/runtime\"\n"
                          "container_exits_dir = \"{}\"\n[ostrel.image]\npause_image = \"{}\"\n",
                          d.GraphRoot(), d.RunRoot(), d.LogDir(), rt, d.ExitsDir(),
                          d.PauseImage())));
  auto start = std::chrono::steady_clock::now();
  auto pod = TRY(d.AddSandbox({.name = "pod"}));
  for (int i = 0; i < kContainers; ++i) {
    std::string name = fmt::format("ctr-{}", i);
    auto c = TRY(d.AddContainer(pod, {.name = name, .runc = false}));
    // The file is named by the container's ID, which the script receives as $2 after `state`.
    TRY(base::WriteFile(rt + "/state/" + c.id,
                        fmt::format(R"({{"ociVersion":"1.0.0","id":"{}","status":"created",)"
                                    R"("bundle":"{}"}})",
                                    c.id, c.runDir)));
    // With 300 containers this picks "ctr-150", so Inspect looks up neither the first nor the last
    // one made.
    if (i == kContainers / 2) s.one = name;
  }
  std::fprintf(stderr, "made %d containers in %.1f s\n", kContainers,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  s.engine = TRY(testing_support::DockerEngine::Start());
  TRY(s.engine->ImportImage("bench:1", {{"hello", "world"}}));
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kContainers; ++i) {
    // `create` doesn't start the container, so it doesn't matter that /hello is a text file and no
    // program.
    TRY(s.engine->Docker({"create", "--name", fmt::format("ctr-{}", i), "bench:1", "/hello"}));
  }
  std::fprintf(stderr, "created %d engine containers in %.1f s\n", kContainers,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return base::Ok();
}

// The static initializer runs Prepare() once, whether it succeeds or not; later calls return the
// same object with the same error. The object is not deleted at exit, so main() takes its parts
// down by hand.
Setup& Get() {
  static Setup* s = [] {
    auto* s = new Setup();
    if (auto r = Prepare(*s); !r.ok()) s->error = r.error().Message();
    return s;
  }();
  return *s;
}

// Runs argv[0] with the whole of `argv` as its arguments. The clock stops before the newlines are
// counted, and `*lines` is set only if the command succeeded.
base::Result<double> Time(const std::vector<std::string>& argv, size_t* lines) {
  auto start = std::chrono::steady_clock::now();
  auto out = TRY(base::Run({.path = argv[0], .args = argv}));
  double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *lines = static_cast<size_t>(std::count(out.out.begin(), out.out.end(), '\n'));
  return t;
}

void Ps(benchmark::State& state) {
  Setup& s = Get();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double ours = 0, docker = 0;
  int n = 0;
  for (auto _ : state) {
    size_t lines = 0, docker_lines = 0;
    // The two commands alternate within each iteration, so a slow spell of the machine is likely
    // to touch both sums.
    auto a = Time({MOLVAR_BINARY, "--config", s.conf, "ps", "-a"}, &lines);
    auto b = Time({testing_support::DockerEngine::kDockerClient, "-H",
                   testing_support::DockerEngine::kHost, "ps", "-a"},
                  &docker_lines);
    // A full listing is a header and 300 rows, 301 lines. A shorter or longer one would mean that
    // the two sides didn't do the same work, so the run is dropped.
    if (!a.ok() || !b.ok() || lines != kContainers + 1 || docker_lines != kContainers + 1) {
      state.SkipWithError(a.ok() && b.ok() ? "unexpected listing"
                                           : (a.ok() ? b : a).error().Message().c_str());
      return;
    }
    ours += *a;
    docker += *b;
    ++n;
  }
  state.counters["molvar_s"] = ours / n;
  state.counters["docker_s"] = docker / n;
  // Both sums cover the same iterations, so their ratio equals that of the averages: 1.5 s against
  // 1.0 s over five runs is 0.30 s against 0.20 s, or 1.5x.
  state.counters["vs_docker"] = ours / docker;
  std::printf("molvar ps -a over %d containers: %.3f s, docker ps -a: %.3f s, ratio %.2fx "
              "(aim <= 2x)\n",
              kContainers, ours / n, docker / n, ours / docker);
}

void Inspect(benchmark::State& state) {
  Setup& s = Get();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double total = 0;
  int n = 0;
  for (auto _ : state) {
    size_t lines = 0;
    auto t = Time({MOLVAR_BINARY, "--config", s.conf, "inspect", s.one}, &lines);
    if (!t.ok()) {
      state.SkipWithError(t.error().Message().c_str());
      return;
    }
    total += *t;
    ++n;
  }
  state.counters["ms"] = total / n * 1000;
  std::printf("molvar inspect of one among %d containers: %.1f ms (aim < 50 ms)\n", kContainers,
              total / n * 1000);
}

// The work happens in child processes, so wall time is what counts. Get() runs before the timed
// loop, which keeps the setup out of the figures.
BENCHMARK(Ps)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Inspect)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Entry points must be registered before Init(), which returns true in a re-executed child once
  // its entry point has run; such a child must not go on to the benchmarks.
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;
  // Without root the program carries on, and Prepare() makes the benchmarks report why they are
  // skipped.
  if (::geteuid() == 0) {
    // The engine's and the store's mounts stay in a namespace of our own.
    if (auto r = testing_support::EnterPrivateMountNamespace(); !r.ok()) {
      std::fprintf(stderr, "no private mount namespace: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Setup& s = Get();
  if (s.engine) (void)s.engine->Stop();
  delete s.daemon.release();
  return 0;
}
