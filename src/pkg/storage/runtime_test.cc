/*
 * Tests the container record's JSON form and the runtime-storage service against a real image
 * store. The service reaches the store through a wrapper that can be told to fail a named
 * operation, while the checks mostly read the store directly and so see what was really left
 * behind. Tests that need a pull also start a local TLS registry and push the pause image to it.
 * Mounting is tested in a separate fixture on the overlay driver, which needs root.
 */
#include "pkg/storage/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/errors.h"
#include "testing/failing_store.h"
#include "testing/image_store.h"
#include "testing/matchers.h"
#include "testing/registry.h"
#include "testing/registry_push.h"

namespace pkg::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Pins the exact bytes in both directions: each record must encode to the literal, and the literal
// must decode to an equal record.
TEST(RuntimeContainerMetadataTest, GoldenBytes) {
  struct Case {
    const char* name;
    RuntimeContainerMetadata md;
    const char* want;
  } cases[] = {
      {"sandbox",
       {.Pod = true,
        .PodName = "web-pod",
        .PodID = "p1",
        .ImageName = "k8s.gcr.io/pause:3.1",
        .ImageID = "i1",
        .ContainerName = "k8s_POD_web",
        .MetadataName = "POD",
        .UID = "u-1",
        .Namespace = "default",
        .Attempt = 2,
        .CreatedAt = 1500000000},
       R"({"pod":true,"pod-name":"web-pod","pod-id":"p1","image-name":"k8s.gcr.io/pause:3.1",)"
       R"("image-id":"i1","name":"k8s_POD_web","metadata-name":"POD","uid":"u-1",)"
       R"("namespace":"default","attempt":2,"created-at":1500000000})"},
      {"container, first attempt, no label",
       {.PodName = "web-pod",
        .PodID = "p1",
        .ImageName = "busybox",
        .ImageID = "i2",
        .ContainerName = "web",
        .MetadataName = "web"},
       R"({"pod-name":"web-pod","pod-id":"p1","image-name":"busybox","image-id":"i2",)"
       R"("name":"web","metadata-name":"web","created-at":0})"},
      {"container with label",
       {.PodID = "p<1>", .Attempt = 4294967295u, .CreatedAt = -1, .MountLabel = "system_u:s0"},
       R"({"pod-name":"","pod-id":"p\u003c1\u003e","image-name":"","image-id":"","name":"",)"
       R"("metadata-name":"","attempt":4294967295,"created-at":-1,"mountlabel":"system_u:s0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(base::ToJson(c.md), IsOkAndHolds(std::string(c.want)));
    RuntimeContainerMetadata back;
    // Decodes the expected literal and not the encoder's output, so a mistake made alike by writer
    // and reader would still be noticed.
    ASSERT_OK(DecodeRuntimeContainerMetadata(c.want, &back));
    EXPECT_EQ(back, c.md);
  }
}

TEST(RuntimeContainerMetadataTest, LenientReads) {
  // Missing keys stay zero, unknown ones are ignored, and keys match
  // regardless of case, as the daemon's reader has it.
  RuntimeContainerMetadata md;
  // "POD" and "Attempt" differ in case from the written keys, and "extra" holds a nested value
  // that must be skipped whole.
  ASSERT_OK(DecodeRuntimeContainerMetadata(
      R"({"POD":true,"pod-id":"p","extra":{"x":[1]},"Attempt":3,"created-at":7})", &md));
  EXPECT_EQ(md, (RuntimeContainerMetadata{.Pod = true, .PodID = "p", .Attempt = 3, .CreatedAt = 7}));

  // The first three texts break the syntax and fail in the tokenizer pass. The last two are valid
  // JSON with a value of the wrong kind: -1 does not fit an unsigned attempt, and "yes" is no
  // boolean.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"pod-id":"p")", "unexpected end of JSON input"},
      {R"({"pod-id":"p"} x)", "invalid character 'x' after top-level value"},
      {R"({"attempt":-1})", "attempt"},
      {R"({"pod":"yes"})", "pod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RuntimeContainerMetadata bad;
    // A substring is enough, since for wrong kinds just the key's name is expected in the message.
    EXPECT_THAT(DecodeRuntimeContainerMetadata(c.text, &bad), ErrorMessage(HasSubstr(c.error)));
  }
  md.SetMountLabel("label");
  EXPECT_EQ(md.MountLabel, "label");
}

// A registry that holds the pause image, a store with one image "web"
// ("localhost/web:1"), and the runtime-storage service over both.
class RuntimeServiceTest : public ::testing::Test {
 protected:
  // The vfs driver serves the tests that mount nothing; the overlay fixture overrides this and
  // opens its own driver.
  void SetUp() override { Open("vfs"); }

  // Builds the chain from the bottom up: real store, failing wrapper around it, image service over
  // the wrapper, runtime service over that. StartRegistry relies on its having run.
  void Open(const std::string& driver) {
    image::transports::alltransports::RegisterAllTransports();
    std::string reason;
    store_ = testing_support::ImageStore::Open(driver, &reason).value();
    // The skip returns from this function and marks the test as skipped, so the test body does not
    // run with the members below unset.
    if (store_ == nullptr) GTEST_SKIP() << reason;
    // The transport is one instance for the whole process, so each test points it at its own
    // store.
    image::storage::StoreTransportInstance().SetStore(store_->store());
    // Without a fail function the calls go on to the real store. The tests keep using store_ for
    // setup and checks, so an injected error does not disturb them.
    failing_ = std::make_shared<testing_support::FailingStore>(store_->store());
    // The user www and the hostname file are markers: one shows that the configuration came back
    // with the container, the other that the mounted layer is this image's.
    web_ = store_->Add({.names = {"localhost/web:1"},
                        .layers = {{{"etc/hostname", "web\n"}}},
                        .config = {.Config = {.User = "www"}}})
               .value();
    images_ = GetImageService(failing_, "docker://", {}, {}).value();
    service_.storageImageServer = images_;
  }

  // Starts the registry and pushes the pause image to it; `service_` then
  // pulls it when asked for pause_.
  void StartRegistry() {
    // The steps depend on each other: the registry borrows the environment's certificate
    // authority, the image name needs the registry's host, and the push needs the seed image in
    // the local store.
    env_ = testing_support::RegistryTestEnv::Make().value();
    registry_ = testing_support::Registry::Start(
                    env_->Join("registry"), {.ca = &env_->ca(), .tls = true, .access_log = true})
                    .value();
    auto pause = store_->Add({.names = {"localhost/pause-seed:1"},
                              .layers = {{{"pause", "#!/bin/pause\n"}}}})
                     .value();
    // Built at run time, because the host is known once the registry has started.
    pause_ = registry_->host() + "/pause:3.1";
    // A copy, so that skipping TLS verification applies to this push and not to the pulls under
    // test.
    image::types::SystemContext push = env_->sys();
    push.DockerInsecureSkipTLSVerify = true;
    ASSERT_OK(testing_support::PushStoredImage(store_->store(), pause.ID, pause_, push));
    // Removing the local seed leaves the registry as the place to get the pause image from.
    ASSERT_OK(store_->store()->DeleteImage(pause.ID, true));
    // The pull reads a signature policy; this one accepts anything, and sys_ carries its path.
    ASSERT_OK(testing_support::WriteAcceptAnythingPolicy(env_->Join("policy.json")));
    sys_.SignaturePolicyPath = env_->Join("policy.json");
    // Taken from the environment and not from push, so the pull has to verify the registry's
    // certificate.
    options_.SourceCtx = std::make_shared<image::types::SystemContext>(env_->sys());
    // Set last and exactly equal to the pushed name, since the service compares whole names before
    // it pulls.
    service_.pauseImage = pause_;
  }

  // Reads the real store, so it works while errors are being injected.
  std::vector<std::string> ContainerIDs() {
    std::vector<std::string> ids;
    std::vector<::storage::Container> containers = store_->store()->Containers().value();
    for (const auto& c : containers) ids.push_back(c.ID);
    return ids;
  }

  // Members are destroyed in reverse order, so the services and the wrapper go before the store
  // they use.
  std::unique_ptr<testing_support::ImageStore> store_;
  std::shared_ptr<testing_support::FailingStore> failing_;
  ::storage::Image web_;
  std::shared_ptr<ImageServer> images_;
  runtimeService service_;

  // Declared before registry_ so that it outlives it: the registry was given a pointer to this
  // environment's certificate authority.
  std::unique_ptr<testing_support::RegistryTestEnv> env_;
  std::unique_ptr<testing_support::Registry> registry_;
  std::string pause_;
  image::types::SystemContext sys_;
  image::copy::Options options_;
};

// Follows a sandbox and two containers from creation to deletion, checking both what the service
// returns and what the store holds.
TEST_F(RuntimeServiceTest, CreatePodSandboxAndContainer) {
  // Together with the upper bound taken later, this brackets the creation time, which cannot be
  // predicted exactly.
  const time_t before = std::time(nullptr);
  // The 64 letters serve as pod ID and container ID alike. The metadata name is left empty to see
  // it replaced by the container name.
  auto pod = service_.CreatePodSandbox(nullptr, "web-pod", std::string(64, 'a'), "localhost/web:1",
                                       "", "k8s_POD_web", "", "uid-1", "default", 1, nullptr);
  ASSERT_THAT(pod, IsOk());
  EXPECT_EQ(pod->ID, std::string(64, 'a'));
  EXPECT_EQ(pod->Config.Config.User, "www");
  ::storage::Container sandbox = store_->store()->Container(pod->ID).value();
  EXPECT_THAT(sandbox.Names, ElementsAre("k8s_POD_web", "web-pod"));
  EXPECT_EQ(sandbox.ImageID, web_.ID);
  EXPECT_THAT(store_->store()->Names(sandbox.LayerID),
              IsOkAndHolds(ElementsAre("k8s_POD_web-layer")));
  EXPECT_THAT(store_->store()->ContainerDirectory(pod->ID), IsOkAndHolds(pod->Dir));
  EXPECT_THAT(store_->store()->ContainerRunDirectory(pod->ID), IsOkAndHolds(pod->RunDir));
  // The same container is reached by its pod name and then by the first 12 characters of its ID.
  EXPECT_THAT(service_.GetWorkDir("web-pod"), IsOkAndHolds(pod->Dir));
  EXPECT_THAT(service_.GetRunDir(pod->ID.substr(0, 12)), IsOkAndHolds(pod->RunDir));
  EXPECT_THAT(sandbox.Metadata, StartsWith(R"({"pod":true,"pod-name":"web-pod",)"));

  RuntimeContainerMetadata md = service_.GetContainerMetadata(pod->ID).value();
  EXPECT_GE(md.CreatedAt, before);
  EXPECT_LE(md.CreatedAt, std::time(nullptr));
  // CreatedAt is compared with itself because its range was checked just above; the other fields
  // must match exactly.
  EXPECT_EQ(md, (RuntimeContainerMetadata{.Pod = true,
                                          .PodName = "web-pod",
                                          .PodID = pod->ID,
                                          .ImageName = "localhost/web:1",
                                          .ImageID = web_.ID,
                                          .ContainerName = "k8s_POD_web",
                                          .MetadataName = "k8s_POD_web",
                                          .UID = "uid-1",
                                          .Namespace = "default",
                                          .Attempt = 1,
                                          .CreatedAt = md.CreatedAt}));

  // A container named by the image ID alone records the image's first name;
  // the store draws its ID.
  auto web = service_.CreateContainer(nullptr, "web-pod", pod->ID, "", web_.ID, "web", "", "meta",
                                      0, "s0:c1", nullptr);
  ASSERT_THAT(web, IsOk());
  // The container ID was passed empty, so this is the length of the one the store drew.
  EXPECT_EQ(web->ID.size(), 64u);
  ::storage::Container container = store_->store()->Container("web").value();
  EXPECT_EQ(container.ID, web->ID);
  EXPECT_THAT(container.Names, ElementsAre("web"));
  EXPECT_THAT(store_->store()->Names(container.LayerID), IsOkAndHolds(ElementsAre("web-layer")));
  md = service_.GetContainerMetadata("web").value();
  EXPECT_FALSE(md.Pod);
  EXPECT_EQ(md.ImageName, "localhost/web:1");
  EXPECT_EQ(md.ImageID, web_.ID);
  EXPECT_EQ(md.MetadataName, "meta");
  EXPECT_EQ(md.MountLabel, "s0:c1");
  // Looks at the raw text, because after decoding a missing key and a false or empty value look
  // the same.
  EXPECT_THAT(container.Metadata, ::testing::Not(HasSubstr("\"pod\"")));
  EXPECT_THAT(container.Metadata, ::testing::Not(HasSubstr("\"uid\"")));

  // The image named through a transport-qualified name, by its repository.
  auto latest = store_->Add({.names = {"localhost/app:latest"}}).value();
  // The tag 9 does not exist in the store. The repository localhost/app is taken from the name and
  // leads to the image tagged latest.
  auto qualified = service_.CreateContainer(nullptr, "web-pod", pod->ID, "docker://localhost/app:9",
                                            "", "qualified", "", "", 0, "", nullptr);
  ASSERT_THAT(qualified, IsOk());
  EXPECT_EQ(store_->store()->Container("qualified").value().ImageID, latest.ID);

  // The record is replaced whole.
  md.SetMountLabel("s0:c2");
  // The record is written by name and read back by ID, so both must lead to the same container.
  ASSERT_OK(service_.SetContainerMetadata("web", md));
  EXPECT_THAT(service_.GetContainerMetadata(web->ID), IsOkAndHolds(md));

  ASSERT_OK(service_.DeleteContainer("web"));
  ASSERT_OK(service_.DeleteContainer("qualified"));
  // The pod name is enough here, as it is the sandbox's second store name.
  ASSERT_OK(service_.RemovePodSandbox("web-pod"));
  EXPECT_THAT(ContainerIDs(), ::testing::IsEmpty());
}

TEST_F(RuntimeServiceTest, ArgumentsAndMissingImages) {
  // Has the form of an image ID but belongs to no image, which separates a missing image from an
  // ID that cannot be parsed.
  const std::string id(64, 'b');
  struct Case {
    std::string pod_name, pod_id, image_name, image_id, container_name;
    std::string error;  // the message; the fixed errors are checked by identity too
  } cases[] = {
      {"", "p", "localhost/web:1", "", "c", "invalid pod name"},
      {"pod", "", "localhost/web:1", "", "c", "invalid pod name"},
      {"pod", "p", "", "", "c", "invalid image name"},
      {"pod", "p", "localhost/web:1", "", "", "invalid container name"},
      {"pod", "p", "localhost/absent:1", "", "c",
       "image \"localhost/absent:1\" not present in image store"},
      {"pod", "p", "localhost/absent:1", id, "c",
       "image \"localhost/absent:1\" with ID \"" + id + "\" not present in image store"},
      // An ID-only reference to a missing image is no "image not known": the
      // error of opening it.
      {"pod", "p", "", id, "c", "error reading image \"" + id + "\""},
      {"pod", "p", "", "not-an-id", "c", "invalid checksum digest format"},
  };
  // The container ID is empty throughout, so these requests are for ordinary containers. Prefixes
  // are compared, because the ID-only errors come from other layers and may go on after the part
  // given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = service_.CreateContainer(nullptr, c.pod_name, c.pod_id, c.image_name, c.image_id,
                                      c.container_name, "", "", 0, "", nullptr);
    EXPECT_THAT(r, ErrorMessage(StartsWith(c.error)));
  }
  // The image name x is not in the store, yet the argument error comes back, which shows that the
  // checks run before the lookup.
  EXPECT_THAT(service_.CreatePodSandbox(nullptr, "", "p", "x", "", "c", "", "", "", 0, nullptr),
              ErrorIs(ErrInvalidPodName));
  EXPECT_THAT(service_.CreateContainer(nullptr, "pod", "p", "", "", "c", "", "", 0, "", nullptr),
              ErrorIs(ErrInvalidImageName));
  EXPECT_THAT(service_.CreateContainer(nullptr, "pod", "p", "x", "", "", "", "", 0, "", nullptr),
              ErrorIs(ErrInvalidContainerName));
  // None of the refused requests may leave a container behind.
  EXPECT_THAT(ContainerIDs(), ::testing::IsEmpty());
}

