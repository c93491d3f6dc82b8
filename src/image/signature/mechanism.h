#pragma once

// Signing mechanisms: what makes and checks the OpenPGP signatures that carry
// signature payloads. The one implementation works through GPGME and the
// OpenPGP engine (GnuPG) that GPGME drives, either over the engine's default
// home directory with the user's own keys, or over a temporary home that
// holds only the keys a caller hands in.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace image::signature {

// What a signature carries: the signed contents and who signed them.
struct SignatureContents {
  std::string contents;
  // Verify: the signing key's fingerprint (upper-case hexadecimal).
  // UntrustedSignatureContents: the 64-bit key ID as 16 upper-case
  // hexadecimal digits.
  std::string key_identity;
};

// A mechanism belongs to the task that made it; it serves one operation at
// a time.
class SigningMechanism {
 public:
  virtual ~SigningMechanism() = default;
  SigningMechanism() = default;
  SigningMechanism(const SigningMechanism&) = delete;
  SigningMechanism& operator=(const SigningMechanism&) = delete;

  // Releases what the mechanism keeps on disk (a temporary home and its key
  // ring). Failures are ignored.
  virtual base::Result<> Close() = 0;
  // An unarmored OpenPGP signed message that contains `input`, signed with
  // the secret key `key_identity` names. A key that is not there fails with
  // "key %q not found".
  virtual base::Result<std::string> Sign(std::string_view input, std::string_view key_identity) = 0;
  // Nothing when the mechanism can sign, else an error saying why not.
  virtual base::Result<> SupportsSigning() = 0;
  // The contents and the issuer key ID of a signed message, read without a
  // key and WITHOUT verifying anything. A message that is not signed fails
  // with "The input is not a signature".
  virtual base::Result<SignatureContents> UntrustedSignatureContents(
      std::string_view untrusted_signature) = 0;
  // Verifies a signed message holding exactly one signature; gives the
  // contents and the signer's fingerprint. Whether that key is trusted is
  // the caller's rule. Refusals are InvalidSignatureError: "Unexpected GPG
  // signature count %d", "Invalid GPG signature: ...".
  virtual base::Result<SignatureContents> Verify(std::string_view unverified_signature) = 0;
};

// A mechanism over the engine's default home directory.
base::Result<std::unique_ptr<SigningMechanism>> NewGPGSigningMechanism();

struct EphemeralMechanism {
  std::unique_ptr<SigningMechanism> mechanism;
  // The fingerprints of the keys imported, in the order GPGME reports them;
  // may be empty.
  std::vector<std::string> key_identities;
};

// A mechanism over a new temporary home directory ("containers-ephemeral-
// gpg-" in the system's temporary directory, mode 0700) into which the keys
// of `key_blob` (binary or armored OpenPGP keys) are imported. The
// directory is removed by Close() or the mechanism's destruction, and at
// once when this fails.
base::Result<EphemeralMechanism> NewEphemeralGPGSigningMechanism(std::string_view key_blob);

// A mechanism over the home directory `dir` (the default home when empty),
// which it does not own.
base::Result<std::unique_ptr<SigningMechanism>> newGPGSigningMechanismInDirectory(
    const std::string& dir);

// The fingerprints of the usable signing subkeys (not revoked, expired,
// invalid or disabled) of the key with fingerprint `fingerprint` in the
// mechanism's key ring; empty for a mechanism that is not GPGME's. GPGME
// names the subkey that made a signature, while an import names primary
// keys: a caller that accepts a primary key accepts these too.
base::Result<std::vector<std::string>> SigningSubkeyFingerprints(SigningMechanism& mechanism,
                                                                 std::string_view fingerprint);

}  // namespace image::signature
