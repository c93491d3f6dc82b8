/*
 * Callers' threads write frames directly, while one reading thread parses incoming frames and
 * updates the streams; the two sides meet in fields guarded by mu_ and wake each other through the
 * shared cv_. Received bytes go from Handle() into a stream's inbox_, then through Read() to the
 * caller, and Acknowledge() credits them back to the peer. write_mu_ keeps frames whole on the
 * wire. OpenStream() takes mu_ while holding write_mu_, so Send() must not be called with mu_
 * held, or the two orders could deadlock.
 */
#include "cmd/ostrelctl/spdy_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace cmd::ostrelctl::spdy {
namespace {

// The largest DATA payload this side sends in one frame.
constexpr size_t kMaxChunk = 32 * 1024;
// Read buffer of the connection.
constexpr size_t kReadBuffer = 256 * 1024;

}  // namespace

// --- streams ---

base::Result<size_t> Stream::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(session_->mu_);
  session_->cv_.wait(lock, [&] { return !inbox_.empty() || end_ != StreamEnd::kOpen; });
  // Queued data is handed out before the end is reported, so bytes that arrived ahead of a FIN or
  // a reset can still be read.
  if (inbox_.empty()) return 0;
  size_t n = 0;
  // One read may span several DATA payloads. With "abcde" and "fgh" queued and a 6-byte buffer, it
  // returns "abcdef" and leaves inbox_offset_ at 1, so the next read starts at "g".
  while (n < buf.size() && !inbox_.empty()) {
    const std::string& front = inbox_.front();
    size_t take = std::min(buf.size() - n, front.size() - inbox_offset_);
    std::memcpy(buf.data() + n, front.data() + inbox_offset_, take);
    n += take;
    inbox_offset_ += take;
    if (inbox_offset_ == front.size()) {
      inbox_.pop_front();
      inbox_offset_ = 0;
    }
  }
  // Acknowledge() locks the same non-recursive mutex and may write to the connection, so the lock
  // is released first.
  lock.unlock();
  session_->Acknowledge(this, n);
  return n;
}

// Without flow control, 70000 bytes leave as frames of 32768, 32768 and 4464 bytes. An error can
// come after some of these were sent, and it does not say how many. Empty `data` sends nothing and
// succeeds, whatever the stream's state.
base::Result<> Stream::Write(std::string_view data) {
  Session& s = *session_;
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock lock(s.mu_);
      // kFin is left out on purpose of the condition: a peer that finished its own side can still
      // receive.
      auto gone = [&] { return end_ == StreamEnd::kReset || s.reader_done_ || s.closed_; };
      if (local_fin_) return base::Error::Format("spdy: write on closed stream {}", id_);
      if (s.peer_flow_control_) {
        s.cv_.wait(lock,
                   [&] { return gone() || (send_window_ > 0 && s.session_send_window_ > 0); });
      }
      if (gone()) return base::Error::Format("spdy: stream {} is closed", id_);
      n = std::min(data.size(), kMaxChunk);
      if (s.peer_flow_control_) {
        // Both windows are positive here, because the wait ended with room or the stream was gone
        // and returned above; the cast therefore cannot wrap.
        n = std::min<size_t>(n,
                             static_cast<size_t>(std::min(send_window_, s.session_send_window_)));
      }
      // Deducted even before the peer is known to keep windows, so the counts are right once it
      // turns out that it does. They may then be negative: 100000 bytes sent against 65536 leaves
      // -34464, and Write() waits until updates lift it above zero.
      send_window_ -= static_cast<int64_t>(n);
      s.session_send_window_ -= static_cast<int64_t>(n);
    }
    TRY(s.Send(DataFrame(id_, 0, data.substr(0, n))));
    data.remove_prefix(n);
  }
  return base::Ok();
}

base::Result<> Stream::CloseWrite() {
  {
    std::lock_guard lock(session_->mu_);
    // A repeated call is a no-op, so at most one FIN is sent for the stream.
    if (local_fin_ || end_ == StreamEnd::kReset) return base::Ok();
    local_fin_ = true;
  }
  return session_->Send(DataFrame(id_, kFlagFin, {}));
}

StreamEnd Stream::End() const {
  std::lock_guard lock(session_->mu_);
  return end_;
}

std::optional<base::Error> Stream::LostError() const {
  std::lock_guard lock(session_->mu_);
  if (end_ != StreamEnd::kLost) return std::nullopt;
  return session_->lost_;
}

