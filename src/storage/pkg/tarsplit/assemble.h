#pragma once

// Rebuilding a tar stream from its header record and the files of the tree
// it was extracted into.

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/tarsplit/packer.h"

namespace storage::pkg::tarsplit {

// Opens the content of one member by its name in the tar. A rebuild calls
// Get from several tasks at once.
class FileGetter {
 public:
  FileGetter() = default;
  FileGetter(const FileGetter&) = delete;
  FileGetter& operator=(const FileGetter&) = delete;
  virtual ~FileGetter() = default;
  virtual base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) = 0;
};

// Returns the rebuilt stream: each segment's bytes as recorded, and for each
// file entry with content that many bytes of the getter's file of that name;
// for a sparse file's entry, the bytes of its regions' ranges of the file,
// in order (read at their offsets when the getter's stream is a file, else
// by reading through the holes).
// A file whose CRC-64 differs from the recorded one fails the stream with
// "file integrity checksum failed for %q"; a file shorter than recorded with
// ErrUnexpectedEOF; a repeated name with ErrDuplicatePath; getter errors are
// passed on unchanged. Any failure is sticky: the stream never ends cleanly
// after one, and it comes at the member where it happened, after every byte
// before that member. Tasks of the stream's own decode the entries and open
// and read the files ahead while the stream is read; `getter` must outlive
// the stream. Close stops them and releases every file they opened.
std::unique_ptr<base::io::ReadCloser> NewOutputTarStream(FileGetter& getter,
                                                         std::unique_ptr<Unpacker> unpacker);

}  // namespace storage::pkg::tarsplit
