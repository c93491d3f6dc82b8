#pragma once

// The accepting half of the loopback servers of the test fixtures: a free
// port on 127.0.0.1, each connection served on a thread of its own, and
// everything stopped and joined on destruction.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace testing_support {

class LoopbackListener {
 public:
  // Serves one accepted connection (with 20-second send and receive
  // time-outs). `stop_fd` becomes readable when the listener stops, for
  // handlers that poll.
  using Handler = std::function<void(base::Fd conn, int stop_fd)>;

  static base::Result<std::unique_ptr<LoopbackListener>> Start(Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  size_t ConnectionCount() const { return connections_.load(); }

 private:
  LoopbackListener() = default;
  void AcceptLoop();

  Handler handler_;
  base::Fd listen_;
  base::Fd stop_;  // eventfd
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::atomic<size_t> connections_{0};
};

// A TCP socket listening on 127.0.0.1 at a free port, and the port.
base::Result<base::Fd> ListenLoopback(int* port);

// A free TCP port on 127.0.0.1 at the time of the call.
base::Result<int> FreeLoopbackPort();

}  // namespace testing_support
