/*
 * Tests the GPGME mechanism against the real gpg program, used as the other party: what one side
 * signs, the other verifies. The fixture gives each test its own temporary directory, a key home
 * with one signing key and that key's exported public half. Tests then build a mechanism on that
 * home, or an ephemeral one from exported keys, and compare fingerprints, contents and error
 * texts. TMPDIR points to the fixture's directory, so that looking for ephemeral homes there shows
 * whether they are cleaned up.
 */
#include "image/signature/mechanism.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/temp.h"
#include "image/signature/errors.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::GpgHome;
using testing_support::GpgKey;
using testing_support::IsOk;

// The ephemeral homes that exist now in the temporary directory, which
// each test has to itself.
std::set<std::string> EphemeralDirs() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(::getenv("TMPDIR"))) {
    std::string name = e.path().filename();
    if (name.starts_with("containers-ephemeral-gpg-")) out.insert(e.path());
  }
  return out;
}

bool IsInvalidSignature(const base::Result<SignatureContents>& r) {
  return !r.ok() && r.error().As<InvalidSignatureError>() != nullptr;
}

// SetUp points TMPDIR at a fresh directory before it makes the key home and before a test makes a
// mechanism; TearDown puts the old value back. A mechanism made in a test body is gone before
// TearDown runs.
class MechanismTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Other test processes make ephemeral homes at the same time.
    tmp_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "mechanism-test-"));
    const char* old = ::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ASSERT_EQ(::setenv("TMPDIR", tmp_.path().c_str(), 1), 0);
    home_ = ASSERT_OK_AND_GET(GpgHome::Make());
    key_ = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Signer <signer@example.com>"}));
    public_key_ = ASSERT_OK_AND_GET(home_.ExportPublicKey(key_.fingerprint));
  }

  // Drops the key home while tmp_ still exists and TMPDIR still names it, and then restores the
  // variable.
  void TearDown() override {
    home_ = GpgHome();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  base::TempDir tmp_;
  // Empty when TMPDIR was not set, so TearDown can unset it instead of leaving a blank value.
  std::optional<std::string> old_tmpdir_;
  GpgHome home_;
  GpgKey key_;
  std::string public_key_;
};

// Closing must leave a caller's home alone, since the mechanism holds an empty TempDir for it; the
// key ring file is checked last for that.
TEST_F(MechanismTest, SignsWhatGpgVerifies) {
  auto mech = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(home_.path()));
  EXPECT_THAT(mech->SupportsSigning(), IsOk());
  std::string sig = ASSERT_OK_AND_GET(mech->Sign("signed payload", key_.fingerprint));
  // Raw OpenPGP packets, not armor.
  EXPECT_FALSE(sig.starts_with("-----BEGIN"));
  // The status lines go to standard output, where the test can match them. GOODSIG carries a key
  // ID, VALIDSIG the full fingerprint.
  std::string status = ASSERT_OK_AND_GET(home_.Gpg({"--status-fd", "1", "--verify"}, sig));
  EXPECT_THAT(status, HasSubstr("[GNUPG:] GOODSIG " + key_.signing_key_id));
  EXPECT_THAT(status, HasSubstr("[GNUPG:] VALIDSIG " + key_.fingerprint));
  std::string contents = ASSERT_OK_AND_GET(home_.Gpg({"--decrypt"}, sig));
  EXPECT_EQ(contents, "signed payload");
  EXPECT_THAT(mech->Close(), IsOk());
  EXPECT_TRUE(std::filesystem::exists(home_.path() + "/pubring.kbx"));  // not its to remove
}

// The engine reads GNUPGHOME itself, so a mechanism made without a directory finds the fixture's
// key both for signing and for verifying.
TEST_F(MechanismTest, DefaultHomeIsTheEnginesDefault) {
  ASSERT_EQ(::setenv("GNUPGHOME", home_.path().c_str(), 1), 0);
  auto mech = ASSERT_OK_AND_GET(NewGPGSigningMechanism());
  std::string sig = ASSERT_OK_AND_GET(mech->Sign("via GNUPGHOME", key_.fingerprint));
  SignatureContents got = ASSERT_OK_AND_GET(mech->Verify(sig));
  EXPECT_EQ(got.contents, "via GNUPGHOME");
  EXPECT_EQ(got.key_identity, key_.fingerprint);
  ::unsetenv("GNUPGHOME");
}

