/*
 * Applies tar archives built in memory to temporary directories and checks the resulting tree, the
 * returned size or the error. The first fixture lays down lower files, applies a list of entries
 * and tests one rule at a time: whiteouts, opaque markers, aufs links, breakouts. The second runs
 * the same entries twice, with and without the writer threads, and compares the two trees as text.
 * TMPDIR, the file size limit, the SIGXFSZ handler and the forced resolver outlive a single call,
 * so the tests that change them put them back and must not overlap with others in the same
 * process.
 */
#include "storage/pkg/archive/apply_layer.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/archive/extract.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::BuildTar;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;
using testing_support::TarDir;
using testing_support::TarEntry;
using testing_support::TarFile;
using testing_support::TarHardlink;
using testing_support::TarSymlink;

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Sorted, because readdir promises no order. A directory that cannot be opened gives the same
// empty list as an empty one.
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

// Everything extraction sets on a tree, one line per path in name order:
// type, mode, owner, modification time, and the content, link target or
// the first path of the same inode.
void ListTree(const std::string& dir, const std::string& rel, std::map<ino_t, std::string>& inodes,
              std::string& out) {
  // The sorted order makes two listings comparable and also settles which of several hard links is
  // met first. A directory's own line comes before those of its contents.
  for (const auto& name : List(dir)) {
    std::string path = dir + "/" + name, r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what;
    if (S_ISREG(st.st_mode)) {
      // emplace inserts nothing when the inode is already known, and then yields the path stored
      // earlier. With h linked to f, f shows the content and h shows "same inode as f". The map is
      // shared by the whole recursion, so links in different directories are found too.
      auto [it, first] = inodes.emplace(st.st_ino, r);
      what = first ? *base::ReadFile(path) : "same inode as " + it->second;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      // readlink adds no terminating zero, so the length comes from its result.
      what = "-> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Objects of lower layers, and directories that the apply changed
    // without setting their times, bear the time of the run.
    std::string mtime = st.st_mtim.tv_sec < 1700000000 ? std::to_string(st.st_mtim.tv_sec) : "now";
    // The mode is printed in octal with its type bits: a 0644 file is 100644, a 0755 directory
    // 40755. A directory has nothing in the last column, so its line ends in a space, which the
    // expected lines below include.
    out += fmt::format("{} {:o} {}:{} {} {}\n", r, st.st_mode, st.st_uid, st.st_gid, mtime, what);
    if (S_ISDIR(st.st_mode)) ListTree(path, r, inodes, out);
  }
}

std::string Tree(const std::string& dir) {
  std::map<ino_t, std::string> inodes;
  std::string out;
  ListTree(dir, "", inodes, out);
  return out;
}

class UnpackLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    // The destination is a child of tmp_, so that an entry escaping through ".." would land where
    // a test can look for it.
    dest_ = tmp_.Join("layer");
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  }

  // Lower layers' contents, as a tree of files ("a/b" makes a and b).
  void Lower(std::initializer_list<std::string> files) {
    for (const auto& f : files) {
      std::string path = In(f);
      // Starts just past the slash after dest_ and makes each prefix that ends before a slash: for
      // "a/b" it makes a, then the file is written as a/b. The result of mkdir is ignored because
      // an earlier file may have made the directory.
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
  // The sum is the ten bytes of "new"; the whiteouts are empty and add nothing. A whiteout takes a
  // whole tree with it, and one for a name that does not exist is no error.
  EXPECT_THAT(Apply({TarFile("new", "0123456789"), TarFile(".wh.gone", ""), TarFile(".wh.tree", ""),
                     TarFile(".wh.never_was", "")}),
              IsOkAndHolds(10));
  EXPECT_THAT(List(dest_), ElementsAre("new", "stays"));
}

TEST_F(UnpackLayerTest, FileReplacesTreeAndDirectoriesMerge) {
  // Giving the directory to uid 7 needs root.
  SKIP_UNLESS_ROOT();
  Lower({"was_tree/x/y", "merged/old"});
  TarEntry dir = TarDir("merged/", 0700);
  dir.header.uid = 7;
  dir.header.mod_time = {1300000000, 0};
  // A file over a directory removes the whole tree below it, but a directory over a directory
  // keeps the contents and takes the new owner and mode. Creating merged/new changes the time of
  // merged, which is why UnpackLayer sets directory times after the last entry.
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

// In the second case a/sub has no entry of its own. Unpacking a/sub/x records a/sub and a as
// ancestors, so the marker keeps a/sub, walks into it and removes a/sub/old alone. Removing
// whatever has no entry would take x along. The marker at the top shares its prefix with the
// top-level names that are skipped, and must still take effect.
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
    // The cases share dest_, so each starts from an empty one.
    ASSERT_OK(base::RemoveAll(dest_));
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    // Lower takes an initializer list, which a vector does not convert to, hence one call per
    // file.
    for (const auto& f : c.lower) Lower({f});
    ASSERT_OK(Apply(c.entries));
    for (const auto& p : c.present) EXPECT_TRUE(Exists(In(p))) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(Exists(In(p))) << p;
    // The marker is an instruction and must not appear as a file.
    EXPECT_FALSE(Exists(In(".wh..wh..opq")));
    EXPECT_FALSE(Exists(In("a/.wh..wh..opq")));
  }
}

