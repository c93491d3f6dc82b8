/*
 * Builds compressed inputs with in-process libraries, a hand-written gzip framer and the external
 * gzip and xz programs, then reads them back and compares the bytes or the error. Most decoding
 * goes through DecompressAll and DecompressStream; InflateLent instead drives NewGzipReader over a
 * source that reuses its block buffer. Inputs come from seeded generators, so a failure can be
 * repeated. Some tests touch process-wide state (log output and level, PATH, the 32K reader pool,
 * child processes), so they restore it or compare counts before and after, and would disturb each
 * other if run in parallel threads.
 */
#include "storage/pkg/archive/compression.h"

#include <bzlib.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/temp.h"
#include "storage/pkg/pools/pools.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Twelve times in thirteen on average a byte is 97 to 103 ('a' to 'g'); otherwise 40 is added,
// giving 137 to 143, so bytes with the high bit set pass through the codecs too.
std::string RandomText(size_t n, uint32_t seed) {
  // Compressible but not trivial: words from a small alphabet.
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) s.push_back(static_cast<char>('a' + rng() % 7 + (rng() % 13 == 0 ? 40 : 0)));
  return s;
}

// Compresses through the writer under test, so a fault in CompressStream also shows in the
// decompression tests that use this helper.
std::string GzipWithZlib(std::string_view data) {
  base::io::StringWriter out;
  auto w = CompressStream(out, Gzip);
  EXPECT_THAT(w, IsOk());
  EXPECT_OK((*w)->Write(data));
  // Closing must come before Take(): it ends the gzip stream, and without it the output would be
  // cut short.
  EXPECT_OK((*w)->Close());
  return out.Take();
}

// Raw deflate data of `data`.
std::string Deflate(std::string_view data) {
  z_stream z{};
  // The negative window size makes zlib emit bare deflate data, without header or trailer;
  // GzipMember adds its own around it.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size for these settings, so the single Z_FINISH call below
  // completes without a loop. It needs the initialised stream, hence the order.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the real length; the rest of the worst-case buffer is padding that must not reach
  // the member.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Appends the least significant byte first, as gzip requires: 1234567 is 0x0012D687 and becomes 87
// D6 12 00.
void PutLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A gzip member with the optional header fields that `flags` selects.
std::string GzipMember(std::string_view data, uint8_t flags) {
  // The fixed header takes 10 bytes: magic, method, flags, time, extra flags and system. The flags
  // thus sit at offset 3 and the first optional field at offset 10, which DamagedGzip relies on.
  // The optional fields must follow in the order used here.
  std::string h("\x1f\x8b\x08", 3);
  h.push_back(static_cast<char>(flags));
  PutLE32(h, 1234567);
  h.push_back('\0');
  h.push_back('\3');
  // The extra field is a two-byte length, 5, and then five bytes. The literal is split because
  // "\x00ab" would be read as one hex escape, and the count 7 keeps the embedded NUL.
  if (flags & 0x04)
    h += std::string(
        "\x05\x00"
        "ab\0cd",
        7);
  // The count includes the NUL that ends the name: 8 characters and 1. The comment below is ended
  // the same way, 9 and 1.
  if (flags & 0x08) h += std::string("name.tar\0", 9);
  if (flags & 0x10) h += std::string("a comment\0", 10);
  // The header checksum covers the header bytes before it, so it must be appended after the other
  // optional fields. It is the low 16 bits of their CRC-32.
  if (flags & 0x02) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
    h.push_back(static_cast<char>(crc & 0xff));
    h.push_back(static_cast<char>((crc >> 8) & 0xff));
  }
  h += Deflate(data);
  // The trailer is 8 bytes: CRC-32 of the uncompressed data, then its length. Counted from the end
  // of a member, the CRC is at size-8 to size-5 and the length at size-4 to size-1.
  PutLE32(h, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  PutLE32(h, static_cast<uint32_t>(data.size()));
  return h;
}

std::string Bzip2Compress(std::string_view data) {
  // Room for incompressible input, 1% and 600 bytes more than the data: 1000 bytes get 1610. bzip2
  // reads `len` as the capacity and sets it to the length written.
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  int r = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(r, BZ_OK);
  out.resize(len);
  return out;
}

// Runs a shell command with `input` on standard input; returns its output.
std::string Shell(const std::string& cmd, std::string_view input) {
  auto dir = base::TempDir::Make({}, "compression-test");
  EXPECT_THAT(dir, IsOk());
  std::string in = dir->Join("in"), out = dir->Join("out");
  EXPECT_OK(base::WriteFile(in, input));
  // `cmd` is left unquoted so that it can carry options. Going through files instead of pipes
  // means that large inputs cannot block the test while the command waits to write.
  int rc = std::system(fmt::format("{} < '{}' > '{}'", cmd, in, out).c_str());
  EXPECT_EQ(rc, 0) << cmd;
  auto got = base::ReadFile(out);
  EXPECT_THAT(got, IsOk());
  return got ? *got : "";
}

// Lends its bytes `step` at a time, as the apply pipeline's rings do, from
// one buffer that every block overwrites: bytes used after the next block
// was asked for are wrong.
class LendingReader final : public base::io::Reader, public base::io::BlockReader {
 public:
  // `step` is the size of the block buffer and so the most that one call hands out; it must be
  // above 0, since an empty block means the end.
  LendingReader(std::string_view data, size_t step) : data_(data), buf_(step) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Limited by the block size as well as by `buf`, so both ways of reading deliver small pieces.
    // Once the data is used up the copy yields 0, the end of the stream.
    size_t n = data_.copy(buf.data(), std::min(buf.size(), buf_.size()));
    data_.remove_prefix(n);
    return n;
  }
  base::Result<std::string_view> ReadBlock() override {
    // Overwrites the whole buffer, not just the part about to be filled, so that a view kept from
    // the last block shows wrong bytes even when the new block is shorter.
    std::fill(buf_.begin(), buf_.end(), '\xa5');
    size_t n = data_.copy(buf_.data(), buf_.size());
    data_.remove_prefix(n);
    return std::string_view(buf_.data(), n);
  }

 private:
  // What has not been handed out yet. It is a view, so the caller's bytes must outlive the reader.
  std::string_view data_;
  std::vector<char> buf_;
};

