/*
 * Builds small trees in a temporary directory, archives them with Tar or TarWithOptions, and
 * parses the stream back to check names, headers and content. Many tests go through TarEntries,
 * which opens, drains and closes the stream, and then compare Names with the expected walk order.
 * TreeTest gives each test its own directory, while LogCapture diverts the process-wide log for
 * tests that assert on messages. Others call FileInfoHeader, TarAppender, the whiteout converter,
 * SplitPathDirEntry or the JSON option codec directly. Tests that need device nodes or foreign
 * owners skip themselves without root.
 */
#include "storage/pkg/archive/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

struct Entry {
  tar::Header h;
  std::string content;
};

// Next gives an empty value at the end of the archive, which ends the loop. An error leaves
// through TRY and drops the entries collected so far.
base::Result<std::vector<Entry>> ReadEntries(base::io::Reader& r) {
  tar::Reader tr(r);
  std::vector<Entry> out;
  for (;;) {
    auto h = TRY(tr.Next());
    if (!h) return out;
    // The body has to be read before the next call to Next, because tr yields only the bytes of
    // its current entry.
    out.push_back({*h, TRY(base::io::ReadAll(tr))});
  }
}

// Reads a whole stream from TarWithOptions and closes it.
std::vector<Entry> TarEntries(const std::string& src, TarOptions opts = {}) {
  auto s = TarWithOptions(src, std::move(opts));
  // ASSERT can't be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty list is returned. Callers that index the result must check its size or names
  // first.
  EXPECT_THAT(s, IsOk());
  if (!s) return {};
  auto entries = ReadEntries(**s);
  EXPECT_THAT(entries, IsOk());
  EXPECT_OK((*s)->Close());
  return entries ? *entries : std::vector<Entry>{};
}

std::vector<std::string> Names(const std::vector<Entry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.h.name);
  return out;
}

// Returns the first match, or null if there is none. The pointer leads into es, so it is valid
// only while that vector lives unchanged.
const Entry* Find(const std::vector<Entry>& es, std::string_view name) {
  for (const auto& e : es) {
    if (e.h.name == name) return &e;
  }
  return nullptr;
}

// Captures the log while alive.
class LogCapture {
 public:
  LogCapture() : file_(*base::TempFile::Make()), old_(base::log::GetLevel()) {
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetOutputFd(file_.fd());
  }
  // Log output leaves file_ before the members are destroyed. It goes to descriptor 2 whatever was
  // set before, so captures must not be nested.
  ~LogCapture() {
    base::log::SetOutputFd(2);
    base::log::SetLevel(old_);
  }
  // Reads through the path and not through the descriptor the log writes to, which leaves the
  // write offset alone. An unreadable file gives an empty string, so a HasSubstr check on it
  // fails.
  std::string Text() const { return base::ReadFile(file_.path()).value_or(""); }

 private:
  base::TempFile file_;
  base::log::Level old_;
};

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "tar-create");
    ASSERT_THAT(d, IsOk());
    dir_ = std::move(*d);
  }
  std::string Path(std::string_view rel) const { return dir_.Join(rel); }
  // Makes one level only, so parents come first, and the umask applies to mode. A failed ASSERT in
  // these helpers leaves just the helper; the test body goes on.
  void MakeDir(std::string_view rel, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(Path(rel).c_str(), mode), 0) << rel;
  }
  void MakeFile(std::string_view rel, std::string_view content, mode_t mode = 0644) {
    ASSERT_OK(base::WriteFile(Path(rel), content, mode));
    // The umask may have trimmed the mode when the file was created; chmod sets it exactly.
    ASSERT_EQ(::chmod(Path(rel).c_str(), mode), 0);
  }
  // Runs the script with the temporary directory as its working directory. With set -e ahead of
  // cd, a failed cd or command ends the script with a nonzero status instead of running the rest
  // in the wrong place.
  void Sh(const std::string& script) {
    ASSERT_EQ(std::system(fmt::format("set -e; cd '{}'; {}", dir_.path(), script).c_str()), 0)
        << script;
  }

  base::TempDir dir_;
};

