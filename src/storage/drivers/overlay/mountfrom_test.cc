/*
 * Tests the request's JSON form by itself, then real mounts through the child process. The mount
 * tests need root and use a tmpfs on a directory below a temporary one, checking both where the
 * mount lands and what an error says when the child fails.
 */
#include "storage/drivers/overlay/mountfrom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/fsmagic.h"
#include "testing/matchers.h"

namespace storage::drivers::overlay {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing_support::ErrorMessage;

TEST(MountFromTest, RequestWireForm) {
  MountOptions o{.Device = "overlay",
                 .Target = "id/merged",
                 .Type = "overlay",
                 .Label = "lowerdir=l/A:l/B,upperdir=id/diff,workdir=id/work"};
  std::string wire = EncodeMountOptions(o);
  // Compares the exact text, which pins the key order and the closing line end as well as the
  // values.
  EXPECT_EQ(wire,
            "{\"Device\":\"overlay\",\"Target\":\"id/merged\",\"Type\":\"overlay\","
            "\"Label\":\"lowerdir=l/A:l/B,upperdir=id/diff,workdir=id/work\",\"Flag\":0}\n");
  auto back = DecodeMountOptions(wire);
  ASSERT_OK(back);
  EXPECT_EQ(back->Label, o.Label);
  EXPECT_EQ(back->Target, o.Target);
  EXPECT_EQ(back->Flag, 0u);

  // The first input is cut off and fails in the parser; the second is valid JSON whose Flag is a
  // string and fails on conversion. Both must come back as errors, not exceptions.
  EXPECT_THAT(DecodeMountOptions("{\"Device\":"),
              ErrorMessage(StartsWith("decoding mount request")));
  EXPECT_THAT(DecodeMountOptions("{\"Flag\":\"x\"}"),
              ErrorMessage(StartsWith("decoding mount request")));
}

TEST(MountFromTest, RelativeTargetIsBelowTheChildsDirectory) {
  SKIP_UNLESS_ROOT();
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  ASSERT_EQ(::mkdir(dir.Join("sub").c_str(), 0700), 0);
  // The parent's own working directory must play no part.
  ASSERT_EQ(::chdir("/"), 0);
  // Since "/sub" is not what was created, the mount can only succeed if the child changed into dir
  // first.
  ASSERT_OK(MountFrom(dir.path(), "tmpfs", "sub", "tmpfs", "size=1m"));
  EXPECT_TRUE(drivertest::IsMountPoint(dir.Join("sub")));
  EXPECT_THAT(Mounted(kFsMagicTmpFs, dir.Join("sub")), testing_support::IsOkAndHolds(true));
  // Takes the tmpfs away before the temporary directory is cleaned up.
  drivertest::UnmountUnder(dir.path());
}

TEST(MountFromTest, ChildFailureCarriesItsOutput) {
  SKIP_UNLESS_ROOT();
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
  // The target was never created, so the mount itself fails in the child; the error must hold both
  // its exit status and the text it wrote.
  auto missing = MountFrom(dir.path(), "tmpfs", "missing", "tmpfs", "");
  EXPECT_THAT(missing,
              ErrorMessage(StartsWith("mountfrom re-exec error: exit status 1: output: ")));
  EXPECT_THAT(missing, ErrorMessage(EndsWith("mount tmpfs on missing: no such file or directory")));

  // The directory is passed on unchecked, so its absence is noticed by the child's chdir, before
  // any mount is tried.
  auto no_dir = MountFrom(dir.Join("nowhere"), "tmpfs", "sub", "tmpfs", "");
  EXPECT_THAT(no_dir, ErrorMessage(HasSubstr("chdir " + dir.Join("nowhere"))));
}

}  // namespace
}  // namespace storage::drivers::overlay
