/*
 * Checks the tar reader and writer mainly by round trip: entries are written to a string in
 * memory, read back and compared field by field. Where the writer would not produce the needed
 * bytes, a test patches a written header at fixed offsets and recomputes its checksum, or builds
 * extended and sparse members by hand. The tests with raw capture add up captured bytes, entry
 * content and whatever is left in the source, and expect the input again, so the order of Next,
 * TakeRawBytes and content reads matters there. The last group runs GNU tar, bsdtar and Python
 * through the shell and reads the archives they make, so those tools must be installed.
 */
#include "storage/pkg/tar/tar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::tar {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// The header's size is not derived from the content. Whoever builds an entry must keep the two
// equal, since the writer refuses to go on from an entry whose content is short and refuses bytes
// beyond the size.
struct Entry {
  Header h;
  std::string content;
};

// Writes entries (content as given) and closes the archive.
std::string WriteArchive(const std::vector<Entry>& entries) {
  base::io::StringWriter out;
  Writer w(out);
  for (const auto& e : entries) {
    auto r = w.WriteHeader(e.h);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!e.content.empty()) {
      auto n = w.Write(e.content);
      EXPECT_TRUE(n.ok()) << n.error().Message();
    }
  }
  auto r = w.Close();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return out.Take();
}

// Reads every entry with its content.
base::Result<std::vector<Entry>> ReadArchive(std::string_view data) {
  // An error in any header or content ends the whole read through TRY, and the entries gathered so
  // far are lost. Tests that need to see what came before a failure drive a Reader themselves.
  base::io::StringReader in(data);
  Reader r(in);
  std::vector<Entry> out;
  for (;;) {
    auto h = TRY(r.Next());
    if (!h) return out;
    // ReadAll stops at the end of this entry, not of the stream, because the reader returns 0
    // there. The next call of Next() then has only padding to pass over.
    Entry e{*h, TRY(base::io::ReadAll(r))};
    out.push_back(std::move(e));
  }
}

// The modification time is in whole seconds and the name is the caller's, so a short ASCII name
// and a modest size give a header that needs no PAX records. The mode includes the regular-file
// type bits, which lets the round trip show that they are kept.
Header File(std::string name, int64_t size) {
  Header h;
  h.name = std::move(name);
  h.size = size;
  h.mode = 0100644;
  h.mod_time = {1500000000, 0};
  return h;
}

// Data longer than 512 bytes would be cut, so this suits only a single block.
std::string Block(std::string_view data, char fill = '\0') {
  std::string b(data);
  b.resize(kBlockSize, fill);
  return b;
}

// Recomputes the unsigned checksum of a header block in place.
void FixChecksum(std::string& blk) {
  // The sums treat the checksum field as spaces, so its old digits do not matter, but every other
  // patch to the block must be made before this call.
  auto [u, s] = internal::Checksums(std::span<const char>(blk.data(), kBlockSize));
  (void)s;
  // Six octal digits are enough for any block: 512 bytes of 255 add up to 130560, which is 377000
  // in octal. The digits, a NUL and a space fill the eight bytes from offset 148.
  std::string f = fmt::format("{:06o}", u);
  blk.replace(148, 6, f);
  blk[154] = '\0';
  blk[155] = ' ';
}

