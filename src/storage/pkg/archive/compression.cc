#include "storage/pkg/archive/compression.h"

#include <bzlib.h>
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/log.h"
#include "storage/pkg/pools/pools.h"
#include "storage/pkg/tar/tar.h"

namespace storage::pkg::archive {

using base::Error;
using base::Ok;
using base::Result;

namespace {

constexpr size_t kBufSize = 32 * 1024;
// Uncompressed output goes out in larger pieces: every write into an
// in-memory pipe is a hand-over between two tasks, and at 32 KiB those
// hand-overs, not the file system, bound the speed of tar creation.
constexpr size_t kUncompressedBufSize = 128 * 1024;

struct Magic {
  Compression kind;
  std::string_view prefix;
};
constexpr std::array<Magic, 3> kMagics{{
    {Bzip2, std::string_view("\x42\x5A\x68", 3)},
    {Gzip, std::string_view("\x1F\x8B\x08", 3)},
    {Xz, std::string_view("\xFD\x37\x7A\x58\x5A\x00", 6)},
}};

Error Unsupported(Compression c) {
  return Error::Format("Unsupported compression format {}", Extension(c));
}

// ---- gzip decompression ----

// Reads gzip members, one after another, as one stream. Headers are parsed
// here (ISA-L sees raw deflate data) so that every optional header field is
// checked, and each member's CRC-32 and length trailer is verified.
class GzipReader final : public base::io::ReadCloser {
 public:
  explicit GzipReader(base::io::Reader& src)
      : src_(src),
        blocks_(dynamic_cast<base::io::BlockReader*>(&src)),
        in_(blocks_ != nullptr ? 0 : 128 * 1024),
        out_(64 * 1024),
        st_(std::make_unique<inflate_state>()) {}

  // Reads and checks the first member's header.
  Result<> Start() {
    auto r = ReadHeader();
    if (!r) return r.error();
    if (!*r) return Error::From(base::io::ErrUnexpectedEOF);
    return Ok();
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return *err_;
    auto r = ReadImpl(buf);
    if (!r) err_ = r.error();
    return r;
  }

  Result<> Close() override {
    in_.clear();
    in_.shrink_to_fit();
    out_.clear();
    out_.shrink_to_fit();
    st_.reset();
    err_ = Error::New("gzip: read after close");
    return Ok();
  }

 private:
  // Makes input available to ISA-L; false at the end of the source.
  // A lent block stays valid until the next call on the source, which
  // comes only once ISA-L has taken every byte of it.
  Result<bool> Fill() {
    if (st_->avail_in > 0) return true;
    if (eof_) return false;
    std::string_view got;
    if (blocks_ != nullptr) {
      if (lent_.empty()) lent_ = TRY(blocks_->ReadBlock());
      got = lent_.substr(0, UINT32_MAX);
      lent_.remove_prefix(got.size());
    } else {
      size_t n = TRY(src_.Read(std::span<char>(reinterpret_cast<char*>(in_.data()), in_.size())));
      got = std::string_view(reinterpret_cast<char*>(in_.data()), n);
    }
    if (got.empty()) {
      eof_ = true;
      return false;
    }
    // ISA-L only reads its input.
    st_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(got.data()));
    st_->avail_in = static_cast<uint32_t>(got.size());
    return true;
  }

  // One byte of input, or nullopt at the end of the source.
  Result<std::optional<uint8_t>> Byte() {
    if (!pushback_.empty()) {
      uint8_t b = pushback_.front();
      pushback_.erase(pushback_.begin());
      return std::optional<uint8_t>(b);
    }
    if (!TRY(Fill())) return std::optional<uint8_t>();
    uint8_t b = *st_->next_in++;
    st_->avail_in--;
    return std::optional<uint8_t>(b);
  }

  Result<uint8_t> NeedByte(uint32_t* crc) {
    auto b = TRY(Byte());
    if (!b) return Error::From(base::io::ErrUnexpectedEOF);
    if (crc) *crc = crc32_gzip_refl(*crc, &*b, 1);
    return *b;
  }

