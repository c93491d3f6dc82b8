/*
 * Tests policy evaluation from the JSON text to the verdict. Reference matching, the choice of a
 * policy scope and the states of the context are checked with fake images, and signedBy with keys
 * and signatures made by real GnuPG. Tests typically load a policy through Context, build an image
 * with MakeImage and compare the result or the error message. The fake transport is registered
 * once and shared by the whole process, while each signedBy test gets its own GnuPG home and key
 * from SetUp.
 */
#include "image/signature/policy_eval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/temp.h"
#include "image/docker/reference/reference.h"
#include "image/signature/errors.h"
#include "image/signature/mechanism.h"
#include "image/signature/policy_config.h"
#include "image/transports/transports.h"
#include "testing/fake_image.h"
#include "testing/fake_transport.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

namespace reference = docker::reference;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::FakePolicyNames;
using testing_support::FakeReference;
using testing_support::FakeTransport;
using testing_support::FakeUnparsedImage;
using testing_support::IsOk;

// The static makes registration happen once, on the first call, whichever test runs first. The
// object is deliberately left allocated, so references and the registry can point at it until the
// process ends.
const FakeTransport& EvalTransport() {
  static const FakeTransport* t = [] {
    auto* t = new FakeTransport("fake-eval");
    image::transports::Register(*t);
    return t;
  }();
  return *t;
}

// The parse result is dereferenced unchecked, so pass only names that are known to parse. Short
// names are normalised: "busybox:latest" becomes docker.io/library/busybox:latest.
reference::NamedPtr Named(std::string_view s) { return *reference::ParseNormalizedNamed(s); }

// An image of the fake transport with the given registry name (none when
// empty).
std::unique_ptr<FakeUnparsedImage> MakeImage(std::string_view docker_ref, std::string manifest,
                                             std::vector<std::string> sigs = {},
                                             FakePolicyNames names = {}) {
  // An empty docker_ref leaves names as the caller gave it, so by default the image has no
  // registry name at all.
  if (!docker_ref.empty()) names.docker_reference = Named(docker_ref);
  // The text "img" is what makes this image appear as fake-eval:img in the messages and logs
  // checked below.
  return std::make_unique<FakeUnparsedImage>(
      std::make_unique<FakeReference>(EvalTransport(), "img", std::move(names)),
      std::move(manifest), std::move(sigs));
}

// A function that returns a value cannot use ASSERT, so a policy that does not parse is recorded
// as a failure together with its JSON, and an empty policy is returned to spare the callers a null
// pointer.
std::shared_ptr<const Policy> Load(const std::string& json) {
  base::Result<std::unique_ptr<Policy>> p = NewPolicyFromBytes(json);
  EXPECT_THAT(p, IsOk()) << json;
  if (!p.ok()) return std::make_shared<Policy>();
  return std::shared_ptr<const Policy>(std::move(*p));
}

// Every call gives a new context in the Ready state, so tests that use this helper twice share no
// state between the two.
std::unique_ptr<PolicyContext> Context(const std::string& json) {
  return *NewPolicyContext(Load(json));
}

// Tells a refusal by policy from other failures, such as an unreadable key file or a signature
// that does not verify; As gives null for an error of another kind.
bool IsPolicyRequirementError(const base::Error& e) {
  return e.As<PolicyRequirementError>() != nullptr;
}

// ---- reference matches ----

