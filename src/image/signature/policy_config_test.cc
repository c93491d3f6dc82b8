/*
 * Checks how policy JSON is turned into a Policy and which error text each fault gives, through
 * NewPolicyFromBytes, NewPolicyFromFile and DefaultPolicy. Small string builders wrap a
 * requirement in a minimal document, so a table row can show little more than the part under test.
 * Scope checks go through two fake transports put in the shared transport registry, and a test
 * must register the one it needs before it loads a policy naming it. The file test writes its
 * policies under a temporary directory and tells from the requirement type which of them was
 * loaded.
 */
#include "image/signature/policy_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "base/fd.h"
#include "base/temp.h"
#include "image/signature/errors.h"
#include "image/transports/transports.h"
#include "testing/fake_transport.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// "fake-policy" is registered and refuses the scope "invalid".
void RegisterFakeTransport() {
  // The initialiser of a function-local static runs once per process, so several tests can call
  // this function without registering the name twice.
  static const bool done = [] {
    // The transport is allocated and not deleted, so the reference handed to Register stays valid
    // until the process ends.
    image::transports::Register(*new testing_support::FakeTransport("fake-policy"));
    return true;
  }();
  (void)done;
}

// "fake-strict" refuses every scope it is asked about.
class RefusingTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "fake-strict"; }
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view) const override {
    return base::Error::New("no references");
  }
  // The scope is recorded before it is refused, so a test can tell a scope that was never asked
  // about from one that was asked about and turned down.
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    asked.emplace_back(scope);
    return base::Error::New("no scope is valid");
  }
  // Mutable because the scope check is a const method. Entries build up for as long as the one
  // registered object lives and nothing clears them, so what a test finds here depends on every
  // policy loaded before under this transport.
  mutable std::vector<std::string> asked;
};
// Hands back the very object that was registered, so scopes recorded while a policy loads are
// visible to the caller through the returned reference. Registration happens on the first call
// only.
const RefusingTransport& RegisterRefusingTransport() {
  static const RefusingTransport* t = [] {
    auto* t = new RefusingTransport;
    image::transports::Register(*t);
    return t;
  }();
  return *t;
}

// True only if the error carries an InvalidPolicyFormatError and the outer message is exactly that
// error's text. Text added around it on the way out would make this false even though the type
// still matched.
bool IsInvalidPolicyFormat(const base::Error& e) {
  const InvalidPolicyFormatError* d = e.As<InvalidPolicyFormatError>();
  return d != nullptr && d->msg == e.Message();
}

// A bare requirement object without list brackets, so that it can be placed inside any requirement
// list, be it the default one or that of a scope.
constexpr const char* kAccept = R"({"type":"insecureAcceptAnything"})";

// Adds the list brackets and the outer object but no transports, giving the smallest complete
// document around one requirement. The argument is pasted in as it stands, so rows can also pass
// things that are no requirement, such as null or a string.
std::string WithDefault(std::string requirement) { return R"({"default":[)" + requirement + "]}"; }
// The members follow a comma, so they must be non-empty and have no trailing comma of their own.
// For example, "keyType":"GPGKeys" becomes {"default":[{"type":"signedBy","keyType":"GPGKeys"}]},
// which fails for want of a key source.
std::string SignedBy(std::string members) {
  return WithDefault(R"({"type":"signedBy",)" + members + "}");
}

