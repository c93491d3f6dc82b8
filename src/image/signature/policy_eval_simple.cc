/*
 * Implements the policy requirements that give a fixed answer: whether the image may run and
 * whether a signature's author is accepted are both settled without looking at the signature, and
 * only the reject kind touches the image, to name it in its message.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "image/signature/errors.h"
#include "image/signature/policy_types.h"
#include "image/transports/transports.h"

namespace image::signature {

base::Result<> prInsecureAcceptAnything::isRunningImageAllowed(types::UnparsedImage&) const {
  return base::Ok();
}

// Accepting the image says nothing about who signed it.
SignatureAcceptance prInsecureAcceptAnything::isSignatureAuthorAccepted(types::UnparsedImage&,
                                                                        std::string_view) const {
  return {signatureAcceptanceResult::sarUnknown};
}

// The error is a policy requirement error, which callers can tell apart from a failure to evaluate
// the policy.
base::Result<> prReject::isRunningImageAllowed(types::UnparsedImage& image) const {
  return NewPolicyRequirementError(fmt::format("Running image {} is rejected by policy.",
                                               transports::ImageName(image.Reference())));
}

SignatureAcceptance prReject::isSignatureAuthorAccepted(types::UnparsedImage& image,
                                                        std::string_view) const {
  return {
      signatureAcceptanceResult::sarRejected, std::nullopt,
      NewPolicyRequirementError(fmt::format("Any signatures for image {} are rejected by policy.",
                                            transports::ImageName(image.Reference())))};
}

base::Result<> prSignedBaseLayer::isRunningImageAllowed(types::UnparsedImage&) const {
  // Denies as well as logs, so a policy that lists this requirement lets no image run.
  base::log::Errorf("signedBaseLayer not implemented yet!");
  return NewPolicyRequirementError("signedBaseLayer not implemented yet!");
}

SignatureAcceptance prSignedBaseLayer::isSignatureAuthorAccepted(types::UnparsedImage&,
                                                                 std::string_view) const {
  // Unknown carries no error and is not an acceptance.
  return {signatureAcceptanceResult::sarUnknown};
}

}  // namespace image::signature
