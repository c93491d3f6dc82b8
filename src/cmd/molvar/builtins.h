#pragma once

namespace cmd::molvar {

// Registers everything that the program has built in and that must be known
// before the re-exec check and the command line: the store's default options,
// the graph drivers, the entry points of the re-executed children and the
// image transports.
void RegisterBuiltins();

// The program: the re-exec check first, then the command line. Returns the
// exit status.
int Main(int argc, char** argv);

}  // namespace cmd::molvar
