/*
 * Finds members of a tarball without reading their contents, and reads a chosen member later from
 * its recorded offsets. MemberIndex scans headers from where the last scan stopped and stores each
 * new name in first_; Find stops as soon as its name turns up, while ScanAll runs to the end. The
 * resulting Member gives MemberReader the place to read from: plain content comes straight from
 * the file, and a sparse member is parsed again from its header so that the holes are filled in.
 */
#include "image/docker/tarfile/internal/member_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/pkg/tar/tar.h"

namespace image::docker::tarfile::internal {
namespace {

namespace tar = storage::pkg::tar;

// Reads a file from an offset through a buffer and passes over bytes with
// a seek, so that a scan of a large tarball touches only its headers.
class FileReader final : public base::io::Reader {
 public:
  FileReader(int fd, int64_t offset, int64_t file_size)
      : fd_(fd), offset_(offset), file_size_(file_size), buf_(64 * 1024) {}

  base::Result<size_t> Read(std::span<char> out) override {
    if (out.empty()) return size_t{0};
    if (start_ == end_) {
      ssize_t n;
      do {
        // pread leaves the descriptor's own offset alone, so offset_ is the one position that
        // counts here.
        n = ::pread(fd_, buf_.data(), buf_.size(), offset_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return base::Error::FromErrno("read");
      start_ = 0;
      end_ = static_cast<size_t>(n);
      offset_ += n;
      if (n == 0) return size_t{0};
    }
    size_t n = std::min(out.size(), end_ - start_);
    std::memcpy(out.data(), buf_.data() + start_, n);
    start_ += n;
    return n;
  }

  // Uses up the buffer first and moves offset_ for the rest: with 100 bytes buffered, skipping 600
  // drops them and adds 500 to offset_.
  base::Result<> Skip(int64_t n) {
    int64_t buffered = static_cast<int64_t>(end_ - start_);
    if (n <= buffered) {
      start_ += static_cast<size_t>(n);
      return base::Ok();
    }
    n -= buffered;
    start_ = end_ = 0;
    // Moving an offset past the end would not fail by itself, so a cut-off member is detected
    // here.
    if (offset_ + n > file_size_) {
      offset_ = file_size_;
      return base::Error::From(base::io::ErrUnexpectedEOF);
    }
    offset_ += n;
    return base::Ok();
  }

  // The file offset of the next byte Read returns.
  int64_t Position() const { return offset_ - static_cast<int64_t>(end_ - start_); }

 private:
  int fd_;
  int64_t offset_;  // of the byte after the buffered ones
  int64_t file_size_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace

// The mode is checked as well as the type flag, since either can mark a member as special. A mode
// without file type bits counts as regular.
bool IsRegular(const Member& m) {
  switch (m.typeflag) {
    case tar::kTypeSymlink:
    case tar::kTypeChar:
    case tar::kTypeBlock:
    case tar::kTypeDir:
    case tar::kTypeFifo:
      return false;
    default:
      break;
  }
  switch (m.mode & S_IFMT) {
    case S_IFDIR:
    case S_IFIFO:
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFSOCK:
      return false;
    default:
      return true;
  }
}

base::Result<std::optional<Member>> MemberIndex::Find(int fd, std::string_view name) {
  std::string key(name);
  if (auto it = first_.find(key); it != first_.end()) return it->second;
  // After a complete scan a missing name is a final answer and the file is not touched again.
  if (complete_) return std::optional<Member>();
  return Scan(fd, &key);
}

base::Result<> MemberIndex::ScanAll(int fd) {
  if (!complete_) TRY(Scan(fd, nullptr));
  return base::Ok();
}

base::Result<std::optional<Member>> MemberIndex::Scan(int fd, const std::string* stop) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Error::FromErrno("stat");
  FileReader in(fd, next_header_, st.st_size);
  tar::Reader reader(in);
  reader.SetSkip([&in](int64_t n) { return in.Skip(n); });
  // Offsets are of what the file stores; a sparse member's map is read by
  // Next(), so its content (the regions) starts after it.
  reader.SetExpandSparse(false);
  for (;;) {
    // Taken before Next, so it lies ahead of any extended records that belong to the member.
    // MemberReader::Open needs them when it parses a sparse member again.
    int64_t header_offset = next_header_;
    std::optional<tar::Header> h = TRY(reader.Next());
    if (!h) {
      complete_ = true;
      return std::optional<Member>();
    }
    Member m{.name = std::move(h->name),
             .typeflag = h->typeflag,
             .mode = h->mode,
             .linkname = std::move(h->linkname),
             .size = h->size,
             .header_offset = header_offset,
             .data_offset = in.Position(),
             .content_size = reader.Remaining(),
             .sparse = h->sparse.has_value()};
    // A sparse map fills whole blocks, so the padding is that of the rest.
    int64_t padding = (tar::kBlockSize - m.content_size % tar::kBlockSize) % tar::kBlockSize;
    // Moved on only after the header was read, so a scan that failed in Next starts again at the
    // same member.
    next_header_ = m.data_offset + m.content_size + padding;
    // try_emplace keeps an existing entry, so the first of several members with one name wins.
    auto [it, added] = first_.try_emplace(m.name, m);
    if (added && stop != nullptr && m.name == *stop) return it->second;
  }
}

struct MemberReader::Expanding {
  Expanding(int fd, int64_t offset, int64_t file_size) : in(fd, offset, file_size), tar(in) {}
  // Declared before tar, which reads through it.
  FileReader in;
  tar::Reader tar;
};

MemberReader::MemberReader(base::Fd file, const Member& m)
    : file_(std::move(file)), offset_(m.data_offset), remaining_(m.content_size) {}

MemberReader::~MemberReader() = default;

base::Result<std::unique_ptr<MemberReader>> MemberReader::Open(base::Fd file, const Member& m) {
  std::unique_ptr<MemberReader> r(new MemberReader(std::move(file), m));
  if (m.sparse) {
    struct stat st;
    if (::fstat(r->file_.get(), &st) != 0) return base::Error::FromErrno("stat");
    r->expanding_ = std::make_unique<Expanding>(r->file_.get(), m.header_offset, st.st_size);
    std::optional<tar::Header> h = TRY(r->expanding_->tar.Next());
    // Guards against a file that changed after it was indexed: the header at the recorded offset
    // must still bear the same name.
    if (!h || h->name != m.name) {
      return base::Error::Format("Internal error: tar member {} moved", m.name);
    }
  }
  return r;
}

int64_t MemberReader::Remaining() const {
  return expanding_ ? expanding_->tar.Remaining() : remaining_;
}

base::Result<size_t> MemberReader::Read(std::span<char> buf) {
  if (!file_) return base::Error::New("read of a closed tar member");
  if (expanding_) return expanding_->tar.Read(buf);
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, buf.size()));
  ssize_t n;
  do {
    n = ::pread(file_.get(), buf.data(), want, offset_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error::FromErrno("read");
  // The file ended while content was still due, so this is a truncated member and not a normal
  // end.
  if (n == 0) return base::Error::From(base::io::ErrUnexpectedEOF);
  offset_ += n;
  remaining_ -= n;
  return static_cast<size_t>(n);
}

base::Result<> MemberReader::Close() {
  // Dropped before the file is closed, since it reads through the bare descriptor number.
  expanding_.reset();
  return file_.Close();
}

}  // namespace image::docker::tarfile::internal
