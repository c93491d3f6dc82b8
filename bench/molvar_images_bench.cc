// molvar's image commands against the Docker engine on the same data:
//   - `molvar images` over 1,000 images of two names each, against
//     `docker images` over the same number: at most 0.5x;
//   - `molvar save` and `molvar load` of an image of some tens of MB,
//     against `docker save` and `docker load`: at most 1x each.
// Each figure is the best of several runs of the whole command, from exec
// to exit. Needs root (the engine, the store's confined children, a
// private /etc for the signature policy) and dockerd; without them it says
// why and does nothing.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/builtins.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/docker_engine.h"
#include "testing/hostile_tars.h"
#include "testing/image_store.h"
#include "testing/mount_namespace.h"
#include "testing/registry_push.h"

namespace {

constexpr int kImages = 1000;
constexpr int kRuns = 5;

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r.ok()) {
    const auto* exit = r.error().template As<base::ExitError>();
    std::fprintf(stderr, "%s: %s %s\n", what, r.error().Message().c_str(),
                 exit ? exit->stderr_text.c_str() : "");
    std::exit(1);
  }
  return std::move(*r);
}
void Must(base::Result<> r, const char* what) {
  if (!r.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
    std::exit(1);
  }
}

double Seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of kRuns runs of `run`, with `reset` (untimed) before each.
double Best(const std::function<void()>& run, const std::function<void()>& reset = {}) {
  double best = 0;
  for (int i = 0; i < kRuns; ++i) {
    if (reset) reset();
    double s = Seconds(run);
    if (best == 0 || s < best) best = s;
  }
  return best;
}

void Report(const char* what, double ours, double theirs, double aim) {
  double ratio = ours / theirs;
  std::printf("%-40s molvar %8.1f ms  docker %8.1f ms  ratio %.2fx  aim <= %.1fx  %s\n", what,
              ours * 1e3, theirs * 1e3, ratio, aim, ratio <= aim ? "met" : "NOT met");
}

// A `docker save` tarball of kImages images, each with two tags, all on
// one layer and told apart by a label, as the store's are.
std::string ManyImagesTarball() {
  std::vector<testing_support::TarEntry> members;
  std::string manifest = "[";
  std::string layer = storage::drivers::drivertest::MakeTar(
      {storage::drivers::drivertest::File("file", "shared layer\n")});
  std::string diff = base::digest::FromBytes(layer).String();
  members.push_back(testing_support::TarFile("layer/layer.tar", layer));
  for (int i = 0; i < kImages; ++i) {
    std::string config = fmt::format(
        R"({{"architecture":"amd64","os":"linux","created":"2020-01-01T00:00:00Z",)"
        R"("config":{{"Labels":{{"n":"{}"}}}},"rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
        i, diff);
    std::string config_name = std::string(base::digest::FromBytes(config).Hex()) + ".json";
    members.push_back(testing_support::TarFile(config_name, config));
    manifest += fmt::format(
        R"({}{{"Config":"{}","RepoTags":["bench/img{}:a","bench/img{}:b"],"Layers":["layer/layer.tar"]}})",
        i == 0 ? "" : ",", config_name, i, i);
  }
  manifest += "]";
  members.push_back(testing_support::TarFile("manifest.json", manifest));
  return testing_support::BuildTar(members);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  ::signal(SIGPIPE, SIG_IGN);
  cmd::molvar::RegisterBuiltins();
  if (storage::pkg::reexec::Init()) return 0;
  if (::geteuid() != 0) {
    std::printf("molvar_images_bench: needs root; nothing measured\n");
    return 0;
  }
  Must(testing_support::EnterPrivateMountNamespace(), "private mount namespace");
  auto engine_or = testing_support::DockerEngine::Start();
  if (!engine_or.ok()) {
    std::printf("molvar_images_bench: no Docker engine: %s\n", engine_or.error().Message().c_str());
    return 0;
  }
  auto engine = std::move(*engine_or);
  auto etc = Must(testing_support::DirOverlay::Mount("/etc"), "/etc overlay");
  Must(etc->Write("containers/policy.json", testing_support::kAcceptAnythingPolicy), "policy");
  auto dir = Must(base::TempDir::Make({}, "molvar-images-bench"), "temporary directory");
  std::string reason;
  auto store = Must(testing_support::ImageStore::Open("vfs", &reason, dir.path()), "store");
  if (!store) {
    std::printf("molvar_images_bench: %s\n", reason.c_str());
    return 0;
  }
  std::string conf = dir.Join("ostrel.conf");
  Must(base::WriteFile(conf, "[ostrel]\nroot = \"" + store->root() + "/graph\"\nrunroot = \"" +
                                 store->root() + "/run\"\nstorage_driver = \"vfs\"\n"),
       "configuration");
  auto molvar = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"molvar", "--config", conf});
    Must(base::Run({.path = MOLVAR_BINARY, .args = std::move(args)}), "molvar");
  };
  auto docker = [&](std::vector<std::string> args) { Must(engine->Docker(std::move(args)), "docker"); };

  // The listing: the same number of images and names on both sides.
  std::printf("seeding %d images of two names each...\n", kImages);
  std::fflush(stdout);
  auto seed_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kImages; ++i) {
    testing_support::SeedImage seed{.names = {fmt::format("localhost/bench/img{}:a", i),
                                              fmt::format("localhost/bench/img{}:b", i)},
                                    .layers = {{{"file", "shared layer\n"}}}};
    seed.config.Config.Labels = {{"n", std::to_string(i)}};
    Must(store->Add(seed), "seeding the store");
  }
  std::chrono::duration<double> seeded = std::chrono::steady_clock::now() - seed_start;
  std::printf("seeded in %.1f s\n", seeded.count());
  std::string many = dir.Join("many.tar");
  Must(base::WriteFile(many, ManyImagesTarball()), "tarball");
  docker({"load", "-i", many});
  double molvar_images = Best([&] { molvar({"images"}); });
  double docker_images = Best([&] { docker({"images"}); });
  Report("images (1,000 images x 2 names)", molvar_images, docker_images, 0.5);
  std::fflush(stdout);

  // One image of tens of MB, made by the engine, saved and loaded both ways.
  Must(engine->ImportImage("big:1", {{"a", RandomBytes(24 << 20, 1)}, {"b", RandomBytes(24 << 20, 2)}}),
       "big image");
  std::string from_engine = dir.Join("engine.tar"), from_store = dir.Join("store.tar");
  // Neither side writes over an existing archive file.
  double docker_save = Best([&] { docker({"save", "-o", from_engine, "big:1"}); },
                            [&] { ::unlink(from_engine.c_str()); });
  double molvar_load = Best([&] { molvar({"load", "-q", "-i", from_engine}); },
                            [&] { (void)base::Run({.path = MOLVAR_BINARY,
                                                   .args = {"molvar", "--config", conf, "rmi",
                                                            "docker.io/library/big:1"}}); });
  double molvar_save = Best([&] { molvar({"save", "-o", from_store, "docker.io/library/big:1"}); },
                            [&] { ::unlink(from_store.c_str()); });
  double docker_load = Best([&] { docker({"load", "-i", from_store}); },
                            [&] { (void)engine->Docker({"rmi", "big:1"}); });

  Report("save (48 MB image)", molvar_save, docker_save, 1.0);
  Report("load (48 MB image)", molvar_load, docker_load, 1.0);
  return 0;
}
