/*
 * Runs the real untar and layer-apply children against temporary directories and checks the files,
 * errors and process state they produce. ChildTest supplies the scratch directory and needs root;
 * HostileChildTest builds on it and puts a corpus of hostile archives through both children,
 * comparing everything outside the destination before and after. EnvironmentProbe is a reader that
 * inspects the child through /proc at the moment its input is first asked for. The
 * UserNamespaceInner tests skip themselves unless CHROOTARCHIVE_INNER is set, which the
 * user-namespace test does when it runs this binary again.
 */
#include "storage/pkg/chrootarchive/chrootarchive.h"

#include <dirent.h>
#include <fcntl.h>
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
#include "base/process.h"
#include "base/temp.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace storage::pkg::chrootarchive {
namespace {

using archive::TarOptions;
namespace tar = ::storage::pkg::tar;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::BuildTar;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TarDir;
using testing_support::TarEntry;
using testing_support::TarFile;
using testing_support::TarSymlink;

// Uses lstat, so a symlink counts as existing even when its target does not.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::IsRoot()) GTEST_SKIP() << "needs root";
    if (archive::RunningInUserNS() && !::getenv("CHROOTARCHIVE_INNER")) {
      GTEST_SKIP() << "covered by the user-namespace test";
    }
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    // The path is only named here, not created: some tests rely on the untar code to make it, and
    // the others call mkdir themselves.
    dest_ = tmp_.Join("dest");
  }
  std::string In(const std::string& rel) const { return dest_ + "/" + rel; }

  base::TempDir tmp_;
  std::string dest_;
};

TEST_F(ChildTest, UntarCreatesTheDestinationAndExtracts) {
  // Container ID 0 maps to 100000, so the created destination must belong to 100000 and the file
  // with UID 5 to 100005.
  TarOptions opts{.UIDMaps = std::vector<idtools::IDMap>{{0, 100000, 65536}},
                  .GIDMaps = std::vector<idtools::IDMap>{{0, 100000, 65536}}};
  TarEntry f = TarFile("d/f", "content", 0600);
  f.header.uid = 5;
  // The text after the archive is no tar data; it shows that the stream is consumed to its very
  // end and not just to the end of the archive.
  std::string tar = BuildTar({TarDir("d/"), f, TarSymlink("d/l", "/d/f")}) + "trailing";
  base::io::StringReader r(tar);
  ASSERT_OK(UntarUncompressed(&r, dest_, &opts));
  EXPECT_EQ(r.Remaining(), 0u) << "bytes after the archive are read too";
  struct stat st;
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 100000u);
  ASSERT_EQ(::lstat(In("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 100005u);
  EXPECT_THAT(base::ReadFile(In("d/f")), IsOkAndHolds("content"));
  char link[16] = {};
  ASSERT_GT(::readlink(In("d/l").c_str(), link, sizeof link - 1), 0);
  // The absolute link target must come out as it was archived, with no prefix of the destination
  // added.
  EXPECT_STREQ(link, "/d/f");
}

TEST_F(ChildTest, UntarDecompressesAndReadsFromDescriptors) {
  std::string tar = BuildTar({TarFile("z", "zipped")});
  auto file = base::TempFile::Make();
  ASSERT_OK(file);
  {
    base::io::FdWriter w(file->fd());
    auto gz = archive::CompressStream(w, archive::Gzip);
    ASSERT_OK(gz);
    ASSERT_OK((*gz)->Write(tar));
    // Close finishes the gzip stream; without it the file would lack its trailer.
    ASSERT_OK((*gz)->Close());
  }
  // Writing left the shared file offset at the end, so reading has to start over from the
  // beginning.
  ASSERT_EQ(::lseek(file->fd(), 0, SEEK_SET), 0);
  base::io::FdReader r(file->fd());
  ASSERT_OK(Untar(&r, dest_, nullptr));
  EXPECT_THAT(base::ReadFile(In("z")), IsOkAndHolds("zipped"));
}

TEST_F(ChildTest, UntarFailures) {
  EXPECT_THAT(Untar(nullptr, dest_, nullptr), ErrorMessage("Empty archive"));
  TarEntry bad = TarFile("c", "x");
  bad.header.typeflag = tar::kTypeCont;
  // The second entry is larger than the 65536 bytes a Linux pipe holds by default. The stream
  // therefore cannot just vanish into a pipe buffer once the child has failed on the first entry;
  // it has to be drained.
  std::string tar = BuildTar({bad, TarFile("after", std::string(100000, 'a'))});
  base::io::StringReader r(tar);
  EXPECT_THAT(UntarUncompressed(&r, dest_, nullptr),
              ErrorMessage("Error processing tar file(exit status 1): unhandled tar header type 55"));
  EXPECT_EQ(r.Remaining(), 0u) << "the rest of the stream is read and dropped";
}

TEST_F(ChildTest, ApplyLayerReportsTheSize) {
  ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(In("old"), "x"));
  // The reported size adds up file contents: 5 bytes for "a", 3 for "b" and none for the whiteout,
  // 8 in all. The whiteout ".wh.old" must delete "old" and leave no file of its own.
  std::string tar = BuildTar({TarFile("a", "12345"), TarFile("b", "678"), TarFile(".wh.old", "")});
  base::io::StringReader r(tar);
  EXPECT_THAT(ApplyUncompressedLayer(dest_, r, nullptr), IsOkAndHolds(8));
  EXPECT_TRUE(Exists(In("a")));
  EXPECT_FALSE(Exists(In("old")));
  // The child's scratch directory is gone.
  std::vector<std::string> names;
  DIR* d = ::opendir(dest_.c_str());
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(".", "..", "a", "b"));

  // This hard link points at an aufs link entry that the layer never supplied, so the child has to
  // fail, and its message must arrive in the stderr part of the error.
  std::string bad = BuildTar({testing_support::TarHardlink("x", ".wh..wh.plnk/1")});
  base::io::StringReader rb(bad);
  EXPECT_THAT(ApplyUncompressedLayer(dest_, rb, nullptr),
              ErrorMessage(HasSubstr("stderr: Invalid aufs hardlink")));
}

