/*
 * Connects a close-on-exec unix stream socket to a path, giving the socket a send time-out for the
 * length of the connect and clearing it afterwards, so that later writes are not cut short by it.
 */
#include "cmd/ostrelctl/dial.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

namespace cmd::ostrelctl {

base::Result<base::Fd> DialUnix(const std::string& path, base::Duration timeout) {
  std::string context = "dial unix " + path + ": connect";
  struct sockaddr_un addr {};
  // A path may fill sun_path to the last byte with no closing NUL, because `len` below counts its
  // bytes exactly.
  if (path.empty() || path.size() > sizeof addr.sun_path)
    return base::Error::Errno(EINVAL, context);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + path.size());

  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno("dial unix " + path + ": socket");
  // A blocking unix connect waits only while the listener's queue is full,
  // and for no longer than the send time-out.
  struct timeval tv {};
  if (timeout > 0) {
    tv.tv_sec = timeout / base::kSecond;
    tv.tv_usec = (timeout % base::kSecond) / base::kMicrosecond;
    // A time-out under one microsecond divides down to zero, which the kernel takes as no limit,
    // so it is raised to one.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Error::FromErrno(context);
  if (timeout > 0) {
    tv = {};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace cmd::ostrelctl
