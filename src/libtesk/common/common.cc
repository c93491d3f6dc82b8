/*
 * Turns registry, signing and policy settings into the records the image library takes.
 * GetCopyOptions calls GetSystemContext once per side, so a copy gets two separate contexts with
 * the same policy path, while GetPolicyContext loads the policy at such a path. Credentials travel
 * by shared pointer, so a record that ParseRegistryCreds returned without a password can still be
 * completed after contexts were made from it.
 */
#include "libtesk/common/common.h"

#include <cerrno>

#include "image/signature/policy_config.h"

namespace libtesk::common {

namespace types = image::types;

types::SystemContext DockerRegistryOptions::GetSystemContext(
    std::string signature_policy_path) const {
  return types::SystemContext{
      .SignaturePolicyPath = std::move(signature_policy_path),
      .DockerCertPath = DockerCertPath,
      .DockerInsecureSkipTLSVerify = DockerInsecureSkipTLSVerify,
      .DockerAuthConfig = DockerRegistryCreds,
  };
}

image::copy::Options GetCopyOptions(base::io::Writer* report_writer,
                                    const std::string& signature_policy_path,
                                    const DockerRegistryOptions* source,
                                    const DockerRegistryOptions* destination,
                                    SigningOptions signing) {
  // Null sides point here. A local is enough because both contexts are built before the return and
  // hold copies of its fields, not its address.
  const DockerRegistryOptions none;
  if (source == nullptr) source = &none;
  if (destination == nullptr) destination = &none;
  return image::copy::Options{
      .RemoveSignatures = signing.RemoveSignatures,
      .SignBy = std::move(signing.SignBy),
      .ReportWriter = report_writer,
      .SourceCtx = std::make_shared<types::SystemContext>(
          source->GetSystemContext(signature_policy_path)),
      .DestinationCtx = std::make_shared<types::SystemContext>(
          destination->GetSystemContext(signature_policy_path)),
  };
}

const base::Error& ErrMissingPassword() {
  // Never deleted, so the reference stays valid even while other statics are destroyed. Concurrent
  // first calls still make one value, which the identity comparison relies on.
  static const base::Error* const err =
      new base::Error(base::Error::Errno(EINVAL).Wrap("password was not supplied"));
  return *err;
}

ParsedRegistryCreds ParseRegistryCreds(std::string_view creds) {
  if (creds.empty()) return {nullptr, base::Error::New("no credentials supplied")};
  auto auth = std::make_shared<types::DockerAuthConfig>();
  size_t colon = creds.find(':');
  if (colon == std::string_view::npos) {
    auth->Username = std::string(creds);
    return {std::move(auth), ErrMissingPassword()};
  }
  // For "u:p:q" the first colon is at 1, giving "u" and "p:q". For "u:" the second substr starts
  // exactly at the end of the text, which is allowed and gives an empty password.
  auth->Username = std::string(creds.substr(0, colon));
  auth->Password = std::string(creds.substr(colon + 1));
  return {std::move(auth), base::Ok()};
}

base::Result<std::unique_ptr<image::signature::PolicyContext>> GetPolicyContext(
    const std::string& signature_policy_path) {
  types::SystemContext sys{.SignaturePolicyPath = signature_policy_path};
  // A load failure returns here, before there is a context that the caller would have to destroy.
  std::shared_ptr<const image::signature::Policy> policy =
      TRY(image::signature::DefaultPolicy(&sys));
  return image::signature::NewPolicyContext(std::move(policy));
}

std::map<std::string, std::string> CopyStringStringMap(
    const std::map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace libtesk::common
