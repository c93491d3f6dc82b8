#include "cmd/ostrelctl/spdy.h"

namespace cmd::ostrelctl::spdy {
namespace {

void Put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The common header of a control frame.
std::string ControlHeader(uint16_t type, uint8_t flags, size_t length) {
  std::string out;
  out.reserve(kFrameHeaderSize + length);
  out += static_cast<char>(0x80 | (kVersion >> 8));
  out += static_cast<char>(kVersion & 0xff);
  out += static_cast<char>(type >> 8);
  out += static_cast<char>(type & 0xff);
  Put32(out, (uint32_t{flags} << 24) | static_cast<uint32_t>(length & 0xffffff));
  return out;
}

// The dictionary's head: header names, each with a 32-bit length in front.
constexpr std::string_view kDictionaryNames[] = {
    "options",
    "head",
    "post",
    "put",
    "delete",
    "trace",
    "accept",
    "accept-charset",
    "accept-encoding",
    "accept-language",
    "accept-ranges",
    "age",
    "allow",
    "authorization",
    "cache-control",
    "connection",
    "content-base",
    "content-encoding",
    "content-language",
    "content-length",
    "content-location",
    "content-md5",
    "content-range",
    "content-type",
    "date",
    "etag",
    "expect",
    "expires",
    "from",
    "host",
    "if-match",
    "if-modified-since",
    "if-none-match",
    "if-range",
    "if-unmodified-since",
    "last-modified",
    "location",
    "max-forwards",
    "pragma",
    "proxy-authenticate",
    "proxy-authorization",
    "range",
    "referer",
    "retry-after",
    "server",
    "te",
    "trailer",
    "transfer-encoding",
    "upgrade",
    "user-agent",
    "vary",
    "via",
    "warning",
    "www-authenticate",
    "method",
    "get",
    "status",
    "200 OK",
    "version",
    "HTTP/1.1",
    "url",
    "public",
    "set-cookie",
    "keep-alive",
    "origin",
};

// Its tail: common values, without lengths.
constexpr std::string_view kDictionaryTail =
    "100101201202205206300302303304305306307402405406407408409410411412413414415416417502504"
    "505203 Non-Authoritative Information204 No Content301 Moved Permanently400 Bad Request401 "
    "Unauthorized403 Forbidden404 Not Found500 Internal Server Error501 Not Implemented503 "
    "Service UnavailableJan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 Mon, Tue, "
    "Wed, Thu, Fri, Sat, Sun, GMTchunked,text/html,image/png,image/jpg,image/gif,application/"
    "xml,application/xhtml+xml,text/plain,text/javascript,publicprivatemax-age=gzip,deflate,"
    "sdchcharset=utf-8charset=iso-8859-1,utf-,*,enq=0.";

base::Error ZlibError(const char* what, int rc, const z_stream& z) {
  return base::Error::Format("spdy: header {} failed: {}", what,
                             z.msg != nullptr ? z.msg : std::to_string(rc));
}

}  // namespace

const std::string& HeaderDictionary() {
  static const std::string* dict = [] {
    auto* d = new std::string;
    for (std::string_view name : kDictionaryNames) {
      Put32(*d, static_cast<uint32_t>(name.size()));
      *d += name;
    }
    *d += kDictionaryTail;
    return d;
  }();
  return *dict;
}

std::string EncodeHeaderBlock(const Headers& headers) {
  std::string out;
  Put32(out, static_cast<uint32_t>(headers.size()));
  for (const auto& [name, value] : headers) {
    Put32(out, static_cast<uint32_t>(name.size()));
    for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    Put32(out, static_cast<uint32_t>(value.size()));
    out += value;
  }
  return out;
}

base::Result<Headers> DecodeHeaderBlock(std::string_view block) {
  auto bad = [] { return base::Error::New("spdy: malformed header block"); };
  size_t pos = 0;
  auto take32 = [&](uint32_t* v) {
    if (block.size() - pos < 4) return false;
    *v = Uint32At(block, pos);
    pos += 4;
    return true;
  };
  uint32_t count;
  if (!take32(&count)) return bad();
  Headers out;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n;
    if (!take32(&n) || n == 0 || block.size() - pos < n) return bad();
    std::string name(block.substr(pos, n));
    pos += n;
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') return base::Error::New("spdy: header was not lowercased");
    }
    if (!take32(&n) || block.size() - pos < n) return bad();
    out.emplace_back(std::move(name), std::string(block.substr(pos, n)));
    pos += n;
  }
  return out;
}

void HeaderCompressor::Deleter::operator()(z_stream* z) const {
  deflateEnd(z);
  delete z;
}

