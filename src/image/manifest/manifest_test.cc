/*
 * Tests the type guess, the digest and the signed schema-1 form together, since Digest depends on
 * the guess and signing must leave the digest unchanged. Tables of small manifests cover the
 * branches of GuessMIMEType and the errors of a malformed signature block. The signing test hands
 * its output to a separate Python program, so that a mistake shared by the signing and
 * payload-reading code would still show. Helpers build manifests that only look signed, which lets
 * a test choose the protected header freely.
 */
#include "image/manifest/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "testing/matchers.h"

namespace image::manifest {
namespace {

using testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Each row is one manifest and the type it must give, with "" where the type cannot be told. Many
// rows differ from a neighbour in one detail, so that a failure points at one rule, such as an
// empty "layers" list turning an OCI manifest into schema 2.
TEST(GuessMIMETypeTest, Classifies) {
  struct Case {
    std::string manifest;
    std::string_view want;
  };
  // Key names match in any letter case here ("schemaversion", "CONFIG"), but the media type values
  // are compared exactly.
  const Case cases[] = {
      {R"({"schemaVersion":1,"signatures":[]})", Schema1SignedManifestType},
      {R"({"schemaVersion":1,"signatures":[{"x":1}]})", Schema1SignedManifestType},
      {R"({"schemaVersion":1,"Signatures":{}})", Schema1SignedManifestType},  // any case, any kind
      {R"({"schemaVersion":1,"signatures":null})", Schema1ManifestType},
      {R"({"schemaVersion":1,"name":"x"})", Schema1ManifestType},
      {R"({"schemaVersion":1,"mediaType":"application/vnd.oci.image.manifest.v1+json"})",
       Schema1ManifestType},
      {R"({"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})",
       Schema2ManifestType},
      {R"({"mediaType":"application/vnd.docker.distribution.manifest.list.v2+json",)"
       R"("schemaVersion":1})",
       ManifestListType},
      {R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json"},)"
       R"("layers":[{"mediaType":"x","size":1,"digest":"sha256:0"}]})",
       OCIManifestType},
      {R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json"},)"
       R"("layers":[]})",
       Schema2ManifestType},
      // Recognised through its config, not through its "mediaType".
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json"},"layers":[{}]})",
       OCIManifestType},
      {R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})",
       Schema2ManifestType},
      {R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
       R"("platform":{"architecture":"amd64","os":"linux","os.features":["a"]}}]})",
       OCIIndexType},
      {R"({"schemaVersion":2,"manifests":[{"mediaType":)"
       R"("application/vnd.docker.distribution.manifest.v2+json"}]})",
       Schema2ManifestType},
      {R"({"schemaVersion":2,"manifests":[]})", Schema2ManifestType},
      {R"({"schemaversion":2,"CONFIG":{"MediaType":"application/vnd.oci.image.config.v1+json"},)"
       R"("Layers":[{}]})",
       OCIManifestType},
      // Failures give no type.
      {"not json", ""},
      {"", ""},
      {"[]", ""},
      {R"({"schemaVersion":"2"})", ""},
      {R"({"schemaVersion":2.5})", ""},
      {R"({"mediaType":5,"schemaVersion":1})", ""},
      {R"({"schemaVersion":2,"layers":{}})", ""},
      {R"({"schemaVersion":2,"layers":[{"size":"1"}]})", ""},
      {R"({"schemaVersion":2,"manifests":[{"platform":{"os":1}}]})", ""},
      {R"({"schemaVersion":2,"config":"x"})", ""},
      {R"({"schemaVersion":3})", ""},
      {R"({})", ""},
      {R"({"schemaVersion":1} trailing)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    EXPECT_EQ(GuessMIMEType(c.manifest), c.want);
  }
}

