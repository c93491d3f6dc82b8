/*
 * Builds, signs, reads and verifies the JSON payload that ties a manifest digest to a docker
 * reference. Signing runs from SignDockerManifest through newUntrustedSignature and sign to
 * MarshalJSON, whose text goes to the mechanism. Verifying runs the other way, from the contents
 * the mechanism returns through strictUnmarshalJSON to a Signature, with the caller's rules asked
 * between these steps. A Signature comes back only when all three rules have agreed.
 */
#include "image/signature/signature.h"

#include <fmt/format.h>
#include <time.h>

#include "base/json_tokenizer.h"
#include "base/json_writer.h"
#include "image/manifest/manifest.h"
#include "image/signature/errors.h"
#include "image/signature/json.h"
#include "image/version/version.h"

namespace image::signature {
namespace {

// MarshalJSON writes this text and strictUnmarshalJSON compares it byte for byte, so changing it
// makes payloads signed earlier unreadable.
constexpr std::string_view kSignatureType = "tessal container signature";

// The strict reader's faults, and those of the value readers inside it,
// are malformed signatures.
base::Result<> AsInvalidSignature(base::Result<> r) {
  // An error already of this kind passes as it stands, so a result wrapped twice, as
  // verifyAndExtractSignature does around strictUnmarshalJSON, is marked once.
  if (!r.ok() && r.error().As<InvalidSignatureError>() == nullptr) {
    return MarkAs<InvalidSignatureError>(r.error());
  }
  return r;
}

}  // namespace

untrustedSignature newUntrustedSignature(const base::digest::Digest& digest,
                                         std::string_view docker_reference) {
  // An empty digest or reference is not refused here; MarshalJSON does that when the record is
  // written.
  return untrustedSignature{
      .UntrustedDockerManifestDigest = digest,
      .UntrustedDockerReference = std::string(docker_reference),
      .UntrustedCreatorID = "tessal " + std::string(version::Version),
      .UntrustedTimestamp = static_cast<int64_t>(::time(nullptr)),
  };
}

base::Result<std::string> untrustedSignature::MarshalJSON() const {
  if (UntrustedDockerManifestDigest.empty() || UntrustedDockerReference.empty()) {
    return base::Error::New("Unexpected empty signature content");
  }
  base::JsonWriter w;
  // Keys are issued in byte order at each level: critical before optional, and identity before
  // image before type. Reordering these calls would break the layout that the header promises.
  w.BeginObject();
  w.Key("critical");
  w.BeginObject();
  w.Key("identity");
  w.BeginObject();
  w.Field("docker-reference", UntrustedDockerReference);
  w.EndObject();
  w.Key("image");
  w.BeginObject();
  w.Field("docker-manifest-digest", UntrustedDockerManifestDigest.String());
  w.EndObject();
  w.Field("type", kSignatureType);
  w.EndObject();
  w.Key("optional");
  w.BeginObject();
  // With neither field set, "optional" is still written as {}, because the reader requires the
  // key.
  if (UntrustedCreatorID) w.Field("creator", *UntrustedCreatorID);
  if (UntrustedTimestamp) w.Field("timestamp", *UntrustedTimestamp);
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

base::Result<> untrustedSignature::strictUnmarshalJSON(std::string_view data) {
  // Both members are first taken as raw text and then parsed in passes of their own. Fields are
  // stored as they are read, so after a failure the record may be partly filled and is usable only
  // on success.
  std::string critical, optional;
  TRY(AsInvalidSignature(paranoidUnmarshalJSONObjectExactFields(
      data, {{"critical", ReadRaw(&critical)}, {"optional", ReadRaw(&optional)}})));

  // "optional" first: which fault is reported depends on this order.
  std::string creator;
  // Numbers arrive as doubles, so 1e3 reads as 1000, while 9223372036854775807 rounds up to 2^63
  // and is refused below.
  double timestamp = 0;
  // These tell an absent key from a creator of "" or a timestamp of 0, both of which are stored.
  bool got_creator = false, got_timestamp = false;
  TRY(AsInvalidSignature(paranoidUnmarshalJSONObject(
      optional, [&](std::string_view key) -> std::optional<JsonValueReader> {
        if (key == "creator") {
          got_creator = true;
          return ReadString(&creator);
        }
        if (key == "timestamp") {
          got_timestamp = true;
          return ReadNumber(&timestamp);
        }
        // Unlike in "critical", unknown keys are allowed here and their values skipped.
        return IgnoreValue();
      })));
  if (got_creator) UntrustedCreatorID = creator;
  // The cast back finds fractions: 1.5 becomes 1, which is not equal to 1.5.
  if (got_timestamp) {
    // Converting a double outside the int64 range is undefined, so the
    // range is tested first; -2^63 is exact, 2^63 is not in range.
    if (!(timestamp >= -9223372036854775808.0 && timestamp < 9223372036854775808.0) ||
        static_cast<double>(static_cast<int64_t>(timestamp)) != timestamp) {
      return NewInvalidSignatureError("Field optional.timestamp is not is not an integer");
    }
    UntrustedTimestamp = static_cast<int64_t>(timestamp);
  }

  std::string type, image, identity;
  TRY(AsInvalidSignature(
      paranoidUnmarshalJSONObjectExactFields(critical, {{"type", ReadString(&type)},
                                                        {"image", ReadRaw(&image)},
                                                        {"identity", ReadRaw(&identity)}})));
  // Tested before the inner objects are parsed, so a payload of another type is refused for its
  // type and not for the shape of its image or identity.
  if (type != kSignatureType) {
    return NewInvalidSignatureError(fmt::format("Unrecognized signature type {}", type));
  }
  std::string digest;
  TRY(AsInvalidSignature(paranoidUnmarshalJSONObjectExactFields(
      image, {{"docker-manifest-digest", ReadString(&digest)}})));
  UntrustedDockerManifestDigest = base::digest::Digest(std::move(digest));
  TRY(AsInvalidSignature(paranoidUnmarshalJSONObjectExactFields(
      identity, {{"docker-reference", ReadString(&UntrustedDockerReference)}})));
  return base::Ok();
}

base::Result<std::string> untrustedSignature::sign(SigningMechanism& mechanism,
                                                   std::string_view key_identity) const {
  // Fails before the mechanism is called, so an incomplete payload is never signed.
  std::string payload = TRY(MarshalJSON());
  return mechanism.Sign(payload, key_identity);
}

base::Result<Signature> verifyAndExtractSignature(SigningMechanism& mechanism,
                                                  std::string_view unverified_signature,
                                                  const signatureAcceptanceRules& rules) {
  SignatureContents verified = TRY(mechanism.Verify(unverified_signature));
  TRY(rules.validateKeyIdentity(verified.key_identity));
  // Only now, with the signer accepted, is the payload looked at.
  untrustedSignature payload;
  if (base::Result<> valid = base::ValidateJson(verified.contents); !valid.ok()) {
    return MarkAs<InvalidSignatureError>(valid.error());
  }
  TRY(AsInvalidSignature(payload.strictUnmarshalJSON(verified.contents)));
  // Errors from the rules are not marked as InvalidSignatureError, so a refusal stays distinct
  // from a malformed payload.
  TRY(rules.validateSignedDockerManifestDigest(payload.UntrustedDockerManifestDigest));
  TRY(rules.validateSignedDockerReference(payload.UntrustedDockerReference));
  return Signature{std::move(payload.UntrustedDockerManifestDigest),
                   std::move(payload.UntrustedDockerReference)};
}

base::Result<std::string> SignDockerManifest(std::string_view manifest,
                                             std::string_view docker_reference,
                                             SigningMechanism& mechanism,
                                             std::string_view key_identity) {
  base::digest::Digest digest = TRY(manifest::Digest(manifest));
  return newUntrustedSignature(digest, docker_reference).sign(mechanism, key_identity);
}

}  // namespace image::signature