// Each row is a whole document paired with the exact text of the first fault. Where a row holds
// more than one fault, its text also fixes the order of the checks, so reordering checks in the
// loader can break rows although every fault is still caught.
TEST(PolicyConfigTest, EdgeCasesLoadOrFailWithTheirText) {
  RegisterFakeTransport();
  struct Case {
    std::string policy;
    std::string want;  // empty: loads
  };
  // Some rows differ only in absent, null and empty values. An absent keyType gives invalid
  // keyType "", while a null one gives Unrecognized keyType value "". An empty keyData still
  // counts as given, so together with keyPath it is a conflict. In "not base64!" the bytes n, o
  // and t are at 0 to 2, so the space is the fault reported at byte 3. The last syntax row has an
  // unknown key "x" ahead of the stray word, yet the syntax error is the one reported.
  const Case cases[] = {
      {WithDefault(kAccept), ""},
      {WithDefault(R"({"type":"reject"})"), ""},
      {"{}", "Default policy is missing"},
      {R"({"transports":{}})", "Default policy is missing"},
      {R"({"default":[]})", "List of verification policy requirements must not be empty"},
      {R"({"default":null})", "List of verification policy requirements must not be empty"},
      {R"({"default":{}})", "cannot unmarshal object into value of type list"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"default":[)" + kAccept + "]}",
       R"(Duplicate key "default")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"other":1})", R"(Unknown key "other")"},
      {R"({"Default":[)" + std::string(kAccept) + "]}", R"(Unknown key "Default")"},
      {"null", R"(JSON object expected, got "null")"},
      {"[]", R"(JSON object expected, got "[")"},
      {R"("x")", R"(JSON object expected, got "x")"},
      // Requirement objects.
      {WithDefault(R"({"type":"reject","x":1})"), R"(Unknown key "x")"},
      {WithDefault(R"({"type":"reject","Type":"reject"})"), R"(Unknown key "Type")"},
      {WithDefault(R"({"TYPE":"reject"})"), R"(Unknown key "TYPE")"},
      {WithDefault(R"({"type":"reject","type":"reject"})"), R"(Duplicate key "type")"},
      {WithDefault(R"({"type":"Reject"})"), R"(Unknown policy requirement type "Reject")"},
      {WithDefault(R"({})"), R"(Unknown policy requirement type "")"},
      {WithDefault(R"({"type":null})"), R"(Unknown policy requirement type "")"},
      {WithDefault("null"), R"(Unknown policy requirement type "")"},
      {WithDefault(R"({"type":1})"), R"(cannot unmarshal number into field "type" of type string)"},
      {WithDefault(R"("reject")"), "cannot unmarshal string into value of type object"},
      // signedBy.
      {SignedBy(R"("keyType":"GPGKeys","keyPath":"/k")"), ""},
      {SignedBy(R"("keyType":"GPGKeys","keyData":"AAEC")"), ""},
      {SignedBy(R"("keyType":"X509Certificates","keyPath":"/k")"), ""},
      {SignedBy(R"("keyType":"signedByGPGKeys","keyPath":"/k")"), ""},
      {SignedBy(R"("keyType":"signedByX509CAs","keyPath":"/k")"), ""},
      {SignedBy(R"("keyType":"GPGKeys")"), "At least one of keyPath and keyData mus be specified"},
      {SignedBy(R"("keyType":"GPGKeys","keyPath":"/k","keyData":"")"),
       "keyPath and keyData cannot be used simultaneously"},
      {SignedBy(R"("keyPath":"/k")"), R"(invalid keyType "")"},
      {SignedBy(R"("keyType":"gpgkeys","keyPath":"/k")"),
       R"(Unrecognized keyType value "gpgkeys")"},
      {SignedBy(R"("keyType":null,"keyPath":"/k")"), R"(Unrecognized keyType value "")"},
      {SignedBy(R"("keyType":"GPGKeys","keyData":"not base64!")"),
       "illegal base64 data at input byte 3"},
      {SignedBy(R"("keyType":"GPGKeys","keyPath":1)"),
       "cannot unmarshal number into value of type string"},
      {SignedBy(R"("keyType":"GPGKeys","KeyPath":"/k")"), R"(Unknown key "KeyPath")"},
      {SignedBy(R"("keyType":"GPGKeys","keyPath":"/k","keyPath":"/j")"),
       R"(Duplicate key "keyPath")"},
      // The identity is read before the key sources are judged.
      {SignedBy(
           R"("keyType":"GPGKeys","keyPath":"/k","keyData":"","signedIdentity":{"type":"bad"})"),
       R"(Unknown policy reference match type "bad")"},
      {SignedBy(R"("keyType":"GPGKeys","keyPath":"/k","signedIdentity":null)"),
       R"(Unknown policy reference match type "")"},
      {SignedBy(R"("keyType":"GPGKeys","keyPath":"/k","signedIdentity":{"type":"matchExact"})"),
       ""},
      {SignedBy(
           R"("keyType":"GPGKeys","keyPath":"/k","signedIdentity":{"type":"matchExact","x":1})"),
       R"(Unknown key "x")"},
      // signedBaseLayer and reference matches.
      {WithDefault(R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"matchRepository"}})"),
       ""},
      {WithDefault(R"({"type":"signedBaseLayer"})"),
       R"(Key "baseLayerIdentity" missing in a JSON object)"},
      {WithDefault(R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"MatchRepository"}})"),
       R"(Unknown policy reference match type "MatchRepository")"},
      {WithDefault(R"({"type":"signedBaseLayer","baseLayerIdentity":{}})"),
       R"(Unknown policy reference match type "")"},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactReference","dockerReference":"busybox:latest"}})"),
       ""},
      {WithDefault(R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactReference"}})"),
       R"(Key "dockerReference" missing in a JSON object)"},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactReference","dockerReference":"busybox"}})"),
       "dockerReference busybox contains neither a tag nor digest"},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactReference","dockerReference":"UPPER:tag"}})"),
       "Invalid format of dockerReference UPPER:tag: invalid reference format: repository name "
       "must be lowercase"},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactRepository","dockerRepository":"busybox:1"}})"),
       ""},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactRepository","dockerRepository":"bad//name"}})"),
       "Invalid format of dockerRepository bad//name: invalid reference format"},
      {WithDefault(
           R"({"type":"signedBaseLayer","baseLayerIdentity":{"type":"exactRepository","dockerRepository":"a","dockerReference":"a:b"}})"),
       R"(Unknown key "dockerReference")"},
      // Transports and scopes.
      {R"({"default":[)" + std::string(kAccept) +
           R"(],"transports":{"no-such-transport":{"anything at all":[)" + kAccept + "]}}}",
       ""},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"fake-policy":{"invalid":[)" +
           kAccept + "]}}}",
       R"(Unknown key "invalid")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"fake-policy":{"":[)" +
           kAccept + R"(],"ok":[)" + kAccept + "]}}}",
       ""},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"fake-policy":{"x":[]}}})",
       "List of verification policy requirements must not be empty"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"fake-policy":{"x":[)" +
           kAccept + R"(],"x":[)" + kAccept + "]}}}",
       R"(Duplicate key "x")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"a":{},"a":{}}})",
       R"(Duplicate key "a")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":null})",
       R"(JSON object expected, got "null")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"a":null}})",
       R"(JSON object expected, got "null")"},
      {R"({"default":[)" + std::string(kAccept) + R"(],"transports":{"a":[]}})",
       R"(JSON object expected, got "[")"},
      // Syntax, checked over the whole document first.
      {WithDefault(kAccept) + " x", "invalid character 'x' after top-level value"},
      {WithDefault(kAccept) + "{}", "invalid character '{' after top-level value"},
      {WithDefault(kAccept) + " \n\t", ""},
      {R"({"default":[{"type":"reject","x":1}], oops})",
       "invalid character 'o' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    // Adds the row's document to any failure message, since the line number of a failed check is
    // the same for all rows.
    SCOPED_TRACE(c.policy);
    base::Result<std::unique_ptr<Policy>> p = NewPolicyFromBytes(c.policy);
    // An empty want means success, so the row ends here; the checks further down read the error,
    // which only a failed result has.
    if (c.want.empty()) {
      EXPECT_THAT(p, IsOk());
      continue;
    }
    // An assertion rather than an expectation, because the next lines read the error. If a faulty
    // document loads, the test stops here and later rows are not run.
    ASSERT_FALSE(p.ok());
    // The whole text is compared, not a part of it, so a prefix added by the loader would fail the
    // row.
    EXPECT_EQ(p.error().Message(), c.want);
    EXPECT_TRUE(IsInvalidPolicyFormat(p.error()));
  }
}

