/*
 * Builds small tar streams in memory, unpacks them into a fresh temporary directory and examines
 * the resulting tree through lstat, file reads and attribute calls. The destination is a
 * subdirectory of the temporary one, so anything that escapes shows up beside it. A parameterized
 * suite runs a corpus of hostile archives through Unpack and UnpackLayer with both path resolvers
 * and compares snapshots of the surroundings. Tests that check owner changes, device nodes or
 * trusted attributes need root. Switches that force a code path must be set back, or they would
 * carry over into later tests.
 */
#include "storage/pkg/archive/extract.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "storage/pkg/archive/apply_layer.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/archive/internal/extract_entry.h"
#include "storage/pkg/archive/internal/root_dir.h"
#include "base/log.h"
#include "testing/fork_child.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::HasSubstr;
using testing_support::BuildTar;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::TarDir;
using testing_support::TarEntry;
using testing_support::TarFile;
using testing_support::TarHardlink;
using testing_support::TarSymlink;

// A failure is recorded without ending the test, and the caller then gets a zeroed struct instead
// of indeterminate values.
struct stat Lstat(const std::string& p) {
  struct stat st = {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Uses lstat, so a dangling symbolic link counts as existing. Any lstat failure counts as absent.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A failed read comes back as its message in angle brackets, so a failing comparison prints the
// reason.
std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  return r.ok() ? *r : "<" + r.error().Message() + ">";
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = base::TempDir::Make();
    ASSERT_OK(t);
    tmp_ = std::move(*t);
    dest_ = tmp_.Join("dest");
    ASSERT_EQ(::mkdir(dest_.c_str(), 0755), 0);
  }

  // Both the tar bytes and the reader over them are locals that outlive the Unpack call, which
  // finishes reading before it returns.
  base::Result<> UnpackEntries(const std::vector<TarEntry>& entries,
                               const TarOptions* options = nullptr) {
    std::string tar = BuildTar(entries);
    base::io::StringReader r(tar);
    return Unpack(r, dest_, options);
  }

  std::string In(const std::string& rel) const { return dest_ + "/" + rel; }

  base::TempDir tmp_;
  std::string dest_;
};

TEST_F(UnpackTest, RefusesNamesOutsideTheDestination) {
  // The second name shows its escape only after cleaning, when "a/../../x" becomes "../x"; the
  // third is the parent directory itself.
  for (std::string name : {"../x", "a/../../x", ".."}) {
    SCOPED_TRACE(name);
    auto r = UnpackEntries({TarFile(name, "x")});
    std::string cleaned = internal::LexClean(name);
    // The message quotes the cleaned name, not the one stored in the archive.
    EXPECT_THAT(r, ErrorMessage("\"" + cleaned + "\" is outside of \"" + dest_ + "\""));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().As<BreakoutError>(), nullptr);
    EXPECT_FALSE(Exists(tmp_.Join("x")));
  }
}