TEST(NumericFieldTest, ParsesOctalAndBase256) {
  struct Case {
    std::string field;
    int64_t want;
  } cases[] = {
      {std::string("0000644\0", 8), 0644},
      {std::string("  644 \0\0", 8), 0644},
      {std::string("\0\0\0\0\0\0\0\0", 8), 0},
      {std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12), 1},
      {std::string("\x80\0\0\0\0\x02\0\0\0\0\0\0", 12), int64_t{2} << 48},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), -1},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe", 12), -2},
  };
  // A first byte with the high bit set marks base-256, and the rest is big-endian. In the fifth
  // case the byte 2 has six bytes after it, so it weighs 2 * 256^6, which is 2 << 48. A leading
  // 0xff makes the number negative in two's complement, so twelve 0xff bytes are -1. A field of
  // NULs alone reads as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    EXPECT_THAT(internal::ParseNumeric(c.field), IsOkAndHolds(c.want));
  }
  // The three fields fail for different reasons: 8 and 9 are not octal digits, a space may not
  // stand between digits, and eleven value bytes starting with 0x7f exceed what an int64_t holds.
  for (std::string bad : {std::string("0000899\0", 8), std::string("12 34\0", 6),
                          std::string("\x80\x7f\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_THAT(internal::ParseNumeric(bad), ErrorIs(ErrHeader));
  }
}

TEST(NumericFieldTest, FormatRoundTripsThroughParse) {
  // 07777777 is the largest number with seven octal digits, and 010000000 is the first that needs
  // eight, which leaves an eight-byte field no room for a terminator. The pair thus sits on both
  // sides of the switch to base-256, which negative numbers need as well.
  for (int64_t v : {int64_t{0}, int64_t{0777}, int64_t{07777777}, int64_t{010000000},
                    int64_t{1} << 40, int64_t{-1}, int64_t{-123456789}}) {
    SCOPED_TRACE(v);
    char f[8];
    ASSERT_TRUE(internal::FormatNumeric(f, v));
    EXPECT_THAT(internal::ParseNumeric(std::string_view(f, 8)), IsOkAndHolds(v));
  }
  char small[8];
  // In octal this value takes 21 digits. In base-256 the marker and the sign take the top two bits
  // of the eight bytes, so 1 << 62 is just out of reach there too.
  EXPECT_FALSE(internal::FormatNumeric(small, int64_t{1} << 62));
}

TEST(PaxTest, RecordsRoundTrip) {
  // 9 and 10 character records straddle the length prefix growing a digit.
  std::vector<std::pair<std::string, std::string>> recs = {
      {"a", "b"},
      {"ab", "c"},
      {"path", std::string(200, 'x')},
      {"SCHILY.xattr.k", std::string("\0\1\n=", 4)}};
  std::string data;
  // All records are joined before parsing, so each length prefix must lead exactly to the start of
  // the next record. The last value contains a newline and an equals sign, which a parser that
  // searched for the line end instead of counting would split wrongly.
  for (const auto& [k, v] : recs) data += internal::FormatPaxRecord(k, v);
  EXPECT_EQ(internal::FormatPaxRecord("a", "b"), "6 a=b\n");
  EXPECT_EQ(internal::FormatPaxRecord("abcd", "e"), "9 abcd=e\n");
  // The length counts its own digits. The space, "abcde=f" and the newline are 9 bytes; one digit
  // would make 10, which needs two digits, so the record is 11 long. With "abcd=e" the rest is 8
  // bytes and one digit gives 9.
  EXPECT_EQ(internal::FormatPaxRecord("abcde", "f"), "11 abcde=f\n");
  auto got = internal::ParsePax(data);
  ASSERT_THAT(got, IsOk());
  for (const auto& [k, v] : recs) EXPECT_EQ((*got)[k], v) << k;
}

TEST(PaxTest, RejectsMalformedRecords) {
  // A length of 5 ends the record on "b" instead of the newline, and 7 runs past the data. Others
  // have a length that is no number, no equals sign, an empty key or no final newline. The last
  // length is too large for 64 bits and must be refused rather than wrap around.
  for (std::string bad : std::vector<std::string>{
           "5 a=b\n", "7 a=b\n", "x a=b\n", "6 ab\n\n", "6 =bc\n", "6 a=bc",
           std::string("13 path=a\0b\n", 13), "99999999999999999999999 a=b\n"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_THAT(internal::ParsePax(bad), ErrorIs(ErrHeader));
  }
}

TEST(WriterTest, FieldsSurviveRoundTrip) {
  std::string long_dir(150, 'd');
  Header dev;
  dev.name = "dev/null";
  dev.typeflag = kTypeChar;
  dev.mode = 020666;
  dev.devmajor = 1;
  dev.devminor = 3;
  Header sub = File("sub", 0);
  sub.format = Format::kPAX;
  sub.mod_time = {1500000000, 123456789};
  sub.access_time = Time{1500000001, 5};
  // Nanoseconds count forward from the second even before the epoch, so this is 1.5 seconds before
  // it, not 2.5. It catches a conversion that applies the sign to the whole part and the fraction
  // separately.
  sub.change_time = Time{-2, 500000000};
  Header rounded = File("rounded", 0);
  rounded.mod_time = {1500000000, 600000000};
  Header link;
  link.typeflag = kTypeSymlink;
  link.name = "l";
  link.linkname = std::string(300, 't');
  Header owners = File("owners", 0);
  // Seven octal digits reach only 2097151, and the user name below is longer than the 32-byte
  // USTAR field, so both need PAX records. The group fields fit and must come through unchanged
  // beside them.
  owners.uid = 3000000;
  owners.gid = 7;
  owners.uname = std::string(40, 'u');
  owners.gname = "g";
  Header attrs = File("attrs", 0);
  // The value holds NUL bytes and the next attribute is empty. Both must come back as they are,
  // the empty one as present with no bytes rather than as missing.
  attrs.xattrs["security.capability"] = std::string("\x01\0\0\x02", 4);
  attrs.xattrs["user.x"] = "";

  // expect_pax says whether the writer had to leave plain USTAR. The name of 150 + 1 + 90
  // characters does not, because it splits at the slash into a prefix of at most 155 and a name of
  // at most 100 bytes; 300 characters without a slash cannot be split.
  struct Case {
    std::string what;
    Header in;
    std::string content;
    bool expect_pax;
  } cases[] = {
      {"short name", File("a/b", 3), "abc", false},
      {"name split into prefix", File(long_dir + "/" + std::string(90, 'n'), 1), "x", false},
      {"name too long to split", File(std::string(300, 'n'), 0), "", true},
      {"non-ASCII name", File("caf\xc3\xa9", 0), "", true},
      {"device", dev, "", false},
      {"sub-second PAX times", sub, "", true},
      {"rounded time", rounded, "", false},
      {"long link", link, "", true},
      {"large uid and long uname", owners, "", true},
      {"extended attributes", attrs, "", true},
      {"content of a block", File("block", 512), std::string(512, 'z'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string data = WriteArchive({{c.in, c.content}});
    auto got = ReadArchive(data);
    ASSERT_THAT(got, IsOk());
    ASSERT_EQ(got->size(), 1u);
    const Header& h = (*got)[0].h;
    EXPECT_EQ((*got)[0].content, c.content);
    EXPECT_EQ(h.format == Format::kPAX, c.expect_pax);
    EXPECT_EQ(h.name, c.in.name);
    EXPECT_EQ(h.linkname, c.in.linkname);
    EXPECT_EQ(h.typeflag, c.in.typeflag);
    EXPECT_EQ(h.size, c.in.size);
    EXPECT_EQ(h.mode, c.in.mode);
    EXPECT_EQ(h.uid, c.in.uid);
    EXPECT_EQ(h.gid, c.in.gid);
    EXPECT_EQ(h.uname, c.in.uname);
    EXPECT_EQ(h.gname, c.in.gname);
    EXPECT_EQ(h.devmajor, c.in.devmajor);
    EXPECT_EQ(h.devminor, c.in.devminor);
    EXPECT_EQ(h.xattrs, c.in.xattrs);
    if (c.in.format == Format::kPAX) {
      EXPECT_EQ(h.mod_time, c.in.mod_time);
      EXPECT_EQ(h.access_time, c.in.access_time);
      EXPECT_EQ(h.change_time, c.in.change_time);
    } else {
      // Without the PAX format the writer rounds to the nearest second, half upwards. The
      // "rounded" entry has 600000000 nanoseconds, so 1500000000 comes back as 1500000001.
      Time want{c.in.mod_time.sec + (c.in.mod_time.nsec >= 500000000 ? 1 : 0), 0};
      EXPECT_EQ(h.mod_time, want);
      EXPECT_FALSE(h.access_time.has_value());
    }
    EXPECT_EQ(data.size() % kBlockSize, 0u);
  }
}

TEST(WriterTest, LargeSizeUsesPaxRecord) {
  base::io::StringWriter out;
  Writer w(out);
  // The size field has room for eleven octal digits, up to 2^33 - 1, so 2^34 must go into a
  // record. The entry's content is never written, and therefore the writer is not closed either.
  ASSERT_OK(w.WriteHeader(File("big", int64_t{1} << 34)));
  EXPECT_THAT(out.str(), HasSubstr("size=17179869184\n"));
  // The entry's header is readable; its content is missing.
  base::io::StringReader in(out.str());
  Reader r(in);
  auto h = r.Next();
  ASSERT_THAT(h, IsOk());
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->size, int64_t{1} << 34);
  // Next() has to pass over 16 GiB of content that is not there. It must report the early end of
  // the stream, not take it for the end of the archive.
  EXPECT_THAT(r.Next(), ErrorIs(base::io::ErrUnexpectedEOF));
}

TEST(WriterTest, EnforcesContentSize) {
  base::io::StringWriter out;
  Writer w(out);
  ASSERT_OK(w.WriteHeader(File("f", 3)));
  // The writer takes the three bytes that fit and reports that count inside the error. The entry
  // is then complete, which is why the following WriteHeader succeeds.
  auto n = w.Write("abcd");
  EXPECT_THAT(n, ErrorIs(ErrWriteTooLong));
  EXPECT_EQ(base::io::PartialCount(n.error()), 3u);
  ASSERT_OK(w.WriteHeader(File("g", 2)));
  ASSERT_OK(w.Write("a"));
  EXPECT_THAT(w.WriteHeader(File("h", 0)),
              testing_support::ErrorMessage(HasSubstr("missed writing 1")));
  // The unfinished entry is checked before the new header is looked at. Otherwise the size of -1
  // would be reported as ErrFieldTooLong, as it is for a writer with no open entry. The first
  // refusal also leaves the missing byte still owed.
  EXPECT_THAT(w.WriteHeader(File("neg", -1)), testing_support::ErrorMessage(HasSubstr("missed")));
}

TEST(WriterTest, RefusesBadFields) {
  base::io::StringWriter out;
  Writer w(out);
  Header neg = File("n", -1);
  EXPECT_THAT(w.WriteHeader(neg), ErrorIs(ErrFieldTooLong));
  Header attr = File("a", 0);
  attr.xattrs["bad=name"] = "v";
  // A PAX key ends at the first equals sign, so this attribute name would be read back as another
  // key and value. Neither refusal disables the writer: each header gets its own verdict and Close
  // still succeeds.
  EXPECT_THAT(w.WriteHeader(attr), ErrorIs(ErrFieldTooLong));
  ASSERT_OK(w.Close());
  EXPECT_THAT(w.WriteHeader(File("late", 0)), ErrorIs(ErrWriteAfterClose));
}

TEST(ReaderTest, ContentOfHeaderOnlyTypesIsEmpty) {
  // A hard link whose size field is set carries no content all the same.
  Header hl;
  hl.typeflag = kTypeLink;
  hl.name = "hl";
  hl.linkname = "f";
  std::string data = WriteArchive({{File("f", 1), "x"}, {hl, ""}, {File("g", 1), "y"}});
  // Patch the link's size field to 0000001 and fix its checksum.
  std::string blk = data.substr(1024, 512);
  blk.replace(124, 12, std::string("00000000001\0", 12));
  FixChecksum(blk);
  data.replace(1024, 512, blk);
  auto got = ReadArchive(data);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 3u);
  // The size field is reported as found, yet no content block is passed over for it. If the reader
  // trusted the size, it would swallow the header of "g" as the link's content and the last check
  // would fail.
  EXPECT_EQ((*got)[1].h.size, 1);
  EXPECT_EQ((*got)[1].content, "");
  EXPECT_EQ((*got)[2].content, "y");
}

TEST(ReaderTest, RawBytesRebuildTheStream) {
  // Every byte that is not content, plus the content, plus the trailing
  // bytes, is the input again.
  Header long_name = File(std::string(200, 'p'), 700);
  std::string data = WriteArchive({{File("a", 5), "hello"}, {long_name, std::string(700, 'c')}});
  data += std::string(3000, '\0') + "trailing";
  base::io::StringReader in(data);
  Reader r(in);
  r.SetRawCapture(true);
  std::string rebuilt;
  std::vector<size_t> raw_sizes;
  for (;;) {
    auto h = r.Next();
    ASSERT_THAT(h, IsOk());
    // What Next() has just captured lies before this entry's content in the stream, so it must be
    // taken and appended before the content is read.
    std::string raw = r.TakeRawBytes();
    raw_sizes.push_back(raw.size());
    rebuilt += raw;
    if (!h->has_value()) break;
    auto content = base::io::ReadAll(r);
    ASSERT_THAT(content, IsOk());
    rebuilt += *content;
  }
  // First header; padding of a + PAX header and records + header; the two
  // end blocks with the previous padding.
  EXPECT_THAT(raw_sizes, ElementsAre(512, 507 + 512 + 512 + 512, 324 + 1024));
  // The reader stops after the two zero blocks, so the 3000 further zeros and the trailing text
  // must still be in the source.
  auto rest = base::io::ReadAll(in);
  ASSERT_THAT(rest, IsOk());
  rebuilt += *rest;
  EXPECT_EQ(rebuilt, data);
}

TEST(ReaderTest, SkipFunctionPassesOverUnreadContent) {
  std::string data = WriteArchive({{File("a", 700), std::string(700, 'a')},
                                   {File("b", 3), "bbb"},
                                   {File("c", 40000), std::string(40000, 'c')},
                                   {File("d", 1), "d"}});
  base::io::StringReader in(data);
  Reader r(in);
  std::vector<int64_t> skipped;
  r.SetSkip([&](int64_t n) -> base::Result<> {
    skipped.push_back(n);
    // The function takes the bytes from the same source that the reader uses. It has to advance by
    // exactly n, or the next header would be read from the wrong place.
    std::string drop(static_cast<size_t>(n), '\0');
    size_t got = TRY(base::io::ReadFull(in, drop));
    if (got != drop.size()) return base::Error::From(base::io::ErrUnexpectedEOF);
    return base::Ok();
  });
  std::vector<std::string> names;
  for (;;) {
    auto h = r.Next();
    ASSERT_THAT(h, IsOk());
    if (!h->has_value()) break;
    names.push_back((*h)->name);
    // "b" is read in part; what is left of it is skipped, padding is read.
    if ((*h)->name == "b") {
      char one;
      ASSERT_THAT(r.Read(std::span<char>(&one, 1)), IsOkAndHolds(1u));
    }
    if ((*h)->name == "d") {
      EXPECT_THAT(base::io::ReadAll(r), IsOkAndHolds(std::string("d")));
    }
  }
  EXPECT_THAT(names, ElementsAre("a", "b", "c", "d"));
  // Each skip is one call with the unread content only: all 700 bytes of "a", the 2 left of "b"
  // after one was read, and all of "c" in one piece. Padding never shows up here, and "d" was read
  // to its end, so nothing is skipped for it.
  EXPECT_THAT(skipped, ElementsAre(700, 2, 40000));

  // A skip that fails is the reader's error.
  base::io::StringReader in2(data);
  Reader r2(in2);
  r2.SetSkip([](int64_t) -> base::Result<> { return base::Error::From(base::io::ErrUnexpectedEOF); });
  // There is no earlier entry to pass over yet, so the failing function is not reached. The second
  // Next() must skip 700 bytes and gets its error.
  ASSERT_THAT(r2.Next(), IsOk());
  EXPECT_THAT(r2.Next(), ErrorIs(base::io::ErrUnexpectedEOF));
}

TEST(ReaderTest, AcceptsSignedChecksum) {
  std::string data = WriteArchive({{File("\xe9t\xe9", 0), ""}});
  // Take the main header (after the PAX header) and write a signed sum.
  std::string blk = data.substr(1024, 512);
  // A byte of 0xe9 counts as 233 in the unsigned sum and as -23 in the signed one, so each such
  // byte sets the two sums 256 apart. Without one they would be equal and the test would prove
  // nothing.
  blk[0] = static_cast<char>(0xe9);
  auto [u, s] = internal::Checksums(std::span<const char>(blk.data(), 512));
  ASSERT_NE(u, s);
  blk.replace(148, 8, fmt::format("{:06o}", s) + std::string("\0 ", 2));
  EXPECT_THAT(internal::ParseBlock(std::span<const char>(blk.data(), 512)), IsOk());
  // The sums differ by a multiple of 256, so s + 1 matches neither of them and the block must be
  // refused.
  blk.replace(148, 8, fmt::format("{:06o}", s + 1) + std::string("\0 ", 2));
  EXPECT_THAT(internal::ParseBlock(std::span<const char>(blk.data(), 512)), ErrorIs(ErrHeader));
}

TEST(ReaderTest, EndOfArchiveForms) {
  // The archive is 2048 bytes: a header, one padded content block and two zero blocks. Cutting it
  // at 1024 or 1536 removes both end blocks or just one.
  std::string one = WriteArchive({{File("a", 1), "x"}});
  struct Case {
    std::string what;
    std::string data;
  } cases[] = {
      {"empty stream", ""},
      {"no end blocks", one.substr(0, 1024)},
      {"one end block", one.substr(0, 1536)},
      {"two end blocks", one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ReadArchive(c.data);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->size(), c.data.empty() ? 0u : 1u);
  }
}

// Hostile inputs: each must fail with a clear error, never crash or
// allocate without bound.
TEST(ReaderTest, HostileInputs) {
  std::string good = WriteArchive({{File("a", 600), std::string(600, 'x')}});
  // Most damaged headers get a correct checksum again, because otherwise the checksum error would
  // hide the one under test. Only the bad-checksum case passes false.
  auto with_block = [&](std::string blk, bool fix) {
    if (fix) FixChecksum(blk);
    return blk + std::string(1024, '\0');
  };
  std::string hdr = good.substr(0, 512);

  std::string bad_sum = hdr;
  bad_sum[0] = 'b';
  std::string neg_size = hdr;
  // The leading 0xff marks a negative base-256 number, and with a last byte of 0 the value is
  // -256.
  neg_size.replace(124, 12, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00", 12));
  std::string bad_octal = hdr;
  bad_octal.replace(100, 8, std::string("0009\0\0\0\0", 8));
  std::string huge_pax = hdr;
  huge_pax[156] = kTypeXHeader;
  // Eleven octal sevens are 2^33 - 1 bytes, almost 8 GiB. The reader has to refuse this from the
  // header alone, before it allocates anything for the records.
  huge_pax.replace(124, 12, std::string("77777777777\0", 12));
  std::string big_pax = hdr;
  big_pax[156] = kTypeXHeader;
  // Octal 4000001 is 1048577, one byte more than kMaxSpecialFileSize, so this case pins the exact
  // edge of the limit.
  big_pax.replace(124, 12, std::string("00004000001\0", 12));
  std::string long_name = hdr;
  long_name[156] = kTypeGNULongName;
  // The byte 0x7f has three bytes after it, so the size is 0x7f000000, nearly 2 GiB. It shows that
  // the limit also covers GNU long names and sizes given in base-256.
  long_name.replace(124, 12, std::string("\x80\0\0\0\0\0\0\0\x7f\0\0\0", 12));
  std::string pax_hdr = hdr;
  pax_hdr[156] = kTypeXHeader;
  // Octal 13 is 11, the length of each of the three records used below. The checksum is recomputed
  // here because these cases do not go through with_block.
  pax_hdr.replace(124, 12, std::string("00000000013\0", 12));
  FixChecksum(pax_hdr);
  std::string bad_pax_size = pax_hdr + Block("11 size=-5\n") + good;
  std::string bad_pax_rec = pax_hdr + Block("11 sizeX-5\n") + good;
  // The records are valid, but an extended header describes the entry after it. Zero blocks in
  // that place are an error, not a normal end.
  std::string pax_then_end = pax_hdr + Block("11 uid=123\n") + std::string(1024, '\0');

  struct Case {
    std::string what;
    std::string data;
    const base::Sentinel* err;
    std::string message;
  } cases[] = {
      {"truncated header", good.substr(0, 300), &base::io::ErrUnexpectedEOF, ""},
      {"truncated content", good.substr(0, 800), &base::io::ErrUnexpectedEOF, ""},
      {"truncated padding", good.substr(0, 512 + 700), &base::io::ErrUnexpectedEOF, ""},
      {"bad checksum", with_block(bad_sum, false), &ErrHeader, "checksum"},
      {"negative size", with_block(neg_size, true), &ErrHeader, "negative size"},
      {"bad octal", with_block(bad_octal, true), &ErrHeader, "invalid octal"},
      {"huge PAX record", with_block(huge_pax, true), &ErrHeader, "larger than"},
      {"PAX record above the cap", with_block(big_pax, true), &ErrHeader, "larger than"},
      {"huge GNU long name", with_block(long_name, true), &ErrHeader, "larger than"},
      {"negative PAX size", bad_pax_size, &ErrHeader, "negative size"},
      {"malformed PAX record", bad_pax_rec, &ErrHeader, "invalid PAX record"},
      {"PAX header before the end", pax_then_end, &ErrHeader, "after extended header"},
      {"zero block then data", std::string(512, '\0') + good, &ErrHeader, "non-zero block"},
  };
  // The truncated cases cut inside the first header, after 288 of the 600 content bytes, and after
  // 100 of the 424 padding bytes. They give an empty message, which any error text contains, so
  // only the kind of error is checked for them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = ReadArchive(c.data);
    EXPECT_THAT(r, ErrorIs(*c.err));
    EXPECT_THAT(r, testing_support::ErrorMessage(HasSubstr(c.message)));
  }
}

// Random damage to a stream with every kind of header: the reader ends,
// never hands out more content than the input holds, and keeps every
// non-content byte it read.
TEST(ReaderTest, RandomDamageEndsCleanly) {
  Header pax = File(std::string(300, 'p'), 700);
  pax.xattrs["security.capability"] = "cap";
  Header link;
  link.typeflag = kTypeSymlink;
  link.name = "l";
  link.linkname = std::string(200, 't');
  std::string data = WriteArchive(
      {{File("a", 5), "hello"}, {pax, std::string(700, 'c')}, {link, ""}, {File("b", 1), "x"}});
  // The fixed seed gives the same damage on every run, so the number printed on a failure
  // identifies an input that can be reproduced.
  std::mt19937 rng(5);
  for (int i = 0; i < 400; ++i) {
    std::string damaged = data;
    for (int f = 0, n = 1 + static_cast<int>(rng() % 3); f < n; ++f) {
      damaged[rng() % damaged.size()] = static_cast<char>(rng());
    }
    // Every seventh input is also cut at a random length, which may be zero.
    if (i % 7 == 0) damaged.resize(rng() % damaged.size());
    base::io::StringReader in(damaged);
    Reader r(in);
    r.SetRawCapture(true);
    size_t content = 0, raw = 0;
    for (int entries = 0; entries < 100; ++entries) {
      auto h = r.Next();
      // The captured bytes are counted before the result is looked at, because a call that fails
      // may have read and kept some first.
      raw += r.TakeRawBytes().size();
      if (!h || !h->has_value()) break;
      auto c = base::io::ReadAll(r);
      if (!c) break;
      content += c->size();
    }
    // The sum may be smaller than the input: bytes after the end or after an error stay unread,
    // and content read before a failing read is not counted. It may never be larger, which would
    // mean bytes were counted twice or made up.
    EXPECT_LE(content + raw, damaged.size()) << "damage " << i;
  }
}

TEST(ReaderTest, LaterExtendedHeaderReplacesEarlier) {
  std::string pax_hdr = WriteArchive({{File("x", 0), ""}}).substr(0, 512);
  pax_hdr[156] = kTypeXHeader;
  auto with_records = [&](std::string recs) {
    std::string h = pax_hdr;
    // The size must be the length of the records alone, so it is written before they are padded.
    // Here 27 bytes of records give a size of octal 33 and are then filled up to 512.
    h.replace(124, 12, fmt::format("{:011o}", recs.size()) + std::string(1, '\0'));
    FixChecksum(h);
    recs.resize((recs.size() + 511) / 512 * 512, '\0');
    return h + recs;
  };
  std::string data = with_records(internal::FormatPaxRecord("uname", "first") +
                                  internal::FormatPaxRecord("gname", "g1")) +
                     with_records(internal::FormatPaxRecord("uname", "second")) +
                     WriteArchive({{File("a", 0), ""}});
  auto got = ReadArchive(data);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].h.uname, "second");
  // The second header replaces the first as a whole. If the two were merged by key, the group name
  // "g1" would still be here.
  EXPECT_EQ((*got)[0].h.gname, "");
}

