/*
 * Tests the payload's exact text, its strict reading, the order of checks in verification, and
 * signing. Most tests need no keys: FakeMechanism hands back whatever contents and signer it was
 * given, and Rules logs each question and refuses on request, so the order of steps shows in the
 * log or in which error comes out. Payload and Critical assemble JSON by pasting text, which lets
 * a case be malformed at a chosen place. The last test signs with real GnuPG keys in a home
 * directory of its own.
 */
#include "image/signature/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "base/digest.h"
#include "image/signature/errors.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Has the full 64 hex digits of a sha256 digest. Critical embeds it, so payloads built from
// Critical read back as this value.
const base::digest::Digest kDigest(
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Tells a malformed payload from a plain refusal, which the message alone would not show.
bool IsInvalidSignature(const base::Error& e) { return e.As<InvalidSignatureError>() != nullptr; }

// A mechanism that "verifies" anything as the contents and signer it was
// given, and counts what it is asked.
class FakeMechanism final : public SigningMechanism {
 public:
  base::Result<> Close() override { return base::Ok(); }
  // The prefix lets a test cut it off and read the payload that was handed over. The key identity
  // is ignored.
  base::Result<std::string> Sign(std::string_view input, std::string_view) override {
    ++signs;
    return "signed:" + std::string(input);
  }
  base::Result<> SupportsSigning() override { return base::Ok(); }
  // Fails on purpose: code that took the contents by this unverified route would surface as "not
  // used".
  base::Result<SignatureContents> UntrustedSignatureContents(std::string_view) override {
    return base::Error::New("not used");
  }
  base::Result<SignatureContents> Verify(std::string_view) override {
    // A set error wins over the contents, so a test can switch to failure without clearing them.
    if (verify_error) return *verify_error;
    return SignatureContents{contents, signer};
  }

  // Counts Sign calls only; zero proves that a refusal came before the mechanism was reached.
  int signs = 0;
  std::string contents, signer = "SIGNER";
  std::optional<base::Error> verify_error;
};

// Both arguments are pasted in as raw text, so a case can pass an array, a duplicate key or a
// wrong value type.
std::string Payload(std::string critical, std::string optional) {
  return R"({"critical":)" + critical + R"(,"optional":)" + optional + "}";
}
// `extra` lands just before the closing brace and must bring its own comma. The keys come in
// another order than MarshalJSON writes them, so each successful read also shows that order does
// not matter.
std::string Critical(std::string type = "tessal container signature", std::string extra = "") {
  return R"({"type":")" + type + R"(","image":{"docker-manifest-digest":")" + kDigest.String() +
         R"("},"identity":{"docker-reference":"example.com/ns/repo:1"})" + extra + "}";
}

TEST(SignatureTest, WritesThePayloadExactly) {
  untrustedSignature s{kDigest, "example.com/ns/repo:<&>", "tessal 0.1.0-dev", 1500000000};
  EXPECT_THAT(
      s.MarshalJSON(),
      testing_support::IsOkAndHolds(
          R"({"critical":{"identity":{"docker-reference":"example.com/ns/repo:\u003c\u0026\u003e"},)"
          R"("image":{"docker-manifest-digest":")" +
          kDigest.String() +
          R"("},"type":"tessal container signature"},)"
          R"("optional":{"creator":"tessal 0.1.0-dev","timestamp":1500000000}})"));
  // Creator and timestamp are left out and so stay unset, which must give an empty object rather
  // than no "optional" key.
  untrustedSignature bare{kDigest, "r"};
  EXPECT_THAT(bare.MarshalJSON(), testing_support::IsOkAndHolds(HasSubstr(R"("optional":{}})")));
  // Digest and reference are emptied in turn, as either one alone must stop the writing.
  EXPECT_THAT((untrustedSignature{base::digest::Digest(), "r"}.MarshalJSON()),
              ErrorMessage("Unexpected empty signature content"));
  EXPECT_THAT((untrustedSignature{kDigest, ""}.MarshalJSON()),
              ErrorMessage("Unexpected empty signature content"));
}

