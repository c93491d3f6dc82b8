// `molvar save` and `load` against a real Docker engine: what one writes
// the other reads, as the same image (the configuration the archive names)
// on the same layer DiffIDs.

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/test_util.h"
#include "testing/docker_engine.h"
#include "testing/image_store.h"
#include "testing/matchers.h"
#include "testing/mount_namespace.h"
#include "testing/registry_push.h"

namespace cmd::molvar {
namespace {

using testing::Molvar;
using testing::Ran;

// What the engine reports right after the import is the reference for both directions: the store's
// configuration must name the same layers, and the image that the engine loads back must have the
// same layers and environment.
TEST(MolvarEngineTest, ArchivesTravelBetweenTheEngineAndTheStore) {
  if (::geteuid() != 0) GTEST_SKIP() << "the engine and the /etc overlay need root";
  DOCKER_ENGINE_OR_SKIP(engine);
  auto dir = base::TempDir::Make();
  ASSERT_OK(dir);
  auto etc = testing_support::DirOverlay::Mount("/etc");
  ASSERT_OK(etc);
  ASSERT_OK((*etc)->Write("containers/policy.json", testing_support::kAcceptAnythingPolicy));
  std::string reason;
  auto store = testing_support::ImageStore::Open("vfs", &reason, dir->path());
  ASSERT_OK(store);
  ASSERT_NE(*store, nullptr) << reason;
  std::string conf = dir->Join("ostrel.conf");
  // The command under test gets its root and run directory below the root of the store opened
  // above, with the same driver, so the image it loads can be read through that store.
  ASSERT_OK(base::WriteFile(conf, "[ostrel]\nroot = \"" + (*store)->root() + "/graph\"\nrunroot = \"" +
                                      (*store)->root() + "/run\"\nstorage_driver = \"vfs\"\n"));
  auto run = [&](std::vector<std::string> args) {
    // The option has to stand before the subcommand: {"load", "-q"} becomes {"--config", conf,
    // "load", "-q"}.
    args.insert(args.begin(), {"--config", conf});
    return Molvar({.args = std::move(args)});
  };
  auto inspect = [&](const std::string& name) {
    auto out = engine->Docker({"image", "inspect", name});
    EXPECT_OK(out);
    // ASSERT macros cannot be used in a function that returns a value, so a failed inspect is
    // recorded by EXPECT and gives a null value. Docker prints an array even for one name, hence
    // the index.
    return out.ok() ? nlohmann::json::parse(out->out)[0] : nlohmann::json();
  };

  auto id = engine->ImportImage("app:1", {{"hello", "world"}, {"etc/conf", "x=1\n"}});
  ASSERT_OK(id);
  nlohmann::json layers = inspect("app:1")["RootFS"]["Layers"];
  nlohmann::json inspect_env = inspect("app:1")["Config"]["Env"];

  // docker save, then load.
  std::string from_engine = dir->Join("engine.tar");
  ASSERT_OK(engine->Docker({"save", "-o", from_engine, "app:1"}));
  Ran loaded = run({"load", "-q", "-i", from_engine});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  auto img = (*store)->store()->Image("docker.io/library/app:1");
  ASSERT_OK(img);
  // The ID that the engine gave at the import is the key here, so the lookup also fails if the
  // load filed the configuration under another one.
  auto config = (*store)->store()->ImageBigData(img->ID, *id);
  ASSERT_OK(config);
  EXPECT_EQ(nlohmann::json::parse(*config)["rootfs"]["diff_ids"], layers);

  // save, then docker load of the same image under its name.
  std::string from_store = dir->Join("store.tar");
  Ran saved = run({"save", "-o", from_store, "docker.io/library/app:1"});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // Without this removal the inspect below could find the image imported at the start, whatever
  // the archive held.
  ASSERT_OK(engine->Docker({"rmi", "app:1"}));
  auto docker_loaded = engine->Docker({"load", "-i", from_store});
  ASSERT_OK(docker_loaded);
  EXPECT_THAT(docker_loaded->out, ::testing::HasSubstr("Loaded image: app:1"));
  // The engine has the image the archive describes, on the same layers.
  auto manifest = base::Run(
      {.path = "/bin/tar", .args = {"tar", "-xOf", from_store, "manifest.json"}});
  ASSERT_OK(manifest);
  std::string written = nlohmann::json::parse(manifest->out)[0]["Config"];
  // A configuration named "abc.json" becomes "sha256:abc", the form of the engine's Id; 5 is the
  // length of the suffix.
  if (written.ends_with(".json")) written = "sha256:" + written.substr(0, written.size() - 5);
  nlohmann::json back = inspect("app:1");
  EXPECT_EQ(back["Id"], written);
  EXPECT_EQ(back["RootFS"]["Layers"], layers);
  EXPECT_EQ(back["Config"]["Env"], inspect_env);
}

}  // namespace
}  // namespace cmd::molvar