// Both cases end at the same message: no key matches the first fingerprint, and in the second the
// lookup wants a secret key while the home holds the public one.
TEST_F(MechanismTest, SignWithAnUnknownKeyFails) {
  auto mech = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(home_.path()));
  EXPECT_THAT(mech->Sign("x", "0000000000000000000000000000000000000000"),
              ErrorMessage(R"(key "0000000000000000000000000000000000000000" not found)"));
  // A public key alone cannot sign.
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(public_key_));
  EXPECT_THAT(ephemeral.mechanism->Sign("x", key_.fingerprint),
              ErrorMessage("key \"" + key_.fingerprint + "\" not found"));
}

// The ephemeral home has the exported key and no trust setting for it; Verify must accept that and
// still return the contents and the fingerprint.
TEST_F(MechanismTest, VerifiesWhatGpgSigns) {
  std::string sig = ASSERT_OK_AND_GET(home_.Gpg({"-u", key_.fingerprint, "--sign"}, "made by gpg"));
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(public_key_));
  EXPECT_THAT(ephemeral.key_identities, ElementsAre(key_.fingerprint));
  // Imported, never marked as trusted, and still good.
  SignatureContents got = ASSERT_OK_AND_GET(ephemeral.mechanism->Verify(sig));
  EXPECT_EQ(got.contents, "made by gpg");
  EXPECT_EQ(got.key_identity, key_.fingerprint);
}

// Follows one home through its life: created with the right mode, used for an import and a
// verification, then removed by Close. The path is found by comparing the directory listing before
// and after.
TEST_F(MechanismTest, EphemeralHomeIsPrivateAndGoesOnClose) {
  std::set<std::string> before = EphemeralDirs();
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(public_key_));
  std::set<std::string> during = EphemeralDirs();
  ASSERT_EQ(during.size(), before.size() + 1);
  std::string dir;
  for (const std::string& d : during) {
    if (!before.contains(d)) dir = d;
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // an extra bit among those would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::string sig = ASSERT_OK_AND_GET(home_.Gpg({"-u", key_.fingerprint, "--sign"}, "x"));
  ASSERT_OK(ephemeral.mechanism->Verify(sig));
  // Neither the import nor the verification leaves a daemon behind.
  EXPECT_THAT(testing_support::ProcessesMentioning(dir), IsEmpty());
  EXPECT_THAT(ephemeral.mechanism->Close(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_THAT(ephemeral.mechanism->Close(), IsOk());  // twice is harmless
}

// The inner scope destroys the mechanism without Close, so the destructor alone has to remove the
// home.
TEST_F(MechanismTest, EphemeralHomeGoesWithoutClose) {
  std::set<std::string> before = EphemeralDirs();
  {
    auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(public_key_));
    EXPECT_EQ(EphemeralDirs().size(), before.size() + 1);
  }
  EXPECT_EQ(EphemeralDirs(), before);
}

// Binary exports can be joined end to end and import as one key ring. ElementsAre also checks the
// order, which must follow the blob.
TEST_F(MechanismTest, ImportsEveryKeyInOrder) {
  GpgKey second = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Second <second@example.com>"}));
  std::string both = ASSERT_OK_AND_GET(home_.ExportPublicKey(key_.fingerprint));
  both += ASSERT_OK_AND_GET(home_.ExportPublicKey(second.fingerprint));
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(both));
  EXPECT_THAT(ephemeral.key_identities, ElementsAre(key_.fingerprint, second.fingerprint));
  // Armored keys import too.
  std::string armored = ASSERT_OK_AND_GET(home_.Gpg({"--armor", "--export", second.fingerprint}));
  auto from_armor = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(armored));
  EXPECT_THAT(from_armor.key_identities, ElementsAre(second.fingerprint));
}

