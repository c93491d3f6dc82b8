#pragma once

#include "base/error.h"

namespace testing_support {

// Moves the calling process into a mount namespace of its own with every
// mount private, so that mounts made by a test never reach the host. Needs
// root; call it before threads exist.
base::Result<> EnterPrivateMountNamespace();

}  // namespace testing_support