// A schema-1 manifest as registries and tools write it: indented by three
// spaces, with a line end after the closing brace.
const std::string kIndented =
    "{\n"
    "   \"schemaVersion\": 1,\n"
    "   \"name\": \"library/busybox\",\n"
    "   \"tag\": \"latest\",\n"
    "   \"architecture\": \"amd64\",\n"
    "   \"fsLayers\": [\n"
    "      {\n"
    "         \"blobSum\": "
    "\"sha256:a3ed95caeb02ffe68cdd9fd84406680ae93d633cb16422d00e8a7c22955b46d4\"\n"
    "      }\n"
    "   ],\n"
    "   \"history\": [\n"
    "      {\n"
    "         \"v1Compatibility\": \"{\\\"id\\\":\\\"x\\\",\\\"a\\\":\\\"<&>\\\"}\"\n"
    "      }\n"
    "   ]\n"
    "}\n";
// Has no white space and ends at the brace, so its format tail is "}" alone; kIndented's tail also
// carries the line ends around its brace.
const std::string kCompact =
    R"({"schemaVersion":1,"name":"a/b","tag":"t","architecture":"arm64","fsLayers":[],)"
    R"("history":[]})";

// Checks a signed manifest the way a registry does, with an implementation
// of its own: rebuilds the payload, verifies the signature against the key
// in the header and the key ID against the key, and prints the payload.
constexpr std::string_view kVerifyScript = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))

data = sys.stdin.buffer.read()
doc = json.loads(data)
sigs = doc["signatures"]
assert len(sigs) == 1, sigs
sig = sigs[0]
header = sig["header"]
assert header["alg"] == "ES256", header
jwk = header["jwk"]
assert sorted(jwk) == ["crv", "kid", "kty", "x", "y"], jwk
assert jwk["kty"] == "EC" and jwk["crv"] == "P-256", jwk
prot = json.loads(b64d(sig["protected"]))
assert sorted(prot) == ["formatLength", "formatTail", "time"], prot
payload = data[:prot["formatLength"]] + b64d(prot["formatTail"])
x, y = b64d(jwk["x"]), b64d(jwk["y"])
assert len(x) == 32 and len(y) == 32
key = ec.EllipticCurvePublicNumbers(int.from_bytes(x, "big"), int.from_bytes(y, "big"),
                                    ec.SECP256R1()).public_key()
raw = b64d(sig["signature"])
assert len(raw) == 64
signed = (sig["protected"] + "." +
          base64.urlsafe_b64encode(payload).rstrip(b"=").decode()).encode()
key.verify(utils.encode_dss_signature(int.from_bytes(raw[:32], "big"),
                                      int.from_bytes(raw[32:], "big")),
           signed, ec.ECDSA(hashes.SHA256()))
der = key.public_bytes(serialization.Encoding.DER,
                       serialization.PublicFormat.SubjectPublicKeyInfo)
b32 = base64.b32encode(hashlib.sha256(der).digest()[:30]).decode()
assert jwk["kid"] == ":".join(b32[i:i + 4] for i in range(0, len(b32), 4)), jwk["kid"]
sys.stdout.buffer.write(payload)
)PY";