// The end of the stream where the last entry's padding would begin ends
// the archive; inside the padding it is a truncation.
TEST(ReaderTest, StreamEndingBeforeThePaddingIsComplete) {
  std::string good = WriteArchive({{File("a", 600), std::string(600, 'x')}});
  // The cut is exactly after the content, where 424 bytes of padding should follow.
  std::string data = good.substr(0, 512 + 600);
  base::io::StringReader in(data);
  Reader r(in);
  r.SetRawCapture(true);
  auto h = r.Next();
  ASSERT_THAT(h, IsOk());
  ASSERT_TRUE(h->has_value());
  EXPECT_THAT(base::io::ReadAll(r), IsOkAndHolds(std::string(600, 'x')));
  EXPECT_THAT(r.Next(), IsOkAndHolds(std::nullopt));
  // Only the header was captured. The reader must not invent the padding it did not find, or the
  // rebuilt bytes would be longer than the input.
  EXPECT_EQ(r.TakeRawBytes(), good.substr(0, 512));
}

TEST(ReaderTest, ErrorIsSticky) {
  std::string good = WriteArchive({{File("a", 600), std::string(600, 'x')}});
  // 188 of the 600 content bytes are there, so the first header reads well and the failure comes
  // in the middle of the content. Next() must then repeat that error instead of looking for a
  // header at the end of the stream.
  std::string data = good.substr(0, 700);
  base::io::StringReader in(data);
  Reader r(in);
  ASSERT_THAT(r.Next(), IsOk());
  std::string buf(1000, '\0');
  EXPECT_THAT(base::io::ReadFull(r, std::span<char>(buf.data(), 600)),
              ErrorIs(base::io::ErrUnexpectedEOF));
  EXPECT_THAT(r.Next(), ErrorIs(base::io::ErrUnexpectedEOF));
}