TEST_F(RuntimeServiceTest, ContainersTheStoreDoesNotKnow) {
  // Deliberately uneven, as the daemon has it.
  EXPECT_THAT(service_.DeleteContainer(""), ErrorIs(ErrInvalidContainerID));
  // The empty ID is caught before the store is asked, so it gives another error than the unknown
  // name below.
  EXPECT_THAT(service_.StopContainer(""), ErrorIs(ErrInvalidContainerID));
  EXPECT_THAT(service_.DeleteContainer("nobody"), ErrorIs(::storage::ErrContainerNotKnown));
  EXPECT_THAT(service_.StopContainer("nobody"), ErrorIs(::storage::ErrContainerNotKnown));
  EXPECT_THAT(service_.StartContainer("nobody"), ErrorIs(ErrInvalidContainerID));
  EXPECT_THAT(service_.GetWorkDir("nobody"), ErrorIs(ErrInvalidContainerID));
  EXPECT_THAT(service_.GetRunDir("nobody"), ErrorIs(ErrInvalidContainerID));
  EXPECT_THAT(service_.RemovePodSandbox("nobody"), ErrorIs(ErrInvalidSandboxID));
  // The metadata calls do not look up a container first, so their error speaks of a layer, image
  // or container.
  EXPECT_THAT(service_.GetContainerMetadata("nobody"),
              ErrorMessage("identifier is not a layer, image, or container"));
  EXPECT_THAT(service_.SetContainerMetadata("nobody", {}), ErrorIs(::storage::ErrNotAnyKind));

  // Other lookup failures pass through untranslated.
  failing_->fail = [](std::string_view op, const std::string&) -> std::optional<base::Error> {
    // The wrapper passes the name of the store call; returning nothing lets the call through.
    if (op == "Container") return base::Error::New("injected");
    return std::nullopt;
  };
  using Lookup = base::Result<std::string> (runtimeService::*)(const std::string&);
  // The three methods share one signature and can run in a loop; RemovePodSandbox returns no
  // string and is checked by itself. No container x is needed, since the lookup fails first.
  for (Lookup op : {&runtimeService::StartContainer, &runtimeService::GetWorkDir,
                    &runtimeService::GetRunDir}) {
    EXPECT_THAT((service_.*op)("x"), ErrorMessage("injected"));
  }
  EXPECT_THAT(service_.RemovePodSandbox("x"), ErrorMessage("injected"));
}

