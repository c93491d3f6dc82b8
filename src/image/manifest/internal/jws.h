#pragma once

// JSON Web Signatures in the pretty form of Docker schema-1 manifests: the
// signed JSON object with one more member holding the signatures, whose
// protected headers record the length of the unsigned text up to its last
// member ("formatLength") and the bytes that followed ("formatTail",
// base64url), so that the signed payload can be rebuilt. The public key
// travels in each signature's header as a "jwk" object: "crv" ("P-256"),
// "kid" (SHA-256 of the key's DER SubjectPublicKeyInfo, its first 240 bits
// in base32, twelve groups of four joined by ":"), "kty" ("EC"), "x", "y"
// (the coordinates, 32 bytes each, base64url).

#include <string>
#include <string_view>

#include "base/error.h"

namespace image::manifest::internal {

// Signs the JSON object `content` with a new ECDSA P-256 key ("ES256",
// SHA-256, raw R||S) and returns its pretty form with the signatures under
// `signature_key`. The object must have at least one member.
base::Result<std::string> SignPrettyWithNewKey(std::string_view content,
                                               std::string_view signature_key);

// The payload of the pretty signature `content` whose signatures are under
// `signature_key`: content up to "formatLength" followed by the decoded
// "formatTail". The signatures are read but not verified. Fails when the
// content or its signatures cannot be read, when there is no signature,
// when signatures disagree on the format, and when the length lies outside
// the content.
base::Result<std::string> PrettySignaturePayload(std::string_view content,
                                                 std::string_view signature_key);

}  // namespace image::manifest::internal
