#include "image/directory/explicitfilepath/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace image::directory::explicitfilepath {
namespace {

using testing_support::ErrnoIs;
using testing_support::IsOkAndHolds;

// Runs in a directory whose own path has a symbolic link in it, so that
// every case has a link to resolve on the way.
class ResolvePathTest : public testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::Make();
    ASSERT_OK(tmp);
    tmp_ = std::move(*tmp);
    // mkdtemp's directory may itself lie below a link (/tmp on some hosts).
    char* real = ::realpath(tmp_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    real_ = real;
    ::free(real);
    ASSERT_EQ(::mkdir((real_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real_ + "/real/sub").c_str(), 0755), 0);
    ASSERT_OK(base::WriteFile(real_ + "/real/file", "x"));
    ASSERT_EQ(::symlink("real", (real_ + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (real_ + "/dangling").c_str()), 0);
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    cwd_ = cwd;
    ::free(cwd);
    ASSERT_EQ(::chdir((real_ + "/link").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(cwd_.c_str()), 0); }

  base::TempDir tmp_;
  std::string real_, cwd_;
};

TEST_F(ResolvePathTest, GivesAbsoluteLinkFreeCleanPaths) {
  struct Case {
    std::string path, want;
  };
  const std::string t = tmp_.path();
  const std::string r = real_ + "/real";
  const Case cases[] = {
      {t + "/link", r},
      {t + "/link/", r},
      {t + "//link/./sub/..", r},
      {t + "/link/file", r + "/file"},
      {t + "/link/sub", r + "/sub"},
      // A last component that does not exist is kept, its parent resolved.
      {t + "/link/new", r + "/new"},
      {t + "/link/sub/../new", r + "/new"},
      // Relative paths are taken against the current directory (real).
      {"", r},
      {".", r},
      {"sub", r + "/sub"},
      {"new", r + "/new"},
      {"../link/sub", r + "/sub"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(ResolvePathToFullyExplicit(c.path), IsOkAndHolds(c.want));
  }
}

TEST_F(ResolvePathTest, Failures) {
  struct Case {
    std::string path;
    int err;
  };
  const std::string t = tmp_.path();
  const Case cases[] = {
      // The parent of a missing component must exist.
      {t + "/link/missing/new", ENOENT},
      {"missing/new", ENOENT},
      // A trailing "/" makes the missing directory the parent.
      {t + "/link/new/", ENOENT},
      // A dangling link exists, so it is resolved, which fails.
      {t + "/dangling", ENOENT},
      // Examining fails for another reason than non-existence.
      {t + "/link/file/x", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(ResolvePathToFullyExplicit(c.path), ErrnoIs(c.err));
  }
}

}  // namespace
}  // namespace image::directory::explicitfilepath