  // Parses a member header; false when the source ended before it.
  Result<bool> ReadHeader() {
    uint32_t crc = 0;
    auto first = TRY(Byte());
    if (!first) return false;
    crc = crc32_gzip_refl(crc, &*first, 1);
    uint8_t id2 = TRY(NeedByte(&crc));
    uint8_t cm = TRY(NeedByte(&crc));
    if (*first != 0x1f || id2 != 0x8b || cm != 8) return Error::From(ErrGzipHeader);
    uint8_t flg = TRY(NeedByte(&crc));
    if (flg & 0xe0) return Error::From(ErrGzipHeader);  // reserved bits
    for (int i = 0; i < 6; ++i) TRY(NeedByte(&crc));    // mtime, xfl, os
    if (flg & 0x04) {                                   // FEXTRA
      uint32_t xlen = TRY(NeedByte(&crc));
      xlen |= static_cast<uint32_t>(TRY(NeedByte(&crc))) << 8;
      for (uint32_t i = 0; i < xlen; ++i) TRY(NeedByte(&crc));
    }
    for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT
      if (flg & bit) {
        while (TRY(NeedByte(&crc)) != 0) {
        }
      }
    }
    if (flg & 0x02) {  // FHCRC: the low 16 bits of the header's CRC-32
      uint32_t want = TRY(NeedByte(nullptr));
      want |= static_cast<uint32_t>(TRY(NeedByte(nullptr))) << 8;
      if (want != (crc & 0xffff)) return Error::From(ErrGzipHeader);
    }
    // The trailer takes at least what ISA-L read ahead.
    if (!pushback_.empty()) return Error::New("Internal error: gzip read-ahead left over");
    // Keep the unread input across the reset.
    uint8_t* next = st_->next_in;
    uint32_t avail = st_->avail_in;
    isal_inflate_init(st_.get());
    st_->crc_flag = ISAL_GZIP_NO_HDR;
    st_->next_in = next;
    st_->avail_in = avail;
    return true;
  }

  Result<> ReadTrailer() {
    uint32_t crc = 0, size = 0;
    for (int i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(TRY(NeedByte(nullptr))) << (8 * i);
    for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(TRY(NeedByte(nullptr))) << (8 * i);
    if (crc != st_->crc || size != st_->total_out) return Error::From(ErrGzipChecksum);
    return Ok();
  }

  // Inflates into `dst`; returns the bytes made, 0 only at the end. The
  // bytes made before a fault go out first, the fault with the next call,
  // so that what a reader gets does not depend on the size of its reads.
  Result<size_t> Inflate(std::span<char> dst) {
    if (fault_) return *fault_;
    for (;;) {
      if (done_) return size_t{0};
      st_->next_out = reinterpret_cast<uint8_t*>(dst.data());
      st_->avail_out = static_cast<uint32_t>(std::min<size_t>(dst.size(), UINT32_MAX));
      uint32_t avail_out = st_->avail_out;
      bool have_input = TRY(Fill());
      uint32_t avail_in = st_->avail_in;
      int ret = isal_inflate(st_.get());
      size_t made = avail_out - st_->avail_out;
      auto fault = [&](Error e) -> Result<size_t> {
        if (made == 0) return e;
        fault_ = std::move(e);
        return made;
      };
      if (ret < 0) return fault(Error::From(ErrGzipData));
      // Input offered but neither taken nor turned into output: no call
      // will ever make progress on this data.
      if (made == 0 && have_input && st_->avail_in == avail_in &&
          st_->block_state != ISAL_BLOCK_FINISH) {
        return Error::From(ErrGzipData);
      }
      if (st_->block_state == ISAL_BLOCK_FINISH) {
        // ISA-L reads ahead into a 64-bit bit buffer; whole bytes left in
        // it after the last block belong to the trailer.
        int bits = st_->read_in_length;
        uint64_t rest = st_->read_in >> (bits % 8);
        for (int i = 0; i < bits / 8; ++i)
          pushback_.push_back(static_cast<uint8_t>(rest >> (8 * i)));
        st_->read_in = 0;
        st_->read_in_length = 0;
        if (auto r = ReadTrailer(); !r) return fault(r.error());
        auto next = ReadHeader();
        if (!next) return fault(next.error());
        if (!*next) done_ = true;
      } else if (made == 0 && !have_input) {
        return Error::From(base::io::ErrUnexpectedEOF);
      }
      if (made > 0) return made;
    }
  }

  Result<size_t> ReadImpl(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    if (out_pos_ == out_end_) {
      // Large reads inflate straight into the caller's buffer; small ones
      // (tar headers) are served from a buffer of inflated bytes.
      if (buf.size() >= out_.size()) return Inflate(buf);
      out_pos_ = 0;
      out_end_ = TRY(Inflate(out_));
      if (out_end_ == 0) return size_t{0};
    }
    size_t n = std::min(buf.size(), out_end_ - out_pos_);
    std::memcpy(buf.data(), out_.data() + out_pos_, n);
    out_pos_ += n;
    return n;
  }

  base::io::Reader& src_;
  base::io::BlockReader* blocks_;  // when the source lends its blocks
  std::string_view lent_;          // what ISA-L was not given yet
  std::vector<uint8_t> in_;
  std::vector<char> out_;
  size_t out_pos_ = 0, out_end_ = 0;
  std::unique_ptr<inflate_state> st_;
  std::vector<uint8_t> pushback_;  // input bytes handed back by ISA-L
  bool eof_ = false;
  bool done_ = false;
  std::optional<Error> fault_;  // after the bytes made before it
  std::optional<Error> err_;
};

// ---- bzip2 decompression ----

class Bzip2Reader final : public base::io::ReadCloser {
 public:
  explicit Bzip2Reader(base::io::Reader& src) : src_(src), in_(64 * 1024) {}
  ~Bzip2Reader() override { End(); }