// Signs both layouts and checks the result three ways: through this library's own Digest, as a
// parsed object, and with kVerifyScript. The exact text of the pretty form is checked after the
// loop.
TEST(SignatureTest, SignedFormKeepsTheDigestAndVerifiesIndependently) {
  // Skips the whole test, the layout checks at its end included. The script also imports the
  // Python package "cryptography", which this check does not cover.
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  for (const std::string& unsigned_text : {kIndented, kCompact}) {
    SCOPED_TRACE(unsigned_text);
    auto signed_text = AddDummyV2S1Signature(unsigned_text);
    ASSERT_THAT(signed_text, IsOk());
    EXPECT_EQ(GuessMIMEType(*signed_text), Schema1SignedManifestType);
    EXPECT_EQ(GuessMIMEType(unsigned_text), Schema1ManifestType);
    // The digests agree only if the rebuilt payload equals the input byte for byte, down to the
    // line end after kIndented's closing brace.
    EXPECT_THAT(Digest(*signed_text), IsOkAndHolds(base::digest::FromBytes(unsigned_text)));
    EXPECT_THAT(Digest(unsigned_text), IsOkAndHolds(base::digest::FromBytes(unsigned_text)));
    EXPECT_THAT(MatchesDigest(*signed_text, base::digest::FromBytes(unsigned_text)),
                IsOkAndHolds(true));

    // The signed form is the same object with one more member.
    base::Json got = ASSERT_OK_AND_GET(base::ParseJson(*signed_text));
    // Comparing parsed objects leaves out white space, so this tells whether signing changed a
    // member; the script's output below settles the bytes.
    base::Json want = ASSERT_OK_AND_GET(base::ParseJson(unsigned_text));
    ASSERT_TRUE(got.contains("signatures"));
    // Must follow the check that the member exists, and leaves what should equal the unsigned
    // object.
    got.erase("signatures");
    EXPECT_EQ(got, want);

    // The signed text goes to the script's standard input. The first argument is the program's own
    // name, as usual for argv.
    auto verified = base::Run(
        {.path = "/usr/bin/python3", .args = {"python3", "-c", std::string(kVerifyScript)}},
        *signed_text);
    ASSERT_THAT(verified, IsOk());
    // The script writes the payload as its last step, so a failed assertion or signature check in
    // it leaves the output empty and fails here too.
    EXPECT_EQ(verified->out, unsigned_text);

    // Signing a signed manifest again still digests to the first payload.
    auto twice = AddDummyV2S1Signature(*signed_text);
    ASSERT_THAT(twice, IsOk());
  }
  // The pretty form follows the input's indentation.
  std::string indented = *AddDummyV2S1Signature(kIndented);
  // One level of the input's indentation, three spaces, is used for the new member and repeated
  // for each level below it: six for the brace, nine for "header".
  EXPECT_NE(indented.find("\n   \"signatures\": [\n      {\n         \"header\": {\n"),
            std::string::npos)
      << indented;
  // The signed form ends at the brace although kIndented has a line end after it; that byte lives
  // on only in the format tail.
  EXPECT_TRUE(indented.ends_with("\n   ]\n}")) << indented;
  std::string compact = *AddDummyV2S1Signature(kCompact);
  // Cutting the last byte of kCompact removes its closing brace; what precedes it must stand
  // unchanged at the start, directly followed by a comma and the new member. The comparison stops
  // at the key ID, which differs with each key.
  EXPECT_TRUE(compact.starts_with(kCompact.substr(0, kCompact.size() - 1) +
                                  R"(,"signatures":[{"header":{"jwk":{"crv":"P-256","kid":")"))
      << compact;
  // A new key for every call.
  EXPECT_NE(*AddDummyV2S1Signature(kCompact), compact);
}

// Signing needs a JSON object with a last member to put the signatures after. The rows are empty
// objects, other kinds of JSON value, broken text and no text at all.
TEST(SignatureTest, RefusesWhatCannotBeSigned) {
  for (std::string bad : {"{}", " { } ", "[1]", "null", "not json", "{\"a\":1", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AddDummyV2S1Signature(bad).ok());
  }
}

// Base64url without padding, as JSON Web Signatures write it: "}" would be "fQ==" and becomes
// "fQ".
std::string Jose(std::string_view s) {
  std::string e = base::EncodeBase64URL(s);
  while (!e.empty() && e.back() == '=') e.pop_back();
  return e;
}

// A signed-looking schema-1 manifest whose only signature block carries
// `protected_header` (already encoded).
std::string WithProtected(const std::string& protected_header) {
  // The text up to "x" and its closing quote is 29 bytes long and equals `prefix` in the test
  // below, so a format length of 29 cuts just before the comma that leads to "signatures".
  return R"({"schemaVersion":1,"name":"x","signatures":[{"header":{"alg":"ES256"},)"
         R"("signature":"AAAA","protected":")" +
         protected_header + R"("}]})";
}

