// What a listing or a pull pays per image for the model: FromSource (the
// manifest fetched, checked and parsed) and Inspect (the configuration
// fetched, digest-checked and read) of a schema-2 image of 100 layers with
// a configuration of 100 history steps, like a large application image.
// The source is in memory, so only the model's own work is timed. Prints
// the time of one parse-plus-inspect; the aim is well under 1 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/digest.h"
#include "image/image/image.h"
#include "image/manifest/manifest.h"
#include "testing/fake_image_source.h"

namespace {

constexpr int kLayers = 100;

struct Image {
  std::string manifest;
  std::string config;
};

const Image& LargeImage() {
  static const Image* image = [] {
    auto* img = new Image();
    std::string history, diff_ids, layers;
    for (int i = 0; i < kLayers; ++i) {
      const char* sep = i ? "," : "";
      history += fmt::format(
          R"({}{{"created":"2024-03-0{}T10:11:12.123456789Z","created_by":"/bin/sh -c #(nop) COPY file:{} in /app/{} "}})",
          sep, 1 + i % 9, base::digest::FromBytes(std::to_string(i)).Hex(), i);
      diff_ids += fmt::format(R"({}"{}")", sep, base::digest::FromBytes("diff" + std::to_string(i)).String());
      layers += fmt::format(R"({}{{"mediaType":"{}","size":{},"digest":"{}"}})", sep,
                            image::manifest::Schema2LayerType, 1000000 + i,
                            base::digest::FromBytes("layer" + std::to_string(i)).String());
    }
    img->config = fmt::format(
        R"({{"architecture":"amd64","config":{{"Env":["PATH=/usr/local/bin:/usr/bin:/bin"],"Cmd":["/app/run"],)"
        R"("Labels":{{"org.example.version":"1.2.3","maintainer":"Team <team@example.test>"}}}},)"
        R"("created":"2024-03-09T10:11:12.123456789Z","docker_version":"24.0.7","history":[{}],"os":"linux",)"
        R"("rootfs":{{"type":"layers","diff_ids":[{}]}}}})",
        history, diff_ids);
    img->manifest = fmt::format(
        R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
        image::manifest::Schema2ManifestType, image::manifest::Schema2ConfigType,
        img->config.size(), base::digest::FromBytes(img->config).String(), layers);
    return img;
  }();
  return *image;
}

double best_seconds = 0;

void BM_ParseAndInspect(benchmark::State& state) {
  const Image& img = LargeImage();
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<image::types::ImageSource> src =
        std::make_unique<testing_support::FakeImageSource>();
    auto* fake = static_cast<testing_support::FakeImageSource*>(src.get());
    fake->SetManifest(img.manifest, image::manifest::Schema2ManifestType);
    fake->AddBlob(img.config);
    state.ResumeTiming();

    auto start = std::chrono::steady_clock::now();
    auto parsed = image::image::FromSource(src);
    if (!parsed) {
      state.SkipWithError(parsed.error().Message().c_str());
      return;
    }
    auto info = (*parsed)->Inspect();
    if (!info || info->Layers.size() != kLayers) {
      state.SkipWithError("inspect failed");
      return;
    }
    benchmark::DoNotOptimize(info);
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (best_seconds == 0 || sec < best_seconds) best_seconds = sec;

    state.PauseTiming();
    parsed->reset();  // not part of the work measured
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseAndInspect)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (best_seconds > 0) {
    const Image& img = LargeImage();
    std::printf(
        "\nFromSource + Inspect of a %d-layer schema-2 image (manifest %zu bytes, configuration "
        "%zu bytes): %.1f us best run (aim: under 1000 us)\n",
        kLayers, img.manifest.size(), img.config.size(), best_seconds * 1e6);
  }
  return 0;
}
