/*
 * Serves one remote command per upgraded HTTP connection, over SPDY/3.1 frames built and parsed by
 * hand. Serve negotiates a version, starts a reader thread on ReadFrames, waits for the expected
 * streams and then runs the program on its own thread. The two threads meet in Command::State: the
 * reader fills the input queue, the stream tables and the windows and signals `cv`, on which
 * Serve, ReadStdin and Output wait. What a test checks is gathered in the server's records, which
 * connections share under `mu_`.
 */
#include "cmd/ostrelctl/standin/stream_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/fd.h"

namespace cmd::ostrelctl::standin {
namespace {

using namespace std::chrono_literals;

// The header dictionary of SPDY/3, from its published hex dump.
constexpr const char* kDictionaryHex =
    "000000076f7074696f6e73000000046865616400000004706f73740000000370"
    "75740000000664656c6574650000000574726163650000000661636365707400"
    "00000e6163636570742d636861727365740000000f6163636570742d656e636f"
    "64696e670000000f6163636570742d6c616e67756167650000000d6163636570"
    "742d72616e6765730000000361676500000005616c6c6f770000000d61757468"
    "6f72697a6174696f6e0000000d63616368652d636f6e74726f6c0000000a636f"
    "6e6e656374696f6e0000000c636f6e74656e742d6261736500000010636f6e74"
    "656e742d656e636f64696e6700000010636f6e74656e742d6c616e6775616765"
    "0000000e636f6e74656e742d6c656e67746800000010636f6e74656e742d6c6f"
    "636174696f6e0000000b636f6e74656e742d6d64350000000d636f6e74656e74"
    "2d72616e67650000000c636f6e74656e742d7479706500000004646174650000"
    "0004657461670000000665787065637400000007657870697265730000000466"
    "726f6d00000004686f73740000000869662d6d617463680000001169662d6d6f"
    "6469666965642d73696e63650000000d69662d6e6f6e652d6d61746368000000"
    "0869662d72616e67650000001369662d756e6d6f6469666965642d73696e6365"
    "0000000d6c6173742d6d6f646966696564000000086c6f636174696f6e000000"
    "0c6d61782d666f72776172647300000006707261676d610000001270726f7879"
    "2d61757468656e7469636174650000001370726f78792d617574686f72697a61"
    "74696f6e0000000572616e676500000007726566657265720000000b72657472"
    "792d61667465720000000673657276657200000002746500000007747261696c"
    "6572000000117472616e736665722d656e636f64696e67000000077570677261"
    "64650000000a757365722d6167656e7400000004766172790000000376696100"
    "0000077761726e696e67000000107777772d61757468656e7469636174650000"
    "00066d6574686f64000000036765740000000673746174757300000006323030"
    "204f4b0000000776657273696f6e00000008485454502f312e31000000037572"
    "6c000000067075626c69630000000a7365742d636f6f6b69650000000a6b6565"
    "702d616c697665000000066f726967696e313030313031323031323032323035"
    "3230363330303330323330333330343330353330363330373430323430353430"
    "3634303734303834303934313034313134313234313334313434313534313634"
    "3137353032353034353035323033204e6f6e2d417574686f7269746174697665"
    "20496e666f726d6174696f6e323034204e6f20436f6e74656e74333031204d6f"
    "766564205065726d616e656e746c793430302042616420526571756573743430"
    "3120556e617574686f72697a656434303320466f7262696464656e343034204e"
    "6f7420466f756e6435303020496e7465726e616c20536572766572204572726f"
    "72353031204e6f7420496d706c656d656e746564353033205365727669636520"
    "556e617661696c61626c654a616e20466562204d617220417072204d6179204a"
    "756e204a756c204175672053657074204f6374204e6f76204465632030303a30"
    "303a3030204d6f6e2c205475652c205765642c205468752c204672692c205361"
    "742c2053756e2c20474d546368756e6b65642c746578742f68746d6c2c696d61"
    "67652f706e672c696d6167652f6a70672c696d6167652f6769662c6170706c69"
    "636174696f6e2f786d6c2c6170706c69636174696f6e2f7868746d6c2b786d6c"
    "2c746578742f706c61696e2c746578742f6a6176617363726970742c7075626c"
    "6963707269766174656d61782d6167653d677a69702c6465666c6174652c7364"
    "6368636861727365743d7574662d38636861727365743d69736f2d383835392d"
    "312c7574662d2c2a2c656e713d302e";

// Each pair of lowercase digits makes one byte: "2f" gives 2 * 16 + 15 = 47. A last digit without
// a partner is left out.
std::string FromHex(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
  }
  return out;
}

// Decoded on the first call; C++ runs the initialisation of a local static once even when several
// connections arrive together. The string is never freed, so the reference stays valid through
// program exit.
const std::string& Dictionary() {
  static const std::string* d = new std::string(FromHex(kDictionaryHex));
  return *d;
}

// The empty header blocks of the server's SYN_REPLY frames as the common
// server's compressor writes them: the first opens the zlib stream, every
// later one continues it.
const std::string& FirstReplyBlock() {
  static const std::string* b = new std::string(FromHex("78f9e3c6a7c26260606000000000ffff"));
  return *b;
}
const std::string& LaterReplyBlock() {
  static const std::string* b = new std::string(FromHex("026100000000ffff"));
  return *b;
}

// Reads a big-endian word. Going through unsigned char matters: where char is signed, a byte such
// as 0x80 would otherwise widen to 0xffffff80 and spoil the higher bytes.
uint32_t Be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Builds a control frame: the control bit with version 3, the type, then one word with the flags
// in the top byte and the payload length in the low 24 bits. An 8-byte payload of type 9 starts 80
// 03 00 09 00 00 00 08. A payload of 2^24 bytes or more would run into the flags.
std::string Control(uint16_t type, uint8_t flags, std::string_view payload) {
  std::string f = {'\x80', '\x03', static_cast<char>(type >> 8), static_cast<char>(type & 0xff)};
  PutBe32(f, uint32_t{flags} << 24 | static_cast<uint32_t>(payload.size()));
  f += payload;
  return f;
}

// The stream ID fills the first word with its top bit clear, which is what tells a data frame from
// a control frame. The second word is laid out as in Control.
std::string Data(uint32_t id, uint8_t flags, std::string_view payload) {
  std::string f;
  PutBe32(f, id);
  PutBe32(f, uint32_t{flags} << 24 | static_cast<uint32_t>(payload.size()));
  f += payload;
  return f;
}

// The payload of WINDOW_UPDATE (stream, delta), RST_STREAM (stream, status) and GOAWAY (last
// stream, status).
std::string TwoWords(uint32_t a, uint32_t b) {
  std::string p;
  PutBe32(p, a);
  PutBe32(p, b);
  return p;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Inflates the client's header blocks, one zlib stream per connection.
class Inflater {
 public:
  Inflater() { inflateInit(&z_); }
  ~Inflater() { inflateEnd(&z_); }
  // Appends the inflated block to `out`; true only when all of `in` was consumed. The zlib state
  // carries over from call to call, so the blocks must come in the order the client sent them,
  // with none left out.
  bool Inflate(std::string_view in, std::string* out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[1024];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = inflate(&z_, Z_SYNC_FLUSH);
      // zlib stops here when the stream's header names a preset dictionary. The loop then goes on
      // with the input that is left; a dictionary whose checksum differs from the one named is
      // refused.
      if (rc == Z_NEED_DICT) {
        const std::string& d = Dictionary();
        if (inflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(d.data()),
                                 static_cast<uInt>(d.size())) != Z_OK) {
          return false;
        }
        continue;
      }
      // Z_BUF_ERROR only means that no progress was possible. A block of exactly 1024 bytes fills
      // `buf`, so the loop goes round once more, gets this code with nothing written, and ends
      // normally.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      out->append(buf, sizeof buf - z_.avail_out);
      if (z_.avail_out != 0) return z_.avail_in == 0;
    }
  }

