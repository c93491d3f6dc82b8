/*
 * Checks how compressed streams are detected and decompressed, on gzip, bzip2 and tar data made by
 * real encoders and on short hand-written prefixes. A reader that splits its text into chosen read
 * sizes feeds DetectCompression, so the first bytes arrive in one read or in several. The returned
 * stream is then read to its end, through the decompressor for gzip and bzip2 and directly for the
 * rest, and compared with the expected bytes. Further tests place an error before, within and
 * after the detected bytes, and give damaged or unsupported input straight to the decompressors.
 */
#include "image/pkg/compression/compression.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/tar/tar.h"
#include "testing/matchers.h"

namespace image::pkg::compression {
namespace {

using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Hands out its text in reads of the given sizes (the last one repeated),
// as pipes and network bodies do, then fails with `error` if one is set.
class ChunkedReader final : public base::io::Reader {
 public:
  // The sizes must hold at least one entry unless the text is empty, since Read picks from them
  // while text is left.
  ChunkedReader(std::string s, std::vector<size_t> sizes, const base::Sentinel* error = nullptr)
      : s_(std::move(s)), sizes_(std::move(sizes)), error_(error) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // The end is sticky: once the text is used up, each further read gives the error again, or 0
    // for a plain end of stream.
    if (off_ == s_.size()) {
      if (error_) return base::Error::From(*error_);
      return size_t{0};
    }
    // The index stops at the last size: with sizes {3, 5} and a large enough buffer, a text of 10
    // bytes comes in reads of 3, 5 and 2.
    size_t want = sizes_[std::min(calls_++, sizes_.size() - 1)];
    size_t n = std::min({want, buf.size(), s_.size() - off_});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  // Counts the bytes taken from this reader so far, which shows how far detection has read ahead.
  size_t offset() const { return off_; }

