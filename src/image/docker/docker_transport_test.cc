/*
 * Checks how the docker transport turns "//name" text into references and prints them back. The
 * table tests send each input through parsing, compare the text forms of the result, then parse
 * the printed form again and clone it, so that a change in normalisation shows up in several
 * places at once. Failures are compared by their exact message, or by error identity in the case
 * of an empty name. The last test skips the text parser and hands named references straight to
 * NewReference, which applies the tag and digest rule itself.
 */
#include "image/docker/docker_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/docker/reference/reference.h"
#include "testing/matchers.h"

namespace image::docker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

constexpr char kDigest[] = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The cast to a reference throws std::bad_cast for another type, so a wrong reference kind fails
// the test instead of being read as a docker one.
const dockerReference& AsDocker(const types::ImageReference& r) {
  return dynamic_cast<const dockerReference&>(r);
}

TEST(DockerTransportTest, NameAndScopes) {
  const dockerTransport& t = DockerTransportInstance();
  EXPECT_EQ(t.Name(), "docker");
  EXPECT_EQ(&t, &DockerTransportInstance());
  // Even text that is no reference, such as "@@ ::", must be accepted, so the scope check of this
  // transport rejects none of these.
  for (std::string scope : {"", "docker.io", "docker.io/library/busybox:latest", "*", "@@ ::"}) {
    SCOPED_TRACE(scope);
    EXPECT_THAT(t.ValidatePolicyConfigurationScope(scope), IsOk());
  }
}

TEST(DockerTransportTest, ParsedReferences) {
  struct Case {
    std::string input;
    std::string full;    // DockerReference()->String()
    std::string within;  // StringWithinTransport()
    std::string tag_or_digest;
    std::string identity;
    std::vector<std::string> namespaces;
  };
  // The first case gains a domain, "library/" and ":latest" in its full form but only the tag in
  // its short form. In the third, index.docker.io becomes docker.io and then vanishes from the
  // short form. A host with a port stays in both. Namespaces run from the full repository down to
  // the bare host.
  const Case cases[] = {
      {"//busybox",
       "docker.io/library/busybox:latest",
       "//busybox:latest",
       "latest",
       "docker.io/library/busybox:latest",
       {"docker.io/library/busybox", "docker.io/library", "docker.io"}},
      {"//127.0.0.1:5000/ns/app:v1",
       "127.0.0.1:5000/ns/app:v1",
       "//127.0.0.1:5000/ns/app:v1",
       "v1",
       "127.0.0.1:5000/ns/app:v1",
       {"127.0.0.1:5000/ns/app", "127.0.0.1:5000/ns", "127.0.0.1:5000"}},
      {std::string("//index.docker.io/team/app@") + kDigest,
       std::string("docker.io/team/app@") + kDigest,
       std::string("//team/app@") + kDigest,
       kDigest,
       std::string("docker.io/team/app@") + kDigest,
       {"docker.io/team/app", "docker.io/team", "docker.io"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = DockerTransportInstance().ParseReference(c.input);
    ASSERT_THAT(parsed, IsOk());
    const types::ImageReference& ref = **parsed;
    EXPECT_EQ(&ref.Transport(), &DockerTransportInstance());
    EXPECT_EQ(ref.DockerReference()->String(), c.full);
    EXPECT_EQ(ref.StringWithinTransport(), c.within);
    EXPECT_EQ(AsDocker(ref).tagOrDigest().value(), c.tag_or_digest);
    EXPECT_EQ(ref.PolicyConfigurationIdentity(), c.identity);
    EXPECT_THAT(ref.PolicyConfigurationNamespaces(), ElementsAreArray(c.namespaces));
    // A digest keeps no tag; the text round-trips.
    EXPECT_EQ(reference::AsTagged(ref.DockerReference()) == nullptr,
              c.tag_or_digest.starts_with("sha256:"));
    // The printed form already carries its tag or digest, so the second parse has to give the same
    // full name.
    auto again = ParseReference(ref.StringWithinTransport());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ((*again)->DockerReference()->String(), c.full);
    auto clone = ref.Clone();
    EXPECT_EQ(clone->StringWithinTransport(), c.within);
    EXPECT_EQ(clone->DockerReference(), ref.DockerReference());
  }
}

TEST(DockerTransportTest, ParseFailures) {
  struct Case {
    std::string input, message;
  };
  // The input is put into the message unquoted, which is why the empty input leaves two spaces in
  // a row.
  const Case cases[] = {
      {"busybox", "docker: image reference busybox does not start with //"},
      {"/busybox", "docker: image reference /busybox does not start with //"},
      {"", "docker: image reference  does not start with //"},
      {std::string("//busybox:latest@") + kDigest,
       "Docker references with both a tag and digest are currently not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_THAT(ParseReference(c.input), ErrorMessage(c.message));
  }
  // Name errors come through as they are.
  EXPECT_THAT(ParseReference("//UPPER/x"),
              ErrorMessage("invalid reference format: repository name must be lowercase"));
  // Nothing is left after the slashes, so the name parser sees an empty name; the error is matched
  // by identity, not text.
  EXPECT_THAT(ParseReference("//"), ErrorIs(reference::ErrReferenceInvalidFormat));
}

TEST(DockerTransportTest, NewReferenceNeedsExactlyOneOfTagAndDigest) {
  // Parsing a name adds no tag by itself, whereas "//busybox" in the table above ends up with
  // "latest".
  auto bare = reference::ParseNormalizedNamed("busybox").value();
  EXPECT_THAT(NewReference(bare),
              ErrorMessage("Docker reference busybox has neither a tag nor a digest"));
  // The name parser accepts a tag together with a digest, so the rejection below comes from
  // NewReference.
  auto both = reference::ParseNormalizedNamed(std::string("quay.io/a/b:1@") + kDigest).value();
  EXPECT_THAT(NewReference(both),
              ErrorMessage("Docker references with both a tag and digest are currently not "
                           "supported"));
  auto tagged = reference::ParseNormalizedNamed("quay.io/a/b:1").value();
  auto ref = NewReference(tagged);
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ((*ref)->DockerReference(), tagged);
  EXPECT_EQ((*ref)->StringWithinTransport(), "//quay.io/a/b:1");
}

}  // namespace
}  // namespace image::docker