TEST_F(ChildTest, NewArchiverCopiesThroughTheChild) {
  std::string src = tmp_.Join("src");
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/sub").c_str(), 0700), 0);
  ASSERT_OK(base::WriteFile(src + "/sub/f", "copied"));
  ASSERT_EQ(::symlink("/sub/f", (src + "/abs").c_str()), 0);
  archive::Archiver a = NewArchiver(std::nullopt);
  // The destination does not exist yet, so the copy also depends on its being created on the way.
  ASSERT_OK(a.CopyWithTar(src, dest_));
  EXPECT_THAT(base::ReadFile(In("sub/f")), IsOkAndHolds("copied"));
  struct stat st;
  ASSERT_EQ(::lstat(In("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(a.IDMappings.Empty());
}

// Reads the environment of the layer-apply child while it waits for its
// input, then serves the archive.
class EnvironmentProbe final : public base::io::Reader {
 public:
  explicit EnvironmentProbe(std::string tar) : tar_(std::move(tar)), r_(tar_) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // Probes on the first read only. The child cannot finish before its input arrives, so its
    // /proc entries are still there to be read.
    if (!probed_) {
      probed_ = true;
      env_ = ChildEnvironment();
    }
    return r_.Read(buf);
  }
  const std::string& env() const { return env_; }
  // What the child's descriptors refer to.
  const std::vector<std::string>& fds() const { return fds_; }

 private:
  std::string ChildEnvironment() {
    std::string me = std::to_string(::getpid());
    DIR* d = ::opendir("/proc");
    // Stays in place when no process matches, so a failed search shows up in the test's message.
    std::string found = "<no child>";
    while (struct dirent* e = ::readdir(d)) {
      std::string pid = e->d_name;
      auto stat = base::ReadFile("/proc/" + pid + "/stat");
      // Skips entries of /proc that are not processes, and processes that ended since the
      // directory was read.
      if (!stat.ok()) continue;
      // The command name sits in parentheses and may itself contain a closing one, so the last one
      // in the line marks its end.
      size_t close = stat->rfind(')');
      // After ") S " comes the parent's ID.
      if (close == std::string::npos || stat->compare(close + 4, me.size() + 1, me + " ") != 0) {
        continue;
      }
      auto cmdline = base::ReadFile("/proc/" + pid + "/cmdline");
      // The arguments in cmdline are separated by NUL bytes and begin with argument 0, which for
      // the child is its entry-point name.
      if (!cmdline.ok() || !cmdline->starts_with("storage-applyLayer")) continue;
      auto env = base::ReadFile("/proc/" + pid + "/environ");
      if (env.ok()) found = *env;
      fds_.clear();
      std::string fd_dir = "/proc/" + pid + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      while (struct dirent* f = fds ? ::readdir(fds) : nullptr) {
        if (f->d_name[0] == '.') continue;
        char target[4096] = {};
        ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
        fds_.push_back(target);
      }
      if (fds) ::closedir(fds);
    }
    ::closedir(d);
    return found;
  }

  // Has to be declared before r_, since members are initialized in declaration order and r_ is
  // built from it.
  std::string tar_;
  base::io::StringReader r_;
  bool probed_ = false;
  std::string env_;
  std::vector<std::string> fds_;
};

TEST_F(ChildTest, ApplyLayerChildGetsOnlyOptAndNoStrayDescriptor) {
  ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  // Set in this process just before the child starts: an inherited environment would carry it
  // along and break the check for a single variable.
  ASSERT_EQ(::setenv("CHROOTARCHIVE_LEAK", "secret", 1), 0);
  // Opened without O_CLOEXEC on purpose: the child must not get it.
  std::string marker = tmp_.Join("leak-marker");
  int leaky = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(leaky, 0);
  base::Fd leaky_fd(leaky);
  EnvironmentProbe probe(BuildTar({TarFile("a", "1")}));
  auto size = ApplyUncompressedLayer(dest_, probe, nullptr);
  ::unsetenv("CHROOTARCHIVE_LEAK");
  ASSERT_OK(size);
  EXPECT_TRUE(probe.env().starts_with("OPT={")) << probe.env();
  // Each variable in /proc environ ends with a NUL byte, so a first NUL that is also the last byte
  // means there is just one.
  EXPECT_EQ(probe.env().find('\0'), probe.env().size() - 1) << "exactly one variable";
  // Standard input, output and error at the least. This also keeps the next check from passing on
  // an empty list.
  EXPECT_GE(probe.fds().size(), 3u);
  EXPECT_THAT(probe.fds(), ::testing::Each(::testing::Not(HasSubstr("leak-marker"))));
}

enum class Child { kUntar, kApplyLayer };

class HostileChildTest : public ChildTest, public ::testing::WithParamInterface<Child> {};

// Every archive of the corpus starts from a fresh destination and a fresh sentinel directory
// holding one known file. Whether the extraction succeeds is not asserted, because both outcomes
// are allowed; only a change outside the destination fails the test.
TEST_P(HostileChildTest, LeavesEverythingOutsideTheDestinationAlone) {
  std::string sentinel = tmp_.Join("sentinel");
  for (const auto& c : testing_support::HostileCorpus(sentinel)) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(base::RemoveAll(dest_));
    ASSERT_OK(base::RemoveAll(sentinel));
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
    ASSERT_OK(base::WriteFile(sentinel + "/keep", "original"));
    auto before = testing_support::SnapshotTree(tmp_.path());
    // Drops the destination and the paths below it from the snapshot, since extraction may change
    // those. The byte 0xff sorts after ordinary name characters, which makes it an upper bound for
    // the entries under "./dest/".
    before.erase(before.lower_bound("./dest"), before.upper_bound("./dest/\xff"));

    std::string tar = BuildTar(c.entries);
    base::io::StringReader r(tar);
    // Inside the child the destination is "/", where ".." is "/" again:
    // every case either fails or lands inside.
    base::Result<> result = base::Ok();
    if (GetParam() == Child::kUntar) {
      result = UntarUncompressed(&r, dest_, nullptr);
    } else {
      auto size = ApplyUncompressedLayer(dest_, r, nullptr);
      // The layer size does not matter here; only the error is carried over, for the message
      // below.
      if (!size.ok()) result = size.error();
    }
    auto after = testing_support::SnapshotTree(tmp_.path());
    after.erase(after.lower_bound("./dest"), after.upper_bound("./dest/\xff"));
    EXPECT_EQ(before, after) << (result.ok() ? "ok" : result.error().Message());
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, HostileChildTest,
                         ::testing::Values(Child::kUntar, Child::kApplyLayer),
                         [](const auto& info) {
                           // Gives the two instances readable suffixes, so that a filter ending in
                           // "/Untar" or "/ApplyLayer" picks one of them.
                           return info.param == Child::kUntar ? "Untar" : "ApplyLayer";
                         });

// Run by UserNamespaceTest inside "unshare -Ur".
class UserNamespaceInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::getenv("CHROOTARCHIVE_INNER")) GTEST_SKIP() << "run by UserNamespaceTest";
    // A hard failure rather than a skip: with the variable set, the process is expected to be in a
    // user namespace, and the checks below would otherwise exercise the wrong route.
    ASSERT_TRUE(archive::RunningInUserNS());
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
  }
  base::TempDir tmp_;
};

