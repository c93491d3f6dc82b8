#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "base/quote.h"
#include "image/oci/archive/internal/archive.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/system/umask.h"
#include "storage/pkg/tar/tar.h"

namespace image::oci::archive::internal {
namespace {

namespace tar = storage::pkg::tar;

// What a directory entry must look like in the archive.
struct Expected {
  bool regular = false;
  bool directory = false;
  int64_t size = 0;
};

// Every entry below `root`, by its path relative to it.
base::Result<> Walk(const std::string& root, const std::string& rel,
                    std::map<std::string, Expected>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : TRY(base::ReadDirNames(dir))) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat((root + "/" + child).c_str(), &st) != 0) {
      return base::Error::FromErrno("lstat " + root + "/" + child);
    }
    out[child] = Expected{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), st.st_size};
    if (S_ISDIR(st.st_mode)) TRY(Walk(root, child, out));
  }
  return base::Ok();
}

// Copies `stream` into `out` while reading it as a tar; gives the entries
// it holds. Every byte reaches `out`, since the tar reader reads exactly.
base::Result<std::map<std::string, tar::Header>> CopyTar(base::io::Reader& stream,
                                                        base::io::Writer& out) {
  base::io::TeeReader tee(stream, out);
  tar::Reader reader(tee);
  std::map<std::string, tar::Header> entries;
  for (;;) {
    std::optional<tar::Header> h = TRY(reader.Next());
    if (!h) break;
    TRY(base::io::Drain(reader));
    std::string name = base::CleanPath(h->name);
    entries[std::move(name)] = std::move(*h);
  }
  TRY(base::io::Drain(tee));
  return entries;
}

// The producer leaves out, with no more than a log line, a file it cannot
// read or add, so the archive is checked against the directory.
base::Result<> CheckComplete(const std::map<std::string, Expected>& expected,
                             const std::map<std::string, tar::Header>& entries,
                             const std::string& dst) {
  for (const auto& [name, want] : expected) {
    auto it = entries.find(name);
    if (it == entries.end()) {
      return base::Error::Format("error writing tar file {}: {} is missing from the archive",
                                 base::Quote(dst), base::Quote(name));
    }
    const tar::Header& h = it->second;
    if (want.directory && h.typeflag != tar::kTypeDir) {
      return base::Error::Format("error writing tar file {}: {} is no directory in the archive",
                                 base::Quote(dst), base::Quote(name));
    }
    const bool file = h.typeflag == tar::kTypeReg || h.typeflag == tar::kTypeRegA;
    if (want.regular && !(h.typeflag == tar::kTypeLink || (file && h.size == want.size))) {
      return base::Error::Format(
          "error writing tar file {}: {} went into the archive with {} of its {} bytes",
          base::Quote(dst), base::Quote(name), h.size, want.size);
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<> tarDirectory(const std::string& src, const std::string& dst) {
  std::map<std::string, Expected> expected;
  TRY(Walk(src, "", expected));
  // A regular file (or none) is replaced only once the new archive is
  // complete and on disk, so that a failure keeps what was there. Anything
  // else at the path (a device, a pipe) is written to as it is.
  std::unique_ptr<base::io::WriteCloser> out;
  struct stat st;
  const bool exists = ::stat(dst.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    base::Fd fd = TRY_WRAP(base::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666),
                           "error creating tar file {}", base::Quote(dst));
    out = std::make_unique<base::io::FdWriter>(fd.Release(), /*own=*/true);
  } else {
    mode_t perm = exists ? (st.st_mode & 07777)
                         : (0666 & ~storage::pkg::system::CurrentUmask().value_or(022));
    out = TRY_WRAP(storage::pkg::ioutils::NewAtomicFileWriter(dst, perm),
                   "error creating tar file {}", base::Quote(dst));
  }
  // Started last, so that no failure above leaves its producer writing
  // into a stream nobody reads.
  std::unique_ptr<base::io::ReadCloser> stream =
      TRY_WRAP(storage::pkg::archive::Tar(src, storage::pkg::archive::Uncompressed),
               "error retrieving stream of bytes from {}", base::Quote(src));

  auto entries = CopyTar(*stream, *out);
  auto stream_closed = stream->Close();
  // Dropping the writer unclosed leaves the old file alone.
  if (!entries) return entries.error();
  TRY(std::move(stream_closed));
  TRY(CheckComplete(expected, *entries, dst));
  return out->Close();
}

}  // namespace image::oci::archive::internal
