#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"

namespace cmd::ostrelctl {

// Opens a unix stream connection to `path`, waiting at most `timeout` (0 for
// no limit) while the listener's queue is full. Errors read
// "dial unix PATH: connect: strerror" and carry the errno.
base::Result<base::Fd> DialUnix(const std::string& path, base::Duration timeout);

}  // namespace cmd::ostrelctl
