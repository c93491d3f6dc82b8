/*
 * Pins the wire format to fixed bytes: the compression dictionary, plain and compressed header
 * blocks, and data and control frames. Encoders are compared with hex text, and decoders are fed
 * such text through Unhex(). Compression carries state from block to block, so the order of blocks
 * within one compressor or decompressor is part of what is checked.
 */
#include "cmd/ostrelctl/spdy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "testing/matchers.h"

namespace cmd::ostrelctl::spdy {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taken as unsigned, so that a byte such as 0xc2 gives the indexes 12 and 2; a negative char
  // would index before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  std::string digits;
  for (char c : hex) {
    // Spaces go before the digits are paired, so expected values can be grouped freely. An odd
    // last digit is ignored, and std::stoi throws on a pair that does not start with a hex digit.
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(SpdyTest, TheDictionaryIsTheProtocols) {
  const std::string& d = HeaderDictionary();
  EXPECT_EQ(d.size(), 1423u);
  // zlib writes this Adler-32 into the header of a stream made with a preset dictionary, which is
  // why the first blocks below begin with 78f9 or 78bb followed by e3c6a7c2. A changed dictionary
  // would break every one of them.
  EXPECT_EQ(adler32(1, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())),
            0xe3c6a7c2u);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), sum);
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<char*>(sum), sizeof sum)),
            "51d27341373f923f3cd88e1eb7162aeaa3723d7585ff2399201dc06498407f02");
}

