/*
 * Pins down how tessal references are parsed, printed and refused, and which policy scopes are
 * accepted. The parsing tests run tables of texts through ParseReference, comparing either the
 * parts and the round trip or the error text. The policy tests tie the two halves together by
 * feeding what a reference reports back into the transport's scope check. No test here opens an
 * image source or destination, so no registry or cluster is needed.
 */
#include "image/velkara/velkara.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/transports/transports.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::velkara {
namespace {

using ::testing::ElementsAre;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// A cast to a reference type throws std::bad_cast when the object is of another type, so a wrong
// type cannot pass unnoticed.
const velkaraReference& AsVelkara(const types::ImageReference& r) {
  return dynamic_cast<const velkaraReference&>(r);
}

TEST(VelkaraTransportTest, NameAndRegistration) {
  EXPECT_EQ(Transport().Name(), "tessal");
  // Registration has to come before the lookup below, which finds transports by name.
  RegisterTransport();
  // Compares addresses: the registry must hand out the process-wide object and not a copy.
  EXPECT_EQ(transports::Get("tessal"), &Transport());
}

TEST(VelkaraReferenceTest, ParsesHostNamespaceStreamAndTag) {
  struct Case {
    std::string text;
    std::string domain, ns, stream, tag;
  };
  // In the first three rows a port, a dot or the word "localhost" marks the first component as a
  // domain. The third row also shows that dots and dashes are allowed inside the namespace, stream
  // and tag. The last row passes the two-component check only because normalising adds "library".
  const Case cases[] = {
      {"registry.example:5000/ns/stream:prod", "registry.example:5000", "ns", "stream", "prod"},
      {"localhost/ns/stream:prod", "localhost", "ns", "stream", "prod"},
      {"127.0.0.1:5000/team-a/app.web:v1.2", "127.0.0.1:5000", "team-a", "app.web", "v1.2"},
      // A first component that is no domain lands on the default domain.
      {"ns/stream:prod", "docker.io", "ns", "stream", "prod"},
      {"stream:prod", "docker.io", "library", "stream", "prod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = ParseReference(c.text);
    // ASSERT leaves the whole test on failure, which keeps the dereferences below from touching a
    // result that holds an error.
    ASSERT_THAT(ref, IsOk());
    const velkaraReference& v = AsVelkara(**ref);
    EXPECT_EQ(docker::reference::Domain(v.dockerReference()), c.domain);
    EXPECT_EQ(v.namespaceName(), c.ns);
    EXPECT_EQ(v.stream(), c.stream);
    EXPECT_EQ(v.dockerReference().Tag(), c.tag);
    EXPECT_EQ(&(*ref)->Transport(), &Transport());
    // The text comes back in its short form and parses to the same.
    EXPECT_EQ((*ref)->StringWithinTransport(), c.text);
    auto again = Transport().ParseReference((*ref)->StringWithinTransport());
    ASSERT_THAT(again, IsOk());
    // The short forms could agree while the full names differ, so the complete normalised names
    // are compared, default domain included.
    EXPECT_EQ((*again)->DockerReference()->String(), (*ref)->DockerReference()->String());
    auto clone = (*ref)->Clone();
    EXPECT_EQ(clone->StringWithinTransport(), c.text);
  }
}

TEST(VelkaraReferenceTest, RefusesNamesThatAreNotHostNamespaceStreamTag) {
  const std::string digest =
      "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string format = "expected format: 'hostname/namespace/stream:tag'";
  struct Case {
    std::string text;
    std::string message;
  };
  // The rows cover three stages of refusal. Without a tag, ParseReference answers with no colon
  // after "reference"; a wrong component count or a digest beside a tag is refused by
  // newReference, whose message has that colon; a malformed name fails in the parser, and its text
  // is quoted and followed by the cause.
  const Case cases[] = {
      // No default tag is supplied.
      {"reg.example/ns/stream", "invalid image reference reg.example/ns/stream, " + format},
      {"reg.example/ns/stream@" + digest,
       "invalid image reference reg.example/ns/stream@" + digest + ", " + format},
      {"reg.example/stream:prod", "invalid image reference: reg.example/stream:prod, " + format},
      {"reg.example/a/b/c:prod", "invalid image reference: reg.example/a/b/c:prod, " + format},
      {"reg.example/ns/stream:prod@" + digest,
       "invalid image reference: reg.example/ns/stream:prod@" + digest + ", " + format},
      {"reg.example/NS/stream:prod",
       "failed to parse image reference \"reg.example/NS/stream:prod\": invalid reference "
       "format: repository name must be lowercase"},
      {"reg.example/ns/stream:bad tag",
       "failed to parse image reference \"reg.example/ns/stream:bad tag\": invalid reference "
       "format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ParseReference(c.text), ErrorMessage(c.message));
  }
  // The parse error stays the cause.
  auto bad = ParseReference("reg.example/ns/stream:bad tag");
  // Stops here if parsing succeeded, as there would be no error to inspect.
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(docker::reference::ErrReferenceInvalidFormat));
}

TEST(VelkaraReferenceTest, PolicyIdentityAndNamespaces) {
  auto ref = ParseReference("reg.example:5000/ns/stream:prod");
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ((*ref)->PolicyConfigurationIdentity(), "reg.example:5000/ns/stream:prod");
  // ElementsAre also checks the order, from the most specific scope to the bare host. The tag
  // appears only in the identity.
  EXPECT_THAT((*ref)->PolicyConfigurationNamespaces(),
              ElementsAre("reg.example:5000/ns/stream", "reg.example:5000/ns", "reg.example:5000"));
  // Every one of them is a valid scope.
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope((*ref)->PolicyConfigurationIdentity()),
              IsOk());
  for (const std::string& ns : (*ref)->PolicyConfigurationNamespaces()) {
    EXPECT_THAT(Transport().ValidatePolicyConfigurationScope(ns), IsOk());
  }
}

TEST(VelkaraTransportTest, ValidatesPolicyScopes) {
  // The parts may be empty: "/ns" has an empty host and "reg.example/ns/stream:" an empty tag, and
  // both pass because the pattern sets no minimum length.
  const char* valid[] = {"reg.example",           "reg.example:5000",        "reg.example/ns",
                         "reg.example/ns/stream", "reg.example/ns/stream:prod", "/ns",
                         "reg.example/ns/stream:"};
  for (const char* scope : valid) {
    SCOPED_TRACE(scope);
    EXPECT_THAT(Transport().ValidatePolicyConfigurationScope(scope), IsOk());
  }
  // In turn: text after the tag, a colon in the namespace, a fourth component, a second colon in
  // the tag, and a tag with no stream before it.
  const char* invalid[] = {"reg.example/ns/stream:prod/x", "reg.example/ns:x/stream",
                           "reg.example/ns/stream/x", "reg.example/ns/stream:a:b",
                           "reg.example/ns:prod"};
  for (const char* scope : invalid) {
    SCOPED_TRACE(scope);
    EXPECT_THAT(Transport().ValidatePolicyConfigurationScope(scope),
                ErrorMessage(std::string("Invalid scope name ") + scope));
  }
}

TEST(VelkaraReferenceTest, DeleteImageIsRefusedWithoutReadingAnything) {
  // A configuration that would fail to load proves that none is read.
  auto dir = base::TempDir::Make().value();
  // The unclosed bracket makes this file invalid YAML.
  ASSERT_THAT(base::WriteFile(dir.Join("config"), "clusters: [oops"), IsOk());
  testing_support::ScopedEnv kubeconfig("KUBECONFIG", dir.Join("config"));
  auto ref = ParseReference("reg.example/ns/stream:prod");
  ASSERT_THAT(ref, IsOk());
  // A null context is fine here because DeleteImage ignores its argument.
  EXPECT_THAT((*ref)->DeleteImage(nullptr),
              ErrorMessage("Deleting images not implemented for tessal: images"));
}

}  // namespace
}  // namespace image::velkara