// The payload comes from the protected header alone, so these manifests need no real signature and
// "AAAA" will do. Rows with an empty error give the expected payload, the others a part of the
// message that Digest must return.
TEST(DigestTest, PayloadOfHostileSignedManifests) {
  const std::string prefix = R"({"schemaVersion":1,"name":"x")";  // 29 bytes
  // Both arguments are pasted in as raw JSON, not as quoted strings, so a row can pass a number, a
  // quoted string or a value of the wrong type.
  auto header = [](std::string length, std::string tail) {
    return Jose(R"({"formatLength":)" + length + R"(,"formatTail":)" + tail + "}");
  };
  struct Case {
    std::string label, manifest;
    std::string error;  // empty: the digest is that of `payload`
    std::string payload;
  };
  // Formatted: GCC 12 warns of an overlapping copy in `"\"" + text`, which
  // cannot overlap (GCC bug 105329).
  const std::string tail = fmt::format("\"{}\"", Jose("}"));
  // In the first row the payload is the first 29 bytes plus the decoded tail "}", which makes
  // {"schemaVersion":1,"name":"x"}. A length of 29.9 counts as 29, and 0 leaves just the tail.
  // 18446744073709551615 is the largest unsigned 64-bit number, so it does not fit a signed one.
  // "abcde" is refused because five base64 characters leave one over, which cannot encode a byte.
  const Case cases[] = {
      {"well formed", WithProtected(header("29", tail)), "", prefix + "}"},
      {"fraction cut off", WithProtected(header("29.9", tail)), "", prefix + "}"},
      {"zero length", WithProtected(header("0", tail)), "", "}"},
      {"negative length", WithProtected(header("-1", tail)), "invalid format length"},
      {"length past the end", WithProtected(header("100000", tail)), "invalid format length"},
      {"huge length", WithProtected(header("1e300", tail)), "invalid format length"},
      {"huge integer", WithProtected(header("18446744073709551615", tail)),
       "invalid format length"},
      {"length as text", WithProtected(header("\"29\"", tail)), "unable to parse format length"},
      {"no length", WithProtected(Jose(R"({"formatTail":"fQ"})")), "unable to parse format length"},
      {"tail not text", WithProtected(header("29", "7")), "unable to parse format tail"},
      {"tail not base64", WithProtected(header("29", "\"@@@@\"")), "illegal base64 data"},
      {"tail of impossible length", WithProtected(header("29", "\"abcde\"")),
       "illegal base64 data"},
      {"protected not base64", WithProtected("!!!!"), "base64 decode error"},
      {"protected not JSON", WithProtected(Jose("nope")), "error unmarshalling protected header"},
      {"protected not an object", WithProtected(Jose("[1]")),
       "error unmarshalling protected header"},
      {"no signature", R"({"schemaVersion":1,"signatures":[]})", "no signatures"},
      {"signatures not a list", R"({"schemaVersion":1,"signatures":{"a":1}})",
       "error unmarshalling signatures"},
      {"signature of the wrong type",
       R"({"schemaVersion":1,"signatures":[{"signature":5,"protected":""}]})",
       "error unmarshalling signatures"},
      {"key in another case", R"({"schemaVersion":1,"Signatures":[]})", "missing signature key"},
      {"disagreeing signatures",
       R"({"schemaVersion":1,"signatures":[{"protected":")" + header("29", tail) +
           R"("},{"protected":")" + header("28", tail) + R"("}]})",
       "inconsistent format"},
  };
  // A length of exactly the whole content is the last one allowed.
  std::string whole;
  // The manifest contains its own length, so it is built again until the number settles: length 0
  // gives 152 bytes, 152 gives 154 because of its two extra digits, and 154 gives 154 again. The
  // fourth round changes nothing.
  for (size_t n = 0, i = 0; i < 4; ++i, n = whole.size()) {
    whole = WithProtected(header(std::to_string(n), "\"\""));
  }
  // With the length equal to the size and an empty tail, the payload is the whole text, signatures
  // included.
  EXPECT_THAT(Digest(whole), IsOkAndHolds(base::digest::FromBytes(whole)));
  std::string one_more = WithProtected(header(std::to_string(whole.size() + 1), "\"\""));
  // Makes sure that 155 took no more room than 154; otherwise the length would no longer be
  // exactly one past the end.
  ASSERT_EQ(one_more.size(), whole.size());
  EXPECT_THAT(Digest(one_more), ErrorMessage(HasSubstr("invalid format length")));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + ": " + c.manifest);
    // Were a row not guessed as signed, Digest would hash its bytes and never read the signatures,
    // and the row would test nothing.
    ASSERT_EQ(GuessMIMEType(c.manifest), Schema1SignedManifestType);
    if (c.error.empty()) {
      EXPECT_THAT(Digest(c.manifest), IsOkAndHolds(base::digest::FromBytes(c.payload)));
    } else {
      EXPECT_THAT(Digest(c.manifest), ErrorMessage(HasSubstr(c.error)));
      // An unreadable signature must come back as an error, not as a plain "does not match", even
      // against the digest of the raw bytes.
      EXPECT_THAT(MatchesDigest(c.manifest, base::digest::FromBytes(c.manifest)),
                  ErrorMessage(HasSubstr(c.error)));
    }
  }
}

