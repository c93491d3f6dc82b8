#pragma once

// A stand-in of the daemon's streaming endpoint for tests and benchmarks:
// an HTTP server on a loopback port that upgrades a GET to SPDY/3.1 and
// serves one remote command per connection, the way the common server of
// this protocol does. Its framing is its own, apart from the client's: it
// answers streams with the SYN_REPLY frames that server sends, byte for
// byte, and inflates the client's header blocks with a dictionary of its
// own.
//
// A test gives a program that plays the remote command: it reads standard
// input, writes standard output and error, and ends with an exit code or
// by dropping the connection.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "testing/http_server.h"

namespace cmd::ostrelctl::standin {

class StreamServer {
 public:
  struct Options {
    // The protocol versions the server accepts, in its own order.
    std::vector<std::string> versions = {"v4.channel.k8s.io", "v3.channel.k8s.io",
                                         "v2.channel.k8s.io", "channel.k8s.io"};
    // The streams the command expects, as its exec request set them up.
    bool stdin = false;
    bool tty = false;
    // Keep flow control as the protocol asks: announce a stream window of
    // `window` bytes, check that the client keeps within it, acknowledge
    // what the program consumed, and send output only within the client's
    // windows. The common server does none of this.
    bool flow_control = false;
    uint32_t window = 16384;
    // Send a PING after the streams are set up and wait for its echo.
    bool ping = false;
  };

  class Command;
  using Program = std::function<void(Command&)>;

  // What one connection did, for the test to check.
  struct Record {
    testing_support::HttpRequest request;
    std::string version;                    // negotiated; empty when refused
    std::vector<std::string> stream_types;  // in the order of creation
    std::vector<uint32_t> stream_ids;
    std::vector<std::string> syn_stream_frames;  // the client's, as sent
    std::vector<std::string> control_frames;     // every other control frame of the client
    bool stdin_fin = false;
    bool ping_echoed = false;
    std::string violation;  // a flow-control or protocol fault of the client
  };

  static base::Result<std::unique_ptr<StreamServer>> Start(Options options, Program program);
  ~StreamServer();

  // The URL of the endpoint, as the daemon's Exec reply carries it.
  std::string Url(const std::string& path = "/exec/Xy12AbCd") const;
  // The records once every connection has ended (waiting up to ten
  // seconds), so that nothing the client sent last is missing.
  std::vector<Record> Records() const;
  // The records as they stand, connections still going included.
  std::vector<Record> LiveRecords() const;

 private:
  StreamServer(Options options, Program program);
  void Serve(testing_support::HttpConnection& c);

  Options options_;
  Program program_;
  mutable std::mutex mu_;
  mutable std::condition_variable ended_;
  int active_ = 0;  // connections being served
  std::vector<Record> records_;
  std::unique_ptr<testing_support::HttpServer> http_;
};

// The remote command of one connection, as the program sees it.
class StreamServer::Command {
 public:
  const std::string& version() const;
  // The next bytes of standard input, waiting for them; empty at its end
  // (the client's FIN, or the connection's end).
  std::string ReadStdin();
  void Stdout(std::string_view data);
  void Stderr(std::string_view data);
  // Ends as the common server does: the outcome on the error stream (every
  // outcome from version 4 on, failures only before), RST_STREAM CANCEL on
  // every stream, GOAWAY, then the connection closes.
  void Exit(int code);
  // Writes `raw` on the error stream (and nothing else).
  void WriteError(std::string_view raw);
  // Sends RST_STREAM CANCEL on every stream and GOAWAY, then closes.
  void Finish();
  // Closes the connection at once, as a server that dies does.
  void Drop();

 private:
  friend class StreamServer;
  struct State;
  explicit Command(State* s) : s_(s) {}
  State* s_;
};

}  // namespace cmd::ostrelctl::standin
