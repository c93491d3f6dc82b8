// The content operations of the layer catalogue: applying a layer tar while
// recording its header record, and giving the identical tar back.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "storage/errors.h"
#include "storage/internal/layer_store.h"
#include "storage/internal/path.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/pkg/tarsplit/assemble.h"
#include "storage/pkg/tarsplit/disassemble.h"
#include "storage/pkg/tarsplit/packer.h"

namespace storage::internal {
namespace {

namespace tarsplit = pkg::tarsplit;
using pkg::archive::Compression;

// The first read spent on compression detection. Reads may come back short
// (a pipe, a network stream), so detection keeps reading until it has seen
// as many bytes as the longest magic needs.
constexpr size_t kDetectBuffer = 10240;
constexpr size_t kDetectAtLeast = 10;
// The splitter's output goes on in blocks of this size: each write to an
// apply child carries many entries, and the driver starts on them early.
constexpr size_t kOutputBlock = 128 * 1024;

// One stage of the apply pipeline: yields `prefix`, then the rest of `src`,
// through a ring of large blocks that a task of its own fills from `src`
// while the consumer works on earlier ones, so that reading, inflating,
// splitting and extracting run side by side. With `digest`, another task
// digests and counts every block once it is filled (SHA-256 costs about as
// much as extracting the bytes). A block is filled again only after the
// consumer and the digesting task are both done with it. With `whole`, the
// blocks hold that many bytes and go on only once full or at the source's
// end: for sources in this process, which give a few kilobytes per read. An
// outside source's bytes go on as they arrive. The source's error reaches
// the consumer after every byte read before it, and stays.
class StageReader final : public base::io::Reader, public base::io::BlockReader {
 public:
  static constexpr size_t kBlockSize = 1 << 20;
  StageReader(std::string prefix, base::io::Reader& src, bool digest, size_t whole = 0)
      : src_(src), digest_(digest), whole_(whole), block_size_(whole ? whole : kBlockSize) {
    if (!prefix.empty()) {
      Block& b = blocks_[0];
      b.cap = std::max(prefix.size(), block_size_);
      b.data = std::make_unique_for_overwrite<char[]>(b.cap);
      std::copy(prefix.begin(), prefix.end(), b.data.get());
      b.len = prefix.size();
      filled_ = 1;
      count_ = static_cast<int64_t>(prefix.size());
    }
    if (digest_) hasher_ = std::thread([this] { Hash(); });
    reader_ = std::thread([this] { Fill(); });
  }
  StageReader(const StageReader&) = delete;
  StageReader& operator=(const StageReader&) = delete;
  ~StageReader() override { Stop(); }

  base::Result<size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    if (!TRY(Next())) return size_t{0};
    size_t n = std::min(buf.size(), len_ - off_);
    std::copy_n(cur_ + off_, n, buf.data());
    off_ += n;
    return n;
  }

  // The rest of the consumer's block, lent until the next call.
  base::Result<std::string_view> ReadBlock() override {
    if (!TRY(Next())) return std::string_view();
    std::string_view rest(cur_ + off_, len_ - off_);
    off_ = len_;
    return rest;
  }

  // Stops the reading task after the read it is in and waits for it.
  // Nothing reads `src` afterwards; the digesting task goes on with what was
  // read.
  void StopReading() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      space_cv_.notify_all();
      data_cv_.notify_all();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Stops the tasks and waits for them: the reading task after the read it
  // is in, the digesting one once it has digested every filled block.
  void Stop() {
    StopReading();
    {
      std::lock_guard lock(mu_);
      stop_hashing_ = true;
      hash_cv_.notify_all();
    }
    if (hasher_.joinable()) hasher_.join();
  }

  // The digest of every byte that passed (the stream was read to its end).
  std::string Digest() {
    Stop();
    return sha_.Sum().String();
  }
  int64_t Count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  static constexpr size_t kBlocks = 8;
  struct Block {
    std::unique_ptr<char[]> data;  // allocated on first use, never cleared
    size_t cap = 0;
    size_t len = 0;
  };

