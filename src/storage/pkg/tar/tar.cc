/*
 * Reads and writes tar streams block by block. Reader::Next skips what is left of the previous
 * entry, gathers PAX and GNU long-name records, applies them to the next header and sets how much
 * content Read may hand out; sparse members can be expanded with zeros on the way. Writer emits
 * USTAR headers, preceded by a PAX header when there are records to carry. Both count the content
 * still due and the padding after it. A writer's caller must therefore supply an entry's full
 * content before the next WriteHeader or Close.
 */
#include "storage/pkg/tar/tar.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace storage::pkg::tar {

using base::Error;
using base::Ok;
using base::Result;

namespace {

// Field offsets and sizes of a header block.
struct Field {
  size_t off, len;
  // In reads a field and At writes it; both return views into the caller's block, not copies.
  std::span<const char> In(std::span<const char> b) const { return b.subspan(off, len); }
  std::span<char> At(std::span<char> b) const { return b.subspan(off, len); }
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChksum{148, 8};
constexpr size_t kTypeOff = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kDevmajor{329, 8};
constexpr Field kDevminor{337, 8};
constexpr Field kPrefix{345, 155};
// GNU keeps times where USTAR keeps the prefix.
constexpr Field kGnuAtime{345, 12};
constexpr Field kGnuCtime{357, 12};
// star: a shorter prefix, times, and a trailer.
constexpr Field kStarPrefix{345, 131};
// The trailer fills the last four bytes of the block, 508 to 511.
constexpr Field kStarTrailer{508, 4};

// The explicit lengths keep the NUL bytes in these constants; a conversion from a plain literal
// would stop at the first one.
constexpr std::string_view kMagicUSTAR{"ustar\0", 6};
constexpr std::string_view kVersionUSTAR{"00", 2};
// The GNU magic has a space where USTAR has a NUL, so all six bytes have to be compared.
constexpr std::string_view kMagicGNU{"ustar ", 6};
constexpr std::string_view kVersionGNU{" \0", 2};
constexpr std::string_view kTrailerStar{"tar\0", 4};

constexpr std::string_view kPaxPath = "path";
constexpr std::string_view kPaxLinkpath = "linkpath";
constexpr std::string_view kPaxSize = "size";
constexpr std::string_view kPaxUid = "uid";
constexpr std::string_view kPaxGid = "gid";
constexpr std::string_view kPaxUname = "uname";
constexpr std::string_view kPaxGname = "gname";
constexpr std::string_view kPaxMtime = "mtime";
constexpr std::string_view kPaxAtime = "atime";
constexpr std::string_view kPaxCtime = "ctime";
// The GNU sparse records (formats 0.0, 0.1 and 1.0).
constexpr std::string_view kPaxGNUSparse = "GNU.sparse.";
constexpr std::string_view kPaxGNUSparseMajor = "GNU.sparse.major";
constexpr std::string_view kPaxGNUSparseMinor = "GNU.sparse.minor";
constexpr std::string_view kPaxGNUSparseName = "GNU.sparse.name";
constexpr std::string_view kPaxGNUSparseSize = "GNU.sparse.size";
constexpr std::string_view kPaxGNUSparseRealSize = "GNU.sparse.realsize";
constexpr std::string_view kPaxGNUSparseNumBlocks = "GNU.sparse.numblocks";
constexpr std::string_view kPaxGNUSparseMap = "GNU.sparse.map";
constexpr std::string_view kPaxGNUSparseOffset = "GNU.sparse.offset";
constexpr std::string_view kPaxGNUSparseNumBytes = "GNU.sparse.numbytes";

std::string_view AsView(std::span<const char> s) { return {s.data(), s.size()}; }

// Text up to the first NUL.
std::string ParseString(std::span<const char> f) {
  std::string_view s = AsView(f);
  // Without a NUL, `nul` is npos and the whole field is taken, as for a name of exactly 100 bytes.
  size_t nul = s.find('\0');
  return std::string(s.substr(0, nul));
}

// Wraps ErrHeader, so that malformed input keeps one common cause under its particular message.
Error HeaderError(std::string what) { return Error::From(ErrHeader).Wrap(std::move(what)); }

// Accepts spaces and NULs on either side of the digits and reads a blank field as 0. "0000644"
// followed by a NUL gives 420.
Result<int64_t> ParseOctal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  if (s.empty()) return int64_t{0};
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return HeaderError(fmt::format("invalid octal number {:?}", s));
    // The next shift would push set bits out of the top, so the test has to come before it.
    if (v > (std::numeric_limits<uint64_t>::max() >> 3))
      return HeaderError("octal number overflow");
    v = (v << 3) | static_cast<uint64_t>(c - '0');
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return HeaderError("octal number overflow");
  }
  return static_cast<int64_t>(v);
}

// True for text that a plain header field can carry: 7-bit bytes without a NUL. Empty text passes.
bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\0'; });
}

