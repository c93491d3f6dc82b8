#pragma once

// Replacing a file so that readers see either its complete old content or
// its complete new content: bytes go to a temporary file beside the target,
// which is flushed to disk, given its permission bits and renamed over the
// target.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/io.h"

namespace storage::pkg::ioutils {

// One atomic write in progress. Write() appends to the temporary file; Close()
// finishes the write and must be called once. Destroying an unclosed writer
// discards the temporary file and leaves the target alone.
class AtomicFileWriter final : public base::io::WriteCloser {
 public:
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  ~AtomicFileWriter() override;

  // Writes all of `data`; a failure is remembered so that Close() does not
  // rename, and carries the accepted count as a base::io::Partial detail.
  base::Result<size_t> Write(std::string_view data) override;
  // Flushes, closes, sets the permission bits and renames over the target,
  // stopping at the first failure, whose error is returned unchanged. After a
  // failed Write() the target is left alone and Close() reports success, since
  // the caller has already seen the write's error. The temporary file is gone
  // afterwards unless the rename succeeded.
  base::Result<> Close() override;

  // The temporary file's path (while open).
  const std::string& temp_path() const { return temp_path_; }
  // Records a write failure seen by the caller, so that Close() does not
  // rename.
  void SetWriteError(base::Error e) { write_err_ = std::move(e); }

 private:
  friend base::Result<std::unique_ptr<AtomicFileWriter>> NewAtomicFileWriter(
      const std::string& filename, mode_t perm);
  AtomicFileWriter(base::Fd f, std::string temp_path, std::string fn, mode_t perm)
      : f_(std::move(f)), temp_path_(std::move(temp_path)), fn_(std::move(fn)), perm_(perm) {}

  // Writeback of the file starts in steps of this many bytes.
  static constexpr size_t kWritebackPiece = 1 << 20;

  base::Fd f_;
  // Bytes written so far, and how many of them have been sent to the disk.
  off_t written_ = 0;
  off_t started_ = 0;
  std::string temp_path_;
  std::string fn_;  // absolute target path
  std::optional<base::Error> write_err_;
  mode_t perm_;
  bool closed_ = false;
};

// Opens an atomic write of `filename` whose result gets the permission bits
// `perm`. The temporary file ".tmp-<base name><suffix>" is created with mode
// 0600 in the target's directory, which must exist.
base::Result<std::unique_ptr<AtomicFileWriter>> NewAtomicFileWriter(const std::string& filename,
                                                                    mode_t perm);

// Removes from `dir` the temporary files of atomic writes that never
// finished (the writer was killed before its rename) whose target base name
// `is_target` accepts. The caller must hold whatever lock serialises the
// writes of those targets, or it may remove a write in progress. A missing
// directory is no error; the first other failure is returned. `others`, when
// given, sees the name of every entry that is no temporary file, so that a
// caller needing more of the directory reads it only once.
base::Result<> RemoveStaleTempFiles(
    const std::string& dir, const std::function<bool(std::string_view)>& is_target,
    const std::function<void(std::string_view)>& others = nullptr);

// Replaces `filename` with `data` and mode `perm` in one write and one fsync.
// A write that accepts fewer bytes without an error fails with
// base::io::ErrShortWrite; on any failure the old file stays as it was.
base::Result<> AtomicWriteFile(const std::string& filename, std::string_view data, mode_t perm);

}  // namespace storage::pkg::ioutils