 private:
  z_stream z_{};
};

// The value of `name` in an uncompressed header block, or nullopt when the
// block is malformed.
std::optional<std::string> HeaderValue(std::string_view block, std::string_view name) {
  if (block.size() < 4) return std::nullopt;
  uint32_t n = Be32(block, 0);
  size_t pos = 4;
  std::string found;
  for (uint32_t i = 0; i < n; ++i) {
    if (block.size() < pos + 4) return std::nullopt;
    uint32_t kl = Be32(block, pos);
    if (block.size() < pos + 4 + kl + 4) return std::nullopt;
    std::string_view k = block.substr(pos + 4, kl);
    uint32_t vl = Be32(block, pos + 4 + kl);
    if (block.size() < pos + 8 + kl + vl) return std::nullopt;
    if (k == name) found = block.substr(pos + 8 + kl, vl);
    pos += 8 + kl + vl;
  }
  return found;
}

}  // namespace

// Lives on the stack of Serve, which joins the reader before returning. A Command only points to
// it, so a program must not keep its Command after it returns.
struct StreamServer::Command::State {
  int fd = -1;
  const Options* opts = nullptr;
  StreamServer* server = nullptr;
  // An index and not a pointer, because a new connection's push_back may move the records.
  size_t record = 0;  // index into the server's records
  std::string version;
  int v = 0;
  // Bytes received but not yet taken as frames. Once the reader thread runs, it alone touches
  // them.
  std::string rbuf;