base::Result<HeaderCompressor> HeaderCompressor::New(int level) {
  HeaderCompressor c;
  c.z_.reset(new z_stream{});
  int rc = deflateInit2(c.z_.get(), level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    c.z_.release();  // never initialised: nothing for deflateEnd
    return base::Error::Format("spdy: deflateInit2 failed: {}", rc);
  }
  const std::string& dict = HeaderDictionary();
  rc = deflateSetDictionary(c.z_.get(), reinterpret_cast<const Bytef*>(dict.data()),
                            static_cast<uInt>(dict.size()));
  if (rc != Z_OK) return ZlibError("dictionary", rc, *c.z_);
  return c;
}

base::Result<std::string> HeaderCompressor::Compress(const Headers& headers) {
  std::string in = EncodeHeaderBlock(headers);
  std::string out;
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char buf[4096];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("compression", rc, z);
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

void HeaderDecompressor::Deleter::operator()(z_stream* z) const {
  inflateEnd(z);
  delete z;
}

base::Result<HeaderDecompressor> HeaderDecompressor::New() {
  HeaderDecompressor d;
  d.z_.reset(new z_stream{});
  int rc = inflateInit2(d.z_.get(), 15);
  if (rc != Z_OK) {
    d.z_.release();
    return base::Error::Format("spdy: inflateInit2 failed: {}", rc);
  }
  return d;
}

base::Result<Headers> HeaderDecompressor::Decompress(std::string_view block) {
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
  z.avail_in = static_cast<uInt>(block.size());
  std::string out;
  char buf[4096];
  // Inflate until the frame's bytes are used up and no output is pending.
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = inflate(&z, Z_SYNC_FLUSH);
    if (rc == Z_NEED_DICT) {
      const std::string& dict = HeaderDictionary();
      rc = inflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()),
                                static_cast<uInt>(dict.size()));
      if (rc != Z_OK) return ZlibError("dictionary", rc, z);
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return ZlibError("decompression", rc, z);
    out.append(buf, sizeof buf - z.avail_out);
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  if (z.avail_in != 0) return base::Error::New("spdy: compressed payload size was incorrect");
  return DecodeHeaderBlock(out);
}

std::string SynStreamFrame(uint32_t stream_id, uint32_t associated_id, uint8_t priority,
                           uint8_t flags, std::string_view block) {
  std::string out = ControlHeader(kSynStream, flags, 10 + block.size());
  Put32(out, stream_id & 0x7fffffff);
  Put32(out, associated_id & 0x7fffffff);
  out += static_cast<char>((priority & 7) << 5);
  out += '\0';  // slot
  out += block;
  return out;
}

std::string RstStreamFrame(uint32_t stream_id, uint32_t status) {
  std::string out = ControlHeader(kRstStream, 0, 8);
  Put32(out, stream_id & 0x7fffffff);
  Put32(out, status);
  return out;
}

std::string PingFrame(uint32_t id) {
  std::string out = ControlHeader(kPing, 0, 4);
  Put32(out, id);
  return out;
}

std::string GoAwayFrame(uint32_t last_good_stream_id, uint32_t status) {
  std::string out = ControlHeader(kGoAway, 0, 8);
  Put32(out, last_good_stream_id & 0x7fffffff);
  Put32(out, status);
  return out;
}

std::string WindowUpdateFrame(uint32_t stream_id, uint32_t delta) {
  std::string out = ControlHeader(kWindowUpdate, 0, 8);
  Put32(out, stream_id & 0x7fffffff);
  Put32(out, delta & 0x7fffffff);
  return out;
}

std::string DataFrame(uint32_t stream_id, uint8_t flags, std::string_view data) {
  std::string out;
  out.reserve(kFrameHeaderSize + data.size());
  Put32(out, stream_id & 0x7fffffff);
  Put32(out, (uint32_t{flags} << 24) | static_cast<uint32_t>(data.size() & 0xffffff));
  out += data;
  return out;
}

uint32_t Uint32At(std::string_view p, size_t offset) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[offset + i]));
  };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint32_t StreamIdOf(std::string_view payload) { return Uint32At(payload, 0) & 0x7fffffff; }

uint32_t PayloadLength(std::string_view header) { return Uint32At(header, 4) & 0xffffff; }

Frame ParseFrame(std::string_view header, std::string payload) {
  Frame f;
  uint32_t first = Uint32At(header, 0);
  f.control = (first & 0x80000000u) != 0;
  if (f.control) {
    f.version = static_cast<uint16_t>((first >> 16) & 0x7fff);
    f.type = static_cast<uint16_t>(first & 0xffff);
  } else {
    f.stream_id = first & 0x7fffffff;
  }
  f.flags = static_cast<uint8_t>(header[4]);
  f.payload = std::move(payload);
  return f;
}

}  // namespace cmd::ostrelctl::spdy