// The container is made straight through the store with empty metadata, which the service itself
// would not write.
TEST_F(RuntimeServiceTest, EmptyMetadataText) {
  ::storage::Container bare =
      store_->store()->CreateContainer("", {"bare"}, web_.ID, "", "", nullptr).value();
  EXPECT_THAT(service_.GetContainerMetadata("bare"),
              ErrorMessage("unexpected end of JSON input"));
  // Decoding comes before mounting, so this fails without a mount and runs without root.
  EXPECT_THAT(service_.StartContainer(bare.ID), ErrorMessage("unexpected end of JSON input"));
  ASSERT_OK(service_.DeleteContainer(bare.ID));
}

// Fails, in turn, three of the store calls that follow the creation of the container, and expects
// the clean-up to remove it.
TEST_F(RuntimeServiceTest, FailureAfterTheContainerExistsLeavesNone) {
  for (const char* op : {"SetNames", "ContainerDirectory", "ContainerRunDirectory"}) {
    SCOPED_TRACE(op);
    // Captures op by value, so the function keeps its own pointer to the name for the round.
    failing_->fail = [op](std::string_view called,
                          const std::string&) -> std::optional<base::Error> {
      if (called == op) return base::Error::New("injected");
      return std::nullopt;
    };
    // Each round uses the same ID and names again, so a container left over from the round before
    // would get in the way. The injected error must come back, not something from the clean-up.
    EXPECT_THAT(service_.CreatePodSandbox(nullptr, "pod", std::string(64, 'c'), "localhost/web:1",
                                          "", "infra", "", "", "", 0, nullptr),
                ErrorMessage("injected"));
    EXPECT_THAT(ContainerIDs(), ::testing::IsEmpty());
    // Its layer went with it.
    EXPECT_THAT(store_->store()->Layer("infra-layer"), ErrorIs(::storage::ErrLayerNotKnown));
  }
  // The function of the last round is still set and would make the next creation fail at the run
  // directory.
  failing_->fail = nullptr;
  // A store refusal of the container itself is returned as it is.
  ASSERT_OK(service_.CreateContainer(nullptr, "pod", "p", "localhost/web:1", "", "web", "", "", 0,
                                     "", nullptr));
  // The store draws a new ID each time, so the name web is what collides.
  EXPECT_THAT(service_.CreateContainer(nullptr, "pod", "p", "localhost/web:1", "", "web", "", "",
                                       0, "", nullptr),
              ErrorIs(::storage::ErrNameInUse));
}