  // Held for a whole frame, since the reader thread sends replies while the program's thread sends
  // output; without it their bytes could mix.
  std::mutex write_mu;
  // Guards every field below it; `cv` is signalled when one that a waiter looks at changes.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, uint32_t> ids;  // stream IDs by type
  std::vector<uint32_t> order;
  std::vector<std::string> types;  // in the order of creation
  int replies_sent = 0;
  std::deque<std::string> stdin_q;
  bool stdin_eof = false;
  bool closed = false;    // the client's side of the connection ended
  bool finished = false;  // this side ended
  bool ping_echoed = false;
  // Windows: what the client may still send, and what this side may.
  std::map<uint32_t, int64_t> recv_window, send_window;
  // The windows of the whole connection, which count beside those of the streams. They are signed
  // so that an overrun shows as a negative number instead of wrapping around.
  int64_t session_recv = 65536, session_send = 65536;

  void Send(std::string_view frame) {
    std::lock_guard lock(write_mu);
    (void)base::WriteAll(fd, frame);
  }
  void Violation(const std::string& what) {
    std::lock_guard lock(server->mu_);
    auto& r = server->records_[record];
    // The first fault stays; later ones do not replace it.
    if (r.violation.empty()) r.violation = what;
  }
  // Runs `f` on this connection's record under the server's lock. `f` must not call Violation or
  // Update, which take the same lock again.
  template <typename F>
  void Update(F f) {
    std::lock_guard lock(server->mu_);
    f(server->records_[record]);
  }
  // Gives 0 for a type the client did not create; Output takes that as a missing stream.
  uint32_t Id(const std::string& type) {
    std::lock_guard lock(mu);
    auto it = ids.find(type);
    return it == ids.end() ? 0 : it->second;
  }

  // Reads exactly `n` bytes; false at the end of the connection.
  bool ReadExact(size_t n, std::string* out) {
    // One read may bring several frames or part of one. What goes beyond `n` stays in `rbuf` for
    // the next call.
    while (rbuf.size() < n) {
      char buf[64 * 1024];
      ssize_t got = ::read(fd, buf, sizeof buf);
      // A signal only interrupts the read, so it is tried again; any other error counts as the end
      // of the connection.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      rbuf.append(buf, static_cast<size_t>(got));
    }
    *out = rbuf.substr(0, n);
    rbuf.erase(0, n);
    return true;
  }

