/*
 * Tests the runtime from construction to shutdown, and its pulls and pushes, against real vfs
 * stores in a temporary directory. The plain fixture registers drivers and transports and covers
 * options, failed construction, shutdown and the calls that only report that they are not
 * implemented. The derived fixture adds a private /etc, a running runtime and a second handle on
 * the same store, through which the tests see what a pull left behind. Images come from tarballs
 * built on the spot or from a local TLS registry. Error texts are matched closely because callers
 * see them as they stand.
 */
#include "libtesk/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <tuple>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/drivers/registration/register.h"
#include "storage/errors.h"
#include "testing/image_store.h"
#include "testing/matchers.h"
#include "testing/mount_namespace.h"
#include "testing/registry.h"
#include "testing/registry_push.h"

namespace libtesk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// The error of a result, or success.
template <typename T>
base::Result<> Status(base::Result<T> r) {
  // Drops the value, so that calls with different result types fit the one `result` column of the
  // table in Placeholders.
  if (!r.ok()) return std::move(r).error();
  return base::Ok();
}

// The fields of a configuration other than the store's.
auto Rest(const RuntimeConfig& c) {
  // The tuple holds references, so the configuration must outlive it; comparing two such tuples
  // compares the fields in place.
  return std::tie(c.ImageDefaultTransport, c.InsecureRegistries, c.Registries,
                  c.SignaturePolicyPath, c.RuntimePath, c.WardrelPath, c.WardrelEnvVars,
                  c.CgroupManager, c.SelinuxEnabled, c.PidsLimit);
}

// Two calls with the same directory give equal options, which is how a test reaches the runtime's
// own store through storage::GetStore().
storage::StoreOptions Roots(const base::TempDir& dir) {
  return {.RunRoot = dir.Join("run"), .GraphRoot = dir.Join("graph"), .GraphDriverName = "vfs"};
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Runs before each test, so both registrations are repeated within one process. They come first
  // because opening a store needs its driver and parsing an image name needs its transport.
  void SetUp() override {
    storage::drivers::registration::RegisterBuiltinDrivers();
    image::transports::alltransports::RegisterAllTransports();
    dir_ = base::TempDir::Make({}, "runtime").value();
  }

  base::TempDir dir_;
};

