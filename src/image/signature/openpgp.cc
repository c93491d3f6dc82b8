/*
 * Reads an OpenPGP message far enough to return its literal data and the key ID its signer claims,
 * without checking a signature. ReadOpenPGPMessage walks the packets with a stack of sources: a
 * compressed packet pushes its decompressed body, and a finished body is popped. Packets and
 * sources are views, so bodies that had to be built are kept in one arena until the call returns.
 * The walk ends at the first literal data packet, after which one following packet is examined for
 * the signature's issuer.
 */
#include "image/signature/openpgp.h"

#include <bzlib.h>
#include <fmt/format.h>
#include <zlib.h>

#include <deque>
#include <vector>

namespace image::signature {
namespace {

// Packet tags of RFC 4880, section 4.3.
enum Tag : int {
  kTagPublicKeyEncryptedSessionKey = 1,
  kTagSignature = 2,
  kTagSymmetricKeyEncryptedSessionKey = 3,
  kTagOnePassSignature = 4,
  kTagCompressed = 8,
  kTagSymmetricallyEncrypted = 9,
  kTagLiteralData = 11,
  kTagSymmetricallyEncryptedMDC = 18,
};

// Compressed packets inside compressed packets; GnuPG writes one level.
constexpr size_t kMaxNesting = 8;

base::Error Invalid(std::string_view what) {
  return base::Error::Format("openpgp: invalid data: {}", what);
}
base::Error Unsupported(std::string_view what) {
  return base::Error::Format("openpgp: unsupported feature: {}", what);
}
base::Error Truncated() { return base::Error::New("openpgp: invalid data: unexpected EOF"); }

uint32_t BigEndian(std::string_view s, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}
uint64_t KeyId(std::string_view s) {
  return (static_cast<uint64_t>(BigEndian(s, 4)) << 32) | BigEndian(s.substr(4), 4);
}

// A sequence of packets: the message itself or a decompressed body.
struct Source {
  std::string_view data;
  size_t pos = 0;
  bool done() const { return pos >= data.size(); }
  size_t left() const { return data.size() - pos; }
  // Takes `n` bytes, or fails when fewer are left.
  base::Result<std::string_view> Take(uint64_t n) {
    // Compared with what is left rather than added to pos, so a huge length cannot overflow.
    if (n > left()) return Truncated();
    std::string_view v = data.substr(pos, n);
    pos += n;
    return v;
  }
};

struct Packet {
  int tag;
  std::string_view body;
};

// Reads the next packet of `src`. A body split into partial lengths is
// joined in `arena`, which keeps it alive.
base::Result<Packet> ReadPacket(Source& src, std::deque<std::string>& arena) {
  auto first = static_cast<unsigned char>(TRY(src.Take(1))[0]);
  if ((first & 0x80) == 0) return Invalid("tag byte does not have MSB set");
  if ((first & 0x40) == 0) {
    // Old format: the tag and the size of the length field share the byte.
    int tag = (first >> 2) & 0x0f;
    // The two low bits choose a length of one, two or four bytes, or none. For example 0xA3 has
    // tag 8 and low bits 3: a compressed packet that runs to the end.
    switch (first & 3) {
      case 0:
        return Packet{tag, TRY(src.Take(BigEndian(TRY(src.Take(1)), 1)))};
      case 1:
        return Packet{tag, TRY(src.Take(BigEndian(TRY(src.Take(2)), 2)))};
      case 2:
        return Packet{tag, TRY(src.Take(BigEndian(TRY(src.Take(4)), 4)))};
      default:
        return Packet{tag, TRY(src.Take(src.left()))};  // to the end of its container
    }
  }
  int tag = first & 0x3f;
  std::string* joined = nullptr;
  for (;;) {
    auto o1 = static_cast<unsigned char>(TRY(src.Take(1))[0]);
    uint64_t len;
    bool partial = false;
    if (o1 < 192) {
      len = o1;
    } else if (o1 < 224) {
      // Two bytes cover 192 to 8383: 192 and 0 give 192, 223 and 255 give 31 * 256 + 255 + 192.
      len = (static_cast<uint64_t>(o1 - 192) << 8) + BigEndian(TRY(src.Take(1)), 1) + 192;
    } else if (o1 == 255) {
      len = BigEndian(TRY(src.Take(4)), 4);
    } else {
      // A partial length is a power of two: 0xEA gives 1 << 10, or 1024 bytes, and another length
      // follows that part. The packet ends with the first length that is not partial.
      len = uint64_t{1} << (o1 & 0x1f);
      partial = true;
    }
    std::string_view part = TRY(src.Take(len));
    if (!partial && joined == nullptr) return Packet{tag, part};
    if (joined == nullptr) joined = &arena.emplace_back();
    joined->append(part);
    if (!partial) return Packet{tag, *joined};
  }
}

base::Result<std::string> Inflate(std::string_view in, int window_bits) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK)
    return base::Error::New("openpgp: inflate: out of memory");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t have = out.size();
    out.resize(have + 16384);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = 16384;
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    // Input used up with output room to spare means the stream stops before its end. With the
    // buffer full there may be more to come, so the loop goes on.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0)) {
      inflateEnd(&z);
      return Invalid("compressed data: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string msg = z.msg != nullptr ? z.msg : "corrupt input";
      inflateEnd(&z);
      return Invalid("compressed data: " + msg);
    }
  }
  inflateEnd(&z);
  return out;
}