// Uses a schema-2 manifest, whose digest is taken from its bytes as they are, to pin down what
// counts as the same digest.
TEST(DigestTest, MatchesDigest) {
  const std::string m = R"({"schemaVersion":2,"mediaType":"x"})";
  base::digest::Digest d = base::digest::FromBytes(m);
  EXPECT_THAT(Digest(m), IsOkAndHolds(d));
  EXPECT_THAT(MatchesDigest(m, d), IsOkAndHolds(true));
  // A reference may carry the digits in upper case; the content is the same.
  std::string upper = d.String();
  // Starts after the seven characters of "sha256:", so that only the digits change case.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_THAT(MatchesDigest(m, base::digest::Digest(upper)), IsOkAndHolds(true));
  // The algorithm's name, unlike the digits, is compared exactly.
  EXPECT_THAT(MatchesDigest(m, base::digest::Digest("SHA256:" + std::string(d.Hex()))),
              IsOkAndHolds(false));
  // This digest is of the same bytes, yet it does not match: the manifest is not hashed again with
  // the algorithm of the expected digest.
  EXPECT_THAT(MatchesDigest(m, base::digest::FromBytes(m, base::digest::Algorithm::kSHA512)),
              IsOkAndHolds(false));
  // One space after the object changes nothing for a JSON reader but gives another digest.
  EXPECT_THAT(MatchesDigest(m + " ", d), IsOkAndHolds(false));
  EXPECT_THAT(MatchesDigest(m, base::digest::Digest()), IsOkAndHolds(false));
  // Bytes that are not JSON are digested as they are.
  EXPECT_THAT(Digest("\xff\x00"), IsOkAndHolds(base::digest::FromBytes("\xff\x00")));
}

// Separates two outcomes of deep nesting: text the JSON reader refuses as a whole, and text it
// reads but whose signatures have the wrong shape.
TEST(DigestTest, DeeplyNestedOrHugeManifestsFailCleanly) {
  // Nesting beyond what the JSON reader takes: no type, digested as bytes.
  const std::string deep = R"({"schemaVersion":1,"signatures":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  EXPECT_EQ(GuessMIMEType(deep), "");
  // With no type guessed, the manifest is not treated as signed, so this gives a digest and not an
  // error.
  EXPECT_THAT(Digest(deep), IsOkAndHolds(base::digest::FromBytes(deep)));
  // Deep signatures within the limit are read, and refused for their shape.
  const std::string nested =
      R"({"schemaVersion":1,"signatures":)" + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_EQ(GuessMIMEType(nested), Schema1SignedManifestType);
  // The outer list is read as the list of signatures, but its one element is another list where an
  // object is needed.
  EXPECT_THAT(Digest(nested), ErrorMessage(HasSubstr("error unmarshalling signatures")));
  // Signing has to read the object first, so here the same nesting is an error.
  EXPECT_FALSE(AddDummyV2S1Signature(deep).ok());
}

// Checks each position by its index, so swapping two types fails even though the set stays the
// same.
TEST(MediaTypesTest, RequestedTypesInOrder) {
  EXPECT_EQ(RequestedManifestTypes[0], OCIManifestType);
  EXPECT_EQ(RequestedManifestTypes[1], Schema2ManifestType);
  EXPECT_EQ(RequestedManifestTypes[2], Schema1SignedManifestType);
  EXPECT_EQ(RequestedManifestTypes[3], Schema1ManifestType);
}

}  // namespace
}  // namespace image::manifest
