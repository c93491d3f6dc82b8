/*
 * Decides whether an image may run, and which of its signatures have an accepted author, by
 * applying the requirements a policy holds for the image's reference. Both evaluations move the
 * context from Ready to InUse, choose one requirement list through requirementsForImageRef, put
 * each requirement to the image and move back to Ready before giving their answer. A nested call
 * or a call after Destroy therefore fails on the state check before any requirement is consulted.
 */
#include "image/signature/policy_eval.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/log.h"

namespace image::signature {

// The switch has no default label, so a compiler that checks enum switches can point out a newly
// added state. The final return covers only a value outside the enumerators.
std::string_view ToString(policyContextState s) {
  switch (s) {
    case policyContextState::Initializing:
      return "Initializing";
    case policyContextState::Ready:
      return "Ready";
    case policyContextState::InUse:
      return "InUse";
    case policyContextState::Destroying:
      return "Destroying";
    case policyContextState::Destroyed:
      return "Destroyed";
  }
  return "";
}

std::string_view ToString(signatureAcceptanceResult r) {
  switch (r) {
    case signatureAcceptanceResult::sarAccepted:
      return "sarAccepted";
    case signatureAcceptanceResult::sarRejected:
      return "sarRejected";
    case signatureAcceptanceResult::sarUnknown:
      return "sarUnknown";
  }
  return "";
}

std::string policyIdentityLogName(const types::ImageReference& ref) {
  return ref.Transport().Name() + ":" + ref.PolicyConfigurationIdentity();
}

// The new context passes through changeState like any later step, so callers receive it in Ready
// or get an error.
base::Result<std::unique_ptr<PolicyContext>> NewPolicyContext(
    std::shared_ptr<const Policy> policy) {
  // The constructor is private and this function is a friend; std::make_unique is not, so plain
  // new is used.
  std::unique_ptr<PolicyContext> pc(new PolicyContext(std::move(policy)));
  TRY(pc->changeState(policyContextState::Initializing, policyContextState::Ready));
  return pc;
}

// The state is written only after the check, so a failed call leaves it as it was. Calling Destroy
// during an evaluation expects Ready, finds InUse and fails without disturbing the evaluation.
base::Result<> PolicyContext::changeState(policyContextState expected, policyContextState next) {
  if (state_ != expected) {
    return base::Error::Format("\"Invalid PolicyContext state, expected \"{}\", found \"{}\"",
                               ToString(expected), ToString(state_));
  }
  state_ = next;
  return base::Ok();
}

base::Result<> PolicyContext::Destroy() {
  TRY(changeState(policyContextState::Ready, policyContextState::Destroying));
  // Nothing to release: the policy is shared and goes with its last user.
  return changeState(policyContextState::Destroying, policyContextState::Destroyed);
}

// One list is chosen whole and lists are never merged, so a narrow scope replaces the wider ones.
// The returned reference points into the policy, which the context keeps alive.
const PolicyRequirements& PolicyContext::requirementsForImageRef(
    const types::ImageReference& ref) const {
  std::string transport_name = ref.Transport().Name();
  if (auto t = Policy_->Transports.find(transport_name); t != Policy_->Transports.end()) {
    const PolicyTransportScopes& scopes = t->second;
    std::string identity = ref.PolicyConfigurationIdentity();
    if (auto s = scopes.find(identity); s != scopes.end()) {
      base::log::Debugf(" Using transport \"{}\" policy section {}", transport_name, identity);
      return s->second;
    }
    // The order given by the reference decides. If it lists "example.com/a" before "example.com"
    // and both are scopes, the first is used.
    for (const std::string& ns : ref.PolicyConfigurationNamespaces()) {
      if (auto s = scopes.find(ns); s != scopes.end()) {
        base::log::Debugf(" Using transport \"{}\" specific policy section {}", transport_name, ns);
        return s->second;
      }
    }
    if (auto s = scopes.find(""); s != scopes.end()) {
      base::log::Debugf(" Using transport \"{}\" policy section \"\"", transport_name);
      return s->second;
    }
  }
  // Reached both when the transport has no entry and when it has one but no scope matches and
  // there is no "" scope.
  base::log::Debugf(" Using default policy section");
  return Policy_->Default;
}

base::Result<> PolicyContext::IsRunningImageAllowed(types::UnparsedImage& image) {
  TRY(changeState(policyContextState::Ready, policyContextState::InUse));
  // The work runs in a lambda so that an early return leaves only the lambda, and the state change
  // after it still happens.
  base::Result<> verdict = [&]() -> base::Result<> {
    base::log::Debugf("IsRunningImageAllowed for image {}",
                      policyIdentityLogName(image.Reference()));
    const PolicyRequirements& reqs = requirementsForImageRef(image.Reference());
    for (size_t i = 0; i < reqs.size(); ++i) {
      // The first denial ends the loop, so later requirements are not evaluated and the caller
      // gets that denial's own error.
      if (base::Result<> allowed = reqs[i]->isRunningImageAllowed(image); !allowed.ok()) {
        base::log::Debugf("Requirement {}: denied, done", i);
        return allowed;
      }
      base::log::Debugf(" Requirement {}: allowed", i);
    }
    base::log::Debugf("Overall: allowed");
    return base::Ok();
  }();
  // Every way out returns to Ready; failing that, the answer is no.
  TRY(changeState(policyContextState::InUse, policyContextState::Ready));
  return verdict;
}

base::Result<std::vector<Signature>> PolicyContext::GetSignaturesWithAcceptedAuthor(
    types::UnparsedImage& image) {
  TRY(changeState(policyContextState::Ready, policyContextState::InUse));
  base::Result<std::vector<Signature>> accepted = [&]() -> base::Result<std::vector<Signature>> {
    base::log::Debugf("GetSignaturesWithAcceptedAuthor for image {}",
                      policyIdentityLogName(image.Reference()));
    const PolicyRequirements& reqs = requirementsForImageRef(image.Reference());
    // A failed read leaves the lambda here with its error, and the state is still set back to
    // Ready below.
    std::vector<std::string> sigs = TRY(image.Signatures(base::Context::Background()));
    std::vector<Signature> out;
    for (size_t n = 0; n < sigs.size(); ++n) {
      base::log::Debugf("Evaluating signature {}:", n);
      // Holds the contents from the first requirement that accepts this signature. It is made anew
      // for each signature, so one verdict cannot carry over to the next.
      std::optional<Signature> kept;
      bool rejected = false;
      // A rejection ends the loop, since no later acceptance could undo it.
      for (size_t k = 0; k < reqs.size() && !rejected; ++k) {
        SignatureAcceptance a = reqs[k]->isSignatureAuthorAccepted(image, sigs[n]);
        switch (a.result) {
          case signatureAcceptanceResult::sarAccepted:
            if (!a.signature) {
              base::log::Debugf(
                  " Requirement {}: internal inconsistency: sarAccepted but no parsed contents", k);
              // An earlier requirement may already have filled kept, so the flag is what stops
              // this signature from being returned.
              rejected = true;
            } else if (kept && *kept != *a.signature) {
              base::log::Debugf(
                  " Requirement {}: internal inconsistency: sarAccepted but different parsed "
                  "contents",
                  k);
              kept.reset();
              rejected = true;
            } else {
              base::log::Debugf(" Requirement {}: signature accepted", k);
              // Later acceptances must equal the first. Accepted, unknown and accepted with equal
              // contents keeps one record.
              if (!kept) kept = std::move(a.signature);
            }
            break;
          case signatureAcceptanceResult::sarRejected:
            base::log::Debugf(" Requirement {}: signature rejected: {}", k,
                              a.reason ? a.reason->Message() : std::string());
            rejected = true;
            break;
          case signatureAcceptanceResult::sarUnknown:
            if (a.reason) {
              base::log::Debugf(
                  " Requirement {}: internal inconsistency: sarUnknown but an error message {}", k,
                  a.reason->Message());
              // An unknown result must come without a reason; one that has a reason is treated as
              // a rejection.
              rejected = true;
            } else {
              base::log::Debugf(" Requirement {}: signature state unknown, continuing", k);
            }
            break;
        }
      }
      // Only an explicit acceptance counts; "unknown" from every
      // requirement is not one.
      if (kept && !rejected) {
        base::log::Debugf(" Overall: OK, signature accepted");
        out.push_back(std::move(*kept));
      } else {
        base::log::Debugf(" Overall: Signature not accepted");
      }
    }
    return out;
  }();
  TRY(changeState(policyContextState::InUse, policyContextState::Ready));
  return accepted;
}

}  // namespace image::signature
