/*
 * Checks name parsing against the real registry: which transport a name resolves to, how much of
 * the name that transport receives, and whether a failure comes from the parser or from the
 * transport. The suite setup registers the transports before the first test, and the tests share
 * that one registry. One test adds a fake transport under a name of its own.
 */
#include "image/transports/alltransports/alltransports.h"

#include <gtest/gtest.h>

#include "image/docker/docker_transport.h"
#include "image/storage/storage_transport.h"
#include "image/transports/transports.h"
#include "testing/fake_transport.h"
#include "testing/matchers.h"

namespace image::transports::alltransports {
namespace {

using testing_support::ErrorMessage;
using testing_support::FakeTransport;
using testing_support::IsOk;

// Every transport of the system.
class ParseImageNameTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterAllTransports();
    RegisterAllTransports();  // later calls do nothing
  }
};

TEST_F(ParseImageNameTest, ResolvesThroughTheRegistry) {
  struct Case {
    std::string name, transport, within;
  };
  const Case cases[] = {
      {"docker://busybox:latest", "docker", "//busybox:latest"},
      {"dir:/tmp/x", "dir", "/tmp/x"},
      {"tessal:reg.example:5000/ns/stream:prod", "tessal", "reg.example:5000/ns/stream:prod"},
      {"docker-archive:/tmp/a.tar:docker.io/library/busybox:latest", "docker-archive",
       "/tmp/a.tar:docker.io/library/busybox:latest"},
      {"docker-daemon:busybox:1", "docker-daemon", "busybox:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = ParseImageName(c.name);
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ((*ref)->Transport().Name(), c.transport);
    // Compares addresses: the reference has to lead back to the registered object itself, not
    // merely to one of the same name.
    EXPECT_EQ(&(*ref)->Transport(), Get(c.transport));
    EXPECT_EQ((*ref)->StringWithinTransport(), c.within);
    // The round trip: transport name, colon and inner text together give the parsed name again.
    EXPECT_EQ(ImageName(**ref), c.name);
  }
}

TEST_F(ParseImageNameTest, HandsTheWholeRestToTheTransport) {
  // Never deleted, so it stays valid for the registry after this test has ended.
  static const auto* rec = new FakeTransport("rec-test");
  Register(*rec);
  // An empty rest is handed on as well, and "a:b:c" shows that only the first colon splits.
  for (std::string rest : {"", "a:b:c", ":", "//x@sha256:0"}) {
    SCOPED_TRACE(rest);
    auto ref = ParseImageName("rec-test:" + rest);
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ((*ref)->StringWithinTransport(), rest);
  }
}

TEST_F(ParseImageNameTest, Failures) {
  struct Case {
    std::string name, message;
  };
  // The first two names have no colon. ":busybox" has one at position 0, so its transport name is
  // empty and the lookup fails. From "ostree:anything" on, the lookup succeeds and the message is
  // the transport's own.
  const Case cases[] = {
      {"busybox", "Invalid image name \"busybox\", expected colon-separated transport:reference"},
      {"", "Invalid image name \"\", expected colon-separated transport:reference"},
      {":busybox", "Invalid image name \":busybox\", unknown transport \"\""},
      {"Docker:busybox", "Invalid image name \"Docker:busybox\", unknown transport \"Docker\""},
      {"nope://x:y", "Invalid image name \"nope://x:y\", unknown transport \"nope\""},
      {"ostree:anything", "The transport \"ostree:\" is not supported in this build"},
      {"ostree:", "The transport \"ostree:\" is not supported in this build"},
      {"docker:busybox", "docker: image reference busybox does not start with //"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ParseImageName(c.name), ErrorMessage(c.message));
  }
}

TEST_F(ParseImageNameTest, DockerIsTheRegistryTransport) {
  EXPECT_EQ(Get("docker"), &docker::DockerTransportInstance());
  auto ref = ParseImageName("docker://127.0.0.1:5000/ns/app@sha256:"
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ((*ref)->PolicyConfigurationIdentity(),
            "127.0.0.1:5000/ns/app@sha256:"
            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

TEST_F(ParseImageNameTest, StoreTransportIsRegistered) {
  EXPECT_EQ(Get("containers-storage"), &storage::StoreTransportInstance());
  // Refused by the store transport itself, before any store is opened.
  EXPECT_THAT(ParseImageName("containers-storage:[@/x]busybox"),
              testing_support::ErrorIs(storage::ErrBadStoreReference));
  // The text after "@" is the graph root, and "relative" does not start with a slash.
  EXPECT_THAT(ParseImageName("containers-storage:[vfs@relative]busybox"),
              testing_support::ErrorIs(storage::ErrRootNotAbsolute));
}

TEST_F(ParseImageNameTest, FileTransportsAreRegistered) {
  for (const char* name : {"dir", "oci", "oci-archive"}) {
    SCOPED_TRACE(name);
    const types::ImageTransport* t = Get(name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Name(), name);
    // Guards against a test double standing in the registry under a real name.
    EXPECT_EQ(dynamic_cast<const FakeTransport*>(t), nullptr);
  }
  auto ref = ParseImageName("oci:/tmp/layout:app");
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ((*ref)->StringWithinTransport(), "/tmp/layout:app");
}

TEST_F(ParseImageNameTest, OstreeIsRegisteredAsAStub) {
  const types::ImageTransport* t = Get("ostree");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "ostree");
  // The stub refuses to parse references but accepts a policy scope, which is what lets policy
  // files naming it load.
  EXPECT_THAT(t->ValidatePolicyConfigurationScope("/any/scope"), IsOk());
}

}  // namespace
}  // namespace image::transports::alltransports