TEST(SignatureTest, NewPayloadsNameThisSystemAndNow) {
  // The clock is read on both sides of the call, so the test holds even when the second changes in
  // between.
  int64_t before = ::time(nullptr);
  untrustedSignature s = newUntrustedSignature(kDigest, "example.com/a:b");
  // Pins the version text, so this line has to follow a change of version::Version.
  EXPECT_EQ(s.UntrustedCreatorID, "tessal 0.1.0-dev");
  ASSERT_TRUE(s.UntrustedTimestamp.has_value());
  EXPECT_GE(*s.UntrustedTimestamp, before);
  EXPECT_LE(*s.UntrustedTimestamp, ::time(nullptr));
  // What is written reads back as the same record.
  std::string text = ASSERT_OK_AND_GET(s.MarshalJSON());
  untrustedSignature back;
  ASSERT_OK(back.strictUnmarshalJSON(text));
  EXPECT_EQ(back.UntrustedDockerManifestDigest, kDigest);
  EXPECT_EQ(back.UntrustedDockerReference, "example.com/a:b");
  EXPECT_EQ(back.UntrustedCreatorID, s.UntrustedCreatorID);
  EXPECT_EQ(back.UntrustedTimestamp, s.UntrustedTimestamp);
}

TEST(SignatureTest, ReadsPayloadsStrictly) {
  struct Case {
    std::string payload;
    std::string want;  // empty: reads
  };
  // The first four rows read; the others each expect the message of the first fault met. Where a
  // row has two faults, it fixes which one wins: a wrong type with a timestamp of 1.5 reports the
  // timestamp, and a repeated "type" is reported before the empty image is looked into. The values
  // 1e19 and -1e19 lie outside the int64 range, whose limits are near 9.22e18.
  const Case cases[] = {
      {Payload(Critical(), "{}"), ""},
      {Payload(Critical(), R"({"creator":"c","timestamp":1,"other":[1,{"x":null}]})"), ""},
      {Payload(Critical(), R"({"timestamp":1e3})"), ""},
      {R"({"optional":{},"critical":)" + Critical() + "}", ""},
      {Payload(Critical("tessal container signature", R"(,"extra":1)"), "{}"),
       R"(Unknown key "extra")"},
      {Payload(
           R"({"type":"tessal container signature","image":{"docker-manifest-digest":"d","x":1},"identity":{"docker-reference":"r"}})",
           "{}"),
       R"(Unknown key "x")"},
      {Payload(
           R"({"type":"tessal container signature","image":{"docker-manifest-digest":"d"},"identity":{"docker-reference":"r","x":1}})",
           "{}"),
       R"(Unknown key "x")"},
      {Payload(
           R"({"type":"tessal container signature","image":{},"identity":{"docker-reference":"r"}})",
           "{}"),
       R"(Key "docker-manifest-digest" missing in a JSON object)"},
      {R"({"critical":)" + Critical() + "}", R"(Key "optional" missing in a JSON object)"},
      {R"({"optional":{}})", R"(Key "critical" missing in a JSON object)"},
      {Payload(Critical(), "{}") + " x", "Unexpected data after JSON object"},
      {Payload(Critical(), R"({"timestamp":1.5})"),
       "Field optional.timestamp is not is not an integer"},
      {Payload(Critical(), R"({"timestamp":1e19})"),
       "Field optional.timestamp is not is not an integer"},
      {Payload(Critical(), R"({"timestamp":-1e19})"),
       "Field optional.timestamp is not is not an integer"},
      {Payload(Critical(), R"({"timestamp":9223372036854775807})"),
       "Field optional.timestamp is not is not an integer"},  // 2^63 as a double
      {Payload(Critical(), R"({"timestamp":"1"})"),
       "cannot unmarshal string into value of type float64"},
      // "optional" is read first.
      {Payload(Critical("wrong"), R"({"timestamp":1.5})"),
       "Field optional.timestamp is not is not an integer"},
      {Payload(Critical("wrong"), "{}"), "Unrecognized signature type wrong"},
      {Payload(Critical(), R"({"creator":1})"),
       "cannot unmarshal number into value of type string"},
      {Payload(Critical(), R"({"creator":"a","creator":"b"})"), R"(Duplicate key "creator")"},
      {Payload(Critical(), "[]"), R"(JSON object expected, got "[")"},
      {Payload(R"({"type":"tessal container signature","type":"x","image":{},"identity":{}})",
               "{}"),
       R"(Duplicate key "type")"},
      {Payload(R"({"Type":"tessal container signature","image":{},"identity":{}})", "{}"),
       R"(Unknown key "Type")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    untrustedSignature s;
    base::Result<> r = s.strictUnmarshalJSON(c.payload);
    if (c.want.empty()) {
      EXPECT_THAT(r, IsOk());
      // Holds because the rows that read are all built from Critical(); a new one with another
      // digest would fail here.
      EXPECT_EQ(s.UntrustedDockerManifestDigest, kDigest);
      continue;
    }
    // Ends the whole test, not just this row, since without an error there is nothing to inspect
    // below.
    ASSERT_FALSE(r.ok());
    // Compares the whole message, which also shows that marking an error as InvalidSignatureError
    // leaves its text alone.
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(IsInvalidSignature(r.error()));
  }
  untrustedSignature s;
  // An exponent is accepted as long as the value is whole: 1e3 is stored as 1000.
  ASSERT_OK(s.strictUnmarshalJSON(Payload(Critical(), R"({"timestamp":1e3,"creator":"me"})")));
  EXPECT_EQ(s.UntrustedTimestamp, 1000);
  EXPECT_EQ(s.UntrustedCreatorID, "me");
  EXPECT_EQ(s.UntrustedDockerReference, "example.com/ns/repo:1");
  // Absent keys must leave the fields unset, not set to "" or 0.
  untrustedSignature none;
  ASSERT_OK(none.strictUnmarshalJSON(Payload(Critical(), "{}")));
  EXPECT_FALSE(none.UntrustedCreatorID.has_value());
  EXPECT_FALSE(none.UntrustedTimestamp.has_value());
}

// Rules that record the order they were asked in and refuse as told.
struct Rules {
  // Each rule appends its entry before deciding, so a rule that refuses still shows up in the log.
  std::string log;
  bool refuse_key = false, refuse_digest = false, refuse_ref = false;
  // The closures hold `this`, so the Rules object must outlive the returned rules and stay where
  // it is.
  signatureAcceptanceRules Get() {
    return {
        .validateKeyIdentity = [this](std::string_view k) -> base::Result<> {
          log += "key:" + std::string(k) + ";";
          if (refuse_key) return base::Error::New("key refused");
          return base::Ok();
        },
        .validateSignedDockerReference = [this](std::string_view r) -> base::Result<> {
          log += "ref:" + std::string(r) + ";";
          if (refuse_ref) return base::Error::New("reference refused");
          return base::Ok();
        },
        .validateSignedDockerManifestDigest =
            [this](const base::digest::Digest& d) -> base::Result<> {
          log += "digest:" + d.String() + ";";
          if (refuse_digest) return base::Error::New("digest refused");
          return base::Ok();
        },
    };
  }
};

TEST(SignatureTest, VerifyChecksKeyThenPayloadThenDigestThenReference) {
  FakeMechanism mech;
  mech.contents = Payload(Critical(), "{}");
  Rules ok;
  Signature sig = ASSERT_OK_AND_GET(verifyAndExtractSignature(mech, "sig", ok.Get()));
  EXPECT_EQ(sig, (Signature{kDigest, "example.com/ns/repo:1"}));
  // One string fixes both the order of the three questions and the text each rule was given.
  EXPECT_EQ(ok.log, "key:SIGNER;digest:" + kDigest.String() + ";ref:example.com/ns/repo:1;");

  // A refused signer is reported before the payload is even parsed.
  mech.contents = "{ not json";
  // The contents do not parse, so "key refused" can come out only if the signer is checked first.
  Rules key;
  key.refuse_key = true;
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", key.Get()), ErrorMessage("key refused"));
  Rules malformed;
  // With the same contents and a signer that is accepted, the parser is reached and its fault is
  // reported.
  base::Result<Signature> r = verifyAndExtractSignature(mech, "sig", malformed.Get());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsInvalidSignature(r.error()));
  EXPECT_THAT(r, ErrorMessage("invalid character 'n' looking for beginning of object key string"));
  mech.contents = Payload(Critical(), "{}") + "\n\t ";  // white space after the value is fine
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", malformed.Get()), IsOk());
  mech.contents = Payload(Critical(), "{}") + "{}";
  // A second JSON value after the payload is refused, unlike the white space above.
  r = verifyAndExtractSignature(mech, "sig", malformed.Get());
  EXPECT_TRUE(!r.ok() && IsInvalidSignature(r.error()));

  // The digest rule speaks before the reference rule.
  mech.contents = Payload(Critical(), "{}");
  Rules both;
  // Both rules would refuse, so the message shows which one was asked first.
  both.refuse_digest = both.refuse_ref = true;
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", both.Get()), ErrorMessage("digest refused"));
  Rules ref;
  // With key and digest accepted, the reference rule alone decides, and its error comes through as
  // given.
  ref.refuse_ref = true;
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", ref.Get()), ErrorMessage("reference refused"));

  // The mechanism's own failure passes unchanged, and no rule is asked.
  mech.verify_error = base::Error::New("gpg says no");
  // Refuses nothing, so the empty log proves that verification stopped at the mechanism.
  Rules none;
  EXPECT_THAT(verifyAndExtractSignature(mech, "sig", none.Get()), ErrorMessage("gpg says no"));
  EXPECT_EQ(none.log, "");
}

TEST(SignatureTest, SignDockerManifestSignsTheManifestDigest) {
  FakeMechanism mech;
  std::string manifest = R"({"schemaVersion":2})";
  std::string sig = ASSERT_OK_AND_GET(SignDockerManifest(manifest, "example.com/a:b", mech, "KEY"));
  ASSERT_TRUE(sig.starts_with("signed:"));
  untrustedSignature payload;
  // Seven is the length of "signed:", the prefix the fake adds; what remains is the payload text.
  ASSERT_OK(payload.strictUnmarshalJSON(sig.substr(7)));
  // The digest in the payload must be that of the manifest's bytes exactly as passed in.
  EXPECT_EQ(payload.UntrustedDockerManifestDigest, base::digest::FromBytes(manifest));
  EXPECT_EQ(payload.UntrustedDockerReference, "example.com/a:b");

  // A second fake is needed because the first has already counted a signature.
  FakeMechanism untouched;
  EXPECT_THAT(SignDockerManifest(manifest, "", untouched, "KEY"),
              ErrorMessage("Unexpected empty signature content"));
  EXPECT_EQ(untouched.signs, 0);
}

TEST(SignatureTest, SignedWithGnuPGTheSignatureCarriesThePayload) {
  testing_support::GpgHome home = ASSERT_OK_AND_GET(testing_support::GpgHome::Make());
  // Covers a key made with the default settings and an RSA key with a separate signing subkey.
  // With a subkey, the key that signs is not the one key.fingerprint names, so the checks below
  // use signing_key_id and signing_fingerprint.
  for (const testing_support::GpgKeySpec& spec :
       {testing_support::GpgKeySpec{.uid = "Ed <ed@example.com>"},
        testing_support::GpgKeySpec{
            .uid = "Rsa <rsa@example.com>", .algo = "rsa2048", .signing_subkey_algo = "rsa2048"}}) {
    SCOPED_TRACE(spec.uid);
    testing_support::GpgKey key = ASSERT_OK_AND_GET(home.GenerateKey(spec));
    // Opened on the directory that holds the new key, so that the fingerprint can be found there.
    auto mech = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(home.path()));
    std::string manifest = R"({"schemaVersion":2,"layers":[]})";
    int64_t before = ::time(nullptr);
    std::string sig = ASSERT_OK_AND_GET(
        SignDockerManifest(manifest, "example.com/ns/repo:tag", *mech, key.fingerprint));
    int64_t after = ::time(nullptr);

    // Reads the contents without verifying them, which is enough here, as gpg itself checks the
    // signature at the end.
    SignatureContents untrusted = ASSERT_OK_AND_GET(mech->UntrustedSignatureContents(sig));
    EXPECT_EQ(untrusted.key_identity, key.signing_key_id);
    // The pattern must match the whole text: a full fingerprint or lower-case digits would fail.
    EXPECT_THAT(untrusted.key_identity, MatchesRegex("[0-9A-F]{16}"));
    // Stops just before the timestamp's digits, the one part that cannot be known in advance.
    std::string prefix =
        R"({"critical":{"identity":{"docker-reference":"example.com/ns/repo:tag"},)"
        R"("image":{"docker-manifest-digest":")" +
        base::digest::FromBytes(manifest).String() +
        R"("},"type":"tessal container signature"},)"
        R"("optional":{"creator":"tessal 0.1.0-dev","timestamp":)";
    ASSERT_TRUE(untrusted.contents.starts_with(prefix)) << untrusted.contents;
    std::string rest = untrusted.contents.substr(prefix.size());
    ASSERT_TRUE(rest.ends_with("}}")) << rest;
    // Drops the two closing braces: "1500000000}}" gives 1500000000.
    int64_t t = std::stoll(rest.substr(0, rest.size() - 2));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // Parsing stops at the first character that is not a digit, so "1500000000.5}}" would pass the
    // range checks. Rebuilding the text shows that nothing but the number stood there.
    EXPECT_EQ(std::to_string(t) + "}}", rest);

    // The real gpg accepts it.
    std::string status = ASSERT_OK_AND_GET(home.Gpg({"--status-fd", "1", "--verify"}, sig));
    // Status lines go to descriptor 1 and so are part of the returned output. VALIDSIG carries the
    // full fingerprint of the key that signed, a stricter check than the short key ID above.
    EXPECT_THAT(status, HasSubstr("[GNUPG:] VALIDSIG " + key.signing_fingerprint));
  }
}

}  // namespace
}  // namespace image::signature
