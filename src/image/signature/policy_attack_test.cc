// Inputs crafted to slip past the policy: policy files that a lax reader
// would take for something more permissive than they say, and signatures
// that a lax verifier would accept. Every row must be refused; a new trick
// gets a new row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "image/docker/reference/reference.h"
#include "image/signature/mechanism.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/transports/transports.h"
#include "testing/fake_image.h"
#include "testing/fake_transport.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::IsOkAndHolds;

// NewPolicyFromBytes must fail for each row, and the whole message is compared, so a policy
// refused for some other reason than the trick it carries also fails the test.
TEST(PolicyAttackTest, PolicyFilesThatSayMoreThanOneThingAreRefused) {
  // Where a key is repeated with both requirements, reject stands first and this one last. A
  // reader that lets the last key win would therefore end up accepting.
  const std::string accept = R"({"type":"insecureAcceptAnything"})";
  const std::string reject = R"({"type":"reject"})";
  // The default list is closed properly and the brackets open where a scope's requirements belong;
  // they are not closed again. The error has to name the depth, which shows that the parser gave
  // up while descending and did not run on to the missing end.
  std::string deep = R"({"default":[)" + reject + R"(],"transports":{"x":{"y":)";
  for (int i = 0; i < 20000; ++i) deep += "[";
  struct Case {
    const char* trick;
    std::string policy;
    std::string want;
  };
  const Case cases[] = {
      {"a second type", R"({"default":[{"type":"reject","type":"insecureAcceptAnything"}]})",
       R"(Duplicate key "type")"},
      {"a second type, escaped",
       R"({"default":[{"type":"reject","typ\u0065":"insecureAcceptAnything"}]})",
       R"(Duplicate key "type")"},
      {"a type in other case", R"({"default":[{"type":"reject","TYPE":"insecureAcceptAnything"}]})",
       R"(Unknown key "TYPE")"},
      {"only a type in other case", R"({"default":[{"Type":"insecureAcceptAnything"}]})",
       R"(Unknown key "Type")"},
      {"a type with a NUL", R"({"default":[{"type":"insecureAcceptAnything\u0000"}]})",
       std::string("Unknown policy requirement type \"insecureAcceptAnything") + '\0' + "\""},
      {"a second default", R"({"default":[)" + reject + R"(],"default":[)" + accept + "]}",
       R"(Duplicate key "default")"},
      {"a default in other case", R"({"default":[)" + reject + R"(],"Default":[)" + accept + "]}",
       R"(Unknown key "Default")"},
      {"a second document", R"({"default":[)" + reject + R"(]}{"default":[)" + accept + "]}",
       "invalid character '{' after top-level value"},
      {"a byte-order mark", "\xef\xbb\xbf{\"default\":[" + reject + "]}",
       R"(invalid character '\xef' looking for beginning of value)"},
      {"a comment", "{\"default\":[" + reject + "] // and accept\n}",
       "invalid character '/' after object key:value pair"},
      {"a key that is not UTF-8", "{\"default\":[{\"type\":\"reject\",\"typ\xff\":1}]}",
       "Unknown key \"typ\xef\xbf\xbd\""},
      {"a second key type",
       R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyData":"","keyType":"X509Certificates"}]})",
       R"(Duplicate key "keyType")"},
      {"both key sources",
       R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyData":"","keyPath":"/k"}]})",
       "keyPath and keyData cannot be used simultaneously"},
      {"a second identity reference",
       R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyData":"","signedIdentity":{"type":"exactReference","dockerReference":"a:b","dockerReference":"c:d"}}]})",
       R"(Duplicate key "dockerReference")"},
      {"a second scope",
       R"({"default":[)" + reject + R"(],"transports":{"t":{"s":[)" + reject + R"(],"s":[)" +
           accept + "]}}}",
       R"(Duplicate key "s")"},
      {"a second transport",
       R"({"default":[)" + reject + R"(],"transports":{"t":{},"t":{"":[)" + accept + "]}}}",
       R"(Duplicate key "t")"},
      {"nesting without end", deep, "exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trick);
    base::Result<std::unique_ptr<Policy>> p = NewPolicyFromBytes(c.policy);
    // Has to stop the test here, because the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

// Gives the one transport that the fake references of this file belong to. Each row asks for it,
// and the function-local static makes sure that it is registered just once.
const testing_support::FakeTransport& AttackTransport() {
  static const testing_support::FakeTransport* t = [] {
    // Allocated and not deleted, so the transport stays valid until the process ends, whatever
    // still refers to it by then.
    auto* t = new testing_support::FakeTransport("fake-attack");
    image::transports::Register(*t);
    return t;
  }();
  return *t;
}

// Most significant byte first, the order in which OpenPGP stores key IDs and lengths. Both test
// files keep their copy in an unnamed namespace, so the two do not clash when linked together.
std::string Be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Each row offers one signature for the same image under the same policy and names a part of the
// expected refusal. The setup makes every key first, then the signatures, then the policy; the
// revoked key depends on that order.
TEST(PolicyAttackTest, SignaturesThatDoNotProveWhatTheySayAreRefused) {
  testing_support::GpgHome home = ASSERT_OK_AND_GET(testing_support::GpgHome::Make());
  testing_support::GpgKey key =
      ASSERT_OK_AND_GET(home.GenerateKey({.uid = "Key <key@example.com>"}));
  testing_support::GpgKey second =
      ASSERT_OK_AND_GET(home.GenerateKey({.uid = "Second <second@example.com>"}));
  // Created in the past with a life of one day, so it has long run out when the test verifies. The
  // signature below is dated one minute after the creation, while the key was still good; the
  // exclamation mark freezes gpg's clock at that moment.
  testing_support::GpgKey expired =
      ASSERT_OK_AND_GET(home.GenerateKey({.uid = "Expired <expired@example.com>",
                                          .expire = "1d",
                                          .faked_system_time = "20200101T000000"}));
  testing_support::GpgKey revoked =
      ASSERT_OK_AND_GET(home.GenerateKey({.uid = "Revoked <revoked@example.com>"}));
  // A home of its own keeps this key out of the keys exported for the policy, so its signature is
  // well made but by an unknown signer.
  testing_support::GpgHome foreign_home = ASSERT_OK_AND_GET(testing_support::GpgHome::Make());
  testing_support::GpgKey foreign =
      ASSERT_OK_AND_GET(foreign_home.GenerateKey({.uid = "Foreign <f@example.com>"}));

  const std::string manifest = R"({"schemaVersion":2})";
  const std::string ref = "example.com/ns/repo:tag";
  const std::string digest = base::digest::FromBytes(manifest).String();
  // Same algorithm, hence the same length as the true digest, which lets the text be exchanged in
  // place without disturbing the packet lengths around it.
  const std::string other_digest = base::digest::FromBytes("another manifest").String();
  // Builds a payload that is right in everything but the two values passed in, so a row that
  // changes one of them is refused for that value alone.
  auto payload = [&](std::string d, std::string r = "example.com/ns/repo:tag") {
    return R"({"critical":{"identity":{"docker-reference":")" + r +
           R"("},"image":{"docker-manifest-digest":")" + d +
           R"("},"type":"tessal container signature"},"optional":{}})";
  };
  // Signs text with a key of the given home. A lambda that returns a value cannot use the ASSERT
  // macros, so a gpg failure is recorded with EXPECT and an empty string handed back; the test
  // then fails even if the row itself seems refused.
  auto sign = [&](testing_support::GpgHome& h, const testing_support::GpgKey& k,
                  const std::string& text, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = extra;
    args.insert(args.end(), {"-u", k.fingerprint, "--sign"});
    base::Result<std::string> sig = h.Gpg(args, text);
    EXPECT_TRUE(sig.ok()) << sig.error().Message();
    return sig.ok() ? *sig : std::string();
  };
  const std::string good = payload(digest);

  // The literal data of a signed message exchanged for another payload of
  // the same length.
  std::string swapped = sign(home, key, good, {"--compress-algo", "none"});
  // The digest can be found in the message only because compression was turned off for it.
  size_t at = swapped.find(digest);
  // Without a match the replace below would be called with npos and throw, so the test stops here
  // instead.
  ASSERT_NE(at, std::string::npos);
  swapped.replace(at, other_digest.size(), other_digest);
  // A one-pass signature header naming the key, literal data, and no
  // signature at all.
  uint64_t key_id = std::stoull(key.signing_key_id, nullptr, 16);
  // Format byte, an empty file name and a four-byte date: six bytes ahead of the payload.
  std::string literal = std::string("b\0", 2) + Be(0, 4) + good;
  // The header below is written in the two-octet form, which starts at 192; for a shorter body the
  // subtraction would wrap around and give a false length.
  ASSERT_GE(literal.size(), 192u);  // a two-octet length
  // 0x90 is an old-format header for tag 4 with a one-octet length, and 0x0d is 13: four fixed
  // bytes, eight of key ID and the closing flag. 0xcb is a new-format header for tag 11, the
  // literal data. The message ends right after that data.
  std::string forged = "\x90\x0d" + std::string("\x03\x00\x08\x16", 4) + Be(key_id, 8) + "\x01" +
                       "\xcb" + static_cast<char>(((literal.size() - 192) >> 8) + 192) +
                       static_cast<char>((literal.size() - 192) & 0xff) + literal;
  // The --store command wraps the data in an OpenPGP message without signing it.
  std::string unsigned_literal = ASSERT_OK_AND_GET(home.Gpg({"--store"}, good));
  // Two signatures in one message, made at once, both by accepted keys.
  std::string two = ASSERT_OK_AND_GET(
      home.Gpg({"-u", key.fingerprint, "-u", second.fingerprint, "--sign"}, good));
  // Signed under the frozen clock; at today's date gpg would refuse to sign with a key that has
  // run out.
  std::string expired_sig = sign(home, expired, good, {"--faked-system-time", "20200101T000100!"});
  std::string revoked_sig = sign(home, revoked, good);
  // Revoked only after signing, since a revoked key could no longer sign, and before the export
  // below, so that the policy's copy of the key carries the revocation.
  ASSERT_OK(home.RevokeKey(revoked.fingerprint));

  std::string keys = ASSERT_OK_AND_GET(home.ExportPublicKey(key.fingerprint));
  // Exported keys can simply be joined into one block. The expired and the revoked key are put in
  // on purpose: their rows must fail because of the state of the key and not because it is
  // unknown.
  keys += ASSERT_OK_AND_GET(home.ExportPublicKey(second.fingerprint));
  keys += ASSERT_OK_AND_GET(home.ExportPublicKey(expired.fingerprint));
  keys += ASSERT_OK_AND_GET(home.ExportPublicKey(revoked.fingerprint));
  // Shared, because a new context is made from this one policy for each row.
  std::shared_ptr<const Policy> policy = ASSERT_OK_AND_GET(
      NewPolicyFromBytes(R"({"default":[{"type":"signedBy","keyType":"GPGKeys","keyData":")" +
                         base::EncodeBase64(keys) + R"("}]})"));

  struct Case {
    const char* trick;
    std::string signature;
    std::string want;  // a part of the refusal
  };
  // The rows up to the revoked key are mostly about the signature or its key. From the repeated
  // identity on, the signatures are good ones by an accepted key, and what must be refused is the
  // payload. The repeated identity puts the matching name last, so a reader that keeps the last
  // key would accept it.
  const Case cases[] = {
      {"an unsigned literal packet", unsigned_literal, "Unexpected GPG signature count 0"},
      {"a forged one-pass signature without a signature", forged,
       "Unexpected GPG signature count 0"},
      {"a signature over another payload", sign(home, key, payload(other_digest)),
       "Signature for digest " + other_digest + " does not match"},
      {"a payload exchanged after signing", swapped, "Status:\"Bad signature\""},
      {"a detached signature, checked against no data", sign(home, key, good, {"--detach-sign"}),
       "Status:\"Bad signature\""},
      {"two signatures by accepted keys", two, "Unexpected GPG signature count 2"},
      {"a key not in the policy", sign(foreign_home, foreign, good), "Status:\"No public key\""},
      {"an expired key", expired_sig, "Status:\"Key expired\""},
      {"a revoked key", revoked_sig, "Status:\"Certificate revoked\""},
      {"a repeated identity",
       sign(
           home, key,
           R"({"critical":{"identity":{"docker-reference":"example.com/ns/other:tag"},"identity":{"docker-reference":")" +
               ref + R"("},"image":{"docker-manifest-digest":")" + digest +
               R"("},"type":"tessal container signature"},"optional":{}})"),
       R"(Duplicate key "identity")"},
      {"a key in other case",
       sign(home, key,
            R"({"Critical":{},"critical":{"identity":{"docker-reference":")" + ref +
                R"("},"image":{"docker-manifest-digest":")" + digest +
                R"("},"type":"tessal container signature"},"optional":{}})"),
       R"(Unknown key "Critical")"},
      {"a second document", sign(home, key, good + payload(digest, "example.com/evil:tag")),
       "invalid character '{' after top-level value"},
      {"another signature type",
       sign(home, key,
            R"({"critical":{"identity":{"docker-reference":")" + ref +
                R"("},"image":{"docker-manifest-digest":")" + digest +
                R"("},"type":"atomic container signature"},"optional":{}})"),
       "Unrecognized signature type atomic container signature"},
      {"another name", sign(home, key, payload(digest, "example.com/ns/evil:tag")),
       "Signature for identity example.com/ns/evil:tag is not accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trick);
    // The image's own name is the one in `ref` and its manifest is the one behind `digest`, so a
    // payload that differs in either cannot belong to it.
    auto image = std::make_unique<testing_support::FakeUnparsedImage>(
        std::make_unique<testing_support::FakeReference>(
            AttackTransport(), "img",
            testing_support::FakePolicyNames{*docker::reference::ParseNormalizedNamed(ref)}),
        manifest, std::vector<std::string>{c.signature});
    // A new context per row, so nothing that one evaluation leaves behind can affect the next.
    auto pc = ASSERT_OK_AND_GET(NewPolicyContext(policy));
    base::Result<> r = pc->IsRunningImageAllowed(*image);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr(c.want));
    // The second way into the policy must agree with the first. Here a refused signature is no
    // error: the call succeeds and lists nothing.
    EXPECT_THAT(pc->GetSignaturesWithAcceptedAuthor(*image), IsOkAndHolds(IsEmpty()));
  }

  // The same policy does accept the genuine article.
  auto image = std::make_unique<testing_support::FakeUnparsedImage>(
      std::make_unique<testing_support::FakeReference>(
          AttackTransport(), "img",
          testing_support::FakePolicyNames{*docker::reference::ParseNormalizedNamed(ref)}),
      manifest, std::vector<std::string>{sign(home, key, good)});
  // Guards the table against passing for a wrong reason. If the keys, the image or the policy were
  // set up badly, the rows could be refused regardless of their trick, but then this signature
  // would be refused as well.
  auto pc = ASSERT_OK_AND_GET(NewPolicyContext(policy));
  EXPECT_OK(pc->IsRunningImageAllowed(*image));
}

}  // namespace
}  // namespace image::signature