  // Makes sure the consumer's block has bytes left, giving up a block read
  // to its end for the next one; false at the end of the stream.
  base::Result<bool> Next() {
    while (off_ == len_) {
      std::unique_lock lock(mu_);
      if (holding_) {
        holding_ = false;
        ++consumed_;
        WakeFiller();
      }
      data_cv_.wait(lock, [&] { return filled_ > consumed_ || done_ || stop_; });
      if (filled_ == consumed_) {
        if (error_) return *error_;
        if (!done_) return base::Error::From(base::io::ErrClosedPipe);
        return false;
      }
      const Block& b = blocks_[consumed_ % kBlocks];
      cur_ = b.data.get();
      len_ = b.len;
      off_ = 0;
      holding_ = true;
    }
    return true;
  }

  // Whether the block of the next fill may be overwritten (under mu_).
  bool NextFree() const { return Free() > 0; }
  // Blocks that may be filled (under mu_): neither the consumer nor the
  // digesting task still needs them.
  size_t Free() const {
    const uint64_t done = digest_ ? std::min(consumed_, hashed_) : consumed_;
    return kBlocks - static_cast<size_t>(filled_ - done);
  }
  void WakeFiller() {
    if (filler_waiting_ && Free() >= kBlocks / 2) space_cv_.notify_one();
  }

  // Fills one block from the source; false once the source is done.
  bool FillOne() {
    uint64_t seq;
    {
      std::unique_lock lock(mu_);
      if (!NextFree() && !stop_) {
        // Once the ring is full, refill it only when half of it is free:
        // fewer, longer turns for both sides.
        filler_waiting_ = true;
        space_cv_.wait(lock, [&] { return Free() >= kBlocks / 2 || stop_; });
        filler_waiting_ = false;
      }
      if (stop_ || done_) return false;
      seq = filled_;
    }
    Block& b = blocks_[seq % kBlocks];
    if (!b.data) {
      b.cap = block_size_;
      b.data = std::make_unique_for_overwrite<char[]>(b.cap);
    }
    size_t got = 0;
    base::Result<size_t> n = size_t{0};
    for (;;) {
      n = src_.Read(std::span<char>(b.data.get() + got, b.cap - got));
      if (!n.ok() || *n == 0) break;
      got += *n;
      if (whole_ == 0 || got == b.cap || Stopping()) break;
    }
    std::lock_guard lock(mu_);
    if (got > 0) {
      b.len = got;
      ++filled_;
      count_ += static_cast<int64_t>(got);
      data_cv_.notify_one();
      if (digest_) hash_cv_.notify_one();
    }
    if (!n.ok() || *n == 0) {
      // After the bytes read before it.
      if (!n.ok()) error_ = n.error();
      done_ = true;
      data_cv_.notify_all();
      if (digest_) hash_cv_.notify_one();
      return false;
    }
    return true;
  }

  bool Stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void Fill() {
    while (FillOne()) {
    }
  }

  void Hash() {
    std::unique_lock lock(mu_);
    for (;;) {
      // It ends by itself once the source has, so that stopping need not
      // wake it.
      hash_cv_.wait(lock, [&] { return hashed_ < filled_ || done_ || stop_hashing_; });
      if (hashed_ == filled_) return;  // nothing left, and no more to come
      const Block& b = blocks_[hashed_ % kBlocks];
      lock.unlock();
      sha_.Update(std::string_view(b.data.get(), b.len));
      lock.lock();
      ++hashed_;
      WakeFiller();
    }
  }