TEST_F(RuntimeServiceTest, TheMissingPauseImageIsPulled) {
  StartRegistry();
  // A failed assertion in StartRegistry returns from that function alone, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  // The push already made requests, so later counts are compared with this baseline and not with
  // zero.
  const size_t seeded = registry_->Requests().size();

  // Another missing image is not pulled, even one on the same registry.
  const std::string other = registry_->host() + "/pause:3.2";
  // The same repository with tag 3.2: the comparison covers the whole name, so this is reported as
  // missing.
  EXPECT_THAT(service_.CreateContainer(&sys_, "pod", "p", other, "", "c", "", "", 0, "", &options_),
              ErrorMessage("image \"" + other + "\" not present in image store"));
  // An unchanged count shows that the registry was not even asked.
  EXPECT_EQ(registry_->Requests().size(), seeded);

  // sys_ supplies the signature policy and options_ the source context for the pull.
  auto pod = service_.CreatePodSandbox(&sys_, "pod", std::string(64, 'd'), pause_, "", "infra", "",
                                       "", "", 0, &options_);
  ASSERT_THAT(pod, IsOk());
  EXPECT_GT(registry_->Requests().size(), seeded);
  ::storage::Image pulled = store_->store()->Image(pause_).value();
  // The container and its record must both carry the ID of the image that was pulled, not of the
  // one first looked for.
  EXPECT_EQ(store_->store()->Container(pod->ID).value().ImageID, pulled.ID);
  EXPECT_EQ(service_.GetContainerMetadata(pod->ID).value().ImageID, pulled.ID);
  // The caller's options keep verification on.
  EXPECT_FALSE(options_.SourceCtx->DockerInsecureSkipTLSVerify);

  // Present now: used without another pull.
  const size_t after = registry_->Requests().size();
  ASSERT_OK(service_.CreateContainer(&sys_, "pod", pod->ID, pause_, "", "second", "", "", 0, "",
                                     &options_));
  // The image was found locally this time, so the registry saw no further request.
  EXPECT_EQ(registry_->Requests().size(), after);

  // A pull that fails ends the creation with its error.
  store_->store()->DeleteContainer("second").value();
  store_->store()->DeleteContainer(pod->ID).value();
  // The image has to be missing again for a second pull, and the containers made from it are
  // deleted first.
  ASSERT_OK(store_->store()->DeleteImage(pulled.ID, true));
  // Points at a policy file that does not exist, so the pull fails with ENOENT before any
  // container is made.
  image::types::SystemContext no_policy{.SignaturePolicyPath = env_->Join("absent.json")};
  EXPECT_THAT(service_.CreatePodSandbox(&no_policy, "pod", std::string(64, 'd'), pause_, "",
                                        "infra", "", "", "", 0, &options_),
              testing_support::ErrnoIs(ENOENT));
  EXPECT_THAT(ContainerIDs(), ::testing::IsEmpty());
}

