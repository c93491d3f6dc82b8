#include "storage/pkg/tarsplit/assemble.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <optional>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "storage/pkg/tarsplit/crc64.h"

namespace storage::pkg::tarsplit {
namespace {

// A file read whole ahead of the rebuild and checksummed by the task that
// read it, so that the rebuild itself only copies its bytes.
class SummedFile : public base::io::ReadCloser {
 public:
  // The checksum of every byte Read gives, when the file gave all it was
  // asked for; otherwise the rebuild sums what it copies.
  virtual std::optional<uint64_t> Sum() const = 0;
};

class OutputTarStream final : public base::io::ReadCloser {
 public:
  OutputTarStream(FileGetter& getter, std::unique_ptr<Unpacker> unpacker)
      : getter_(getter), unpacker_(std::move(unpacker)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return *failed_;
    if (buf.empty()) return size_t{0};
    auto r = ReadSome(buf);
    if (!r) {
      failed_ = r.error();
      file_.reset();
    }
    return r;
  }

  base::Result<> Close() override {
    done_ = true;
    if (!failed_) failed_ = base::Error::From(base::io::ErrClosedPipe);
    if (file_) {
      auto f = std::move(file_);
      return f->Close();
    }
    return base::Ok();
  }

 private:
  base::Result<size_t> ReadSome(std::span<char> buf) {
    for (;;) {
      if (!segment_.empty()) {
        size_t n = std::min(buf.size(), segment_.size());
        std::copy_n(segment_.data(), n, buf.data());
        segment_.remove_prefix(n);
        return n;
      }
      if (file_) return ReadFile(buf);
      if (done_) return size_t{0};
      auto next = TRY(unpacker_->Next());
      if (!next) {
        done_ = true;
        return size_t{0};
      }
      entry_ = std::move(*next);
      if (entry_.type == EntryType::kSegment) {
        segment_ = entry_.payload ? std::string_view(*entry_.payload) : std::string_view{};
      } else if (entry_.size > 0) {
        file_ = TRY(getter_.Get(entry_.GetName()));
        auto* summed = dynamic_cast<SummedFile*>(file_.get());
        presum_ = summed != nullptr ? summed->Sum() : std::nullopt;
        left_ = entry_.size;
        crc_.Reset();
        region_ = 0;
        region_left_ = entry_.sparse.empty() ? 0 : entry_.sparse[0].length;
        file_pos_ = 0;
      }
    }
  }

  base::Result<size_t> ReadFile(std::span<char> buf) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    size_t n = entry_.sparse.empty() ? TRY(file_->Read(buf.first(want)))
                                     : TRY(ReadRegions(buf.first(want)));
    if (n == 0) return base::Error::From(base::io::ErrUnexpectedEOF);
    if (!presum_) crc_.Update(std::string_view(buf.data(), n));
    left_ -= static_cast<int64_t>(n);
    if (left_ == 0) {
      auto f = std::move(file_);
      TRY(f->Close());
      const std::string sum = presum_ ? Crc64Bytes(*presum_) : crc_.SumBytes();
      if (!entry_.payload || *entry_.payload != sum) {
        return base::Error::Format("file integrity checksum failed for {}",
                                   base::Quote(entry_.GetName()));
      }
    }
    return n;
  }

  // The next bytes of a sparse file's regions, as the member stores them.
  base::Result<size_t> ReadRegions(std::span<char> buf) {
    while (region_left_ == 0) {
      if (++region_ >= entry_.sparse.size()) return size_t{0};
      region_left_ = entry_.sparse[region_].length;
    }
    const tar::SparseEntry& r = entry_.sparse[region_];
    const int64_t at = r.offset + (r.length - region_left_);
    buf = buf.first(static_cast<size_t>(std::min<int64_t>(region_left_, buf.size())));
    size_t n;
    if (auto* f = dynamic_cast<base::io::FdReader*>(file_.get()); f != nullptr) {
      ssize_t got = ::pread(f->fd(), buf.data(), buf.size(), at);
      if (got < 0) return base::Error::FromErrno(fmt::format("read {}", entry_.GetName()));
      n = static_cast<size_t>(got);
    } else {
      // A stream without positions: read through the hole before the region.
      while (file_pos_ < at) {
        std::array<char, 32 * 1024> skip;
        size_t k = TRY(file_->Read(std::span<char>(skip.data(),
                                                   std::min<int64_t>(at - file_pos_, skip.size()))));
        if (k == 0) return size_t{0};
        file_pos_ += static_cast<int64_t>(k);
      }
      n = TRY(file_->Read(buf));
    }
    region_left_ -= static_cast<int64_t>(n);
    file_pos_ = at + static_cast<int64_t>(n);
    return n;
  }

