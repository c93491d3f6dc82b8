/*
 * These tests parse a reference, then check the most specific policy scope and the list of wider
 * scopes built from it. The cases cover a tag, a digest, a domain with a port and a deep path, and
 * the second test covers the two shapes that have no identity.
 */
#include "image/docker/policyconfiguration/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace image::docker::policyconfiguration {
namespace {

using testing_support::ErrorMessage;
using testing_support::IsOk;

// 64 hexadecimal digits are the length of a SHA-256 sum, so the parser accepts this as a digest.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// Short names gain their default domain and "library/" here, which is why the expected scopes hold
// the full name.
reference::NamedPtr Normalized(const std::string& s) {
  auto r = reference::ParseNormalizedNamed(s);
  EXPECT_THAT(r, IsOk());
  return *r;
}

TEST(PolicyConfigurationTest, IdentityAndNamespaces) {
  struct Case {
    std::string input;
    std::string identity;
    std::vector<std::string> namespaces;
  };
  const Case cases[] = {
      {"busybox:latest",
       "docker.io/library/busybox:latest",
       {"docker.io/library/busybox", "docker.io/library", "docker.io"}},
      {"example.com/ns/repo@" + kDigest,
       "example.com/ns/repo@" + kDigest,
       {"example.com/ns/repo", "example.com/ns", "example.com"}},
      {"localhost:5000/a/b:1",
       "localhost:5000/a/b:1",
       {"localhost:5000/a/b", "localhost:5000/a", "localhost:5000"}},
      {"reg.example/a/b/c/d:tag",
       "reg.example/a/b/c/d:tag",
       {"reg.example/a/b/c/d", "reg.example/a/b/c", "reg.example/a/b", "reg.example/a",
        "reg.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto ref = Normalized(c.input);
    EXPECT_THAT(DockerReferenceIdentity(*ref), testing_support::IsOkAndHolds(c.identity));
    EXPECT_EQ(DockerReferenceNamespaces(*ref), c.namespaces);
  }
}

TEST(PolicyConfigurationTest, IdentityNeedsExactlyOneOfTagAndDigest) {
  // The parser accepts a tag together with a digest, so the refusal comes from
  // DockerReferenceIdentity. Its message uses the familiar form, without "docker.io/library/".
  auto both = Normalized("busybox:latest@" + kDigest);
  EXPECT_THAT(DockerReferenceIdentity(*both),
              ErrorMessage("Unexpected Docker reference busybox:latest@" + kDigest +
                           " with both a name and a digest"));
  // Parsing adds no "latest", so this reference really has neither part.
  auto neither = Normalized("example.com/busybox");
  EXPECT_THAT(DockerReferenceIdentity(*neither),
              ErrorMessage("Internal inconsistency: Docker reference example.com/busybox with "
                           "neither a tag nor a digest"));
  // The namespaces never fail.
  EXPECT_EQ(DockerReferenceNamespaces(*neither),
            (std::vector<std::string>{"example.com/busybox", "example.com"}));
}

}  // namespace
}  // namespace image::docker::policyconfiguration