// Inflates gzip `data` lent `step` bytes at a time, reading 4 KiB at a
// time: what came before the fault, and the fault.
std::pair<std::string, base::Result<size_t>> InflateLent(std::string_view data, size_t step) {
  LendingReader in(data, step);
  auto gz = NewGzipReader(in);
  // A bad first header fails here, before a read, and is returned with no output.
  if (!gz) return {"", gz.error()};
  std::string out, buf(4096, '\0');
  base::Result<size_t> n = size_t{0};
  while ((n = (*gz)->Read(buf)) && *n > 0) out.append(buf.data(), *n);
  // `n` holds the result that ended the loop: 0 for a clean end, otherwise the error. `out` keeps
  // what was inflated before it.
  return {out, n};
}

// Decompresses everything, reading with `chunk`-sized reads.
base::Result<std::string> DecompressAll(std::string_view data, size_t chunk = 64 * 1024) {
  base::io::StringReader in(data);
  // TRY returns at the first error, which drops the bytes read so far and destroys the stream
  // without Close(). Tests that need the partial output run their own read loop.
  auto s = TRY(DecompressStream(in));
  std::string out, buf(chunk, '\0');
  for (;;) {
    size_t n = TRY(s->Read(buf));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  // A failure to close counts as a failure of the whole decompression.
  TRY(s->Close());
  return out;
}

// Checks both sides of the limit: five bytes of the xz magic are not enough, six are. Strings with
// a NUL carry an explicit length, or they would end at it.
TEST(DetectCompressionTest, MagicPrefixes) {
  struct Case {
    std::string bytes;
    Compression want;
  } cases[] = {
      {"", Uncompressed},
      {std::string("\xFD\x37\x7A\x58\x5A", 5), Uncompressed},
      {std::string("\xFD\x37\x7A\x58\x5A\x00", 6), Xz},
      {std::string("\x1F\x8B\x00", 3), Uncompressed},
      {std::string("\x1F\x8B\x08", 3), Gzip},
      {"BZh", Bzip2},
      {"BZh91AY&SY", Bzip2},
      {"ustar", Uncompressed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(DetectCompression(c.bytes), c.want);
  }
}

TEST(DetectCompressionTest, EmptyInputLogsOncePerKind) {
  auto f = base::TempFile::Make();
  ASSERT_THAT(f, IsOk());
  base::log::Level old = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kDebug);
  // Log level and output are shared by the process. Both are put back right after the call, before
  // an assertion can leave the test.
  base::log::SetOutputFd(f->fd());
  EXPECT_EQ(DetectCompression(""), Uncompressed);
  base::log::SetOutputFd(2);
  base::log::SetLevel(old);
  auto text = base::ReadFile(f->path());
  ASSERT_THAT(text, IsOk());
  size_t count = 0;
  for (size_t p = text->find("Len too short"); p != std::string::npos;
       p = text->find("Len too short", p + 1)) {
    ++count;
  }
  // One message for each of Bzip2, Gzip and Xz, whose prefixes are all longer than an empty input.
  EXPECT_EQ(count, 3u);
}

TEST(ExtensionTest, Table) {
  EXPECT_EQ(Extension(Uncompressed), "tar");
  EXPECT_EQ(Extension(Bzip2), "tar.bz2");
  EXPECT_EQ(Extension(Gzip), "tar.gz");
  EXPECT_EQ(Extension(Xz), "tar.xz");
  EXPECT_EQ(Extension(static_cast<Compression>(9)), "");
}

TEST(DecompressStreamTest, BufferGoesBackToThePoolOnClose) {
  std::string gz = GzipWithZlib("data");
  base::io::StringReader in(gz);
  auto s = DecompressStream(in);
  ASSERT_THAT(s, IsOk());
  // Taken while the stream is open and still holds its buffer, so closing must raise the count by
  // exactly one.
  size_t idle = pools::ReaderPool32K().Idle();
  ASSERT_OK((*s)->Close());
  EXPECT_EQ(pools::ReaderPool32K().Idle(), idle + 1);
}

TEST(DecompressStreamTest, UncompressedPassesThrough) {
  for (std::string input :
       {std::string(""), std::string("abc"), std::string("0123456789"), RandomText(100000, 1)}) {
    SCOPED_TRACE(input.size());
    // Reads of 7 bytes do not divide the longer inputs evenly: "0123456789" arrives as 7 and 3.
    // The empty input must open and end at once instead of failing.
    EXPECT_THAT(DecompressAll(input, 7), IsOkAndHolds(input));
  }
}

TEST(DecompressStreamTest, GzipRoundTripsWithAnyReadSize) {
  std::string data = RandomText(3 << 20, 2);
  std::string gz = GzipWithZlib(data);
  // The last size is odd, so its reads end at shifting positions relative to the decoder's
  // buffers.
  for (size_t chunk : {size_t{1} << 20, size_t{512}, size_t{100003}}) {
    SCOPED_TRACE(chunk);
    EXPECT_THAT(DecompressAll(gz, chunk), IsOkAndHolds(data));
  }
}

TEST(DecompressStreamTest, GzipHeaderFields) {
  std::string data = RandomText(70000, 3);
  // 0x1e is 0x02, 0x04, 0x08 and 0x10 together, a header with all four optional fields; 0x00 has
  // none.
  for (uint8_t flags : {0x00, 0x02, 0x04, 0x08, 0x10, 0x1e}) {
    SCOPED_TRACE(static_cast<int>(flags));
    EXPECT_THAT(DecompressAll(GzipMember(data, flags)), IsOkAndHolds(data));
  }
}

TEST(DecompressStreamTest, GzipConcatenatedMembersReadAsOne) {
  std::string a = RandomText(200000, 4), b = RandomText(10, 5), c = RandomText(90000, 6);
  // The empty member in the middle must not surface as a read of 0 bytes, which callers take for
  // the end and which would lose `c`.
  std::string gz = GzipMember(a, 0x08) + GzipWithZlib(b) + GzipMember("", 0) + GzipMember(c, 0x1e);
  EXPECT_THAT(DecompressAll(gz), IsOkAndHolds(a + b + c));
  EXPECT_THAT(DecompressAll(gz, 512), IsOkAndHolds(a + b + c));
  // From a source that lends its blocks, members ending anywhere in them.
  for (size_t step : {size_t{1}, size_t{7}, size_t{65536}}) {
    SCOPED_TRACE(step);
    // With steps of 1 and 7 the headers and trailers are split across blocks, so the reader has to
    // carry partial fields from one block to the next.
    auto [out, end] = InflateLent(gz, step);
    EXPECT_THAT(end, IsOkAndHolds(0u));
    EXPECT_TRUE(out == a + b + c) << out.size() << " bytes";
  }
}

TEST(DecompressStreamTest, GzipFromTheRealTool) {
  std::string data = RandomText(500000, 7);
  EXPECT_THAT(DecompressAll(Shell("gzip -c -6", data)), IsOkAndHolds(data));
  EXPECT_THAT(DecompressAll(Shell("gzip -c -1 --no-name", data)), IsOkAndHolds(data));
}

TEST(DecompressStreamTest, DamagedGzip) {
  std::string data = RandomText(100000, 8);
  // Carries a header checksum, so the header is 12 bytes and damage to it can be detected.
  std::string good = GzipMember(data, 0x02);
  std::string bad_crc = good;
  // The third byte of the stored CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_size = good;
  // The third byte of the stored length, where the lowest bit is worth 65536: 100000 becomes
  // 34464. The CRC still matches, so the length check alone must catch it.
  bad_size[bad_size.size() - 2] ^= 1;
  std::string bad_data = good;
  // Well past the 12-byte header, so the stream opens and the fault appears while inflating.
  for (size_t i = 40; i < 60; ++i) bad_data[i] = static_cast<char>(0xff);
  // Bytes after a member are taken for the next header. These seven are shorter than a header, yet
  // the wrong magic must be reported rather than an early end.
  std::string garbage = good + "garbage";

  struct Case {
    std::string what;
    std::string data;
    const base::Sentinel* err;
    bool whole;  // every byte of `data` inflates before the fault
  } read_cases[] = {
      {"bad CRC", bad_crc, &ErrGzipChecksum, true},
      {"bad length", bad_size, &ErrGzipChecksum, true},
      {"corrupt deflate data", bad_data, &ErrGzipData, false},
      {"truncated data", good.substr(0, good.size() / 2), &base::io::ErrUnexpectedEOF, false},
      {"truncated trailer", good.substr(0, good.size() - 3), &base::io::ErrUnexpectedEOF, true},
      {"trailing garbage", garbage, &ErrGzipHeader, true},
  };
  for (const auto& c : read_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(DecompressAll(c.data), ErrorIs(*c.err));
    // What arrives before the fault does not depend on the size of reads.
    std::optional<std::string> first;
    for (size_t chunk : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      base::io::StringReader in(c.data);
      auto s = DecompressStream(in);
      // The header is intact in all these cases, so opening succeeds and the fault has to come
      // from a read.
      ASSERT_THAT(s, IsOk());
      std::string out, buf(chunk, '\0');
      base::Result<size_t> n = size_t{0};
      while ((n = (*s)->Read(buf)) && *n > 0) out.append(buf.data(), *n);
      EXPECT_THAT(n, ErrorIs(*c.err));
      if (c.whole) {
        EXPECT_TRUE(out == data) << out.size() << " of " << data.size() << " bytes";
      }
      // The output of one-byte reads is the reference for the larger sizes and for the lent input
      // below.
      if (!first) first = out;
      EXPECT_TRUE(out == *first) << out.size() << " bytes, not " << first->size();
    }
    // Lent input: the same fault, after the same bytes where they do not
    // depend on where ISA-L's input ends (a corrupt code is found sooner
    // when it comes a byte at a time).
    for (size_t step : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(fmt::format("lent {} at a time", step));
      auto [out, end] = InflateLent(c.data, step);
      EXPECT_THAT(end, ErrorIs(*c.err));
      if (c.whole) {
        EXPECT_TRUE(out == data) << out.size() << " of " << data.size() << " bytes";
      }
      // A prefix is enough here, because lent input may stop earlier than the reference but must
      // not deliver different bytes.
      EXPECT_TRUE(first->starts_with(out)) << out.size() << " bytes";
    }
  }

  // Header faults show when the stream is made.
  std::string reserved = good;
  // Replaces the whole flag byte, so the checksum flag is gone as well and the unknown bit itself
  // must be refused.
  reserved[3] = static_cast<char>(0x20);
  std::string bad_hcrc = good;
  // With no other optional field, offset 10 is the first byte of the header checksum.
  bad_hcrc[10] ^= 1;
  for (const auto& [what, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"reserved flag", reserved}, {"bad header CRC", bad_hcrc}}) {
    SCOPED_TRACE(what);
    base::io::StringReader in(bytes);
    EXPECT_THAT(DecompressStream(in), ErrorIs(ErrGzipHeader));
  }
  // Valid magic but less than the 10 fixed bytes, so the error is an early end and not an invalid
  // header.
  std::string six = good.substr(0, 6);
  base::io::StringReader short_header(six);
  EXPECT_THAT(DecompressStream(short_header), ErrorIs(base::io::ErrUnexpectedEOF));
}

