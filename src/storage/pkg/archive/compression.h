#pragma once

// Compression of layer tar streams: detection by magic bytes, decompressing
// readers (gzip and bzip2 in process, xz through the external "xz" program)
// and compressing writers (uncompressed and gzip only).

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace storage::pkg::archive {

// The kinds of compression. The numbering is stored with every layer and
// must not change.
enum Compression : int {
  Uncompressed = 0,
  Bzip2 = 1,
  Gzip = 2,
  Xz = 3,
};

// Errors of the in-process decompressors.
inline constexpr base::Sentinel ErrGzipHeader{"gzip: invalid header"};
inline constexpr base::Sentinel ErrGzipChecksum{"gzip: invalid checksum"};
inline constexpr base::Sentinel ErrGzipData{"flate: corrupt input"};
inline constexpr base::Sentinel ErrBzip2Data{"bzip2 data invalid"};

// The file-name extension of a kind: "tar", "tar.bz2", "tar.gz", "tar.xz";
// empty for any other value.
std::string_view Extension(Compression c);

// The kind whose magic prefix begins `source`, else Uncompressed.
Compression DetectCompression(std::string_view source);

// A stream of the decompressed bytes of `archive`, whatever its
// compression. `archive` must outlive the returned stream, which the caller
// must close. Fails when the first bytes cannot be read, when a gzip header
// is invalid, or when the "xz" program cannot be started. Damaged data later
// in the stream fails a read; concatenated gzip members read as one stream.
// Closing an xz stream early ends the program and waits for it.
base::Result<std::unique_ptr<base::io::ReadCloser>> DecompressStream(base::io::Reader& archive);

// A stream of the decompressed bytes of the gzip data `src` (members one
// after another read as one stream), once the first member's header has
// been read and checked: ErrGzipHeader when it is invalid, ErrUnexpectedEOF
// when `src` ends first. `src` must outlive the stream, which reads ahead of
// what it returns and never closes `src`.
base::Result<std::unique_ptr<base::io::ReadCloser>> NewGzipReader(base::io::Reader& src);
// The same for bzip2 data. Nothing is read before the first read, where
// damaged data shows.
std::unique_ptr<base::io::ReadCloser> NewBzip2Reader(base::io::Reader& src);

// A writer that compresses into `dest` (Uncompressed or Gzip; other kinds
// fail with "Unsupported compression format %s"). Closing it ends the
// compressed stream and never closes `dest`; `dest` must outlive it. A
// failure to write the last bytes into `dest` is reported by Close().
base::Result<std::unique_ptr<base::io::WriteCloser>> CompressStream(base::io::Writer& dest,
                                                                    Compression c);

// Whether `header` is compressed by a known kind or begins with a readable
// tar header block.
bool IsArchive(std::string_view header);

namespace internal {
// Starts decompressing `in` through the external "xz" program.
base::Result<std::unique_ptr<base::io::ReadCloser>> XzDecompress(base::io::Reader& in);
}  // namespace internal

}  // namespace storage::pkg::archive