  FileGetter& getter_;
  std::unique_ptr<Unpacker> unpacker_;
  Entry entry_;
  std::string_view segment_;  // the rest of entry_'s payload
  std::unique_ptr<base::io::ReadCloser> file_;
  int64_t left_ = 0;
  // Sparse files: the region being copied, its bytes still to copy, and
  // how far a stream without positions has been read.
  size_t region_ = 0;
  int64_t region_left_ = 0;
  int64_t file_pos_ = 0;
  Crc64 crc_;
  std::optional<uint64_t> presum_;  // file_'s checksum, taken ahead
  bool done_ = false;
  std::optional<base::Error> failed_;
};

// Works ahead of a rebuild: one task decodes the entries and a few others
// open the files of the members with content and read the small ones into
// memory, so that the rebuild itself only copies and checks while the next
// files are being read. What the tasks meet (an entry that does not
// decode, a file that cannot be opened or read) reaches the rebuild at the
// member where it happened, as if it had met it itself.
class Prefetcher {
 public:
  Prefetcher(std::unique_ptr<Unpacker> entries, FileGetter& getter)
      : entries_(std::move(entries)), getter_(getter) {
    decoder_ = std::thread([this] { Decode(); });
    for (auto& r : readers_) r = std::thread([this] { ReadFiles(); });
  }
  Prefetcher(const Prefetcher&) = delete;
  Prefetcher& operator=(const Prefetcher&) = delete;
  ~Prefetcher() { Stop(); }

