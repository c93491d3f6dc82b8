/*
 * Feeds mount table text to the parser from memory and compares the resulting entries or the exact
 * error message. One last test reads the real table of the test process, so it depends on the
 * machine it runs on and checks only for mounts that should be there.
 */
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/pkg/mount/mount.h"
#include "testing/matchers.h"

namespace storage::pkg::mount {
namespace {

using ::testing::Contains;
using ::testing::Field;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;

// The reader lives only for this call, which is enough because the result is returned by value.
base::Result<std::vector<Info>> Parse(const std::string& text) {
  base::io::StringReader r(text);
  return internal::ParseInfoFile(r);
}

TEST(ParseInfoFileTest, Lines) {
  struct Case {
    const char* name;
    std::string line;
    // Filled by position, so the initialisers below depend on the order of the members of Info.
    Info want;
  };
  // The optional field is the first word after the mount options, so "shared:5 master:1" gives
  // "shared:5". The double blank in "rw  a b" shrinks to one because the pieces are joined again
  // with single spaces. In the last case \09 and \1 are too short for an escape and stay as
  // written.
  const std::vector<Case> cases = {
      {"one optional field",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
       {36, 35, 98, 0, "/mnt1", "/mnt2", "rw,noatime", "master:1", "ext3", "/dev/root",
        "rw,errors=continue"}},
      {"two optional fields keep the first",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime shared:5 master:1 - ext3 /dev/root rw,errors=continue",
       {36, 35, 98, 0, "/mnt1", "/mnt2", "rw,noatime", "shared:5", "ext3", "/dev/root",
        "rw,errors=continue"}},
      {"no optional field",
       "36 35 98:0 /mnt1 /mnt2 rw,noatime - ext3 /dev/root rw,errors=continue",
       {36, 35, 98, 0, "/mnt1", "/mnt2", "rw,noatime", "", "ext3", "/dev/root",
        "rw,errors=continue"}},
      {"super options in several fields",
       "22 1 0:20 / /sys rw - sysfs sysfs rw  a b",
       {22, 1, 0, 20, "/", "/sys", "rw", "", "sysfs", "sysfs", "rw a b"}},
      {"escaped space, tab, newline and backslash",
       R"(40 20 0:50 /a\040b /mnt/with\040space\011tab\012nl\134bs rw - tmpfs my\040src rw)",
       {40, 20, 0, 50, "/a b", "/mnt/with space\ttab\nnl\\bs", "rw", "", "tmpfs", "my src", "rw"}},
      {"backslash not followed by three octal digits stays",
       R"(41 20 0:51 / /x\09 rw - tmpfs \1 rw)",
       {41, 20, 0, 51, "/", R"(/x\09)", "rw", "", "tmpfs", R"(\1)", "rw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.line + "\n");
    ASSERT_OK(got);
    // Stops here on a wrong count, since the next line indexes the first entry.
    ASSERT_THAT(*got, SizeIs(1));
    const Info& i = (*got)[0];
    // Compared member by member, so a failure names the one that differs.
    EXPECT_EQ(i.ID, c.want.ID);
    EXPECT_EQ(i.Parent, c.want.Parent);
    EXPECT_EQ(i.Major, c.want.Major);
    EXPECT_EQ(i.Minor, c.want.Minor);
    EXPECT_EQ(i.Root, c.want.Root);
    EXPECT_EQ(i.Mountpoint, c.want.Mountpoint);
    EXPECT_EQ(i.Opts, c.want.Opts);
    EXPECT_EQ(i.Optional, c.want.Optional);
    EXPECT_EQ(i.Fstype, c.want.Fstype);
    EXPECT_EQ(i.Source, c.want.Source);
    EXPECT_EQ(i.VfsOpts, c.want.VfsOpts);
  }
}

// The last line has no line end and is parsed once the reader reports the end of input.
TEST(ParseInfoFileTest, SeveralLinesInOrder) {
  auto got = Parse(
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 0:5 / /proc rw - proc proc rw\n"
      "3 1 0:6 / /last rw - tmpfs tmpfs rw");  // no final line end
  ASSERT_OK(got);
  ASSERT_THAT(*got, SizeIs(3));
  EXPECT_EQ((*got)[0].Mountpoint, "/");
  EXPECT_EQ((*got)[1].Mountpoint, "/proc");
  EXPECT_EQ((*got)[2].Mountpoint, "/last");
  // Empty input is a success, unlike an empty line, which would fail to scan.
  EXPECT_THAT(Parse(""), IsOk());
}

TEST(ParseInfoFileTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // In order: a word where a number belongs, a blank where the colon belongs, input ending before
  // the mount point, two fields after the separator, and no separator at all. In the last case
  // 70000 bytes exceed the 65536 limit, and the good line before them does not save the result.
  const std::vector<Case> cases = {
      {"x 35 98:0 / / rw - ext3 /dev/root rw\n",
       "Scanning 'x 35 98:0 / / rw - ext3 /dev/root rw' failed: expected integer"},
      {"36 35 98 / / rw - ext3 /dev/root rw\n",
       "Scanning '36 35 98 / / rw - ext3 /dev/root rw' failed: input does not match format"},
      {"36 35 98:0 /\n", "Scanning '36 35 98:0 /' failed: unexpected EOF"},
      {"36 35 98:0 / / rw - ext3 /dev/root\n",
       "Error found less than 3 fields post '-' in \"36 35 98:0 / / rw - ext3 /dev/root\""},
      {"36 35 98:0 / / rw shared:1 master:2\n",
       "Error found less than 3 fields post '-' in \"36 35 98:0 / / rw shared:1 master:2\""},
      {"1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" + std::string(70000, 'x') + "\n",
       "token too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_THAT(Parse(c.text), ErrorMessage(c.want));
  }
}

TEST(GetMountsTest, ReadsOwnTable) {
  auto mounts = GetMounts();
  ASSERT_OK(mounts);
  EXPECT_THAT(*mounts, Contains(Field(&Info::Mountpoint, "/")));
  // The table is itself read through /proc, so a mount there is expected whenever the read works.
  EXPECT_THAT(*mounts, Contains(Field(&Info::Mountpoint, StartsWith("/proc"))));
}

}  // namespace
}  // namespace storage::pkg::mount
