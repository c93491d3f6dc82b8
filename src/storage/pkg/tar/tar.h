#pragma once

// Reading and writing tar streams: USTAR headers, PAX extended records
// (local and global), GNU long names and long link names, and base-256
// numbers.
//
// The reader never reads ahead of what it needs, so that after the end of
// the archive the underlying stream is positioned just past the bytes the
// reader consumed; and it can keep every byte that is not entry content
// (headers, extended records, padding, end-of-archive blocks) so that a
// caller can rebuild the input byte for byte.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace storage::pkg::tar {

inline constexpr base::Sentinel ErrHeader{"archive/tar: invalid tar header"};
inline constexpr base::Sentinel ErrWriteTooLong{"archive/tar: write too long"};
inline constexpr base::Sentinel ErrFieldTooLong{"archive/tar: header field too long"};
inline constexpr base::Sentinel ErrWriteAfterClose{"archive/tar: write after close"};

inline constexpr size_t kBlockSize = 512;
// Upper bound on the in-memory size of one extended record (PAX or GNU long
// name); anything larger is refused as a damaged header.
inline constexpr int64_t kMaxSpecialFileSize = 1 << 20;

// Type flags.
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegA = '\0';
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';
inline constexpr char kTypeXHeader = 'x';
inline constexpr char kTypeXGlobalHeader = 'g';
inline constexpr char kTypeGNULongName = 'L';
inline constexpr char kTypeGNULongLink = 'K';
inline constexpr char kTypeGNUSparse = 'S';

// The prefix of PAX records that carry extended attributes.
inline constexpr std::string_view kPaxSchilyXattr = "SCHILY.xattr.";

// A point in time as seconds and nanoseconds since the Unix epoch.
struct Time {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0 to 999,999,999
  auto operator<=>(const Time&) const = default;
};

// One region of a sparse file that holds data: `length` bytes at `offset`.
struct SparseEntry {
  int64_t offset = 0;
  int64_t length = 0;
  bool operator==(const SparseEntry&) const = default;
};

// The header variant of an entry. Reading records what was found; writing
// with kUnspecified picks USTAR and adds PAX records only where a field does
// not fit, rounds the modification time to whole seconds and leaves out the
// access and change times. kPAX writes them (and sub-second times) as PAX
// records.
enum class Format { kUnspecified, kV7, kUSTAR, kPAX, kGNU };

struct Header {
  char typeflag = kTypeReg;
  std::string name;
  std::string linkname;
  int64_t size = 0;
  int64_t mode = 0;  // permission and set-ID bits, possibly with file-type bits
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  Time mod_time;
  std::optional<Time> access_time;
  std::optional<Time> change_time;
  int64_t devmajor = 0;
  int64_t devminor = 0;
  // Extended attributes, from and to "SCHILY.xattr." records.
  std::map<std::string, std::string> xattrs;
  // PAX records other than those decoded into the fields above (the records
  // of a global header, vendor records). Written as given.
  std::map<std::string, std::string> pax_records;
  Format format = Format::kUnspecified;
  // A file with holes in one of the PAX sparse forms (GNU 0.0, 0.1, 1.0):
  // the regions that hold data, in file order; `name` and `size` are then
  // the file's real ones and the rest of its bytes are holes. The member
  // stores only the regions' data, back to back (after the map, in 1.0).
  // Set by the reader only; absent for every other entry.
  std::optional<std::vector<SparseEntry>> sparse;

  bool operator==(const Header&) const = default;
};

// Whether entries of this type carry no content, whatever their size field
// says.
bool IsHeaderOnlyType(char typeflag);

// Reads a tar stream entry by entry; Read() returns the current entry's
// content.
class Reader final : public base::io::Reader {
 public:
  // `r` must outlive the reader. Reads from it are exact (no read-ahead);
  // give it a buffered source for speed.
  explicit Reader(base::io::Reader& r) : r_(r) {}

  // When on, every byte read from the stream that is not entry content is
  // kept until TakeRawBytes(). Content that the caller skips by calling
  // Next() early is dropped, not kept. The sparse map that a PAX 1.0 sparse
  // member stores ahead of its data counts as such a byte.
  void SetRawCapture(bool on) { capture_ = on; }

  // On (the default), Read() gives a sparse member's whole file, its holes
  // as zero bytes, and Remaining() counts those bytes. Off, Read() gives
  // only the data stored for it (the regions of Header::sparse back to
  // back), as for a caller that places the regions itself or that passes
  // the stream on as it is. Other members read the same either way.
  void SetExpandSparse(bool on) { expand_sparse_ = on; }