// Splits a decimal time into seconds and a nanosecond part that is never negative. "-1.5" gives
// sec -2 and nsec 500000000, half a second after -2.
Result<Time> ParsePaxTime(std::string_view s) {
  bool neg = false;
  std::string_view sec = s, frac;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    sec = s.substr(0, dot);
    frac = s.substr(dot + 1);
  }
  // The sign is kept apart because "-0.5" has 0 seconds, which cannot hold it; that input gives
  // sec -1 and nsec 500000000.
  if (!sec.empty() && sec.front() == '-') {
    neg = true;
    sec.remove_prefix(1);
  }
  if (sec.empty() || !std::all_of(sec.begin(), sec.end(), ::isdigit) ||
      !std::all_of(frac.begin(), frac.end(), ::isdigit)) {
    return HeaderError(fmt::format("invalid PAX time {:?}", s));
  }
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(sec.data(), sec.data() + sec.size(), secs);
  if (ec != std::errc()) return HeaderError(fmt::format("invalid PAX time {:?}", s));
  int64_t nsec = 0;
  // Pads a short fraction with zeros to nine digits and drops digits past the ninth: "5" becomes
  // 500000000.
  for (size_t i = 0; i < 9; ++i) nsec = nsec * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  Time t{secs, nsec};
  if (neg) {
    t.sec = -secs;
    if (nsec != 0) {
      t.sec -= 1;
      t.nsec = 1'000'000'000 - nsec;
    }
  }
  return t;
}

Result<int64_t> ParsePaxInt(std::string_view key, std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use, so "12x" would pass as 12 without the
  // test of the end pointer.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) {
    return HeaderError(fmt::format("invalid PAX record {}={:?}", key, v));
  }
  return n;
}

// A decimal number of a sparse map.
Result<int64_t> ParseSparseNumber(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
    return HeaderError(fmt::format("invalid number {:?} in a sparse map", v));
  }
  return n;
}

// Regions in order, apart, each within the file (as GNU tar writes them).
bool ValidSparseRegions(const std::vector<SparseEntry>& regions, int64_t size) {
  int64_t end = 0;
  for (const SparseEntry& r : regions) {
    if (r.offset < 0 || r.length < 0) return false;
    // Tested before the sum is formed, since offset + length could overflow.
    if (r.offset > std::numeric_limits<int64_t>::max() - r.length) return false;
    // Regions may touch but not overlap: {0, 4} then {4, 2} passes in a file of 6 bytes, {0, 4}
    // then {3, 2} does not.
    if (r.offset + r.length > size || r.offset < end) return false;
    end = r.offset + r.length;
  }
  return true;
}

// Applies the decoded PAX records to a header.
Result<> MergePax(Header& h, const std::map<std::string, std::string>& recs) {
  // Each record replaces the value taken from the header block. Records without a field of their
  // own, the GNU sparse ones among them, end up in pax_records, where ReadSparse looks them up.
  for (const auto& [k, v] : recs) {
    if (k == kPaxPath) {
      h.name = v;
    } else if (k == kPaxLinkpath) {
      h.linkname = v;
    } else if (k == kPaxUname) {
      h.uname = v;
    } else if (k == kPaxGname) {
      h.gname = v;
    } else if (k == kPaxUid) {
      h.uid = TRY(ParsePaxInt(k, v));
    } else if (k == kPaxGid) {
      h.gid = TRY(ParsePaxInt(k, v));
    } else if (k == kPaxSize) {
      h.size = TRY(ParsePaxInt(k, v));
      // This size later sets how many bytes belong to the entry, so it must not be negative.
      if (h.size < 0) return HeaderError("negative size in PAX record");
    } else if (k == kPaxMtime) {
      h.mod_time = TRY(ParsePaxTime(v));
    } else if (k == kPaxAtime) {
      h.access_time = TRY(ParsePaxTime(v));
    } else if (k == kPaxCtime) {
      h.change_time = TRY(ParsePaxTime(v));
    } else if (k.starts_with(kPaxSchilyXattr)) {
      h.xattrs[k.substr(kPaxSchilyXattr.size())] = v;
    } else {
      h.pax_records[k] = v;
    }
  }
  return Ok();
}

}  // namespace

// Entries of these types have no content, whatever their size field says; Reader and Writer both
// take their content length as 0.
bool IsHeaderOnlyType(char t) {
  switch (t) {
    case kTypeLink:
    case kTypeSymlink:
    case kTypeChar:
    case kTypeBlock:
    case kTypeDir:
    case kTypeFifo:
      return true;
    default:
      return false;
  }
}

namespace internal {

// Reads either form of a numeric field: a set top bit in the first byte selects base-256, anything
// else is octal text.
Result<int64_t> ParseNumeric(std::string_view f) {
  if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
    // Base-256, two's complement, big-endian; the top bit only marks it.
    bool neg = static_cast<unsigned char>(f[0]) & 0x40;
    // A negative number is accumulated inverted and flipped back at the end, so one overflow test
    // serves both signs. A field of 0xff bytes accumulates 0 and returns ~0, which is -1.
    uint8_t inv = neg ? 0xff : 0x00;
    uint64_t x = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      uint8_t c = static_cast<uint8_t>(f[i]) ^ inv;
      if (i == 0) c &= 0x7f;
      // The next shift would lose a byte that is not zero.
      if ((x >> 56) > 0) return HeaderError("base-256 number overflow");
      x = (x << 8) | c;
    }
    if ((x >> 63) > 0) return HeaderError("base-256 number overflow");
    return neg ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  return ParseOctal(f);
}