TEST_F(UnpackTest, AbsoluteSymlinkIsFollowedInsideTheDestination) {
  // "l/passwd" passes through a link whose text is the absolute path "/etc". It must arrive in the
  // destination's own "etc", while the link keeps its text unchanged.
  ASSERT_OK(UnpackEntries({TarDir("etc/"), TarSymlink("l", "/etc"), TarFile("l/passwd", "mine")}));
  char buf[64] = {};
  // readlink adds no terminator; the zeroed buffer and the size less one provide it.
  ASSERT_GT(::readlink(In("l").c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "/etc");
  EXPECT_EQ(Read(In("etc/passwd")), "mine");
}

TEST_F(UnpackTest, RefusesLinksOutOfTheDestination) {
  // "dest2" begins with the text of "dest", so a check that compared leading characters without
  // regard to the path separator would take it for a path inside the destination.
  std::string sibling = tmp_.Join("dest2");
  ASSERT_EQ(::mkdir(sibling.c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(sibling + "/f", "other"));
  // The symlink message quotes the path of the link, whereas the hardlink messages quote the
  // resolved target.
  struct Case {
    TarEntry entry;
    std::string message;
  } cases[] = {
      {TarSymlink("l", "../x"), "invalid symlink \"" + In("l") + "\" -> \"../x\""},
      {TarHardlink("h", "../x"), "invalid hardlink \"" + tmp_.Join("x") + "\" -> \"../x\""},
      {TarHardlink("h", "../dest2/f"),
       "invalid hardlink \"" + sibling + "/f\" -> \"../dest2/f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_THAT(UnpackEntries({c.entry}), ErrorMessage(c.message));
  }
}

TEST_F(UnpackTest, ExclusionTextsArePlainPrefixes) {
  // The text "a" drops the directory, the file below it and also the unrelated "ab", because no
  // path separator is required after the match.
  TarOptions opts{.ExcludePatterns = {"a"}};
  ASSERT_OK(UnpackEntries({TarDir("a/"), TarFile("a/b", "1"), TarFile("ab", "2"), TarFile("c", "3")},
                          &opts));
  EXPECT_FALSE(Exists(In("a")));
  EXPECT_FALSE(Exists(In("ab")));
  EXPECT_EQ(Read(In("c")), "3");
}

TEST_F(UnpackTest, ReplacesWhatIsInTheWayUnlessForbidden) {
  ASSERT_OK(base::WriteFile(In("was_file"), "x"));
  ASSERT_EQ(::mkdir(In("was_dir").c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(In("was_dir/inner"), "x"));

  // The strict runs come first: each must fail before it removes anything, so that both obstacles
  // are still there for the permissive run below. In both messages the second quoted path is the
  // destination, not the entry.
  TarOptions strict{.NoOverwriteDirNonDir = true};
  EXPECT_THAT(UnpackEntries({TarDir("was_file/")}, &strict),
              ErrorMessage("cannot overwrite non-directory \"" + In("was_file") +
                           "\" with directory \"" + dest_ + "\""));
  EXPECT_THAT(UnpackEntries({TarFile("was_dir", "y")}, &strict),
              ErrorMessage("cannot overwrite directory \"" + In("was_dir") +
                           "\" with non-directory \"" + dest_ + "\""));

  // "was_dir" still holds a file, so replacing it with a regular file requires removing a whole
  // tree.
  ASSERT_OK(UnpackEntries({TarDir("was_file/"), TarFile("was_dir", "y")}));
  EXPECT_TRUE(S_ISDIR(Lstat(In("was_file")).st_mode));
  EXPECT_EQ(Read(In("was_dir")), "y");
}

TEST_F(UnpackTest, DotEntryLeavesTheDestinationAlone) {
  // The mode and times set here differ from what the entry "./" would bring, so either one being
  // applied would be noticed. The second timespec, 2000, is the modification time checked at the
  // end.
  ASSERT_EQ(::chmod(dest_.c_str(), 0700), 0);
  struct timespec ts[2] = {{1000, 0}, {2000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dest_.c_str(), ts, 0), 0);
  ASSERT_OK(UnpackEntries({TarDir("./", 0755)}));
  struct stat st = Lstat(dest_);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

// Both files are created after their directory, which moves the directory's modification time to
// the present. Finding 1234567890 with 500 nanoseconds afterwards shows that the time was set
// again at the end.
TEST_F(UnpackTest, TimesOfFilesAndDirectories) {
  TarEntry dir = TarDir("d/");
  dir.header.mod_time = {1234567890, 500};
  TarEntry file = TarFile("d/f", "x");
  file.header.mod_time = {1111111111, 0};
  TarEntry with_atime = TarFile("d/g", "x");
  with_atime.header.mod_time = {1111111111, 0};
  with_atime.header.access_time = tar::Time{1222222222, 7};
  ASSERT_OK(UnpackEntries({dir, file, with_atime}));

  struct stat d = Lstat(In("d"));
  EXPECT_EQ(d.st_mtim.tv_sec, 1234567890);
  EXPECT_EQ(d.st_mtim.tv_nsec, 500);
  // No access time in the header: the final pass sets the epoch.
  EXPECT_EQ(d.st_atim.tv_sec, 0);
  struct stat f = Lstat(In("d/f"));
  // A file without an access time in its header takes its modification time for both, unlike the
  // directory above.
  EXPECT_EQ(f.st_atim.tv_sec, 1111111111);
  EXPECT_EQ(f.st_mtim.tv_sec, 1111111111);
  struct stat g = Lstat(In("d/g"));
  EXPECT_EQ(g.st_atim.tv_sec, 1222222222);
  EXPECT_EQ(g.st_atim.tv_nsec, 7);
}

TEST_F(UnpackTest, HeaderTypes) {
  // The type flag is the character '7', and the message prints its code, 55.
  TarEntry cont = TarFile("c", "x");
  cont.header.typeflag = tar::kTypeCont;
  EXPECT_THAT(UnpackEntries({cont}), ErrorMessage("unhandled tar header type 55"));

  // A global header describes the archive and must not leave a file under its own name. The
  // ordinary file placed last shows that reading continues at the right position after it.
  TarEntry global;
  global.header.typeflag = tar::kTypeXGlobalHeader;
  global.header.name = "pax_global_header";
  global.header.pax_records = {{"comment", "hello"}};
  TarEntry socket_like = TarFile("sock", "");
  // Despite the variable's name, this is the old flag for a regular file, and an empty regular
  // file is what must come out.
  socket_like.header.typeflag = tar::kTypeRegA;
  ASSERT_OK(UnpackEntries({global, socket_like, TarFile("after", "ok")}));
  EXPECT_FALSE(Exists(In("pax_global_header")));
  EXPECT_TRUE(S_ISREG(Lstat(In("sock")).st_mode));
  EXPECT_EQ(Lstat(In("sock")).st_size, 0);
  EXPECT_EQ(Read(In("after")), "ok");
}

TEST_F(UnpackTest, EmptyStreamSucceeds) {
  // A stream of no bytes is an archive without entries and succeeds, whereas a null stream is an
  // error.
  base::io::StringReader r("");
  EXPECT_THAT(Unpack(r, dest_, nullptr), IsOk());
  EXPECT_THAT(Untar(nullptr, dest_, nullptr), ErrorMessage("Empty archive"));
}

TEST_F(UnpackTest, DevicesAreSkippedInAUserNamespace) {
  TarEntry dev = TarFile("dev", "");
  dev.header.typeflag = tar::kTypeChar;
  dev.header.devmajor = 1;
  dev.header.devminor = 3;
  // The option is set by hand, so no real user namespace is needed. The device entry is passed
  // over and the extraction still succeeds.
  TarOptions opts{.InUserNS = true};
  ASSERT_OK(UnpackEntries({dev}, &opts));
  EXPECT_FALSE(Exists(In("dev")));
}

TEST_F(UnpackTest, RoundTripKeepsMetadata) {
  SKIP_UNLESS_ROOT();
  // Revision 2, effective, permitting CAP_NET_BIND_SERVICE.
  const std::string kCapability = std::string("\x01\x00\x00\x02\x00\x04\x00\x00", 8) + std::string(12, '\0');
  // The setuid bit and the capability attribute are both chosen because Linux drops them when a
  // file's owner changes. They survive only if they are applied after the owner.
  TarEntry setuid = TarFile("bin/tool", "#!", 04755);
  setuid.header.uid = 0;
  setuid.header.gid = 0;
  setuid.header.mod_time = {1600000000, 123456789};
  setuid.header.access_time = tar::Time{1600000001, 5};
  setuid.header.xattrs = {{"user.note", "kept"}, {"security.capability", kCapability}};
  TarEntry owned = TarFile("home/f", "data", 0640);
  owned.header.uid = 1000;
  owned.header.gid = 1001;
  TarEntry hard = TarHardlink("home/g", "home/f");
  hard.header.uid = 1000;  // the link's owner is applied to the shared inode too
  hard.header.gid = 1001;
  TarEntry sym = TarSymlink("home/s", "f");
  sym.header.uid = 1000;
  sym.header.mod_time = {1400000000, 0};
  TarEntry fifo = TarFile("run/fifo", "", 0620);
  fifo.header.typeflag = tar::kTypeFifo;
  TarEntry blk = TarFile("dev/blk", "", 0660);
  blk.header.typeflag = tar::kTypeBlock;
  blk.header.devmajor = 7;
  // A minor number wider than eight bits makes the device encoding split it into two parts.
  blk.header.devminor = 0x12345;
  TarEntry dir = TarDir("home/", 01777);
  dir.header.uid = 1000;

  // Each map sends archive IDs 0 to 65535 to a host range: user 1000 becomes 101000, and group
  // 1001 becomes 201001.
  TarOptions opts{.UIDMaps = std::vector<idtools::IDMap>{{0, 100000, 65536}},
                  .GIDMaps = std::vector<idtools::IDMap>{{0, 200000, 65536}}};
  // "home/f" has to precede "home/g", since a hard link needs an existing target.
  ASSERT_OK(UnpackEntries({TarDir("bin/"), setuid, dir, owned, hard, sym, TarDir("run/"), fifo,
                           TarDir("dev/"), blk},
                          &opts));

  struct stat tool = Lstat(In("bin/tool"));
  EXPECT_EQ(tool.st_mode & 07777, 04755u);  // set after the owner change
  EXPECT_EQ(tool.st_uid, 100000u);
  EXPECT_EQ(tool.st_gid, 200000u);
  EXPECT_EQ(tool.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(tool.st_atim.tv_sec, 1600000001);
  char value[16] = {};
  // The value is four bytes without a terminator; the zeroed buffer supplies one for the string
  // comparison that follows.
  EXPECT_EQ(::lgetxattr(In("bin/tool").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_STREQ(value, "kept");
  char cap[32] = {};
  // The length is 8 bytes of the first part plus 12 zero bytes. The bytes contain zeros, so the
  // comparison uses an explicit length.
  ASSERT_EQ(::lgetxattr(In("bin/tool").c_str(), "security.capability", cap, sizeof cap), 20);
  EXPECT_EQ(std::string(cap, 20), kCapability);

  // An equal inode number and a link count of 2 show a true hard link rather than a copy.
  struct stat f = Lstat(In("home/f")), g = Lstat(In("home/g"));
  EXPECT_EQ(f.st_uid, 101000u);
  EXPECT_EQ(f.st_gid, 201001u);
  EXPECT_EQ(f.st_ino, g.st_ino);
  EXPECT_EQ(f.st_nlink, 2u);
  struct stat s = Lstat(In("home/s"));
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_EQ(s.st_uid, 101000u);
  EXPECT_EQ(s.st_mtim.tv_sec, 1400000000);
  struct stat home = Lstat(In("home"));
  EXPECT_EQ(home.st_mode & 07777, 01777u);
  EXPECT_EQ(home.st_uid, 101000u);
  struct stat fi = Lstat(In("run/fifo"));
  EXPECT_TRUE(S_ISFIFO(fi.st_mode));
  EXPECT_EQ(fi.st_mode & 07777, 0620u);
  // Worked out for major 7 and minor 0x12345: the major gives 0x700, the low minor byte stays as
  // 0x45, and the remaining 0x12300 moves up to 0x12300000, together 0x12300745.
  struct stat b = Lstat(In("dev/blk"));
  EXPECT_TRUE(S_ISBLK(b.st_mode));
  // The old 32-bit encoding of the device number.
  EXPECT_EQ(b.st_rdev, (7u << 8) | ((0x12345u & 0xFFF00u) << 12) | (0x12345u & 0xFFu));

  // An owner outside the maps fails the entry.
  TarEntry unmapped = TarFile("x", "");
  // The maps end at 65535, so 70000 has no host ID.
  unmapped.header.uid = 70000;
  EXPECT_THAT(UnpackEntries({unmapped}, &opts), ErrorMessage(HasSubstr("70000")));
}

TEST_F(UnpackTest, AttributesOfObjectsThatCannotBeOpened) {
  SKIP_UNLESS_ROOT();
  // Symbolic links and FIFOs take their attributes by name, through
  // setxattrat or, on older kernels, through /proc.
  for (bool proc : {false, true}) {
    SCOPED_TRACE(proc ? "proc" : "setxattrat");
    internal::ForceProcXattrForTesting(proc);
    // Linux allows "user." attributes only on regular files and directories, so a link and a FIFO
    // need names from another class. Setting "trusted." ones takes privilege, hence the root
    // requirement.
    TarEntry sym = TarSymlink("s", "target");
    sym.header.xattrs = {{"trusted.on_link", "l"}};
    TarEntry fifo = TarFile("p", "");
    fifo.header.typeflag = tar::kTypeFifo;
    fifo.header.xattrs = {{"trusted.on_fifo", "f"}};
    auto r = UnpackEntries({sym, fifo});
    // Set back before the assertion, which would leave the function on failure with the switch
    // still on.
    internal::ForceProcXattrForTesting(false);
    ASSERT_OK(r);
    char v[4] = {};
    EXPECT_EQ(::lgetxattr(In("s").c_str(), "trusted.on_link", v, sizeof v), 1);
    EXPECT_EQ(v[0], 'l');
    EXPECT_EQ(::lgetxattr(In("p").c_str(), "trusted.on_fifo", v, sizeof v), 1);
    EXPECT_EQ(v[0], 'f');
    // Removing both objects keeps the second round from finding attributes left by the first.
    ASSERT_OK(base::RemoveAll(In("s")));
    ASSERT_OK(base::RemoveAll(In("p")));
  }
}

TEST_F(UnpackTest, FixedOwnerAndNoLchown) {
  SKIP_UNLESS_ROOT();
  TarEntry f = TarFile("f", "x");
  f.header.uid = 5;
  // The fixed owner wins over the header's user 5.
  TarOptions fixed{.ChownOpts = idtools::IDPair{.UID = 42, .GID = 43}};
  ASSERT_OK(UnpackEntries({f}, &fixed));
  EXPECT_EQ(Lstat(In("f")).st_uid, 42u);
  EXPECT_EQ(Lstat(In("f")).st_gid, 43u);
  // Without the owner change the file keeps the user that created it, which is the effective user
  // of the test.
  TarOptions keep{.NoLchown = true};
  ASSERT_OK(UnpackEntries({TarFile("g", "x")}, &keep));
  EXPECT_EQ(Lstat(In("g")).st_uid, ::geteuid());
}

TEST_F(UnpackTest, OverlayWhiteoutsBecomeDevicesAndAttributes) {
  SKIP_UNLESS_ROOT();
  // The device takes the place of "d/.wh.f" under the name "d/f" and keeps the header's owner. The
  // opaque marker turns into an attribute of "d", so neither marker name may appear on disk.
  TarEntry wh = TarFile("d/.wh.f", "");
  wh.header.uid = 1;
  wh.header.gid = 2;
  TarOptions opts{.WhiteoutFormat = OverlayWhiteoutFormat};
  ASSERT_OK(UnpackEntries({TarDir("d/"), wh, TarFile("d/.wh..wh..opq", "")}, &opts));
  struct stat st = Lstat(In("d/f"));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, 0u);
  EXPECT_EQ(st.st_uid, 1u);
  EXPECT_EQ(st.st_gid, 2u);
  EXPECT_FALSE(Exists(In("d/.wh.f")));
  EXPECT_FALSE(Exists(In("d/.wh..wh..opq")));
  char v[4] = {};
  EXPECT_EQ(::lgetxattr(In("d").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
  EXPECT_EQ(v[0], 'y');
}

TEST_F(UnpackTest, UnsupportedAttributesAreForgivenWithOneWarning) {
  SKIP_UNLESS_ROOT();
  // ramfs keeps no extended attributes at all; mounted in a child's own
  // mount namespace so that nothing reaches the host.
  std::string log_path = tmp_.Join("log");
  // Each step returns its own code from 10 to 15, so the exit status compared in the parent tells
  // which one failed.
  pid_t pid = testing_support::ForkChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 10;
    // A new mount namespace can still pass mounts on to the one it was copied from, so propagation
    // is switched off for the whole tree before ramfs is mounted.
    if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
    if (::mount("ramfs", dest_.c_str(), "ramfs", 0, nullptr) != 0) return 12;
    // The log lies beside the destination, not in it: the ramfs covers `dest_` in the child only,
    // and the parent has to read the file afterwards.
    auto log = base::Open(log_path, O_WRONLY | O_CREAT, 0644);
    if (!log.ok()) return 13;
    base::log::SetOutputFd(log->get());
    base::log::SetLevel(base::log::Level::kWarning);
    TarEntry f = TarFile("f", "body");
    f.header.xattrs = {{"user.a", "1"}, {"trusted.b", "2"}};
    if (!UnpackEntries({f}).ok()) return 14;
    auto body = base::ReadFile(In("f"));
    return body.ok() && *body == "body" ? 0 : 15;
  });
  EXPECT_EQ(testing_support::WaitChild(pid), 0);
  auto log = base::ReadFile(log_path);
  ASSERT_OK(log);
  EXPECT_THAT(*log, HasSubstr("ignored xattrs in archive: underlying filesystem doesn't support them"));
  EXPECT_THAT(*log, HasSubstr("user.a"));
  EXPECT_THAT(*log, HasSubstr("trusted.b"));
  // Two attributes were refused, yet a single newline means they were gathered into one warning.
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1);
}

TEST_F(UnpackTest, UntarDecompresses) {
  std::string tar = BuildTar({TarFile("z", "zipped")});
  base::io::StringWriter gz;
  {
    auto w = CompressStream(gz, Gzip);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(tar));
    // The gzip stream is complete only after Close, so this must happen before `gz` is read.
    ASSERT_OK((*w)->Close());
  }
  base::io::StringReader r(gz.str());
  ASSERT_OK(Untar(&r, dest_, nullptr));
  EXPECT_EQ(Read(In("z")), "zipped");
}

TEST_F(UnpackTest, StopsAfterTheEndOfTheArchive) {
  std::string tar = BuildTar({TarFile("a", "1")}) + "trailing bytes";
  base::io::StringReader r(tar);
  ASSERT_OK(Unpack(r, dest_, nullptr));
  // An exact count catches a reader that fetches ahead. The caller can go on with the same stream
  // right behind the archive.
  EXPECT_EQ(r.Remaining(), std::string_view("trailing bytes").size());
}

// The hostile corpus, through Unpack and UnpackLayer, with both path
// resolvers.
enum class Via { kUnpack, kUnpackLayer };

class HostileTest : public ::testing::TestWithParam<std::tuple<Via, bool>> {
 protected:
  // Runs after a fatal assertion too, so the forced resolver does not reach other tests.
  void TearDown() override { internal::ForceComponentResolverForTesting(false); }
};

TEST_P(HostileTest, LeavesEverythingOutsideTheDestinationAlone) {
  auto [via, components] = GetParam();
  internal::ForceComponentResolverForTesting(components);
  auto t = base::TempDir::Make();
  ASSERT_OK(t);
  std::string sentinel = t->Join("sentinel");
  // The corpus receives the sentinel's path so that its entries can aim at a real directory
  // outside the destination.
  for (const auto& c : testing_support::HostileCorpus(sentinel)) {
    SCOPED_TRACE(c.name);
    std::string dest = t->Join("dest");
    // Destination and sentinel are rebuilt for each archive, so one case cannot influence the
    // next.
    ASSERT_OK(base::RemoveAll(dest));
    ASSERT_OK(base::RemoveAll(sentinel));
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
    ASSERT_OK(base::WriteFile(sentinel + "/keep", "original"));
    auto before = testing_support::SnapshotTree(t->path());
    // The snapshot is ordered by path, so this range takes out the destination and everything
    // below it, where changes are expected. "./sentinel" sorts after the range and stays in the
    // comparison.
    before.erase(before.lower_bound("./dest"), before.upper_bound("./dest/\xff"));

    std::string tar = BuildTar(c.entries);
    ASSERT_FALSE(tar.empty());
    base::io::StringReader r(tar);
    base::Result<> result = base::Ok();
    if (via == Via::kUnpack) {
      result = Unpack(r, dest, nullptr);
    } else {
      auto size = UnpackLayer(dest, r, nullptr);
      if (!size.ok()) result = size.error();
    }
    // Only the cases marked as refused must fail. The others may succeed or fail, as long as the
    // surroundings stay the same.
    if (c.expect == testing_support::Hostile::kRefused) {
      EXPECT_FALSE(result.ok()) << "extracted";
    }
    auto after = testing_support::SnapshotTree(t->path());
    after.erase(after.lower_bound("./dest"), after.upper_bound("./dest/\xff"));
    EXPECT_EQ(before, after) << (result.ok() ? "ok" : result.error().Message());
  }
}

// Two entry points times two resolvers give four instances for each test, with names such as
// "UnpackComponents" and "UnpackLayerOpenat2".
INSTANTIATE_TEST_SUITE_P(Corpus, HostileTest,
                         ::testing::Combine(::testing::Values(Via::kUnpack, Via::kUnpackLayer),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Via::kUnpack
                                                  ? "Unpack"
                                                  : "UnpackLayer") +
                                  (std::get<1>(info.param) ? "Components" : "Openat2");
                         });

}  // namespace
}  // namespace storage::pkg::archive