// A directory precedes its children and its name ends in a slash. The source itself gets an entry
// only with IncludeSourceDir, which also puts "./" in front of each name.
TEST_F(TreeTest, EntriesInWalkOrder) {
  MakeDir("src");
  MakeFile("src/a", "A");
  MakeDir("src/b");
  MakeFile("src/b/c", "CC");
  EXPECT_THAT(Names(TarEntries(Path("src"))), ElementsAre("a", "b/", "b/c"));
  EXPECT_THAT(Names(TarEntries(Path("src"), {.IncludeSourceDir = true})),
              ElementsAre("./", "./a", "./b/", "./b/c"));
  auto es = TarEntries(Path("src"));
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[2].content, "CC");
  // The header mode keeps the file type bits: 0100000 for a regular file plus 0644.
  EXPECT_EQ(es[2].h.mode, 0100644);
  EXPECT_EQ(es[1].h.typeflag, tar::kTypeDir);
}

TEST_F(TreeTest, FileSource) {
  MakeFile("f", "data");
  EXPECT_THAT(Names(TarEntries(Path("f"))), ElementsAre("f"));
  LogCapture log;
  // Includes make no sense for a source that is a file, so they are ignored with a log message and
  // the file is archived alone.
  EXPECT_THAT(Names(TarEntries(Path("f"), {.IncludeFiles = {"x", "y"}})), ElementsAre("f"));
  EXPECT_THAT(log.Text(), HasSubstr("Tar: Can't archive a file with includes"));
}

TEST_F(TreeTest, MissingSourceGivesAnEmptyArchive) {
  auto s = Tar(Path("missing"), Uncompressed);
  ASSERT_THAT(s, IsOk());
  auto all = base::io::ReadAll(**s);
  // An empty tar is just its end marker, two zero blocks of 512 bytes, hence 1024.
  EXPECT_THAT(all, IsOkAndHolds(std::string(1024, '\0')));
  EXPECT_OK((*s)->Close());
}