  base::io::Reader& src_;
  const bool digest_;
  const size_t whole_;
  const size_t block_size_;
  std::array<Block, kBlocks> blocks_;
  // The consumer's block: its bytes, how far it has read them, and whether
  // it still holds the block.
  const char* cur_ = nullptr;
  size_t off_ = 0, len_ = 0;
  bool holding_ = false;
  base::digest::Digester sha_;
  std::mutex mu_;
  // Each task waits on its own: the consumer for data, the reading task for
  // a free block, the digesting one for a filled block. A wake-up meant for
  // one never rouses the others.
  std::condition_variable data_cv_, space_cv_, hash_cv_;
  // Blocks filled, released by the consumer and digested, counted from 0.
  uint64_t filled_ = 0, consumed_ = 0, hashed_ = 0;
  int64_t count_ = 0;
  bool done_ = false;  // the source ended or failed
  std::optional<base::Error> error_;
  bool stop_ = false, stop_hashing_ = false;
  bool filler_waiting_ = false;
  std::thread reader_, hasher_;
};

// Gzip into memory, level 1 (the default level if 1 cannot be set).
class GzipStringWriter final : public base::io::Writer {
 public:
  GzipStringWriter() {
    int r = deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (r != Z_OK) r = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                                    Z_DEFAULT_STRATEGY);
    ok_ = r == Z_OK;
  }
  GzipStringWriter(const GzipStringWriter&) = delete;
  GzipStringWriter& operator=(const GzipStringWriter&) = delete;
  ~GzipStringWriter() override {
    if (ok_) deflateEnd(&z_);
  }
  base::Result<size_t> Write(std::string_view data) override {
    TRY(Deflate(data, Z_NO_FLUSH));
    return data.size();
  }
  // Ends the gzip stream and hands out the compressed bytes.
  base::Result<std::string> Finish() {
    TRY(Deflate({}, Z_FINISH));
    return std::move(out_);
  }

 private:
  base::Result<> Deflate(std::string_view data, int flush) {
    if (!ok_) return base::Error::New("gzip: cannot initialise the compressor");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    std::array<char, 16384> chunk;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      z_.avail_out = chunk.size();
      int r = deflate(&z_, flush);
      if (r == Z_STREAM_ERROR) return base::Error::New("gzip: compressor failed");
      out_.append(chunk.data(), chunk.size() - z_.avail_out);
      if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return base::Ok();
  }

  z_stream z_{};
  bool ok_ = false;
  std::string out_;
};

// The whole content of a gzip file (concatenated members included). It is
// read before a rebuild gives its first byte, so it inflates straight into
// its result, sized by the last member's length field. That is a hint only
// (the length modulo 2^32, of one member, and possibly damaged): past 64
// times the input, the result grows as it fills instead.
base::Result<std::string> Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return base::Error::New("gzip: cannot initialise");
  size_t hint = 0;
  if (in.size() >= 4) {
    for (size_t i = in.size(); i-- > in.size() - 4;) hint = hint << 8 | static_cast<uint8_t>(in[i]);
  }
  std::string out(std::min(hint, in.size() * 64) + 1, '\0');
  size_t made = 0;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  for (;;) {
    if (made == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + made);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - made, UINT_MAX));
    const uInt room = z.avail_out;
    r = inflate(&z, Z_NO_FLUSH);
    made += room - z.avail_out;
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (r == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      return base::Error::From(base::io::ErrUnexpectedEOF);
    }
    if (r != Z_OK && r != Z_BUF_ERROR) {
      inflateEnd(&z);
      return base::Error::From(r == Z_DATA_ERROR ? pkg::archive::ErrGzipData
                                                 : pkg::archive::ErrGzipHeader);
    }
  }
  inflateEnd(&z);
  out.resize(made);
  return out;
}

// Adapts a driver's file getter to the rebuild's.
class GetterAdapter final : public tarsplit::FileGetter {
 public:
  explicit GetterAdapter(drivers::FileGetCloser& g) : g_(g) {}
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& name) override {
    return g_.Get(name);
  }

 private:
  drivers::FileGetCloser& g_;
};