TEST(PolicyReferenceMatchTest, EveryKindAgainstEveryShapeOfName) {
  // 64 hex digits are the length of a SHA-256 digest, so both strings parse as digests while
  // naming different content.
  const std::string d = "sha256:" + std::string(64, 'a');
  const std::string other_d = "sha256:" + std::string(64, 'b');
  struct Case {
    std::string match;      // the match object
    std::string image_ref;  // the image's registry name; "" for none
    std::string signed_ref;
    bool want;
  };
  const std::string exact = R"({"type":"matchExact"})";
  const std::string rdoe = R"({"type":"matchRepoDigestOrExact"})";
  const std::string repo = R"({"type":"matchRepository"})";
  const std::string exact_ref = R"({"type":"exactReference","dockerReference":"busybox:1"})";
  // The tag 9 plays no part in the match: the signed names busybox:anything and plain busybox are
  // both accepted below, and only another repository is refused.
  const std::string exact_repo = R"({"type":"exactRepository","dockerRepository":"busybox:9"})";
  // The matchRepoDigestOrExact rows show where its two halves meet. An image name with a tag, even
  // when a digest follows it, needs the same name in the signature, so repo:tag@d refuses
  // repo:other. An image name with a digest alone takes any tag or digest of the same repository,
  // so repo@d accepts repo:anytag, but a signed name with neither is refused. An image name with
  // neither tag nor digest matches nothing under this rule.
  const Case cases[] = {
      {exact, "example.com/ns/repo:tag", "example.com/ns/repo:tag", true},
      {exact, "example.com/ns/repo:tag", "example.com/ns/repo:other", false},
      {exact, "example.com/ns/repo:tag", "example.com/ns/repo", false},
      {exact, "example.com/ns/repo", "example.com/ns/repo", false},  // name only never matches
      {exact, "example.com/ns/repo@" + d, "example.com/ns/repo@" + d, true},
      {exact, "busybox:latest", "docker.io/library/busybox:latest", true},  // both normalised
      {exact, "", "example.com/ns/repo:tag", false},                        // no registry name
      {exact, "example.com/ns/repo:tag", "Not A Reference", false},
      {rdoe, "example.com/ns/repo:tag", "example.com/ns/repo:tag", true},
      {rdoe, "example.com/ns/repo:tag", "example.com/ns/repo:other", false},
      {rdoe, "example.com/ns/repo@" + d, "example.com/ns/repo:anytag", true},
      {rdoe, "example.com/ns/repo@" + d, "example.com/ns/repo@" + other_d,
       true},  // the digest rule checks it
      {rdoe, "example.com/ns/repo@" + d, "example.com/ns/other:anytag", false},
      {rdoe, "example.com/ns/repo@" + d, "example.com/ns/repo", false},  // the repository alone
      {rdoe, "example.com/ns/repo:tag@" + d, "example.com/ns/repo:tag@" + d, true},
      {rdoe, "example.com/ns/repo:tag@" + d, "example.com/ns/repo:other", false},
      {rdoe, "example.com/ns/repo", "example.com/ns/repo:latest", false},
      {rdoe, "", "example.com/ns/repo:tag", false},
      {repo, "example.com/ns/repo:tag", "example.com/ns/repo:other", true},
      {repo, "example.com/ns/repo:tag", "example.com/ns/repo", true},
      {repo, "example.com/ns/repo@" + d, "example.com/ns/repo:x", true},
      {repo, "example.com/ns/repo:tag", "example.com/ns/other:tag", false},
      {repo, "", "example.com/ns/repo:tag", false},
      {exact_ref, "", "docker.io/library/busybox:1", true},  // the policy's short name, normalised
      {exact_ref, "example.com/unrelated:x", "busybox:1", true},  // the image's name plays no part
      {exact_ref, "", "busybox:2", false},
      {exact_ref, "", "busybox", false},
      {exact_repo, "", "docker.io/library/busybox:anything", true},
      {exact_repo, "", "busybox", true},
      {exact_repo, "", "example.com/busybox:9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.match + " image " + c.image_ref + " signed " + c.signed_ref);
    std::unique_ptr<PolicyReferenceMatch> m =
        ASSERT_OK_AND_GET(newPolicyReferenceMatchFromJSON(c.match));
    // The manifest "{}" does not have the digest d, yet rows with d still match: the reference
    // match compares names only and leaves the content to the separate digest check.
    auto image = MakeImage(c.image_ref, "{}");
    // The answer is a plain bool, so a signed name that does not parse, such as "Not A Reference",
    // counts as no match and not as an error.
    EXPECT_EQ(m->matchesDockerReference(*image, c.signed_ref), c.want);
  }
}

// ---- the context ----

TEST(PolicyContextTest, RequirementsFollowIdentityThenNamespacesThenTransportThenDefault) {
  // All the requirement lists look alike on purpose, since the checks below compare addresses and
  // not contents. The scope "x" under the transport "other" would catch a lookup that ignores the
  // transport, because "x" is also used as an identity below.
  std::shared_ptr<const Policy> p = Load(R"({
    "default": [{"type":"reject"}],
    "transports": {
      "fake-eval": {
        "": [{"type":"reject"}],
        "id": [{"type":"reject"}],
        "ns/a": [{"type":"reject"}],
        "ns": [{"type":"reject"}]
      },
      "other": {"x": [{"type":"reject"}]}
    }})");
  auto pc = ASSERT_OK_AND_GET(NewPolicyContext(p));
  // The addresses can be compared only because the context works on this same Policy object and
  // not on a copy of it.
  const PolicyTransportScopes& scopes = p->Transports.at("fake-eval");
  // Builds a reference with a chosen identity and list of namespaces and no registry name, which
  // is all that the choice of scope needs here.
  auto ref = [](std::string id, std::vector<std::string> ns) {
    return FakeReference(EvalTransport(), "text",
                         FakePolicyNames{nullptr, std::move(id), std::move(ns)});
  };
  EXPECT_EQ(&pc->requirementsForImageRef(ref("id", {"ns/a", "ns"})), &scopes.at("id"));
  EXPECT_EQ(&pc->requirementsForImageRef(ref("x", {"ns/a", "ns"})), &scopes.at("ns/a"));
  // The order of the namespaces comes from the reference, not from their length: "nope" has no
  // scope, "ns" is found next, and the longer "ns/a" after it is not reached.
  EXPECT_EQ(&pc->requirementsForImageRef(ref("x", {"nope", "ns", "ns/a"})), &scopes.at("ns"));
  EXPECT_EQ(&pc->requirementsForImageRef(ref("x", {"nope"})), &scopes.at(""));
  // Scopes match exactly.
  EXPECT_EQ(&pc->requirementsForImageRef(ref("ID", {"NS"})), &scopes.at(""));

  // A transport section without a matching scope and without "" falls
  // back to the default.
  std::shared_ptr<const Policy> no_default_scope = Load(
      R"({"default":[{"type":"reject"}],"transports":{"fake-eval":{"id":[{"type":"reject"}]}}})");
  auto pc2 = ASSERT_OK_AND_GET(NewPolicyContext(no_default_scope));
  // With no namespaces and no scope for "x", the search ends at the default list of the policy
  // itself.
  EXPECT_EQ(&pc2->requirementsForImageRef(ref("x", {})), &no_default_scope->Default);
}