TEST(ReaderTest, GlobalHeaderIsAnEntryOfItsOwn) {
  std::string g = Block("pax_global_header");
  g.replace(100, 8, std::string("0000644\0", 8));
  g.replace(124, 12, std::string("00000000021\0", 12));
  g[156] = kTypeXGlobalHeader;
  // The literal is written in two parts so that the zeros of the version are not taken into the
  // escape for the NUL. Magic and version together are the eight bytes replaced.
  g.replace(257, 8,
            std::string("ustar\0"
                        "00",
                        8));
  FixChecksum(g);
  std::string data = g + Block("17 comment=hello\n") + WriteArchive({{File("a", 1), "x"}});
  auto got = ReadArchive(data);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].h.typeflag, kTypeXGlobalHeader);
  EXPECT_EQ((*got)[0].h.pax_records.at("comment"), "hello");
  EXPECT_EQ((*got)[1].h.name, "a");
  // The reader does not carry global records over to later entries. A caller that wants them
  // applied has to do so itself.
  EXPECT_TRUE((*got)[1].h.pax_records.empty());
}

// A member with a local extended header whose records are `records`
// exactly (keys may repeat), then `h` and `content`.
std::string PaxMember(std::string records, Header h, const std::string& content) {
  // The extended header is written as an ordinary entry whose content is the records, which allows
  // repeated keys and broken values that a Header's map could not express. The entry `h` itself
  // must fit USTAR: otherwise the writer would add an extended header of its own, and that one
  // would replace these records.
  Header x = File("PaxHeaders/" + h.name, static_cast<int64_t>(records.size()));
  x.typeflag = kTypeXHeader;
  base::io::StringWriter out;
  Writer w(out);
  EXPECT_THAT(w.WriteHeader(x), IsOk());
  EXPECT_THAT(w.Write(records), IsOk());
  h.size = static_cast<int64_t>(content.size());
  EXPECT_THAT(w.WriteHeader(h), IsOk());
  if (!content.empty()) {
    EXPECT_THAT(w.Write(content), IsOk());
  }
  // Flush pads the last block but writes no end blocks, so further members or an archive can be
  // appended to the result.
  EXPECT_THAT(w.Flush(), IsOk());
  return out.Take();
}

