// Layer tar creation and gzip streams against the real tools on the same
// data: a tree of tens of thousands of small files and a few large ones.
// Targets: Tar no slower than "tar -c"; gzip decompression at least twice
// as fast as "gzip -dc"; gzip compression compared with "gzip -6".
//
// ARCHIVE_BENCH_FILES sets the number of small files (default 30000).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/compression.h"

#include "best_time.h"

namespace {

using bench::Best;
using bench::DrainAll;
using bench::Timed;

namespace archive = storage::pkg::archive;

// Sets the in-process tar and gzip code against the command-line tools over one shared data set.
// GetData builds that set on its first call, before a timing loop begins, and later benchmarks
// reuse it. Our side works on the strings in memory, while the peers run as shell commands over
// the tree or the saved files and have their output drained through a pipe. Timed stores the best
// seconds under a key, and Summary, run last, pairs those keys into ratios. Rates count
// uncompressed tar bytes throughout, so both sides of a pair share one scale.
struct Data {
  base::TempDir dir;
  std::string tree;
  // The same bytes as the strings below: the paths go to the shell commands, the strings to our
  // code.
  std::string tar_path, gz_path;
  std::string tar, gz;
};

// Text-like bytes: words of a small vocabulary, so that compression ratios
// look like those of real layers rather than of noise or of one letter.
std::string MakeCorpus(size_t n, std::mt19937& rng) {
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    // Words are 2 to 10 letters long.
    size_t len = 2 + rng() % 9;
    for (size_t j = 0; j < len; ++j) w.push_back(static_cast<char>('a' + rng() % 26));
    words.push_back(w);
  }
  std::string s;
  // One round adds at most 12 bytes (a word of 10, a separator, a binary byte) to a string of at
  // most n - 1, so n + 16 avoids a reallocation.
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % words.size()];
    s.push_back(rng() % 11 == 0 ? '\n' : ' ');
    if (rng() % 50 == 0) s.push_back(static_cast<char>(rng()));  // some binary bytes
  }
  s.resize(n);
  return s;
}