// Pins the built-in values. The empty store fields leave the choice of roots and driver to the
// storage library, which the next test observes on disk.
TEST_F(RuntimeTest, DefaultConfiguration) {
  const RuntimeConfig& d = DefaultRuntimeConfig();
  EXPECT_EQ(d.StorageConfig.RunRoot, "");
  EXPECT_EQ(d.StorageConfig.GraphRoot, "");
  EXPECT_EQ(d.StorageConfig.GraphDriverName, "");
  EXPECT_THAT(d.StorageConfig.GraphDriverOptions, IsEmpty());
  EXPECT_FALSE(d.StorageConfig.UIDMap.has_value());
  EXPECT_FALSE(d.StorageConfig.GIDMap.has_value());
  EXPECT_EQ(d.ImageDefaultTransport, "docker://");
  EXPECT_THAT(d.InsecureRegistries, IsEmpty());
  EXPECT_THAT(d.Registries, IsEmpty());
  EXPECT_EQ(d.SignaturePolicyPath, "");
  EXPECT_EQ(d.RuntimePath, "/usr/bin/runc");
  EXPECT_EQ(d.WardrelPath, "/usr/local/libexec/ostrel/wardrel");
  EXPECT_THAT(d.WardrelEnvVars,
              ElementsAre("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
  EXPECT_EQ(d.CgroupManager, "cgroupfs");
  EXPECT_FALSE(d.SelinuxEnabled);
  EXPECT_EQ(d.PidsLimit, 1024);
}

TEST_F(RuntimeTest, WithoutOptionsTheStoresDefaults) {
  if (!testing_support::IsRoot()) GTEST_SKIP() << "the overlays of /var/lib and /run need root";
  // The built-in roots "/var/lib/containers/storage" and
  // "/var/run/containers/storage", in overlays of this test's own.
  auto var_lib = testing_support::DirOverlay::Mount("/var/lib").value();
  // Mounted before NewRuntime(), or the store would be created in the host's own directories. The
  // check below goes through "/var/run", by convention a link to "/run".
  auto run = testing_support::DirOverlay::Mount("/run").value();
  auto rt = NewRuntime();
  ASSERT_THAT(rt, IsOk());
  std::optional<RuntimeConfig> config = (*rt)->GetConfig();
  ASSERT_TRUE(config.has_value());
  // The configuration still shows what was asked for, not what the store chose: the defaults are
  // filled in by the store and are not written back.
  EXPECT_EQ(config->StorageConfig.GraphRoot, "");
  EXPECT_EQ(config->StorageConfig.RunRoot, "");
  struct stat st;
  // The lock file shows that a store was really opened at the built-in root, although the
  // configuration names none.
  EXPECT_EQ(::stat("/var/lib/containers/storage/storage.lock", &st), 0);
  EXPECT_EQ(::stat("/var/run/containers/storage", &st), 0);
  ASSERT_OK((*rt)->Shutdown(false));
}

TEST_F(RuntimeTest, StorageConfigOptions) {
  storage::StoreOptions first = Roots(dir_);
  // Differs from the second option's root, so that a store opened too early, after the first
  // option, would leave this directory behind.
  first.GraphRoot = dir_.Join("ignored");
  storage::StoreOptions second = Roots(dir_);
  // One range here against two for the groups. Container group 0 maps to host 100000, and groups 1
  // to 65535 map to 200000 to 265534, so both maps cover the same 65536 IDs with different
  // lengths.
  second.UIDMap = {{.ContainerID = 0, .HostID = 100000, .Size = 65536}};
  second.GIDMap = {{.ContainerID = 0, .HostID = 100000, .Size = 1},
                   {.ContainerID = 1, .HostID = 200000, .Size = 65535}};
  RuntimeOption option = WithStorageConfig(second);
  // The option holds its own copy, taken when it was made.
  second.GraphRoot = dir_.Join("changed later");

  auto rt = NewRuntime({WithStorageConfig(first), option});
  ASSERT_THAT(rt, IsOk());
  std::optional<RuntimeConfig> config = (*rt)->GetConfig();
  ASSERT_TRUE(config.has_value());
  // The second option wins, maps of unequal lengths kept whole.
  EXPECT_EQ(config->StorageConfig.GraphRoot, dir_.Join("graph"));
  // Only GraphRoot of `second` changed after the option was made, so its maps still serve as the
  // expected values.
  EXPECT_EQ(config->StorageConfig.UIDMap, second.UIDMap);
  EXPECT_EQ(config->StorageConfig.GIDMap, second.GIDMap);
  EXPECT_EQ(config->StorageConfig.GIDMap->size(), 2u);
  // The storage option replaces the store's part alone; every field that Rest() ties must still
  // equal the default.
  EXPECT_EQ(Rest(*config), Rest(DefaultRuntimeConfig()));
  struct stat st;
  EXPECT_EQ(::stat(dir_.Join("ignored").c_str(), &st), -1);

  // A valid runtime refuses options, and the default stays as it was.
  EXPECT_THAT(option(**rt), ErrorIs(ErrRuntimeFinalized));
  // Options work on the runtime's own copy of the configuration, so the shared default must not
  // show the roots set above.
  EXPECT_EQ(DefaultRuntimeConfig().StorageConfig.GraphRoot, "");
  ASSERT_OK((*rt)->Shutdown(false));
}

TEST_F(RuntimeTest, FailedConstruction) {
  // A failing option ends it before the store is opened; later options do
  // not run.
  bool later_ran = false;
  // An option is any callable that takes the runtime and returns a result, so plain lambdas can
  // stand beside WithStorageConfig().
  auto failing = [](Runtime&) -> base::Result<> { return base::Error::New("bad option"); };
  auto later = [&](Runtime&) -> base::Result<> {
    later_ran = true;
    return base::Ok();
  };
  EXPECT_THAT(NewRuntime({WithStorageConfig(Roots(dir_)), failing, later}),
              ErrorMessage("error configuring runtime: bad option"));
  EXPECT_FALSE(later_ran);
  struct stat st;
  // The valid storage option ran before the failing one, yet no graph directory exists: setting
  // the configuration does not by itself touch the disk.
  EXPECT_EQ(::stat(dir_.Join("graph").c_str(), &st), -1);

  // The store's own error, unchanged.
  ASSERT_OK(base::WriteFile(dir_.Join("file"), "x"));
  storage::StoreOptions bad = Roots(dir_);
  // A path below a regular file cannot be created, which makes the system report ENOTDIR.
  bad.GraphRoot = dir_.Join("file/graph");
  EXPECT_THAT(NewRuntime({WithStorageConfig(bad)}), testing_support::ErrnoIs(ENOTDIR));
}

TEST_F(RuntimeTest, Shutdown) {
  std::string reason;
  auto seed = testing_support::ImageStore::Open("vfs", &reason, dir_.path()).value();
  // Open() can succeed with a null store and give its reason through the out parameter, so the
  // pointer needs a check of its own.
  ASSERT_NE(seed, nullptr) << reason;
  storage::Image img = seed->Add({.names = {"localhost/app:1"}}).value();
  // Must name the seed's roots exactly, or the runtime would open another store and the mount
  // below would not stand in the way of its shutdown.
  storage::StoreOptions options{.RunRoot = seed->root() + "/run",
                                .GraphRoot = seed->root() + "/graph",
                                .GraphDriverName = "vfs"};
  auto rt = NewRuntime({WithStorageConfig(options)}).value();
  // The runtime's store is the process's store of those roots.
  std::shared_ptr<storage::Store> store = storage::GetStore(options).value();
  // Compares pointers, not contents: what is mounted through `store` counts as mounted for the
  // runtime too.
  ASSERT_EQ(store, seed->store());
  storage::Container c = store->CreateContainer("", {"c"}, img.ID, "", "", nullptr).value();
  // The container has to be mounted, since it is the mounted layer that makes the store refuse to
  // shut down.
  ASSERT_OK(Status(store->Mount(c.ID, "")));

  // With a layer mounted the store refuses, and the runtime stays valid.
  EXPECT_THAT(rt->Shutdown(false), ErrorIs(storage::ErrLayerUsedByContainer));
  // GetConfig() serves as the probe for validity: it holds a value until a shutdown succeeds and
  // is empty afterwards.
  EXPECT_TRUE(rt->GetConfig().has_value());
  ASSERT_OK(store->Unmount(c.ID));
  ASSERT_OK(rt->Shutdown(false));
  EXPECT_FALSE(rt->GetConfig().has_value());
  // A second shutdown is an error and not a no-op; TearDown() of the pull fixture ignores it for
  // that reason.
  EXPECT_THAT(rt->Shutdown(false), ErrorMessage("runtime has already been shut down"));
}

TEST_F(RuntimeTest, Placeholders) {
  auto rt = NewRuntime({WithStorageConfig(Roots(dir_))}).value();
  // Built by default and tied to no runtime: the placeholders must fail the same way whatever they
  // are given.
  ctr::Container c;
  pod::Pod p;
  storage::Image img;
  specs::Spec spec;
  // The calls all run while the array is filled, before the first check, so one that returned
  // something else would still leave the others to be checked.
  struct Case {
    const char* name;
    base::Result<> result;
  } cases[] = {
      {"NewContainer", Status(rt->NewContainer(spec))},
      {"RemoveContainer", rt->RemoveContainer(c, true)},
      {"GetContainer", Status(rt->GetContainer("x"))},
      {"LookupContainer", Status(rt->LookupContainer("x"))},
      {"GetContainers", Status(rt->GetContainers())},
      {"NewPod", Status(rt->NewPod())},
      {"RemovePod", rt->RemovePod(p, true)},
      {"GetPod", Status(rt->GetPod("x"))},
      {"LookupPod", Status(rt->LookupPod("x"))},
      {"GetPods", Status(rt->GetPods())},
      {"TagImage", rt->TagImage(img, "t")},
      {"UntagImage", rt->UntagImage(img, "t")},
      {"RemoveImage", rt->RemoveImage(img)},
      {"GetImage", Status(rt->GetImage("x"))},
      {"GetImages", Status(rt->GetImages())},
      {"ImportImage", Status(rt->ImportImage("/x"))},
      {"Container::Create", c.Create()},
      {"Container::Start", c.Start()},
      {"Container::Stop", c.Stop()},
      {"Container::Status", c.Status()},
      {"Container::Kill", c.Kill(9)},
      {"Container::Exec", Status(c.Exec({"ls"}, false, false))},
      {"Container::Attach", Status(c.Attach(false, false))},
      {"Container::Mount", Status(c.Mount())},
      {"Container::Export", c.Export("/x")},
      {"Container::Commit", Status(c.Commit())},
      {"Pod::Start", p.Start()},
      {"Pod::Stop", p.Stop()},
      {"Pod::Status", p.Status()},
      {"Pod::Kill", p.Kill(9)},
      {"Pod::GetContainers", Status(p.GetContainers())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Two checks, because ErrorIs looks for the error's identity while the exact message rules out
    // text wrapped around it.
    EXPECT_THAT(k.result, ErrorIs(ErrNotImplemented));
    EXPECT_THAT(k.result, ErrorMessage("NOT IMPLEMENTED"));
  }
  ASSERT_OK(rt->Shutdown(false));
}

// Pulls under /etc of this test's own (an overlay in the test binary's
// private mount namespace): the default signature policy and the
// registry's CA in "/etc/docker/certs.d", since the runtime verifies TLS
// and has no way to turn it off.
class RuntimePullTest : public RuntimeTest {
 protected:
  // Skipping here also skips the test's body, but TearDown() still runs, with rt_ null. The order
  // below matters: the base makes dir_, the overlay must be up before the policy is written so
  // that the host's /etc stays untouched, and only then is the runtime built.
  void SetUp() override {
    if (!testing_support::IsRoot()) GTEST_SKIP() << "the /etc overlay needs root";
    RuntimeTest::SetUp();
    etc_ = testing_support::DirOverlay::Mount("/etc").value();
    ASSERT_OK(etc_->Write("containers/policy.json", testing_support::kAcceptAnythingPolicy));
    rt_ = NewRuntime({WithStorageConfig(Roots(dir_))}).value();
    // Same options as the runtime's, hence the same store: StoredNames() sees a pull as soon as it
    // returns.
    store_ = storage::GetStore(Roots(dir_)).value();
  }
  void TearDown() override {
    // A test may have shut the runtime down already, which makes this call fail, so its result is
    // ignored.
    if (rt_ != nullptr) (void)rt_->Shutdown(true);
  }

  // Lists the names of all stored images in the store's order. An image without names appears once
  // as "@" and its ID, so it cannot go unnoticed in an exact comparison.
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    std::vector<storage::Image> images = store_->Images().value();
    for (const storage::Image& img : images) {
      if (img.Names.empty()) names.push_back("@" + img.ID);
      names.insert(names.end(), img.Names.begin(), img.Names.end());
    }
    return names;
  }

  // A Docker tarball made with tar: one layer with one file, and a
  // "manifest.json" of `items` copies of the image, each with the given
  // repository tags. Returns the configuration's digest.
  std::string MakeArchive(const std::string& path,
                          const std::vector<std::vector<std::string>>& items) {
    base::TempDir work = base::TempDir::Make(dir_.path(), "archive").value();
    // EXPECT and not ASSERT, since the ASSERT macros return without a value and this helper
    // returns a string.
    EXPECT_OK(base::WriteFile(work.Join("hello"), "hello\n"));
    // With -C the entry is stored as plain "hello" and not under the temporary path.
    Tar({"-cf", work.Join("layer.tar"), "-C", work.path(), "hello"});
    std::string layer = base::ReadFile(work.Join("layer.tar")).value();
    // The layer is left uncompressed, so the digest of its file is also the diff ID that the
    // configuration must list. Doubled braces are fmt's escape for single ones.
    std::string config = fmt::format(
        R"({{"architecture":"amd64","os":"linux","config":{{}},)"
        R"("rootfs":{{"type":"layers","diff_ids":["{}"]}}}})",
        base::digest::FromBytes(layer).String());
    // The configuration file is named after its own digest. The same hex string is returned,
    // because an untagged image is stored with it as its ID.
    base::digest::Digest config_digest = base::digest::FromBytes(config);
    const std::string config_name = std::string(config_digest.Hex()) + ".json";
    EXPECT_OK(base::WriteFile(work.Join(config_name), config));
    std::string manifest = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      std::string tags;
      // Quotes each tag and puts a comma before all but the first: {"a:1", "b:2"} becomes
      // "a:1","b:2" inside the brackets, and an empty list leaves RepoTags as [].
      for (const std::string& t : items[i]) tags += (tags.empty() ? "\"" : ",\"") + t + "\"";
      // Each item points at the same configuration and layer file, so several items need no
      // further files in the tarball.
      manifest += fmt::format(R"({}{{"Config":"{}","RepoTags":[{}],"Layers":["layer.tar"]}})",
                              i == 0 ? "" : ",", config_name, tags);
    }
    manifest += "]";
    EXPECT_OK(base::WriteFile(work.Join("manifest.json"), manifest));
    // Names its entries one by one, so the loose "hello" stays out of the outer tarball.
    Tar({"-cf", path, "-C", work.path(), "manifest.json", config_name, "layer.tar"});
    return std::string(config_digest.Hex());
  }

  static void Tar(std::vector<std::string> args) {
    // The argument list includes the program's own name as its first element, by the usual argv
    // convention.
    args.insert(args.begin(), "tar");
    EXPECT_OK(Status(base::Run({.path = "/usr/bin/tar", .args = args})));
  }

  // Members are destroyed in reverse order, so the store handle and the runtime go before the
  // overlay from which the runtime reads its policy and certificates.
  std::unique_ptr<testing_support::DirOverlay> etc_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<storage::Store> store_;
};

TEST_F(RuntimePullTest, FromARegistryOverTLS) {
  auto env = testing_support::RegistryTestEnv::Make().value();
  auto registry =
      testing_support::Registry::Start(env->Join("registry"), {.ca = &env->ca(), .tls = true})
          .value();
  std::string reason;
  auto seed = testing_support::ImageStore::Open("vfs", &reason, dir_.path()).value();
  ASSERT_NE(seed, nullptr) << reason;
  // The seed image lies in a store apart from the runtime's, which is why StoredNames() can be
  // empty further down.
  storage::Image img = seed->Add({.names = {"localhost/seed:1"}}).value();
  image::types::SystemContext push = env->sys();
  // Only the test's own push skips verification; it has to, as the registry's CA is not installed
  // at this point.
  push.DockerInsecureSkipTLSVerify = true;
  ASSERT_OK(testing_support::PushStoredImage(seed->store(), img.ID,
                                             registry->host() + "/team/app:latest", push));

  // Not trusted yet: the runtime verifies.
  const std::string name = registry->host() + "/team/app";
  // The given name has no tag, and the error quotes it just so, without the ":latest" under which
  // a successful pull stores it.
  EXPECT_THAT(rt_->PullImage(name, false, nullptr),
              ErrorMessage(StartsWith("error loading image \"" + name + "\": ")));
  EXPECT_THAT(StoredNames(), IsEmpty());

  // Docker's convention is a directory named after the registry's host, port included. Nothing
  // else changes between the failed pull and the next one, so the certificate alone makes the
  // difference.
  ASSERT_OK(etc_->Write("docker/certs.d/" + registry->host() + "/ca.crt", env->ca().cert_pem()));
  base::io::StringWriter report;
  ASSERT_OK(rt_->PullImage(name, true, &report));
  EXPECT_THAT(StoredNames(), ElementsAre(name + ":latest"));
  EXPECT_THAT(report.str(), HasSubstr("Writing manifest to image destination"));
  // With the tag: under the same name (which a new pull moves to the new
  // copy).
  ASSERT_OK(rt_->PullImage(name + ":latest", false, nullptr));
  EXPECT_THAT(StoredNames(), ::testing::Contains(name + ":latest"));
  // Pulling the same image again adds a second record and takes the name from the first, which
  // stays behind nameless. That is also why the check above uses Contains and not an exact list.
  EXPECT_EQ(store_->Images().value().size(), 2u);
}

TEST_F(RuntimePullTest, FromDockerArchives) {
  const std::string one = dir_.Join("one.tar");
  MakeArchive(one, {{"localhost/arch:1", "localhost/arch:2"}});
  // The name after the path is no path, and a source ignores it: stored
  // under the item's first tag.
  ASSERT_OK(rt_->PullImage("docker-archive:" + one + ":localhost/other:9", false, nullptr));
  EXPECT_THAT(StoredNames(), ElementsAre("localhost/arch:1"));

  // An item without tags is stored by its configuration's digest, nameless.
  const std::string untagged = dir_.Join("untagged.tar");
  // One item with an empty tag list, not an empty list of items.
  std::string id = MakeArchive(untagged, {{}});
  ASSERT_OK(rt_->PullImage("docker-archive:" + untagged, false, nullptr));
  EXPECT_THAT(StoredNames(), ElementsAre("localhost/arch:1", "@" + id));
}

TEST_F(RuntimePullTest, Failures) {
  // Two items: the source reads one-item tarballs only, so the first copy
  // fails and the second is not tried.
  const std::string two = dir_.Join("two.tar");
  MakeArchive(two, {{"localhost/a:1"}, {"localhost/b:1"}});
  EXPECT_THAT(rt_->PullImage("docker-archive:" + two, false, nullptr),
              ErrorMessage(::testing::AllOf(
                  StartsWith("error loading image \"localhost/a:1\": "),
                  HasSubstr("Unexpected tar manifest.json: expected 1 item, got 2"))));
  EXPECT_THAT(StoredNames(), IsEmpty());

  // This case, the bad name and the upper-case tag fail while names are still being worked out, so
  // their messages lack the "error loading image" prefix seen above.
  EXPECT_THAT(rt_->PullImage("docker-archive:" + dir_.Join("absent.tar"), false, nullptr),
              ErrorMessage(StartsWith("error retrieving manifest.json: ")));
  // The message shows the default transport put in front of a name that carries none.
  EXPECT_THAT(rt_->PullImage("Bad Name", false, nullptr),
              ErrorMessage(StartsWith("error parsing image name \"docker://Bad Name\": ")));
  const std::string archive_tag = dir_.Join("tag.tar");
  // The tarball itself is well formed; it is the upper-case repository name that the reference
  // syntax does not allow.
  MakeArchive(archive_tag, {{"localhost/UPPER:1"}});
  EXPECT_THAT(rt_->PullImage("docker-archive:" + archive_tag, false, nullptr),
              ErrorMessage(StartsWith("error parsing dest reference name: ")));

  // "oci" is refused before the policy is read; without a policy file any
  // other pull stops there.
  ASSERT_OK(etc_->Remove("containers/policy.json"));
  EXPECT_THAT(rt_->PullImage("oci:x", false, nullptr), ErrorMessage("oci not supported"));
  // The same tarball got as far as its item count earlier; now the missing policy file is reported
  // instead, so the policy is read before the image.
  EXPECT_THAT(rt_->PullImage("docker-archive:" + two, false, nullptr),
              testing_support::ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace libtesk

namespace libtesk {
namespace {

// Round trip from tarball to store to "dir:" output, once for each compression, followed by the
// failures of PushImage() in several of its steps.
TEST_F(RuntimePullTest, PushesAStoredImageRebuiltFromItsLayers) {
  const std::string tarball = dir_.Join("app.tar");
  MakeArchive(tarball, {{"localhost/app:1"}});
  ASSERT_OK(rt_->PullImage("docker-archive:" + tarball, false, nullptr));
  base::TempDir work = base::TempDir::Make(dir_.path(), "push").value();
  for (storage::pkg::archive::Compression c :
       {storage::pkg::archive::Uncompressed, storage::pkg::archive::Gzip}) {
    SCOPED_TRACE(c);
    // Each compression gets its own directory, so the second manifest cannot be mistaken for the
    // first.
    const std::string out = work.Join(c == storage::pkg::archive::Gzip ? "gz" : "plain");
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    base::io::StringWriter report;
    CopyOptions options;
    options.Compression = c;
    ASSERT_OK(rt_->PushImage("localhost/app:1", "dir:" + out, options, &report));
    EXPECT_THAT(report.str(), HasSubstr("Writing manifest to image destination"));
    // A missing manifest reads as an empty string and fails the checks below, where value() would
    // not let the loop go on.
    std::string manifest = base::ReadFile(out + "/manifest.json").value_or("");
    // Stored as schema 2 (the tarball's), pushed as schema 2.
    EXPECT_THAT(manifest, HasSubstr(R"("mediaType":"application/vnd.docker.distribution.manifest.v2+json")"));
    // The plain type ends in the closing quote on purpose: "diff.tar" is also the beginning of
    // "diff.tar.gzip", so without the quote a gzip layer would pass as uncompressed.
    EXPECT_THAT(manifest, HasSubstr(c == storage::pkg::archive::Gzip
                                        ? "application/vnd.docker.image.rootfs.diff.tar.gzip"
                                        : "application/vnd.docker.image.rootfs.diff.tar\""));
  }

  CopyOptions none;
  // Only the start is compared, because the errno's own text is part of the message too.
  EXPECT_THAT(rt_->PushImage("", "dir:" + work.path(), none, nullptr),
              ErrorMessage(StartsWith("source and destination image names must be specified")));
  EXPECT_THAT(rt_->PushImage("localhost/app:1", "nope:x", none, nullptr),
              ErrorMessage(StartsWith("error getting destination imageReference for \"nope:x\"")));
  // The policy file is still in place here, so the push gets past the policy and fails at the
  // lookup in the store.
  EXPECT_THAT(rt_->PushImage("localhost/none:1", "dir:" + work.path(), none, nullptr),
              ErrorMessage(StartsWith(
                  "error locating image \"localhost/none:1\" for importing settings: ")));
  // The configuration's policy (here the default file) is what is loaded.
  ASSERT_OK(etc_->Remove("containers/policy.json"));
  EXPECT_THAT(rt_->PushImage("localhost/app:1", "dir:" + work.path(), none, nullptr),
              ErrorMessage(StartsWith(
                  "Could not get default policy context for signature policy path \"\": ")));
  // Both names are valid, so this shows that the configuration is checked before the policy, which
  // is still absent and would otherwise give the error.
  ASSERT_OK(rt_->Shutdown(false));
  EXPECT_THAT(rt_->PushImage("localhost/app:1", "dir:" + work.path(), none, nullptr),
              ErrorMessage("runtime has already been shut down"));
}

}  // namespace
}  // namespace libtesk