// Uses a transport that refuses everything, so a load can succeed only if the empty scope is not
// put to the transport at all.
TEST(PolicyConfigTest, TheTransportWideScopeIsNeverValidated) {
  const RefusingTransport& t = RegisterRefusingTransport();
  // Unlike kAccept this includes the list brackets, so it can stand directly as the value of
  // "default" or of a scope.
  std::string accept = R"([{"type":"insecureAcceptAnything"}])";
  EXPECT_THAT(NewPolicyFromBytes(R"({"default":)" + accept +
                                 R"(,"transports":{"fake-strict":{"":)" + accept + "}}}"),
              IsOk());
  // The successful load alone would not show whether the transport had been asked and its answer
  // ignored; the empty record does.
  EXPECT_THAT(t.asked, ::testing::IsEmpty());
  // Any other scope is asked about, and the transport's own reason is not
  // reported.
  EXPECT_THAT(NewPolicyFromBytes(R"({"default":)" + accept +
                                 R"(,"transports":{"fake-strict":{"a/b":)" + accept + "}}}"),
              ErrorMessage(R"(Unknown key "a/b")"));
  // Exactly one entry shows that "a/b" was asked about once and that the empty scope of the first
  // load was not added later.
  EXPECT_THAT(t.asked, ElementsAre("a/b"));
}