  Result<size_t> Read(std::span<char> buf) override {
    if (err_) return *err_;
    auto r = ReadImpl(buf);
    if (!r) err_ = r.error();
    return r;
  }

  Result<> Close() override {
    End();
    in_.clear();
    in_.shrink_to_fit();
    err_ = Error::New("bzip2: read after close");
    return Ok();
  }

 private:
  void End() {
    if (live_) BZ2_bzDecompressEnd(&s_);
    live_ = false;
  }

  Result<bool> Fill() {
    if (s_.avail_in > 0) return true;
    if (eof_) return false;
    size_t n = TRY(src_.Read(in_));
    if (n == 0) {
      eof_ = true;
      return false;
    }
    s_.next_in = in_.data();
    s_.avail_in = static_cast<unsigned>(n);
    return true;
  }

  Result<size_t> ReadImpl(std::span<char> buf) {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (!live_) {
        // A new stream starts here, or the input has ended.
        if (done_ || !TRY(Fill())) {
          if (!started_) return Error::From(base::io::ErrUnexpectedEOF);
          done_ = true;
          return size_t{0};
        }
        char* next = s_.next_in;
        unsigned avail = s_.avail_in;
        std::memset(&s_, 0, sizeof(s_));
        if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) return Error::New("bzip2: out of memory");
        s_.next_in = next;
        s_.avail_in = avail;
        live_ = true;
        started_ = true;
      }
      bool have_input = TRY(Fill());
      s_.next_out = buf.data();
      s_.avail_out = static_cast<unsigned>(std::min<size_t>(buf.size(), UINT32_MAX));
      unsigned before = s_.avail_out;
      unsigned avail_in = s_.avail_in;
      int ret = BZ2_bzDecompress(&s_);
      size_t made = before - s_.avail_out;
      if (ret == BZ_OK && made == 0 && have_input && s_.avail_in == avail_in) {
        return Error::From(ErrBzip2Data);
      }
      if (ret == BZ_STREAM_END) {
        char* next = s_.next_in;
        unsigned avail = s_.avail_in;
        End();
        s_.next_in = next;
        s_.avail_in = avail;
      } else if (ret != BZ_OK) {
        if (ret == BZ_MEM_ERROR) return Error::New("bzip2: out of memory");
        return Error::From(ErrBzip2Data);
      } else if (made == 0 && !have_input) {
        return Error::From(base::io::ErrUnexpectedEOF);
      }
      if (made > 0) return made;
    }
  }

  base::io::Reader& src_;
  std::vector<char> in_;
  bz_stream s_{};
  bool live_ = false, started_ = false, eof_ = false, done_ = false;
  std::optional<Error> err_;
};

// ---- compression ----

// Buffers writes to a target; Close flushes and leaves the target open.
class BufferedWriter final : public base::io::WriteCloser {
 public:
  explicit BufferedWriter(base::io::Writer& w) : w_(w), buf_(kUncompressedBufSize) {}

  Result<size_t> Write(std::string_view data) override {
    size_t total = data.size();
    // Every write to the target is a full buffer, except a large write
    // that finds the buffer empty and goes straight through.
    while (n_ + data.size() > buf_.size()) {
      if (n_ == 0) {
        TRY(w_.Write(data));
        return total;
      }
      size_t part = buf_.size() - n_;
      std::memcpy(buf_.data() + n_, data.data(), part);
      n_ += part;
      data.remove_prefix(part);
      TRY(Flush());
    }
    std::memcpy(buf_.data() + n_, data.data(), data.size());
    n_ += data.size();
    return total;
  }

  Result<> Flush() {
    if (n_ == 0) return Ok();
    TRY(w_.Write(std::string_view(buf_.data(), n_)));
    n_ = 0;
    return Ok();
  }

  Result<> Close() override { return Flush(); }

 private:
  base::io::Writer& w_;
  std::vector<char> buf_;
  size_t n_ = 0;
};

// gzip at zlib's default level, written straight into the destination.
class GzipWriter final : public base::io::WriteCloser {
 public:
  explicit GzipWriter(base::io::Writer& w) : w_(w), out_(kBufSize) {}
  ~GzipWriter() override {
    if (live_) deflateEnd(&z_);
  }