// The list keeps order and repeated keys, which a map would not. The 0.0 sparse form depends on
// both.
std::string Records(const std::vector<std::pair<std::string, std::string>>& recs) {
  std::string out;
  for (const auto& [k, v] : recs) out += internal::FormatPaxRecord(k, v);
  return out;
}

// The three PAX sparse forms, written by hand: a 100-byte file with data
// "hello" at 10 and "world" at 60.
struct SparseForm {
  const char* name;
  std::string records;
  Header header;
  std::string stored;  // the member's content as stored
};

std::vector<SparseForm> SparseForms(const std::string& map00, const std::string& map01,
                                    const std::string& map10, int64_t real = 100) {
  // The forms are always in the order 0.0, 0.1, 1.0, and some tests pick one by its index. Only
  // 0.0 has no name record, so its header has the real name already; the other two hold a
  // placeholder path that the reader must replace.
  std::vector<SparseForm> forms;
  forms.push_back({"0.0",
                   Records({{"GNU.sparse.size", std::to_string(real)},
                            {"GNU.sparse.numblocks", "2"}}) + map00,
                   File("f", 0), "helloworld"});
  forms.push_back({"0.1",
                   Records({{"GNU.sparse.size", std::to_string(real)},
                            {"GNU.sparse.numblocks", "2"},
                            {"GNU.sparse.name", "f"},
                            {"GNU.sparse.map", map01}}),
                   File("GNUSparseFile.0/f", 0), "helloworld"});
  // In the 1.0 form the map is part of the stored content and takes whole blocks, so the data
  // starts at offset 512. The map text is the number of regions, then an offset and a length for
  // each, one number to a line.
  std::string map_block = map10;
  map_block.resize(512, '\0');
  forms.push_back({"1.0",
                   Records({{"GNU.sparse.major", "1"},
                            {"GNU.sparse.minor", "0"},
                            {"GNU.sparse.name", "f"},
                            {"GNU.sparse.realsize", std::to_string(real)}}),
                   File("GNUSparseFile.0/f", 0), map_block + "helloworld"});
  return forms;
}