void Stream::WaitEnd() const {
  std::unique_lock lock(session_->mu_);
  session_->cv_.wait(lock, [&] { return end_ != StreamEnd::kOpen; });
}

// --- the session ---

Session::Session(std::unique_ptr<Conn> conn, std::string prefetched)
    : conn_(std::move(conn)), rbuf_(std::move(prefetched)) {
  auto d = HeaderCompressor::New();
  auto i = HeaderDecompressor::New();
  // Without both codecs no reading thread starts. Setting reader_done_ makes the session look
  // ended, and Close() sends no frames when setup_error_ is set.
  if (!d.ok() || !i.ok()) {
    setup_error_ = d.ok() ? i.error() : d.error();
    reader_done_ = true;
    return;
  }
  deflate_.emplace(std::move(*d));
  inflate_.emplace(std::move(*i));
  // Started last, since ReadLoop() uses inflate_ and the other members at once.
  reader_ = std::thread([this] { ReadLoop(); });
}

Session::~Session() {
  Close();
  // The join depends on Close() having shut the connection down, which has to end a read that is
  // still blocked.
  if (reader_.joinable()) reader_.join();
}

base::Result<> Session::Send(std::string_view frame) {
  std::lock_guard lock(write_mu_);
  TRY(conn_->Write(frame));
  return base::Ok();
}

base::Result<Stream*> Session::OpenStream(const Headers& headers, base::Duration timeout) {
  if (setup_error_) return *setup_error_;
  Stream* s;
  {
    // Stream IDs must rise in the order the blocks were compressed.
    std::lock_guard wlock(write_mu_);
    {
      std::lock_guard lock(mu_);
      if (closed_ || goaway_ || reader_done_) {
        return lost_ ? lost_->Wrap("spdy: cannot open a stream")
                     : base::Error::New("spdy: session is closed");
      }
      uint32_t id = next_id_;
      next_id_ += 2;
      auto owned = std::unique_ptr<Stream>(new Stream(this, id));
      // A SETTINGS frame may have changed the starting window since the session began.
      owned->send_window_ = initial_send_window_;
      s = owned.get();
      // Registered before the SYN_STREAM is written; otherwise the reading thread could receive
      // the reply first, find no such stream and drop it.
      streams_[id] = std::move(owned);
    }
    std::string block = TRY(deflate_->Compress(headers));
    TRY(conn_->Write(SynStreamFrame(s->id(), 0, 0, 0, block)));
  }
  std::unique_lock lock(mu_);
  bool done = cv_.wait_for(lock, std::chrono::nanoseconds(timeout),
                           [&] { return s->replied_ || s->end_ != StreamEnd::kOpen; });
  // Checked before the end state, because a peer may reply and finish at once; the caller still
  // gets the stream and can read what was queued. On a timeout the stream stays in streams_, so
  // the pointers held there remain valid.
  if (s->replied_) return s;
  if (!done) return base::Error::Format("spdy: no reply to stream {} in time", s->id());
  if (s->end_ == StreamEnd::kReset) {
    return base::Error::Format("spdy: stream {} was reset with status {}", s->id(),
                               s->reset_status_);
  }
  if (s->end_ == StreamEnd::kLost && lost_) return lost_->Wrap("spdy: cannot open a stream");
  return base::Error::Format("spdy: stream {} was refused", s->id());
}

void Session::Acknowledge(Stream* s, size_t n) {
  uint32_t stream_delta = 0, session_delta = 0;
  {
    std::lock_guard lock(mu_);
    s->unacked_ += static_cast<int64_t>(n);
    session_unacked_ += static_cast<int64_t>(n);
    // Updates are batched until half a window is consumed. With a 65536-byte window, reads of
    // 20000 and 15000 bytes send nothing after the first and one update of 35000 after the second.
    // An ended stream gets no more credit, but its bytes still count for the session.
    if (s->unacked_ >= kInitialWindow / 2 && s->end_ == StreamEnd::kOpen) {
      stream_delta = static_cast<uint32_t>(s->unacked_);
      s->unacked_ = 0;
    }
    if (session_unacked_ >= kInitialWindow / 2) {
      session_delta = static_cast<uint32_t>(session_unacked_);
      session_unacked_ = 0;
    }
    if (closed_ || reader_done_) return;
  }
  // A peer that went away makes these fail; its streams report that.
  if (stream_delta != 0) (void)Send(WindowUpdateFrame(s->id(), stream_delta));
  if (session_delta != 0) (void)Send(WindowUpdateFrame(0, session_delta));
}