  // Stops the tasks and closes the files they had opened ahead.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      work_cv_.notify_all();
      ready_cv_.notify_all();
      space_cv_.notify_all();
    }
    if (decoder_.joinable()) decoder_.join();
    for (auto& r : readers_) {
      if (r.joinable()) r.join();
    }
    for (auto* q : {&queue_, &taken_}) {
      for (auto& item : *q) {
        if (item->file && item->file->ok()) (void)(**item->file)->Close();
      }
      q->clear();
    }
    if (file_ && file_->ok()) (void)(**file_)->Close();
    file_.reset();
  }

  // The next entry, in order; its file, when it has content, is what Get
  // returns next.
  base::Result<std::optional<Entry>> Next() {
    if (taken_.empty()) {
      // Take every ready item at the front at once: one wait per batch.
      std::unique_lock lock(mu_);
      ready_cv_.wait(lock, [&] {
        return (!queue_.empty() && queue_.front()->ready) || (queue_.empty() && decoded_) ||
               stop_;
      });
      size_t freed = 0;
      while (!queue_.empty() && queue_.front()->ready) {
        freed += queue_.front()->bytes;
        taken_.push_back(std::move(queue_.front()));
        queue_.pop_front();
        ++popped_;
      }
      held_ -= freed;
      if (!taken_.empty()) space_cv_.notify_one();
      if (taken_.empty()) return base::Error::From(base::io::ErrClosedPipe);
    }
    std::unique_ptr<Item> item = std::move(taken_.front());
    taken_.pop_front();
    file_ = std::move(item->file);
    if (file_) file_name_ = (**item->entry).GetName();
    return std::move(item->entry);
  }

  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) {
    if (!file_ || name != file_name_) {
      return base::Error::Format("Internal error: no file read ahead for {}", base::Quote(name));
    }
    auto f = std::move(*file_);
    file_.reset();
    return f;
  }

 private:
  // Files up to this size are read ahead whole; larger ones (and files
  // with holes) are opened ahead and read by the rebuild.
  static constexpr int64_t kInlineFile = 4 << 20;
  // How far ahead the tasks may get.
  static constexpr size_t kMaxBytes = 32 << 20;
  static constexpr size_t kMaxItems = 2048;
  static constexpr size_t kReaders = 3;
  // Hand-overs go in batches: each costs a lock and a wake-up.
  static constexpr size_t kBatch = 64, kClaim = 32;
  static constexpr size_t kBatchBytes = 4 << 20;
  // Buffers for files read ahead come in powers of two from 4 KiB and are
  // used again, so that reading does not fault in fresh memory per file.
  static constexpr int kMinClass = 12, kMaxClass = 22;

  struct Buffer {
    std::unique_ptr<char[]> data;
    int cls = 0;
  };

  struct Item {
    base::Result<std::optional<Entry>> entry = std::optional<Entry>();
    std::optional<base::Result<std::unique_ptr<base::io::ReadCloser>>> file;
    size_t bytes = 0;  // the buffer it will hold
    bool needs_file = false, ready = false;
  };

  // A file read ahead: its bytes, then what its next read and its close
  // reported. Gives its buffer back when it goes.
  class ReadAhead final : public SummedFile {
   public:
    ReadAhead(Prefetcher& p, Buffer buf, size_t len, std::optional<base::Error> read_error,
              base::Result<> closed, std::optional<uint64_t> sum)
        : p_(p), buf_(std::move(buf)), len_(len), read_error_(std::move(read_error)),
          closed_(std::move(closed)), sum_(sum) {}
    std::optional<uint64_t> Sum() const override { return sum_; }
    ~ReadAhead() override { p_.GiveBack(std::move(buf_)); }
    base::Result<size_t> Read(std::span<char> buf) override {
      if (off_ == len_) {
        if (read_error_) return *read_error_;
        return size_t{0};
      }
      size_t n = std::min(buf.size(), len_ - off_);
      std::memcpy(buf.data(), buf_.data.get() + off_, n);
      off_ += n;
      return n;
    }
    base::Result<> Close() override { return closed_; }

   private:
    Prefetcher& p_;
    Buffer buf_;
    size_t len_, off_ = 0;
    std::optional<base::Error> read_error_;
    base::Result<> closed_;
    std::optional<uint64_t> sum_;
  };

  static int ClassOf(int64_t size) {
    int c = kMinClass;
    while ((int64_t{1} << c) < size) ++c;
    return c;
  }

  Buffer TakeBuffer(int cls) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[cls - kMinClass];
      if (!free.empty()) {
        Buffer b = std::move(free.back());
        free.pop_back();
        return b;
      }
    }
    return Buffer{std::make_unique_for_overwrite<char[]>(size_t{1} << cls), cls};
  }

  void GiveBack(Buffer b) {
    if (!b.data) return;
    std::lock_guard lock(mu_);
    free_[b.cls - kMinClass].push_back(std::move(b));
  }

  void Decode() {
    std::vector<std::unique_ptr<Item>> batch;
    size_t batch_bytes = 0;
    bool last = false;
    while (!last) {
      {
        std::unique_lock lock(mu_);
        space_cv_.wait(lock, [&] { return stop_ || (held_ < kMaxBytes && queue_.size() < kMaxItems); });
        if (stop_) break;
      }
      // Decode a batch, then hand it over with one lock.
      while (!last && batch.size() < kBatch && batch_bytes < kBatchBytes) {
        auto item = std::make_unique<Item>();
        item->entry = entries_->Next();
        last = !item->entry.ok() || !*item->entry;
        if (!last && (**item->entry).type == EntryType::kFile && (**item->entry).size > 0) {
          const Entry& e = **item->entry;
          item->needs_file = true;
          if (e.sparse.empty() && e.size <= kInlineFile) item->bytes = size_t{1} << ClassOf(e.size);
        }
        item->ready = !item->needs_file;
        batch_bytes += item->bytes;
        batch.push_back(std::move(item));
      }
      std::lock_guard lock(mu_);
      bool files = false;
      for (auto& item : batch) {
        files = files || item->needs_file;
        queue_.push_back(std::move(item));
      }
      held_ += batch_bytes;
      batch.clear();
      batch_bytes = 0;
      if (files) work_cv_.notify_all();
      ready_cv_.notify_one();
    }
    std::lock_guard lock(mu_);
    decoded_ = true;
    work_cv_.notify_all();
    ready_cv_.notify_one();
  }

  void ReadFiles() {
    std::vector<Item*> mine;
    for (;;) {
      mine.clear();
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] {
          if (stop_) return true;
          // Items are claimed in order; those before the cursor are taken
          // or need no file. A batch stops at a size, so that the other
          // readers get work too.
          claim_ = std::max(claim_, popped_);
          size_t bytes = 0;
          while (claim_ < popped_ + queue_.size() && mine.size() < kClaim &&
                 bytes < kBatchBytes / kReaders) {
            Item* i = queue_[claim_ - popped_].get();
            ++claim_;
            if (i->needs_file) {
              mine.push_back(i);
              bytes += i->bytes;
            }
          }
          return !mine.empty() || decoded_;
        });
        if (stop_ || mine.empty()) return;
      }
      // The items stay in the queue until they are ready: the rebuild
      // takes only ready items, and Stop clears the queue after the join.
      for (Item* item : mine) Fetch(*item);
      std::lock_guard lock(mu_);
      for (Item* item : mine) item->ready = true;
      ready_cv_.notify_one();
    }
  }

  void Fetch(Item& item) {
    const Entry& e = **item.entry;
    auto f = getter_.Get(e.GetName());
    if (f.ok() && item.bytes > 0) {
      Buffer buf = TakeBuffer(ClassOf(e.size));
      const size_t want = static_cast<size_t>(e.size);
      size_t got = 0;
      std::optional<base::Error> read_error;
      while (got < want) {
        auto n = (*f)->Read(std::span<char>(buf.data.get() + got, want - got));
        if (!n.ok()) {
          read_error = n.error();
          break;
        }
        if (*n == 0) break;
        got += *n;
      }
      auto closed = (*f)->Close();
      std::optional<uint64_t> sum;
      if (got == want && !read_error) sum = Crc64Iso(std::string_view(buf.data.get(), got));
      f = std::unique_ptr<base::io::ReadCloser>(std::make_unique<ReadAhead>(
          *this, std::move(buf), got, std::move(read_error), std::move(closed), sum));
    }
    item.file = std::move(f);
  }

  std::unique_ptr<Unpacker> entries_;  // the decoding task's alone
  FileGetter& getter_;
  std::mutex mu_;
  // Readers wait for files to read, the rebuild for ready items, the
  // decoding task for room.
  std::condition_variable work_cv_, ready_cv_, space_cv_;
  std::deque<std::unique_ptr<Item>> queue_;
  size_t held_ = 0;  // buffer bytes of the items in the queue
  // Items taken by the rebuild so far, and the first item no reader has
  // looked at, both counted from the first item.
  uint64_t popped_ = 0, claim_ = 0;
  bool stop_ = false;
  bool decoded_ = false;  // the decoding task has ended
  std::array<std::vector<Buffer>, kMaxClass - kMinClass + 1> free_;
  std::thread decoder_;
  std::array<std::thread, kReaders> readers_;
  // The rebuild's side: items taken from the queue, and the file of the
  // entry it took last.
  std::deque<std::unique_ptr<Item>> taken_;
  std::optional<base::Result<std::unique_ptr<base::io::ReadCloser>>> file_;
  std::string file_name_;
};