// Loads one document that mixes requirement kinds and checks the built objects field by field,
// where the table above checks only success or error text.
TEST(PolicyConfigTest, LoadsEveryKind) {
  RegisterFakeTransport();
  // The raw string is closed and reopened around the encoded key, so the bytes expected further
  // down are readable here. The key ends in the non-printing byte 0x01, which shows that KeyData
  // holds decoded bytes and not the base64 text.
  std::string data = R"({
    "default": [{"type": "reject"}],
    "transports": {
      "fake-policy": {
        "": [{"type": "insecureAcceptAnything"}],
        "example.com/a": [
          {"type": "signedBy", "keyType": "GPGKeys", "keyPath": "relative/keys.gpg"},
          {"type": "signedBy", "keyType": "GPGKeys", "keyData": ")" +
                     base::EncodeBase64("key\x01") + R"(",
           "signedIdentity": {"type": "exactReference", "dockerReference": "busybox:1"}},
          {"type": "signedBaseLayer", "baseLayerIdentity": {"type": "exactRepository", "dockerRepository": "busybox"}}
        ]
      },
      "no-such-transport": {"x": [{"type": "reject"}]}
    }
  })";
  std::unique_ptr<Policy> p = ASSERT_OK_AND_GET(NewPolicyFromBytes(data));
  // Sizes are asserted before elements are indexed, because indexing past the end of a vector is
  // undefined behaviour.
  ASSERT_EQ(p->Default.size(), 1u);
  EXPECT_EQ(p->Default[0]->Type(), "reject");
  ASSERT_EQ(p->Transports.size(), 2u);
  const PolicyTransportScopes& scopes = p->Transports.at("fake-policy");
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes.at("")[0]->Type(), "insecureAcceptAnything");
  const PolicyRequirements& reqs = scopes.at("example.com/a");
  ASSERT_EQ(reqs.size(), 3u);

  // Requirements are held through their base class, so the cast gives access to the concrete
  // fields. It yields null for any other type, and the assertion after it stops the test before
  // the pointer is used.
  auto* by_path = dynamic_cast<const prSignedBy*>(reqs[0].get());
  ASSERT_NE(by_path, nullptr);
  EXPECT_EQ(by_path->KeyType.text, "GPGKeys");
  EXPECT_EQ(by_path->KeyPath, "relative/keys.gpg");  // as written, read at evaluation
  // KeyData is optional so that an absent key can be told from an empty one, the distinction the
  // table row with an empty keyData depends on.
  EXPECT_FALSE(by_path->KeyData.has_value());
  EXPECT_EQ(by_path->SignedIdentity->Type(), "matchRepoDigestOrExact");  // the default

  auto* by_data = dynamic_cast<const prSignedBy*>(reqs[1].get());
  ASSERT_NE(by_data, nullptr);
  EXPECT_EQ(by_data->KeyData, std::string("key\x01"));
  EXPECT_TRUE(by_data->KeyPath.empty());
  // The identity given in the document takes the place of the default match seen on the first
  // requirement.
  auto* exact = dynamic_cast<const prmExactReference*>(by_data->SignedIdentity.get());
  ASSERT_NE(exact, nullptr);
  EXPECT_EQ(exact->DockerReference, "busybox:1");  // not normalised

  auto* base_layer = dynamic_cast<const prSignedBaseLayer*>(reqs[2].get());
  ASSERT_NE(base_layer, nullptr);
  auto* repo = dynamic_cast<const prmExactRepository*>(base_layer->BaseLayerIdentity.get());
  ASSERT_NE(repo, nullptr);
  EXPECT_EQ(repo->DockerRepository, "busybox");

  // No transport of this name is registered, so no scope check applies, but the entry is kept in
  // the policy and not dropped.
  EXPECT_EQ(p->Transports.at("no-such-transport").at("x")[0]->Type(), "reject");

  // A document without "transports" loads with an empty map, so code that looks up a transport
  // needs no separate case for it.
  std::unique_ptr<Policy> plain = ASSERT_OK_AND_GET(NewPolicyFromBytes(WithDefault(kAccept)));
  EXPECT_TRUE(plain->Transports.empty());
}

