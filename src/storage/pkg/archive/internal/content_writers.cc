/*
 * Hands files from the extracting thread to a few worker threads and keeps the error of the
 * earliest failed entry. Submit counts a file in and queues it, Run takes it out and writes it
 * unlocked, and Done counts it out, keeps its buffer for reuse and wakes those waiting for room or
 * for the end. The counts, the queue, the pending names and the first error are guarded by mu_,
 * which is not held during file output.
 */
#include "storage/pkg/archive/internal/content_writers.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

namespace storage::pkg::archive::internal {

namespace {

// Uses pwrite because pieces of one large file share a descriptor, and a shared file position
// would mix their writes. After a short write both the data and the offset move on by what was
// written.
base::Result<> PWriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return base::Ok();
}

base::Result<> WritePiece(ContentWriters::File& f, const CreateOptions& opts) {
  ContentWriters::Large& l = *f.large;
  auto w = PWriteAll(l.fd.get(), std::string_view(f.data.get(), f.size), f.offset);
  if (!w.ok()) {
    // Returns without lowering `left`, so the remaining pieces do not bring the count to zero and
    // the file is not finished.
    l.failed = true;
    return w.error().Wrap("write " + l.path);
  }
  if (--l.left != 0 || l.failed) return base::Ok();
  // With an open descriptor the finishing steps need only the path, for messages. The content
  // passed is empty because the pieces have already written it.
  Target t{.dirfd = -1, .name = {}, .path = l.path};
  return CompleteRegularFile(t, l.hdr, std::move(l.fd), {}, opts);
}

base::Result<> Write(ContentWriters::File& f, const CreateOptions& opts) {
  if (f.large) return WritePiece(f, opts);
  Target t{.dirfd = f.dir->get(), .name = f.name, .path = f.path};
  if (f.hdr.typeflag == tar::kTypeSymlink) return CreateSymlink(f.extraction, t, f.hdr, opts);
  base::Fd fd = TRY(CreateRegularFile(t, f.hdr));
  return CompleteRegularFile(t, f.hdr, std::move(fd), std::string_view(f.data.get(), f.size), opts);
}

}  // namespace

ContentWriters::~ContentWriters() {
  {
    // Set under the lock so that a worker which has just found nothing to do cannot miss the
    // wake-up.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void ContentWriters::Submit(File file) {
  std::unique_lock lock(mu_);
  if (!started_) {
    started_ = true;
    for (int i = 0; i < limits_.threads; ++i) {
      try {
        threads_.emplace_back([this] { Run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads, or none: see below
      }
    }
  }
  if (threads_.empty()) {
    lock.unlock();
    auto r = Write(file, opts_);
    lock.lock();
    if (!r.ok() && !first_) {
      first_ = r.error();
      first_entry_ = file.entry;
    }
    return;
  }
  space_.wait(lock, [&] {
    // A file over the byte limit gets in only when nothing is in hand: with a limit of 64 MiB, one
    // of 80 MiB waits for zero files, then holds back later ones until it is done.
    return files_ == 0 || (bytes_ + file.size <= limits_.max_bytes && files_ < limits_.max_files);
  });
  bytes_ += file.size;
  ++files_;
  if (!file.rel.empty()) pending_.insert(file.rel);
  queue_.push_back(std::move(file));
  lock.unlock();
  work_.notify_one();
}

void ContentWriters::Buffer(File& file, size_t n) {
  // Picks the smallest class that holds n: 10000 bytes take class 2, 16384 bytes. The last class
  // is 1 MiB; a larger request gets exactly n bytes and is not pooled.
  size_t c = 0;
  while ((kMinBuffer << c) < n && c + 1 < free_.size()) ++c;
  file.cap = std::max(kMinBuffer << c, n);
  {
    std::lock_guard lock(mu_);
    if (file.cap == (kMinBuffer << c) && !free_[c].empty()) {
      file.data = std::move(free_[c].back());
      free_[c].pop_back();
      free_bytes_ -= file.cap;
      return;
    }
  }
  file.data = std::make_unique_for_overwrite<char[]>(file.cap);
}

bool ContentWriters::Failed() const {
  std::lock_guard lock(mu_);
  return first_.has_value();
}

bool ContentWriters::Pending(std::string_view rel) const {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return false;
  // For "a/b/c" this looks up "a" and "a/b"; the whole path is looked up after the loop.
  for (size_t i = rel.find('/'); i != std::string_view::npos; i = rel.find('/', i + 1)) {
    if (pending_.contains(rel.substr(0, i))) return true;
  }
  return pending_.contains(rel);
}

bool ContentWriters::PendingBelow(std::string_view rel) const {
  std::lock_guard lock(mu_);
  if (rel == ".") return !pending_.empty();
  for (const auto& p : pending_) {
    // The slash test keeps "ab" from counting as below "a".
    if (p.size() > rel.size() && p.starts_with(rel) && p[rel.size()] == '/') return true;
  }
  return false;
}

base::Result<> ContentWriters::Wait() {
  std::unique_lock lock(mu_);
  space_.wait(lock, [&] { return files_ == 0; });
  if (first_) return *first_;
  return base::Ok();
}

void ContentWriters::Run() {
  for (;;) {
    std::unique_lock lock(mu_);
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // An empty queue here means stop_ is set; queued files are thus still taken before the thread
    // ends.
    if (queue_.empty()) return;
    File f = std::move(queue_.front());
    queue_.pop_front();
    // A later entry than one that failed: extraction stopped before it.
    bool skip = first_ && f.entry > first_entry_;
    lock.unlock();
    base::Result<> r = skip ? base::Ok() : Write(f, opts_);
    // Let go before Done counts the file out, so that once Wait returns no worker still holds the
    // directory or the large file open.
    f.dir.reset();
    f.large.reset();
    Done(f, std::move(r));
  }
}

void ContentWriters::Done(File& file, base::Result<> r) {
  {
    std::lock_guard lock(mu_);
    size_t c = 0;
    while ((kMinBuffer << c) < file.cap && c + 1 < free_.size()) ++c;
    if (file.data && file.cap == (kMinBuffer << c) && free_bytes_ + file.cap <= limits_.max_bytes) {
      free_[c].push_back(std::move(file.data));
      free_bytes_ += file.cap;
    }
    bytes_ -= file.size;
    --files_;
    if (!file.rel.empty()) pending_.erase(file.rel);
    // Workers finish in any order: if entry 7 fails and then entry 5 does, entry 5 replaces it.
    if (!r.ok() && (!first_ || file.entry < first_entry_)) {
      first_ = r.error();
      first_entry_ = file.entry;
    }
  }
  // Submit and Wait sleep on the same condition with different tests, so waking a single waiter
  // could pick the wrong one.
  space_.notify_all();
}

}  // namespace storage::pkg::archive::internal
