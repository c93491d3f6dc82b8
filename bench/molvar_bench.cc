// Start-up of the molvar program and its table output.
//   - `molvar version` and `molvar --help`: under 10 ms from exec to exit;
//   - `molvar info` on an empty vfs store: under 20 ms;
//   - the default `images` table template through the table writer:
//     500,000 rows/s or more.
// The start-up times print beside that of /bin/true, the floor of starting
// any program on this machine.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/formats/formats.h"

namespace {

using cmd::molvar::formats::HeaderMap;
using cmd::molvar::formats::RecordType;
using cmd::molvar::formats::StdoutTemplateArray;
using cmd::molvar::formats::Value;

// `seconds` of 0 means that the benchmark has no result yet, and `target_ms` of 0 that the entry
// has no target and prints only its time.
struct Best {
  const char* name;
  double target_ms;
  double seconds = 0;
};
// The position is the `which` that the benchmarks pass to Spawn, so the order here and those
// numbers must change together. Entry 0 has to stay /bin/true, as main takes the floor from it.
Best g_best[] = {
    {"/bin/true", 0},
    {"molvar version", 10},
    {"molvar --help", 10},
    {"molvar info (empty vfs store)", 20},
};
// Fastest table run so far; 0 means that none finished.
double g_rows_per_second = 0;

// One temporary directory for the whole process, made on first use. All runs of `molvar info`
// therefore share the same root and runroot.
const base::TempDir& Roots() {
  static auto* dir = [] {
    auto d = base::TempDir::Make({}, "molvar-bench");
    return new base::TempDir(d.ok() ? std::move(*d) : base::TempDir());
  }();
  return *dir;
}

// Runs the program once per iteration and keeps the shortest wall time in g_best[which]. `path`
// names the file to run, while `args` starts with the program's own name as argv[0].
void Spawn(benchmark::State& state, int which, std::vector<std::string> args,
           const std::string& path) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = base::Run({.path = path, .args = args});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    // The test for 0 lets the first run in; without it no time could be smaller than the initial
    // value.
    if (g_best[which].seconds == 0 || secs < g_best[which].seconds) g_best[which].seconds = secs;
  }
}

void BM_True(benchmark::State& state) { Spawn(state, 0, {"true"}, "/bin/true"); }
void BM_Version(benchmark::State& state) { Spawn(state, 1, {"molvar", "version"}, MOLVAR_BINARY); }
void BM_Help(benchmark::State& state) { Spawn(state, 2, {"molvar", "--help"}, MOLVAR_BINARY); }
void BM_InfoEmptyStore(benchmark::State& state) {
  const base::TempDir& d = Roots();
  Spawn(state, 3,
        {"molvar", "--config", "", "--root", d.Join("root"), "--runroot", d.Join("run"), "-s",
         "vfs", "info"},
        MOLVAR_BINARY);
}

void BM_ImagesTable(benchmark::State& state) {
  // The values of each row below are given by position, so they must follow the order of these
  // fields: ID, Name, Digest, CreatedAt, Size.
  static const RecordType images("main.imageOutputParams", {{"ID", "id"},
                                                            {"Name", "names"},
                                                            {"Digest", "digest"},
                                                            {"CreatedAt", "created"},
                                                            {"Size", "size"}});
  HeaderMap headers = {{"ID", "IMAGE ID"},
                       {"Name", "IMAGE NAME"},
                       {"Digest", "DIGEST"},
                       {"CreatedAt", "CREATED AT"},
                       {"Size", "SIZE"}};
  // The default template of `molvar images`.
  const std::string tmpl =
      "table {{ .ID | printf \"%-20.12s\" }} {{ .Name | printf \"%-56s\" }} "
      "{{ .CreatedAt | printf \"%-22s\" }} {{.Size}}";
  const int64_t kRows = state.range(0);
  std::vector<Value> rows;
  rows.reserve(static_cast<size_t>(kRows));
  for (int64_t i = 0; i < kRows; ++i) {
    // A full 64-character ID makes the template do its cutting: %-20.12s keeps 12 characters and
    // pads them to 20. Row 1234 gets an ID of all 'e' (1234 % 6 is 4) and the size "234 MB".
    rows.push_back(Value::RecordOf(
        images, {Value(std::string(64, static_cast<char>('a' + i % 6))),
                 Value::Strings({"docker.io/library/image" + std::to_string(i) + ":latest"}),
                 Value(""), Value("Jul 4, 2017 14:05"), Value(std::to_string(i % 1000) + " MB")}));
  }
  for (auto _ : state) {
    // The sink and the writer are new for each run and made before the clock starts, so the best
    // rate covers Out() alone. The output is discarded, which keeps terminal or disk speed out of
    // it.
    base::io::Discard out;
    StdoutTemplateArray w(rows, tmpl, headers);
    w.Stdout = &out;
    auto start = std::chrono::steady_clock::now();
    auto r = w.Out();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    // A rate, so the best run is the largest: 200,000 rows in 0.4 s give 500,000 rows/s, exactly
    // the target.
    g_rows_per_second = std::max(g_rows_per_second, static_cast<double>(kRows) / secs);
  }
  // The library divides this total by the elapsed time of all iterations, so it is an average and
  // can be lower than the best rate that main prints.
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kRows),
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_True)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_InfoEmptyStore)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
BENCHMARK(BM_ImagesTable)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stays 0 when the /bin/true benchmark was filtered out; the ratio below then prints as 0
  // instead of dividing by zero.
  double floor = g_best[0].seconds * 1e3;
  for (const Best& b : g_best) {
    if (b.seconds == 0) continue;
    double ms = b.seconds * 1e3;
    if (b.target_ms == 0) {
      std::printf("%-32s best %6.2f ms\n", b.name, ms);
    } else {
      // With a floor of 1 ms, a best time of 5 ms against a target of 10 ms prints "0.50 of it"
      // and "5.0x /bin/true".
      std::printf("%-32s best %6.2f ms  target %4.0f ms (%.2f of it)  %.1fx /bin/true\n", b.name,
                  ms, b.target_ms, ms / b.target_ms, floor > 0 ? ms / floor : 0);
    }
  }
  if (g_rows_per_second > 0) {
    std::printf("images table: %.0f rows/s  target 500000 rows/s (%.2fx of it)\n",
                g_rows_per_second, g_rows_per_second / 500000);
  }
  return 0;
}