TEST(PolicyContextTest, RequirementsAreAskedInOrderUntilOneDenies) {
  auto image = MakeImage("", "{}");
  auto accept_then_reject =
      Context(R"({"default":[{"type":"insecureAcceptAnything"},{"type":"reject"}]})");
  // The first requirement accepts, but that only moves evaluation on to the second, whose denial
  // becomes the result. An image needs the consent of every requirement in the list, not of one.
  base::Result<> r = accept_then_reject->IsRunningImageAllowed(*image);
  EXPECT_THAT(r, ErrorMessage("Running image fake-eval:img is rejected by policy."));
  EXPECT_TRUE(!r.ok() && IsPolicyRequirementError(r.error()));

  // A signedBy after a reject is never asked: it would read the signatures.
  auto reject_first = Context(
      R"({"default":[{"type":"reject"},{"type":"signedBy","keyType":"GPGKeys","keyPath":"/nonexistent"}]})");
  EXPECT_THAT(reject_first->IsRunningImageAllowed(*image),
              ErrorMessage("Running image fake-eval:img is rejected by policy."));
  // The error message alone would not show that evaluation stopped at the reject; the count of
  // signature reads does.
  EXPECT_EQ(image->signature_reads(), 0);

  EXPECT_THAT(
      Context(R"({"default":[{"type":"insecureAcceptAnything"}]})")->IsRunningImageAllowed(*image),
      IsOk());
  // The requirement parses like any other and denies only when it is evaluated.
  auto base_layer = Context(
      R"({"default":[{"type":"signedBaseLayer","baseLayerIdentity":{"type":"matchExact"}}]})");
  r = base_layer->IsRunningImageAllowed(*image);
  EXPECT_THAT(r, ErrorMessage("signedBaseLayer not implemented yet!"));
  EXPECT_TRUE(!r.ok() && IsPolicyRequirementError(r.error()));
  // A denial must hand the context back in the Ready state, or it could be used for one image
  // only.
  EXPECT_EQ(accept_then_reject->state(), policyContextState::Ready);
}

