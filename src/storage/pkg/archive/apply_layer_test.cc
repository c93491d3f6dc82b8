#include "storage/pkg/archive/apply_layer.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/archive/extract.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::BuildTar;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;
using testing_support::TarDir;
using testing_support::TarEntry;
using testing_support::TarFile;
using testing_support::TarHardlink;

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class UnpackLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    dest_ = tmp_.Join("layer");
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  }

  // Lower layers' contents, as a tree of files ("a/b" makes a and b).
  void Lower(std::initializer_list<std::string> files) {
    for (const auto& f : files) {
      std::string path = In(f);
      for (size_t i = dest_.size() + 1; i < path.size(); ++i) {
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
      }
      ASSERT_OK(base::WriteFile(path, "lower"));
    }
  }

  base::Result<int64_t> Apply(const std::vector<TarEntry>& entries,
                              const TarOptions* options = nullptr) {
    std::string tar = BuildTar(entries);
    base::io::StringReader r(tar);
    return UnpackLayer(dest_, r, options);
  }

  std::string In(const std::string& rel) const { return dest_ + "/" + rel; }

  base::TempDir tmp_;
  std::string dest_;
};

TEST_F(UnpackLayerTest, EmptyLayer) {
  Lower({"f"});
  EXPECT_THAT(Apply({}), IsOkAndHolds(0));
  EXPECT_THAT(List(dest_), ElementsAre("f"));
}

TEST_F(UnpackLayerTest, WhiteoutsDeleteAndSizeCountsEveryHeader) {
  Lower({"gone", "tree/a/b", "tree/c", "stays"});
  EXPECT_THAT(Apply({TarFile("new", "0123456789"), TarFile(".wh.gone", ""),
                     TarFile(".wh.tree", ""), TarFile(".wh.never_was", "")}),
              IsOkAndHolds(10));
  EXPECT_THAT(List(dest_), ElementsAre("new", "stays"));
}

