#pragma once

// An independent check of signed schema-1 manifests, as a registry makes
// it: python3 with the "cryptography" package rebuilds the payload from the
// protected header's formatLength and formatTail, verifies each ES256
// signature against the P-256 key in its header and the key ID against the
// key. Tests call it on what the library signed.

#include <string>
#include <string_view>

#include "base/error.h"

namespace testing_support {

// Whether python3 with the cryptography package can run here; tests that
// need the check skip themselves otherwise.
bool CanVerifySchema1Signatures();

// The unsigned payload when every signature of `signed_manifest` verifies;
// otherwise an error with the checker's complaint.
base::Result<std::string> VerifySchema1Signatures(std::string_view signed_manifest);

}  // namespace testing_support
