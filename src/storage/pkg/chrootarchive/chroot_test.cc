/*
 * Checks IsMountPoint directly and the change of root from outside, by running helper entry points
 * in child processes and comparing what they print. Confine starts a child on a directory prepared
 * by the ConfineTest fixture, and List then shows whether anything was left behind there. The last
 * test starts this same binary again under unshare to cover the user-namespace route;
 * CHROOTARCHIVE_INNER in the environment marks that inner run.
 */
#include "storage/pkg/chrootarchive/chroot.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/pkg/archive/extract.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/matchers.h"

namespace storage::pkg::chrootarchive {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::IsOkAndHolds;

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives an empty list, the same as an empty directory.
  while (struct dirent* e = d ? ::readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  if (d) ::closedir(d);
  return names;
}

// A change of root affects the whole process, so it happens in a child and the test process keeps
// its own. Success returns the child's standard output; a failure is wrapped with its standard
// error when the error carries an exit status.
base::Result<std::string> Confine(const std::string& entry, const std::string& dir) {
  base::ProcessOptions cmd = reexec::Command({entry, dir});
  auto out = base::Run(cmd);
  if (!out.ok()) {
    const auto* detail = out.error().As<base::ExitError>();
    return out.error().Wrap(detail ? detail->stderr_text : "");
  }
  return out->out;
}

TEST(IsMountPointTest, TellsMountRootsFromDirectories) {
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_TRUE(IsMountPoint("/proc"));
  EXPECT_FALSE(IsMountPoint(tmp->path()));
}

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    ASSERT_OK(base::WriteFile(tmp_.Join("marker"), ""));
  }
  base::TempDir tmp_;
};

TEST_F(ConfineTest, PivotsIntoANewMountNamespace) {
  SKIP_UNLESS_ROOT();
  if (archive::RunningInUserNS()) GTEST_SKIP() << "covered by the user-namespace test";
  EXPECT_THAT(Confine("chrootarchive-test-confine", tmp_.path()), IsOkAndHolds("new-ns marker"));
  EXPECT_THAT(List(tmp_.path()), ::testing::ElementsAre("marker"));
}

TEST_F(ConfineTest, FallsBackToChrootWhenPivotIsRefused) {
  SKIP_UNLESS_ROOT();
  if (archive::RunningInUserNS()) GTEST_SKIP() << "covered by the user-namespace test";
  EXPECT_THAT(Confine("chrootarchive-test-confine-no-pivot", tmp_.path()),
              IsOkAndHolds("new-ns marker"));
  // The pivot directory is gone.
  EXPECT_THAT(List(tmp_.path()), ::testing::ElementsAre("marker"));
}

// Runs the tests named "UserNamespaceInner*" again inside a new user
// namespace whose root is this user (unshare -Ur).
TEST(UserNamespaceTest, ChildrenUseChrootAloneAndSkipDevices) {
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
  if (::getenv("CHROOTARCHIVE_INNER")) GTEST_SKIP() << "already inside";
  char self[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  base::ProcessOptions cmd{.path = "/usr/bin/unshare",
                           .args = {"unshare", "-Ur", self,
                                    "--gtest_filter=UserNamespaceInner*"}};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("CHROOTARCHIVE_INNER=1");
  cmd.env = env;
  auto out = base::Run(cmd);
  if (!out.ok()) {
    const auto* detail = out.error().As<base::ExitError>();
    if (detail && detail->stderr_text.find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "user namespaces are not allowed here";
    }
    FAIL() << out.error().Message() << "\n"
           << (detail ? detail->stdout_text + detail->stderr_text : "");
  }
  // The number is the count of UserNamespaceInner tests. Skipped tests do not count as passed, so
  // an inner test that skips fails this check, and adding one there means changing the number
  // here.
  EXPECT_THAT(out->out, HasSubstr("[  PASSED  ] 3 tests"));
}

}  // namespace
}  // namespace storage::pkg::chrootarchive
