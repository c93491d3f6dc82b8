#pragma once

// How the file-based transports store a blob: the bytes go into a
// temporary file beside the blobs, are digested on the way, and the file is
// moved into place under its digest only when it is complete and on disk.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "image/types/types.h"

namespace image::directory {

// Where the blob of a digest goes; may create the directory it names.
using BlobPathFunc = std::function<base::Result<std::string>(const base::digest::Digest&)>;

// Copies `stream` to its end into a new file in `dir` ("" is the current
// directory) named `temp_prefix` plus a unique suffix, mode 0600, computing
// its SHA-256. An `expected_size` other than -1 that differs from the bytes
// copied fails with "Size mismatch when copying DIGEST, expected N, got M".
// The file is then flushed to disk, given mode 0644 and renamed to
// `blob_path(digest)`, replacing a file there. Returns the SHA-256 digest
// and the size. Every failure is returned, and the temporary file is gone
// after any of them.
base::Result<types::BlobInfo> PutBlobFile(const std::string& dir, const std::string& temp_prefix,
                                          base::io::Reader& stream, int64_t expected_size,
                                          const BlobPathFunc& blob_path);

// Whether the blob file `path` exists, and its size: {false, -1} when it
// does not, an error when it cannot be examined.
base::Result<types::BlobPresence> BlobFilePresence(const std::string& path);

}  // namespace image::directory