TEST(DecompressStreamTest, Bzip2) {
  // 1 MiB is more than the 900 kB block of level 9, so the first stream holds more than one block.
  std::string a = RandomText(1 << 20, 9), b = RandomText(1000, 10);
  std::string bz = Bzip2Compress(a) + Bzip2Compress(b);
  EXPECT_THAT(DecompressAll(bz), IsOkAndHolds(a + b));
  EXPECT_THAT(DecompressAll(bz, 512), IsOkAndHolds(a + b));

  std::string damaged = bz;
  for (size_t i = 100; i < 120; ++i) damaged[i] ^= 0x55;
  EXPECT_THAT(DecompressAll(damaged), ErrorIs(ErrBzip2Data));
  EXPECT_THAT(DecompressAll(bz.substr(0, 5000)), ErrorIs(base::io::ErrUnexpectedEOF));
  // As with gzip, what follows a finished stream must be another valid stream.
  EXPECT_THAT(DecompressAll(Bzip2Compress(b) + "junk"), ErrorIs(ErrBzip2Data));
}

// Damaged streams either fail or, when the damage hit only bytes that do
// not matter (a header's time or name), give back exactly the original:
// the checksums let nothing else through.
TEST(DecompressStreamTest, RandomDamageIsCaughtOrHarmless) {
  std::string data = RandomText(200000, 16);
  struct Kind {
    std::string name;
    std::string stream;
  } kinds[] = {
      {"gzip", GzipMember(data, 0x1e) + GzipMember("tail", 0)},
      {"bzip2", Bzip2Compress(data)},
  };
  std::string want = data;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string expect = k.name == "gzip" ? data + "tail" : data;
    // Restarted for each kind, so the damage done to one does not depend on how many numbers the
    // other used.
    std::mt19937 rng(17);
    int failed = 0;
    for (int i = 0; i < 150; ++i) {
      std::string damaged = k.stream;
      int flips = 1 + static_cast<int>(rng() % 4);
      // The mask is 1 to 255 and never 0, so every flip changes its byte, though a later flip may
      // hit the same position.
      for (int f = 0; f < flips; ++f)
        damaged[rng() % damaged.size()] ^= static_cast<char>(1 + rng() % 255);
      // Every tenth round, 15 of 150, also cuts the stream at a random length.
      if (i % 10 == 0) damaged.resize(rng() % damaged.size());
      auto r = DecompressAll(damaged, 1 + rng() % 70000);
      if (r.ok()) {
        EXPECT_EQ(*r, expect) << "damage " << i << " went unnoticed";
      } else {
        ++failed;
      }
    }
    // Guards the test itself: if most damage were harmless, the comparison above would prove
    // little.
    EXPECT_GT(failed, 100);
  }
}