// The rebuilt tar; closing it closes the rebuild, then the getter.
class RebuiltStream final : public base::io::ReadCloser {
 public:
  RebuiltStream(std::string record, std::unique_ptr<drivers::FileGetCloser> getter)
      : record_(std::move(record)), getter_(std::move(getter)), adapter_(*getter_) {
    inner_ = tarsplit::NewOutputTarStream(
        adapter_, std::make_unique<tarsplit::JsonUnpacker>(record_));
  }
  ~RebuiltStream() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Result<> Close() override {
    if (closed_) return base::Ok();
    closed_ = true;
    auto inner = inner_->Close();
    auto getter = getter_->Close();
    if (!getter) return getter;
    return inner;
  }

 private:
  std::string record_;
  std::unique_ptr<drivers::FileGetCloser> getter_;
  GetterAdapter adapter_;
  std::unique_ptr<base::io::ReadCloser> inner_;
  bool closed_ = false;
};

// A stream compressed by a task as it is read. The task copies the source
// into a compressor over a pipe; closing the read end early makes its next
// write fail, which ends it.
class CompressedStream final : public base::io::ReadCloser {
 public:
  static base::Result<std::unique_ptr<base::io::ReadCloser>> Start(
      std::unique_ptr<base::io::ReadCloser> src, Compression c) {
    auto [r, w] = base::io::NewPipe();
    auto comp = pkg::archive::CompressStream(*w, c);
    if (!comp) {
      (void)src->Close();
      (void)r->Close();
      (void)w->Close();
      return comp.error();
    }
    return std::unique_ptr<base::io::ReadCloser>(new CompressedStream(
        std::move(src), std::move(*comp), std::move(r), std::move(w)));
  }
  ~CompressedStream() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  base::Result<> Close() override {
    if (!task_.joinable()) return base::Ok();
    auto r = r_->Close();
    task_.join();
    return r;
  }

 private:
  CompressedStream(std::unique_ptr<base::io::ReadCloser> src,
                   std::unique_ptr<base::io::WriteCloser> comp,
                   std::unique_ptr<base::io::PipeReader> r, std::unique_ptr<base::io::PipeWriter> w)
      : src_(std::move(src)), comp_(std::move(comp)), r_(std::move(r)), w_(std::move(w)) {
    task_ = std::thread([this] { Run(); });
  }
  void Run() {
    auto copied = base::io::Copy(*comp_, *src_);
    auto src_closed = src_->Close();
    auto comp_closed = comp_->Close();
    if (!copied) {
      w_->CloseWithError(copied.error());
    } else if (!comp_closed) {
      w_->CloseWithError(comp_closed.error());
    } else if (!src_closed) {
      w_->CloseWithError(src_closed.error());
    } else {
      (void)w_->Close();
    }
  }

  std::unique_ptr<base::io::ReadCloser> src_;
  std::unique_ptr<base::io::WriteCloser> comp_;
  std::unique_ptr<base::io::PipeReader> r_;
  std::unique_ptr<base::io::PipeWriter> w_;
  std::thread task_;
};

}  // namespace

// Reads files of a layer mounted through the catalogue; closing unmounts.
class SimpleGetCloser final : public drivers::FileGetCloser {
 public:
  SimpleGetCloser(layerStore& r, std::string path, std::string id, base::Fd root)
      : r_(r), path_(std::move(path)), id_(std::move(id)), root_(std::move(root)) {}
  base::Result<std::unique_ptr<base::io::ReadCloser>> Get(const std::string& path) override {
    base::Fd fd = TRY(base::OpenInRoot(root_.get(), path, O_RDONLY));
    return std::unique_ptr<base::io::ReadCloser>(
        std::make_unique<base::io::FdReader>(fd.Release(), /*own=*/true));
  }
  base::Result<> Close() override {
    root_.Reset();
    return r_.LateUnmount(id_);
  }
  // Lets the layer go without unmounting it, for a caller that unmounts.
  void Release() { root_.Reset(); }

 private:
  layerStore& r_;
  std::string path_;
  std::string id_;
  base::Fd root_;
};

