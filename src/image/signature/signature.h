#pragma once

// Simple-signing signatures: an OpenPGP-signed JSON payload saying that the
// manifest with a given digest may be known under a given reference.
//
//   {"critical":{"identity":{"docker-reference":R},
//                "image":{"docker-manifest-digest":D},
//                "type":"tessal container signature"},
//    "optional":{"creator":"tessal 0.1.0-dev","timestamp":T}}
//
// The payload is written compactly with keys in byte order, and read back
// with the strict reader: repeated, unknown or missing keys, wrong value
// types and trailing data fail as InvalidSignatureError.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"
#include "image/signature/mechanism.h"

namespace image::signature {

// What a verified signature says.
struct Signature {
  base::digest::Digest DockerManifestDigest;
  std::string DockerReference;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// The payload as written or read, before anything in it is trusted.
struct untrustedSignature {
  // Not validated as a digest on reading.
  base::digest::Digest UntrustedDockerManifestDigest;
  // Not parsed on reading.
  std::string UntrustedDockerReference;
  std::optional<std::string> UntrustedCreatorID;
  // Seconds since the Unix epoch.
  std::optional<int64_t> UntrustedTimestamp;

  // The payload's JSON text; "Unexpected empty signature content" when the
  // digest or the reference is empty.
  base::Result<std::string> MarshalJSON() const;
  // Fills this record from a payload; see the header comment for what fails.
  base::Result<> strictUnmarshalJSON(std::string_view data);
  // The mechanism's signature of MarshalJSON()'s text.
  base::Result<std::string> sign(SigningMechanism& mechanism, std::string_view key_identity) const;
};

// A payload for `digest` and `docker_reference`, created by this system
// now.
untrustedSignature newUntrustedSignature(const base::digest::Digest& digest,
                                         std::string_view docker_reference);

// The checks a caller of verifyAndExtractSignature makes, each given a text
// from the signature; an error refuses the signature.
struct signatureAcceptanceRules {
  std::function<base::Result<>(std::string_view key_identity)> validateKeyIdentity;
  std::function<base::Result<>(std::string_view signed_docker_reference)>
      validateSignedDockerReference;
  std::function<base::Result<>(const base::digest::Digest& signed_digest)>
      validateSignedDockerManifestDigest;
};

// Verifies `unverified_signature` with `mechanism`, then, in this order,
// checks the signer with the key-identity rule, parses the payload (any
// fault is an InvalidSignatureError), and checks the digest rule and then
// the reference rule; the first failure is returned unchanged. So an
// untrusted payload is never parsed before its signer was accepted.
base::Result<Signature> verifyAndExtractSignature(SigningMechanism& mechanism,
                                                  std::string_view unverified_signature,
                                                  const signatureAcceptanceRules& rules);

// Signs that `manifest` may be known as `docker_reference`: the payload
// for the manifest's digest, signed by the key `key_identity` names.
base::Result<std::string> SignDockerManifest(std::string_view manifest,
                                             std::string_view docker_reference,
                                             SigningMechanism& mechanism,
                                             std::string_view key_identity);

}  // namespace image::signature