TEST(ReaderTest, PaxSparseFormsReadAsTheFileWithItsHoles) {
  const std::string map00 = Records({{"GNU.sparse.offset", "10"},
                                     {"GNU.sparse.numbytes", "5"},
                                     {"GNU.sparse.offset", "60"},
                                     {"GNU.sparse.numbytes", "5"}});
  std::string want(100, '\0');
  want.replace(10, 5, "hello");
  want.replace(60, 5, "world");
  for (const SparseForm& f : SparseForms(map00, "10,5,60,5", "2\n10\n5\n60\n5\n")) {
    SCOPED_TRACE(f.name);
    const std::string archive =
        PaxMember(f.records, f.header, f.stored) + WriteArchive({{File("next", 1), "n"}});
    auto entries = ReadArchive(archive);
    ASSERT_THAT(entries, IsOk());
    ASSERT_EQ(entries->size(), 2u);
    const Header& h = (*entries)[0].h;
    EXPECT_EQ(h.name, "f");
    EXPECT_EQ(h.size, 100);
    EXPECT_EQ((*entries)[0].content, want);
    ASSERT_TRUE(h.sparse.has_value());
    EXPECT_THAT(*h.sparse, ElementsAre(SparseEntry{10, 5}, SparseEntry{60, 5}));
    for (const auto& [k, v] : h.pax_records) EXPECT_FALSE(k.starts_with("GNU.sparse.")) << k;
    EXPECT_EQ((*entries)[1].h.name, "next");
    EXPECT_EQ((*entries)[1].content, "n");

    // Without expansion: the stored data alone, and with the raw bytes
    // (the 1.0 map among them) the input back byte for byte.
    base::io::StringReader in(archive);
    Reader r(in);
    r.SetRawCapture(true);
    r.SetExpandSparse(false);
    std::string rebuilt;
    auto first = r.Next();
    ASSERT_THAT(first, IsOk());
    rebuilt += r.TakeRawBytes();
    // Without expansion only the two regions of 5 bytes count, not the 100 bytes of the file. The
    // 1.0 map is already consumed by Next() and appears among the raw bytes.
    EXPECT_EQ(r.Remaining(), 10);
    EXPECT_THAT(base::io::ReadAll(r), IsOkAndHolds(std::string("helloworld")));
    rebuilt += "helloworld";
    for (;;) {
      auto h2 = r.Next();
      ASSERT_THAT(h2, IsOk());
      rebuilt += r.TakeRawBytes();
      if (!*h2) break;
      rebuilt += ASSERT_OK_AND_GET(base::io::ReadAll(r));
    }
    EXPECT_EQ(rebuilt, archive);
  }
}