// A failed write ends the program, so no benchmark runs over a partial tree.
void MustWrite(const std::string& path, std::string_view data) {
  if (!base::WriteFile(path, data)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// The data lives from the first benchmark that needs it until main() drops
// it, which removes the tree.
std::unique_ptr<Data>& DataSlot() {
  // The slot is never destroyed at exit, so the tree goes away only through an explicit reset.
  static auto* slot = new std::unique_ptr<Data>;
  return *slot;
}

Data& GetData() {
  std::unique_ptr<Data>& slot = DataSlot();
  if (!slot)
    slot = [] {
      auto data = std::make_unique<Data>();
      data->dir = *base::TempDir::Make({}, "archive-bench");
      data->tree = data->dir.Join("tree");
      ::mkdir(data->tree.c_str(), 0755);
      int files = 30000;
      // Text that is not a number gives 0, which leaves just the three large files.
      if (const char* e = ::getenv("ARCHIVE_BENCH_FILES")) files = std::atoi(e);
      // The fixed seed gives the same sizes and contents in each run with the same file count.
      std::mt19937 rng(42);
      std::string corpus = MakeCorpus(8 << 20, rng);
      for (int i = 0; i < files; ++i) {
        std::string sub = fmt::format("{}/d{:03}", data->tree, i % 300);
        // Files go round the 300 directories in turn, so the first 300 indexes each meet a new
        // one: file 0 makes d000, and file 300 then finds it there.
        if (i < 300) ::mkdir(sub.c_str(), 0755);
        size_t size = 200 + rng() % 4000;
        // Sizes are 200 to 4199 bytes, and the offset stays below the corpus size minus that, so
        // the slice is never cut short.
        size_t off = rng() % (corpus.size() - size);
        MustWrite(fmt::format("{}/file-{:06}", sub, i), std::string_view(corpus).substr(off, size));
      }
      for (int i = 0; i < 3; ++i) {
        std::string big;
        // Each piece starts in the first MiB of an 8 MiB corpus and is a full MiB long, so 32
        // pieces make exactly 32 MiB.
        while (big.size() < (32u << 20))
          big += std::string_view(corpus).substr(rng() % (1 << 20), 1 << 20);
        MustWrite(fmt::format("{}/large-{}", data->tree, i), big);
      }
      auto tar = archive::Tar(data->tree, archive::Uncompressed);
      data->tar = *base::io::ReadAll(**tar);
      (void)(*tar)->Close();
      base::io::StringWriter gz;
      auto w = *archive::CompressStream(gz, archive::Gzip);
      (void)w->Write(data->tar);
      (void)w->Close();
      // Taken after Close, because a gzip stream is complete only once its final block and trailer
      // are written.
      data->gz = gz.Take();
      data->tar_path = data->dir.Join("layer.tar");
      data->gz_path = data->dir.Join("layer.tar.gz");
      MustWrite(data->tar_path, data->tar);
      MustWrite(data->gz_path, data->gz);
      std::fprintf(stderr, "data: %d small files, tar %zu MB, gzip %zu MB\n", files,
                   data->tar.size() >> 20, data->gz.size() >> 20);
      return data;
    }();
  return *slot;
}

// Reads a command's standard output to its end, as a pipe reader would.
bool DrainCommand(const std::string& cmd) {
  // popen goes through the shell, which handles the quotes and the "<" in the commands; starting
  // it counts towards the peer's time.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return false;
  std::vector<char> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  // Zero only when the command itself exited with 0, so a tool that fails after some output still
  // fails the run.
  return ::pclose(f) == 0;
}

void BM_Tar(benchmark::State& state) {
  Data& d = GetData();
  Timed(state, "tar", static_cast<int64_t>(d.tar.size()), [&] {
    auto s = archive::Tar(d.tree, archive::Uncompressed);
    if (!s) return false;
    bool ok = DrainAll(**s);
    // Close stands first so that it runs even after a failed read; the other order would skip it.
    return (*s)->Close().ok() && ok;
  });
}

void BM_TarPeer(benchmark::State& state) {
  Data& d = GetData();
  // The archive goes to a drained pipe because GNU tar skips reading file contents when it writes
  // straight to /dev/null.
  Timed(state, "tar-peer", static_cast<int64_t>(d.tar.size()),
        [&] { return DrainCommand(fmt::format("tar -cf - -C '{}' .", d.tree)); });
}

void BM_Gunzip(benchmark::State& state) {
  Data& d = GetData();
  Timed(state, "gunzip", static_cast<int64_t>(d.tar.size()), [&] {
    // A reader is used up by one pass, so each run makes its own over the same string.
    base::io::StringReader in(d.gz);
    auto s = archive::DecompressStream(in);
    if (!s) return false;
    bool ok = DrainAll(**s);
    return (*s)->Close().ok() && ok;
  });
}

void BM_GunzipPeer(benchmark::State& state) {
  Data& d = GetData();
  Timed(state, "gunzip-peer", static_cast<int64_t>(d.tar.size()),
        [&] { return DrainCommand(fmt::format("gzip -dc < '{}'", d.gz_path)); });
}

void BM_Gzip(benchmark::State& state) {
  Data& d = GetData();
  Timed(state, "gzip", static_cast<int64_t>(d.tar.size()), [&] {
    base::io::Discard out;
    auto w = archive::CompressStream(out, archive::Gzip);
    if (!w) return false;
    std::string_view rest = d.tar;
    while (!rest.empty()) {
      // Feeds slices of 1 MiB, the last one possibly shorter, as a streaming caller would.
      size_t n = std::min<size_t>(rest.size(), 1 << 20);
      if (!(*w)->Write(rest.substr(0, n))) return false;
      rest.remove_prefix(n);
    }
    // Inside the timed run, since finishing the stream is part of compressing it.
    return (*w)->Close().ok();
  });
}

void BM_GzipPeer(benchmark::State& state) {
  Data& d = GetData();
  Timed(state, "gzip-peer", static_cast<int64_t>(d.tar.size()),
        [&] { return DrainCommand(fmt::format("gzip -6 -c < '{}'", d.tar_path)); });
}

// Wall time is needed here: the peers work in child processes, whose CPU time would not show up in
// this one's.
BENCHMARK(BM_Tar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TarPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GunzipPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Gzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_GzipPeer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void Summary() {
  auto& b = Best();
  auto ratio = [&](const char* what, const char* ours, const char* peer, const char* target) {
    // Skips a pair when a filter left one side out; indexing the map anyway would insert a zero
    // and spoil the division.
    if (!b.count(ours) || !b.count(peer)) return;
    // Peer time over ours, so above 1 means ours is faster: 3.0 s against 1.5 s prints 2.00x.
    std::printf("%-40s %6.2fx  (%s)\n", what, b[peer] / b[ours], target);
  };
  std::printf("\nSpeed of ours relative to the real tool (best run each):\n");
  ratio("Tar vs tar -c", "tar", "tar-peer", "target >= 1.0");
  ratio("gzip decompression vs gzip -dc", "gunzip", "gunzip-peer", "target >= 2.0");
  ratio("gzip compression vs gzip -6", "gzip", "gzip-peer", "for comparison");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DataSlot().reset();
  Summary();
  return 0;
}
