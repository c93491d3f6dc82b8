#pragma once

// The client side of the daemon's streaming endpoint: an HTTP/1.1 request
// upgraded to SPDY/3.1, carrying the remote-command stream protocol
// (versions 4, 3, 2 and 1, offered in that order).

#include <string>

#include "base/error.h"

namespace cmd::ostrelctl::remotecommand {

struct StreamOptions {
  // Attach this process's standard input; standard output and standard
  // error are always attached (standard error only without a terminal,
  // where the remote terminal merges it into its output).
  bool stdin = false;
  // The remote command runs on a terminal.
  bool tty = false;
};

// Runs the remote command behind `url` (http or https) until it ends.
// A remote command that exits non-zero fails with "command terminated with
// exit code N"; a connection that breaks before the command reported its
// end fails too.
base::Result<> Stream(const std::string& url, const StreamOptions& opts);

}  // namespace cmd::ostrelctl::remotecommand
