// The container server against the tools its work comes down to:
//   - Update over 200 sandboxes x 5 containers, each with its "state.json":
//     the refresh of a loaded server (1,000 "runc state" calls on the worker
//     pool) against the same 1,000 calls run by `xargs -P` at the pool size
//     (aim at most 1.5x); the first, loading Update is shown too. The records
//     are the daemon stand-in's; runc does not know these containers, so
//     both sides pay the same per-call cost and no exit file is waited for.
//   - one stats pass over 100 running runc containers (aim under 250 ms);
//   - GetLogs over 1,000,000 log lines into a reading task, against
//     `tail -n 1000000` of the same file (aim within 10x).
// Needs root, runc and busybox.

#include <fcntl.h>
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

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "base/temp.h"
#include "libmolvar/container_server.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/daemon_standin.h"
#include "testing/runc_bundle.h"

#include "best_time.h"

namespace {

using bench::Best;
using bench::Note;

using testing_support::DaemonStandIn;

libmolvar::Config ConfigOf(const DaemonStandIn& d) {
  libmolvar::Config c;
  c.Root = d.GraphRoot();
  c.RunRoot = d.RunRoot();
  c.Storage = "vfs";
  c.LogDir = d.LogDir();
  c.Runtime = testing_support::kRuncPath;
  c.Wardrel = testing_support::WardrelStandInPath();
  c.CgroupManager = "cgroupfs";
  c.ContainerExitsDir = d.ExitsDir();
  c.LogSizeMax = -1;
  c.DefaultTransport = "docker://";
  c.PauseImage = d.PauseImage();
  return c;
}

// The daemon stays null unless the whole fleet was built, which is how the benchmarks tell that
// they can run.
struct Fleet {
  std::unique_ptr<DaemonStandIn> daemon;
  std::vector<std::string> ids;
};

// 200 sandboxes of 5 record-only containers each.
Fleet& Records() {
  static Fleet* f = [] {
    auto* f = new Fleet;
    std::string reason;
    auto d = DaemonStandIn::Make(&reason);
    if (!d || !*d) {
      std::fprintf(stderr, "no daemon stand-in: %s\n",
                   d ? reason.c_str() : d.error().Message().c_str());
      return f;
    }
    for (int p = 0; p < 200; ++p) {
      auto pod = (*d)->AddSandbox({.name = fmt::format("pod-{}", p)});
      if (!pod) {
        std::fprintf(stderr, "sandbox: %s\n", pod.error().Message().c_str());
        return f;
      }
      for (int c = 0; c < 5; ++c) {
        // Without runc there is a record but no running container, which is enough for timing the
        // state calls.
        auto ctr =
            (*d)->AddContainer(*pod, {.name = fmt::format("ctr-{}-{}", p, c), .runc = false});
        if (!ctr) {
          std::fprintf(stderr, "container: %s\n", ctr.error().Message().c_str());
          return f;
        }
        f->ids.push_back(ctr->id);
      }
    }
    f->daemon = std::move(*d);
    return f;
  }();
  return *f;
}

void BM_UpdateRefresh(benchmark::State& state) {
  Fleet& f = Records();
  if (!f.daemon) return state.SkipWithError("no fleet");
  auto s = libmolvar::New(ConfigOf(*f.daemon), {.netnsDir = f.daemon->NetNsDir()});
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  auto start = std::chrono::steady_clock::now();
  // The first call has to load all the records, so it is timed under its own key, outside the
  // loop, and does not count as a refresh.
  if (!(*s)->Update()) return state.SkipWithError("first update failed");
  Note("load", start);
  // Guards against a fast but meaningless refresh of a partly loaded server.
  if ((*s)->ListContainers()->size() != f.ids.size()) return state.SkipWithError("not loaded");
  for (auto _ : state) {
    start = std::chrono::steady_clock::now();
    if (!(*s)->Update()) return state.SkipWithError("update failed");
    Note("refresh", start);
  }
  (void)(*s)->Shutdown();
}

void BM_XargsRuncState(benchmark::State& state) {
  Fleet& f = Records();
  if (!f.daemon) return state.SkipWithError("no fleet");
  std::string list;
  // One ID per line on standard input; with "-n 1" xargs starts one runc process for each.
  for (const auto& id : f.ids) list += id + "\n";
  // Takes the pool size from the server itself, so both sides run equally many calls at once.
  std::string workers = std::to_string(libmolvar::ContainerServer::UpdateWorkers());
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // runc fails for each (unknown) ID; xargs reports it with status 123.
    (void)base::Run({.path = "/usr/bin/xargs",
                     .args = {"xargs", "-P", workers, "-n", "1", testing_support::kRuncPath,
                              "state"}},
                    list);
    Note("xargs", start);
  }
}

void BM_StatsPass(benchmark::State& state) {
  std::string reason;
  auto d = DaemonStandIn::Make(&reason);
  if (!d || !*d) return state.SkipWithError("no daemon stand-in");
  auto pod = (*d)->AddSandbox({.name = "stats"});
  if (!pod) return state.SkipWithError(pod.error().Message().c_str());
  for (int i = 0; i < 100; ++i) {
    auto c = (*d)->AddContainer(*pod, {.name = fmt::format("s{}", i)});
    if (!c) return state.SkipWithError(c.error().Message().c_str());
  }
  auto s = libmolvar::New(ConfigOf(**d), {.netnsDir = (*d)->NetNsDir()});
  if (!s || !(*s)->Update()) return state.SkipWithError("no server");
  // Listed once up front, which keeps the listing out of the timed pass.
  auto list = *(*s)->ListContainers();
  if (list.size() != 100) return state.SkipWithError("not loaded");
  std::map<std::string, libmolvar::ContainerStats> prev;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const auto& c : list) {
      // The first pass finds no earlier sample and hands over a default one that the map creates;
      // later passes hand over the sample saved by the pass before.
      auto st = (*s)->GetContainerStats(c, prev[c->ID()]);
      if (!st) return state.SkipWithError(st.error().Message().c_str());
      prev[c->ID()] = *st;
    }
    Note("stats", start);
  }
  (void)(*s)->Shutdown();
}