  // The body of the reader thread, which runs until the connection ends.
  void ReadFrames() {
    Inflater inflater;
    std::string head, payload;
    // A frame is an 8-byte head and as many bytes as the low 24 bits of its second word say. A
    // head of 80 03 00 09 00 00 00 08 means type 9, no flags and 8 bytes to follow.
    while (ReadExact(8, &head) && ReadExact(Be32(head, 4) & 0xffffff, &payload)) {
      uint8_t flags = static_cast<uint8_t>(head[4]);
      if ((head[0] & 0x80) == 0) {
        OnData(Be32(head, 0) & 0x7fffffff, flags, payload);
        continue;
      }
      uint16_t type = static_cast<uint16_t>(static_cast<unsigned char>(head[2]) << 8 |
                                            static_cast<unsigned char>(head[3]));
      // The fault is noted but the frame is still handled; its length has been read, so the reader
      // stays in step.
      if (head[0] != '\x80' || head[1] != '\x03') Violation("control frame of another version");
      if (type == 1) {
        Update([&](Record& r) { r.syn_stream_frames.push_back(head + payload); });
        OnSynStream(inflater, payload);
        continue;
      }
      Update([&](Record& r) { r.control_frames.push_back(head + payload); });
      // Type 6 is PING. Only ID 2, the one Serve sends, counts as the echo; other pings are just
      // recorded.
      if (type == 6 && Be32(payload, 0) == 2) {
        std::lock_guard lock(mu);
        ping_echoed = true;
        cv.notify_all();
      } else if (type == 9) {
        std::lock_guard lock(mu);
        // Type 9 is WINDOW_UPDATE. Stream 0 stands for the connection as a whole, and the new room
        // may wake an Output that is waiting.
        uint32_t id = Be32(payload, 0) & 0x7fffffff;
        int64_t delta = Be32(payload, 4) & 0x7fffffff;
        (id == 0 ? session_send : send_window[id]) += delta;
        cv.notify_all();
      }
    }
    // Both flags are set so that nobody waits for a client that is gone: ReadStdin hands out what
    // is queued and then reports the end, and the waits on `closed` return.
    std::lock_guard lock(mu);
    closed = true;
    stdin_eof = true;
    cv.notify_all();
  }

  // The compressed headers start after 10 bytes: the stream ID, the associated stream ID, and two
  // bytes for priority and slot.
  void OnSynStream(Inflater& inflater, std::string_view payload) {
    std::string block;
    if (payload.size() < 10 || !inflater.Inflate(payload.substr(10), &block)) {
      Violation("SYN_STREAM that does not inflate");
      return;
    }
    uint32_t id = Be32(payload, 0) & 0x7fffffff;
    auto type = HeaderValue(block, "streamtype");
    if (!type) {
      Violation("malformed header block");
      return;
    }
    // The reply goes out before the command can see the stream, so that
    // nothing the command sends on it comes first.
    bool first;
    {
      std::lock_guard lock(mu);
      // The block that opens the zlib stream may go out only once per connection, so the count
      // decides which of the two is sent.
      first = replies_sent++ == 0;
    }
    std::string reply;
    PutBe32(reply, id);
    reply += first ? FirstReplyBlock() : LaterReplyBlock();
    Send(Control(2, 0, reply));
    Update([&](Record& r) {
      r.stream_types.push_back(*type);
      r.stream_ids.push_back(id);
    });
    std::lock_guard lock(mu);
    ids[*type] = id;
    order.push_back(id);
    types.push_back(*type);
    // With flow control this is the size Serve announced in its SETTINGS frame; otherwise OnData
    // never looks at it.
    recv_window[id] = opts->flow_control ? opts->window : 65536;
    send_window[id] = 65536;
    cv.notify_all();
  }

