#pragma once

// Tells from its first bytes whether a blob stream is compressed, and with
// what, without losing those bytes, and decompresses the kinds it knows.
//
//   auto detected = TRY(compression::DetectCompression(blob));
//   base::io::Reader* in = detected.stream.get();
//   std::unique_ptr<base::io::ReadCloser> plain;
//   if (detected.decompressor) {
//     plain = TRY(detected.decompressor(*detected.stream));
//     in = plain.get();
//   }
//
// Streams here borrow what they read from: each must be closed and
// destroyed before its input, and closing one never closes its input.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace image::pkg::compression {

// Makes a stream of the decompressed bytes of `input`.
using DecompressorFunc =
    base::Result<std::unique_ptr<base::io::ReadCloser>> (*)(base::io::Reader& input);

// gzip: a bad header (or a stream that ends within it) is the error.
base::Result<std::unique_ptr<base::io::ReadCloser>> GzipDecompressor(base::io::Reader& input);
// bzip2: never fails here; damage shows when reading.
base::Result<std::unique_ptr<base::io::ReadCloser>> Bzip2Decompressor(base::io::Reader& input);
// xz: always fails with "Decompressing xz streams is not supported".
base::Result<std::unique_ptr<base::io::ReadCloser>> XzDecompressor(base::io::Reader& input);

struct Detected {
  // The decompressor of the kind found, or null when the stream is not
  // compressed in a known way.
  DecompressorFunc decompressor = nullptr;
  // The kind's name ("gzip", "bzip2", "xz"); empty when none.
  std::string_view name;
  // Yields exactly the bytes of the input from its first byte: those read
  // to detect the kind, then the rest of the input.
  std::unique_ptr<base::io::ReadCloser> stream;
};

// Reads up to 8 bytes of `input` (fewer only at its end, which is not an
// error) and compares them with the magic prefixes of gzip (1F 8B 08),
// bzip2 ("BZh") and xz (FD 37 7A 58 5A 00). A read error other than the end
// of the stream is returned. `input` must outlive the returned stream.
base::Result<Detected> DetectCompression(base::io::Reader& input);

}  // namespace image::pkg::compression
