#pragma once

// Byte connections to the daemon's streaming endpoint: plain TCP, or TLS
// that checks the server's certificate and name against the system's trust
// store. Reads and writes may run on two threads at once.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace cmd::ostrelctl {

class Conn : public base::io::Reader, public base::io::Writer {
 public:
  // Ends both directions, so that a Read blocked on another thread
  // returns. Safe to call from any thread, more than once.
  virtual void Shutdown() = 0;
};

// Connects to `host` (a name or a literal address) at `port`, trying each
// address in turn, each for at most `timeout`. Errors read
// "dial tcp HOST:PORT: ...".
base::Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, const std::string& port,
                                            base::Duration timeout);

// DialTCP, then a TLS handshake that verifies the certificate chain against
// the system's roots and the certificate against `host`.
base::Result<std::unique_ptr<Conn>> DialTLS(const std::string& host, const std::string& port,
                                            base::Duration timeout);

}  // namespace cmd::ostrelctl