// The xz children of this process, found through /proc.
int CountXzChildren() {
  // A child that has exited but was not waited for still has its /proc entry, so a count of 0
  // shows that the program was also reaped. If /proc cannot be opened the result is -1, which
  // matches no expected count.
  int count = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  std::string me = std::to_string(::getpid());
  while (dirent* e = ::readdir(d)) {
    // Entries that are not processes have no such file or do not parse, and are skipped. The line
    // starts with pid, name in parentheses, state and parent pid.
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && ppid == me && comm == "(xz)") ++count;
  }
  ::closedir(d);
  return count;
}

TEST(DecompressStreamTest, XzThroughTheProgram) {
  std::string data = RandomText(2 << 20, 11);
  std::string xz = Shell("xz -c -1", data);
  EXPECT_THAT(DecompressAll(xz), IsOkAndHolds(data));
  EXPECT_THAT(DecompressAll(xz, 512), IsOkAndHolds(data));
  EXPECT_EQ(CountXzChildren(), 0);
}

TEST(DecompressStreamTest, DamagedXzReportsTheProgramsError) {
  std::string xz = Shell("xz -c -1", RandomText(1 << 20, 12));
  std::string damaged = xz;
  // Past the start of the file, so the magic survives and the data still goes to the xz program.
  for (size_t i = 200; i < 400; ++i) damaged[i] ^= 0x5a;
  auto r = DecompressAll(damaged);
  // The message joins the exit status with what the program wrote to standard error.
  EXPECT_THAT(r, ErrorMessage(StartsWith("exit status 1: ")));
  EXPECT_THAT(r, ErrorMessage(HasSubstr("xz: (stdin):")));
  EXPECT_THAT(DecompressAll(xz.substr(0, 1000)), ErrorMessage(StartsWith("exit status 1: ")));
  // The failed reads left DecompressAll without Close(), so this also checks that no child stays
  // behind on that path.
  EXPECT_EQ(CountXzChildren(), 0);
}