TEST(PolicyContextTest, StatesRefuseUseInTheWrongState) {
  auto image = MakeImage("", "{}");
  auto pc = Context(R"({"default":[{"type":"insecureAcceptAnything"}]})");
  EXPECT_EQ(pc->state(), policyContextState::Ready);
  // Plays the part of an evaluation in progress, so the refusals can be tested without a second
  // thread.
  ASSERT_OK(pc->changeState(policyContextState::Ready, policyContextState::InUse));
  EXPECT_THAT(pc->IsRunningImageAllowed(*image),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "InUse")"));
  EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "InUse")"));
  EXPECT_THAT(pc->Destroy(),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "InUse")"));
  // The three refused calls left the state alone. If one of them reset it to Ready, the evaluation
  // that holds the context would lose its protection.
  EXPECT_EQ(pc->state(), policyContextState::InUse);
  // Destroy is accepted only from Ready, so the pretended evaluation has to end first.
  ASSERT_OK(pc->changeState(policyContextState::InUse, policyContextState::Ready));

  EXPECT_THAT(pc->Destroy(), IsOk());
  EXPECT_EQ(pc->state(), policyContextState::Destroyed);
  EXPECT_THAT(pc->IsRunningImageAllowed(*image),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "Destroyed")"));
  // Destroyed is final: a second Destroy is an error and not a silent success.
  EXPECT_THAT(pc->Destroy(),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "Destroyed")"));
  EXPECT_EQ(pc->state(), policyContextState::Destroyed);
}

// A requirement that evaluates the same context again from inside.
class Reentrant final : public PolicyRequirement {
 public:
  // Takes the address of a pointer because the context is made from a policy that already holds
  // this requirement. The pointer is filled in later and must be set before the first evaluation.
  explicit Reentrant(PolicyContext** pc) : pc_(pc) {}
  std::string_view Type() const override { return "reentrant"; }
  base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const override {
    // Only the state check of the context stops this call; without it the two would call each
    // other without end.
    return (*pc_)->IsRunningImageAllowed(image);
  }
  SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                std::string_view) const override {
    base::Result<std::vector<Signature>> r = (*pc_)->GetSignaturesWithAcceptedAuthor(image);
    // Reads the error without testing r first, which relies on the nested call being refused.
    return {signatureAcceptanceResult::sarRejected, std::nullopt, r.error()};
  }

 private:
  PolicyContext** pc_;
};

TEST(PolicyContextTest, ANestedEvaluationIsRefused) {
  PolicyContext* self = nullptr;
  auto policy = std::make_shared<Policy>();
  // The order of the steps matters: the requirement keeps the address of self, the context is
  // built from the policy, and self is set before anything is evaluated.
  policy->Default.push_back(std::make_unique<Reentrant>(&self));
  auto pc = ASSERT_OK_AND_GET(NewPolicyContext(policy));
  self = pc.get();
  // One signature is needed, since with none the requirement would not be asked about an author
  // and the second check below would pass for the wrong reason.
  auto image = MakeImage("", "{}", {"sig"});
  EXPECT_THAT(pc->IsRunningImageAllowed(*image),
              ErrorMessage(R"("Invalid PolicyContext state, expected "Ready", found "InUse")"));
  // Here the refusal of the nested call counts as the rejection of one signature, so the outer
  // call succeeds with an empty list, unlike IsRunningImageAllowed above, which returns the error.
  EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image),
              testing_support::IsOkAndHolds(IsEmpty()));
  // The inner refusal must not disturb the outer evaluation, which still returns the context to
  // Ready when it ends.
  EXPECT_EQ(pc->state(), policyContextState::Ready);
}

