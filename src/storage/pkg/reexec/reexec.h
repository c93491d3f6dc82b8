#pragma once

// Named entry points of this program. A child is the program's own
// executable started again with an entry-point name as argument 0; at
// start-up Init() runs the entry point that argument 0 names instead of the
// command line.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace storage::pkg::reexec {

using EntryPoint = void (*)();

// Adds an entry point. Registration happens at start-up only, before Init()
// and before any thread starts; afterwards the registry is only read. A name
// registered twice ends the process with
// "reexec func already registered under name %q".
void Register(std::string_view name, EntryPoint fn);

// Runs the entry point registered under the process's argument 0 (compared
// exactly, path and all) and returns true; false when none is registered
// under it. The entry points of this program end the process themselves.
bool Init();

// The process's own arguments, argument 0 first, read from the kernel's
// record of the command line. Entry points read their operands here; call it
// before the process confines itself (it needs /proc).
std::vector<std::string> Args();

// A child not yet started: "/proc/self/exe" with `args` as its whole argument
// list (args[0] is the entry-point name) and SIGTERM as the parent-death
// signal. Nothing else is set: the caller sets the standard streams, extra
// descriptors and, where wanted, the environment (left unset, the child
// inherits the caller's). Start it from the thread that waits for it.
base::ProcessOptions Command(std::vector<std::string> args);

}  // namespace storage::pkg::reexec