  // Queues input for ReadStdin. Data on a stream other than stdin is dropped.
  void OnData(uint32_t id, uint8_t flags, const std::string& payload) {
    std::lock_guard lock(mu);
    auto it = ids.find("stdin");
    if (it == ids.end() || it->second != id) return;
    if (opts->flow_control) {
      recv_window[id] -= static_cast<int64_t>(payload.size());
      session_recv -= static_cast<int64_t>(payload.size());
      // Using a window up exactly is allowed: with 16384 announced, 16384 unacknowledged bytes
      // leave 0, and one more gives -1 and a violation.
      if (recv_window[id] < 0 || session_recv < 0) {
        // Taken while `mu` is held. Code that holds `mu_` must therefore never wait for `mu`, or
        // the two threads could deadlock.
        server->mu_.lock();
        auto& r = server->records_[record];
        if (r.violation.empty()) r.violation = "the client overran a flow-control window";
        server->mu_.unlock();
      }
    }
    // An empty payload is not queued, because an empty result from ReadStdin means the end of
    // input. A bare FIN, flag 1, only sets the end below.
    if (!payload.empty()) stdin_q.push_back(payload);
    if ((flags & 1) != 0) {
      stdin_eof = true;
      server->mu_.lock();
      server->records_[record].stdin_fin = true;
      server->mu_.unlock();
    }
    cv.notify_all();
  }

  // Sends output on `id`, within the client's windows when keeping them.
  void Output(uint32_t id, std::string_view data) {
    if (id == 0) {
      Violation("output on a stream the client did not create");
      return;
    }
    while (!data.empty()) {
      // Without flow control 100000 bytes go out as three frames of 32768 and one of 1696. With
      // it, fresh windows of 65536 let two full frames through, and the third waits for the
      // client's update.
      size_t n = std::min<size_t>(data.size(), 32 * 1024);
      if (opts->flow_control) {
        std::unique_lock lock(mu);
        bool room = cv.wait_for(
            lock, 10s, [&] { return closed || (send_window[id] > 0 && session_send > 0); });
        if (closed) return;
        if (!room) {
          // Released first, so that Violation does not take the server's lock inside this one.
          lock.unlock();
          Violation("the client never opened its window again");
          return;
        }
        // The smallest of the chunk and both windows. It is charged before the lock is released,
        // and the frame is sent without the lock, so a slow socket does not stop the reader from
        // taking window updates.
        n = std::min<size_t>(n, static_cast<size_t>(std::min(send_window[id], session_send)));
        send_window[id] -= static_cast<int64_t>(n);
        session_send -= static_cast<int64_t>(n);
      }
      Send(Data(id, 0, data.substr(0, n)));
      data.remove_prefix(n);
    }
  }
};

const std::string& StreamServer::Command::version() const { return s_->version; }

std::string StreamServer::Command::ReadStdin() {
  std::string out;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->stdin_q.empty() || s_->stdin_eof; });
    // Takes everything queued at once, so one call may join several data frames.
    while (!s_->stdin_q.empty()) {
      out += s_->stdin_q.front();
      s_->stdin_q.pop_front();
    }
  }
  if (s_->opts->flow_control && !out.empty()) {
    uint32_t id = s_->Id("stdin");
    {
      std::lock_guard lock(s_->mu);
      // The windows grow before the updates are sent. The client may use the new room as soon as
      // it sees them, and the reader would otherwise count that as an overrun.
      s_->recv_window[id] += static_cast<int64_t>(out.size());
      s_->session_recv += static_cast<int64_t>(out.size());
    }
    // One update for the stream and one for the connection, since each byte was charged to both.
    s_->Send(Control(9, 0, TwoWords(id, static_cast<uint32_t>(out.size()))));
    s_->Send(Control(9, 0, TwoWords(0, static_cast<uint32_t>(out.size()))));
  }
  return out;
}

void StreamServer::Command::Stdout(std::string_view data) { s_->Output(s_->Id("stdout"), data); }

void StreamServer::Command::Stderr(std::string_view data) { s_->Output(s_->Id("stderr"), data); }

// Goes out as a single frame and is not charged to the client's windows, unlike Stdout and Stderr.
void StreamServer::Command::WriteError(std::string_view raw) {
  s_->Send(Data(s_->Id("error"), 0, raw));
}

