/*
 * Connects to the daemon's unix socket, retrying while it starts up, and wraps the connected
 * descriptor in a gRPC channel. Dial does the retrying itself and gives gRPC a finished
 * connection, so the retry policy and error wording stay here. StatusError is the counterpart for
 * calls made later on that channel, turning a failed status into one line of text.
 */
#include "cmd/ostrelctl/connection.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd/ostrelctl/dial.h"

namespace cmd::ostrelctl {
namespace {

// Errors of a daemon that is not there yet, worth another try.
bool Transient(int err) {
  // ENOENT means the socket file does not exist yet, ECONNREFUSED that nothing is listening on it.
  return err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR;
}

int64_t MonotonicNow() {
  // Monotonic time keeps a change of the wall clock from stretching or cutting the deadline.
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * base::kSecond + ts.tv_nsec;
}

const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      // A null name makes StatusError fall back to the number.
      return nullptr;
  }
}

}  // namespace

base::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& path, base::Duration timeout) {
  // 0 stands for no deadline throughout this function.
  const int64_t deadline = timeout > 0 ? MonotonicNow() + timeout : 0;
  base::Duration pause = 20 * base::kMillisecond;
  for (;;) {
    base::Duration left = deadline == 0 ? 0 : deadline - MonotonicNow();
    // The remaining time is kept at 1 or more, because 0 is the value passed for no limit.
    auto fd = DialUnix(path, deadline == 0 ? 0 : std::max<base::Duration>(left, 1));
    if (fd.ok()) {
      // The library stays up until the process ends, right after its one
      // call: shutting it down with the channel would only wait for its
      // threads (some milliseconds of every run).
      static const bool initialised = (grpc_init(), true);
      (void)initialised;
      // The connection is handed over whole; gRPC never dials on its own,
      // so it cannot reach anything but the socket given.
      grpc::ChannelArguments args;
      // Release gives up ownership, so the descriptor is not closed when `fd` goes out of scope.
      // The name is only the channel's target label, as the connection already exists.
      return grpc::CreateCustomInsecureChannelFromFd("localhost", fd->Release(), args);
    }
    if (!Transient(fd.error().Errno())) return fd.error().Wrap("failed to connect");
    // Measured again because the failed dial took time too.
    left = deadline == 0 ? pause : deadline - MonotonicNow();
    if (left <= 0) {
      return fd.error().Wrap("context deadline exceeded").Wrap("failed to connect");
    }
    // The last sleep is cut to the time left. With quick refusals and a 50 ms timeout, tries fall
    // at about 0, 20 and 50 ms, and the third failure reports the deadline.
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(pause, left)));
    // Pauses double from 20 ms, through 640 ms, and then stay at one second.
    pause = std::min<base::Duration>(pause * 2, base::kSecond);
  }
}

base::Result<std::shared_ptr<grpc::Channel>> getClientConnection(const cli::Context& ctx) {
  const cli::Context& global = ctx.Global();
  return Dial(global.String("connect"), global.Duration("timeout"));
}

base::Error StatusError(const grpc::Status& status) {
  const char* name = CodeName(status.error_code());
  // A code without a name, say 99, prints as "Code(99)".
  std::string code = name ? name : fmt::format("Code({})", static_cast<int>(status.error_code()));
  return base::Error::Format("rpc error: code = {} desc = {}", code, status.error_message());
}

}  // namespace cmd::ostrelctl