base::Result<std::string> Bunzip2(std::string_view in) {
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK)
    return base::Error::New("openpgp: bzip2: out of memory");
  z.next_in = const_cast<char*>(in.data());
  z.avail_in = static_cast<unsigned>(in.size());
  std::string out;
  int rc = BZ_OK;
  while (rc != BZ_STREAM_END) {
    size_t have = out.size();
    out.resize(have + 16384);
    z.next_out = out.data() + have;
    z.avail_out = 16384;
    rc = BZ2_bzDecompress(&z);
    out.resize(out.size() - z.avail_out);
    // bzip2 has no code for lack of progress and keeps returning BZ_OK, so without this check a
    // cut-off stream would loop forever.
    if (rc == BZ_OK && z.avail_in == 0 && z.avail_out != 0) {
      BZ2_bzDecompressEnd(&z);
      return Invalid("compressed data: unexpected EOF");
    }
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      BZ2_bzDecompressEnd(&z);
      return Invalid("compressed data: bzip2 data invalid");
    }
  }
  BZ2_bzDecompressEnd(&z);
  return out;
}

base::Result<std::string> Decompress(std::string_view body) {
  if (body.empty()) return Truncated();
  std::string_view data = body.substr(1);
  switch (static_cast<unsigned char>(body[0])) {
    case 0:
      return std::string(data);
    case 1:
      return Inflate(data, -15);  // ZIP: raw deflate
    case 2:
      return Inflate(data, 15);  // ZLIB
    case 3:
      return Bunzip2(data);
    default:
      return Unsupported(
          fmt::format("unknown compression algorithm {}", static_cast<int>(body[0])));
  }
}

// The issuer of a version 3 or 4 signature packet, when it names one.
std::optional<uint64_t> SignatureIssuer(std::string_view body) {
  if (body.empty()) return std::nullopt;
  if (body[0] == 3) {
    // Version, hashed length (5), type, creation time, then the key ID.
    if (body.size() < 15) return std::nullopt;
    // Bytes 0 to 6 hold the fields before it, so the ID fills bytes 7 to 14, hence the minimum of
    // 15.
    return KeyId(body.substr(7));
  }
  if (body[0] != 4 || body.size() < 6) return std::nullopt;
  // Kept as a fallback: an issuer key ID subpacket found later in either area still wins.
  std::optional<uint64_t> from_fingerprint;
  size_t pos = 4;
  for (int area = 0; area < 2; ++area) {  // hashed, then unhashed subpackets
    if (pos + 2 > body.size()) return std::nullopt;
    size_t len = BigEndian(body.substr(pos), 2);
    pos += 2;
    if (len > body.size() - pos) return std::nullopt;
    std::string_view sub = body.substr(pos, len);
    pos += len;
    while (!sub.empty()) {
      auto o1 = static_cast<unsigned char>(sub[0]);
      size_t n, header;
      // Unlike in packet lengths, first bytes 224 to 254 are not partial here but start two-byte
      // lengths.
      if (o1 < 192) {
        n = o1, header = 1;
      } else if (o1 < 255) {
        if (sub.size() < 2) return std::nullopt;
        n = (static_cast<size_t>(o1 - 192) << 8) + static_cast<unsigned char>(sub[1]) + 192;
        header = 2;
      } else {
        if (sub.size() < 5) return std::nullopt;
        n = BigEndian(sub.substr(1), 4), header = 5;
      }
      // The length counts the type byte, so zero would leave nothing to read as the type.
      if (n == 0 || n > sub.size() - header) return std::nullopt;
      std::string_view packet = sub.substr(header, n);
      // The top bit marks a subpacket as critical and is no part of the type: 0x90 is type 16.
      int type = static_cast<unsigned char>(packet[0]) & 0x7f;
      // In type 33 this is a version byte and a 20-byte fingerprint, 21 in all; the key ID is
      // bytes 13 to 20.
      std::string_view value = packet.substr(1);
      if (type == 16 && value.size() == 8) return KeyId(value);
      // An issuer fingerprint of a version 4 key ends in its key ID.
      if (type == 33 && value.size() == 21 && value[0] == 4)
        from_fingerprint = KeyId(value.substr(13));
      sub.remove_prefix(header + n);
    }
  }
  return from_fingerprint;
}

}  // namespace