// An import that finds nothing still yields a mechanism. Each one is destroyed at the end of its
// loop pass, so no new home may be left afterwards.
TEST_F(MechanismTest, NoImportableKeyIsAnEmptyList) {
  std::set<std::string> before = EphemeralDirs();
  for (std::string_view blob : {std::string_view(), std::string_view("not a key at all")}) {
    base::Result<EphemeralMechanism> ephemeral = NewEphemeralGPGSigningMechanism(blob);
    ASSERT_OK(ephemeral);
    EXPECT_THAT(ephemeral->key_identities, IsEmpty());
  }
  EXPECT_EQ(EphemeralDirs(), before);
}

TEST_F(MechanismTest, VerifyRefusesBadSignatures) {
  GpgKey other = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Other <other@example.com>"}));
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(public_key_));
  SigningMechanism& mech = *ephemeral.mechanism;

  // A key that is not in the key ring: GPGME reports an error status.
  std::string foreign = ASSERT_OK_AND_GET(home_.Gpg({"-u", other.fingerprint, "--sign"}, "x"));
  base::Result<SignatureContents> r = mech.Verify(foreign);
  EXPECT_TRUE(IsInvalidSignature(r));
  EXPECT_THAT(r, ErrorMessage(StartsWith("Invalid GPG signature: gpgme.Signature{")));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("Status:\"No public key\"")));

  // Two signatures over one message.
  std::string two = ASSERT_OK_AND_GET(
      home_.Gpg({"-u", key_.fingerprint, "-u", other.fingerprint, "--sign"}, "x"));
  r = mech.Verify(two);
  EXPECT_TRUE(IsInvalidSignature(r));
  EXPECT_THAT(r, ErrorMessage("Unexpected GPG signature count 2"));

  // A tampered message: the literal data changed after signing.
  std::string good = ASSERT_OK_AND_GET(
      home_.Gpg({"--compress-algo", "none", "-u", key_.fingerprint, "--sign"}, "original"));
  // Without compression the payload stands readable in the packet, so it can be found and changed.
  // Swapping o for O keeps the length, so the packets still parse and just the digest no longer
  // matches.
  std::string tampered = good;
  size_t at = tampered.find("original");
  ASSERT_NE(at, std::string::npos);
  tampered[at] = 'O';
  r = mech.Verify(tampered);
  EXPECT_TRUE(IsInvalidSignature(r));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("Status:\"Bad signature\"")));

  // Not a signature at all: GPGME's own error, unchanged.
  r = mech.Verify("garbage");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(IsInvalidSignature(r));
  EXPECT_THAT(r, ErrorMessage("No data"));

  // Literal data without a signature.
  std::string plain = ASSERT_OK_AND_GET(home_.Gpg({"--compress-algo", "none", "--store"}, "x"));
  // GPGME reads this message without an error, so the count check is what refuses it.
  r = mech.Verify(plain);
  EXPECT_THAT(r, ErrorMessage("Unexpected GPG signature count 0"));
}

// Reading the contents needs the packets alone, so public_key_ is not passed in. The identity is
// the 16-digit key ID, not the fingerprint that Verify returns.
TEST_F(MechanismTest, UntrustedContentsNeedNoKey) {
  std::string sig = ASSERT_OK_AND_GET(home_.Gpg({"-u", key_.fingerprint, "--sign"}, "payload"));
  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(""));
  SignatureContents got = ASSERT_OK_AND_GET(ephemeral.mechanism->UntrustedSignatureContents(sig));
  EXPECT_EQ(got.contents, "payload");
  EXPECT_EQ(got.key_identity, key_.signing_key_id);
  EXPECT_EQ(got.key_identity.size(), 16u);

  std::string plain = ASSERT_OK_AND_GET(home_.Gpg({"--store"}, "x"));
  EXPECT_THAT(ephemeral.mechanism->UntrustedSignatureContents(plain),
              ErrorMessage("The input is not a signature"));
  // The first byte, g, is 0x67 with its top bit clear, so ReadPacket rejects it as a tag byte.
  EXPECT_THAT(ephemeral.mechanism->UntrustedSignatureContents("garbage"),
              ErrorMessage(StartsWith("openpgp: ")));
}