TEST(PolicyContextTest, AcceptedAuthorsNeedAnExplicitAcceptance) {
  // The signatures can be plain text because none of the three kinds of requirement below looks at
  // their contents.
  auto image = MakeImage("example.com/a:b", "{}", {"sig one", "sig two"});
  for (const char* policy :
       {R"({"default":[{"type":"insecureAcceptAnything"}]})", R"({"default":[{"type":"reject"}]})",
        R"({"default":[{"type":"signedBaseLayer","baseLayerIdentity":{"type":"matchExact"}}]})"}) {
    SCOPED_TRACE(policy);
    // Neither an unknown result nor a rejection puts a signature in the list, and an empty list is
    // a success, not an error.
    EXPECT_THAT(Context(policy)->GetSignaturesWithAcceptedAuthor(*image),
                testing_support::IsOkAndHolds(IsEmpty()));
  }
  // Failing to read the signatures is an error of the whole call, kept apart from the empty list
  // that means none was accepted.
  image->FailSignatures(base::Error::New("cannot read signatures"));
  auto pc = Context(R"({"default":[{"type":"insecureAcceptAnything"}]})");
  EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image), ErrorMessage("cannot read signatures"));
  // The context is Ready again after the early return too, which the next call depends on.
  EXPECT_EQ(pc->state(), policyContextState::Ready);
  // insecureAcceptAnything never reads them to allow an image.
  EXPECT_THAT(pc->IsRunningImageAllowed(*image), IsOk());
}

// ---- signedBy with real GnuPG ----

class SignedByTest : public ::testing::Test {
 protected:
  // Signatures cover the digest of these exact bytes. Tests that need a changed manifest add one
  // space, which leaves the JSON equivalent but gives another digest.
  static constexpr std::string_view kManifest = R"({"schemaVersion":2,"config":{}})";
  static constexpr std::string_view kRef = "example.com/ns/repo:tag";

  // Each step needs the one before: the key is made in the home, its public part is exported, a
  // signer is opened on the same directory, and only then can the signature shared by the tests be
  // made. Verification does not use this home; it imports the keys named by the policy into a
  // temporary key ring.
  void SetUp() override {
    home_ = ASSERT_OK_AND_GET(testing_support::GpgHome::Make());
    key_ = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Signer <signer@example.com>"}));
    public_key_ = ASSERT_OK_AND_GET(home_.ExportPublicKey(key_.fingerprint));
    signer_ = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(home_.path()));
    good_sig_ = ASSERT_OK_AND_GET(Sign(kManifest, kRef, key_));
  }

  // The manifest, name and key are chosen separately from those of the image, so a test can make a
  // valid signature that is wrong in just one respect.
  base::Result<std::string> Sign(std::string_view manifest, std::string_view ref,
                                 const testing_support::GpgKey& key) {
    return SignDockerManifest(manifest, ref, *signer_, key.fingerprint);
  }

  // The keys may be any bytes, since they are put into the JSON as base64; tests also pass text
  // that is no key. The identity is raw JSON for the match object, and leaving it empty omits the
  // field, so the default identity rule applies.
  std::string PolicyFor(std::string_view keys, std::string identity = "") {
    std::string p = R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyData":")" +
                    base::EncodeBase64(keys) + "\"";
    if (!identity.empty()) p += R"(,"signedIdentity":)" + identity;
    return p + "}]}";
  }

  // Members are destroyed in reverse order, so signer_, which works in the directory of home_,
  // goes before it. Keep home_ declared first.
  testing_support::GpgHome home_;
  testing_support::GpgKey key_;
  std::string public_key_;
  std::unique_ptr<SigningMechanism> signer_;
  std::string good_sig_;
};

TEST_F(SignedByTest, AcceptsTheSignedImage) {
  auto pc = Context(PolicyFor(public_key_));
  auto image = MakeImage(kRef, std::string(kManifest), {good_sig_});
  EXPECT_THAT(pc->IsRunningImageAllowed(*image), IsOk());
  std::vector<Signature> accepted = ASSERT_OK_AND_GET(pc->GetSignaturesWithAcceptedAuthor(*image));
  // The accepted signature carries the digest and the name that were signed, and both are compared
  // here.
  EXPECT_THAT(accepted,
              ElementsAre(Signature{base::digest::FromBytes(kManifest), std::string(kRef)}));

  // From a key file too, read at evaluation time.
  base::TempDir dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "signedby-test-"));
  // The file holds the raw exported key, while keyData in the JSON holds the same bytes as base64.
  ASSERT_OK(base::WriteFile(dir.Join("key.gpg"), public_key_));
  auto from_file = Context(R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyPath":")" +
                           dir.Join("key.gpg") + R"("}]})");
  EXPECT_THAT(from_file->IsRunningImageAllowed(*image), IsOk());
  // The policy is already loaded, so removing the file shows that the key is read again at each
  // evaluation: the context that has just accepted the image now fails.
  ASSERT_EQ(::unlink(dir.Join("key.gpg").c_str()), 0);
  base::Result<> gone = from_file->IsRunningImageAllowed(*image);
  ASSERT_FALSE(gone.ok());
  // The kind of the error survives because a single rejection is returned as it is. With two or
  // more, the messages would be joined into a new policy requirement error.
  EXPECT_TRUE(gone.error().IsNotExist());
}