TEST_F(UnpackLayerTest, AufsHardLinksBecomeCopies) {
  auto scratch_parent = base::TempDir::Make();
  ASSERT_OK(scratch_parent);
  const char* old_tmpdir = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate what getenv returned; afterwards the pointer serves
  // only to tell set from unset.
  std::string saved = old_tmpdir ? old_tmpdir : "";
  ::setenv("TMPDIR", scratch_parent->path().c_str(), 1);

  TarEntry source = TarFile(".wh..wh.plnk/1234", "shared", 0640);
  source.header.uid = 3;
  source.header.gid = 4;
  // Container ids 0 to 99 map to host uids from 1000 and gids from 2000, so uid 3 becomes 1003 and
  // gid 4 becomes 2004. The stored header must stay unmapped, since each link maps its own copy:
  // 1003 already lies outside the container range.
  TarOptions opts{.UIDMaps = std::vector<idtools::IDMap>{{0, 1000, 100}},
                  .GIDMaps = std::vector<idtools::IDMap>{{0, 2000, 100}}};
  auto size = Apply({TarDir(".wh..wh.plnk/"), source, TarHardlink("x", ".wh..wh.plnk/1234"),
                     TarHardlink("y", ".wh..wh.plnk/1234")},
                    &opts);
  // Restored before the first fatal assertion, which would otherwise leave the test with TMPDIR
  // still changed.
  if (old_tmpdir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // Six bytes for "shared", counted once from its header although the content is copied twice.
  EXPECT_THAT(size, IsOkAndHolds(6));
  struct stat x, y, plnk;
  ASSERT_EQ(::lstat(In("x").c_str(), &x), 0);
  ASSERT_EQ(::lstat(In("y").c_str(), &y), 0);
  EXPECT_NE(x.st_ino, y.st_ino);
  EXPECT_EQ(*base::ReadFile(In("x")), "shared");
  EXPECT_EQ(*base::ReadFile(In("y")), "shared");
  // The mode is that of the stored file, not of the link entry.
  EXPECT_EQ(x.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(x.st_uid, 1003u);  // mapped once, not twice
    EXPECT_EQ(y.st_gid, 2004u);
  }
  // The directory entry itself is skipped. The directory still appears, because resolving the
  // parent of .wh..wh.plnk/1234 makes it with mode 0600, and it stays empty since the file goes to
  // the scratch directory.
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
  // The linked file is unpacked into the scratch directory before the marker clears the top, and
  // is needed again after it for x. Were temp-scratch not protected, the marker would delete the
  // file and the copy could not be opened.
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

// In the last case ".wh..." without its ".wh." prefix leaves "..", so the whiteout would delete
// the parent directory and must be refused as a breakout.
TEST_F(UnpackLayerTest, Failures) {
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string message;
  } cases[] = {
      {"aufs link without its file",
       {TarHardlink("x", ".wh..wh.plnk/99")},
       "Invalid aufs hardlink"},
      {"escape", {TarFile("../escape", "x")}, "\"../escape\" is outside of \"" + dest_ + "\""},
      {"dotdot", {TarDir("..")}, "\"..\" is outside of \"" + dest_ + "\""},
      {"whiteout of the parent",
       {TarFile("a/.wh...", "")},
       "\"a/.wh...\" is outside of \"" + dest_ + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Apply(c.entries), ErrorMessage(c.message));
  }
  // "../escape" would have been made here, beside the destination.
  EXPECT_FALSE(Exists(tmp_.Join("escape")));
}

// Files are written by threads while later entries go on; whatever a later
// entry does to an earlier file, the tree and the error are those of
// applying the entries one after the other. The one-by-one tree comes from
// the component resolver, which hands no file to the threads (its error
// texts differ, so errors are checked by their text).
class UnpackLayerOrderTest : public UnpackLayerTest {
 protected:
  // The tree and the error (or "ok"), the destination written as "DEST".
  std::pair<std::string, std::string> Run(const std::string& dest,
                                          const std::function<void(const std::string&)>& lower,
                                          const std::vector<TarEntry>& entries) {
    (void)base::RemoveAll(dest);
    // A fatal assertion needs a function that returns void, so this one only records the failure.
    EXPECT_EQ(::mkdir(dest.c_str(), 0755), 0);
    // An empty function means no lower layer.
    if (lower) lower(dest);
    std::string tar = BuildTar(entries);
    base::io::StringReader r(tar);
    auto applied = UnpackLayer(dest, r, nullptr);
    std::string error = applied.ok() ? "ok" : applied.error().Message();
    // Replaces each occurrence, as a message may hold the path more than once. This lets errors
    // from the two destinations be compared.
    for (size_t at; (at = error.find(dest)) != std::string::npos;)
      error.replace(at, dest.size(), "DEST");
    // The tree is read after a failure too, so what was applied before the error is compared as
    // well.
    return {Tree(dest), error};
  }

  std::pair<std::string, std::string> OneByOne(const std::function<void(const std::string&)>& lower,
                                               const std::vector<TarEntry>& entries) {
    // The switch stays on until cleared. Left on, the next Run would also go one by one, and the
    // comparison would no longer test the threads.
    internal::ForceComponentResolverForTesting(true);
    auto r = Run(tmp_.Join("one-by-one"), lower, entries);
    internal::ForceComponentResolverForTesting(false);
    return r;
  }
};

// Large enough to be still in writing when the next entry comes.
std::string Big(size_t n, char c) { return std::string(n, c); }

// Entries that do not pass through here show the time 1500000000 in the expected lines.
TarEntry Timed(TarEntry e, int64_t mtime) {
  e.header.mod_time = {mtime, 0};
  return e;
}

TEST_F(UnpackLayerOrderTest, LaterEntriesFindEarlierFilesAsIfWrittenInPlace) {
  // The sizes lie on either side of the 1 MiB piece size. 700 KiB is handed to the threads as one
  // buffer; 3 MiB + 5 bytes goes in four pieces at offsets 0, 1, 2 and 3 MiB, the last of 5 bytes,
  // which being short ends the reading.
  const std::string whole = Big(700 << 10, 'w'), pieces = Big((3 << 20) + 5, 'p');
  auto alias_below = [](const std::string& dest) {
    ASSERT_EQ(::mkdir((dest + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", (dest + "/alias").c_str()), 0);
  };
  auto lower_old = [](const std::string& dest) {
    ASSERT_EQ(::mkdir((dest + "/d").c_str(), 0755), 0);
    ASSERT_OK(base::WriteFile(dest + "/d/old", "old"));
  };
  // A hard link shares the inode and sets its own mode and time on it, so h must show 100777 and
  // 1500000000 even though f was written with 0600. The 300-letter name is over NAME_MAX: d is new
  // and the lookup could be skipped, but such a name is still looked up so that lstat reports it.
  // When d/ comes twice, times are set in entry order and the later one stands.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> lower;
    std::vector<TarEntry> entries;
    std::string expect;  // a line of the tree, or the error
  } cases[] = {
      {"a path written twice",
       nullptr,
       {TarFile("f", whole, 0600), TarFile("f", "second")},
       "f 100644 0:0 1500000000 second"},
      {"a large file written twice",
       nullptr,
       {TarFile("f", pieces), TarFile("f", "second")},
       "f 100644 0:0 1500000000 second"},
      {"a hard link to a file in writing",
       nullptr,
       {Timed(TarFile("f", whole, 0600), 1400000000), TarHardlink("h", "f")},
       "h 100777 0:0 1500000000 same inode as f"},
      {"a hard link to a large file in writing",
       nullptr,
       {TarFile("f", pieces, 0600), TarHardlink("h", "f")},
       "h 100777 0:0 1500000000 same inode"},
      {"a whiteout of a file in writing",
       nullptr,
       {TarDir("d/"), TarFile("d/f", whole), TarFile("d/kept", "k"), TarFile("d/.wh.f", "")},
       "d/kept 100644 0:0 1500000000 k"},
      {"a whiteout of the directory of files in writing",
       nullptr,
       {TarDir("d/"), TarFile("d/f", whole), TarFile("d/g", pieces), TarFile(".wh.d", ""),
        TarFile("e", "e")},
       "e 100644 0:0 1500000000 e"},
      {"an opaque directory",
       lower_old,
       {TarDir("d/"), TarFile("d/new", whole), TarFile("d/.wh..wh..opq", ""),
        TarFile("d/later", "l")},
       "d/new 100644 0:0 1500000000 " + whole},
      {"a directory entry again after its files",
       nullptr,
       {TarDir("d/"), TarFile("d/f", whole), Timed(TarDir("d/", 0500), 1300000000)},
       "d 40500 0:0 1300000000 "},
      {"a directory's times after its files",
       nullptr,
       {Timed(TarDir("d/"), 1200000000), TarFile("d/f", whole), TarFile("d/g", pieces)},
       "d 40755 0:0 1200000000 "},
      {"a file replaced by a directory",
       nullptr,
       {TarFile("x", whole), TarDir("x/"), TarFile("x/y", "y")},
       "x/y 100644 0:0 1500000000 y"},
      {"a file replaced by a symbolic link",
       nullptr,
       {TarFile("x", whole), TarSymlink("x", "elsewhere")},
       "-> elsewhere"},
      {"a path below a file in writing",
       nullptr,
       {TarFile("x", whole), TarFile("x/y", "y")},
       "open DEST/x: not a directory"},
      {"a name too long in a new directory",
       nullptr,
       {TarDir("d/"), TarFile("d/" + std::string(300, 'n'), "x")},
       "lstat DEST/d/" + std::string(300, 'n')},
      {"a path through a link still to be made",
       nullptr,
       {TarDir("d/"), TarSymlink("l", "d"), TarFile("l/f", "x")},
       "d/f 100644 0:0 1500000000 x"},
      {"a link replaced by a file",
       nullptr,
       {TarSymlink("s", "t"), TarFile("s", "file")},
       "s 100644 0:0 1500000000 file"},
      {"a link out of the destination, then an entry outside",
       nullptr,
       {TarSymlink("l", "../../out"), TarFile("../x", "")},
       "invalid symlink \"DEST/l\" -> \"../../out\""},
      {"written twice through a link the layer made",
       nullptr,
       {TarDir("real/"), TarSymlink("alias", "real"), TarFile("real/f", whole),
        TarFile("alias/f", "B")},
       "real/f 100644 0:0 1500000000 B"},
      {"written twice through a lower layer's link",
       alias_below,
       {TarFile("alias/f", whole), TarFile("real/f", "B")},
       "real/f 100644 0:0 1500000000 B"},
      {"written twice, the second time through a lower layer's link",
       alias_below,
       {TarFile("real/f", whole), TarFile("alias/f", "B")},
       "real/f 100644 0:0 1500000000 B"},
      {"a file below a link to a file in writing",
       alias_below,
       {TarFile("real/x", whole), TarSymlink("l", "real/x"), TarFile("l/y", "y")},
       "open DEST/l: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tree, error] = Run(dest_, c.lower, c.entries);
    auto want = OneByOne(c.lower, c.entries);
    // The whole trees must agree: content, modes, owners, times and links.
    EXPECT_EQ(tree, want.first);
    EXPECT_EQ(error == "ok", want.second == "ok") << want.second;
    // Agreement alone would also hold if both runs were wrong in the same way, so one known line
    // or error is checked as well.
    EXPECT_THAT(tree + error, HasSubstr(c.expect));
  }
}

// A file whose writing fails after later entries have gone on: its error,
// in entry order, is the one reported, whatever fails later.
TEST_F(UnpackLayerOrderTest, AFileThatFailsInWritingIsTheFirstError) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Files over 256 KiB fail to write with EFBIG.
  struct rlimit small = saved;
  // Lowers just the soft limit, which a process may raise again up to the hard one without
  // privilege.
  small.rlim_cur = 256 << 10;
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // return EFBIG instead, so this comes before the limit is set.
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both are over the limit, one on each path to the threads. As 3 MiB is an exact multiple of the
  // piece size, a fourth read returns nothing and ends the loop without handing over a piece.
  const std::string whole = Big(600 << 10, 'w'), pieces = Big(3 << 20, 'p');
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string failing;
  } cases[] = {
      {"then an entry outside",
       {TarFile("ok", "ok"), TarFile("f1", whole), TarFile("../out", "")},
       "write DEST/f1"},
      {"a large file, then an entry outside",
       {TarFile("f1", pieces), TarFile("../out", "")},
       "write DEST/f1"},
      {"two failing files", {TarFile("f1", whole), TarFile("f2", whole)}, "write DEST/f1"},
      {"then a path below a file",
       {TarFile("a", "a"), TarFile("f1", whole), TarFile("a/b", "b")},
       "write DEST/f1"},
      {"then a hard link to it", {TarFile("f1", whole), TarHardlink("h", "f1")}, "write DEST/f1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tree, error] = Run(dest_, nullptr, c.entries);
    // Entry order decides: with f1 and f2 both failing, or a later entry outside the destination,
    // the error is still that of f1.
    EXPECT_THAT(error, HasSubstr(c.failing));
    EXPECT_THAT(error, HasSubstr("file too large"));
    // The texts themselves must match here, where the test above compares only success or failure.
    EXPECT_EQ(error, OneByOne(nullptr, c.entries).second);
  }
  // The limit goes back before the handler, so that the default action is not in force while
  // writes can still exceed the small limit.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace
}  // namespace storage::pkg::archive
