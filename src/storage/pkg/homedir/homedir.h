#pragma once

#include <sys/types.h>

#include <string>

namespace storage::pkg::homedir {

// The user's home directory: HOME when it is set and not empty, else the
// home field of the real user's entry in "/etc/passwd", else empty.
std::string Get();

namespace internal {
// The home field of the first entry for `uid` in the passwd file at
// `passwd`; empty when the file cannot be read or has no such entry.
std::string HomeFromPasswd(const std::string& passwd, uid_t uid);
}  // namespace internal

}  // namespace storage::pkg::homedir