void StreamServer::Command::Exit(int code) {
  std::string cause = fmt::format(
      "command terminated with non-zero exit code: error executing command [sh -c exit {0}], "
      "exit code {0}",
      code);
  // Version 4 reports a JSON status, so exit code 3 carries a cause "ExitCode" with the message
  // "3". Earlier versions send the bare text, and nothing at all for code 0. The doubled braces
  // are fmt's escape for single ones.
  if (s_->v >= 4) {
    WriteError(code == 0 ? std::string(R"({"metadata":{},"status":"Success"})")
                         : fmt::format(R"({{"metadata":{{}},"status":"Failure","message":"{}",)"
                                       R"("reason":"NonZeroExitCode","details":{{"causes":[{{)"
                                       R"("reason":"ExitCode","message":"{}"}}]}}}})",
                                       cause, code));
  } else if (code != 0) {
    WriteError(cause);
  }
  Finish();
}

void StreamServer::Command::Finish() {
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(s_->mu);
    // Makes a second call harmless: Serve calls this after every program, even one that already
    // ended through Exit or Drop.
    if (s_->finished) return;
    s_->finished = true;
    ids = s_->order;
  }
  uint32_t last = 0;
  for (uint32_t id : ids) {
    s_->Send(Control(3, 0, TwoWords(id, 5)));
    last = std::max(last, id);
  }
  // GOAWAY names the highest stream ID seen, with status 0. Only the sending side is shut down
  // afterwards, so the reader still receives what the client sends last.
  s_->Send(Control(7, 0, TwoWords(last, 0)));
  ::shutdown(s_->fd, SHUT_WR);
}

void StreamServer::Command::Drop() {
  {
    std::lock_guard lock(s_->mu);
    // Keeps the Finish call in Serve from sending frames after the drop.
    s_->finished = true;
  }
  ::shutdown(s_->fd, SHUT_RDWR);
}

StreamServer::StreamServer(Options options, Program program)
    : options_(std::move(options)), program_(std::move(program)) {}

base::Result<std::unique_ptr<StreamServer>> StreamServer::Start(Options options, Program program) {
  // On the heap, so the pointer the connection handler keeps stays valid when the unique_ptr is
  // returned.
  std::unique_ptr<StreamServer> s(new StreamServer(std::move(options), std::move(program)));
  StreamServer* raw = s.get();
  s->http_ = TRY(testing_support::HttpServer::ListenLoopback(
      [raw](testing_support::HttpConnection& c) { raw->Serve(c); }));
  return s;
}

// The HTTP server goes first, while the members its handler uses still exist.
StreamServer::~StreamServer() { http_.reset(); }

std::string StreamServer::Url(const std::string& path) const {
  return "http://" + http_->HostPort() + path;
}

std::vector<StreamServer::Record> StreamServer::Records() const {
  std::unique_lock lock(mu_);
  // A timeout is not reported: the records are then returned as they stand.
  ended_.wait_for(lock, 10s, [&] { return active_ == 0; });
  return records_;
}

std::vector<StreamServer::Record> StreamServer::LiveRecords() const {
  std::lock_guard lock(mu_);
  return records_;
}