TEST(SpdyTest, HeaderBlocks) {
  // The block is a count of 1, the name's length 0x0a and its 10 bytes, then the value's length 6
  // and "stdout"; numbers are 32-bit and big-endian.
  EXPECT_EQ(Hex(EncodeHeaderBlock({{"streamtype", "stdout"}})),
            "00000001"
            "0000000a"
            "73747265616d74797065"
            "00000006"
            "7374646f7574");
  // Names go out in lower case.
  EXPECT_EQ(EncodeHeaderBlock({{"streamType", "error"}}),
            EncodeHeaderBlock({{"streamtype", "error"}}));
  // The explicit length of 3 keeps the NUL, which a plain literal would cut at. Values must
  // survive with it inside.
  EXPECT_THAT(DecodeHeaderBlock(EncodeHeaderBlock({{"a", "1"}, {"b", std::string("x\0y", 3)}})),
              IsOkAndHolds(ElementsAre(Pair("a", "1"), Pair("b", std::string("x\0y", 3)))));
  EXPECT_THAT(DecodeHeaderBlock(Unhex("00000000")), IsOkAndHolds(IsEmpty()));
  // The cases are a missing count, an empty name, a name said to be 5 bytes with only 2 present, a
  // count of 2 with one pair, and the name "A", which is well formed but in upper case.
  struct Bad {
    std::string block;
    std::string error;
  } bad[] = {
      {"", "spdy: malformed header block"},
      {Unhex("00000001 00000000 00000000"), "spdy: malformed header block"},
      {Unhex("00000001 00000005 6162"), "spdy: malformed header block"},
      {Unhex("00000002 00000001 61 00000000"), "spdy: malformed header block"},
      {Unhex("00000001 00000001 41 00000000"), "spdy: header was not lowercased"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(Hex(b.block));
    EXPECT_THAT(DecodeHeaderBlock(b.block), ErrorMessage(b.error));
  }
}

// The client's stream-creation sequences, byte for byte, with one
// compressor per session.
TEST(SpdyTest, StreamCreationFramesOfEachKindOfSession) {
  // The payload length 0x28 is 40: 10 bytes of fixed SYN_STREAM fields and a 30-byte block. This
  // is the first block in each session below, so it alone carries the zlib header.
  const std::string error =
      "80030001000000280000000100000000000078f9e3c6a7c202a62346703a2b294a4dcc851625aca9a08006000"
      "000ffff";
  // The order of the streams matters, as later blocks refer back to earlier ones: "stdout"
  // contains 4ccc29 as the second block but 4ce729 as the third, after "stdin".
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> streams;  // type, frame
  } cases[] = {
      {"no stdin, no tty",
       {{"error", error},
        {"stdout", "800300010000001900000003000000000000c22a054ccc29f9a52500000000ffff"},
        {"stderr", "800300010000001400000005000000000000c22907d409000000ffff"}}},
      {"stdin, no tty",
       {{"error", error},
        {"stdin", "800300010000001700000003000000000000c22e555c02cc2e00000000ffff"},
        {"stdout", "800300010000001900000005000000000000c22a054ce729f9a52500000000ffff"},
        {"stderr", "800300010000001400000007000000000000c229073414000000ffff"}}},
      {"no stdin, tty",
       {{"error", error},
        {"stdout", "800300010000001900000003000000000000c22a054ccc29f9a52500000000ffff"},
        {"resize", "800300010000001700000005000000000000c22e072c6380910a000000ffff"}}},
      {"stdin, tty",
       {{"error", error},
        {"stdin", "800300010000001700000003000000000000c22e555c02cc2e00000000ffff"},
        {"stdout", "800300010000001900000005000000000000c22a054ce729f9a52500000000ffff"},
        {"resize", "800300010000001700000007000000000000c22e072c7e80f10d000000ffff"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new compressor for each case; sharing one would carry history over and change the bytes
    // from the second case on.
    HeaderCompressor z = ASSERT_OK_AND_GET(HeaderCompressor::New());
    uint32_t id = 1;
    for (const auto& [type, frame] : c.streams) {
      std::string block = ASSERT_OK_AND_GET(z.Compress({{"streamtype", type}}));
      EXPECT_EQ(Hex(SynStreamFrame(id, 0, 0, 0, block)), frame) << type;
      // Client streams have odd IDs, so a session of four uses 1, 3, 5 and 7.
      id += 2;
    }
  }
  // The default level differs only in the zlib header.
  HeaderCompressor z6 = ASSERT_OK_AND_GET(HeaderCompressor::New(Z_DEFAULT_COMPRESSION));
  std::string block = ASSERT_OK_AND_GET(z6.Compress({{"streamtype", "error"}}));
  // Skips 36 hex digits, which are 18 bytes: the 8-byte frame header and the 10 bytes of fixed
  // fields before the block.
  std::string want = error.substr(36);
  // The second byte of a zlib header holds the level class in its top two bits: 3 in f9, 2 in bb.
  // Its low five bits are a checksum and change along with it.
  want.replace(0, 4, "78bb");
  EXPECT_EQ(Hex(block), want);
  // The stdout block as the first block of a fresh compressor.
  HeaderCompressor fresh = ASSERT_OK_AND_GET(HeaderCompressor::New());
  block = ASSERT_OK_AND_GET(fresh.Compress({{"streamtype", "stdout"}}));
  // With no earlier block to refer to, the payload takes 0x2a = 42 bytes, against 0x19 = 25 when
  // "stdout" follows "error".
  EXPECT_EQ(Hex(SynStreamFrame(3, 0, 0, 0, block)),
            "800300010000002a000000030000000000007"
            "8f9e3c6a7c202a62346703a2b294a4dcc851625c014"
            "9b925f5a02000000ffff");
}

// Blocks the common server and client send decode in sequence.
TEST(SpdyTest, DecodesThePeersBlocks) {
  // One decompressor takes all three replies, as in a session. Only the first has the zlib header,
  // so the others could not be decoded on their own.
  HeaderDecompressor replies = ASSERT_OK_AND_GET(HeaderDecompressor::New());
  for (std::string frame :
       {"80030002000000140000000178f9e3c6a7c26260606000000000ffff",
        "800300020000000c00000003026100000000ffff", "800300020000000c00000005026100000000ffff"}) {
    std::string f = Unhex(frame);
    EXPECT_EQ(PayloadLength(f), f.size() - kFrameHeaderSize);
    Frame parsed = ParseFrame(f.substr(0, 8), f.substr(8));
    EXPECT_TRUE(parsed.control);
    EXPECT_EQ(parsed.version, 3);
    EXPECT_EQ(parsed.type, kSynReply);
    // The 4 bytes skipped are the stream ID, the same offset that Session::Handle() uses for a
    // SYN_REPLY.
    EXPECT_THAT(replies.Decompress(std::string_view(parsed.payload).substr(4)),
                IsOkAndHolds(IsEmpty()));
  }
  HeaderDecompressor streams = ASSERT_OK_AND_GET(HeaderDecompressor::New());
  // These blocks are encoded differently from the ones above but must decode to the same headers,
  // so the decoder may not depend on this side's encoding.
  struct Case {
    std::string frame;
    std::string type;
  } cases[] = {
      {"80030001000000290000000100000000000078f9e3c6a7c26260606004a7b392a2d4c45c6851c29a0a0a6800"
       "000000ffff",
       "error"},
      {"800300010000001900000003000000000000c22ac5565c92925f5a02000000ffff", "stdout"},
      {"800300010000001500000005000000000000c229975a5404000000ffff", "stderr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string f = Unhex(c.frame);
    // The block starts at byte 18, after the 8-byte frame header and 10 bytes of fixed fields.
    EXPECT_THAT(streams.Decompress(std::string_view(f).substr(18)),
                IsOkAndHolds(ElementsAre(Pair("streamtype", c.type))));
  }
  // A block that the frame's bytes do not complete is refused.
  HeaderDecompressor cut = ASSERT_OK_AND_GET(HeaderDecompressor::New());
  // The first 9 of the 16 bytes of the first reply's block. They inflate without a zlib error but
  // yield no complete header block, so the error is that of the block parser.
  EXPECT_THAT(cut.Decompress(Unhex("78f9e3c6a7c2626060")),
              ErrorMessage("spdy: malformed header block"));
  HeaderDecompressor junk = ASSERT_OK_AND_GET(HeaderDecompressor::New());
  // Here zlib itself rejects the input; only the start of the message is compared.
  EXPECT_THAT(junk.Decompress("not zlib"),
              ErrorMessage(::testing::StartsWith("spdy: header decompression failed")));
}

TEST(SpdyTest, DataAndSimpleControlFrames) {
  // A data frame is a 4-byte stream ID, a flags byte and a 3-byte length, so 00000003 01 000006 is
  // stream 3 with FIN and 6 bytes. Control frames begin with 8003 and the type instead.
  struct Case {
    std::string frame;
    std::string hex;
  } cases[] = {
      {DataFrame(3, kFlagFin, "hello\n"), "00000003010000066865 6c6c6f0a"},
      {DataFrame(3, 0, "hello\n"), "0000000300000006 68656c6c6f0a"},
      {DataFrame(3, kFlagFin, ""), "0000000301000000"},
      {RstStreamFrame(5, kCancel), "8003000300000008 0000000500000005"},
      {GoAwayFrame(5, kGoAwayOk), "8003000700000008 0000000500000000"},
      {GoAwayFrame(0, kGoAwayOk), "8003000700000008 0000000000000000"},
      {PingFrame(1), "8003000600000004 00000001"},
      {WindowUpdateFrame(3, 65536), "8003000900000008 0000000300010000"},
      {DataFrame(1, 0, R"({"metadata":{},"status":"Success"})"),
       "0000000100000022" + Hex(R"({"metadata":{},"status":"Success"})")},
  };
  for (const Case& c : cases) {
    // The round trip removes the grouping spaces, which Hex() never produces.
    std::string want = Hex(Unhex(c.hex));
    EXPECT_EQ(Hex(c.frame), want);
  }
  Frame data = ParseFrame(Unhex("0000000301000006"), "hello\n");
  EXPECT_FALSE(data.control);
  EXPECT_EQ(data.stream_id, 3u);
  EXPECT_EQ(data.flags, kFlagFin);
  Frame settings = ParseFrame(Unhex("800300040000000c"), Unhex("000000010000000700010000"));
  EXPECT_EQ(settings.type, kSettings);
  // The payload is a count of 1, then ID 7, then the value 0x10000. Offset 8 is where
  // Session::Handle() reads the value of the first entry.
  EXPECT_EQ(Uint32At(settings.payload, 8), 65536u);
}

}  // namespace
}  // namespace cmd::ostrelctl::spdy