base::Result<> layerStore::LateUnmount(const std::string& id) {
  // The stream is closed after the operation that made it released the
  // lock; take it again and catch up with other processes first, so that
  // this save does not overwrite what they wrote meanwhile.
  Lock();
  auto modified = Modified();
  if (!modified || *modified) {
    if (auto r = Load(); !r) {
      base::log::Debugf("reloading the layer catalogue before an unmount: {}",
                        r.error().Message());
    }
  }
  auto r = Unmount(id);
  Unlock();
  return r;
}

base::Result<std::pair<std::string, Layer*>> layerStore::ChooseLayers(const std::string& from,
                                                                      const std::string& to) {
  Layer* layer = TRY(FindOrFail(to));
  std::string from_id = from;
  if (from_id.empty()) {
    from_id = layer->Parent;
  } else if (Layer* f = Find(from_id); f != nullptr) {
    from_id = f->ID;
  } else if (Layer* p = Find(layer->Parent); p != nullptr) {
    from_id = p->ID;
  }
  return std::pair{from_id, layer};
}

base::Result<std::vector<pkg::archive::Change>> layerStore::Changes(const std::string& from,
                                                                    const std::string& to) {
  auto [from_id, layer] = TRY(ChooseLayers(from, to));
  return driver_.Changes(layer->ID, from_id);
}

base::Result<int64_t> layerStore::DiffSize(const std::string& from, const std::string& to) {
  auto [from_id, layer] = TRY(ChooseLayers(from, to));
  return driver_.DiffSize(layer->ID, from_id);
}