void Session::Close() {
  std::vector<uint32_t> cancel;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the connection goes down, so that ReadLoop() reports the resulting read failure
    // as kGoAway and not as a lost connection. It also makes waiting writers give up.
    closed_ = true;
    for (const auto& [id, s] : streams_) {
      if (!s->local_fin_ && s->end_ != StreamEnd::kReset) cancel.push_back(id);
    }
    cv_.notify_all();
  }
  if (!setup_error_) {
    // The peer may be gone already; nothing depends on these arriving.
    for (uint32_t id : cancel) (void)Send(RstStreamFrame(id, kCancel));
    (void)Send(GoAwayFrame(0, kGoAwayOk));
  }
  conn_->Shutdown();
}

base::Result<bool> Session::ReadExact(size_t n, std::string* out) {
  out->clear();
  while (out->size() < n) {
    // Refilled only once fully consumed, so prefetched bytes are used before the first read of the
    // connection.
    if (rpos_ == rbuf_.size()) {
      rbuf_.resize(kReadBuffer);
      rpos_ = 0;
      size_t got = TRY(conn_->Read(std::span<char>(rbuf_.data(), rbuf_.size())));
      rbuf_.resize(got);
      if (got == 0) {
        // Only an end before the first byte counts as a clean end. A request for zero bytes
        // returns true without reading, which is how frames with no payload pass.
        if (out->empty()) return false;
        return base::Error::New("unexpected EOF");
      }
    }
    size_t take = std::min(n - out->size(), rbuf_.size() - rpos_);
    out->append(rbuf_, rpos_, take);
    rpos_ += take;
  }
  return true;
}

void Session::ReadLoop() {
  std::optional<base::Error> error;
  std::string header, payload;
  for (;;) {
    auto more = ReadExact(kFrameHeaderSize, &header);
    if (!more.ok()) {
      error = more.error();
      break;
    }
    if (!*more) {
      error = base::Error::New("the server closed the connection");
      break;
    }
    auto got = ReadExact(PayloadLength(header), &payload);
    // The header has already arrived, so even an end exactly before the payload is an error.
    if (!got.ok() || !*got) {
      error = got.ok() ? base::Error::New("unexpected EOF") : got.error();
      break;
    }
    auto handled = Handle(ParseFrame(header, std::move(payload)));
    if (!handled.ok()) {
      error = handled.error();
      (void)Send(GoAwayFrame(0, kGoAwayProtocolError));
      break;
    }
  }
  // reader_done_ and the stream states change under one lock. OpenStream() checks the flag under
  // that lock, so no stream can be added after EndAll() and be left waiting for a thread that has
  // stopped.
  std::lock_guard lock(mu_);
  reader_done_ = true;
  if (closed_ || goaway_) {
    EndAll(StreamEnd::kGoAway, std::nullopt);
  } else {
    EndAll(StreamEnd::kLost, error->Wrap("lost the streaming connection"));
  }
}

void Session::EndAll(StreamEnd end, std::optional<base::Error> error) {
  if (error) lost_ = std::move(error);
  for (auto& [id, s] : streams_) {
    // Streams that already ended by FIN or reset keep that more precise reason.
    if (s->end_ == StreamEnd::kOpen) s->end_ = end;
  }
  cv_.notify_all();
}

