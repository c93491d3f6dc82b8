#pragma once

// Where the members of a tar file are, so that each member is found by one
// scan of the file's headers, however many members are read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"

namespace image::docker::tarfile::internal {

// One member as its (extended) header describes it.
struct Member {
  std::string name;
  char typeflag = '0';
  int64_t mode = 0;  // permission bits, possibly with file-type bits
  std::string linkname;
  int64_t size = 0;           // the header's size; a sparse file's real size
  int64_t header_offset = 0;  // where its first header block (or record) starts
  int64_t data_offset = 0;    // where the stored content starts in the file
  int64_t content_size = 0;   // bytes of stored content; 0 for header-only types
  // A sparse file: the content is only its data regions, and the file is
  // read through the tar reader, which puts the holes back.
  bool sparse = false;

  // The length of the member's file as MemberReader gives it.
  int64_t FileSize() const { return sparse ? size : content_size; }
};

// Whether a member holds a regular file's data: not a directory, symbolic
// link, named pipe, socket or device by its type flag or its mode's
// file-type bits. A hard link counts as regular (its own, empty, content).
bool IsRegular(const Member& m);

// The members of one tar file, found by scanning its headers (content is
// passed over with seeks) only as far as a lookup needs. The file must not
// change while the index is used.
class MemberIndex {
 public:
  // The first member named exactly `name`, scanning `fd` (the tar file) on
  // from where earlier scans stopped; none when the archive ends without
  // one. A damaged or truncated archive fails with the tar reader's error
  // where the scan meets it, and every later scan that reaches that point
  // fails again.
  base::Result<std::optional<Member>> Find(int fd, std::string_view name);
  // Scans to the end of the archive.
  base::Result<> ScanAll(int fd);

 private:
  // Scans until a member named `*stop` is seen (with a name) or the end.
  base::Result<std::optional<Member>> Scan(int fd, const std::string* stop);

  std::unordered_map<std::string, Member> first_;  // first member of each name
  int64_t next_header_ = 0;  // where the next unscanned header starts
  bool complete_ = false;
};

// A stream over the file of one member; it owns the open tar file.
class MemberReader final : public base::io::ReadCloser {
 public:
  // Fails only for a sparse member whose header no longer reads.
  static base::Result<std::unique_ptr<MemberReader>> Open(base::Fd file, const Member& m);
  ~MemberReader() override;
  // Fails with ErrUnexpectedEOF when the tar file ends inside the member.
  base::Result<size_t> Read(std::span<char> buf) override;
  // Closes the file.
  base::Result<> Close() override;
  // Bytes of the file not read yet.
  int64_t Remaining() const;

 private:
  struct Expanding;
  MemberReader(base::Fd file, const Member& m);

  base::Fd file_;
  int64_t offset_;
  int64_t remaining_;
  std::unique_ptr<Expanding> expanding_;  // for a sparse member
};

}  // namespace image::docker::tarfile::internal
