#include <fmt/format.h>

#include <algorithm>

#include "base/context.h"
#include "base/fd.h"
#include "image/manifest/manifest.h"
#include "image/signature/errors.h"
#include "image/signature/mechanism.h"
#include "image/signature/policy_types.h"

namespace image::signature {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether the key that made a signature is one of the accepted keys. GPGME
// names the signing subkey, the import the primary keys, so a good
// signature by a key whose signing is done by a subkey would never match:
// the subkey is accepted too when the accepted key holds it as a usable
// signing subkey in the temporary key ring, which holds nothing but the
// accepted keys.
base::Result<> AcceptKeyIdentity(SigningMechanism& mech, const std::vector<std::string>& accepted,
                                 std::string_view key_identity) {
  if (Contains(accepted, key_identity)) return base::Ok();
  for (const std::string& fingerprint : accepted) {
    std::vector<std::string> subkeys = TRY(SigningSubkeyFingerprints(mech, fingerprint));
    if (Contains(subkeys, key_identity)) return base::Ok();
  }
  return NewPolicyRequirementError(
      fmt::format("Signature by key {} is not accepted", key_identity));
}

SignatureAcceptance Rejected(base::Error e) {
  return {signatureAcceptanceResult::sarRejected, std::nullopt, std::move(e)};
}

}  // namespace

SignatureAcceptance prSignedBy::isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                          std::string_view sig) const {
  if (KeyType.text != SBKeyTypeGPGKeys) {
    return Rejected(base::Error::Format("\"Unimplemented \"keyType\" value \"{}\"", KeyType.text));
  }
  std::string data;
  if (KeyData) {
    data = *KeyData;
  } else {
    base::Result<std::string> read = base::ReadFile(KeyPath);
    if (!read.ok()) return Rejected(read.error());
    data = std::move(*read);
  }
  // A fresh key ring for every signature; the mechanism removes it on
  // every way out.
  base::Result<EphemeralMechanism> ephemeral = NewEphemeralGPGSigningMechanism(data);
  if (!ephemeral.ok()) return Rejected(ephemeral.error());
  SigningMechanism& mech = *ephemeral->mechanism;
  const std::vector<std::string>& trusted = ephemeral->key_identities;
  if (trusted.empty()) return Rejected(NewPolicyRequirementError("No public keys imported"));

  base::Result<Signature> verified = verifyAndExtractSignature(
      mech, sig,
      {
          .validateKeyIdentity = [&](std::string_view key_identity) -> base::Result<> {
            return AcceptKeyIdentity(mech, trusted, key_identity);
          },
          .validateSignedDockerReference = [&](std::string_view ref) -> base::Result<> {
            if (!SignedIdentity->matchesDockerReference(image, ref)) {
              return NewPolicyRequirementError(
                  fmt::format("Signature for identity {} is not accepted", ref));
            }
            return base::Ok();
          },
          .validateSignedDockerManifestDigest =
              [&](const base::digest::Digest& digest) -> base::Result<> {
            types::ManifestBlob m = TRY(image.Manifest());
            bool matches = TRY(manifest::MatchesDigest(m.bytes, digest));
            if (!matches) {
              return NewPolicyRequirementError(
                  fmt::format("Signature for digest {} does not match", digest.String()));
            }
            return base::Ok();
          },
      });
  (void)mech.Close();
  if (!verified.ok()) return Rejected(verified.error());
  return {signatureAcceptanceResult::sarAccepted, std::move(*verified), std::nullopt};
}

base::Result<> prSignedBy::isRunningImageAllowed(types::UnparsedImage& image) const {
  std::vector<std::string> sigs = TRY(image.Signatures(base::Context::Background()));
  std::vector<base::Error> rejections;
  for (const std::string& sig : sigs) {
    SignatureAcceptance a = isSignatureAuthorAccepted(image, sig);
    if (a.result == signatureAcceptanceResult::sarAccepted) return base::Ok();  // one is enough
    if (a.result == signatureAcceptanceResult::sarRejected && a.reason) {
      rejections.push_back(*a.reason);
    } else {
      rejections.push_back(base::Error::Format(
          "Internal error: Unexpected signature verification result \"{}\"", ToString(a.result)));
    }
  }
  if (rejections.empty()) {
    return NewPolicyRequirementError("A signature was required, but no signature exists");
  }
  if (rejections.size() == 1) return rejections.front();
  std::string reasons;
  for (const base::Error& e : rejections) {
    if (!reasons.empty()) reasons += "; ";
    reasons += e.Message();
  }
  return NewPolicyRequirementError(
      fmt::format("None of the signatures were accepted, reasons: {}", reasons));
}

}  // namespace image::signature
