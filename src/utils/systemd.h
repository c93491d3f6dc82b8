#pragma once

// Placing a process into a systemd slice as a transient scope unit, over
// the system bus (DBUS_SYSTEM_BUS_ADDRESS names another bus than the
// default socket).

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace utils {

// Asks systemd to start the transient unit `unit_name` (mode "replace")
// holding the process `pid`, with the properties "Slice" (`slice`), "PIDs"
// ({pid} as unsigned 32-bit numbers), "Delegate" true and
// "DefaultDependencies" false, in that order; then waits for systemd to
// report the end of the start job (whatever its result). A failure to
// connect, a refusal and a bus lost while waiting are returned.
base::Result<> RunUnderSystemdScope(pid_t pid, const std::string& slice,
                                    const std::string& unit_name);

}  // namespace utils
