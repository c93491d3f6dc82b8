/*
 * Copies a blob stream into a temporary file while hashing and counting it, then gives the file
 * its final name by a rename. The digest is known only at the end, so the name is asked for last.
 * A separate lookup reports presence and size through stat.
 */
#include "image/directory/blob_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/fd.h"
#include "base/temp.h"

namespace image::directory {
namespace {

// Large enough that a gigabyte blob costs few system calls.
constexpr size_t kCopyBuffer = 1 << 20;

}  // namespace

base::Result<types::BlobInfo> PutBlobFile(const std::string& dir, const std::string& temp_prefix,
                                          base::io::Reader& stream, int64_t expected_size,
                                          const BlobPathFunc& blob_path) {
  // The temporary file is unlinked by its destructor on every way out but
  // the last.
  base::TempFile blob = TRY(base::TempFile::Make(dir.empty() ? "." : dir, temp_prefix));
  base::digest::Digester digester;
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t size = 0;
  for (;;) {
    size_t n = TRY(stream.Read(std::span<char>(buf.get(), kCopyBuffer)));
    if (n == 0) break;
    std::string_view chunk(buf.get(), n);
    digester.Update(chunk);
    TRY(base::WriteAll(blob.fd(), chunk));
    size += static_cast<int64_t>(n);
  }
  base::digest::Digest digest = digester.Sum();
  // The check runs after the whole stream was read, so the message can give the digest and the
  // full count.
  if (expected_size != -1 && expected_size != size) {
    return base::Error::Format("Size mismatch when copying {}, expected {}, got {}",
                               digest.String(), expected_size, size);
  }
  // The bytes reach the disk before the rename, so the final name does not come to stand for
  // unwritten data.
  if (::fsync(blob.fd()) != 0) return base::Error::FromErrno("fsync " + blob.path());
  if (::fchmod(blob.fd(), 0644) != 0) return base::Error::FromErrno("chmod " + blob.path());
  TRY(blob.file().Close());
  std::string target = TRY(blob_path(digest));
  // A rename works only within one file system, so the target must share that of `dir`.
  if (::rename(blob.path().c_str(), target.c_str()) != 0) {
    return base::Error::FromErrno("rename " + blob.path() + " " + target);
  }
  blob.Release();
  return types::BlobInfo{.Digest = std::move(digest), .Size = size};
}

base::Result<types::BlobPresence> BlobFilePresence(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT means absence; a path that leads through a plain file (ENOTDIR), for one, is an
    // error.
    if (errno == ENOENT) return types::BlobPresence{};
    return base::Error::FromErrno("stat " + path);
  }
  return types::BlobPresence{true, static_cast<int64_t>(st.st_size)};
}

}  // namespace image::directory
