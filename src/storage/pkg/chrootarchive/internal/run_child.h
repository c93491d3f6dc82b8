#pragma once

// Running an extraction child: its standard input fed from a stream, its
// standard output and standard error collected, and the calling thread
// waiting, so that the parent-death signal follows the caller.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/process.h"

namespace storage::pkg::chrootarchive::internal {

struct ChildOutput {
  std::string out;
  std::string err;  // the same as `out` when they were joined
};

// Starts `cmd` with `input` as its standard input and runs it to its end.
// With `join_output`, standard output and standard error go into `out`
// alone. `after_start` runs once the child has started (to write what a
// descriptor of its own carries). Returns the start error, or else the wait
// error; a failed child has had its input read to the end and dropped.
// `input` is not read by anyone else meanwhile; when it reads from a
// descriptor, the child gets that descriptor itself.
base::Result<> RunChild(base::ProcessOptions cmd, base::io::Reader& input, bool join_output,
                        ChildOutput& output,
                        const std::function<base::Result<>()>& after_start = {});

}  // namespace storage::pkg::chrootarchive::internal
