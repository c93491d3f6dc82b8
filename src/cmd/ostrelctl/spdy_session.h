#pragma once

// The client side of one SPDY/3.1 session over an upgraded connection: it
// opens streams (odd IDs from 1), reads frames on a task of its own, answers
// pings, and keeps the flow-control windows.
//
// Flow control: received data is acknowledged with WINDOW_UPDATE frames as
// it is consumed, per stream and for the session. Sent data keeps within the
// peer's windows only once the peer has shown that it keeps them (by any
// SETTINGS or WINDOW_UPDATE frame): a common server never sends either, and
// a sender that waited for window room would stall after 64 KiB of input.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "cmd/ostrelctl/conn.h"
#include "cmd/ostrelctl/spdy.h"

namespace cmd::ostrelctl::spdy {

class Session;

// How the peer's side of a stream ended.
enum class StreamEnd {
  kOpen,    // still sending
  kFin,     // half-closed by the peer
  kReset,   // RST_STREAM from the peer
  kGoAway,  // the session ended after the peer's GOAWAY
  kLost,    // the connection broke without a GOAWAY
};

class Stream {
 public:
  uint32_t id() const { return id_; }

  // Reads received data, waiting for it. Returns 0 at the end of the peer's
  // side, however it ended (see End()).
  base::Result<size_t> Read(std::span<char> buf);
  // Sends `data` in DATA frames.
  base::Result<> Write(std::string_view data);
  // Half-closes this side with an empty DATA frame carrying FIN.
  base::Result<> CloseWrite();

  // How the peer's side ended so far, and the reset status or the
  // connection's error.
  StreamEnd End() const;
  std::optional<base::Error> LostError() const;
  // Waits until the peer's side ended.
  void WaitEnd() const;

 private:
  friend class Session;
  Stream(Session* s, uint32_t id) : session_(s), id_(id) {}

  Session* session_;
  const uint32_t id_;
  // Guarded by the session's lock.
  bool replied_ = false;
  bool local_fin_ = false;
  StreamEnd end_ = StreamEnd::kOpen;
  std::deque<std::string> inbox_;
  size_t inbox_offset_ = 0;  // consumed bytes of inbox_.front()
  uint32_t reset_status_ = 0;
  int64_t send_window_ = kInitialWindow;
  int64_t unacked_ = 0;  // consumed bytes not yet acknowledged
};

class Session {
 public:
  // Starts reading frames from `conn`; `prefetched` are bytes already read
  // past the upgrade's response head.
  Session(std::unique_ptr<Conn> conn, std::string prefetched);
  // Close(), then waits for the reading task.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream with one SYN_STREAM and waits at most `timeout` for its
  // SYN_REPLY. The stream lives as long as the session.
  base::Result<Stream*> OpenStream(const Headers& headers, base::Duration timeout);

  // Ends the session: RST_STREAM CANCEL on every stream this side did not
  // finish and the peer did not reset, GOAWAY, then the connection closes.
  void Close();

 private:
  friend class Stream;

  void ReadLoop();
  // Fills `out` with the next `n` bytes of the connection; false at its end.
  base::Result<bool> ReadExact(size_t n, std::string* out);
  base::Result<> Handle(Frame f);
  // Marks every stream still open as ended by `end`.
  void EndAll(StreamEnd end, std::optional<base::Error> error);
  // Writes a frame; writes are serialised by their own lock.
  base::Result<> Send(std::string_view frame);
  void Acknowledge(Stream* s, size_t n);

  std::unique_ptr<Conn> conn_;
  // Bytes read from the connection and not yet taken by a frame.
  std::string rbuf_;
  size_t rpos_ = 0;
  std::optional<HeaderCompressor> deflate_;
  std::optional<HeaderDecompressor> inflate_;

  std::mutex write_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint32_t, std::unique_ptr<Stream>> streams_;
  uint32_t next_id_ = 1;
  int64_t initial_send_window_ = kInitialWindow;
  int64_t session_send_window_ = kInitialWindow;
  int64_t session_unacked_ = 0;
  bool peer_flow_control_ = false;
  bool goaway_ = false;
  bool closed_ = false;
  bool reader_done_ = false;
  std::optional<base::Error> lost_;
  std::optional<base::Error> setup_error_;
  std::thread reader_;
};

}  // namespace cmd::ostrelctl::spdy
