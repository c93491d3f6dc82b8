// Name parsing as listings do it: ParseNormalizedNamed over 100,000
// realistic names (short official names, organisation names, private
// registries with ports, tags and digests). Prints names per second; a
// listing parses a few thousand names, so anything above a few hundred
// thousand a second keeps parsing out of its time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "image/docker/reference/reference.h"

namespace {

namespace reference = image::docker::reference;

std::vector<std::string> MakeNames(size_t n) {
  std::mt19937 rng(42);
  const char* words[] = {"ubuntu",       "nginx",      "redis",  "postgres",         "app",
                         "web-frontend", "api_server", "worker", "metrics.exporter", "build",
                         "base",         "tools"};
  const char* domains[] = {"quay.io",   "registry.example.com:5000",
                           "localhost", "gcr.io",
                           "ghcr.io",   "10.0.0.7:443",
                           "docker.io", "index.docker.io"};
  const char* tags[] = {"latest", "1.25", "v1.2.3", "22.04", "stable-alpine", "2024-06-01_rc1"};
  auto word = [&] { return std::string(words[rng() % std::size(words)]); };
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string s;
    switch (rng() % 4) {
      case 0:  // official image
        s = word();
        break;
      case 1:  // organisation on the default registry
        s = word() + "/" + word();
        break;
      default:  // another registry, one to three path components
        s = domains[rng() % std::size(domains)];
        // Appended piecewise: GCC 12 warns of an overlapping copy in
        // `"/" + text`, which cannot overlap (GCC bug 105329).
        for (unsigned k = 0, m = 1 + rng() % 3; k < m; ++k) s.append("/").append(word());
    }
    unsigned suffix = rng() % 4;
    if (suffix == 1 || suffix == 3) s.append(":").append(tags[rng() % std::size(tags)]);
    if (suffix >= 2) s.append("@").append(base::digest::FromBytes(std::to_string(i)).String());
    names.push_back(std::move(s));
  }
  return names;
}

const std::vector<std::string>& Names() {
  static const auto* names = new std::vector<std::string>(MakeNames(100000));
  return *names;
}

double best_seconds = 0;

void BM_ParseNormalizedNamed(benchmark::State& state) {
  const auto& names = Names();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string& s : names) {
      auto r = reference::ParseNormalizedNamed(s);
      if (!r) {
        state.SkipWithError(("parse failed: " + s).c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best_seconds == 0 || sec < best_seconds) best_seconds = sec;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_ParseNormalizedNamed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_seconds > 0) {
    std::printf("\nParseNormalizedNamed: %.0f names/s (100,000 names in %.1f ms, best run)\n",
                static_cast<double>(Names().size()) / best_seconds, best_seconds * 1e3);
  }
  return 0;
}