// Returns false, with the field untouched, when neither form can hold the value. In 8 bytes octal
// reaches 2097151, and base-256 covers -2^62 up to 2^62-1.
bool FormatNumeric(std::span<char> f, int64_t v) {
  // Octal with a trailing NUL when it fits.
  size_t digits = f.size() - 1;
  // 21 octal digits hold any non-negative int64_t, and testing that first keeps the shift below 63
  // bits.
  if (v >= 0 && (digits >= 21 || v < (int64_t{1} << (3 * digits)))) {
    for (size_t i = digits; i-- > 0;) {
      f[i] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    f[digits] = '\0';
    return true;
  }
  // Base-256 when the value fits in the field less its marker bit.
  size_t bits = f.size() * 8 - 1;
  if (bits < 64) {
    int64_t lim = int64_t{1} << (bits - 1);
    if (v < -lim || v >= lim) return false;
  }
  uint64_t x = static_cast<uint64_t>(v);
  for (size_t i = f.size(); i-- > 0;) {
    f[i] = static_cast<char>(x & 0xff);
    // Extends the sign by hand, so that the leading bytes of a long field become 0xff for a
    // negative value.
    x = v < 0 ? (x >> 8) | (uint64_t{0xff} << 56) : x >> 8;
  }
  f[0] = static_cast<char>(static_cast<unsigned char>(f[0]) | 0x80);
  return true;
}

// Decodes records of the form "length key=value", each closed by a line end. The length counts the
// whole record, its own digits included. Apart from the sparse pairs, a key given twice keeps its
// last value.
Result<std::map<std::string, std::string>> ParsePax(std::string_view data) {
  std::map<std::string, std::string> recs;
  // GNU sparse 0.0 repeats an offset and a byte-count record per region;
  // they become one map record, as the 0.1 form writes it.
  std::vector<std::string_view> sparse_map;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 20)
      return HeaderError("invalid PAX record length");
    size_t n = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, n);
    // The length must reach past the space and stay within the data; otherwise the subtraction
    // below could wrap or the record run off the end.
    if (ec != std::errc() || p != data.data() + sp || n <= sp + 1 || n > data.size()) {
      return HeaderError("invalid PAX record length");
    }
    std::string_view rec = data.substr(sp + 1, n - sp - 1);
    data.remove_prefix(n);
    if (rec.empty() || rec.back() != '\n') return HeaderError("PAX record without line end");
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return HeaderError("invalid PAX record");
    std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
    if (k.find('\0') != std::string_view::npos) return HeaderError("invalid PAX record key");
    if ((k == kPaxPath || k == kPaxLinkpath || k == kPaxUname || k == kPaxGname) &&
        v.find('\0') != std::string_view::npos) {
      return HeaderError(fmt::format("invalid PAX record {}", k));
    }
    if (k == kPaxGNUSparseOffset || k == kPaxGNUSparseNumBytes) {
      // Offsets and byte counts must alternate, offset first, so an even number of parts means
      // that an offset is due. A comma inside a value would add a number to the joined list.
      bool offset_due = sparse_map.size() % 2 == 0;
      if ((k == kPaxGNUSparseOffset) != offset_due || v.find(',') != std::string_view::npos) {
        return HeaderError("invalid GNU sparse map in PAX records");
      }
      sparse_map.push_back(v);
      continue;
    }
    recs[std::string(k)] = std::string(v);
  }
  if (!sparse_map.empty()) {
    std::string joined;
    for (std::string_view part : sparse_map) {
      if (!joined.empty()) joined += ',';
      joined += part;
    }
    // Regions {0, 3} and {10, 2} become "0,3,10,2".
    recs[std::string(kPaxGNUSparseMap)] = std::move(joined);
  }
  return recs;
}

std::string FormatPaxRecord(std::string_view key, std::string_view value) {
  // The length prefix counts itself; grow it until it is stable.
  size_t base = key.size() + value.size() + 3;  // ' ', '=', '\n'
  // For "path" and "ab", base is 9. The first guess of 10 has two digits, which makes 11, and 11
  // is stable: "11 path=ab" and the line end.
  size_t n = base + 1;
  while (std::to_string(n).size() + base != n) n = std::to_string(n).size() + base;
  std::string out = std::to_string(n);
  out += ' ';
  out += key;
  out += '=';
  out += value;
  out += '\n';
  return out;
}