base::Result<OpenPGPMessage> ReadOpenPGPMessage(std::string_view data) {
  // A deque leaves its strings in place when it grows at the end. A vector could move them and
  // break the views held by open sources.
  std::deque<std::string> arena;  // decompressed and joined bodies
  std::vector<Source> sources{Source{data}};
  OpenPGPMessage msg;
  for (;;) {
    // A finished body gives way to the one around it; running out of the message itself is the
    // error.
    if (sources.back().done()) {
      if (sources.size() == 1)
        return base::Error::New("openpgp: invalid data: no literal data found");
      sources.pop_back();
      continue;
    }
    Packet p = TRY(ReadPacket(sources.back(), arena));
    switch (p.tag) {
      case kTagPublicKeyEncryptedSessionKey:
      case kTagSymmetricKeyEncryptedSessionKey:
      case kTagSymmetricallyEncrypted:
      case kTagSymmetricallyEncryptedMDC:
        return Unsupported("encrypted messages");
      case kTagCompressed: {
        // The stack includes the message itself, so eight nested levels pass and the ninth, met
        // with nine sources open, is refused.
        if (sources.size() > kMaxNesting) return Unsupported("too many nested compressed packets");
        std::string& body = arena.emplace_back(TRY(Decompress(p.body)));
        sources.push_back(Source{body});
        continue;
      }
      case kTagOnePassSignature:
        // Version, signature type, hash, key algorithm, key ID, last flag.
        if (p.body.size() != 13) return Invalid("one-pass signature packet of the wrong length");
        if (p.body[0] != 3) {
          return Unsupported(
              fmt::format("one-pass-signature packet version {}", static_cast<int>(p.body[0])));
        }
        // A last flag of zero announces another one-pass packet, so more than one signature is
        // refused either way.
        if (msg.is_signed || p.body[12] == 0) return Unsupported("nested signatures");
        msg.is_signed = true;
        msg.signed_by_key_id = KeyId(p.body.substr(4));
        continue;
      case kTagLiteralData: {
        // Format, file name (length first), date, then the data.
        if (p.body.size() < 2) return Truncated();
        size_t name_len = static_cast<unsigned char>(p.body[1]);
        if (p.body.size() < 2 + name_len + 4) return Truncated();
        // With a three-byte name the data starts at byte 9. It is copied, as the arena goes away
        // on return.
        msg.literal_data = std::string(p.body.substr(2 + name_len + 4));
        break;
      }
      default:
        continue;  // markers, keys and the like say nothing about the data
    }
    break;
  }
  // The signature packet closes the container the literal data was in.
  for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
    if (it->done()) continue;
    // Innermost unfinished source first, and one packet at most. A failure to read it does not
    // fail the message, and leaves the issuer as it was.
    base::Result<Packet> sig = ReadPacket(*it, arena);
    if (sig.ok() && sig->tag == kTagSignature) msg.signature_issuer = SignatureIssuer(sig->body);
    break;
  }
  return msg;
}

}  // namespace image::signature
