#pragma once

// Links every transport of the system into the transport registry, and
// parses transport-qualified image names ("transport:reference").

#include <memory>
#include <string_view>

#include "base/error.h"
#include "image/types/types.h"

namespace image::transports::alltransports {

// Registers every transport of the system ("containers-storage"), and the
// stub "ostree". Called
// from main (and test mains) before any name is parsed; only the first call
// registers, later ones do nothing.
void RegisterAllTransports();

// Splits `name` at its first ":" and gives the named transport's
// ParseReference of the rest (its error unchanged). No ":" fails with
// "Invalid image name \"NAME\", expected colon-separated transport:reference";
// an unknown transport (exact, case-sensitive) with "Invalid image name
// \"NAME\", unknown transport \"TRANSPORT\"".
base::Result<std::unique_ptr<types::ImageReference>> ParseImageName(std::string_view name);

}  // namespace image::transports::alltransports
