/*
 * Recognises a compressed stream by its first bytes and picks the matching decompressor.
 * DetectCompression consumes those bytes and returns a stream that replays them before the rest,
 * so callers must read on from that stream and not from the input they passed.
 */
#include "image/pkg/compression/compression.h"

#include <array>
#include <string>

#include "base/log.h"
#include "storage/pkg/archive/compression.h"

namespace image::pkg::compression {
namespace {

struct Kind {
  std::string_view name;
  // Built with an explicit length, because the xz prefix ends in a zero byte that a plain C string
  // would lose.
  std::string_view prefix;
  DecompressorFunc decompressor;
};

// No prefix is a prefix of another, so the order does not matter.
const std::array<Kind, 3> kKinds{{
    {"gzip", std::string_view("\x1F\x8B\x08", 3), GzipDecompressor},
    {"bzip2", std::string_view("\x42\x5A\x68", 3), Bzip2Decompressor},
    {"xz", std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6), XzDecompressor},
}};

// Must be at least the longest prefix in kKinds, now 6 bytes.
constexpr size_t kPeek = 8;

}  // namespace

base::Result<std::unique_ptr<base::io::ReadCloser>> GzipDecompressor(base::io::Reader& input) {
  return storage::pkg::archive::NewGzipReader(input);
}

base::Result<std::unique_ptr<base::io::ReadCloser>> Bzip2Decompressor(base::io::Reader& input) {
  return storage::pkg::archive::NewBzip2Reader(input);
}

base::Result<std::unique_ptr<base::io::ReadCloser>> XzDecompressor(base::io::Reader&) {
  // xz is still recognised, so such a stream fails here instead of passing for uncompressed data.
  return base::Error::New("Decompressing xz streams is not supported");
}

base::Result<Detected> DetectCompression(base::io::Reader& input) {
  // Short reads (pipes, network bodies) are normal: keep reading until the
  // buffer is full or the stream ends.
  std::string head(kPeek, '\0');
  size_t n = 0;
  while (n < kPeek) {
    size_t got = TRY(input.Read(std::span<char>(head.data() + n, kPeek - n)));
    if (got == 0) break;
    n += got;
  }
  // Drops the unused padding, so a 3-byte stream is replayed as 3 bytes and not 8.
  head.resize(n);
  Detected d;
  for (const Kind& k : kKinds) {
    if (std::string_view(head).starts_with(k.prefix)) {
      d.decompressor = k.decompressor;
      d.name = k.name;
      break;
    }
  }
  if (d.decompressor != nullptr) {
    base::log::Debugf("Detected compression format {}", d.name);
  } else {
    base::log::Debugf("No compression detected");
  }
  d.stream = std::make_unique<base::io::PrefixReader>(std::move(head), input);
  return d;
}

}  // namespace image::pkg::compression
