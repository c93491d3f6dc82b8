#pragma once

// The two ways in which the container server runs a program: with its output
// captured, or with given standard streams.
//
//   std::string out = TRY(utils::ExecCmd("/usr/bin/runc", {"-v"}));
//   TRY(utils::ExecCmdWithStdStreams(base::Stdio::Inherit(), base::Stdio::Inherit(),
//                                    base::Stdio::Inherit(), "/usr/bin/runc",
//                                    {"start", id}));
//
// A program fails when it cannot be started or ends with a status other
// than 0. The failure of a program that ran carries base::ExitError as
// detail (how it ended, and what ExecCmd captured).

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace utils {

// Runs `name` with `args` (argument 0 excluded), capturing standard output
// and standard error. Returns the standard output. On failure the error
// reads "`NAME ARGS` failed: STDERR STDOUT (CAUSE)", the arguments joined
// by single spaces and CAUSE being "exit status 1" or the start error.
base::Result<std::string> ExecCmd(const std::string& name, const std::vector<std::string>& args);

// Runs `name` with `args` and the given standard streams and waits for it.
// On failure the error reads "`NAME ARGS` failed: CAUSE".
base::Result<> ExecCmdWithStdStreams(base::Stdio in, base::Stdio out, base::Stdio err,
                                     const std::string& name,
                                     const std::vector<std::string>& args);

}  // namespace utils