// Signs by primary fingerprint while gpg picks the signing subkey. Import and verification
// therefore name different keys, and SigningSubkeyFingerprints is the link from the primary to the
// subkey.
TEST_F(MechanismTest, ASigningSubkeyIsNamedBySubkeyFingerprint) {
  GpgKey rsa = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Subkey Signer <rsa@example.com>",
                                                    .algo = "rsa2048",
                                                    .signing_subkey_algo = "rsa2048"}));
  // Guards the test itself: with equal fingerprints the checks below could not tell primary and
  // subkey apart.
  ASSERT_NE(rsa.fingerprint, rsa.signing_fingerprint);
  std::string pub = ASSERT_OK_AND_GET(home_.ExportPublicKey(rsa.fingerprint));
  auto signer = ASSERT_OK_AND_GET(newGPGSigningMechanismInDirectory(home_.path()));
  std::string sig = ASSERT_OK_AND_GET(signer->Sign("by the subkey", rsa.fingerprint));

  auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(pub));
  // The import names the primary key, the verification the subkey.
  EXPECT_THAT(ephemeral.key_identities, ElementsAre(rsa.fingerprint));
  SignatureContents got = ASSERT_OK_AND_GET(ephemeral.mechanism->Verify(sig));
  EXPECT_EQ(got.key_identity, rsa.signing_fingerprint);
  EXPECT_THAT(SigningSubkeyFingerprints(*ephemeral.mechanism, rsa.fingerprint),
              testing_support::IsOkAndHolds(ElementsAre(rsa.signing_fingerprint)));
  // Looking up by the subkey itself does not widen anything.
  EXPECT_THAT(SigningSubkeyFingerprints(*ephemeral.mechanism, rsa.signing_fingerprint),
              testing_support::IsOkAndHolds(IsEmpty()));
  // This key was not imported here; the lookup gives an empty list and no error.
  EXPECT_THAT(SigningSubkeyFingerprints(*ephemeral.mechanism, key_.fingerprint),
              testing_support::IsOkAndHolds(IsEmpty()));

  SignatureContents untrusted =
      ASSERT_OK_AND_GET(ephemeral.mechanism->UntrustedSignatureContents(sig));
  EXPECT_EQ(untrusted.key_identity, rsa.signing_key_id);
}

// Both signatures were good when made, so the refusal must come from the state of the key at
// verification.
TEST_F(MechanismTest, ExpiredAndRevokedKeysDoNotVerify) {
  // Made and used in 2020, expired a day later.
  GpgKey expired = ASSERT_OK_AND_GET(home_.GenerateKey({.uid = "Expired <expired@example.com>",
                                                        .expire = "1d",
                                                        .faked_system_time = "20200101T000000"}));
  // Signed one minute into the key's one-day life. The exclamation mark freezes the clock at that
  // time.
  std::string old_sig = ASSERT_OK_AND_GET(home_.Gpg(
      {"--faked-system-time", "20200101T000100!", "-u", expired.fingerprint, "--sign"}, "x"));
  std::string expired_pub = ASSERT_OK_AND_GET(home_.ExportPublicKey(expired.fingerprint));

  // The order matters: sign first, since gpg does not sign with a revoked key, then revoke, then
  // export so that the blob carries the revocation.
  std::string revoked_sig = ASSERT_OK_AND_GET(home_.Gpg({"-u", key_.fingerprint, "--sign"}, "x"));
  ASSERT_OK(home_.RevokeKey(key_.fingerprint));
  std::string revoked_pub = ASSERT_OK_AND_GET(home_.ExportPublicKey(key_.fingerprint));

  struct Case {
    const char* name;
    const std::string* key;
    const std::string* sig;
    const char* status;
  };
  const Case cases[] = {
      {"expired", &expired_pub, &old_sig, "Status:\"Key expired\""},
      {"revoked", &revoked_pub, &revoked_sig, "Status:\"Certificate revoked\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ephemeral = ASSERT_OK_AND_GET(NewEphemeralGPGSigningMechanism(*c.key));
    // The key is still imported and listed, so the failure below is not a missing key.
    ASSERT_EQ(ephemeral.key_identities.size(), 1u);
    base::Result<SignatureContents> r = ephemeral.mechanism->Verify(*c.sig);
    EXPECT_TRUE(IsInvalidSignature(r));
    EXPECT_THAT(r, ErrorMessage(HasSubstr(c.status)));
  }
}

}  // namespace
}  // namespace image::signature