TEST_F(UserNamespaceInner, ConfinementIsChrootAlone) {
  ASSERT_OK(base::WriteFile(tmp_.Join("marker"), ""));
  auto out = base::Run(reexec::Command({"chrootarchive-test-confine", tmp_.path()}));
  ASSERT_OK(out);
  // "same-ns" because Chroot returns through plain chroot before it reaches unshare when it finds
  // itself in a user namespace.
  EXPECT_EQ(out->out, "same-ns marker");
}

TEST_F(UserNamespaceInner, UntarSkipsDevicesAndFifos) {
  TarEntry dev = TarFile("dev", "");
  dev.header.typeflag = tar::kTypeChar;
  dev.header.devmajor = 1;
  dev.header.devminor = 3;
  TarEntry fifo = TarFile("fifo", "");
  fifo.header.typeflag = tar::kTypeFifo;
  // The regular file comes last, so finding it shows that extraction went on past the two skipped
  // entries.
  std::string tar = BuildTar({dev, fifo, TarFile("file", "f")});
  base::io::StringReader r(tar);
  std::string dest = tmp_.Join("dest");
  ASSERT_OK(UntarUncompressed(&r, dest, nullptr));
  EXPECT_FALSE(Exists(dest + "/dev"));
  EXPECT_FALSE(Exists(dest + "/fifo"));
  EXPECT_THAT(base::ReadFile(dest + "/file"), IsOkAndHolds("f"));
}

TEST_F(UserNamespaceInner, ApplyLayerSkipsDevices) {
  TarEntry dev = TarFile("dev", "");
  dev.header.typeflag = tar::kTypeBlock;
  std::string tar = BuildTar({dev, TarFile("file", "f")});
  base::io::StringReader r(tar);
  std::string dest = tmp_.Join("dest");
  ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
  // Only the one byte of "file" counts; the skipped device adds nothing to the size.
  EXPECT_THAT(ApplyUncompressedLayer(dest, r, nullptr), IsOkAndHolds(1));
  EXPECT_FALSE(Exists(dest + "/dev"));
}

}  // namespace
}  // namespace storage::pkg::chrootarchive
