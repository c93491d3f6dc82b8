#pragma once

// `molvar version`: the program's version lines.

#include "base/error.h"
#include "base/io.h"
#include "cmd/molvar/cli.h"
#include "cmd/molvar/stamps.h"

namespace cmd::molvar {

base::Result<> versionCmd(cli::Context& c);

// Writes the lines of `stamps`: version, compiler, the commit and the
// build time (local time) when stamped, operating system and processor. A
// build time that is not a decimal count of seconds is the error, after
// the lines before it.
base::Result<> PrintVersion(base::io::Writer& out, const BuildStamps& stamps);

}  // namespace cmd::molvar