  // Passes over `n` bytes of the underlying stream without reading them,
  // failing with ErrUnexpectedEOF when fewer are left.
  using SkipFunc = std::function<base::Result<>(int64_t n)>;
  // With a skip function, entry content that Next() passes over is skipped
  // with it (a seek, for a file) instead of being read and dropped.
  void SetSkip(SkipFunc skip) { skip_ = std::move(skip); }

  // Advances to the next entry, skipping what is left of the current one.
  // Returns nullopt at the end of the archive: at two zero blocks, at one
  // zero block followed by the end of the stream, or at the end of the
  // stream on a block boundary. Fails with ErrHeader (with a context) on a
  // damaged header and ErrUnexpectedEOF on a truncated stream; the reader is
  // unusable after an error.
  base::Result<std::optional<Header>> Next();

  // Reads the current entry's content; 0 at its end. A stream that ends
  // inside the content fails with ErrUnexpectedEOF.
  base::Result<size_t> Read(std::span<char> buf) override;

  // The bytes kept since the last call (see SetRawCapture). After Next()
  // returned nullopt these are the end-of-archive blocks; what follows them
  // is still unread in the underlying stream.
  std::string TakeRawBytes() { return std::exchange(raw_, {}); }

  // Content bytes of the current entry not yet read (see SetExpandSparse).
  int64_t Remaining() const;

 private:
  // Where a sparse member's reading stands.
  struct Sparse {
    std::vector<SparseEntry> regions;
    int64_t size = 0;  // the file's real size
    int64_t pos = 0;   // bytes of the file given out
    size_t next = 0;   // the first region that does not end at or before pos
  };

  base::Result<size_t> ReadBlock(std::span<char> blk);
  base::Result<> Discard(int64_t n, bool keep);
  base::Result<std::string> ReadSpecial(int64_t size);
  base::Result<std::optional<Header>> NextImpl();
  base::Result<size_t> ReadStored(std::span<char> buf);
  base::Result<size_t> ReadExpanded(std::span<char> buf);
  // Decodes the GNU sparse records of a PAX member into `h` and, for 1.0,
  // reads the map from the head of its content (`content` bytes long);
  // returns the bytes of content left after the map.
  base::Result<int64_t> ReadSparse(Header& h, int64_t content);

  base::io::Reader& r_;
  bool capture_ = false;
  bool expand_sparse_ = true;
  SkipFunc skip_;
  std::string raw_;
  int64_t remaining_ = 0;  // stored content bytes left in the current entry
  int64_t padding_ = 0;    // padding after the current entry's content
  std::optional<Sparse> sparse_;
  std::optional<base::Error> err_;
};

// Writes a tar stream: WriteHeader, then exactly `size` content bytes with
// Write, for each entry; Close writes the end-of-archive blocks.
class Writer final : public base::io::Writer {
 public:
  // `w` must outlive the writer; Close() does not close it.
  explicit Writer(base::io::Writer& w) : w_(w) {}

  // Ends the previous entry, whose content must be complete, and writes the
  // header, with PAX records for fields that USTAR cannot hold. Fails with
  // ErrFieldTooLong (with a context) for a field that no variant can hold.
  base::Result<> WriteHeader(const Header& h);
  // Writes content of the current entry; more than its size is
  // ErrWriteTooLong.
  base::Result<size_t> Write(std::string_view data) override;
  // Pads the current entry's content to a block boundary once it is
  // complete. Called by WriteHeader and Close.
  base::Result<> Flush();
  // Writes the two zero blocks that end the archive. Further writes fail
  // with ErrWriteAfterClose.
  base::Result<> Close();

 private:
  base::Result<> WriteRaw(std::string_view data);
  base::Result<> WritePaxHeader(const Header& h, const std::map<std::string, std::string>& recs,
                                char typeflag);

  base::io::Writer& w_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool closed_ = false;
  std::optional<base::Error> err_;
};

namespace internal {
// Exposed for tests of the field codecs.
base::Result<int64_t> ParseNumeric(std::string_view field);
// Octal when it fits, else base-256 (GNU); false when neither fits.
bool FormatNumeric(std::span<char> field, int64_t v);
base::Result<std::map<std::string, std::string>> ParsePax(std::string_view data);
// Decodes one header block (no extended records applied). Fails with
// ErrHeader on a bad checksum or a malformed field.
base::Result<Header> ParseBlock(std::span<const char> blk);
std::string FormatPaxRecord(std::string_view key, std::string_view value);
// Unsigned and signed sums of a header block with the checksum field as
// spaces.
std::pair<int64_t, int64_t> Checksums(std::span<const char> blk);
}  // namespace internal

}  // namespace storage::pkg::tar