TEST_F(SignedByTest, AcceptsASignatureMadeByASigningSubkey) {
  // The policy names the primary key, but the signature comes from its subkey, so the fingerprints
  // differ. Acceptance depends on the lookup of signing subkeys in AcceptKeyIdentity.
  testing_support::GpgKey rsa = ASSERT_OK_AND_GET(home_.GenerateKey(
      {.uid = "Subkey <sub@example.com>", .algo = "rsa2048", .signing_subkey_algo = "rsa2048"}));
  std::string rsa_public = ASSERT_OK_AND_GET(home_.ExportPublicKey(rsa.fingerprint));
  std::string sig = ASSERT_OK_AND_GET(Sign(kManifest, kRef, rsa));
  auto image = MakeImage(kRef, std::string(kManifest), {sig});
  EXPECT_THAT(Context(PolicyFor(rsa_public))->IsRunningImageAllowed(*image), IsOk());
  // The subkey's key is still the one that must be accepted.
  base::Result<> other = Context(PolicyFor(public_key_))->IsRunningImageAllowed(*image);
  // The temporary key ring holds only the other key, so verification fails before any identity is
  // compared. That is why the message is about the signature and not about a key that is not
  // accepted.
  EXPECT_THAT(other, ErrorMessage(StartsWith("Invalid GPG signature: ")));
}