// Sums the bytes once as unsigned and once as signed, counting the checksum field itself as eight
// spaces. A block of zeros gives 256 both ways.
std::pair<int64_t, int64_t> Checksums(std::span<const char> blk) {
  int64_t u = 0, s = 0;
  for (size_t i = 0; i < blk.size(); ++i) {
    bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    char c = in_field ? ' ' : blk[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  return {u, s};
}

// Decodes a single block, after its checksum has been compared. Extended records play no part
// here; NextImpl applies them to the result.
Result<Header> ParseBlock(std::span<const char> blk) {
  if (blk.size() != kBlockSize) return HeaderError("short header block");
  int64_t want = TRY(ParseOctal(AsView(kChksum.In(blk))));
  auto [u, s] = Checksums(blk);
  // Either sum will do, since tar writers have differed in whether they add signed or unsigned
  // bytes.
  if (want != u && want != s) return HeaderError("checksum mismatch");

  Header h;
  std::string_view magic = AsView(kMagic.In(blk)), version = AsView(kVersion.In(blk));
  bool ustar = magic == kMagicUSTAR && version == kVersionUSTAR;
  bool gnu = magic == kMagicGNU && version == kVersionGNU;
  // star uses the USTAR magic, so only the trailer tells it apart. Its prefix ends at byte 476;
  // reading the longer USTAR prefix could take in the times behind it.
  bool star = ustar && AsView(kStarTrailer.In(blk)) == kTrailerStar;
  h.format = ustar ? Format::kUSTAR : gnu ? Format::kGNU : Format::kV7;

  h.typeflag = blk[kTypeOff];
  h.name = ParseString(kName.In(blk));
  h.linkname = ParseString(kLinkname.In(blk));
  h.mode = TRY_WRAP(internal::ParseNumeric(AsView(kMode.In(blk))), "mode");
  h.uid = TRY_WRAP(internal::ParseNumeric(AsView(kUid.In(blk))), "uid");
  h.gid = TRY_WRAP(internal::ParseNumeric(AsView(kGid.In(blk))), "gid");
  h.size = TRY_WRAP(internal::ParseNumeric(AsView(kSize.In(blk))), "size");
  h.mod_time.sec = TRY_WRAP(internal::ParseNumeric(AsView(kMtime.In(blk))), "mtime");
  // ReadSpecial turns the size into a string length, so a negative one has to stop here.
  if (h.size < 0) return HeaderError(fmt::format("negative size {}", h.size));

  if (ustar || gnu) {
    h.uname = ParseString(kUname.In(blk));
    h.gname = ParseString(kGname.In(blk));
    // Device fields are often left blank for other types; read them only
    // where they mean something.
    if (h.typeflag == kTypeChar || h.typeflag == kTypeBlock) {
      h.devmajor = TRY_WRAP(internal::ParseNumeric(AsView(kDevmajor.In(blk))), "devmajor");
      h.devminor = TRY_WRAP(internal::ParseNumeric(AsView(kDevminor.In(blk))), "devminor");
    }
  }
  if (ustar) {
    std::string prefix = ParseString(star ? kStarPrefix.In(blk) : kPrefix.In(blk));
    // The slash between the two parts is not stored; SplitUSTARPath drops it when writing.
    if (!prefix.empty()) h.name = prefix + "/" + h.name;
  } else if (gnu) {
    auto atime = AsView(kGnuAtime.In(blk)), ctime = AsView(kGnuCtime.In(blk));
    // A field of NULs means that no time was recorded, which is kept apart from a recorded time of
    // 0.
    if (atime.find_first_not_of(std::string_view("\0", 1)) != std::string_view::npos) {
      h.access_time = Time{TRY_WRAP(internal::ParseNumeric(atime), "atime"), 0};
    }
    if (ctime.find_first_not_of(std::string_view("\0", 1)) != std::string_view::npos) {
      h.change_time = Time{TRY_WRAP(internal::ParseNumeric(ctime), "ctime"), 0};
    }
  }
  return h;
}

}  // namespace internal

// ---- Reader ----

Result<size_t> Reader::ReadBlock(std::span<char> blk) {
  size_t n = TRY(base::io::ReadFull(r_, blk));
  // Header blocks and sparse map blocks come through here, so with capture_ on, raw_ receives
  // their bytes unchanged.
  if (capture_) raw_.append(blk.data(), n);
  return n;
}

Result<> Reader::Discard(int64_t n, bool keep) {
  // Entry content is skipped with `keep` false and does not go to raw_, so the skip_ callback may
  // take it. Padding after an extended header has `keep` true and must really be read for the
  // copy.
  if (!keep && skip_ && n > 0) return skip_(n);
  std::array<char, 32 * 1024> buf;
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n, buf.size()));
    size_t got = TRY(r_.Read(std::span<char>(buf.data(), want)));
    if (got == 0) return Error::From(base::io::ErrUnexpectedEOF);
    if (keep && capture_) raw_.append(buf.data(), got);
    n -= static_cast<int64_t>(got);
  }
  return Ok();
}

Result<std::string> Reader::ReadSpecial(int64_t size) {
  // Checked before the allocation, so that a header cannot ask for a buffer of any size it likes.
  if (size > kMaxSpecialFileSize) {
    return HeaderError(
        fmt::format("extended header of {} bytes is larger than {}", size, kMaxSpecialFileSize));
  }
  std::string data(static_cast<size_t>(size), '\0');
  size_t n = TRY(base::io::ReadFull(r_, data));
  if (n != data.size()) return Error::From(base::io::ErrUnexpectedEOF);
  if (capture_) raw_ += data;
  // Moves to the next block boundary: 700 bytes are followed by 324 of padding, 512 by none.
  TRY(Discard((kBlockSize - size % kBlockSize) % kBlockSize, true));
  return data;
}

Result<std::optional<Header>> Reader::Next() {
  if (err_) return *err_;
  auto r = NextImpl();
  // After an error the position in the stream is uncertain, so the error is kept and later calls
  // to Next and Read return it.
  if (!r) err_ = r.error();
  return r;
}

