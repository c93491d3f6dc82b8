#pragma once

// The settings of one image copy as the image operations and the push
// command make them from user options: registry options per side, signing
// options, the per-operation SystemContext, the copy settings record, the
// signature policy context, and credentials given as one "user:password"
// text.
//
//   libtesk::common::DockerRegistryOptions dest{.DockerRegistryCreds = creds};
//   auto options = libtesk::common::GetCopyOptions(&out, policy_path, nullptr, &dest, {});
//   auto pc = TRY(libtesk::common::GetPolicyContext(policy_path));
//   TRY(image::copy::Image(*pc, *dest_ref, *src_ref, &options));
//   (void)pc->Destroy();

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "image/copy/copy.h"
#include "image/signature/policy_eval.h"
#include "image/types/types.h"

namespace libtesk::common {

// Registry settings of one side of a copy.
struct DockerRegistryOptions {
  // User name and password for the registry; null means no credentials.
  // Every SystemContext made from these options shares this record.
  std::shared_ptr<image::types::DockerAuthConfig> DockerRegistryCreds;
  // One directory of TLS certificates and keys for the registry, whatever
  // the host; empty means the registry client's per-host directories.
  std::string DockerCertPath;
  // Turns TLS certificate verification off.
  bool DockerInsecureSkipTLSVerify = false;

  // A new SystemContext whose only set fields are SignaturePolicyPath
  // (`signature_policy_path`), DockerAuthConfig (the credentials record
  // itself, not a copy), DockerCertPath and DockerInsecureSkipTLSVerify.
  image::types::SystemContext GetSystemContext(std::string signature_policy_path) const;
};

struct SigningOptions {
  // Do not copy the source's signatures.
  bool RemoveSignatures = false;
  // Fingerprint of the key to sign the destination image with; empty means
  // no signing.
  std::string SignBy;
};

// A new copy settings record: the signing options, `report_writer` (null:
// no report lines) and new source and destination contexts, each made by
// GetSystemContext of its side's options with `signature_policy_path`; a
// null side counts as options with every field empty. No progress reports.
image::copy::Options GetCopyOptions(base::io::Writer* report_writer,
                                    const std::string& signature_policy_path,
                                    const DockerRegistryOptions* source,
                                    const DockerRegistryOptions* destination,
                                    SigningOptions signing);

// "password was not supplied" around the system's EINVAL error (so its
// innermost cause is EINVAL): what ParseRegistryCreds reports for a text
// without a password. The value is made once and never changes; callers
// recognise it by identity, with base::Error::IsIdentical.
const base::Error& ErrMissingPassword();

// What ParseRegistryCreds gives: a record, an error, or both (a record
// with ErrMissingPassword, whose Password the caller may fill in).
struct ParsedRegistryCreds {
  std::shared_ptr<image::types::DockerAuthConfig> creds;
  base::Result<> status;
};

// Parses "user:password", split at the first ":" (the password may hold
// more colons and may be empty; the user name may be empty). A text without
// ":" gives a record with the whole text as user name, an empty password
// and ErrMissingPassword; an empty text gives no record and "no credentials
// supplied". The password never appears in an error.
ParsedRegistryCreds ParseRegistryCreds(std::string_view creds);

// A new signature policy context over the policy file at
// `signature_policy_path` (empty: the system default policy file), in the
// state Ready; the caller destroys it. The policy loader's error is returned
// unchanged.
base::Result<std::unique_ptr<image::signature::PolicyContext>> GetPolicyContext(
    const std::string& signature_policy_path);

// A copy of `m` that shares nothing with it.
std::map<std::string, std::string> CopyStringStringMap(const std::map<std::string, std::string>& m);

}  // namespace libtesk::common