// Repeats the setup on the overlay driver, where starting a container really mounts its layer.
class RuntimeServiceOverlayTest : public RuntimeServiceTest {
 protected:
  // The skip returns before Open, so without root no store is opened.
  void SetUp() override {
    if (!testing_support::IsRoot()) GTEST_SKIP() << "overlay mounts need root";
    Open("overlay");
  }
};

TEST_F(RuntimeServiceOverlayTest, StartAndStopContainer) {
  auto web = service_.CreateContainer(nullptr, "pod", "p", "localhost/web:1", "", "web", "", "", 0,
                                      "", nullptr);
  ASSERT_THAT(web, IsOk());
  // The first mount. Reading the hostname file through the returned path shows that the image's
  // content is visible there.
  auto mount_point = service_.StartContainer("web");
  ASSERT_THAT(mount_point, IsOk());
  EXPECT_THAT(base::ReadFile(base::JoinPath(*mount_point, "etc/hostname")),
              IsOkAndHolds(std::string("web\n")));
  // Each start mounts once more, each stop unmounts once.
  EXPECT_THAT(service_.StartContainer(web->ID), IsOkAndHolds(*mount_point));
  // The second start brought the mounts to two. This stop leaves one, so the file can still be
  // read.
  ASSERT_OK(service_.StopContainer("web"));
  EXPECT_THAT(base::ReadFile(base::JoinPath(*mount_point, "etc/hostname")), IsOk());
  // The last mount goes, and the same path then gives ENOENT.
  ASSERT_OK(service_.StopContainer("web"));
  EXPECT_THAT(base::ReadFile(base::JoinPath(*mount_point, "etc/hostname")),
              testing_support::ErrnoIs(ENOENT));
  ASSERT_OK(service_.DeleteContainer("web"));
}

}  // namespace
}  // namespace pkg::storage
