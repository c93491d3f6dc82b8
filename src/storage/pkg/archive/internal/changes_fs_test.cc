/*
 * Checks the directory parser on hand-built record buffers and the directory reader on real
 * temporary directories. AppendRecord builds the bytes that ParseDirent is fed, whole or damaged
 * afterwards by a test case. The ReadDirNames tests create files, then compare names, order and
 * inode numbers with what Lstat reports.
 */
#include "storage/pkg/archive/internal/changes_fs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::archive::internal {

// Stands outside the unnamed namespace because googletest finds it by argument-dependent lookup in
// the namespace of NameIno.
void PrintTo(const NameIno& n, std::ostream* os) { *os << "{" << n.name << ", " << n.ino << "}"; }

namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using testing_support::ErrnoIs;
using testing_support::IsOkAndHolds;

// Appends one 64-bit directory record, padded to 8 bytes as the kernel does.
void AppendRecord(std::string& buf, uint64_t ino, std::string_view name) {
  // The fixed 19 bytes, the name and its NUL, rounded up to a multiple of 8: for "b", 19 + 1 + 1 =
  // 21 becomes 24.
  size_t reclen = (19 + name.size() + 1 + 7) / 8 * 8;
  std::string rec(reclen, '\0');
  std::memcpy(rec.data(), &ino, 8);
  int64_t off = 0;
  std::memcpy(rec.data() + 8, &off, 8);
  uint16_t len = static_cast<uint16_t>(reclen);
  std::memcpy(rec.data() + 16, &len, 2);
  // ParseDirent does not read this byte, which lies between the length and the name.
  rec[18] = 8;
  std::memcpy(rec.data() + 19, name.data(), name.size());
  buf += rec;
}

TEST(ParseDirentTest, SkipsEmptyRecordsAndDotEntries) {
  std::string buf;
  AppendRecord(buf, 2, ".");
  AppendRecord(buf, 1, "..");
  AppendRecord(buf, 12, "b");
  AppendRecord(buf, 0, "deleted");
  AppendRecord(buf, 13, "a-rather-long-name");
  AppendRecord(buf, 14, "...");
  // Starts with an entry in place to show that the parse appends and does not clear.
  std::vector<NameIno> out = {{"kept", 1}};
  ParseDirent(buf, out);
  EXPECT_THAT(out, ElementsAre(NameIno{"kept", 1}, NameIno{"b", 12},
                               NameIno{"a-rather-long-name", 13}, NameIno{"...", 14}));
}

TEST(ParseDirentTest, DamagedRecordsEndTheParse) {
  std::string first;
  AppendRecord(first, 5, "first");
  // Both records take 32 bytes, so the second starts at 32. Cut to 63 bytes, the buffer leaves 31
  // for a 32-byte record; cut to 42, it ends before the 51 that the loop needs to read the fixed
  // part.
  const size_t second = first.size();
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"record longer than the buffer", [](std::string& b) { b.resize(b.size() - 1); }},
      {"record length below the fixed part",
       [&](std::string& b) {
         uint16_t len = 4;
         std::memcpy(b.data() + second + 16, &len, 2);
       }},
      {"buffer ends inside the fixed part", [&](std::string& b) { b.resize(second + 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf = first;
    AppendRecord(buf, 6, "second");
    c.damage(buf);
    std::vector<NameIno> out;
    ParseDirent(buf, out);
    EXPECT_THAT(out, ElementsAre(NameIno{"first", 5}));
  }
}

TEST(ReadDirNamesTest, SortedByBytesWithInodes) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  // Enough entries to need several reads of the 4096-byte buffer.
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    // Created in descending order, so that creation order cannot pass for sorted order. The names
    // have 30 bytes and their records 56, so at most 73 fit in one read.
    std::string name = fmt::format("entry-{:03}-{}", 299 - i, std::string(20, 'x'));
    ASSERT_OK(base::WriteFile(dir.Join(name), ""));
    want.push_back(name);
  }
  ASSERT_OK(base::WriteFile(dir.Join("B"), ""));
  ASSERT_OK(base::WriteFile(dir.Join("a"), ""));
  want.push_back("B");
  want.push_back("a");
  std::sort(want.begin(), want.end());
  auto names = ASSERT_OK_AND_GET(ReadDirNames(dir.path()));
  std::vector<std::string> got;
  for (const auto& n : names) {
    got.push_back(n.name);
    auto st = ASSERT_OK_AND_GET(Lstat(dir.Join(n.name)));
    EXPECT_EQ(n.ino, st.st_ino) << n.name;
  }
  EXPECT_EQ(got, want);
  // Upper case comes before lower case in byte order; a locale's collation could put "a" first.
  EXPECT_EQ(got.front(), "B");
}

TEST(ReadDirNamesTest, Errors) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  ASSERT_OK(base::WriteFile(dir.Join("file"), ""));
  EXPECT_THAT(ReadDirNames(dir.Join("missing")), ErrnoIs(ENOENT));
  // The error comes from the open, whose O_DIRECTORY refuses a regular file.
  EXPECT_THAT(ReadDirNames(dir.Join("file")), ErrnoIs(ENOTDIR));
  EXPECT_THAT(ReadDirNames(dir.path()), IsOkAndHolds(ElementsAre(::testing::Field(
                                            &NameIno::name, Eq("file")))));
}

TEST(PathTest, JoinUnder) {
  EXPECT_EQ(JoinUnder("/r", "/"), "/r");
  EXPECT_EQ(JoinUnder("/r", "/a/b"), "/r/a/b");
  EXPECT_EQ(JoinUnder("/r/", "/a"), "/r/a");
}

}  // namespace
}  // namespace storage::pkg::archive::internal
