#pragma once

// Helpers that the device set's files share: the host's tools and a scanner
// for the numbers of device-mapper status lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace storage::drivers::devmapper::internal {

// The first executable `name` in the directories of `search`; fails with
// "exec: "NAME": executable file not found in the system search path".
base::Result<std::string> LookPath(const std::string& name, const std::vector<std::string>& search);

// Runs a tool to its end with its output discarded; a non-zero exit status
// is the error ("exit status 1").
base::Result<> RunTool(const std::string& path, const std::vector<std::string>& args);
// The same, returning what the tool wrote to standard output.
base::Result<std::string> RunToolOutput(const std::string& path,
                                        const std::vector<std::string>& args);
// The same, with standard output and standard error in one text; a failing
// tool's error carries that text in *output too.
base::Result<> RunToolCombined(const std::string& path, const std::vector<std::string>& args,
                               std::string* output);

// Reads unsigned decimal numbers from `text` as `format` says: "%d" is a
// number, a blank matches any run of blanks, any other character itself.
// Text after the last item is ignored. Fails with "unexpected EOF",
// "expected integer" or "input does not match format".
base::Result<std::vector<uint64_t>> Scan(std::string_view text, std::string_view format);

// Free bytes (all free blocks) of the file system that holds `path`.
base::Result<uint64_t> getUnderlyingAvailableSpace(const std::string& path);
// Whether `path` is a regular file; an empty path is not.
base::Result<bool> isRealFile(const std::string& path);

}  // namespace storage::drivers::devmapper::internal
