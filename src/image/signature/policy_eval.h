#pragma once

// Evaluating a loaded Policy against images.
//
//   auto policy = TRY(signature::DefaultPolicy(sys));
//   auto pc = TRY(signature::NewPolicyContext(std::move(policy)));
//   TRY_WRAP(pc->IsRunningImageAllowed(unparsed), "Source image rejected");
//   TRY(pc->Destroy());
//
// A context is used by one thread at a time. Its state guards against a
// nested evaluation and against use after Destroy(); it is not a lock.
// Several contexts may share one Policy across threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/signature/policy_types.h"
#include "image/signature/signature.h"
#include "image/types/types.h"

namespace image::signature {

// "Initializing", "Ready", "InUse", "Destroying", "Destroyed".
enum class policyContextState { Initializing, Ready, InUse, Destroying, Destroyed };
std::string_view ToString(policyContextState s);

class PolicyContext {
 public:
  PolicyContext(const PolicyContext&) = delete;
  PolicyContext& operator=(const PolicyContext&) = delete;

  // Ready -> Destroying -> Destroyed; from any other state the state error,
  // and nothing changes.
  base::Result<> Destroy();

  // Ok when every requirement that applies to the image's reference allows
  // it; otherwise the first denial's reason (a PolicyRequirementError, an
  // InvalidSignatureError, or the error of a failed read or GPGME step).
  base::Result<> IsRunningImageAllowed(types::UnparsedImage& image);

  // The records of the image's signatures that the requirements accept, in
  // signature order; possibly empty.
  base::Result<std::vector<Signature>> GetSignaturesWithAcceptedAuthor(types::UnparsedImage& image);

  const Policy& policy() const { return *Policy_; }
  policyContextState state() const { return state_; }

  // The requirements for a reference: those of its identity scope, else of
  // the first of its namespaces present, else of the transport's "" scope,
  // else the default.
  const PolicyRequirements& requirementsForImageRef(const types::ImageReference& ref) const;

  // Moves from `expected` to `next`, or fails with the state error naming
  // both the expected and the actual state.
  base::Result<> changeState(policyContextState expected, policyContextState next);

 private:
  friend base::Result<std::unique_ptr<PolicyContext>> NewPolicyContext(
      std::shared_ptr<const Policy> policy);
  explicit PolicyContext(std::shared_ptr<const Policy> policy) : Policy_(std::move(policy)) {}

  std::shared_ptr<const Policy> Policy_;
  policyContextState state_ = policyContextState::Initializing;
};

// A context over `policy`, which it keeps alive, in state Ready.
base::Result<std::unique_ptr<PolicyContext>> NewPolicyContext(std::shared_ptr<const Policy> policy);

// The transport's name, ":" and the reference's policy identity, for log
// lines.
std::string policyIdentityLogName(const types::ImageReference& ref);

}  // namespace image::signature
