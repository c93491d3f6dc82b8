#pragma once

// The gRPC connection to the runtime daemon and the error form of a failed
// call.

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "cmd/ostrelctl/cli.h"

namespace cmd::ostrelctl {

// The default of the global option `connect`.
inline constexpr char kDefaultSocket[] = "/var/run/ostrel.sock";

// Dials the daemon at `path`: a unix stream connection, tried again while
// the socket is missing or refuses (a daemon that is starting) until
// `timeout` has passed (no limit when it is 0 or less), with no transport
// security. Fails with "failed to connect: %v" around the dial error; a
// dial that runs out of time reads
// "failed to connect: context deadline exceeded: <last dial error>".
base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& path, base::Duration timeout);

// Dial() with the global options `connect` and `timeout`.
base::Result<std::shared_ptr<grpc::Channel>> getClientConnection(const cli::Context& ctx);

// The error of a failed call, worded as the daemon's clients print it:
// "rpc error: code = NotFound desc = image not known".
base::Error StatusError(const grpc::Status& status);

// The skeleton of a request command: connects (a failure reads "failed to
// connect: %v" around getClientConnection's error), makes a client of
// `Service` on the connection and runs `body` with it. The connection
// closes when this returns.
template <typename Service, typename Body>
base::Result<> WithClient(const cli::Context& ctx, Body&& body) {
  auto conn = getClientConnection(ctx);
  if (!conn.ok()) return conn.error().Wrap("failed to connect");
  auto client = Service::NewStub(*conn);
  return body(*client);
}

// Ok for an OK status, else StatusError().
inline base::Result<> Check(const grpc::Status& status) {
  if (status.ok()) return base::Ok();
  return StatusError(status);
}

}  // namespace cmd::ostrelctl