TEST(ReaderTest, DamagedSparseMapsAreRefused) {
  struct Case {
    const char* what;
    std::string map01, map10;
    int64_t real;
  } cases[] = {
      {"overlapping regions", "10,5,12,5", "2\n10\n5\n12\n5\n", 100},
      {"regions out of order", "60,5,10,5", "2\n60\n5\n10\n5\n", 100},
      {"region past the end", "10,5,98,5", "2\n10\n5\n98\n5\n", 100},
      {"negative offset", "-1,5,60,5", "2\n-1\n5\n60\n5\n", 100},
      {"offset overflows", "10,5,9223372036854775807,5", "2\n10\n5\n9223372036854775807\n5\n",
       100},
      {"regions hold less than the data", "10,5,60,4", "2\n10\n5\n60\n4\n", 100},
      {"regions hold more than the data", "10,5,60,6", "2\n10\n5\n60\n6\n", 100},
      {"not a number", "10,5,6x,5", "2\n10\n5\n6x\n5\n", 100},
      {"entry count does not match", "10,5,60,5,70", "3\n10\n5\n60\n5\n", 100},
      {"negative real size", "10,5,60,5", "2\n10\n5\n60\n5\n", -1},
  };
  // Regions must be in order, apart and inside the file: 10 + 5 passes 12, and 98 + 5 passes 100.
  // Adding a length to the largest int64_t must not wrap into a small number. The region lengths
  // must also add up to the 10 stored bytes, so a last length of 4 or 6 is refused.
  for (const Case& c : cases) {
    for (const SparseForm& f : SparseForms(Records({{"GNU.sparse.offset", "10"},
                                                     {"GNU.sparse.numbytes", "5"},
                                                     {"GNU.sparse.numbytes", "5"}}),
                                            c.map01, c.map10, c.real)) {
      if (std::string_view(f.name) == "0.0") continue;  // below
      SCOPED_TRACE(std::string(c.what) + " " + f.name);
      auto r = ReadArchive(PaxMember(f.records, f.header, f.stored) + std::string(1024, '\0'));
      EXPECT_THAT(r, ErrorIs(ErrHeader));
    }
  }
  // 0.0: offset and byte count must alternate.
  for (const SparseForm& f : SparseForms(Records({{"GNU.sparse.offset", "10"},
                                                   {"GNU.sparse.numbytes", "5"},
                                                   {"GNU.sparse.numbytes", "5"}}),
                                          "", "", 100)) {
    if (std::string_view(f.name) != "0.0") continue;
    auto r = ReadArchive(PaxMember(f.records, f.header, f.stored) + std::string(1024, '\0'));
    EXPECT_THAT(r, ErrorIs(ErrHeader));
  }
  // A 1.0 map that does not end within the member, or claims more regions
  // than any map could hold.
  for (const std::string& map : {std::string(600, '1'), std::string("99999999999\n")}) {
    SparseForm f = SparseForms("", "", "", 100)[2];
    f.stored = map;
    f.stored.resize(1024, '\n');
    auto r = ReadArchive(PaxMember(f.records, f.header, f.stored) + std::string(1024, '\0'));
    EXPECT_FALSE(r.ok());
  }
  // A header-only type with a sparse map.
  SparseForm f = SparseForms("", "10,5,60,5", "", 100)[1];
  // The map calls for 10 bytes of data, but a directory carries no content, so the two contradict
  // each other.
  f.header.typeflag = kTypeDir;
  EXPECT_THAT(ReadArchive(PaxMember(f.records, f.header, "") + std::string(1024, '\0')),
              ErrorIs(ErrHeader));
}

// Archives made by other tools read back with the same entries.
class PeerArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "tar-peer");
    ASSERT_THAT(d, IsOk());
    dir_ = std::move(*d);
    // The last name of 110 characters exceeds the 100-byte name field by itself, so splitting off
    // a prefix cannot help and each tool has to use its own extension. The link target has 150
    // characters plus the temporary directory, for the same reason.
    std::string script = fmt::format(
        "set -e; cd '{0}'; mkdir -p src/d; printf hello > src/d/f; ln src/d/f src/hard;"
        " ln -s d/f src/sym; long=src/{1}; mkdir -p $long; printf x > $long/{2};"
        " ln -s $(pwd)/{3} src/longlink; printf y > 'src/caf\xc3\xa9'",
        dir_.path(), std::string(120, 'L'), std::string(110, 'n'), std::string(150, 'T'));
    ASSERT_EQ(std::system(script.c_str()), 0);
  }

  // Reads an archive file made by a peer and returns name -> (type, content,
  // linkname).
  std::map<std::string, std::tuple<char, std::string, std::string>> ReadPeer(
      const std::string& file) {
    std::map<std::string, std::tuple<char, std::string, std::string>> m;
    auto data = base::ReadFile(dir_.Join(file));
    EXPECT_THAT(data, IsOk());
    // Failures are recorded with EXPECT and an empty map is returned, because the ASSERT macros
    // can only be used in functions that return void.
    if (!data) return m;
    auto got = ReadArchive(*data);
    EXPECT_THAT(got, IsOk());
    if (!got) return m;
    for (auto& e : *got) {
      std::string name = e.h.name;
      // Tools differ in how they write the same path, so "./d/" and "d" are brought to one key.
      // The archived directory itself may end up under an empty key.
      if (name.starts_with("./")) name = name.substr(2);
      while (name.ends_with("/")) name.pop_back();
      // Older archives mark a regular file with a NUL type flag; both marks are folded into one so
      // that callers compare against a single value.
      char t = e.h.typeflag == kTypeRegA ? kTypeReg : e.h.typeflag;
      m[name] = {t, e.content,
                 e.h.linkname.starts_with("./") ? e.h.linkname.substr(2) : e.h.linkname};
    }
    return m;
  }

  base::TempDir dir_;
};

