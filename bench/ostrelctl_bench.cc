// ostrelctl against the stand-ins of the daemon and its streaming endpoint:
// start-up of `image list` and `--help` (aim: under 20 ms each, loading
// gRPC included), next to a bare process start (/bin/true); and the
// throughput of 100 MB of command output through `container exec` (aim: at
// least 200 MB/s), next to `cat` copying as much into a pipe.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/ostrelctl/api.pb.h"
#include "cmd/ostrelctl/standin/fake_daemon.h"
#include "cmd/ostrelctl/standin/stream_server.h"

#include "best_time.h"

namespace {

using bench::Best;
using bench::Timed;

using cmd::ostrelctl::standin::FakeDaemon;
using cmd::ostrelctl::standin::StreamServer;

// Small requests and bulk output take the same route: a benchmark hands Timed() a function that
// launches a program through RunDrained() and judges the run by the number of bytes it wrote.
// Get() builds the shared fixture once, a fake daemon with canned replies and a stream server
// whose URL the Exec reply carries. Summary() looks up the best times under the labels given to
// Timed(), so it must run after the benchmarks, and the labels in both places must agree.
constexpr size_t kExecBytes = 100 << 20;

struct Fixture {
  base::TempDir dir;
  std::string socket;
  std::string big_file;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<StreamServer> streams;
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* f = new Fixture;
    f->dir = std::move(*base::TempDir::Make({}, "ostrelctl-bench"));
    f->socket = f->dir.Join("ostrel.sock");
    f->daemon = std::move(*FakeDaemon::Start(f->socket));
    runtime::ListImagesResponse images;
    for (int i = 0; i < 20; ++i) {
      runtime::Image* image = images.add_images();
      // Pads the index to 64 hex digits, the length of a SHA-256 digest: image 10 gets 63 zeros
      // and an "a".
      image->set_id(fmt::format("sha256:{:064x}", i));
      image->add_repo_tags(fmt::format("docker.io/library/image{}:latest", i));
      image->add_repo_digests(fmt::format("docker.io/library/image{}@sha256:{:064x}", i, i));
      image->set_size(1000000 + i);
    }
    f->daemon->Reply("ListImages", images);
    // Static, so the handler below can use it without a capture and it outlives this initializer.
    static const std::string* chunk = new std::string(1 << 20, 'x');
    // The handler ignores which command was asked for: it sends 100 chunks of 1 MiB, exactly
    // kExecBytes, and exits with 0. The server has to be running before its URL can go into the
    // Exec reply.
    f->streams = std::move(*StreamServer::Start({}, [](StreamServer::Command& c) {
      for (size_t done = 0; done < kExecBytes; done += chunk->size()) c.Stdout(*chunk);
      c.Exit(0);
    }));
    runtime::ExecResponse exec;
    exec.set_url(f->streams->Url());
    f->daemon->Reply("Exec", exec);
    f->big_file = f->dir.Join("big");
    (void)base::WriteFile(f->big_file, std::string(kExecBytes, 'x'));
    return f;
  }();
  return *f;
}

// Runs a program with its output drained through a pipe; returns the bytes
// it wrote, or -1 when it failed.
int64_t RunDrained(const std::string& path, std::vector<std::string> args) {
  auto child = base::ChildProcess::Start(
      {.path = path, .args = std::move(args), .out = base::Stdio::Pipe()});
  if (!child.ok()) return -1;
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(child->stdout_pipe().get(), buf.data(), buf.size());
    // A signal can interrupt the read without any loss of data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output. Another read error also ends the loop, and the total is then
    // short.
    if (n <= 0) break;
    total += n;
  }
  // Waiting comes after the draining: a child blocked on a full pipe would not exit.
  return child->Wait().ok() ? total : -1;
}

void BM_ImageList(benchmark::State& state) {
  Fixture& f = Get();
  Timed(state, "image list", 0, [&] {
    return RunDrained(OSTRELCTL_BINARY, {"ostrelctl", "--connect", f.socket, "image", "list"}) > 0;
  });
}

void BM_Help(benchmark::State& state) {
  // Needs no fixture, since no daemon address is passed.
  Timed(state, "--help", 0, [&] {
    return RunDrained(OSTRELCTL_BINARY, {"ostrelctl", "--help"}) > 0;
  });
}

void BM_TrueProcess(benchmark::State& state) {
  // The program writes nothing, so success is exactly 0 bytes, distinct from the -1 of a failure.
  Timed(state, "true", 0, [&] { return RunDrained("/bin/true", {"true"}) == 0; });
}

void BM_Exec100MB(benchmark::State& state) {
  Fixture& f = Get();
  Timed(state, "exec", kExecBytes, [&] {
    // The exact count keeps a truncated stream from passing as a fast one.
    return RunDrained(OSTRELCTL_BINARY, {"ostrelctl", "--connect", f.socket, "container", "exec",
                                         "--id", "c1", "--", "cat", "big"}) ==
           static_cast<int64_t>(kExecBytes);
  });
}

void BM_Cat100MB(benchmark::State& state) {
  Fixture& f = Get();
  Timed(state, "cat", kExecBytes, [&] {
    // Same size and same reader as in the exec run, so the two rates can be compared directly.
    return RunDrained("/bin/cat", {"cat", f.big_file}) == static_cast<int64_t>(kExecBytes);
  });
}

BENCHMARK(BM_TrueProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_ImageList)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_Cat100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Exec100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Each lookup is guarded by count(), so a benchmark left out by a filter gets no line here.
void Summary() {
  auto& b = Best();
  std::printf("\nBest runs:\n");
  auto ms = [&](const char* key, const char* target) {
    if (b.count(key)) std::printf("  %-30s %7.1f ms  (%s)\n", key, b[key] * 1e3, target);
  };
  ms("true", "a bare process start");
  ms("--help", "target < 20 ms");
  ms("image list", "target < 20 ms");
  // Decimal megabytes per second: 104,857,600 bytes in 0.5 s give about 210 MB/s.
  auto rate = [&](const char* key) { return kExecBytes / b[key] / 1e6; };
  if (b.count("exec") && b.count("cat")) {
    std::printf("  %-30s %7.0f MB/s  (target >= 200 MB/s)\n", "exec of 100 MB", rate("exec"));
    // A ratio of times, cat over exec, which equals the ratio of rates: 0.1 s for cat and 0.4 s
    // for exec print 0.25x.
    std::printf("  %-30s %7.0f MB/s  (exec runs at %.2fx of cat)\n", "cat of 100 MB into a pipe",
                rate("cat"), b["cat"] / b["exec"]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Summary();
  return 0;
}
