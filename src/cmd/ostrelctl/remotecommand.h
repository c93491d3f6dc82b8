#pragma once

// The client side of the daemon's streaming endpoint: an HTTP/1.1 GET
// upgraded to SPDY/3.1, carrying the remote-command stream protocol. The
// versions offered, in order of preference, are "v4.channel.k8s.io",
// "v3.channel.k8s.io", "v2.channel.k8s.io" and "channel.k8s.io"; the server
// picks one. Each standard stream travels on a SPDY stream of its own, next
// to an error stream that carries the command's outcome (and, from version
// 3 on, a resize stream when the command has a terminal).

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd::ostrelctl::remotecommand {

struct StreamOptions {
  // Attach standard input. Standard output is always attached, standard
  // error only without a terminal (a remote terminal merges it into its
  // output).
  bool stdin = false;
  // The remote command runs on a terminal. With standard input attached
  // and a terminal on it, the local terminal is put in raw mode while the
  // command runs, so that keys reach the remote terminal as typed.
  bool tty = false;
  // The local descriptors of the three streams.
  int in_fd = 0;
  int out_fd = 1;
  int err_fd = 2;
};

// Detail of the error of a remote command that exited non-zero.
struct ExitCode {
  int code;
};

// Runs the remote command behind `url` (http or https only; credentials in
// the URL are never sent, and no proxy is used) until it ends. A remote
// command that exits non-zero fails with "command terminated with exit code
// N" (and an ExitCode detail); a connection that breaks before the command
// reported its end fails too.
base::Result<> Stream(const std::string& url, const StreamOptions& opts);

// --- parts, for tests ---

// What a request needs of a URL.
struct Target {
  std::string scheme;       // "http" or "https"
  std::string host;         // name or address, IPv6 without brackets
  std::string port;         // explicit, or 80 / 443
  std::string host_header;  // host[:port] as the URL has it
  std::string request_uri;  // path and query, at least "/"
};

// Parses an http or https URL. Any other scheme, a missing host, a bad port,
// and control characters are refused; user information is dropped.
base::Result<Target> ParseTarget(std::string_view url);
// `location` (absolute, or relative to `base`), as a redirect gives it.
base::Result<Target> ResolveTarget(const Target& base, std::string_view location);

// The bytes of the upgrade request for `t`.
std::string UpgradeRequest(const Target& t);

// The outcome of a command from what its error stream carried, by protocol
// version (1 to 4). `lost` is the connection's error when it broke before
// the streams ended.
base::Result<> DecodeErrorStream(int version, std::string_view text,
                                 const std::optional<base::Error>& lost);

}  // namespace cmd::ostrelctl::remotecommand