// Loops over headers until one stands for an entry. Extended headers are gathered in local
// variables and applied to that entry, so they cannot leak into a later call. An empty optional
// means the end of the archive.
Result<std::optional<Header>> Reader::NextImpl() {
  // In the stream, unread content comes before its padding, so they are consumed in this order.
  // For a sparse entry remaining_ counts stored bytes, not expanded ones.
  TRY(Discard(remaining_, false));
  remaining_ = 0;
  sparse_.reset();
  if (padding_ > 0) {
    // A stream that ends exactly where the last entry's padding would
    // begin is complete, as other readers take it: some writers (umoci's
    // layer writer among them) stop there.
    std::array<char, kBlockSize> pad;
    size_t n = TRY(base::io::ReadFull(r_, std::span<char>(pad.data(), static_cast<size_t>(padding_))));
    padding_ = 0;
    if (n == 0) return std::optional<Header>();
    if (capture_) raw_.append(pad.data(), n);
  }

  std::map<std::string, std::string> pax;
  std::optional<std::string> long_name, long_link;
  bool pending = false;  // an extended record waits for its entry
  std::array<char, kBlockSize> blk;
  for (;;) {
    size_t n = TRY(ReadBlock(blk));
    if (n == 0) {
      // An extended header without an entry after it means that the stream was cut short.
      if (pending) return Error::From(base::io::ErrUnexpectedEOF);
      return std::optional<Header>();
    }
    if (std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
      if (pending) return HeaderError("zero block after extended header");
      n = TRY(ReadBlock(blk));
      // The end mark is two zero blocks, but a stream that stops after the first is accepted too.
      if (n == 0 || std::all_of(blk.begin(), blk.end(), [](char c) { return c == 0; })) {
        return std::optional<Header>();
      }
      return HeaderError("zero block followed by a non-zero block");
    }
    Header h = TRY(internal::ParseBlock(blk));
    switch (h.typeflag) {
      case kTypeXHeader:
      case kTypeXGlobalHeader: {
        std::string data = TRY(ReadSpecial(h.size));
        auto recs = TRY(internal::ParsePax(data));
        if (h.typeflag == kTypeXGlobalHeader) {
          // Handed to the caller as an entry of its own, records unapplied.
          h.pax_records = std::move(recs);
          h.format = Format::kPAX;
          // ReadSpecial has consumed the content, and remaining_ and padding_ are 0, so the next
          // call starts at the following header.
          h.size = 0;
          return std::optional<Header>(std::move(h));
        }
        // A second extended header replaces the first rather than adding
        // to it, so that a run of them cannot pile up without bound.
        pax = std::move(recs);
        pending = true;
        continue;
      }
      case kTypeGNULongName:
      case kTypeGNULongLink: {
        std::string data = TRY(ReadSpecial(h.size));
        std::string s = ParseString(data);
        (h.typeflag == kTypeGNULongName ? long_name : long_link) = std::move(s);
        pending = true;
        continue;
      }
      default:
        break;
    }
    if (long_name) h.name = *long_name;
    if (long_link) h.linkname = *long_link;
    if (!pax.empty()) {
      // Comes after the long names, so a PAX path or linkpath wins over them, and before the
      // content length is taken, because a size record replaces the size from the block.
      TRY(MergePax(h, pax));
      h.format = Format::kPAX;
    }
    int64_t content = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
    // Padding follows everything the member stores, a 1.0 sparse map too.
    padding_ = (kBlockSize - content % kBlockSize) % kBlockSize;
    // ReadSparse may consume map blocks and returns the stored bytes left after them, so the
    // padding had to be computed from the full length first.
    if (!pax.empty()) content = TRY(ReadSparse(h, content));
    remaining_ = content;
    return std::optional<Header>(std::move(h));
  }
}