TEST_F(TreeTest, ExclusionPatterns) {
  MakeDir("src");
  MakeFile("src/a", "");
  MakeDir("src/b");
  MakeFile("src/b/c", "");
  MakeFile("src/b/d", "");
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> want;
  } cases[] = {
      {{"b"}, {"a"}},
      {{"b", "!b/c"}, {"a", "b/c"}},
      {{"*/d"}, {"a", "b/", "b/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns));
    EXPECT_THAT(Names(TarEntries(Path("src"), {.ExcludePatterns = c.patterns})),
                ElementsAreArray(c.want));
  }
  // A lone "!" negates nothing. The call itself reports it, before there is a stream to read.
  EXPECT_THAT(TarWithOptions(Path("src"), {.ExcludePatterns = {"!"}}),
              ErrorMessage(HasSubstr("illegal exclusion pattern")));
}

TEST_F(TreeTest, IncludesAndRebase) {
  MakeDir("src");
  MakeDir("src/a");
  MakeDir("src/a/b");
  MakeFile("src/a/b/f", "");
  MakeFile("src/a/g", "");
  MakeFile("src/top", "");
  // Overlapping includes give each path once, at the place where it is first reached. With "a"
  // first, its walk already covers "a/b"; with "a/b" first, the later walk of "a" adds only "a/"
  // and "a/g".
  EXPECT_THAT(Names(TarEntries(Path("src"), {.IncludeFiles = {"a", "a/b"}})),
              ElementsAre("a/", "a/b/", "a/b/f", "a/g"));
  EXPECT_THAT(Names(TarEntries(Path("src"), {.IncludeFiles = {"a/b", "a"}})),
              ElementsAre("a/b/", "a/b/f", "a/", "a/g"));
  // An include is named as cleaned, however it was spelled.
  EXPECT_THAT(Names(TarEntries(Path("src") + "/", {.IncludeFiles = {"./a//b/"}})),
              ElementsAre("a/b/", "a/b/f"));
  // The new name replaces the include's prefix on the entry and on everything below it, so "a/b/f"
  // becomes "z/b/f".
  EXPECT_THAT(Names(TarEntries(Path("src"),
                               {.IncludeFiles = {"a"},
                                .RebaseNames = std::map<std::string, std::string>{{"a", "z"}}})),
              ElementsAre("z/", "z/b/", "z/b/f", "z/g"));
}

// The walk is in name order, which decides the roles of x and y: x is met first and carries the
// content, and y, the second name of the same inode, becomes a link to it.
TEST_F(TreeTest, HardLinksAndSpecialFiles) {
  MakeDir("src");
  MakeFile("src/x", "shared");
  ASSERT_EQ(::link(Path("src/x").c_str(), Path("src/y").c_str()), 0);
  ASSERT_EQ(::symlink("x", Path("src/l").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("src/p").c_str(), 0640), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = Path("src/s");
  // The address field is a small fixed array. A strict comparison leaves room for the terminator
  // that strcpy adds, and a long temporary path fails here instead of overflowing.
  ASSERT_LT(sp.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sp.c_str());
  // Binding creates the socket node on disk. Closing the descriptor doesn't remove it, so the walk
  // still finds it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);

  auto es = TarEntries(Path("src"));
  ASSERT_THAT(Names(es), ElementsAre("l", "p", "s", "x", "y"));
  EXPECT_EQ(es[0].h.typeflag, tar::kTypeSymlink);
  EXPECT_EQ(es[0].h.linkname, "x");
  EXPECT_EQ(es[1].h.typeflag, tar::kTypeFifo);
  // The FIFO type bit 010000 plus permissions 0640.
  EXPECT_EQ(es[1].h.mode, 010640);
  // A socket: the zero type flag, no content, the socket type bits.
  EXPECT_EQ(es[2].h.typeflag, tar::kTypeRegA);
  EXPECT_EQ(es[2].h.size, 0);
  // The mask 0170000 picks out the file type, and 0140000 is S_IFSOCK.
  EXPECT_EQ(es[2].h.mode & 0170000, 0140000);
  EXPECT_EQ(es[3].h.typeflag, tar::kTypeReg);
  EXPECT_EQ(es[3].content, "shared");
  EXPECT_EQ(es[4].h.typeflag, tar::kTypeLink);
  EXPECT_EQ(es[4].h.linkname, "x");
  // A link entry carries no data of its own, so its size must be zero or a reader would take the
  // following header for content.
  EXPECT_EQ(es[4].h.size, 0);
}

TEST_F(TreeTest, UnmappableOwnerLeavesTheFileOut) {
  SKIP_UNLESS_ROOT();
  MakeDir("src");
  MakeFile("src/mapped", "m");
  MakeFile("src/unmapped", "u");
  ASSERT_EQ(::chown(Path("src/mapped").c_str(), 100005, 100005), 0);
  ASSERT_EQ(::chown(Path("src/unmapped").c_str(), 7, 7), 0);
  ASSERT_EQ(::chown(Path("src").c_str(), 100000, 100000), 0);
  // Host IDs 100000 to 165535 correspond to container IDs 0 to 65535. Owner 100005 is therefore
  // archived as 5, while host ID 7 lies outside the range and has no counterpart.
  idtools::IDMapList map =
      std::vector<idtools::IDMap>{{.ContainerID = 0, .HostID = 100000, .Size = 65536}};
  LogCapture log;
  auto es = TarEntries(Path("src"), {.UIDMaps = map, .GIDMaps = map});
  // The file with the unmappable owner is logged and dropped, and the rest of the archive goes on.
  ASSERT_THAT(Names(es), ElementsAre("mapped"));
  EXPECT_EQ(es[0].h.uid, 5);
  EXPECT_EQ(es[0].h.gid, 5);
  EXPECT_THAT(log.Text(), HasSubstr("Can't add file " + Path("src/unmapped")));

  // A fixed owner overrides whatever the file has.
  es = TarEntries(Path("src"), {.ChownOpts = idtools::IDPair{.UID = 1, .GID = 2}});
  // No map is passed this time, so host ID 7 is no obstacle and both files appear; es[1] is the
  // one left out above.
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[1].h.uid, 1);
  EXPECT_EQ(es[1].h.gid, 2);
}

// Overlay whiteouts on disk become aufs whiteouts in the stream.
TEST_F(TreeTest, OverlayWhiteoutsAreConverted) {
  SKIP_UNLESS_ROOT();
  MakeDir("src");
  MakeDir("src/d");
  // Overlay marks a deleted name with a character device numbered 0/0.
  ASSERT_EQ(::mknod(Path("src/d/f").c_str(), S_IFCHR | 0644, makedev(0, 0)), 0);
  MakeDir("src/o", 0750);
  // Overlay marks a directory that hides the lower layers with this attribute set to "y". Trusted
  // attributes need privilege and file system support, so even root can be refused, and the test
  // then skips.
  if (::setxattr(Path("src/o").c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
    GTEST_SKIP() << "no trusted attributes here: " << std::strerror(errno);
  }
  MakeFile("src/o/kept", "k");
  auto es = TarEntries(Path("src"), {.WhiteoutFormat = OverlayWhiteoutFormat});
  // The whiteout takes the place of the device, while the opaque marker is an extra entry between
  // its directory and the directory's children.
  ASSERT_THAT(Names(es), ElementsAre("d/", "d/.wh.f", "o/", "o/.wh..wh..opq", "o/kept"));
  EXPECT_EQ(es[1].h.typeflag, tar::kTypeReg);
  // A converted whiteout has permissions only, without the type bits that other entries carry in
  // their mode.
  EXPECT_EQ(es[1].h.mode, 0600);
  EXPECT_EQ(es[1].h.size, 0);
  EXPECT_EQ(es[3].h.typeflag, tar::kTypeReg);
  // The marker takes over the directory's permissions, again without type bits.
  EXPECT_EQ(es[3].h.mode, 0750);
  // The attribute is consumed by the conversion and must not travel in the directory's header as
  // well.
  EXPECT_TRUE(es[2].h.xattrs.empty());

  // Without the converter the device is archived as it is.
  es = TarEntries(Path("src"));
  const Entry* dev = Find(es, "d/f");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->h.typeflag, tar::kTypeChar);
}

// ConvertRead answers false when it has dealt with the entry itself and nothing is left to
// extract, and true for an ordinary name such as "plain".
TEST_F(TreeTest, ConvertReadMakesOverlayWhiteouts) {
  SKIP_UNLESS_ROOT();
  MakeDir("d");
  auto conv = GetWhiteoutConverter(OverlayWhiteoutFormat);
  ASSERT_NE(conv, nullptr);
  // The stream already uses the aufs form, so there is nothing to convert and no converter.
  EXPECT_EQ(GetWhiteoutConverter(AUFSWhiteoutFormat), nullptr);
  tar::Header h;
  h.uid = 3;
  h.gid = 4;
  EXPECT_THAT(conv->ConvertRead(h, Path("d/.wh.gone")), IsOkAndHolds(false));
  struct stat st;
  ASSERT_EQ(::lstat(Path("d/gone").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(0, 0));
  // The whiteout device takes its owner from the header, not from the process that creates it.
  EXPECT_EQ(st.st_uid, 3u);
  EXPECT_EQ(st.st_gid, 4u);
  auto opaque = conv->ConvertRead(h, Path("d/.wh..wh..opq"));
  if (!opaque && opaque.error().Errno() == ENOTSUP) GTEST_SKIP() << "no trusted attributes here";
  EXPECT_THAT(opaque, IsOkAndHolds(false));
  char v[4] = {};
  // The value is the single byte 'y' with no terminator, so the returned length is 1.
  EXPECT_EQ(::getxattr(Path("d").c_str(), "trusted.overlay.opaque", v, sizeof(v)), 1);
  EXPECT_EQ(v[0], 'y');
  EXPECT_THAT(conv->ConvertRead(h, Path("d/plain")), IsOkAndHolds(true));
}

TEST_F(TreeTest, CapabilityIsTheOnlyAttributeArchived) {
  MakeDir("src");
  MakeFile("src/f", "x");
  // A version-2 capability set (cap_net_raw permitted and effective).
  std::string cap(
      "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  // Setting this attribute needs privilege and file system support; without them there is nothing
  // to test.
  if (::setxattr(Path("src/f").c_str(), "security.capability", cap.data(), cap.size(), 0) != 0) {
    GTEST_SKIP() << "cannot set security.capability: " << std::strerror(errno);
  }
  (void)::setxattr(Path("src/f").c_str(), "user.other", "v", 1, 0);
  auto es = TarEntries(Path("src"));
  ASSERT_EQ(es.size(), 1u);
  // The user attribute is set on a best-effort basis, as the expected map is the same with or
  // without it. The capability value contains zero bytes, so it is compared as a 20-byte string.
  EXPECT_EQ(es[0].h.xattrs, (std::map<std::string, std::string>{{"security.capability", cap}}));
}

TEST_F(TreeTest, ClosingEarlyStopsTheProducer) {
  MakeDir("src");
  std::string big(4 << 20, 'b');
  // Eight files of 4 MiB make 32 MiB, and only 1000 bytes are read below. The test counts on the
  // producer still being busy with the walk when Close is called.
  for (int i = 0; i < 8; ++i) MakeFile(fmt::format("src/f{}", i), big);
  // Declared before the stream, so it is destroyed after it and outlasts whatever the producer
  // logs.
  LogCapture log;
  auto s = TarWithOptions(Path("src"), {});
  ASSERT_THAT(s, IsOk());
  std::string buf(1000, '\0');
  ASSERT_THAT(base::io::ReadFull(**s, buf), IsOk());
  auto start = std::chrono::steady_clock::now();
  EXPECT_OK((*s)->Close());
  // A Close that left the producer stuck, or let it work through the whole tree, could run past
  // this wide limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The walk stopped at the first failed write instead of logging every
  // remaining file.
  std::string text = log.Text();
  // This needs the producer to have logged its failure by the time Close returns.
  EXPECT_THAT(text, HasSubstr("Can't add file"));
  // f7 is last in walk order, so its name in the log would mean the walk had gone on after the
  // failure.
  EXPECT_EQ(text.find("f7"), std::string::npos);
}

TEST_F(TreeTest, GzipOutput) {
  MakeDir("src");
  MakeFile("src/a", std::string(100000, 'a'));
  auto s = TarWithOptions(Path("src"), {.Compression = Gzip});
  ASSERT_THAT(s, IsOk());
  auto gz = base::io::ReadAll(**s);
  ASSERT_THAT(gz, IsOk());
  ASSERT_OK((*s)->Close());
  EXPECT_EQ(DetectCompression(*gz), Gzip);
  // 100000 equal bytes shrink to far less than a tenth, so this fails if the data was merely
  // wrapped and not compressed.
  EXPECT_LT(gz->size(), 10000u);
  // DecompressStream takes the reader by reference, so it stays in scope until plain has been
  // read.
  base::io::StringReader in(*gz);
  auto plain = DecompressStream(in);
  ASSERT_THAT(plain, IsOk());
  auto es = ReadEntries(**plain);
  ASSERT_THAT(es, IsOk());
  ASSERT_EQ(es->size(), 1u);
  EXPECT_EQ((*es)[0].content, std::string(100000, 'a'));
  // Xz is refused by the call itself, not by an error later in the stream.
  EXPECT_THAT(TarWithOptions(Path("src"), {.Compression = Xz}),
              ErrorMessage("Unsupported compression format tar.xz"));
}

// What Tar writes, GNU tar and bsdtar list and extract with the same names,
// modes, owners, times, links, devices and capability.
TEST_F(TreeTest, PeersReadWhatTarWrites) {
  SKIP_UNLESS_ROOT();
  // The owner change comes first: it clears the set-ID bits.
  Sh("mkdir -p src/dir/sub; printf hello > src/dir/f; chown 1234:5678 src/dir/f; chmod 4751 "
     "src/dir/f;"
     " ln src/dir/f src/hard; ln -s dir/f src/sym; mkfifo -m 600 src/fifo;"
     " mknod -m 640 src/null c 1 3; mknod -m 600 src/blk b 7 200;"
     " printf x > src/dir/sub/$(printf 'L%.0s' $(seq 1 150));"
     " touch -h -d @1500000000 src/sym; touch -d @1400000000 src/dir/f src/dir/sub");
  std::string cap(
      "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  // Set after the script because a change of owner drops the capability; setting it leaves the
  // modification time alone. Where it can't be set, the rest of the test still runs and only the
  // capability check is left out.
  bool have_cap =
      ::setxattr(Path("src/dir/f").c_str(), "security.capability", cap.data(), cap.size(), 0) == 0;

  auto s = Tar(Path("src"), Uncompressed);
  ASSERT_THAT(s, IsOk());
  auto data = base::io::ReadAll(**s);
  ASSERT_THAT(data, IsOk());
  ASSERT_OK((*s)->Close());
  ASSERT_OK(base::WriteFile(Path("out.tar"), *data));

  // The last component alone has 150 characters, more than the 100-byte name field of a tar
  // header, and splitting at a slash can't shorten it. The name therefore survives only through an
  // extension record.
  std::string long_name = "dir/sub/" + std::string(150, 'L');
  // Each command runs inside its own directory, hence "../out.tar". GNU tar needs the include
  // pattern because by default it restores only attributes in the user namespace.
  struct Peer {
    std::string name, extract;
  } peers[] = {
      {"GNU tar",
       "tar --warning=no-timestamp --xattrs --xattrs-include='*' --same-owner -xpf ../out.tar"},
      {"bsdtar", "bsdtar --xattrs --same-owner -xpf ../out.tar"},
  };
  for (const auto& p : peers) {
    SCOPED_TRACE(p.name);
    // The address difference is the index in peers, giving "x-0" and "x-1". It works only because
    // p is a reference to the array element.
    std::string dst = "x-" + std::to_string(&p - peers);
    Sh(fmt::format("mkdir {0}; cd {0}; {1}", dst, p.extract));
    // Uses lstat so that "sym" is examined itself and not its target. If the call fails, the
    // zeroed struct makes the later comparisons fail instead of reading garbage.
    auto st = [&](const std::string& rel) {
      struct stat s {};
      EXPECT_EQ(::lstat(Path(dst + "/" + rel).c_str(), &s), 0) << rel;
      return s;
    };
    struct stat f = st("dir/f");
    EXPECT_EQ(f.st_mode, S_IFREG | 04751u);
    EXPECT_EQ(f.st_uid, 1234u);
    EXPECT_EQ(f.st_gid, 5678u);
    EXPECT_EQ(f.st_mtim.tv_sec, 1400000000);
    // Two links and a shared inode show that "hard" was extracted as a link and not as a second
    // copy.
    EXPECT_EQ(f.st_nlink, 2u);
    EXPECT_EQ(st("hard").st_ino, f.st_ino);
    // Creating the long-named file changes its directory's time, so this holds only if the
    // extractor sets directory times after filling them.
    EXPECT_EQ(st("dir/sub").st_mtim.tv_sec, 1400000000);
    struct stat l = st("sym");
    EXPECT_TRUE(S_ISLNK(l.st_mode));
    EXPECT_EQ(l.st_mtim.tv_sec, 1500000000);
    char target[16] = {};
    // readlink writes no terminator. The zeroed 16-byte buffer supplies one after the 5 bytes,
    // which the string comparison below depends on.
    EXPECT_EQ(::readlink(Path(dst + "/sym").c_str(), target, sizeof(target)), 5);
    EXPECT_STREQ(target, "dir/f");
    EXPECT_EQ(st("fifo").st_mode, S_IFIFO | 0600u);
    struct stat n = st("null");
    EXPECT_EQ(n.st_mode, S_IFCHR | 0640u);
    EXPECT_EQ(n.st_rdev, makedev(1, 3));
    struct stat b = st("blk");
    EXPECT_EQ(b.st_mode, S_IFBLK | 0600u);
    EXPECT_EQ(b.st_rdev, makedev(7, 200));
    EXPECT_THAT(base::ReadFile(Path(dst + "/" + long_name)), IsOkAndHolds("x"));
    EXPECT_THAT(base::ReadFile(Path(dst + "/dir/f")), IsOkAndHolds("hello"));
    if (have_cap) {
      std::string got(64, '\0');
      ssize_t len =
          ::lgetxattr(Path(dst + "/dir/f").c_str(), "security.capability", got.data(), got.size());
      ASSERT_GT(len, 0);
      // The buffer is larger than the value, so it is cut to the returned length before the
      // comparison.
      got.resize(static_cast<size_t>(len));
      EXPECT_EQ(got, cap);
    }
  }
  // Listing agrees too.
  Sh("tar -tvf out.tar > gnu.txt; bsdtar -tvf out.tar > bsd.txt");
  for (const char* listing : {"gnu.txt", "bsd.txt"}) {
    SCOPED_TRACE(listing);
    auto text = base::ReadFile(Path(listing));
    ASSERT_THAT(text, IsOk());
    EXPECT_THAT(*text, HasSubstr(long_name));
    EXPECT_THAT(*text, HasSubstr("hard link to dir/f"));
    EXPECT_THAT(*text, HasSubstr("sym -> dir/f"));
    // FileInfoHeader leaves the user name empty, so the listings fall back to the numeric owner.
    EXPECT_THAT(*text, HasSubstr("1234"));
  }
}

// Files that fail half-way must not leave the stream unreadable: a file
// that cannot be opened is left out whole (and later names of its inode
// are not turned into links to it), a file that shrank is padded.
TEST_F(TreeTest, AppenderFailuresKeepTheStreamReadable) {
  MakeFile("x", "shared");
  ASSERT_EQ(::link(Path("x").c_str(), Path("y").c_str()), 0);
  MakeFile("short", "abc");
  struct stat xst, sst;
  ASSERT_EQ(::lstat(Path("x").c_str(), &xst), 0);
  ASSERT_EQ(::lstat(Path("short").c_str(), &sst), 0);
  // Claims 1000 bytes for a file that holds 3, as if it had shrunk between the lstat and the read.
  sst.st_size = 1000;

  base::io::StringWriter out;
  {
    TarAppender ta({}, out, std::nullopt);
    // The stat passed in is that of x, an inode with two names, but the path doesn't exist. The
    // inode must not be remembered as archived, or the next entry would link to a missing "x".
    EXPECT_THAT(ta.AddTarFileAt(AT_FDCWD, Path("gone"), Path("gone"), "x", xst),
                ErrorMessage(HasSubstr("open " + Path("gone"))));
    EXPECT_OK(ta.AddTarFile(Path("y"), "y"));
    // The header with size 1000 is already written when the data runs out, so 997 zero bytes fill
    // the gap before the error is returned.
    EXPECT_THAT(ta.AddTarFileAt(AT_FDCWD, Path("short"), Path("short"), "short", sst),
                ErrorMessage(HasSubstr("shrank")));
    // This is the inode already stored as "y", so it becomes a link to that archive name.
    EXPECT_OK(ta.AddTarFile(Path("x"), "after"));
    ASSERT_OK(ta.Close());
  }
  base::io::StringReader in(out.str());
  auto es = ReadEntries(in);
  ASSERT_THAT(es, IsOk());
  ASSERT_THAT(Names(*es), ElementsAre("y", "short", "after"));
  EXPECT_EQ((*es)[0].h.typeflag, tar::kTypeReg);
  EXPECT_EQ((*es)[0].content, "shared");
  EXPECT_EQ((*es)[1].content, "abc" + std::string(997, '\0'));
  EXPECT_EQ((*es)[2].h.typeflag, tar::kTypeLink);
  EXPECT_EQ((*es)[2].h.linkname, "y");
}

TEST(FileInfoHeaderTest, Kinds) {
  // Starts from a zeroed struct and gives each kind the same owner and time, so the checks on
  // those can be shared by all cases.
  auto make = [](mode_t mode, dev_t rdev = 0, off_t size = 0) {
    struct stat st {};
    st.st_mode = mode;
    st.st_rdev = rdev;
    st.st_size = size;
    st.st_uid = 11;
    st.st_gid = 22;
    st.st_mtim = {1600000000, 250};
    return st;
  };
  // The mode keeps its type bits, as in 0100000 | 06755 = 0106755. Only a regular file carries a
  // size: the link's st_size of 3 turns into 0. A directory name ends in exactly one slash, given
  // or not. The device numbers 0x123 and 0x45678 exceed 8 bits, so a split that assumes one byte
  // each would fail.
  struct Case {
    std::string what;
    struct stat st;
    std::string name, link;
    char type;
    int64_t mode, size, major, minor;
    std::string want_name;
  } cases[] = {
      {"file with set-ID bits", make(S_IFREG | 06755, 0, 42), "f", "", tar::kTypeReg, 0106755, 42,
       0, 0, "f"},
      {"directory", make(S_IFDIR | 01777), "d", "", tar::kTypeDir, 041777, 0, 0, 0, "d/"},
      {"directory with slash", make(S_IFDIR | 0755), "d/", "", tar::kTypeDir, 040755, 0, 0, 0,
       "d/"},
      {"symbolic link", make(S_IFLNK | 0777, 0, 3), "l", "t/x", tar::kTypeSymlink, 0120777, 0, 0, 0,
       "l"},
      {"character device", make(S_IFCHR | 0666, makedev(0x123, 0x45678)), "c", "", tar::kTypeChar,
       020666, 0, 0x123, 0x45678, "c"},
      {"block device", make(S_IFBLK | 0660, makedev(8, 1)), "b", "", tar::kTypeBlock, 060660, 0, 8,
       1, "b"},
      {"FIFO", make(S_IFIFO | 0600), "p", "", tar::kTypeFifo, 010600, 0, 0, 0, "p"},
      {"socket", make(S_IFSOCK | 0755, 0, 0), "s", "", tar::kTypeRegA, 0140755, 0, 0, 0, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto h = FileInfoHeader(c.name, c.st, c.link);
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->name, c.want_name);
    EXPECT_EQ(h->typeflag, c.type);
    EXPECT_EQ(h->mode, c.mode);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(h->linkname, c.link);
    EXPECT_EQ(h->devmajor, c.major);
    EXPECT_EQ(h->devminor, c.minor);
    EXPECT_EQ(h->uid, 11);
    EXPECT_EQ(h->gid, 22);
    // The 250 nanoseconds are kept in the header struct, not rounded here.
    EXPECT_EQ(h->mod_time, (tar::Time{1600000000, 250}));
    EXPECT_TRUE(h->uname.empty());
  }
}

TEST(SplitPathDirEntryTest, Table) {
  // Paths are cleaned before the split, so "a//b/../c" gives "a" and "c", and a trailing slash is
  // ignored. A final "." is the exception: it stays as the base. A bare name gets "." as its
  // directory.
  struct Case {
    std::string in, dir, base;
  } cases[] = {
      {"/a/b/c", "/a/b", "c"}, {"/a/b/c/", "/a/b", "c"}, {"/a/.", "/a", "."},
      {"a", ".", "a"},         {"/a", "/", "a"},         {"a//b/../c", "a", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [dir, base] = SplitPathDirEntry(c.in);
    EXPECT_EQ(dir, c.dir);
    EXPECT_EQ(base, c.base);
  }
}

TEST(TarOptionsTest, JsonForm) {
  // The whole text is compared, so key order and numeric enum values are part of the format. Unset
  // optional fields become null, while the plain list ExcludePatterns becomes an empty array.
  EXPECT_THAT(
      EncodeTarOptions({}),
      IsOkAndHolds("{\"IncludeFiles\":null,\"ExcludePatterns\":[],\"Compression\":0,"
                   "\"NoLchown\":false,\"UIDMaps\":null,\"GIDMaps\":null,\"ChownOpts\":null,"
                   "\"IncludeSourceDir\":false,\"WhiteoutFormat\":0,\"NoOverwriteDirNonDir\":false,"
                   "\"RebaseNames\":null,\"InUserNS\":false}"));
  TarOptions full{
      .IncludeFiles = {"a", "b"},
      .ExcludePatterns = {"x"},
      .Compression = Gzip,
      .NoLchown = true,
      .UIDMaps = std::vector<idtools::IDMap>{{.ContainerID = 0, .HostID = 1000, .Size = 10}},
      .GIDMaps = std::vector<idtools::IDMap>{},
      .ChownOpts = idtools::IDPair{.UID = 1, .GID = 2},
      .IncludeSourceDir = true,
      .WhiteoutFormat = OverlayWhiteoutFormat,
      .NoOverwriteDirNonDir = true,
      .RebaseNames = std::map<std::string, std::string>{{"a", "z"}},
      .InUserNS = true,
  };
  auto text = EncodeTarOptions(full);
  ASSERT_THAT(text, IsOk());
  EXPECT_THAT(*text, HasSubstr("\"UIDMaps\":[{\"container_id\":0,\"host_id\":1000,\"size\":10}]"));
  // An empty map that is set differs from one that is absent: it is written as [] and not null,
  // and the round trip below must preserve that.
  EXPECT_THAT(*text, HasSubstr("\"GIDMaps\":[]"));
  EXPECT_THAT(*text, HasSubstr("\"ChownOpts\":{\"UID\":1,\"GID\":2}"));
  EXPECT_THAT(DecodeTarOptions(*text), IsOkAndHolds(full));
  EXPECT_THAT(DecodeTarOptions(*EncodeTarOptions({})), IsOkAndHolds(TarOptions{}));
  // Keys in any case; unknown keys ignored.
  EXPECT_THAT(
      DecodeTarOptions("{\"compression\":2,\"whiteoutformat\":1,\"Other\":true}"),
      IsOkAndHolds(TarOptions{.Compression = Gzip, .WhiteoutFormat = OverlayWhiteoutFormat}));
  // A value of the wrong type is an error that names its key, and the top level must be an object.
  EXPECT_THAT(DecodeTarOptions("{\"UIDMaps\":{}}"), ErrorMessage(HasSubstr("UIDMaps")));
  EXPECT_THAT(DecodeTarOptions("[1]"), ErrorMessage(HasSubstr("array")));
}

}  // namespace
}  // namespace storage::pkg::archive
