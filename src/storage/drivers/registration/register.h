#pragma once

namespace storage::drivers::registration {

// Registers every built-in graph driver in the process-wide registry. Call
// once at start-up, before the first store opens.
void RegisterBuiltinDrivers();

}  // namespace storage::drivers::registration
