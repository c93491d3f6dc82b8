#pragma once

// What the runtime wrapper reads from the monitor: its one JSON reply on a
// pipe or socket, and the execution log of a command.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

namespace oci::internal {

// The deadline of ReadOneJson passed.
inline constexpr base::Sentinel ErrReadTimedOut{"timed out"};

// The length of the first complete JSON value of `text` (white space in
// front included), or npos while it is incomplete. A number or literal at
// the very end counts as incomplete, since more digits may follow.
size_t CompleteJsonLength(std::string_view text);

// Reads from `fd` until it holds one complete JSON value, and parses it;
// bytes after the value are left unread or dropped. The writer may keep its
// end open. End of file before any value is "EOF", inside one "unexpected
// EOF"; text that is not JSON fails with the parser's error once it ends.
// With a deadline, passing it fails with ErrReadTimedOut.
base::Result<base::Json> ReadOneJson(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Splits an execution log into the command's standard output and standard
// error. Each line is "TIME STREAM TEXT" and runs to its line break, which
// the text keeps (a last line may lack it); empty lines are skipped, lines
// with fewer than three parts are skipped with the warning "hit invalid log
// format: %q", and streams other than "stdout" and "stderr" with "hit
// invalid log format [unknown pipe %s]: %q". The time is not looked at.
void SplitExecLog(std::string_view log, std::string* stdout_text, std::string* stderr_text);

// The OCI process record of an execution: "user" with "uid" 0 and "gid" 0,
// "args" (the command), "env" (left out when empty) and "cwd" "/", in that
// order and nothing else.
base::Result<std::string> ExecProcessSpec(const std::vector<std::string>& command,
                                          const std::vector<std::string>& env);

}  // namespace oci::internal
