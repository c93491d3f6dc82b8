#include "storage/drivers/aufs/aufs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fd.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "testing/matchers.h"

namespace storage::drivers::aufs {
namespace {

using pkg::archive::Change;
using pkg::archive::ChangeType;
using ::storage::drivers::drivertest::Dir;
using ::storage::drivers::drivertest::File;
using ::storage::drivers::drivertest::Symlink;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// The end of the first mount's data when the dirperm1 probe fails; when it succeeds, ",dirperm1"
// follows. SplitCalls cuts this tail off again to get at the branch list, so it has to match the
// driver's text exactly.
constexpr char kOptions[] = "dio,xino=/dev/shm/aufs.xino";

TEST(AufsInternalTest, UserNamespaceFromUidMap) {
  // The three numbers count, not their spacing: the padded and the single-spaced form of 0 0
  // 4294967295 both mean the initial namespace. An empty map also gives false, but a line that
  // cannot be read as that triple gives true.
  const struct {
    std::string uid_map;
    bool want;
  } cases[] = {
      {"         0          0 4294967295\n", false},
      {"0 0 4294967295", false},
      {"", false},  // nothing to read
      {"         0     100000      65536\n", true},
      {"0 0 4294967295\n1 2 3\n", false},  // only the first line counts
      {"garbage\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid_map);
    EXPECT_EQ(internal::InUserNamespace(c.uid_map), c.want);
  }
}

TEST(AufsInternalTest, FilesystemsAndAncestryLines) {
  EXPECT_OK(internal::FindAufs("nodev\tsysfs\nnodev\taufs\n\text4\n"));
  EXPECT_THAT(internal::FindAufs("nodev\tsysfs\n\text4\n"), ErrorIs(ErrAufsNotFound));
  EXPECT_THAT(internal::FindAufs(""), ErrorIs(ErrAufsNotFound));
  // The overlong first line ends the scan with an error, although a later line does name aufs. The
  // caller thus gets the scan error and not ErrAufsNotFound.
  EXPECT_THAT(internal::FindAufs(std::string(70000, 'x') + "\naufs\n"),
              ErrorMessage(HasSubstr("too long")));

  EXPECT_THAT(internal::ParseIDs("p\n\na\nb\n"), IsOkAndHolds(ElementsAre("p", "a", "b")));
  EXPECT_THAT(internal::ParseIDs(""), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(internal::ParseIDs("last-without-newline"),
              IsOkAndHolds(ElementsAre("last-without-newline")));
  // The newline is not part of the limit: 65535 characters before it still pass, and 65536 in the
  // next case fail. An overlong line fails the whole parse, even though a good ID came before it.
  EXPECT_OK(internal::ParseIDs(std::string(65535, 'a') + "\n"));
  EXPECT_THAT(internal::ParseIDs("a\n" + std::string(65536, 'a') + "\n"),
              ErrorMessage(HasSubstr("too long")));
}

// Records what the driver asks for. A target mounted with flags 0 carries
// aufs until it is unmounted.
class FakeSystem final : public System {
 public:
  base::Result<> SupportsAufs() override {
    if (!supported) return base::Error::From(ErrAufsNotFound);
    return base::Ok();
  }
  base::Result<FsMagic> GetFSMagic(const std::string&) override { return backing; }
  // Answers the driver's question whether a target is already mounted, from the set that Mount and
  // Unmount keep. A path in statfs_fails gives EIO even if it is mounted.
  base::Result<FsMagic> FsType(const std::string& path) override {
    if (statfs_fails.contains(path)) return base::Error::Errno(EIO, "statfs " + path);
    return mounted.contains(path) ? kFsMagicAufs : kFsMagicExtfs;
  }
  base::Result<> Mount(const std::string& source, const std::string& target,
                       const std::string& fstype, unsigned long flags,
                       const std::string& data) override {
    // Tells the dirperm1 probe from a layer's mount by the order of options: the probe has
    // dirperm1 before xino, while a layer's data has it last, as in
    // "dio,xino=/dev/shm/aufs.xino,dirperm1", and so does not match.
    bool probe = data.find(",dirperm1,xino=") != std::string::npos;
    if (probe) {
      probes.push_back(target);
      if (!dirperm) return base::Error::Errno(EINVAL, "mount");
    } else {
      calls.push_back(fmt::format("mount {} {} {} {} {}", source, target, fstype, flags, data));
      // The counter moves only while failures are switched on, because the left side is tested
      // first. With fail_mount_after at 1, the first mount compares 0 with 1 and passes, and the
      // second compares 1 with 1 and fails. A remount counts as a mount here.
      if (fail_mount_after >= 0 && mounts_done++ >= fail_mount_after) {
        return base::Error::Errno(EINVAL, "mount");
      }
    }
    // A remount has MS_REMOUNT in its flags and leaves the set as it is, since its target was
    // entered by the first mount.
    if (flags == 0) mounted.insert(target);
    return base::Ok();
  }
  base::Result<> Unmount(const std::string& target, int flags) override {
    // Cleaning up after the probe is noted in a flag instead of in calls, so that tests can
    // compare the calls of a layer exactly without the probe's random directory names.
    if (!probes.empty() && target == probes.back()) {
      probe_unmounted = true;
    } else {
      calls.push_back(fmt::format("unmount {} {}", target, flags));
    }
    // A failing unmount returns before the erase, so the target still counts as mounted and a
    // later Put or Get finds it so.
    if (!unmount_error.empty()) return base::Error::New(unmount_error);
    mounted.erase(target);
    return base::Ok();
  }
  // Fails on each call, as on a host without the tool. Since Put succeeds over this fake, the
  // tests also show that a failed flush is no reason to skip the unmount that follows it.
  base::Result<> Auplink(const std::string& target) override {
    if (probes.empty() || target != probes.back()) calls.push_back("auplink " + target + " flush");
    return base::Error::New("exec: \"auplink\": executable file not found in $PATH");
  }
  base::Result<> MakePrivate(const std::string& path) override {
    calls.push_back("make-private " + path);
    return base::Ok();
  }
  base::Result<> UnmountIfMounted(const std::string& path) override {
    calls.push_back("unmount-if-mounted " + path);
    return base::Ok();
  }

  bool supported = true;
  FsMagic backing = kFsMagicExtfs;
  // Whether the probe mount succeeds, and with it whether the driver adds dirperm1 to its unions.
  // It must be set before the driver first needs the answer, because the driver asks only once.
  bool dirperm = false;
  std::vector<std::string> calls;
  std::vector<std::string> probes;
  bool probe_unmounted = false;
  std::set<std::string> mounted;
  std::set<std::string> statfs_fails;
  int fail_mount_after = -1;  // mounts that succeed before the failures start
  // Not reset by the fake. A test that switches failures on a second time must set it back to 0,
  // or the earlier mounts use up the allowance.
  int mounts_done = 0;
  std::string unmount_error;
};

class AufsDriverOnStandInTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop to start over with an empty home and a fake without
  // recorded calls, mounts or probes. Settings made on the old fake are lost, so dirperm and the
  // like must be set after it and before Open.
  void SetUp() override {
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    home_ = root_.Join("aufs");
    system_ = std::make_shared<FakeSystem>();
    // Container root is the test's own user, so that no step needs root.
    maps_ = std::vector<pkg::idtools::IDMap>{{0, static_cast<int64_t>(::getuid()), 1}};
  }

  // Builds a driver on the current home_ and system_, so a test can change either one first. The
  // unknown option shows that options are not refused.
  base::Result<std::unique_ptr<Driver>> Make() {
    return InitWithSystem(home_, {"ignored=yes"}, maps_, maps_, system_);
  }

  // Drops the make-private call that a successful start records, so later comparisons begin with
  // an empty list. A failed assertion here leaves this helper but not the test that called it.
  void Open() {
    auto driver = Make();
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
    system_->calls.clear();
  }

  std::string Mnt(const std::string& id) { return home_ + "/mnt/" + id; }
  std::string Diff(const std::string& id) { return home_ + "/diff/" + id; }
  std::string Layers(const std::string& id) { return home_ + "/layers/" + id; }
  // One read-only branch as it stands in the mount data, with its leading colon. The "+wh" part
  // makes aufs heed whiteouts in a read-only branch, so a deletion recorded in one ancestor still
  // hides the file of a farther one.
  std::string Ro(const std::string& id) { return ":" + Diff(id) + "=ro+wh"; }

  // Members are destroyed in reverse order: the driver goes first, then the fixture's reference to
  // the fake, and the temporary tree last, so the driver's directories still exist while it is
  // torn down.
  base::TempDir root_;
  std::string home_;
  std::shared_ptr<FakeSystem> system_;
  IDMapList maps_;
  std::unique_ptr<Driver> driver_;
};

TEST_F(AufsDriverOnStandInTest, InitRefusesKernelsAndFileSystems) {
  system_->supported = false;
  auto driver = Make();
  EXPECT_THAT(driver, ErrorIs(ErrDriverNotSupported));
  EXPECT_THAT(driver, ErrorMessage("kernel does not support aufs: driver not supported"));
  system_->supported = true;

  // The name in the message comes from the file-system name table. eCryptfs is refused like the
  // others but has no entry there, hence "<unknown>".
  const struct {
    FsMagic magic;
    std::string name;
  } refused[] = {{kFsMagicAufs, "aufs"}, {kFsMagicBtrfs, "btrfs"}, {kFsMagicEcryptfs, "<unknown>"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    system_->backing = c.magic;
    auto d = Make();
    EXPECT_THAT(d, ErrorIs(ErrBackingFSUnsupported));
    EXPECT_THAT(d, ErrorMessage("AUFS is not supported over \"" + c.name +
                                "\": backing file system is unsupported for this graph driver"));
  }
  // The refusals come before any side effect: no mount call was made and the home directory does
  // not exist.
  EXPECT_THAT(system_->calls, IsEmpty());
  struct stat st;
  EXPECT_NE(::stat(home_.c_str(), &st), 0);
}

TEST_F(AufsDriverOnStandInTest, InitMakesThePrivateHomeAndItsDirectories) {
  system_->backing = kFsMagicXfs;
  Open();
  EXPECT_EQ(driver_->String(), "aufs");
  EXPECT_NE(dynamic_cast<DiffGetterDriver*>(driver_.get()), nullptr);
  for (const std::string& dir : {home_, home_ + "/mnt", home_ + "/diff", home_ + "/layers"}) {
    SCOPED_TRACE(dir);
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Starting over an existing home succeeds and makes it private again. Open has cleared the call
  // of the first start, so exactly one is left.
  ASSERT_OK(Make());
  EXPECT_THAT(system_->calls, ElementsAre("make-private " + home_));

  // A file in the home's place is no home.
  system_->calls.clear();
  home_ = root_.Join("file");
  ASSERT_OK(base::WriteFile(home_, "", 0644));
  EXPECT_THAT(Make(), ErrnoIs(ENOTDIR));
}

// Create writes the parent's ID first and then the parent's own list, which keeps the order
// nearest first without walking the chain. Here p gets "base", and c gets "p" followed by p's
// list, giving "p\nbase\n".
TEST_F(AufsDriverOnStandInTest, AncestryFiles) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("p", "base", "", {}));
  ASSERT_OK(driver_->CreateReadWrite("c", "p", "", {}));
  EXPECT_THAT(base::ReadFile(Layers("base")), IsOkAndHolds(""));
  EXPECT_THAT(base::ReadFile(Layers("p")), IsOkAndHolds("base\n"));
  EXPECT_THAT(base::ReadFile(Layers("c")), IsOkAndHolds("p\nbase\n"));
  // Another writer's blank lines are skipped.
  ASSERT_OK(base::WriteFile(Layers("x"), "a\n\nb\n", 0644));
  ASSERT_OK(driver_->Create("y", "x", "", {}));
  EXPECT_THAT(base::ReadFile(Layers("y")), IsOkAndHolds("x\na\nb\n"));

  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the ancestry file is expected to be 0644 and the mount directory 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(Layers("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  ASSERT_EQ(::stat(Mnt("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
  ASSERT_EQ(::stat(Diff("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getuid());

  EXPECT_THAT(driver_->Create("s", "", "", {{"size", "1G"}}),
              ErrorMessage("--storage-opt is not supported for aufs"));
  // The storage option is refused before anything is written, so no half-made layer is left,
  // unlike the missing parent below.
  EXPECT_FALSE(driver_->Exists("s"));

  // A parent without an ancestry file: the open error, and what was made
  // so far stays.
  EXPECT_THAT(driver_->Create("orphan", "missing", "", {}), ErrnoIs(ENOENT));
  EXPECT_THAT(base::ReadFile(Layers("orphan")), IsOkAndHolds(""));
  EXPECT_EQ(::stat(Mnt("orphan").c_str(), &st), 0);
  EXPECT_EQ(::stat(Diff("orphan").c_str(), &st), 0);
}

TEST_F(AufsDriverOnStandInTest, BaseLayerIsItsDiffDirectoryAndIsNeverMounted) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  EXPECT_THAT(driver_->Get("base", ""), IsOkAndHolds(Diff("base")));
  EXPECT_THAT(driver_->Get("base", ""), IsOkAndHolds(Diff("base")));
  ASSERT_OK(driver_->Put("base"));
  ASSERT_OK(driver_->Put("base"));
  // A third Put after two Gets: one Put too many is accepted without an error and without an
  // unmount.
  ASSERT_OK(driver_->Put("base"));
  EXPECT_THAT(system_->calls, IsEmpty());
  EXPECT_THAT(system_->probes, IsEmpty()) << "no union, no dirperm1 probe";
}

TEST_F(AufsDriverOnStandInTest, UnionMountBranchData) {
  for (bool dirperm : {false, true}) {
    SCOPED_TRACE(dirperm);
    SetUp();
    system_->dirperm = dirperm;
    Open();
    ASSERT_OK(driver_->Create("base", "", "", {}));
    ASSERT_OK(driver_->Create("p", "base", "", {}));
    ASSERT_OK(driver_->Create("c", "p", "", {}));
    EXPECT_THAT(driver_->Get("c", "label"), IsOkAndHolds(Mnt("c")));
    // The second Get only raises the count to 2 and finds the union in place, so a single mount is
    // recorded. The label given to the first Get does not appear in the expected data.
    EXPECT_THAT(driver_->Get("c", ""), IsOkAndHolds(Mnt("c")));
    std::string options = dirperm ? std::string(kOptions) + ",dirperm1" : kOptions;
    std::string mount = "mount none " + Mnt("c") + " aufs 0 br:" + Diff("c") + "=rw" + Ro("p") +
                        Ro("base") + "," + options;
    EXPECT_THAT(system_->calls, ElementsAre(mount));

    // The probe ran once, on its own scratch directories, which are gone.
    ASSERT_EQ(system_->probes.size(), 1u);
    EXPECT_THAT(system_->probes[0], HasSubstr("storage-aufs-union"));
    // A probe whose mount failed has nothing to unmount, so the flag follows dirperm.
    EXPECT_EQ(system_->probe_unmounted, dirperm);
    struct stat st;
    EXPECT_NE(::stat(system_->probes[0].c_str(), &st), 0);
    EXPECT_THAT(driver_->Status(),
                Contains(Pair("Dirperm1 Supported", dirperm ? "true" : "false")));
    // Status reuses the answer that Get obtained. The answer is not shared by the whole process,
    // as the second round, with a new driver and fake, gets a different one.
    EXPECT_EQ(system_->probes.size(), 1u);

    // The first Put lowers the count from 2 to 1 and touches nothing. The next one reaches 0, and
    // then the flush must come before the unmount, while the union is still there to be flushed.
    ASSERT_OK(driver_->Put("c"));
    EXPECT_THAT(system_->calls, ElementsAre(mount));
    ASSERT_OK(driver_->Put("c"));
    EXPECT_THAT(system_->calls,
                ElementsAre(mount, "auplink " + Mnt("c") + " flush", "unmount " + Mnt("c") + " 0"));
    // A union left mounted (by an earlier process) counts as one user.
    system_->calls.clear();
    system_->mounted.insert(Mnt("p"));
    EXPECT_THAT(driver_->Get("p", ""), IsOkAndHolds(Mnt("p")));
    // Get found p mounted, counted that as 1 and raised it to 2. This Put brings it back to 1, so
    // the older user keeps its mount.
    ASSERT_OK(driver_->Put("p"));
    EXPECT_THAT(system_->calls, IsEmpty());
  }
}

// The branches of one union as mount calls give them, in order, with the
// flags of the call that carried each.
struct Branches {
  std::vector<std::string> first;     // in the first mount's data
  std::vector<std::string> appended;  // one remount each
  size_t first_buffer = 0;            // length of the first mount's branch list
};

// Takes the recorded calls for one target apart into the branches of the first mount and those of
// the remounts, so that a test can join them and check the order. A call of another kind, such as
// an unmount, fails the test.
Branches SplitCalls(const std::vector<std::string>& calls, const std::string& target,
                    const std::string& options) {
  Branches b;
  std::string first_prefix = "mount none " + target + " aufs 0 ";
  std::string remount_prefix =
      "mount none " + target + " aufs " + std::to_string(MS_REMOUNT) + " append:";
  for (const std::string& call : calls) {
    if (call.starts_with(first_prefix)) {
      std::string data = call.substr(first_prefix.size());
      EXPECT_THAT(data, EndsWith("," + options));
      std::string buf = data.substr(0, data.size() - options.size() - 1);
      // The length is taken before the writable branch is cut off, so it includes "br:" and that
      // branch but not the comma and options after the list. This is the length the page limit is
      // checked against.
      b.first_buffer = buf.size();
      size_t pos = buf.find('=');  // "br:RW=rw"
      // Skips "=rw" to stand on the colon of the first read-only branch. From
      // ":/d/p=ro+wh:/d/q=ro+wh" the loop takes "/d/p", drops the six characters of "=ro+wh" and
      // goes on at the next colon. An ID containing "=" would break this.
      buf = buf.substr(pos + 3);
      while (!buf.empty()) {
        EXPECT_EQ(buf[0], ':');
        size_t end = buf.find("=ro+wh");
        b.first.push_back(buf.substr(1, end - 1));
        buf = buf.substr(end + 6);
      }
    } else if (call.starts_with(remount_prefix)) {
      std::string piece = call.substr(remount_prefix.size());
      EXPECT_THAT(piece, EndsWith("=ro+wh"));
      b.appended.push_back(piece.substr(0, piece.size() - 6));
    } else {
      ADD_FAILURE() << "unexpected call " << call;
    }
  }
  return b;
}

TEST_F(AufsDriverOnStandInTest, BranchesBeyondOnePageAreAppendedOneRemountEach) {
  long page = ::sysconf(_SC_PAGESIZE);
  // Ancestors, nearest first: 38 long IDs, one that cannot fit after them,
  // then short ones that would.
  std::vector<std::string> ids;
  for (int i = 0; i < 38; ++i) ids.push_back(fmt::format("{:064d}", i));
  ids.push_back(std::string(1000, 'L'));
  for (int i = 0; i < 5; ++i) ids.push_back(fmt::format("s{}", i));
  std::string ancestry;
  for (const std::string& id : ids) ancestry += id + "\n";

  for (const std::string& label : {std::string(), std::string(300, 'z')}) {
    SCOPED_TRACE(label.size());
    SetUp();
    Open();
    ASSERT_OK(driver_->Create("top", "", "", {}));
    // The ancestors are only names in the list and have no directories, which works because the
    // fake mount does not look at the branches.
    ASSERT_OK(base::WriteFile(Layers("top"), ancestry, 0644));
    ASSERT_THAT(driver_->Get("top", label), IsOkAndHolds(Mnt("top")));
    Branches b = SplitCalls(system_->calls, Mnt("top"), kOptions);

    std::vector<std::string> all = b.first;
    all.insert(all.end(), b.appended.begin(), b.appended.end());
    std::vector<std::string> want;
    for (const std::string& id : ids) want.push_back(Diff(id));
    EXPECT_EQ(all, want) << "every ancestor, nearest first";

    // The first mount holds as many as fit into the page, less the label
    // and the 54-byte reserve; the branch that did not fit and every later
    // one are appended, even those that would have fit.
    size_t capacity = page - label.size() - 54;
    EXPECT_LE(b.first_buffer, capacity);
    // Guards the index in the next check, which shows that the first mount was filled as far as it
    // could be: adding the next branch would exceed the capacity.
    ASSERT_LT(b.first.size(), ids.size());
    EXPECT_GT(b.first_buffer + (":" + want[b.first.size()] + "=ro+wh").size(), capacity);
    EXPECT_THAT(b.first, ::testing::Not(Contains(Diff("s0"))));
    EXPECT_EQ(b.appended.back(), Diff("s4"));
  }
}

TEST_F(AufsDriverOnStandInTest, ReserveGrowsByEightBytesWithDirperm1) {
  // One ancestor whose branch fills the page up to exactly the 54-byte
  // reserve: it fits into the first mount without dirperm1 and needs a
  // remount with it.
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string rw_part = "br:" + Diff("top") + "=rw";
  // All of the list except the ancestor's ID, so that the ID can be sized to make the list exactly
  // page - 54 bytes. The sizes come from the home of the first SetUp, and they hold for the later
  // homes only while those paths have the same length.
  size_t fixed = rw_part.size() + (":" + home_ + "/diff/" + "=ro+wh").size();
  std::string ancestor(page - 54 - fixed, 'a');
  for (bool dirperm : {false, true}) {
    SCOPED_TRACE(dirperm);
    SetUp();
    system_->dirperm = dirperm;
    Open();
    ASSERT_OK(driver_->Create("top", "", "", {}));
    ASSERT_OK(base::WriteFile(Layers("top"), ancestor + "\n", 0644));
    ASSERT_OK(driver_->Get("top", ""));
    std::string options = dirperm ? std::string(kOptions) + ",dirperm1" : kOptions;
    Branches b = SplitCalls(system_->calls, Mnt("top"), options);
    // On a 4096-byte page the list is 4042 bytes long. That just fits a reserve of 54, but with
    // dirperm1 the reserve is 62 and the capacity 4034, so the only ancestor moves to a remount
    // and the first mount has the writable branch alone.
    EXPECT_EQ(b.first.size(), dirperm ? 0u : 1u);
    EXPECT_EQ(b.appended.size(), dirperm ? 1u : 0u);
    EXPECT_EQ(b.first_buffer, dirperm ? rw_part.size() : page - 54);
  }
}

TEST_F(AufsDriverOnStandInTest, FailedMountsAreUndone) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("c", "base", "", {}));
  system_->fail_mount_after = 0;
  auto got = driver_->Get("c", "");
  EXPECT_THAT(got, ErrorMessage(StartsWith("error creating aufs mount to " + Mnt("c") + ": ")));
  EXPECT_THAT(got, ErrnoIs(EINVAL));
  // Even when the very first mount fails, the driver flushes and unmounts the target before it
  // returns the mount error.
  EXPECT_THAT(system_->calls,
              ElementsAre(StartsWith("mount none " + Mnt("c") + " aufs 0 br:"),
                          "auplink " + Mnt("c") + " flush", "unmount " + Mnt("c") + " 0"));
  // The reference was given back: the next Get mounts again.
  system_->calls.clear();
  system_->fail_mount_after = -1;
  ASSERT_OK(driver_->Get("c", ""));
  EXPECT_THAT(system_->calls, ElementsAre(StartsWith("mount none " + Mnt("c") + " aufs 0 br:")));

  // A failing remount undoes the first mount too.
  std::string ancestry;
  // Eighty branches with 64-digit IDs need over 5000 bytes, more than a 4096-byte page holds, so
  // at least one remount follows the first mount.
  for (int i = 0; i < 80; ++i) ancestry += fmt::format("{:064d}\n", i);
  ASSERT_OK(driver_->Create("deep", "", "", {}));
  ASSERT_OK(base::WriteFile(Layers("deep"), ancestry, 0644));
  system_->calls.clear();
  system_->mounts_done = 0;
  system_->fail_mount_after = 1;
  EXPECT_THAT(driver_->Get("deep", ""), ErrnoIs(EINVAL));
  // The four calls are the first mount, the failing append, the flush and the unmount. No further
  // append is tried after the first failure.
  ASSERT_EQ(system_->calls.size(), 4u);
  EXPECT_THAT(system_->calls[1], HasSubstr(" append:"));
  EXPECT_EQ(system_->calls[3], "unmount " + Mnt("deep") + " 0");
  EXPECT_FALSE(system_->mounted.contains(Mnt("deep")));

  // A mounted-check that fails stops the Get.
  system_->fail_mount_after = -1;
  system_->statfs_fails.insert(Mnt("deep"));
  EXPECT_THAT(driver_->Get("deep", ""), ErrnoIs(EIO));
}

TEST_F(AufsDriverOnStandInTest, PutReportsAFailedUnmount) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("c", "base", "", {}));
  ASSERT_OK(driver_->Get("c", ""));
  system_->unmount_error = "device or resource busy";
  EXPECT_THAT(driver_->Put("c"), ErrorMessage("device or resource busy"));
  // The count stays at 0: the next Put tries again.
  system_->unmount_error.clear();
  ASSERT_OK(driver_->Put("c"));
  // The fake kept the target mounted when the unmount failed, so this shows that the second Put
  // did unmount it and did not merely return early on a count of 0.
  EXPECT_FALSE(system_->mounted.contains(Mnt("c")));
}

TEST_F(AufsDriverOnStandInTest, RemoveUnmountsAndDeletesEverything) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("c", "base", "", {}));
  ASSERT_OK(drivertest::WriteTree(Diff("c"), {File("f", "x"), Dir("d"), File("d/g", "y")}));
  ASSERT_OK(driver_->Get("c", ""));
  ASSERT_OK(driver_->Get("base", ""));  // cached as its diff directory
  system_->calls.clear();
  system_->unmount_error = "busy";
  // A failed unmount does not stop the removal.
  ASSERT_OK(driver_->Remove("c"));
  EXPECT_THAT(system_->calls,
              ElementsAre("auplink " + Mnt("c") + " flush", "unmount " + Mnt("c") + " 0"));
  system_->unmount_error.clear();
  ASSERT_OK(driver_->Remove("base"));
  // Removing a layer that does not exist succeeds, so a removal can be repeated.
  ASSERT_OK(driver_->Remove("never-made"));
  EXPECT_FALSE(driver_->Exists("c"));
  EXPECT_FALSE(driver_->Exists("base"));
  for (const std::string& dir : {home_ + "/mnt", home_ + "/diff", home_ + "/layers"}) {
    EXPECT_THAT(drivertest::ReadTree(dir), IsOkAndHolds(IsEmpty())) << dir;
  }
}

TEST_F(AufsDriverOnStandInTest, ExistsAndStatus) {
  system_->backing = kFsMagicXfs;
  Open();
  ASSERT_OK(driver_->Create("a", "", "", {}));
  ASSERT_OK(driver_->Create("b", "a", "", {}));
  // Exists looks at the name in the layers directory and does not follow it, so a link to nowhere
  // counts. "Dirs" counts a, b and this link, which gives 3, and leaves out the subdirectory.
  ASSERT_EQ(::symlink("nowhere", Layers("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(Layers("subdir").c_str(), 0755), 0);
  EXPECT_TRUE(driver_->Exists("a"));
  EXPECT_TRUE(driver_->Exists("dangling"));
  EXPECT_FALSE(driver_->Exists("nope"));
  EXPECT_THAT(driver_->Status(),
              ElementsAre(Pair("Root Dir", home_), Pair("Backing Filesystem", "xfs"),
                          Pair("Dirs", "3"), Pair("Dirperm1 Supported", "false")));
  EXPECT_THAT(driver_->Metadata("a"), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(driver_->AdditionalImageStores(), IsEmpty());
}

TEST_F(AufsDriverOnStandInTest, CleanupUnmountsEveryUnionThenTheHome) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("b", "base", "", {}));
  ASSERT_OK(driver_->Create("a", "base", "", {}));
  ASSERT_OK(driver_->Get("a", ""));
  ASSERT_OK(driver_->Get("b", ""));
  system_->calls.clear();
  system_->unmount_error = "busy";  // logged, and the next one is tried
  ASSERT_OK(driver_->Cleanup());
  // The layer a comes before b although it was created later. The home comes last because the
  // unions lie beneath it, and Cleanup succeeds although both unmounts failed.
  EXPECT_THAT(system_->calls,
              ElementsAre("auplink " + Mnt("a") + " flush", "unmount " + Mnt("a") + " 0",
                          "auplink " + Mnt("b") + " flush", "unmount " + Mnt("b") + " 0",
                          "unmount-if-mounted " + home_));
}

TEST_F(AufsDriverOnStandInTest, DiffChangesAndSingleFiles) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("c", "base", "", {}));
  ASSERT_OK(drivertest::WriteTree(Diff("base"), {File("keep", "k"), File("gone", "g"), Dir("d"),
                                                 File("d/old", "o"), File("mod", "1")}));
  // Besides the changes themselves, the layer holds aufs's own bookkeeping, ".wh..wh.aufs" and
  // ".wh..wh.plnk". These must stay out of the diff, while the opaque marker ".wh..wh..opq" has
  // the same prefix and must be kept.
  ASSERT_OK(drivertest::WriteTree(
      Diff("c"),
      {File("mod", "22"), File(".wh.gone", ""), Dir("d"), File("d/.wh..wh..opq", ""),
       File("d/new", "n"), File(".wh..wh.aufs", ""), Dir(".wh..wh.plnk"), File("add", "abc")}));

  auto stream = driver_->Diff("c", "ignored");
  ASSERT_OK(stream);
  auto entries = drivertest::ReadTar(**stream);
  ASSERT_OK(entries);
  ASSERT_OK((*stream)->Close());
  std::set<std::string> names;
  for (const auto& [name, e] : *entries) names.insert(name);
  EXPECT_EQ(names,
            (std::set<std::string>{"mod", ".wh.gone", "d", "d/.wh..wh..opq", "d/new", "add"}));

  auto changes = driver_->Changes("c", "");
  ASSERT_OK(changes);
  std::set<std::pair<std::string, ChangeType>> got;
  for (const Change& ch : *changes) got.emplace(ch.Path, ch.Kind);
  // The kind depends on the ancestors: mod also exists in base and is a change, add does not and
  // is an addition. The whiteout ".wh.gone" is reported as the deletion of "/gone", without its
  // prefix.
  EXPECT_TRUE(got.contains({"/mod", ChangeType::ChangeModify}));
  EXPECT_TRUE(got.contains({"/gone", ChangeType::ChangeDelete}));
  EXPECT_TRUE(got.contains({"/add", ChangeType::ChangeAdd}));
  EXPECT_TRUE(got.contains({"/d/new", ChangeType::ChangeAdd}));
  EXPECT_FALSE(got.contains({"/keep", ChangeType::ChangeAdd}));
  // The ancestors are read from the ancestry file, so a layer without one gives the open error
  // instead of an empty list.
  EXPECT_THAT(driver_->Changes("no-ancestry", ""), ErrnoIs(ENOENT));

  // Size of the layer's own directory: "22", "n", "abc" and the empty
  // whiteouts.
  EXPECT_THAT(driver_->DiffSize("c", ""), IsOkAndHolds(2 + 1 + 3));

  auto getter = dynamic_cast<DiffGetterDriver&>(*driver_).DiffGetter("c");
  ASSERT_OK(getter);
  auto file = (*getter)->Get("d/new");
  ASSERT_OK(file);
  std::string content(16, '\0');
  auto n = (*file)->Read(content);
  ASSERT_OK(n);
  EXPECT_EQ(content.substr(0, *n), "n");
  ASSERT_OK((*file)->Close());
  EXPECT_THAT((*getter)->Get("missing"), ErrnoIs(ENOENT));
  ASSERT_OK((*getter)->Close());
}

TEST_F(AufsDriverOnStandInTest, SingleFilesStayInsideTheLayer) {
  Open();
  ASSERT_OK(driver_->Create("c", "", "", {}));
  ASSERT_OK(base::WriteFile(root_.Join("secret"), "s", 0644));
  // Three steps up from HOME/diff/c is the temporary root, where the file "secret" does exist. The
  // paths below would therefore find it if they were resolved in the ordinary way.
  ASSERT_OK(drivertest::WriteTree(
      Diff("c"), {Symlink("up", "../../../secret"), Symlink("abs", root_.Join("secret"))}));
  auto getter = dynamic_cast<DiffGetterDriver&>(*driver_).DiffGetter("c");
  ASSERT_OK(getter);
  for (const std::string path : {"../../../secret", "up", "abs", "/../../../secret"}) {
    SCOPED_TRACE(path);
    // Both links and steps upward are resolved as if the layer's directory were the root, so each
    // of the four paths ends at "secret" inside the layer, where no such file exists.
    EXPECT_THAT((*getter)->Get(path), ErrnoIs(ENOENT));
  }
}

TEST_F(AufsDriverOnStandInTest, ApplyDiffKeepsWhiteoutsAsFiles) {
  SKIP_UNLESS_ROOT();
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  ASSERT_OK(driver_->Create("c", "base", "", {}));
  base::io::OwnedStringReader tar(drivertest::MakeTar(
      {File("a", "123"), File(".wh.b", ""), Dir("d"), File("d/.wh..wh..opq", "")}));
  // The result is the size of the unpacked content: three bytes from "123" and none from the empty
  // whiteouts. The whiteouts must land as files because aufs itself acts on them once the layer is
  // a branch.
  EXPECT_THAT(driver_->ApplyDiff("c", "base", tar), IsOkAndHolds(3));
  auto tree = drivertest::ReadTree(Diff("c"));
  ASSERT_OK(tree);
  std::set<std::string> names;
  for (const auto& [name, e] : *tree) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"a", ".wh.b", "d", "d/.wh..wh..opq"}));
}

TEST(AufsHostTest, NotSupportedOnThisHost) {
  auto filesystems = base::ReadFile("/proc/filesystems");
  // Skips only when the list can be read and names aufs. If it cannot be read, the test still runs
  // and expects the driver to be refused.
  if (filesystems.ok() && internal::FindAufs(*filesystems).ok()) {
    GTEST_SKIP() << "this kernel has aufs";
  }
  auto root = base::TempDir::Make();
  ASSERT_OK(root);
  EXPECT_THAT(Init(root->Join("aufs"), {}, std::nullopt, std::nullopt),
              ErrorIs(ErrDriverNotSupported));
}

}  // namespace
}  // namespace storage::drivers::aufs