  Result<> Init() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Error::New("gzip: cannot initialise compressor");
    }
    live_ = true;
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    if (err_) return *err_;
    if (closed_) return Error::New("gzip: write after close");
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    auto r = Deflate(Z_NO_FLUSH);
    if (!r) {
      err_ = r.error();
      return *err_;
    }
    return data.size();
  }

  Result<> Close() override {
    if (closed_) return err_ ? Result<>(*err_) : Ok();
    closed_ = true;
    if (err_) return *err_;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    auto r = Deflate(Z_FINISH);
    deflateEnd(&z_);
    live_ = false;
    if (!r) err_ = r.error();
    return r;
  }

 private:
  Result<> Deflate(int flush) {
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int ret = deflate(&z_, flush);
      if (ret == Z_STREAM_ERROR) return Error::New("gzip: compressor failed");
      size_t have = out_.size() - z_.avail_out;
      if (have > 0) TRY(w_.Write(std::string_view(out_.data(), have)));
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) {
        return Ok();
      }
    }
  }

  base::io::Writer& w_;
  std::vector<char> out_;
  z_stream z_{};
  bool live_ = false, closed_ = false;
  std::optional<Error> err_;
};

// The stream DecompressStream returns: the buffered reader over the archive
// and, for compressed input, the decompressor reading from it. The buffer
// goes only after the decompressor has been closed.
class DecompressedStream final : public base::io::ReadCloser {
 public:
  DecompressedStream(pools::PooledReader buf, std::unique_ptr<base::io::ReadCloser> inner)
      : buf_(std::move(buf)), inner_(std::move(inner)) {}
  ~DecompressedStream() override { (void)DecompressedStream::Close(); }

  Result<size_t> Read(std::span<char> b) override {
    if (closed_) return Error::From(base::io::ErrClosedPipe);
    return inner_ ? inner_->Read(b) : buf_->Read(b);
  }

  Result<> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    if (inner_) (void)inner_->Close();
    inner_.reset();
    buf_ = {};  // back to the pool, now that nothing reads it
    return Ok();
  }

 private:
  pools::PooledReader buf_;
  std::unique_ptr<base::io::ReadCloser> inner_;
  bool closed_ = false;
};

}  // namespace

std::string_view Extension(Compression c) {
  switch (c) {
    case Uncompressed:
      return "tar";
    case Bzip2:
      return "tar.bz2";
    case Gzip:
      return "tar.gz";
    case Xz:
      return "tar.xz";
  }
  return "";
}

Compression DetectCompression(std::string_view source) {
  for (const Magic& m : kMagics) {
    if (source.size() < m.prefix.size()) {
      base::log::Debugf("Len too short");
      continue;
    }
    if (source.substr(0, m.prefix.size()) == m.prefix) return m.kind;
  }
  return Uncompressed;
}

Result<std::unique_ptr<base::io::ReadCloser>> DecompressStream(base::io::Reader& archive) {
  pools::PooledReader buf = pools::ReaderPool32K().Get(archive);
  std::string_view head = TRY(buf->Peek(10));
  Compression c = DetectCompression(head);
  std::unique_ptr<base::io::ReadCloser> inner;
  switch (c) {
    case Uncompressed:
      break;
    case Bzip2:
      inner = NewBzip2Reader(*buf);
      break;
    case Gzip:
      inner = TRY(NewGzipReader(*buf));
      break;
    case Xz:
      inner = TRY(internal::XzDecompress(*buf));
      break;
    default:
      return Unsupported(c);
  }
  return std::unique_ptr<base::io::ReadCloser>(
      std::make_unique<DecompressedStream>(std::move(buf), std::move(inner)));
}

Result<std::unique_ptr<base::io::ReadCloser>> NewGzipReader(base::io::Reader& src) {
  auto gz = std::make_unique<GzipReader>(src);
  TRY(gz->Start());
  return std::unique_ptr<base::io::ReadCloser>(std::move(gz));
}

std::unique_ptr<base::io::ReadCloser> NewBzip2Reader(base::io::Reader& src) {
  return std::make_unique<Bzip2Reader>(src);
}

Result<std::unique_ptr<base::io::WriteCloser>> CompressStream(base::io::Writer& dest,
                                                              Compression c) {
  switch (c) {
    case Uncompressed:
      return std::unique_ptr<base::io::WriteCloser>(std::make_unique<BufferedWriter>(dest));
    case Gzip: {
      auto gz = std::make_unique<GzipWriter>(dest);
      TRY(gz->Init());
      return std::unique_ptr<base::io::WriteCloser>(std::move(gz));
    }
    default:
      return Unsupported(c);
  }
}

bool IsArchive(std::string_view header) {
  if (DetectCompression(header) != Uncompressed) return true;
  base::io::StringReader in(header);
  tar::Reader r(in);
  auto h = r.Next();
  return h.ok() && h->has_value();
}

}  // namespace storage::pkg::archive