// Files with holes, in the PAX sparse forms that bsdtar writes by default
// and GNU tar writes with --sparse: the real name, the real size, the
// content with its holes; without expansion, the stored form back exactly.
TEST_F(PeerArchiveTest, SparseFilesReadAsWhatWasArchived) {
  // With a block size of 1 the seek counts single bytes, and notrunc keeps dd from cutting the
  // file after what it writes. The result is 1048576 bytes with five bytes of text at 300000 and
  // at 700000.
  ASSERT_EQ(std::system(fmt::format("set -e; cd '{}'; mkdir sparse; truncate -s 1M sparse/f;"
                                    " printf hello | dd of=sparse/f bs=1 seek=300000"
                                    " conv=notrunc 2>/dev/null;"
                                    " printf world | dd of=sparse/f bs=1 seek=700000"
                                    " conv=notrunc 2>/dev/null",
                                    dir_.path())
                            .c_str()),
            0);
  const std::string want = ASSERT_OK_AND_GET(base::ReadFile(dir_.Join("sparse/f")));
  for (const char* command : {"bsdtar -C sparse -cf out.tar f",
                              "tar --sparse --format=posix --sparse-version=0.0 -C sparse -cf out.tar f",
                              "tar --sparse --format=posix --sparse-version=0.1 -C sparse -cf out.tar f",
                              "tar --sparse --format=posix --sparse-version=1.0 -C sparse -cf out.tar f"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(
        std::system(fmt::format("cd '{}' && rm -f out.tar && {}", dir_.path(), command).c_str()),
        0);
    const std::string archive = ASSERT_OK_AND_GET(base::ReadFile(dir_.Join("out.tar")));
    auto entries = ASSERT_OK_AND_GET(ReadArchive(archive));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].h.name, "f");
    EXPECT_EQ(entries[0].h.size, static_cast<int64_t>(want.size()));
    EXPECT_TRUE(entries[0].content == want);
    ASSERT_TRUE(entries[0].h.sparse.has_value());
    int64_t data = 0;
    for (const SparseEntry& e : *entries[0].h.sparse) data += e.length;
    // File systems track holes in whole blocks, so the regions hold more than the 10 bytes of
    // text, and how much more varies. The check only demands far less than the full 1 MiB.
    EXPECT_LT(data, 100000);  // the holes are not stored

    base::io::StringReader in(archive);
    Reader r(in);
    r.SetRawCapture(true);
    r.SetExpandSparse(false);
    std::string rebuilt;
    for (;;) {
      auto h = r.Next();
      ASSERT_THAT(h, IsOk());
      rebuilt += r.TakeRawBytes();
      if (!*h) break;
      EXPECT_EQ(r.Remaining(), data);
      rebuilt += ASSERT_OK_AND_GET(base::io::ReadAll(r));
    }
    rebuilt += ASSERT_OK_AND_GET(base::io::ReadAll(in));
    EXPECT_TRUE(rebuilt == archive);
  }
}

TEST_F(PeerArchiveTest, ReadsWhatPeersWrite) {
  struct Case {
    std::string what;
    std::string command;
  } cases[] = {
      {"GNU tar, gnu format", "tar --format=gnu -C src -cf out.tar ."},
      {"GNU tar, posix format", "tar --format=posix -C src -cf out.tar ."},
      {"bsdtar", "bsdtar -C src -cf out.tar ."},
      {"python tarfile, PAX",
       "python3 -c 'import tarfile,sys; "
       "t=tarfile.open(\"out.tar\",\"w\",format=tarfile.PAX_FORMAT);"
       " t.add(\"src\", arcname=\".\"); t.close()'"},
  };
  std::string long_dir = std::string(120, 'L');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(
        std::system(fmt::format("cd '{}' && rm -f out.tar && {}", dir_.path(), c.command).c_str()),
        0);
    auto m = ReadPeer("out.tar");
    // This must come before the lookups below, because indexing the map with a missing name would
    // insert an empty entry.
    ASSERT_TRUE(m.count("d/f")) << c.what;
    EXPECT_EQ(std::get<0>(m["d"]), kTypeDir);
    EXPECT_EQ(std::get<0>(m["sym"]), kTypeSymlink);
    EXPECT_EQ(std::get<2>(m["sym"]), "d/f");
    std::string long_file = long_dir + "/" + std::string(110, 'n');
    ASSERT_TRUE(m.count(long_file));
    EXPECT_EQ(std::get<1>(m[long_file]), "x");
    EXPECT_EQ(std::get<2>(m["longlink"]), dir_.Join(std::string(150, 'T')));
    EXPECT_EQ(std::get<1>(m["caf\xc3\xa9"]), "y");
    // One of the two names of the inode is a hard link to the other.
    auto hard = m["hard"], f = m["d/f"];
    bool linked = (std::get<0>(hard) == kTypeLink && std::get<2>(hard) == "d/f") ||
                  (std::get<0>(f) == kTypeLink && std::get<2>(f) == "hard");
    EXPECT_TRUE(linked);
    EXPECT_EQ(std::get<1>(std::get<0>(hard) == kTypeLink ? f : hard), "hello");

    // Raw bytes, content and what follows the end rebuild the file exactly
    // (GNU tar pads to a 10 KiB record, after the end blocks).
    auto data = base::ReadFile(dir_.Join("out.tar"));
    ASSERT_THAT(data, IsOk());
    base::io::StringReader in(*data);
    Reader r(in);
    r.SetRawCapture(true);
    std::string rebuilt;
    for (;;) {
      auto h = r.Next();
      ASSERT_THAT(h, IsOk());
      rebuilt += r.TakeRawBytes();
      if (!h->has_value()) break;
      auto content = base::io::ReadAll(r);
      ASSERT_THAT(content, IsOk());
      rebuilt += *content;
    }
    auto rest = base::io::ReadAll(in);
    ASSERT_THAT(rest, IsOk());
    EXPECT_EQ(rebuilt + *rest, *data);
  }
}

}  // namespace
}  // namespace storage::pkg::tar