// Turns a GNU sparse member into its real name, real size and list of data regions, and returns
// the count of stored bytes still unread. A member that is not sparse gets `content` back
// unchanged. MergePax must have run, since it puts the sparse records into pax_records.
Result<int64_t> Reader::ReadSparse(Header& h, int64_t content) {
  auto record = [&h](std::string_view key) -> const std::string* {
    auto it = h.pax_records.find(std::string(key));
    return it == h.pax_records.end() ? nullptr : &it->second;
  };
  // The version as GNU tar and Go's reader tell it: 0.0 and 0.1 carry a map
  // record (and once had no version records), 1.0 says so; an unknown
  // version is read as a plain member.
  const std::string* major = record(kPaxGNUSparseMajor);
  const std::string* minor = record(kPaxGNUSparseMinor);
  const std::string* map = record(kPaxGNUSparseMap);
  bool v1;
  if (major != nullptr && *major == "0" && minor != nullptr && (*minor == "0" || *minor == "1")) {
    v1 = false;
  } else if (major != nullptr && *major == "1" && minor != nullptr && *minor == "0") {
    v1 = true;
  } else if (major != nullptr || minor != nullptr) {
    return content;
  } else if (map != nullptr && !map->empty()) {
    v1 = false;
  } else {
    return content;
  }
  if (IsHeaderOnlyType(h.typeflag)) return HeaderError("sparse map on an entry without content");

  int64_t size = h.size;
  // Without either size record, the size already in the header stands.
  const std::string* real = record(kPaxGNUSparseSize);
  if (real == nullptr) real = record(kPaxGNUSparseRealSize);
  if (real != nullptr) size = TRY(ParseSparseNumber(*real));
  if (size < 0) return HeaderError("negative size of a sparse file");

  std::vector<SparseEntry> regions;
  int64_t map_bytes = 0;
  if (v1) {
    // The map leads the content: a count and then an offset and a length
    // per region, each on a line of its own, padded to whole blocks.
    std::string text;
    size_t pos = 0;
    // Returns the next line of the map, reading further blocks as needed. The view points into
    // `text`, so it must be parsed before the next call, whose append may move the buffer.
    auto token = [&]() -> Result<std::string_view> {
      for (;;) {
        size_t nl = text.find('\n', pos);
        if (nl != std::string::npos) {
          std::string_view t(text.data() + pos, nl - pos);
          pos = nl + 1;
          return t;
        }
        // Tested before each block is read, so that the map can neither run into the next member
        // nor grow past the limit for special data.
        if (map_bytes + static_cast<int64_t>(kBlockSize) > content ||
            map_bytes + static_cast<int64_t>(kBlockSize) > kMaxSpecialFileSize) {
          return HeaderError("sparse map runs past its member");
        }
        std::array<char, kBlockSize> blk;
        size_t n = TRY(ReadBlock(blk));
        if (n != kBlockSize) return Error::From(base::io::ErrUnexpectedEOF);
        text.append(blk.data(), blk.size());
        map_bytes += static_cast<int64_t>(kBlockSize);
      }
    };
    int64_t count = TRY(ParseSparseNumber(TRY(token())));
    // Each region takes at least four bytes of map.
    if (count < 0 || count > kMaxSpecialFileSize / 4) {
      return HeaderError(fmt::format("invalid count of {} sparse regions", count));
    }
    for (int64_t i = 0; i < count; ++i) {
      int64_t offset = TRY(ParseSparseNumber(TRY(token())));
      int64_t length = TRY(ParseSparseNumber(TRY(token())));
      regions.push_back({offset, length});
    }
  } else {
    const std::string* blocks = record(kPaxGNUSparseNumBlocks);
    int64_t count = TRY(ParseSparseNumber(blocks != nullptr ? *blocks : ""));
    std::vector<std::string_view> numbers;
    if (map != nullptr && !map->empty()) {
      for (size_t start = 0;;) {
        size_t comma = map->find(',', start);
        // For the last number `comma` is npos, and the oversized count makes substr take the rest.
        numbers.emplace_back(std::string_view(*map).substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    // Each region needs two numbers, so "0,3,10,2" goes with a count of 2; an odd number of parts
    // fails here too.
    if (count < 0 || static_cast<uint64_t>(count) * 2 != numbers.size()) {
      return HeaderError("sparse map does not match its count of regions");
    }
    for (size_t i = 0; i < numbers.size(); i += 2) {
      regions.push_back({TRY(ParseSparseNumber(numbers[i])), TRY(ParseSparseNumber(numbers[i + 1]))});
    }
  }
  if (!ValidSparseRegions(regions, size)) return HeaderError("invalid sparse map");
  int64_t data = 0;
  for (const SparseEntry& r : regions) data += r.length;  // <= size, no overflow
  // The regions must account for all stored data: with a content of 1024 bytes and one map block,
  // their lengths have to add up to 512.
  if (data != content - map_bytes) {
    return HeaderError(fmt::format("sparse map holds {} bytes of data, the member {}", data,
                                   content - map_bytes));
  }

  if (const std::string* name = record(kPaxGNUSparseName); name != nullptr && !name->empty()) {
    h.name = *name;
  }
  h.size = size;
  // WriteHeader copies pax_records, so records left here would mark a rewritten entry as sparse.
  std::erase_if(h.pax_records,
                [](const auto& rec) { return rec.first.starts_with(kPaxGNUSparse); });
  h.sparse = regions;
  // ReadExpanded works from this list of its own, so the caller may change or drop the header.
  sparse_ = Sparse{.regions = std::move(regions), .size = size};
  return content - map_bytes;
}

// Matches what Read will still deliver: with expansion on the holes count too, otherwise only
// stored bytes do.
int64_t Reader::Remaining() const {
  if (sparse_ && expand_sparse_) return sparse_->size - sparse_->pos;
  return remaining_;
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (err_) return *err_;
  if (sparse_ && expand_sparse_) {
    auto r = ReadExpanded(buf);
    if (!r) err_ = r.error();
    return r;
  }
  return ReadStored(buf);
}

// Serves one hole or one stretch of data per call, so a read may be shorter than the buffer. For
// size 10 and the region {4, 3}, a large buffer gets 4 zeros, then up to 3 stored bytes, and at
// the end 3 zeros. A result of 0 means the end of the file or an empty buffer.
Result<size_t> Reader::ReadExpanded(std::span<char> buf) {
  Sparse& s = *sparse_;
  if (s.pos >= s.size || buf.empty()) return size_t{0};
  // Passes regions that end at or before the position, empty ones included. `next` never moves
  // back, because the position does not.
  while (s.next < s.regions.size() &&
         s.regions[s.next].offset + s.regions[s.next].length <= s.pos) {
    ++s.next;
  }
  if (s.next == s.regions.size() || s.pos < s.regions[s.next].offset) {
    int64_t hole_end = s.next == s.regions.size() ? s.size : s.regions[s.next].offset;
    size_t n = static_cast<size_t>(std::min<int64_t>(hole_end - s.pos, buf.size()));
    std::fill_n(buf.data(), n, '\0');
    s.pos += static_cast<int64_t>(n);
    return n;
  }
  const SparseEntry& r = s.regions[s.next];
  size_t want = static_cast<size_t>(std::min<int64_t>(r.offset + r.length - s.pos, buf.size()));
  size_t n = TRY(ReadStored(buf.first(want)));
  // ReadSparse made sure that the regions add up to the stored bytes, so data running out inside a
  // region is an error.
  if (n == 0) return Error::From(base::io::ErrUnexpectedEOF);
  s.pos += static_cast<int64_t>(n);
  return n;
}

Result<size_t> Reader::ReadStored(std::span<char> buf) {
  if (err_) return *err_;
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  // Capped at the entry's own bytes, so a caller cannot read into the padding or the next header.
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, buf.size()));
  auto r = r_.Read(buf.first(want));
  if (!r) {
    err_ = r.error();
    return r;
  }
  // The source ended although the header promised more content.
  if (*r == 0) {
    err_ = Error::From(base::io::ErrUnexpectedEOF);
    return *err_;
  }
  remaining_ -= static_cast<int64_t>(*r);
  return r;
}

// ---- Writer ----

namespace {

// Cuts a value at the field's length and adds no NUL. Callers pass zeroed blocks, so a shorter
// value is still terminated.
void PutString(std::span<char> f, std::string_view s) {
  std::memcpy(f.data(), s.data(), std::min(s.size(), f.size()));
}

// Splits a name into a USTAR prefix and name at a slash; false when it
// cannot be split.
bool SplitUSTARPath(std::string_view name, std::string_view& prefix, std::string_view& suffix) {
  if (name.size() <= kName.len) return false;
  // The prefix is as long as the index of its slash, so an index up to 155 is allowed. A 120-byte
  // name with its last slash at index 30 splits into 30 and 89 bytes.
  size_t limit = std::min(name.size() - 1, kPrefix.len);
  // The last slash at or before `limit` leaves the longest prefix.
  size_t i = name.rfind('/', limit);
  // A slash at index 0 would give an empty prefix, and ParseBlock would then not put the slash
  // back.
  if (i == std::string_view::npos || i == 0) return false;
  std::string_view n = name.substr(i + 1);
  if (n.empty() || n.size() > kName.len) return false;
  prefix = name.substr(0, i);
  suffix = n;
  return true;
}

// The inverse of ParsePaxTime: sec -2 with nsec 500000000 becomes "-1.5".
std::string FormatPaxTime(Time t) {
  if (t.nsec == 0) return std::to_string(t.sec);
  Time a = t;
  std::string sign;
  if (a.sec < 0) {
    // -1.5 s is sec -2, nsec 5e8.
    sign = "-";
    // Adding 1 first hands one second over to the fraction, and keeps the negation from
    // overflowing for the lowest value.
    a.sec = -(a.sec + 1);
    a.nsec = 1'000'000'000 - a.nsec;
  }
  std::string frac = fmt::format("{:09d}", a.nsec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return fmt::format("{}{}.{}", sign, a.sec, frac);
}

// The largest numbers of 7 and 11 octal digits, 2097151 and 8589934591; the last byte of an 8- or
// 12-byte field is the NUL.
constexpr int64_t kMaxOctal7 = 07777777;
constexpr int64_t kMaxOctal11 = 077777777777;

}  // namespace

Result<> Writer::WriteRaw(std::string_view data) {
  auto r = w_.Write(data);
  if (!r) {
    // Kept so that Flush and Write return the failure from then on instead of adding to a broken
    // stream.
    err_ = r.error();
    return *err_;
  }
  return Ok();
}

// Ends the current entry by writing its padding, and refuses while content is still due. That
// refusal is not stored in err_, so the caller can write the missing bytes and go on.
Result<> Writer::Flush() {
  if (err_) return *err_;
  if (remaining_ > 0) {
    return Error::Format("archive/tar: missed writing {} bytes", remaining_);
  }
  if (padding_ > 0) {
    static constexpr std::array<char, kBlockSize> kZero{};
    TRY(WriteRaw(std::string_view(kZero.data(), static_cast<size_t>(padding_))));
    padding_ = 0;
  }
  return Ok();
}

// Writes a whole member of its own, header block and padded records, which describes the entry
// after it. It therefore has to go out before that entry's header block.
Result<> Writer::WritePaxHeader(const Header& h, const std::map<std::string, std::string>& recs,
                                char typeflag) {
  std::string data;
  for (const auto& [k, v] : recs) data += internal::FormatPaxRecord(k, v);
  std::array<char, kBlockSize> blk{};
  // A recognisable name that still fits; readers that do not know PAX
  // extract it as a plain file.
  std::string_view name = h.name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  size_t slash = name.rfind('/');
  std::string dir = slash == std::string_view::npos ? "" : std::string(name.substr(0, slash + 1));
  std::string base(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // "a/b" becomes "a/PaxHeaders.0/b".
  std::string pax_name = dir + "PaxHeaders.0/" + base;
  for (char& c : pax_name) {
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  }
  if (pax_name.size() > kName.len) pax_name.resize(kName.len);
  PutString(kName.At(blk), pax_name);
  internal::FormatNumeric(kMode.At(blk), 0644);
  internal::FormatNumeric(kUid.At(blk), 0);
  internal::FormatNumeric(kGid.At(blk), 0);
  internal::FormatNumeric(kSize.At(blk), static_cast<int64_t>(data.size()));
  internal::FormatNumeric(kMtime.At(blk), 0);
  blk[kTypeOff] = typeflag;
  PutString(kMagic.At(blk), kMagicUSTAR);
  PutString(kVersion.At(blk), kVersionUSTAR);
  internal::FormatNumeric(kDevmajor.At(blk), 0);
  internal::FormatNumeric(kDevminor.At(blk), 0);
  auto [u, s] = internal::Checksums(blk);
  (void)s;
  // Six octal digits, a NUL and a space. The sum covers all other fields, so it is taken last;
  // even 512 bytes of 255 stay within six digits.
  internal::FormatNumeric(kChksum.At(blk).first(7), u);
  blk[kChksum.off + 7] = ' ';
  TRY(WriteRaw(std::string_view(blk.data(), blk.size())));
  // Rounds up to whole blocks: 700 becomes 1024, and 1024 stays.
  data.resize((data.size() + kBlockSize - 1) / kBlockSize * kBlockSize, '\0');
  return WriteRaw(data);
}

// Fills a USTAR block field by field and collects in `pax` what does not fit. The block is held
// back until the end, because the records must come before it in the stream.
Result<> Writer::WriteHeader(const Header& hin) {
  if (closed_) return Error::From(ErrWriteAfterClose);
  TRY(Flush());

  Header h = hin;
  // Without the PAX format, times are cut down to whole seconds, so that a fraction alone does not
  // cause an extended header. Long names and large numbers still do.
  if (h.format != Format::kPAX) {
    // Whole seconds, nearest; no access or change times.
    if (h.mod_time.nsec >= 500'000'000) h.mod_time.sec += 1;
    h.mod_time.nsec = 0;
    h.access_time.reset();
    h.change_time.reset();
  }
  if (h.size < 0) return Error::From(ErrFieldTooLong).Wrap("negative size");

  // The caller's records go in first, so one computed below replaces an equal key.
  std::map<std::string, std::string> pax = h.pax_records;
  std::array<char, kBlockSize> blk{};

  // Names: USTAR name, else USTAR prefix and name, else a PAX record.
  std::string_view prefix, suffix;
  if (IsAscii(h.name) && h.name.size() <= kName.len) {
    PutString(kName.At(blk), h.name);
  } else if (IsAscii(h.name) && SplitUSTARPath(h.name, prefix, suffix)) {
    PutString(kName.At(blk), suffix);
    PutString(kPrefix.At(blk), prefix);
  } else {
    pax[std::string(kPaxPath)] = h.name;
    // A shortened name for readers that ignore PAX; the record holds the full one.
    PutString(kName.At(blk), h.name.substr(0, kName.len));
  }
  if (IsAscii(h.linkname) && h.linkname.size() <= kLinkname.len) {
    PutString(kLinkname.At(blk), h.linkname);
  } else {
    pax[std::string(kPaxLinkpath)] = h.linkname;
    PutString(kLinkname.At(blk), h.linkname.substr(0, kLinkname.len));
  }
  auto text = [&](Field f, std::string_view key, const std::string& v) {
    if (IsAscii(v) && v.size() <= f.len) {
      PutString(f.At(blk), v);
    } else {
      pax[std::string(key)] = v;
    }
  };
  text(kUname, kPaxUname, h.uname);
  text(kGname, kPaxGname, h.gname);

  // Numbers: octal where they fit, else a PAX record (with 0 in the field).
  auto number = [&](Field f, std::string_view key, int64_t v, int64_t max) {
    // A uid of 2097151 still goes into the field; 2097152 becomes a record.
    if (v >= 0 && v <= max) {
      internal::FormatNumeric(f.At(blk), v);
    } else {
      pax[std::string(key)] = std::to_string(v);
      internal::FormatNumeric(f.At(blk), 0);
    }
  };
  number(kUid, kPaxUid, h.uid, kMaxOctal7);
  number(kGid, kPaxGid, h.gid, kMaxOctal7);
  number(kSize, kPaxSize, h.size, kMaxOctal11);
  if (h.mod_time.nsec != 0) {
    pax[std::string(kPaxMtime)] = FormatPaxTime(h.mod_time);
    // The record carries the exact time, and the field the whole seconds, held between 0 and the
    // octal limit.
    internal::FormatNumeric(kMtime.At(blk), std::clamp<int64_t>(h.mod_time.sec, 0, kMaxOctal11));
  } else {
    number(kMtime, kPaxMtime, h.mod_time.sec, kMaxOctal11);
  }
  if (h.access_time) pax[std::string(kPaxAtime)] = FormatPaxTime(*h.access_time);
  if (h.change_time) pax[std::string(kPaxCtime)] = FormatPaxTime(*h.change_time);
  if (!internal::FormatNumeric(kMode.At(blk), h.mode)) {
    return Error::From(ErrFieldTooLong).Wrapf("mode {}", h.mode);
  }
  // Device numbers have no PAX record; base-256 covers what octal cannot.
  if (!internal::FormatNumeric(kDevmajor.At(blk), h.devmajor) ||
      !internal::FormatNumeric(kDevminor.At(blk), h.devminor)) {
    return Error::From(ErrFieldTooLong).Wrap("device number");
  }
  for (const auto& [k, v] : h.xattrs) {
    // The first '=' ends the key of a record, and ParsePax refuses a NUL in a key, so such a name
    // could not be read back.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
      return Error::From(ErrFieldTooLong).Wrapf("extended attribute name {:?}", k);
    }
    pax[std::string(kPaxSchilyXattr) + k] = v;
  }

  blk[kTypeOff] = h.typeflag;
  PutString(kMagic.At(blk), kMagicUSTAR);
  PutString(kVersion.At(blk), kVersionUSTAR);

  if (!pax.empty()) {
    TRY(WritePaxHeader(h, pax, kTypeXHeader));
  }
  auto [u, s] = internal::Checksums(blk);
  (void)s;
  internal::FormatNumeric(kChksum.At(blk).first(7), u);
  blk[kChksum.off + 7] = ' ';
  TRY(WriteRaw(std::string_view(blk.data(), blk.size())));
  int64_t content = IsHeaderOnlyType(h.typeflag) ? 0 : h.size;
  // Write must now supply exactly this many bytes before the next WriteHeader or Close.
  remaining_ = content;
  padding_ = (kBlockSize - content % kBlockSize) % kBlockSize;
  return Ok();
}

Result<size_t> Writer::Write(std::string_view data) {
  if (closed_) return Error::From(ErrWriteAfterClose);
  if (err_) return *err_;
  // Content past the promised size is cut off: with 10 bytes due and 15 given, 10 are written and
  // the error carries that count.
  bool too_long = static_cast<int64_t>(data.size()) > remaining_;
  std::string_view part = too_long ? data.substr(0, static_cast<size_t>(remaining_)) : data;
  if (!part.empty()) {
    auto r = w_.Write(part);
    if (!r) {
      err_ = r.error();
      return *err_;
    }
    remaining_ -= static_cast<int64_t>(part.size());
  }
  if (too_long) {
    return Error::From(ErrWriteTooLong).Annotate(base::io::Partial{part.size()});
  }
  return data.size();
}

// A second call does nothing. If Flush refuses, the writer stays open and the missing content can
// still be written. The two zero blocks are the end mark that NextImpl looks for.
Result<> Writer::Close() {
  if (closed_) return Ok();
  TRY(Flush());
  closed_ = true;
  static constexpr std::array<char, 2 * kBlockSize> kEnd{};
  return WriteRaw(std::string_view(kEnd.data(), kEnd.size()));
}

}  // namespace storage::pkg::tar