// The server is set only when the log and everything before it succeeded, so the benchmarks test
// that field. It is declared after the daemon, so it would also be destroyed first.
struct LogFixture {
  std::unique_ptr<DaemonStandIn> daemon;
  std::unique_ptr<libmolvar::ContainerServer> server;
  std::string log;
};

LogFixture& Logs() {
  static LogFixture* f = [] {
    auto* f = new LogFixture;
    std::string reason;
    auto d = DaemonStandIn::Make(&reason);
    if (!d || !*d) return f;
    auto pod = (*d)->AddSandbox({.name = "logs"});
    if (!pod) return f;
    auto c = (*d)->AddContainer(*pod, {.name = "talker", .runc = false});
    if (!c) return f;
    std::string text;
    // A line takes at most 62 bytes, so a million of them fit without the string growing again.
    text.reserve(70'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
      text += fmt::format("2017-06-01T10:{:02}:{:02}.{:09}+00:00 stdout line number {}\n",
                          (i / 60000) % 60, (i / 1000) % 60, i, i);
    }
    // The log is in place before the server is created and loads the container.
    if (!base::WriteFile(c->logPath, text)) return f;
    auto s = libmolvar::New(ConfigOf(**d), {.netnsDir = (*d)->NetNsDir()});
    if (!s || !(*s)->Update()) return f;
    f->log = c->logPath;
    f->server = std::move(*s);
    f->daemon = std::move(*d);
    return f;
  }();
  return *f;
}

void BM_GetLogs(benchmark::State& state) {
  LogFixture& f = Logs();
  if (!f.server) return state.SkipWithError("no log fixture");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // A fresh queue for each iteration, as the reader runs until Receive on it yields nothing
    // more.
    libmolvar::LogQueue q;
    size_t n = 0;
    // The reader writes what it gets, as `molvar logs` prints it.
    std::thread reader([&] {
      base::Fd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      std::string buf;
      while (auto t = q.Receive()) {
        buf += *t;
        buf += '\n';
        // Writes in batches of a little over 64 KiB, so that system calls per line do not dominate
        // the time; the remainder goes out after the loop.
        if (buf.size() > 65536) {
          (void)!::write(out.get(), buf.data(), buf.size());
          buf.clear();
        }
        ++n;
      }
      (void)!::write(out.get(), buf.data(), buf.size());
    });
    // Fills the queue from this thread while the reader empties it, looking the container up by
    // name rather than by ID.
    auto r = f.server->GetLogs("talker", q, {});
    // The join comes before both the time and the check: the last lines must be consumed to count,
    // and n may be read here only once the reader has ended.
    reader.join();
    Note("logs", start);
    if (!r || n != 1'000'000) return state.SkipWithError("lines missing");
  }
}

void BM_Tail(benchmark::State& state) {
  LogFixture& f = Logs();
  if (!f.server) return state.SkipWithError("no log fixture");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // The path arrives as $0, the first argument after the command text, so the shell does not
    // parse it as code. The file has exactly a million lines, so tail prints all of it.
    auto r = base::Run({.path = "/bin/sh",
                        .args = {"sh", "-c", "tail -n 1000000 \"$0\" > /dev/null", f.log}});
    Note("tail", start);
    if (!r) return state.SkipWithError("tail failed");
  }
}

// Wall time again, since the work happens on pool threads and in child processes.
BENCHMARK(BM_UpdateRefresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XargsRuncState)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StatsPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_GetLogs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Tail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The entry points must be registered before Init, which returns true when this binary was
  // started again as one of its own helpers. Such a child has to leave here, before benchmark
  // arguments are parsed or fixtures built.
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;
  if (auto why = testing_support::ContainerTestsUnsupported()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The fixtures' temporary directories go with them.
  Records().daemon.reset();
  if (Logs().server) (void)Logs().server->Shutdown();
  Logs().server.reset();
  Logs().daemon.reset();
  auto& b = Best();
  std::printf("\n");
  // Needs both sides, since a filter may have left one out. "load" needs no test of its own
  // because it is noted before the first "refresh". The ratio is ours over the floor: 3.0 s
  // against 2.5 s gives 1.20x, within the aim.
  if (b.count("refresh") && b.count("xargs")) {
    std::printf("Update refresh of 1,000 containers (%d workers): %.0f ms, xargs -P floor %.0f ms: "
                "%.2fx (aim <= 1.5x); first, loading Update: %.0f ms\n",
                libmolvar::ContainerServer::UpdateWorkers(), b["refresh"] * 1e3, b["xargs"] * 1e3,
                b["refresh"] / b["xargs"], b["load"] * 1e3);
  }
  if (b.count("stats")) {
    std::printf("stats pass over 100 running containers: %.1f ms (aim < 250 ms)\n",
                b["stats"] * 1e3);
  }
  // Ours over tail's, so lower is better here too.
  if (b.count("logs") && b.count("tail")) {
    std::printf("GetLogs of 1,000,000 lines: %.0f ms, tail -n 1000000 %.0f ms: %.1fx (aim <= 10x)\n",
                b["logs"] * 1e3, b["tail"] * 1e3, b["logs"] / b["tail"]);
  }
  return 0;
}