// The rebuild over a Prefetcher.
class PrefetchedStream final : public base::io::ReadCloser {
 public:
  PrefetchedStream(FileGetter& getter, std::unique_ptr<Unpacker> unpacker)
      : prefetch_(std::move(unpacker), getter),
        files_(prefetch_),
        inner_(files_, std::make_unique<Entries>(prefetch_)) {}

  base::Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }
  base::Result<> Close() override {
    auto r = inner_.Close();
    prefetch_.Stop();
    return r;
  }

 private:
  class Entries final : public Unpacker {
   public:
    explicit Entries(Prefetcher& p) : p_(p) {}
    base::Result<std::optional<Entry>> Next() override { return p_.Next(); }

   private:
    Prefetcher& p_;
  };
  class Files final : public FileGetter {
   public:
    explicit Files(Prefetcher& p) : p_(p) {}
    base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
      return p_.Get(name);
    }

   private:
    Prefetcher& p_;
  };

  Prefetcher prefetch_;
  Files files_;
  OutputTarStream inner_;
};

}  // namespace

std::unique_ptr<base::io::ReadCloser> NewOutputTarStream(FileGetter& getter,
                                                         std::unique_ptr<Unpacker> unpacker) {
  return std::make_unique<PrefetchedStream>(getter, std::move(unpacker));
}

}  // namespace storage::pkg::tarsplit
