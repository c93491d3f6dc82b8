// A pull of a real root filesystem image from a loopback registry (Debian's
// docker-registry) into the store on the overlay driver, through the copy
// pipeline, side by side in one run with:
//   - `docker pull` of the same image from the same registry into a Docker
//     engine that the benchmark starts (overlay2, its own data root);
//   - the floor: each layer blob fetched with curl, piped through
//     `igzip -dc` into `tar -x`, one layer after the other.
// The image is a tar of the host's /usr (binaries and libraries, in path
// order, about 160 MiB, so tens of MB gzip), as one layer and split into
// ten. Counters: seconds per pull of each, and the ratios "vs_docker"
// (aim: at most 0.6) and "vs_floor" (aim: at most 1.3). Needs root.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/docker/docker_transport.h"
#include "image/manifest/manifest.h"
#include "image/signature/policy_config.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/store.h"
#include "testing/docker_engine.h"
#include "testing/image_copy.h"
#include "testing/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uintmax_t kImageBytes = 160u << 20;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

base::Result<std::string> Shell(const std::string& script) {
  base::RunOutput out = TRY(base::Run({.path = "/bin/sh", .args = {"sh", "-c", script}}));
  return out.out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Regular files and links of the host's /usr, in path order, up to
// kImageBytes; paths relative to "/".
std::vector<std::string> HostFiles() {
  std::vector<std::string> paths;
  for (const char* top : {"/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/usr/lib"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
      if (ec) break;
      const fs::file_status st = it->symlink_status();
      if (fs::is_regular_file(st) || fs::is_symlink(st)) paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> out;
  uintmax_t total = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (total >= kImageBytes) break;
    total += S_ISREG(st.st_mode) ? static_cast<uintmax_t>(st.st_size) : 0;
    out.push_back(p.substr(1));
  }
  return out;
}

// The gzip layers of `files` split into `n` tars, with a configuration and
// a schema-2 manifest.
base::Result<testing_support::ImageParts> MakeImage(const std::vector<std::string>& files, int n,
                                                    const std::string& scratch) {
  testing_support::ImageParts parts;
  std::vector<std::string> diff_ids;
  for (int i = 0; i < n; ++i) {
    std::string list;
    for (size_t f = files.size() * i / n; f < files.size() * (i + 1) / n; ++f) {
      list += files[f] + "\n";
    }
    const std::string list_path = fmt::format("{}/list{}", scratch, i);
    const std::string tar_path = fmt::format("{}/layer{}.tar", scratch, i);
    TRY(base::WriteFile(list_path, list));
    TRY(Shell(fmt::format("tar -C / --no-recursion -cf {} -T {} && gzip -n -6 -f {}",
                          tar_path, list_path, tar_path)));
    std::string tar_digest =
        TRY(Shell(fmt::format("gzip -dc {}.gz | sha256sum | cut -d' ' -f1", tar_path)));
    diff_ids.push_back("sha256:" + tar_digest.substr(0, 64));
    parts.layers.push_back(TRY(base::ReadFile(tar_path + ".gz")));
    ::unlink((tar_path + ".gz").c_str());
  }
  std::string ids;
  std::string history;
  for (size_t i = 0; i < diff_ids.size(); ++i) {
    ids += (i ? "," : "") + fmt::format("\"{}\"", diff_ids[i]);
    history += (i ? "," : "") +
               fmt::format(R"({{"created":"2020-01-01T00:00:00Z","created_by":"layer {}"}})", i);
  }
  parts.config = fmt::format(
      R"({{"architecture":"amd64","os":"linux","config":{{"Env":["PATH=/usr/bin"]}},)"
      R"("rootfs":{{"type":"layers","diff_ids":[{}]}},"history":[{}]}})",
      ids, history);
  std::string layers;
  for (const std::string& l : parts.layers) {
    if (!layers.empty()) layers += ",";
    layers += fmt::format(R"({{"mediaType":"{}","size":{},"digest":"{}"}})",
                          image::manifest::Schema2LayerType, l.size(),
                          base::digest::FromBytes(l).String());
  }
  parts.manifest = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","config":{{"mediaType":"{}","size":{},"digest":"{}"}},"layers":[{}]}})",
      image::manifest::Schema2ManifestType, image::manifest::Schema2ConfigType, parts.config.size(),
      base::digest::FromBytes(parts.config).String(), layers);
  return parts;
}

// The registry, the engine and the two images, made once.
struct Setup {
  base::TempDir dir;
  std::unique_ptr<testing_support::Registry> registry;
  std::unique_ptr<testing_support::DockerEngine> engine;
  std::shared_ptr<image::types::SystemContext> ctx;
  std::map<int, testing_support::ImageParts> images;  // by layer count
  std::string error;

  // Made on first use; Stop() ends what it started.
  static Setup& Get() {
    if (!instance) {
      instance = std::make_unique<Setup>();
      if (auto r = instance->Make(); !r.ok()) instance->error = r.error().Message();
    }
    return *instance;
  }
  static void Stop() { instance.reset(); }
  static inline std::unique_ptr<Setup> instance;

  std::string Name(int layers) const {
    return fmt::format("{}/bench/rootfs{}:v1", registry->host(), layers);
  }

 private:
  base::Result<> Make() {
    if (::geteuid() != 0) return base::Error::New("needs root (overlay, the Docker engine)");
    dir = TRY(base::TempDir::Make({}, "pullbench"));
    registry = TRY(testing_support::Registry::Start(dir.Join("registry"), {}));
    auto e = testing_support::DockerEngine::Start({.storage_driver = "overlay2"});
    if (!e.ok()) return e.error().Wrap("starting the Docker engine");
    engine = std::move(*e);
    ctx = std::make_shared<image::types::SystemContext>();
    ctx->DockerInsecureSkipTLSVerify = true;
    ctx->DockerCertPath = dir.Join("certs");
    ctx->RegistriesDirPath = dir.Join("registries.d");
    const std::vector<std::string> files = HostFiles();
    for (int n : {1, 10}) {
      testing_support::ImageParts parts = TRY(MakeImage(files, n, dir.path()));
      auto ref = TRY(image::docker::ParseReference("//" + Name(n)));
      auto dest = TRY(ref->NewImageDestination(ctx.get()));
      TRY(testing_support::WriteImage(*dest, parts));
      TRY(dest->Close());
      images[n] = std::move(parts);
    }
    return base::Ok();
  }
};

// One pull of ours into a new overlay store.
base::Result<double> OurPull(const Setup& s, int layers) {
  base::TempDir root = TRY(base::TempDir::Make({}, "pullbench-store"));
  auto store = TRY(storage::GetStore({.RunRoot = root.Join("run"),
                                      .GraphRoot = root.Join("graph"),
                                      .GraphDriverName = "overlay"}));
  auto policy = TRY(image::signature::NewPolicyFromBytes(
      R"({"default":[{"type":"insecureAcceptAnything"}]})"));
  auto pc = TRY(image::signature::NewPolicyContext(
      std::shared_ptr<const image::signature::Policy>(std::move(policy))));
  auto src = TRY(image::docker::ParseReference("//" + s.Name(layers)));
  auto dest = TRY(image::storage::StoreTransportInstance().ParseStoreReference(store, s.Name(layers)));
  image::copy::Options options{.SourceCtx = s.ctx, .DestinationCtx = s.ctx};
  auto t0 = Clock::now();
  auto r = image::copy::Image(*pc, *dest, *src, &options);
  double took = Since(t0);
  (void)store->Shutdown(true);
  storage::drivers::drivertest::UnmountUnder(root.path());
  TRY(std::move(r));
  return took;
}

base::Result<double> DockerPull(const Setup& s, int layers) {
  auto t0 = Clock::now();
  TRY(s.engine->Docker({"pull", "-q", s.Name(layers)}));
  double took = Since(t0);
  TRY(s.engine->Docker({"rmi", s.Name(layers)}));
  return took;
}

base::Result<double> Floor(const Setup& s, int layers) {
  base::TempDir root = TRY(base::TempDir::Make({}, "pullbench-floor"));
  std::string script = "set -e\n";
  const std::string repo = fmt::format("http://{}/v2/bench/rootfs{}/blobs/", s.registry->host(), layers);
  for (const std::string& l : s.images.at(layers).layers) {
    script += fmt::format("curl -sf {}{} | igzip -dc | tar -x -C {}\n", repo,
                          base::digest::FromBytes(l).String(), ShellQuote(root.path()));
  }
  auto t0 = Clock::now();
  TRY(Shell(script));
  return Since(t0);
}

void Pull(benchmark::State& state) {
  const int layers = static_cast<int>(state.range(0));
  Setup& s = Setup::Get();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double ours = 0, docker = 0, floor = 0;
  int n = 0;
  for (auto _ : state) {
    // Alternating orders, so that no side always follows the same one;
    // and each starts without the previous one's dirty pages, whose
    // writeback would otherwise land on whoever syncs next.
    auto run = [&](auto f, double& sum) {
      ::sync();
      auto r = f(s, layers);
      if (!r.ok()) {
        state.SkipWithError(r.error().Message().c_str());
        return false;
      }
      sum += *r;
      return true;
    };
    bool ok = n % 2 == 0 ? run(OurPull, ours) && run(DockerPull, docker) && run(Floor, floor)
                         : run(Floor, floor) && run(DockerPull, docker) && run(OurPull, ours);
    if (!ok) return;
    ++n;
  }
  int64_t bytes = 0;
  for (const std::string& l : s.images.at(layers).layers) bytes += static_cast<int64_t>(l.size());
  state.counters["gzip_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["ours_s"] = ours / n;
  state.counters["docker_s"] = docker / n;
  state.counters["floor_s"] = floor / n;
  state.counters["vs_docker"] = ours / docker;
  state.counters["vs_floor"] = ours / floor;
}
BENCHMARK(Pull)->ArgName("layers")->Arg(1)->Arg(10)->Iterations(3)->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// The store's drivers re-execute this program under entry-point names, so
// the re-exec check runs first.
int main(int argc, char** argv) {
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  if (storage::pkg::reexec::Init()) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The engine and the registry are stopped by their process IDs.
  Setup::Stop();
  return 0;
}
