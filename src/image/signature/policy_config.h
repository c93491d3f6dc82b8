#pragma once

// Loading the signature policy file, by default
// "/etc/containers/policy.json":
//
//   {"default": [REQUIREMENT, ...],
//    "transports": {TRANSPORT: {SCOPE: [REQUIREMENT, ...], ...}, ...}}
//
// Every object is read strictly: keys are compared exactly, none may
// repeat, no unknown key is allowed and nothing may follow the document.
// A requirement is {"type": "insecureAcceptAnything"}, {"type": "reject"},
// {"type": "signedBy", "keyType": KIND, "keyPath": PATH or "keyData":
// BASE64, "signedIdentity": MATCH} or {"type": "signedBaseLayer",
// "baseLayerIdentity": MATCH}; a MATCH is {"type": "matchExact"},
// {"type": "matchRepoDigestOrExact"}, {"type": "matchRepository"},
// {"type": "exactReference", "dockerReference": REF} or {"type":
// "exactRepository", "dockerRepository": REPO}. A scope under a registered
// transport must pass the transport's ValidatePolicyConfigurationScope.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/signature/policy_types.h"
#include "image/types/types.h"

namespace image::signature {

// The built-in path of the policy file.
inline constexpr std::string_view systemDefaultPolicyPath = "/etc/containers/policy.json";

// The policy of `sys`'s SignaturePolicyPath, else of the built-in path
// under its RootForImplicitAbsolutePaths, else of the built-in path. `sys`
// may be null.
base::Result<std::unique_ptr<Policy>> DefaultPolicy(const types::SystemContext* sys);

// The policy in the file at `path`. A failure to read the file is returned
// as the file system's error; every other fault as NewPolicyFromBytes's.
base::Result<std::unique_ptr<Policy>> NewPolicyFromFile(const std::string& path);

// The policy in `data`, or an InvalidPolicyFormatError whose text is that
// of the first fault found. Nothing is returned from a faulty document.
base::Result<std::unique_ptr<Policy>> NewPolicyFromBytes(std::string_view data);

// One requirement object, or one reference-match object.
base::Result<std::unique_ptr<PolicyRequirement>> newPolicyRequirementFromJSON(
    std::string_view data);
base::Result<std::unique_ptr<PolicyReferenceMatch>> newPolicyReferenceMatchFromJSON(
    std::string_view data);

}  // namespace image::signature