TEST_F(UnpackLayerTest, FileReplacesTreeAndDirectoriesMerge) {
  SKIP_UNLESS_ROOT();
  Lower({"was_tree/x/y", "merged/old"});
  TarEntry dir = TarDir("merged/", 0700);
  dir.header.uid = 7;
  dir.header.mod_time = {1300000000, 0};
  ASSERT_OK(Apply({TarFile("was_tree", "file now"), dir, TarFile("merged/new", "n")}));
  EXPECT_EQ(*base::ReadFile(In("was_tree")), "file now");
  EXPECT_THAT(List(In("merged")), ElementsAre("new", "old"));
  struct stat st;
  ASSERT_EQ(::lstat(In("merged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 7u);
  // Set after its file was written.
  EXPECT_EQ(st.st_mtim.tv_sec, 1300000000);
}

TEST_F(UnpackLayerTest, OpaqueMarkerKeepsWhatThisLayerUnpacked) {
  struct Case {
    std::string name;
    std::vector<std::string> lower;
    std::vector<TarEntry> entries;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"marker between entries",
       {"a/old", "a/olddir/x", "b/untouched"},
       {TarFile("a/new", "n"), TarFile("a/.wh..wh..opq", ""), TarFile("a/later", "l")},
       {"a/new", "a/later", "b/untouched"},
       {"a/old", "a/olddir"}},
      {"marker after a file in a directory made only as its parent",
       {"a/old", "a/sub/old"},
       {TarFile("a/sub/x", "x"), TarFile("a/.wh..wh..opq", "")},
       {"a/sub/x"},
       {"a/old", "a/sub/old"}},
      {"marker at the top",
       {"old1", "old2/deep/f"},
       {TarFile("kept", "k"), TarFile(".wh..wh..opq", ""), TarFile("after", "a")},
       {"kept", "after"},
       {"old1", "old2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::RemoveAll(dest_));
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    for (const auto& f : c.lower) Lower({f});
    ASSERT_OK(Apply(c.entries));
    for (const auto& p : c.present) EXPECT_TRUE(Exists(In(p))) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(Exists(In(p))) << p;
    EXPECT_FALSE(Exists(In(".wh..wh..opq")));
    EXPECT_FALSE(Exists(In("a/.wh..wh..opq")));
  }
}

TEST_F(UnpackLayerTest, AufsHardLinksBecomeCopies) {
  auto scratch_parent = base::TempDir::Make();
  ASSERT_OK(scratch_parent);
  const char* old_tmpdir = ::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", scratch_parent->path().c_str(), 1);

  TarEntry source = TarFile(".wh..wh.plnk/1234", "shared", 0640);
  source.header.uid = 3;
  source.header.gid = 4;
  TarOptions opts{.UIDMaps = std::vector<idtools::IDMap>{{0, 1000, 100}},
                  .GIDMaps = std::vector<idtools::IDMap>{{0, 2000, 100}}};
  auto size = Apply({TarDir(".wh..wh.plnk/"), source, TarHardlink("x", ".wh..wh.plnk/1234"),
                     TarHardlink("y", ".wh..wh.plnk/1234")},
                    &opts);
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(size, IsOkAndHolds(6));
  struct stat x, y, plnk;
  ASSERT_EQ(::lstat(In("x").c_str(), &x), 0);
  ASSERT_EQ(::lstat(In("y").c_str(), &y), 0);
  EXPECT_NE(x.st_ino, y.st_ino);
  EXPECT_EQ(*base::ReadFile(In("x")), "shared");
  EXPECT_EQ(*base::ReadFile(In("y")), "shared");
  EXPECT_EQ(x.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(x.st_uid, 1003u);  // mapped once, not twice
    EXPECT_EQ(y.st_gid, 2004u);
  }
  ASSERT_EQ(::lstat(In(".wh..wh.plnk").c_str(), &plnk), 0);
  EXPECT_EQ(plnk.st_mode & 07777, 0600u);
  EXPECT_THAT(List(In(".wh..wh.plnk")), IsEmpty());
  // The scratch directory is gone.
  EXPECT_THAT(List(scratch_parent->path()), IsEmpty());
}

TEST_F(UnpackLayerTest, OpaqueRootKeepsTheScratchDirectoryInside) {
  // As in the layer-apply child: TMPDIR lies inside the destination.
  std::string scratch_parent = In("temp-scratch");
  ASSERT_EQ(::mkdir(scratch_parent.c_str(), 0700), 0);
  Lower({"old"});
  const char* old_tmpdir = ::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", scratch_parent.c_str(), 1);
  auto size = Apply({TarFile(".wh..wh.plnk/1", "linked"), TarFile(".wh..wh..opq", ""),
                     TarHardlink("x", ".wh..wh.plnk/1")});
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_THAT(size, IsOkAndHolds(6));
  EXPECT_THAT(base::ReadFile(In("x")), IsOkAndHolds("linked"));
  EXPECT_FALSE(Exists(In("old")));
  EXPECT_THAT(List(scratch_parent), IsEmpty());
}

TEST_F(UnpackLayerTest, Failures) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string message;
  } cases[] = {
      {"aufs link without its file", {TarHardlink("x", ".wh..wh.plnk/99")},
       "Invalid aufs hardlink"},
      {"escape", {TarFile("../escape", "x")}, "\"../escape\" is outside of \"" + dest_ + "\""},
      {"dotdot", {TarDir("..")}, "\"..\" is outside of \"" + dest_ + "\""},
      {"whiteout of the parent", {TarFile("a/.wh...", "")},
       "\"a/.wh...\" is outside of \"" + dest_ + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Apply(c.entries), ErrorMessage(c.message));
  }
  EXPECT_FALSE(Exists(tmp_.Join("escape")));
}

}  // namespace
}  // namespace storage::pkg::archive