// The comparison is exact over the whole text: a change of case, a trailing space as in "GPGKeys "
// or a mere prefix such as "X509" makes the value invalid.
TEST(PolicyConfigTest, SbKeyTypeValidity) {
  for (const char* t : {"GPGKeys", "signedByGPGKeys", "X509Certificates", "signedByX509CAs"}) {
    EXPECT_TRUE(sbKeyType{t}.IsValid()) << t;
  }
  for (const char* t : {"", "gpgkeys", "GPGKeys ", "X509"})
    EXPECT_FALSE(sbKeyType{t}.IsValid()) << t;
}

TEST(PolicyConfigTest, FromFileAndDefaultPath) {
  base::TempDir root = ASSERT_OK_AND_GET(base::TempDir::Make({}, "policy-test-"));
  // A missing file is the file system's error, not a format error.
  base::Result<std::unique_ptr<Policy>> missing = NewPolicyFromFile(root.Join("none.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().IsNotExist());
  EXPECT_EQ(missing.error().As<InvalidPolicyFormatError>(), nullptr);

  // "{}" is readable and is well-formed JSON, so the failure can come only from the missing
  // default, which separates format errors from the read error above.
  ASSERT_OK(base::WriteFile(root.Join("bad.json"), "{}"));
  base::Result<std::unique_ptr<Policy>> bad = NewPolicyFromFile(root.Join("bad.json"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(IsInvalidPolicyFormat(bad.error()));

  // mkdir creates one level at a time, so the parent has to be made first.
  ASSERT_EQ(::mkdir(root.Join("etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.Join("etc/containers").c_str(), 0755), 0);
  // This file rejects and given.json accepts, so the type of the first default requirement shows
  // which file was read.
  ASSERT_OK(base::WriteFile(root.Join("etc/containers/policy.json"),
                            WithDefault(R"({"type":"reject"})")));
  ASSERT_OK(base::WriteFile(root.Join("given.json"), WithDefault(kAccept)));

  // Only a root: the built-in path under it, normalised.
  image::types::SystemContext sys;
  // The trailing "//./" puts redundant separators and a dot in the joined path, and the file must
  // still be found.
  sys.RootForImplicitAbsolutePaths = root.path() + "//./";
  std::unique_ptr<Policy> under_root = ASSERT_OK_AND_GET(DefaultPolicy(&sys));
  EXPECT_EQ(under_root->Default[0]->Type(), "reject");
  // A given path wins over the root.
  sys.SignaturePolicyPath = root.Join("given.json");
  std::unique_ptr<Policy> given = ASSERT_OK_AND_GET(DefaultPolicy(&sys));
  EXPECT_EQ(given->Default[0]->Type(), "insecureAcceptAnything");
  // A root without the file names the file under it.
  image::types::SystemContext empty_root;
  // With the root set to the etc directory, the path sought is etc/etc/containers/policy.json,
  // which was not created. The load must fail there and not fall back to the built-in path outside
  // the root.
  empty_root.RootForImplicitAbsolutePaths = root.Join("etc");
  EXPECT_THAT(DefaultPolicy(&empty_root),
              ErrorMessage(HasSubstr(root.Join("etc/etc/containers/policy.json"))));
}

}  // namespace
}  // namespace image::signature
