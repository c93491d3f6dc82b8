#pragma once

// The molvar program: its application record and the run of one command
// line.

#include <string>
#include <vector>

#include "cmd/molvar/cli.h"

namespace cmd::molvar {

// The application: name, usage, version text, the commands in table order,
// the global options, the before hook (log level, debug switch), the after
// hook (shutdownStores) and the exit function (shutdownStores, then the end
// of the process).
cli::App NewApp();

// Whether the global option `debug` was given; set by the before hook.
bool DebugSwitch();

// Runs `argv` through `app`; a failing command's error goes to standard
// error (as a log line with `debug`) and ends the process through the exit
// function with status 1. Returns 0 when the command succeeded.
int RunApp(const cli::App& app, const std::vector<std::string>& argv);

}  // namespace cmd::molvar