TEST(DecompressStreamTest, XzClosedEarlyEndsTheProgram) {
  // Far more output than a pipe holds, so the program is still busy writing when the stream is
  // closed after one read.
  std::string xz = Shell("xz -c -0", RandomText(20 << 20, 13));
  base::io::StringReader in(xz);
  auto s = DecompressStream(in);
  ASSERT_THAT(s, IsOk());
  std::string buf(4096, '\0');
  ASSERT_THAT((*s)->Read(buf), IsOkAndHolds(testing::Gt(0u)));
  EXPECT_EQ(CountXzChildren(), 1);
  auto start = std::chrono::steady_clock::now();
  // Ending the program early is the caller's choice and must not be reported as a failed exit.
  EXPECT_OK((*s)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(CountXzChildren(), 0);
}

TEST(DecompressStreamTest, XzProgramMissing) {
  auto empty = base::TempDir::Make();
  ASSERT_THAT(empty, IsOk());
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  std::string old = ::getenv("PATH");
  ::setenv("PATH", empty->path().c_str(), 1);
  // The six magic bytes select xz, and the count 10 keeps the NUL among them. The rest need not be
  // valid, since the program never starts.
  std::string xz_head("\xFD\x37\x7A\x58\x5A\x00rest", 10);
  base::io::StringReader in(xz_head);
  auto s = DecompressStream(in);
  ::setenv("PATH", old.c_str(), 1);
  // Checked after PATH is restored, because later tests need it to find gzip and xz.
  EXPECT_THAT(s, ErrorMessage(HasSubstr("executable file not found")));
}

TEST(CompressStreamTest, GzipIsReadByTheRealTool) {
  // Empty data must still give a complete gzip stream, with header and trailer, or the tool would
  // refuse it.
  for (std::string data : {std::string(), RandomText(1 << 20, 14)}) {
    SCOPED_TRACE(data.size());
    std::string gz = GzipWithZlib(data);
    EXPECT_EQ(DetectCompression(gz), Gzip);
    EXPECT_EQ(Shell("gzip -dc", gz), data);
  }
}

TEST(CompressStreamTest, UncompressedIsBufferedUntilClose) {
  base::io::StringWriter out;
  auto w = CompressStream(out, Uncompressed);
  ASSERT_THAT(w, IsOk());
  ASSERT_OK((*w)->Write("abc"));
  // Three bytes stay in the writer's buffer; a caller that skips Close() would lose them.
  EXPECT_EQ(out.str(), "");
  std::string big = RandomText(100000, 15);
  ASSERT_OK((*w)->Write(big));
  ASSERT_OK((*w)->Close());
  // The large write must not overtake the buffered "abc".
  EXPECT_EQ(out.str(), "abc" + big);
}

TEST(CompressStreamTest, RefusesOtherKinds) {
  base::io::StringWriter out;
  // The message ends with Extension(), which is empty for the unknown value 7, so that text ends
  // in a space.
  struct Case {
    Compression c;
    std::string message;
  } cases[] = {
      {Bzip2, "Unsupported compression format tar.bz2"},
      {Xz, "Unsupported compression format tar.xz"},
      {static_cast<Compression>(7), "Unsupported compression format "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(CompressStream(out, c.c), ErrorMessage(c.message));
  }
}

// A writer that fails after a number of bytes.
class FailingWriter final : public base::io::Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  base::Result<size_t> Write(std::string_view data) override {
    // A write is taken whole or refused whole; a refused one leaves the limit as it was.
    if (data.size() > limit_) return base::Error::New("disk full");
    limit_ -= data.size();
    return data.size();
  }

 private:
  // Bytes that can still be accepted.
  size_t limit_;
};

TEST(CompressStreamTest, CloseReportsAFailedFlush) {
  for (Compression c : {Uncompressed, Gzip}) {
    SCOPED_TRACE(c);
    FailingWriter out(10);
    auto w = CompressStream(out, c);
    ASSERT_THAT(w, IsOk());
    // 26 bytes fit in the writer's buffer, so this succeeds although `out` takes 10; the failure
    // can surface only at Close().
    ASSERT_OK((*w)->Write("some bytes that do not fit"));
    EXPECT_THAT((*w)->Close(), ErrorMessage("disk full"));
  }
}

TEST(IsArchiveTest, Table) {
  // A minimal tar header: name at 0, mode at 100, size at 124, time at 136, checksum at 148 and
  // type at 156. The other fields stay zero.
  std::string tar_header(512, '\0');
  tar_header.replace(0, 1, "a");
  tar_header.replace(100, 8, std::string("0000644\0", 8));
  tar_header.replace(124, 12, std::string("00000000000\0", 12));
  tar_header.replace(136, 12, std::string("00000000000\0", 12));
  tar_header[156] = '0';
  {
    // The checksum is the sum of all 512 bytes with its own 8 counted as spaces. Here that is 97 +
    // 350 + 528 + 528 + 48 + 256 = 1807, stored in octal as "003417", a NUL and a space.
    int64_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(tar_header[i]);
    tar_header.replace(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  }
  std::string damaged = tar_header;
  // Raises the sum to 1808 while the stored value stays 1807, so the checksum no longer matches.
  damaged[0] = 'b';
  struct Case {
    std::string what;
    std::string bytes;
    bool want;
  } cases[] = {
      {"511 zero bytes", std::string(511, '\0'), false},
      {"512 zero bytes", std::string(512, '\0'), false},
      {"gzip prefix and garbage", std::string("\x1F\x8B\x08garbage", 10), true},
      {"xz prefix", std::string("\xFD\x37\x7A\x58\x5A\x00", 6), true},
      {"tar header", tar_header, true},
      {"tar header with more", tar_header + "more", true},
      {"damaged tar header", damaged, false},
      {"short tar header", tar_header.substr(0, 300), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For compressed data the magic alone decides, so a gzip prefix followed by garbage counts. A
    // tar header needs a full 512-byte block with a matching checksum, and a block of zeros is not
    // one.
    EXPECT_EQ(IsArchive(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace storage::pkg::archive