 private:
  std::string s_;
  std::vector<size_t> sizes_;
  const base::Sentinel* error_;
  size_t off_ = 0, calls_ = 0;
};

inline constexpr base::Sentinel ErrBroken{"broken stream"};

// Gives 208,890 bytes, so nearly all of the data lies beyond the few bytes that detection reads.
std::string Payload() {
  std::string s;
  for (int i = 0; i < 20000; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

std::string Gzip(std::string_view data) {
  base::io::StringWriter out;
  auto w = storage::pkg::archive::CompressStream(out, storage::pkg::archive::Gzip);
  EXPECT_THAT(w, IsOk());
  EXPECT_THAT((*w)->Write(data), IsOk());
  // Close must come before Take, because the gzip trailer with checksum and length can only be
  // written once the data has ended.
  EXPECT_THAT((*w)->Close(), IsOk());
  return out.Take();
}

std::string Bzip2(std::string_view data) {
  // Leaves the room libbz2 asks for in the worst case, 1 percent more than the input plus 600
  // bytes: 208,890 bytes of payload get a buffer of 211,578.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int len = static_cast<unsigned int>(out.size());
  // len goes in as the room available and comes back as the compressed size, to which out is then
  // cut. The 9 selects blocks of 900 kB, and the two zeros mean no messages and the default work
  // factor.
  int r = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                   static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(r, BZ_OK);
  out.resize(len);
  return out;
}

std::string Tar() {
  base::io::StringWriter out;
  storage::pkg::tar::Writer tw(out);
  storage::pkg::tar::Header h;
  h.name = "file";
  // Must match the five bytes of "hello" written below, since the header with the size goes out
  // before the data.
  h.size = 5;
  h.mode = 0644;
  EXPECT_THAT(tw.WriteHeader(h), IsOk());
  EXPECT_THAT(tw.Write("hello"), IsOk());
  EXPECT_THAT(tw.Close(), IsOk());
  return out.Take();
}

TEST(DetectCompressionTest, KindsAndReplayedBytes) {
  const std::string payload = Payload();
  struct Case {
    std::string label;
    std::string input;
    std::string_view kind;     // empty: not compressed
    std::string decompressed;  // checked when the kind decompresses
  };
  // The xz inputs are given with a length because a plain literal would end at its first zero
  // byte. The cut and "BZ" inputs share only part of a magic prefix, so they must count as not
  // compressed.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"cut gzip header", "\x1F\x8B", "", ""},
      {"one byte", "\x1F", "", ""},
      {"gzip", Gzip(payload), "gzip", payload},
      {"bzip2", Bzip2(payload), "bzip2", payload},
      {"xz", std::string("\xFD\x37\x7A\x58\x5A\x00\x00\x04rest of it", 16), "xz", ""},
      {"cut xz magic", std::string("\xFD\x37\x7A\x58\x5A", 5), "", ""},
      {"tar", Tar(), "", ""},
      {"text", "BZ is not bzip2", "", ""},
  };
  // Whole reads, one byte at a time, and a first read of one byte.
  const std::vector<std::vector<size_t>> chunkings = {{1 << 20}, {1}, {1, 1 << 20}, {3, 5}};
  for (const Case& c : cases) {
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(c.label + " in reads of " + std::to_string(chunks[0]));
      ChunkedReader in(c.input, chunks);
      auto d = DetectCompression(in);
      ASSERT_THAT(d, IsOk());
      EXPECT_EQ(d->name, c.kind);
      EXPECT_EQ(d->decompressor != nullptr, !c.kind.empty());
      // Checked before the stream is read, which would move the offset further. Even when the
      // reader offers a megabyte at once, detection may take no more than 8 bytes.
      EXPECT_LE(in.offset(), 8u);
      // xz is left out although it has a decompressor, because that one always fails; its stream
      // is compared undecompressed below.
      if (c.kind == "gzip" || c.kind == "bzip2") {
        auto plain = d->decompressor(*d->stream);
        ASSERT_THAT(plain, IsOk());
        EXPECT_THAT(base::io::ReadAll(**plain), IsOkAndHolds(c.decompressed));
        EXPECT_THAT((*plain)->Close(), IsOk());
      } else {
        EXPECT_THAT(base::io::ReadAll(*d->stream), IsOkAndHolds(c.input));
      }
      EXPECT_THAT(d->stream->Close(), IsOk());
    }
  }
}

TEST(DetectCompressionTest, ReadErrorsOtherThanTheEndAreReturned) {
  ChunkedReader at_start("", {1}, &ErrBroken);
  EXPECT_THAT(DetectCompression(at_start), ErrorIs(ErrBroken));
  // Two bytes are fewer than the 8 detection wants, so it reads on and meets the error itself.
  ChunkedReader after_some("\x1F\x8B", {1}, &ErrBroken);
  EXPECT_THAT(DetectCompression(after_some), ErrorIs(ErrBroken));
  // An error after the peeked bytes reaches the reader of the stream.
  ChunkedReader later("0123456789", {1}, &ErrBroken);
  // Of the 10 bytes, detection takes 8 and succeeds; the last two and the error behind them are
  // left for ReadAll.
  auto d = DetectCompression(later);
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(base::io::ReadAll(*d->stream), ErrorIs(ErrBroken));
}

TEST(DecompressorsTest, Failures) {
  base::io::StringReader xz("\xFD\x37\x7A\x58\x5A");
  EXPECT_THAT(XzDecompressor(xz), ErrorMessage("Decompressing xz streams is not supported"));

  // The fourth byte holds the gzip flags, and E0 sets its three top bits, which the format
  // reserves and requires to be zero.
  base::io::StringReader bad_flags("\x1F\x8B\x08\xE0\0\0\0\0\0\0");
  EXPECT_THAT(GzipDecompressor(bad_flags), ErrorIs(storage::pkg::archive::ErrGzipHeader));
  // Three bytes of a fixed header of ten, so the stream ends inside it.
  base::io::StringReader cut("\x1F\x8B\x08");
  EXPECT_THAT(GzipDecompressor(cut), ErrorIs(base::io::ErrUnexpectedEOF));

  // bzip2 damage shows when reading, not when the stream is made.
  base::io::StringReader bad_bzip2("BZh9 certainly not bzip2 data at all");
  // "BZh9" is a valid stream header, so the damage starts only where the first block should.
  auto b = Bzip2Decompressor(bad_bzip2);
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(base::io::ReadAll(**b), ErrorIs(storage::pkg::archive::ErrBzip2Data));
}

}  // namespace
}  // namespace image::pkg::compression
