#pragma once

// The in-memory signature policy: a default list of requirements, and per
// transport a map from scopes to lists of requirements. A Policy is built
// once by the policy reader (policy_config.h), never changed afterwards,
// and may be read by several threads at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/signature/signature.h"
#include "image/types/types.h"

namespace image::signature {

// The "type" values of requirements and of reference matches.
inline constexpr std::string_view prTypeInsecureAcceptAnything = "insecureAcceptAnything";
inline constexpr std::string_view prTypeReject = "reject";
inline constexpr std::string_view prTypeSignedBy = "signedBy";
inline constexpr std::string_view prTypeSignedBaseLayer = "signedBaseLayer";
inline constexpr std::string_view prmTypeMatchExact = "matchExact";
inline constexpr std::string_view prmTypeMatchRepoDigestOrExact = "matchRepoDigestOrExact";
inline constexpr std::string_view prmTypeMatchRepository = "matchRepository";
inline constexpr std::string_view prmTypeExactReference = "exactReference";
inline constexpr std::string_view prmTypeExactRepository = "exactRepository";

// The kind of keys a "signedBy" requirement names. All four load; only
// GPGKeys can accept a signature.
struct sbKeyType {
  std::string text;
  // Whether `text` is one of the four kinds.
  bool IsValid() const;
  friend bool operator==(const sbKeyType&, const sbKeyType&) = default;
};
inline constexpr std::string_view SBKeyTypeGPGKeys = "GPGKeys";
inline constexpr std::string_view SBKeyTypeSignedByGPGKeys = "signedByGPGKeys";
inline constexpr std::string_view SBKeyTypeX509Certificates = "X509Certificates";
inline constexpr std::string_view SBKeyTypeSignedByX509CAs = "signedByX509CAs";

// A requirement's answer about one signature.
enum class signatureAcceptanceResult { sarAccepted, sarRejected, sarUnknown };
// "sarAccepted", "sarRejected", "sarUnknown".
std::string_view ToString(signatureAcceptanceResult r);

struct SignatureAcceptance {
  signatureAcceptanceResult result = signatureAcceptanceResult::sarUnknown;
  // The accepted signature, for sarAccepted.
  std::optional<Signature> signature;
  // Why, for sarRejected.
  std::optional<base::Error> reason;
};

// Which references a signature may name for an image.
class PolicyReferenceMatch {
 public:
  PolicyReferenceMatch() = default;
  PolicyReferenceMatch(const PolicyReferenceMatch&) = delete;
  PolicyReferenceMatch& operator=(const PolicyReferenceMatch&) = delete;
  virtual ~PolicyReferenceMatch() = default;

  virtual std::string_view Type() const = 0;
  // Whether a signature naming `signature_docker_reference` fits `image`.
  virtual bool matchesDockerReference(types::UnparsedImage& image,
                                      std::string_view signature_docker_reference) const = 0;
};

// One requirement of a policy.
class PolicyRequirement {
 public:
  PolicyRequirement() = default;
  PolicyRequirement(const PolicyRequirement&) = delete;
  PolicyRequirement& operator=(const PolicyRequirement&) = delete;
  virtual ~PolicyRequirement() = default;

  virtual std::string_view Type() const = 0;
  // Ok when the requirement allows the image to be used; otherwise the
  // reason (usually a PolicyRequirementError).
  virtual base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const = 0;
  // The requirement's answer about one of the image's signatures.
  virtual SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                        std::string_view signature) const = 0;
};

// Never empty once loaded.
using PolicyRequirements = std::vector<std::unique_ptr<const PolicyRequirement>>;
// Scope -> requirements; the scope "" is the transport-wide default.
using PolicyTransportScopes = std::map<std::string, PolicyRequirements, std::less<>>;

struct Policy {
  PolicyRequirements Default;
  // Transport name -> its scopes; empty when the file has none.
  std::map<std::string, PolicyTransportScopes, std::less<>> Transports;
};

// ---- requirement kinds ----

class prInsecureAcceptAnything final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeInsecureAcceptAnything; }
  base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const override;
  SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                std::string_view signature) const override;
};

class prReject final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeReject; }
  base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const override;
  SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                std::string_view signature) const override;
};

class prSignedBy final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeSignedBy; }
  base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const override;
  SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                std::string_view signature) const override;

  sbKeyType KeyType;
  // Exactly one of the two is given: the path of a file of public keys,
  // read at each evaluation, or the keys themselves.
  std::string KeyPath;
  std::optional<std::string> KeyData;
  std::unique_ptr<const PolicyReferenceMatch> SignedIdentity;
};

class prSignedBaseLayer final : public PolicyRequirement {
 public:
  std::string_view Type() const override { return prTypeSignedBaseLayer; }
  base::Result<> isRunningImageAllowed(types::UnparsedImage& image) const override;
  SignatureAcceptance isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                std::string_view signature) const override;

  std::unique_ptr<const PolicyReferenceMatch> BaseLayerIdentity;
};

// ---- reference-match kinds ----
// The first three compare the signed reference with the image's own
// registry name; an image without one never matches. The last two compare
// it with a name the policy gives, so they also work for images without a
// registry name.

// Same name and the same tag or digest.
class prmMatchExact final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchExact; }
  bool matchesDockerReference(types::UnparsedImage& image,
                              std::string_view signed_ref) const override;
};

// As matchExact for an image named by tag; for an image named by digest
// only, any signature for the same repository.
class prmMatchRepoDigestOrExact final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchRepoDigestOrExact; }
  bool matchesDockerReference(types::UnparsedImage& image,
                              std::string_view signed_ref) const override;
};

// The same repository, whatever the tag or digest.
class prmMatchRepository final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeMatchRepository; }
  bool matchesDockerReference(types::UnparsedImage& image,
                              std::string_view signed_ref) const override;
};

// Exactly DockerReference (which has a tag or a digest).
class prmExactReference final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeExactReference; }
  bool matchesDockerReference(types::UnparsedImage& image,
                              std::string_view signed_ref) const override;
  std::string DockerReference;  // as written in the policy
};

// The repository of DockerRepository, whatever the tag or digest.
class prmExactRepository final : public PolicyReferenceMatch {
 public:
  std::string_view Type() const override { return prmTypeExactRepository; }
  bool matchesDockerReference(types::UnparsedImage& image,
                              std::string_view signed_ref) const override;
  std::string DockerRepository;  // as written in the policy
};

}  // namespace image::signature