TEST_F(SignedByTest, RefusalsCarryTheirReasons) {
  // The foreign key lives in a home of its own, so that neither key ring knows the other's key.
  testing_support::GpgHome foreign_home = ASSERT_OK_AND_GET(testing_support::GpgHome::Make());
  testing_support::GpgKey foreign =
      ASSERT_OK_AND_GET(foreign_home.GenerateKey({.uid = "Foreign <f@example.com>"}));
  auto foreign_signer = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(foreign_home.path()));
  std::string foreign_sig =
      ASSERT_OK_AND_GET(SignDockerManifest(kManifest, kRef, *foreign_signer, foreign.fingerprint));
  // This signature and the next are good ones by the accepted key over the right manifest, so only
  // the signed name can be the reason for refusing them.
  std::string other_name_sig = ASSERT_OK_AND_GET(Sign(kManifest, "example.com/ns/other:tag", key_));
  std::string other_tag_sig = ASSERT_OK_AND_GET(Sign(kManifest, "example.com/ns/repo:v2", key_));
  std::string tampered_manifest = std::string(kManifest) + " ";
  // The digest of the untouched manifest: the message names the digest in the signature, not that
  // of the image.
  std::string digest = base::digest::FromBytes(kManifest).String();

  struct Case {
    std::string name;
    std::string policy;
    std::string manifest;
    std::vector<std::string> sigs;
    std::string want;  // the whole message, or a prefix ending in "..."
    // False where the signature could not be verified or the key type is not implemented, true
    // where a rule of the policy was applied and refused the image.
    bool requirement_error;
  };
  // In the case with two bad signatures, other_name_sig has both a wrong name and a wrong digest,
  // yet its reason is the digest. The expected text thus fixes the order of the checks, digest
  // before name. That case is also the only one with more than one rejection, so only there are
  // the reasons joined with "; ".
  const Case cases[] = {
      {"tampered manifest",
       PolicyFor(public_key_),
       tampered_manifest,
       {good_sig_},
       "Signature for digest " + digest + " does not match",
       true},
      {"foreign key",
       PolicyFor(public_key_),
       std::string(kManifest),
       {foreign_sig},
       "Invalid GPG signature: ...",
       false},
      {"no signatures",
       PolicyFor(public_key_),
       std::string(kManifest),
       {},
       "A signature was required, but no signature exists",
       true},
      {"two bad signatures",
       PolicyFor(public_key_),
       tampered_manifest,
       {good_sig_, other_name_sig},
       "None of the signatures were accepted, reasons: Signature for digest " + digest +
           " does not match; Signature for digest " + digest + " does not match",
       true},
      {"no keys",
       PolicyFor("not a key"),
       std::string(kManifest),
       {good_sig_},
       "No public keys imported",
       true},
      {"empty key data",
       PolicyFor(""),
       std::string(kManifest),
       {good_sig_},
       "No public keys imported",
       true},
      {"garbage signature",
       PolicyFor(public_key_),
       std::string(kManifest),
       {"garbage"},
       "No data",
       false},
      {"unimplemented key type",
       R"({"default":[{"type":"signedBy","keyType":"X509Certificates","keyData":""}]})",
       std::string(kManifest),
       {good_sig_},
       R"("Unimplemented "keyType" value "X509Certificates")",
       false},
      {"matchExact, other name",
       PolicyFor(public_key_, R"({"type":"matchExact"})"),
       std::string(kManifest),
       {other_name_sig},
       "Signature for identity example.com/ns/other:tag is not accepted",
       true},
      {"matchRepoDigestOrExact, other tag",
       PolicyFor(public_key_, R"({"type":"matchRepoDigestOrExact"})"),
       std::string(kManifest),
       {other_tag_sig},
       "Signature for identity example.com/ns/repo:v2 is not accepted",
       true},
      {"matchRepository, other name",
       PolicyFor(public_key_, R"({"type":"matchRepository"})"),
       std::string(kManifest),
       {other_name_sig},
       "Signature for identity example.com/ns/other:tag is not accepted",
       true},
      {"exactReference, other tag",
       PolicyFor(public_key_,
                 R"({"type":"exactReference","dockerReference":"example.com/ns/repo:tag"})"),
       std::string(kManifest),
       {other_tag_sig},
       "Signature for identity example.com/ns/repo:v2 is not accepted",
       true},
      {"exactRepository, other name",
       PolicyFor(public_key_,
                 R"({"type":"exactRepository","dockerRepository":"example.com/ns/repo"})"),
       std::string(kManifest),
       {other_name_sig},
       "Signature for identity example.com/ns/other:tag is not accepted",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = MakeImage(kRef, c.manifest, c.sigs);
    base::Result<> r = Context(c.policy)->IsRunningImageAllowed(*image);
    // Must be an ASSERT, as the lines below read the error, which exists only on failure.
    ASSERT_FALSE(r.ok());
    // Where GnuPG words the rest of the message, only the start is compared: dropping the last 3
    // characters of "Invalid GPG signature: ..." leaves "Invalid GPG signature: " as the prefix.
    if (c.want.ends_with("...")) {
      EXPECT_THAT(r.error().Message(), StartsWith(c.want.substr(0, c.want.size() - 3)));
    } else {
      EXPECT_EQ(r.error().Message(), c.want);
    }
    EXPECT_EQ(IsPolicyRequirementError(r.error()), c.requirement_error);
    // And no signature of the image is accepted either.
    EXPECT_THAT(Context(c.policy)->GetSignaturesWithAcceptedAuthor(*image),
                testing_support::IsOkAndHolds(IsEmpty()));
  }
}

