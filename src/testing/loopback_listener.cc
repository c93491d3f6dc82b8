/*
 * Listens on a kernel-chosen loopback port and hands each accepted connection to a thread of its
 * own. One acceptor thread polls the listening socket together with an eventfd; the destructor
 * writes to that eventfd, which ends the acceptor and tells handlers to finish. The workers stay
 * in a list under the mutex until they are joined at destruction.
 */
#include "testing/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

base::Result<base::Fd> ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::FromErrno("socket");
  base::Fd owned(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    return base::Error::FromErrno("bind");
  }
  // Binding to port 0 let the kernel choose, so the real port has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return owned;
}

base::Result<int> FreeLoopbackPort() {
  int port = 0;
  // The socket closes on return, which frees the port again without reserving it.
  base::Fd fd = TRY(ListenLoopback(&port));
  return port;
}

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(Handler handler) {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  l->handler_ = std::move(handler);
  l->listen_ = TRY(ListenLoopback(&l->port_));
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return base::Error::FromErrno("eventfd");
  l->stop_ = base::Fd(stop);
  l->acceptor_ = std::thread([raw = l.get()] { raw->AcceptLoop(); });
  return l;
}

LoopbackListener::~LoopbackListener() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  // The acceptor is joined first, so that no worker is added after the list is taken. It is not
  // joinable when Start failed before making the thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> l(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void LoopbackListener::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is not read here, so it stays readable for the handlers too.
    if (fds[1].revents != 0) return;
    int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> l(mu_);
    workers_.emplace_back([this, c] { handler_(base::Fd(c), stop_.get()); });
  }
}

}  // namespace testing_support
