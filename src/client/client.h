#pragma once

// A small HTTP client of the runtime daemon's information endpoints, served
// beside its gRPC interface on the same unix socket: "/info" (the daemon)
// and "/containers/<ID>" (one container).

#include <memory>
#include <string>

#include "base/error.h"
#include "types/types.h"

namespace client {

// The size of the path field of a unix socket address: the longest path a
// client can dial.
inline constexpr size_t kMaxUnixPathLength = 108;

class OstrelClient {
 public:
  virtual ~OstrelClient() = default;
  OstrelClient() = default;
  OstrelClient(const OstrelClient&) = delete;
  OstrelClient& operator=(const OstrelClient&) = delete;

  // Asks for "/containers/" followed by `id`, unchanged (characters that a
  // request path cannot carry are percent-encoded).
  virtual base::Result<types::ContainerInfo> ContainerInfo(const std::string& id) = 0;
  // Asks for "/info".
  virtual base::Result<types::OstrelInfo> DaemonInfo() = 0;
};

// A client of the daemon listening on `socket_path`. A path longer than
// kMaxUnixPathLength fails with "Unix socket path %q is too long"; nothing
// is dialled until a request is made. Each request opens its own connection
// (dial time-out 32 seconds, no other time limit), sends "GET <path>" with
// the Host "ostrel", no proxy, no TLS and no compression, and decodes the
// first JSON value of the body whatever the HTTP status. Transport errors
// read `Get "http://ostrel<path>": ...`; decode errors are the JSON reader's.
base::Result<std::unique_ptr<OstrelClient>> New(const std::string& socket_path);

// The form of `path` that a request line carries: characters other than
// letters, digits, "-_.~$&+,/:;=@" percent-encoded.
std::string EscapePath(std::string_view path);

}  // namespace client