void StreamServer::Serve(testing_support::HttpConnection& c) {
  Command::State st;
  st.fd = c.fd.get();
  // Small frames (acknowledgements, replies) go out at once, as the common
  // server's do.
  int one = 1;
  ::setsockopt(st.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  st.opts = &options_;
  st.server = this;
  // Bytes that came in behind the request belong to the first frames and must be parsed before
  // anything read from the socket.
  st.rbuf = std::move(c.leftover);
  {
    std::lock_guard lock(mu_);
    // Added before the request is checked, so a refused connection leaves a record too, with an
    // empty version.
    records_.push_back(Record{.request = c.request});
    st.record = records_.size() - 1;
    ++active_;
  }
  // Counted out on every return, after the last frame was read.
  struct Ended {
    StreamServer* s;
    ~Ended() {
      std::lock_guard lock(s->mu_);
      --s->active_;
      s->ended_.notify_all();
    }
  } ended{this};
  const testing_support::HttpRequest& req = c.request;
  if (Lower(req.Value("Connection")).find("upgrade") == std::string::npos ||
      Lower(req.Value("Upgrade")).find("spdy/3.1") == std::string::npos) {
    (void)testing_support::Respond(
        st.fd, {.status = 400, .body = "unable to upgrade: missing upgrade headers in request"});
    return;
  }
  // The client's preference wins among the versions both sides know.
  for (const std::string& offered : req.Values("X-Stream-Protocol-Version")) {
    for (const std::string& mine : options_.versions) {
      // Only the first match is taken: a client offering v3 before v4 gets v3, even if `versions`
      // lists v4 first.
      if (st.version.empty() && offered == mine) st.version = mine;
    }
  }
  if (st.version.empty()) {
    std::string client, server;
    for (const auto& v : req.Values("X-Stream-Protocol-Version"))
      client += (client.empty() ? "" : " ") + v;
    for (const auto& v : options_.versions) server += (server.empty() ? "" : " ") + v;
    (void)testing_support::Respond(
        st.fd, {.status = 403,
                .body = fmt::format("unable to upgrade: unable to negotiate protocol: client "
                                    "supports [{}], server accepts [{}]",
                                    client, server)});
    return;
  }
  st.v = st.version == "v4.channel.k8s.io"   ? 4
         : st.version == "v3.channel.k8s.io" ? 3
         : st.version == "v2.channel.k8s.io" ? 2
                                             : 1;
  st.Update([&](Record& r) { r.version = st.version; });
  // Sent before the reader starts, so no SYN_REPLY can come ahead of the HTTP response.
  st.Send(
      fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                  "Upgrade: SPDY/3.1\r\nX-Stream-Protocol-Version: {}\r\n\r\n",
                  st.version));
  if (options_.flow_control) {
    std::string p;
    // A SETTINGS frame with one entry: the count, the ID and the value.
    PutBe32(p, 1);
    PutBe32(p, 7);  // INITIAL_WINDOW_SIZE
    PutBe32(p, options_.window);
    st.Send(Control(4, 0, p));
  }
  std::thread reader([&] { st.ReadFrames(); });

  // The command starts once every stream it expects exists.
  std::vector<std::string> want = {"error"};
  if (options_.stdin) want.push_back("stdin");
  want.push_back("stdout");
  if (!options_.tty) want.push_back("stderr");
  if (options_.tty && st.v >= 3) want.push_back("resize");
  bool ready;
  std::vector<std::string> got;
  {
    std::unique_lock lock(st.mu);
    ready = st.cv.wait_for(lock, 10s, [&] { return st.types.size() >= want.size() || st.closed; });
    got = st.types;
  }
  Command cmd(&st);
  if (!ready || got != want) {
    st.Violation("the client created the streams " + fmt::format("{}", fmt::join(got, ",")) +
                 ", not " + fmt::format("{}", fmt::join(want, ",")));
    cmd.Drop();
  } else {
    if (options_.ping) {
      // The length is given because the literal starts with zero bytes and would otherwise make an
      // empty string.
      st.Send(Control(6, 0, std::string("\0\0\0\2", 4)));
      std::unique_lock lock(st.mu);
      st.cv.wait_for(lock, 5s, [&] { return st.ping_echoed || st.closed; });
      bool echoed = st.ping_echoed;
      lock.unlock();
      st.Update([&](Record& r) { r.ping_echoed = echoed; });
    }
    program_(cmd);
    cmd.Finish();
  }
  // The client closes its side once it saw the end; a client that does not
  // is cut off.
  {
    std::unique_lock lock(st.mu);
    st.cv.wait_for(lock, 10s, [&] { return st.closed; });
  }
  ::shutdown(st.fd, SHUT_RDWR);
  // The shutdown above ends a read that is still blocked, so this cannot hang on an idle client.
  // The thread uses `st` and must be gone before it.
  reader.join();
}

}  // namespace cmd::ostrelctl::standin