TEST_F(SignedByTest, OneGoodSignatureAmongBadOnesIsEnough) {
  std::string bad_sig = ASSERT_OK_AND_GET(Sign(kManifest, "example.com/ns/other:tag", key_));
  // The good signature comes last, so both bad ones are tried and rejected before it, and neither
  // may end the evaluation early.
  auto image = MakeImage(kRef, std::string(kManifest), {bad_sig, "garbage", good_sig_});
  auto pc = Context(PolicyFor(public_key_));
  EXPECT_THAT(pc->IsRunningImageAllowed(*image), IsOk());
  std::vector<Signature> accepted = ASSERT_OK_AND_GET(pc->GetSignaturesWithAcceptedAuthor(*image));
  // Both bad signatures are left out of the list without making the call fail.
  EXPECT_THAT(accepted,
              ElementsAre(Signature{base::digest::FromBytes(kManifest), std::string(kRef)}));

  // An image known by digest only takes a signature for any tag of its
  // repository, under the default identity rule.
  std::string by_digest = "example.com/ns/repo@" + base::digest::FromBytes(kManifest).String();
  auto digested = MakeImage(by_digest, std::string(kManifest), {good_sig_});
  EXPECT_THAT(pc->IsRunningImageAllowed(*digested), IsOk());
  // An image without a registry name passes only with a fixed identity.
  auto no_name = MakeImage("", std::string(kManifest), {good_sig_});
  // The default rule compares the signed name with that of the image, so an image without one
  // cannot pass, however good the signature.
  EXPECT_THAT(pc->IsRunningImageAllowed(*no_name),
              ErrorMessage("Signature for identity example.com/ns/repo:tag is not accepted"));
  // An exactRepository rule takes the name to compare from the policy, so the image needs none.
  auto fixed = Context(PolicyFor(
      public_key_, R"({"type":"exactRepository","dockerRepository":"example.com/ns/repo"})"));
  EXPECT_THAT(fixed->IsRunningImageAllowed(*no_name), IsOk());
}

TEST_F(SignedByTest, TwoAcceptingRequirementsMustAgree) {
  auto image = MakeImage(kRef, std::string(kManifest), {good_sig_});
  std::string req = R"({"type":"signedBy","keyType":"GPGKeys","keyData":")" +
                    base::EncodeBase64(public_key_) + "\"}";
  // The same requirement twice: both accept the signature with equal contents, and it is listed
  // once, not once for each requirement.
  auto pc = Context(R"({"default":[)" + req + "," + req + "]}");
  EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image),
              testing_support::IsOkAndHolds(testing::SizeIs(1)));
  // One rejecting requirement is enough to drop the signature.
  auto with_reject = Context(R"({"default":[)" + req + R"(,{"type":"reject"}]})");
  EXPECT_THAT(with_reject->GetSignaturesWithAcceptedAuthor(*image),
              testing_support::IsOkAndHolds(IsEmpty()));
}

TEST_F(SignedByTest, LogsNameTheStepsAndNoKeyMaterial) {
  base::TempFile log_file = ASSERT_OK_AND_GET(base::TempFile::Make({}, "policy-log-"));
  // The level and output belong to the whole process. Until they are put back below, use EXPECT
  // and not ASSERT, since an early return would leave later tests logging at debug level into this
  // file.
  base::log::SetLevel(base::log::Level::kDebug);
  base::log::SetOutputFd(log_file.fd());
  // The extra space makes the digest check fail, so the log contains the reason for a rejection as
  // well as the steps.
  auto image = MakeImage(kRef, std::string(kManifest) + " ", {good_sig_});
  auto pc = Context(PolicyFor(public_key_));
  EXPECT_FALSE(pc->IsRunningImageAllowed(*image).ok());
  EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image),
              testing_support::IsOkAndHolds(IsEmpty()));
  // Put back to standard error before the file is read, so nothing more is added to it.
  base::log::SetOutputFd(2);
  base::log::SetLevel(base::log::Level::kError);
  std::string logged = ASSERT_OK_AND_GET(base::ReadFile(log_file.path()));
  for (const char* line :
       {"IsRunningImageAllowed for image fake-eval:img", " Using default policy section",
        "Requirement 0: denied, done", "GetSignaturesWithAcceptedAuthor for image fake-eval:img",
        "Evaluating signature 0:", " Requirement 0: signature rejected: Signature for digest",
        " Overall: Signature not accepted"}) {
    // Matching from the opening quote of msg makes the leading space count: " Requirement 0:
    // signature rejected" is an indented step under its signature, while "Requirement 0: denied,
    // done" is not indented.
    EXPECT_THAT(logged, HasSubstr(std::string("msg=\"") + line)) << logged;
  }
  // Looks for the key as the policy carries it; 24 base64 characters stand for its first 18 bytes.
  // The next check looks for the raw bytes, as they are after decoding.
  EXPECT_THAT(logged, Not(HasSubstr(base::EncodeBase64(public_key_).substr(0, 24))));
  EXPECT_THAT(logged, Not(HasSubstr(public_key_.substr(0, 24))));
}

}  // namespace
}  // namespace image::signature
