/*
 * Builds OpenPGP packets byte by byte, and has gpg write others, then checks what
 * ReadOpenPGPMessage extracts from them or which error it returns. The builders nest: a body goes
 * into a packet framer, framed packets are joined as plain strings, and Compressed wraps such a
 * string into one more packet. Handmade signature packets carry filler where signature values
 * belong, which is enough because the reader verifies nothing. The last two tests run gpg in a
 * home of their own and compare the result with the input that was signed.
 */
#include "image/signature/openpgp.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::signature {
namespace {

using testing_support::ErrorMessage;
using testing_support::GpgHome;
using testing_support::GpgKey;

// --- packet builders ---

std::string Be(uint64_t v, int n) {
  // Most significant byte first: Be(258, 4) gives 00 00 01 02. Bytes above the lowest n are
  // dropped, and n = 0 gives an empty string, which OldPacket relies on for its indeterminate
  // length.
  std::string s;
  for (int i = n - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A new-format packet with a one-, two- or five-octet length.
std::string NewPacket(int tag, std::string_view body, int length_octets = 0) {
  // 0xc0 sets the top bit that marks a packet and the next one that selects the new format; the
  // tag takes the low six bits. Tag 11 gives 0xcb, the byte that the malformed rows below write by
  // hand.
  std::string p(1, static_cast<char>(0xc0 | tag));
  size_t n = body.size();
  // Zero picks the shortest form: one octet up to 191, two from 192 to 8383, five beyond. A length
  // form that the caller forces is not checked against the body, so forcing two octets needs a
  // body within that range.
  if (length_octets == 0) length_octets = n < 192 ? 1 : n < 8384 ? 2 : 5;
  if (length_octets == 1) {
    p += static_cast<char>(n);
  } else if (length_octets == 2) {
    // The 1000-byte row has a body of 1010 bytes with its literal header. 1010 - 192 = 818 = 3 *
    // 256 + 50, so the octets are 195 and 50.
    p += static_cast<char>(((n - 192) >> 8) + 192);
    p += static_cast<char>((n - 192) & 0xff);
  } else {
    // 0xff announces the five-octet form; the length itself is in the four bytes after it.
    p += '\xff';
    p += Be(n, 4);
  }
  return p + std::string(body);
}

// An old-format packet; length type 3 is indeterminate.
std::string OldPacket(int tag, std::string_view body, int length_type) {
  // The top bit alone marks the old format, the tag sits in bits 2 to 5 and the length type in the
  // lowest two. Tag 11 with type 2 gives 0xae; a tag above 15 would not fit.
  std::string p(1, static_cast<char>(0x80 | (tag << 2) | length_type));
  // Indexed by length type. Type 3 writes no length octets at all, so the body runs to the end of
  // the enclosing data and a packet appended after it would be read as part of it.
  static const int kOctets[] = {1, 2, 4, 0};
  p += Be(body.size(), kOctets[length_type]);
  return p + std::string(body);
}

// A new-format packet whose body is split into partial lengths of 2^k
// bytes, the rest in a final definite length.
std::string PartialPacket(int tag, std::string_view body, int k) {
  std::string p(1, static_cast<char>(0xc0 | tag));
  size_t part = size_t{1} << k;
  // A body that is an exact multiple of the part size leaves nothing for the final length: 502
  // bytes of data plus 10 of literal header with k = 9 make one part of 512 and a closing length
  // of zero. A body shorter than one part gets just the closing length.
  while (body.size() >= part) {
    // A partial length is a single octet that holds the exponent: k = 9 gives 233 and announces
    // 512 bytes. k must stay below 31, since 255 introduces the five-octet length.
    p += static_cast<char>(224 + k);
    p += body.substr(0, part);
    body.remove_prefix(part);
  }
  // NewPacket is borrowed for its length encoding. Its tag byte is cut off because the tag stands
  // once, before the first part; a second one would be taken for a length octet.
  std::string last = NewPacket(tag, body);
  return p + last.substr(1);
}

std::string OnePass(uint64_t key_id, bool last = true) {
  // The explicit size 4 keeps the zero byte, which would otherwise end the C string early. With
  // the eight-byte key ID and the closing flag the body is 13 bytes long. A flag of zero says that
  // another one-pass signature follows, which the nested signatures row uses.
  return NewPacket(4, std::string("\x03\x00\x08\x16", 4) + Be(key_id, 8) +
                          (last ? "\x01" : std::string(1, '\0')));
}
std::string LiteralBody(std::string_view data) {
  // Format byte, name length, a four-letter name and a four-byte date make 10 bytes before the
  // data; the tests count on that number when they aim for a certain body size.
  return std::string("b\x04name", 6) + Be(0, 4) + std::string(data);
}
std::string Literal(std::string_view data) { return NewPacket(11, LiteralBody(data)); }
std::string SignatureV4(uint64_t issuer) {
  // Version 4, binary document, EdDSA, SHA-256; a hashed creation time and
  // an unhashed issuer subpacket; a stand-in for the key material.
  std::string hashed = std::string("\x05\x02", 2) + Be(1, 4);
  // A subpacket's length counts its type byte too: 9 is the type and eight bytes of key ID, as 5
  // above is the type and four bytes of time.
  std::string unhashed = std::string("\x09\x10", 2) + Be(issuer, 8);
  // Both subpacket areas carry their own two-byte length, so a reader can step over the hashed one
  // to reach the issuer in the unhashed one.
  return NewPacket(2, std::string("\x04\x00\x16\x08", 4) + Be(hashed.size(), 2) + hashed +
                          Be(unhashed.size(), 2) + unhashed + "\x12\x34" + std::string(8, 'x'));
}

std::string Deflate(std::string_view in, int window_bits) {
  z_stream z{};
  // The sign of window_bits chooses the framing: -15 writes bare deflate data, as ZIP compression
  // in OpenPGP wants, and 15 adds the zlib header and checksum.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is asked for after the init call, so it fits the chosen settings. With that much
  // room a single Z_FINISH call completes the stream, which is why Z_STREAM_END is expected
  // without a loop.
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Bzip2(std::string_view in) {
  // One percent plus 600 bytes over the input size is the room bzip2 asks for to be sure that the
  // result fits.
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  auto len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                     static_cast<unsigned>(in.size()), 9, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}
std::string Compressed(int algo, std::string_view packets) {
  // Algorithm 0, like a number with no branch here, passes the packets through unchanged.
  std::string data = algo == 1   ? Deflate(packets, -15)
                     : algo == 2 ? Deflate(packets, 15)
                     : algo == 3 ? Bzip2(packets)
                                 : std::string(packets);
  // With the indeterminate length, a message cut short still has a valid packet header, so the
  // truncated zlib row reaches the decompressor instead of failing on a length that exceeds the
  // input.
  return OldPacket(8, std::string(1, static_cast<char>(algo)) + data, 3);
}

// Eight different bytes, so that a key ID read in the wrong byte order or from a wrong offset
// cannot match.
constexpr uint64_t kKeyId = 0x0123456789ABCDEFull;

TEST(OpenPGPTest, ReadsEveryPacketFraming) {
  std::string payload = "the payload";
  std::string big(70000, 'z');
  struct Case {
    const char* name;
    std::string message;
    std::string want;
  };
  // The old one-octet row strips two bytes from OnePass, its tag and its one-byte length, and
  // frames the bare body again. The large partial row has a body of 70010 bytes: 136 parts of 512
  // and a final 378.
  const Case cases[] = {
      {"new one-octet lengths", OnePass(kKeyId) + Literal(payload) + SignatureV4(kKeyId), payload},
      {"new two-octet length",
       OnePass(kKeyId) + NewPacket(11, LiteralBody(std::string(1000, 'a')), 2),
       std::string(1000, 'a')},
      {"new five-octet length", OnePass(kKeyId) + NewPacket(11, LiteralBody(payload), 5), payload},
      {"old one-octet length",
       OldPacket(4, OnePass(kKeyId).substr(2), 0) + OldPacket(11, LiteralBody(payload), 0),
       payload},
      {"old two-octet length", OnePass(kKeyId) + OldPacket(11, LiteralBody(payload), 1), payload},
      {"old four-octet length", OnePass(kKeyId) + OldPacket(11, LiteralBody(payload), 2), payload},
      {"old indeterminate length", OnePass(kKeyId) + OldPacket(11, LiteralBody(payload), 3),
       payload},
      {"partial lengths",
       OnePass(kKeyId) + PartialPacket(11, LiteralBody(big), 9) + SignatureV4(kKeyId), big},
      {"partial lengths ending in an empty part",
       OnePass(kKeyId) + PartialPacket(11, LiteralBody(std::string(512 - 10, 'p')), 9),
       std::string(502, 'p')},
      {"uncompressed packet",
       Compressed(0, OnePass(kKeyId) + Literal(payload) + SignatureV4(kKeyId)), payload},
      {"ZIP", Compressed(1, OnePass(kKeyId) + Literal(payload) + SignatureV4(kKeyId)), payload},
      {"ZLIB", Compressed(2, OnePass(kKeyId) + Literal(payload) + SignatureV4(kKeyId)), payload},
      {"BZip2", Compressed(3, OnePass(kKeyId) + Literal(payload) + SignatureV4(kKeyId)), payload},
      {"compressed inside compressed",
       Compressed(1, Compressed(2, OnePass(kKeyId) + Literal(payload)) + SignatureV4(kKeyId)),
       payload},
      {"a marker packet first", NewPacket(10, "PGP") + OnePass(kKeyId) + Literal(payload), payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<OpenPGPMessage> m = ReadOpenPGPMessage(c.message);
    ASSERT_OK(m);
    EXPECT_TRUE(m->is_signed);
    EXPECT_EQ(m->signed_by_key_id, kKeyId);
    EXPECT_EQ(m->literal_data, c.want);
  }
  // The issuer differs from the one-pass key ID here, which shows that it is taken from the
  // closing signature packet and not copied from the opening one.
  base::Result<OpenPGPMessage> with_sig =
      ReadOpenPGPMessage(OnePass(kKeyId) + Literal("x") + SignatureV4(42));
  ASSERT_OK(with_sig);
  EXPECT_EQ(with_sig->signature_issuer, 42u);
}

TEST(OpenPGPTest, UnsignedLiteralDataIsNotSigned) {
  // None of these has a one-pass signature. A signature packet, whether before or after the
  // literal data, does not make the message count as signed.
  for (const std::string& m :
       {Literal("data"), Compressed(1, Literal("data") + SignatureV4(kKeyId)),
        SignatureV4(kKeyId) + Literal("data")}) {
    base::Result<OpenPGPMessage> got = ReadOpenPGPMessage(m);
    ASSERT_OK(got);
    EXPECT_FALSE(got->is_signed);
    EXPECT_EQ(got->literal_data, "data");
  }
}

TEST(OpenPGPTest, RefusesMalformedMessages) {
  std::string sig = OnePass(kKeyId) + Literal("payload");
  std::string nested = OnePass(kKeyId) + Literal("x");
  // Algorithm 0 leaves the content readable at each level, so the depth of nine is the only thing
  // wrong with this message.
  for (int i = 0; i < 9; ++i) nested = Compressed(0, nested);
  struct Case {
    const char* name;
    std::string message;
    const char* want;
  };
  // Some rows claim far more than they hold: ff ff ff ff is a length of 4294967295, and the octet
  // 0xef announces a part of 32768 bytes where five follow. Literals such as the one before "abc"
  // are split because a hex escape would otherwise swallow the letters after it that are hex
  // digits.
  const Case cases[] = {
      {"empty", "", "openpgp: invalid data: no literal data found"},
      {"only a one-pass signature", OnePass(kKeyId),
       "openpgp: invalid data: no literal data found"},
      {"not a packet", "hello", "openpgp: invalid data: tag byte does not have MSB set"},
      {"length beyond the input", "\xcb\xff\xff\xff\xff\xff" + LiteralBody("x"),
       "openpgp: invalid data: unexpected EOF"},
      {"old length beyond the input", "\xae\xff\xff\xff\xff" + LiteralBody("x"),
       "openpgp: invalid data: unexpected EOF"},
      {"partial length beyond the input", std::string("\xcb\xef") + "short",
       "openpgp: invalid data: unexpected EOF"},
      {"header cut short", "\xcb", "openpgp: invalid data: unexpected EOF"},
      {"literal data without a date", NewPacket(11, std::string("b\x00", 2)),
       "openpgp: invalid data: unexpected EOF"},
      {"file name longer than the packet",
       NewPacket(11,
                 "b\x7f"
                 "abc"),
       "openpgp: invalid data: unexpected EOF"},
      {"nested signatures", OnePass(kKeyId, false) + sig,
       "openpgp: unsupported feature: nested signatures"},
      {"two one-pass signatures", OnePass(1) + sig,
       "openpgp: unsupported feature: nested signatures"},
      {"one-pass signature of another version",
       NewPacket(4, std::string(1, '\x04') + std::string(12, '\x01')),
       "openpgp: unsupported feature: one-pass-signature packet version 4"},
      {"short one-pass signature", NewPacket(4, "\x03"),
       "openpgp: invalid data: one-pass signature packet of the wrong length"},
      {"encrypted", NewPacket(1, "xx") + sig, "openpgp: unsupported feature: encrypted messages"},
      {"encrypted inside compressed", Compressed(1, NewPacket(18, "xx")),
       "openpgp: unsupported feature: encrypted messages"},
      {"unknown compression", OldPacket(8, "\x07xyz", 3),
       "openpgp: unsupported feature: unknown compression algorithm 7"},
      {"empty compressed packet", NewPacket(8, ""), "openpgp: invalid data: unexpected EOF"},
      {"corrupt deflate", OldPacket(8, "\x01\xff\xff\xff\xff", 3),
       "openpgp: invalid data: compressed data: invalid block type"},
      {"truncated zlib", Compressed(2, sig).substr(0, 8),
       "openpgp: invalid data: compressed data: unexpected EOF"},
      {"corrupt bzip2",
       OldPacket(8,
                 "\x03"
                 "BZh9garbage",
                 3),
       "openpgp: invalid data: compressed data: bzip2 data invalid"},
      {"nesting too deep", nested,
       "openpgp: unsupported feature: too many nested compressed packets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ReadOpenPGPMessage(c.message), ErrorMessage(std::string(c.want)));
  }
}

TEST(OpenPGPTest, ReadsWhatGpgWrites) {
  GpgHome home = ASSERT_OK_AND_GET(GpgHome::Make());
  GpgKey key = ASSERT_OK_AND_GET(home.GenerateKey({}));
  std::string small = "{\"critical\":{}}";
  std::string large(200000, 'L');  // streamed: partial lengths
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Points at the strings above, which outlive the table, so the large input is not copied for
    // each row.
    const std::string* input;
  };
  const Case cases[] = {
      {"default", {}, &small},
      {"zlib", {"--compress-algo", "zlib"}, &small},
      {"bzip2", {"--compress-algo", "bzip2"}, &small},
      {"uncompressed", {"--compress-algo", "none"}, &small},
      {"large", {}, &large},
      {"large uncompressed", {"--compress-algo", "none"}, &large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-u", key.fingerprint, "--sign"});
    std::string signed_message = ASSERT_OK_AND_GET(home.Gpg(args, *c.input));
    OpenPGPMessage m = ASSERT_OK_AND_GET(ReadOpenPGPMessage(signed_message));
    EXPECT_TRUE(m.is_signed);
    // Sixteen upper-case digits with leading zeros, to match the form in which the key's ID is
    // given as text.
    EXPECT_EQ(fmt::format("{:016X}", m.signed_by_key_id), key.signing_key_id);
    // An empty optional equals no value, so this also demands that the closing signature was found
    // and names its issuer.
    EXPECT_EQ(m.signature_issuer, m.signed_by_key_id);
    EXPECT_EQ(m.literal_data, *c.input);
  }
}

TEST(OpenPGPTest, EveryTruncationFailsOrGivesTheWholeData) {
  GpgHome home = ASSERT_OK_AND_GET(GpgHome::Make());
  GpgKey key = ASSERT_OK_AND_GET(home.GenerateKey({}));
  std::string input(3000, 'q');
  for (const char* algo : {"zip", "none"}) {
    SCOPED_TRACE(algo);
    std::string full = ASSERT_OK_AND_GET(
        home.Gpg({"--compress-algo", algo, "-u", key.fingerprint, "--sign"}, input));
    // Stops one byte short of the full message, which the test above covers in kind.
    for (size_t n = 0; n < full.size(); ++n) {
      base::Result<OpenPGPMessage> m = ReadOpenPGPMessage(std::string_view(full).substr(0, n));
      // A cut that only loses the closing signature still holds all the data.
      if (m.ok()) {
        // Success and failure are both allowed for a prefix; what must not happen is success with
        // part of the data, since the caller could not tell that something is lost.
        EXPECT_EQ(m->literal_data, input) << "prefix of " << n << " bytes";
      }
    }
  }
}

}  // namespace
}  // namespace image::signature