// Runs only on the reading thread, so inflate_ needs no lock. An error returned here ends the
// whole session; frames for unknown streams are ignored instead.
base::Result<> Session::Handle(Frame f) {
  std::string_view p = f.payload;
  if (!f.control) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(f.stream_id);
    // Data for a stream that is unknown, not yet replied to or already ended
    // is dropped, as peers of this protocol do.
    if (it == streams_.end() || !it->second->replied_ || it->second->end_ != StreamEnd::kOpen) {
      return base::Ok();
    }
    Stream& s = *it->second;
    // An empty payload must not be queued: Read() would pop it and return 0, which callers take
    // for the end.
    if (!p.empty()) s.inbox_.push_back(std::move(f.payload));
    // Set after the payload is queued and under the same lock, so a reader sees the final bytes
    // before the end.
    if ((f.flags & kFlagFin) != 0) s.end_ = StreamEnd::kFin;
    cv_.notify_all();
    return base::Ok();
  }
  if (f.version != kVersion) return base::Error::Format("spdy: unsupported version {}", f.version);
  auto too_short = [&](size_t n) {
    return p.size() < n ? base::Error::Format("spdy: control frame {} too short", f.type)
                        : std::optional<base::Error>();
  };
  switch (f.type) {
    case kSynStream: {
      if (auto e = too_short(10)) return *e;
      // Inflated all the same: the header stream must stay in step.
      TRY(inflate_->Decompress(p.substr(10)));
      return Send(RstStreamFrame(StreamIdOf(p), kRefusedStream));
    }
    case kSynReply:
    case kHeaders: {
      if (auto e = too_short(4)) return *e;
      // Decompressed before the stream is looked up, since each block depends on the ones before
      // it, even those of unknown streams.
      TRY(inflate_->Decompress(p.substr(4)));
      std::lock_guard lock(mu_);
      auto it = streams_.find(StreamIdOf(p));
      if (it == streams_.end()) return base::Ok();
      if (f.type == kSynReply) it->second->replied_ = true;
      if ((f.flags & kFlagFin) != 0 && it->second->end_ == StreamEnd::kOpen) {
        it->second->end_ = StreamEnd::kFin;
      }
      cv_.notify_all();
      return base::Ok();
    }
    case kRstStream: {
      if (auto e = too_short(8)) return *e;
      std::lock_guard lock(mu_);
      auto it = streams_.find(StreamIdOf(p));
      // A reset replaces an earlier kFin or kGoAway, but only the first reset's status is kept.
      if (it != streams_.end() && it->second->end_ != StreamEnd::kReset) {
        it->second->end_ = StreamEnd::kReset;
        it->second->reset_status_ = Uint32At(p, 4);
      }
      cv_.notify_all();
      return base::Ok();
    }
    case kSettings: {
      if (auto e = too_short(4)) return *e;
      uint32_t count = Uint32At(p, 0);
      // Two entries need 4 + 2 * 8 = 20 bytes. The count is widened first, so that a huge one does
      // not wrap in 32-bit arithmetic and pass the check.
      if (p.size() < 4 + size_t{count} * 8) return *too_short(4 + size_t{count} * 8);
      std::lock_guard lock(mu_);
      peer_flow_control_ = true;
      for (uint32_t i = 0; i < count; ++i) {
        // The top byte of the word holds flags, so only the low 24 bits are compared.
        uint32_t id = Uint32At(p, 4 + i * 8) & 0xffffff;
        int64_t value = Uint32At(p, 8 + i * 8);
        if (id != kSettingsInitialWindowSize) continue;
        // Open streams move by the difference, keeping what they already used. With 40000 of 65536
        // bytes sent, a new size of 32768 turns 25536 into -7232. The session window is not
        // affected.
        int64_t delta = value - initial_send_window_;
        initial_send_window_ = value;
        for (auto& [sid, s] : streams_) s->send_window_ += delta;
      }
      cv_.notify_all();
      return base::Ok();
    }
    case kPing: {
      if (auto e = too_short(4)) return *e;
      uint32_t id = Uint32At(p, 0);
      // Pings of the other side (even IDs) are echoed; answers to ours
      // (we send none) are dropped.
      if (id % 2 == 0) return Send(PingFrame(id));
      return base::Ok();
    }
    case kGoAway: {
      if (auto e = too_short(4)) return *e;
      uint32_t last_good = StreamIdOf(p);
      std::lock_guard lock(mu_);
      goaway_ = true;
      for (auto& [id, s] : streams_) {
        // With streams 1, 3 and 5 open and a last good ID of 3, only 5 ends; 1 and 3 carry on,
        // while OpenStream() refuses new ones.
        if (id > last_good && s->end_ == StreamEnd::kOpen) s->end_ = StreamEnd::kGoAway;
      }
      cv_.notify_all();
      return base::Ok();
    }
    case kWindowUpdate: {
      if (auto e = too_short(8)) return *e;
      uint32_t id = StreamIdOf(p);
      int64_t delta = Uint32At(p, 4) & 0x7fffffff;
      std::lock_guard lock(mu_);
      peer_flow_control_ = true;
      // ID 0 addresses the session's window. Write() needs room in both windows, so either kind of
      // update can be the one that frees a waiting writer.
      if (id == 0) {
        session_send_window_ += delta;
      } else if (auto it = streams_.find(id); it != streams_.end()) {
        it->second->send_window_ += delta;
      }
      cv_.notify_all();
      return base::Ok();
    }
    default:
      return base::Ok();  // types this version does not use
  }
}

}  // namespace cmd::ostrelctl::spdy