base::Result<int64_t> layerStore::ApplyDiff(const std::string& to, base::io::Reader& diff) {
  TRY(CheckWritable("not allowed to modify layer contents at {}", LayersPath()));
  Layer* layer = TRY(FindOrFail(to));

  std::string head(kDetectBuffer, '\0');
  size_t got = 0;
  while (got < kDetectAtLeast) {
    size_t n = TRY(diff.Read(std::span(head).subspan(got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  const Compression compression = pkg::archive::DetectCompression(head);

  // The pipeline: the source read (and digested) ahead; for compressed
  // layers, inflating in a task of its own (the decompressed bytes digested
  // beside it); the splitter and its record in another; the driver reading
  // the splitter's output in large blocks. A plain stream is its own
  // uncompressed form: one digest serves both.
  StageReader compressed(std::move(head), diff, /*digest=*/true);
  // Gzip inflates straight from the ring's blocks.
  std::unique_ptr<base::io::ReadCloser> decompressed;
  if (compression == pkg::archive::Gzip) {
    decompressed = TRY(pkg::archive::NewGzipReader(compressed));
  } else {
    decompressed = TRY(pkg::archive::DecompressStream(compressed));
  }
  std::optional<StageReader> uncompressed;
  base::io::Reader* plain = decompressed.get();
  if (compression != pkg::archive::Uncompressed) {
    uncompressed.emplace(std::string(), *decompressed, /*digest=*/true, StageReader::kBlockSize);
    plain = &*uncompressed;
  }
  GzipStringWriter gz;
  tarsplit::JsonPacker packer(gz);
  auto split = tarsplit::NewInputTarStream(*plain, packer);
  std::optional<StageReader> output;
  output.emplace(std::string(), *split, /*digest=*/false, kOutputBlock);

  auto size = driver_.ApplyDiff(layer->ID, layer->Parent, *output);
  if (size) {
    // The record is complete only once the stream was read to its end.
    if (auto rest = base::io::Drain(*output); !rest) size = rest.error();
  }
  // Every task stops reading, each before what it reads goes away. The
  // digests may still be catching up (a large file near the end goes
  // through the driver faster than it digests): the record is written
  // meanwhile.
  output.reset();
  if (uncompressed) uncompressed->StopReading();
  (void)decompressed->Close();
  compressed.StopReading();
  if (!size) return size.error();

  std::string record = TRY(gz.Finish());
  TRY(pkg::system::MkdirAll(layerdir_, 0700));
  TRY(pkg::ioutils::AtomicWriteFile(TarSplitPath(layer->ID), record, 0600));

  std::string cdigest = compressed.Digest();
  const int64_t csize = compressed.Count();
  std::string udigest = uncompressed ? uncompressed->Digest() : cdigest;
  const int64_t usize = uncompressed ? uncompressed->Count() : csize;
  auto move_id = [&](auto& m, const std::string& old_digest, const std::string& new_digest) {
    if (!old_digest.empty()) {
      auto it = m.find(old_digest);
      if (it != m.end()) {
        std::erase(it->second, layer->ID);
        if (it->second.empty()) m.erase(it);
      }
    }
    m[new_digest].push_back(layer->ID);
  };
  Index();
  move_id(bycompressedsum_, layer->CompressedDigest, cdigest);
  move_id(byuncompressedsum_, layer->UncompressedDigest, udigest);
  layer->CompressedDigest = std::move(cdigest);
  layer->CompressedSize = csize;
  layer->UncompressedDigest = std::move(udigest);
  layer->UncompressedSize = usize;
  layer->CompressionType = compression;
  Changed(layer);
  TRY(Save());
  return *size;
}

base::Result<std::unique_ptr<base::io::ReadCloser>> layerStore::Rebuild(Layer* layer,
                                                                        bool* have_record) {
  *have_record = false;
  auto file = base::ReadFile(TarSplitPath(layer->ID));
  if (!file) {
    if (file.error().IsNotExist()) return std::unique_ptr<base::io::ReadCloser>();
    return file.error();
  }
  *have_record = true;

  // The record inflates in a task while the layer's files are made
  // reachable (a mount saves the catalogue, with its flushes). A record
  // that does not inflate is the error, as if nothing had been mounted:
  // what was made reachable for it is released again.
  base::Result<std::string> record = base::Error::New("not inflated");
  std::thread inflating([&] { record = Gunzip(*file); });
  auto getter = [&]() -> base::Result<std::unique_ptr<drivers::FileGetCloser>> {
    if (auto* dg = dynamic_cast<drivers::DiffGetterDriver*>(&driver_); dg != nullptr) {
      return dg->DiffGetter(layer->ID);
    }
    const std::string id = layer->ID;
    std::string mountpoint = TRY(Mount(id, ""));
    auto root = base::Open(mountpoint, O_PATH | O_DIRECTORY);
    if (!root) {
      (void)Unmount(id);
      return root.error();
    }
    return std::unique_ptr<drivers::FileGetCloser>(
        std::make_unique<SimpleGetCloser>(*this, mountpoint, id, std::move(*root)));
  }();
  inflating.join();
  if (!record) {
    if (getter) {
      if (auto* simple = dynamic_cast<SimpleGetCloser*>(getter->get()); simple != nullptr) {
        // Its own close would take the lock this operation holds.
        simple->Release();
        (void)Unmount(layer->ID);
      } else {
        (void)(*getter)->Close();
      }
    }
    return record.error();
  }
  if (!getter) return getter.error();
  return std::unique_ptr<base::io::ReadCloser>(
      std::make_unique<RebuiltStream>(std::move(*record), std::move(*getter)));
}

base::Result<std::unique_ptr<base::io::ReadCloser>> layerStore::Diff(const std::string& from,
                                                                     const std::string& to,
                                                                     const DiffOptions* options) {
  auto [from_id, layer] = TRY(ChooseLayers(from, to));
  const Compression compression =
      options != nullptr && options->Compression ? *options->Compression : layer->CompressionType;

  std::unique_ptr<base::io::ReadCloser> stream;
  if (from_id == layer->Parent) {
    bool have_record = false;
    stream = TRY(Rebuild(layer, &have_record));
  }
  if (!stream) stream = TRY(driver_.Diff(layer->ID, from_id));
  if (compression == pkg::archive::Uncompressed) return stream;
  return CompressedStream::Start(std::move(stream), compression);
}

}  // namespace storage::internal
