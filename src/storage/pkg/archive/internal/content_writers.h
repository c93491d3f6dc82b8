#pragma once

// Writing regular files and symbolic links on a few threads while the
// extracting thread goes on with later entries. A thread creates the file
// in its directory, writes its content, then sets owner, mode and times,
// exactly as in place. The
// extracting thread keeps everything else in entry order; it hands over
// only files whose directory it reached without a symbolic link, so that a
// file's path text names it, and before it looks up, replaces or removes a
// path that is still to be written, or one below it, or anything whose
// target it cannot tell from the text, it waits for the threads.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "storage/pkg/archive/internal/extract_entry.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive::internal {

class ContentWriters {
 public:
  struct Limits {
    int threads = 4;
    // Contents and open files queued or being written at once; the queue
    // holds at least one file whatever its size.
    size_t max_bytes = 64 << 20;
    size_t max_files = 256;
  };

  // A file too large to hold whole: created in place, open for writing,
  // and written piece by piece; the last piece done sets owner, mode and
  // times, unless a piece failed or not all of them came.
  struct Large {
    uint64_t entry = 0;
    std::string path;
    tar::Header hdr;
    base::Fd fd;
    std::atomic<size_t> left{0};  // pieces not yet written, and the maker's hold
    std::atomic<bool> failed{false};
  };

  // One file to create as `name` in `dir`, with all of its content (a
  // symbolic link, with `hdr` of its type, checked against the extraction
  // directory `extraction`); or, with `large`, one piece of a large file, at
  // `offset`.
  struct File {
    // The entry's place in the stream: the earliest failing one is the
    // error reported.
    uint64_t entry = 0;
    std::string rel;   // relative to the extraction directory; none for a piece
    std::string path;  // for messages
    std::shared_ptr<const base::Fd> dir;
    std::string name;
    tar::Header hdr;
    std::string extraction;
    std::unique_ptr<char[]> data;  // from Buffer
    size_t cap = 0;
    size_t size = 0;
    std::shared_ptr<Large> large;
    int64_t offset = 0;
  };

  ContentWriters(Limits limits, CreateOptions opts) : limits_(limits), opts_(std::move(opts)) {}
  // Waits for every queued file, then ends the threads.
  ~ContentWriters();
  ContentWriters(const ContentWriters&) = delete;
  ContentWriters& operator=(const ContentWriters&) = delete;

  // Queues `file`, first waiting while the files in hand fill the limits.
  // The threads start with the first file; when none can start, the file is
  // written here and now.
  void Submit(File file);

  // Gives `file` a buffer of at least `n` bytes (at most a piece's size),
  // one that an earlier file gave back where there is one: fresh memory
  // costs a page fault per page.
  void Buffer(File& file, size_t n);

  // Whether a file has failed, so that nothing after it need be applied.
  bool Failed() const;

  // Whether `rel` or a directory above it is a file not yet written.
  bool Pending(std::string_view rel) const;
  // Whether a file not yet written lies below the directory `rel`.
  bool PendingBelow(std::string_view rel) const;

  // Waits until every queued file is done; returns the error of the file of
  // the earliest entry that failed. Files of entries after a failed one are
  // left unwritten, as if extraction had stopped there.
  base::Result<> Wait();

 private:
  void Run();
  void Done(File& file, base::Result<> r);

  const Limits limits_;
  const CreateOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a file queued, or stopping
  std::condition_variable space_;  // a file done
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::deque<File> queue_;
  std::unordered_set<std::string, Hash, std::equal_to<>> pending_;  // the files' rel
  size_t bytes_ = 0;  // of files queued or being written
  size_t files_ = 0;
  bool stop_ = false;
  bool started_ = false;
  // Buffers given back, by size class: 4 KiB << class.
  static constexpr size_t kMinBuffer = 4096;
  std::array<std::vector<std::unique_ptr<char[]>>, 9> free_;
  size_t free_bytes_ = 0;
  std::optional<base::Error> first_;
  uint64_t first_entry_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace storage::pkg::archive::internal
