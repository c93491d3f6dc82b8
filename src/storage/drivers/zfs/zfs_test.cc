/*
 * Tests the zfs driver with no zfs on the host. Its zfs and zpool commands meet FakeCommands,
 * which logs command lines and gives arranged replies, and its kernel requests meet FakeSystem,
 * which logs calls and answers from tables the test fills in. The fixture sets up both before each
 * test; a test then either calls Make and looks at the start-up itself, or calls Open, which
 * starts a driver on tank/docker and clears both logs so that expectations cover just what
 * follows. A reply that shapes the start-up listing must therefore be arranged before Open. The
 * last test uses the real system instead and is skipped where zfs is present.
 */
#include "storage/drivers/zfs/zfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "base/temp.h"
#include "storage/drivers/zfs/command.h"
#include "storage/drivers/zfs/fake_commands.h"
#include "testing/matchers.h"

namespace storage::drivers::zfs {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;
using zfstest::FakeCommands;

// Records what the driver asks of the kernel and answers from its tables.
// A path it mounted carries zfs until it is unmounted again.
class FakeSystem final : public System {
 public:
  base::Result<> OpenZfsDevice() override {
    // Logged before the outcome is decided, here and in Mount and Unmount, so a failed attempt
    // shows up in `calls` too.
    calls.push_back("open /dev/zfs");
    if (!device_ok) return base::Error::Errno(ENOENT, "open /dev/zfs");
    return base::Ok();
  }
  base::Result<FsMagic> FsType(const std::string& path) override {
    calls.push_back("statfs " + path);
    // The mounted set goes before the table, so a path changes from zfs back to its table type as
    // soon as Unmount succeeds. A surplus Put relies on this to find nothing to unmount.
    if (mounted.contains(path)) return kFsMagicZfs;
    auto it = fs_types.find(path);
    // A path without an entry is ext, so a test has to ask for zfs explicitly.
    if (it == fs_types.end()) return kFsMagicExtfs;
    if (it->second == 0) return base::Error::Errno(EACCES, "statfs " + path);
    return it->second;
  }
  // Not logged, so expected call lists leave out the stat calls. A path without an entry fails
  // with ENOENT, which is how a mount that cannot be examined is played.
  base::Result<uint64_t> Device(const std::string& path) override {
    auto it = devices.find(path);
    if (it == devices.end()) return base::Error::Errno(ENOENT, "stat " + path);
    return it->second;
  }
  base::Result<std::vector<pkg::mount::Info>> GetMounts() override {
    calls.push_back("mount table");
    return mounts;
  }
  base::Result<> Mount(const std::string& device, const std::string& target,
                       const std::string& type, const std::string& options) override {
    // The quotes make an empty option string visible, as in "mount tank/docker/l PATH zfs ''".
    calls.push_back(fmt::format("mount {} {} {} '{}'", device, target, type, options));
    if (!mount_error.empty()) return base::Error::New(mount_error);
    // Reached on success alone: after a failed mount the path still counts as not mounted, and
    // after a failed unmount it still counts as mounted.
    mounted.insert(target);
    return base::Ok();
  }
  base::Result<> Unmount(const std::string& target) override {
    calls.push_back("unmount " + target);
    if (!unmount_error.empty()) return base::Error::New(unmount_error);
    mounted.erase(target);
    return base::Ok();
  }
  base::Result<> MakePrivate(const std::string& path) override {
    calls.push_back("make-private " + path);
    return base::Ok();
  }
  // Not logged either, so a Get that finds the path already mounted leaves no trace in `calls`.
  bool IsMountPoint(const std::string& path) override { return mounted.contains(path); }

  // One list for all logged methods, so that a test can check the order between different kinds of
  // call.
  std::vector<std::string> calls;
  bool device_ok = true;
  std::map<std::string, FsMagic> fs_types;  // 0: statfs fails
  std::map<std::string, uint64_t> devices;
  std::vector<pkg::mount::Info> mounts;
  std::set<std::string> mounted;
  // While non-empty, each makes its operation fail with this text; clearing it lets the operation
  // succeed again.
  std::string mount_error, unmount_error;
};

// Replaces the snapshot numbers of command lines by "N", checking that
// every line names the same one.
std::vector<std::string> SameSnapshot(std::vector<std::string> lines) {
  // Matches the "@" and digits of a snapshot name: "tank/docker/base@123" becomes
  // "tank/docker/base@N", and "123" goes into the set.
  static const std::regex kSnap("@([0-9]+)");
  std::set<std::string> numbers;
  for (std::string& line : lines) {
    // The iterator points into `line`, so the line may be rewritten only after this loop has
    // ended.
    for (std::sregex_iterator it(line.begin(), line.end(), kSnap), end; it != end; ++it) {
      numbers.insert((*it)[1]);
    }
    line = std::regex_replace(line, kSnap, "@N");
  }
  // At most one rather than exactly one, because creating a layer without a parent takes no
  // snapshot and leaves the set empty.
  EXPECT_LE(numbers.size(), 1u) << "one snapshot per clone";
  for (const std::string& n : numbers) EXPECT_LT(std::stoll(n), 1000000000) << n;
  return lines;
}

class ZfsDriverOnStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeCommands::Install();
    ASSERT_OK(fake);
    fake_.emplace(std::move(*fake));
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    home_ = root_.Join("zfs");
    // Shared with the driver, so a test can change the tables or set an error after the driver has
    // been built and the driver sees it on its next call.
    system_ = std::make_shared<FakeSystem>();
    // Container root is the test's own user, so that no step needs root.
    maps_ = std::vector<pkg::idtools::IDMap>{{0, static_cast<int64_t>(::getuid()), 1}};
  }

  // Hands the result back unchecked so that failure tests can examine the error. Repeated calls
  // build new drivers over the same home and the same FakeSystem.
  base::Result<std::unique_ptr<Driver>> Make(const std::vector<std::string>& options) {
    return InitWithSystem(home_, options, maps_, maps_, system_);
  }

  // A driver on the parent dataset "tank/docker", with the start-up calls
  // cleared.
  void Open() {
    // Naming the dataset means that start-up need not find the graph root on zfs, which FakeSystem
    // would report as ext.
    auto driver = Make({"zfs.fsname=tank/docker"});
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
    fake_->ClearLog();
    system_->calls.clear();
  }

  std::string MountPoint(const std::string& id) { return home_ + "/graph/" + id; }

  // Members are destroyed in reverse order, so driver_ goes first, while the fake commands, the
  // temporary directory and the system it works with still exist. Keep driver_ last.
  std::optional<FakeCommands> fake_;
  base::TempDir root_;
  std::string home_;
  std::shared_ptr<FakeSystem> system_;
  IDMapList maps_;
  std::unique_ptr<Driver> driver_;
};

// Each case arranges one obstacle, then checks the full message and whether the error counts as
// "driver not supported". Missing tools or a wrong file system do; bad options, an unreadable root
// and dataset trouble do not.
TEST_F(ZfsDriverOnStandInTest, InitFailures) {
  system_->fs_types[root_.path()] = kFsMagicExtfs;
  struct Case {
    std::string label;
    std::vector<std::string> options;
    std::function<void()> arrange;
    bool prerequisites;
    std::string message;
  };
  // Serves both as the command line to be answered and as part of the expected error text, so the
  // two cannot drift apart.
  const std::string listing = "zfs get -rHp -t filesystem all tank/docker";
  const Case cases[] = {
      {"no zfs program",
       {},
       [&] { ::setenv("PATH", root_.path().c_str(), 1); },
       true,
       "the 'zfs' command is not available: prerequisites for driver not satisfied (wrong "
       "filesystem?)"},
      {"no /dev/zfs",
       {},
       [&] { system_->device_ok = false; },
       true,
       "could not open /dev/zfs: open /dev/zfs: no such file or directory: prerequisites for "
       "driver not satisfied (wrong filesystem?)"},
      {"unknown option",
       {"zfs.fsname=tank", "ZFS.Other=1"},
       [] {},
       false,
       "Unknown option zfs.other"},
      {"malformed option",
       {"zfs.fsname"},
       [] {},
       false,
       "Unable to parse key/value option: zfs.fsname"},
      {"graph root not on zfs",
       {},
       [] {},
       true,
       "no zfs dataset found for rootdir '" + root_.path() +
           "': prerequisites for driver not satisfied (wrong filesystem?)"},
      {"graph root cannot be examined",
       {},
       [&] { system_->fs_types[root_.path()] = 0; },
       false,
       "Failed to access '" + root_.path() + "': statfs " + root_.path() + ": permission denied"},
      {"no zfs mount for the graph root",
       {},
       [&] {
         // The root passes the file system check and has a device number, but the mount table is
         // empty, so the search for its dataset is what fails.
         system_->fs_types[root_.path()] = kFsMagicZfs;
         system_->devices[root_.path()] = 7;
       },
       false,
       "Failed to find zfs dataset mounted on '" + root_.path() + "' in /proc/mounts"},
      {"parent dataset cannot be listed",
       {"zfs.fsname=tank/docker"},
       [&] {
         // The exit status and the error output given here both reappear in the expected message.
         // The next case answers the same command line again, with success but with another
         // dataset's lines.
         ASSERT_OK(
             fake_->Reply(listing, "", "cannot open 'tank/docker': dataset does not exist\n", 1));
       },
       false,
       "Cannot find root filesystem tank/docker: exit status 1: \"" + listing +
           "\" => cannot open 'tank/docker': dataset does not exist\n"},
      {"parent dataset missing from its own listing",
       {"zfs.fsname=tank/docker"},
       [&] { ASSERT_OK(fake_->Reply(listing, FakeCommands::DatasetLines("tank/other"), "", 0)); },
       false,
       "BUG: zfs get all -t filesystem -rHp 'tank/docker' should contain 'tank/docker'"},
  };
  // Copied into a string because the first case overwrites PATH with a directory that holds no zfs
  // program, and setenv may invalidate the pointer getenv returned.
  const std::string path = ::getenv("PATH");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto driver = Make(c.options);
    EXPECT_THAT(driver, ErrorMessage(c.message)) << (driver.ok() ? "" : driver.error().Message());
    // The check of ok() comes first because there is no error to read when a driver was made.
    EXPECT_EQ(!driver.ok() && IsDriverNotSupported(driver.error()), c.prerequisites);
    ::setenv("PATH", path.c_str(), 1);
    // Undoes what the cases change in the system, so that one case's obstacle does not hide the
    // next one's.
    system_->device_ok = true;
    system_->fs_types[root_.path()] = kFsMagicExtfs;
    // None of these failures may come after the home has been made private; a failed start leaves
    // its mount propagation alone.
    EXPECT_THAT(system_->calls, ::testing::Not(::testing::Contains(HasSubstr("make-private"))));
    system_->calls.clear();
  }
}

TEST_F(ZfsDriverOnStandInTest, ParentDatasetIsTheZfsMountOfTheGraphRoot) {
  system_->fs_types[root_.path()] = kFsMagicZfs;
  // The graph root has device number 7, and a mount matches when its own path has the same number.
  // "/gone" is left out on purpose, so its lookup fails.
  system_->devices = {
      {root_.path(), 7}, {"/", 1}, {"/other", 8}, {"/var/lib", 7}, {"/var/lib/also", 7}};
  // A match needs type zfs and the root's device. "/" has the wrong type, "/gone" is passed over
  // without failing the search, "/other" is device 8, and the first "/var/lib" is device 7 but
  // ext4. The zfs entry for "/var/lib" fits, and being first it wins over "/var/lib/also".
  system_->mounts = {
      {.Mountpoint = "/", .Fstype = "ext4", .Source = "/dev/sda1"},
      {.Mountpoint = "/gone", .Fstype = "zfs", .Source = "tank/gone"},  // cannot be examined
      {.Mountpoint = "/other", .Fstype = "zfs", .Source = "tank/other"},
      {.Mountpoint = "/var/lib", .Fstype = "ext4", .Source = "/dev/sdb1"},  // same device
      {.Mountpoint = "/var/lib", .Fstype = "zfs", .Source = "tank/docker"},
      {.Mountpoint = "/var/lib/also", .Fstype = "zfs", .Source = "tank/second"},
  };
  auto driver = Make({});
  ASSERT_OK(driver);
  // The listing names tank/docker, which shows the dataset that was chosen.
  EXPECT_THAT(fake_->Log(), ElementsAre("zfs get -rHp -t filesystem all tank/docker"));
  EXPECT_THAT(system_->calls, ElementsAre("open /dev/zfs", "statfs " + root_.path(), "mount table",
                                          "make-private " + home_));
  struct stat st;
  EXPECT_EQ(::stat(home_.c_str(), &st), 0) << "the home is made before it is made private";

  // Named explicitly, the graph root need not be on zfs.
  system_->calls.clear();
  system_->fs_types[root_.path()] = kFsMagicExtfs;
  // The upper-case key is accepted as the same option. With a dataset named, neither the statfs
  // nor the mount table lookup takes place.
  ASSERT_OK(Make({"zfs.fsname=pool/elsewhere", "ZFS.FSNAME=pool/layers"}));
  EXPECT_THAT(system_->calls, ElementsAre("open /dev/zfs", "make-private " + home_));
}

TEST_F(ZfsDriverOnStandInTest, CreateCommandLines) {
  Open();
  // The cases build on each other and must stay in this order: "child" clones "base", and
  // "sized-child" clones "child". The snapshot is destroyed with -d, which defers the removal
  // while a clone still depends on it, so the new layer survives. A size adds a second property
  // read and then the quota, with the value passed on as written; the key "Size" works like
  // "size".
  const struct {
    std::string id, parent;
    StorageOptions opts;
    std::vector<std::string> want;
  } cases[] = {
      {"base",
       "",
       {},
       {"zfs create -o mountpoint=legacy tank/docker/base", "zfs get -Hp all tank/docker/base"}},
      {"sized",
       "",
       {{"size", "10G"}},
       {"zfs create -o mountpoint=legacy tank/docker/sized", "zfs get -Hp all tank/docker/sized",
        "zfs get -Hp all tank/docker/sized", "zfs set quota=10G tank/docker/sized"}},
      {"child",
       "base",
       {},
       {"zfs snapshot tank/docker/base@N", "zfs get -Hp all tank/docker/base@N",
        "zfs clone -p -o mountpoint=legacy tank/docker/base@N tank/docker/child",
        "zfs get -Hp all tank/docker/child", "zfs destroy -d tank/docker/base@N"}},
      {"sized-child",
       "child",
       {{"Size", "1.5G"}},
       {"zfs snapshot tank/docker/child@N", "zfs get -Hp all tank/docker/child@N",
        "zfs clone -p -o mountpoint=legacy tank/docker/child@N tank/docker/sized-child",
        "zfs get -Hp all tank/docker/sized-child", "zfs destroy -d tank/docker/child@N",
        "zfs get -Hp all tank/docker/sized-child", "zfs set quota=1.5G tank/docker/sized-child"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Exists turns true after Create although no new listing is run, so Create itself must record
    // the layer.
    EXPECT_FALSE(driver_->Exists(c.id));
    ASSERT_OK(driver_->Create(c.id, c.parent, "", c.opts));
    EXPECT_THAT(SameSnapshot(fake_->Log()), ElementsAreArray(c.want));
    EXPECT_TRUE(driver_->Exists(c.id));
    fake_->ClearLog();
  }
  EXPECT_THAT(system_->calls, IsEmpty()) << "creating mounts nothing";
}

TEST_F(ZfsDriverOnStandInTest, StrayStorageOptionsFailBeforeAnythingIsMade) {
  Open();
  // Every key is looked at, so the outcome does not depend on map order.
  for (const StorageOptions& opts :
       {StorageOptions{{"foo", "1"}}, StorageOptions{{"size", "1G"}, {"foo", "1"}},
        StorageOptions{{"Foo", "1"}, {"size", "1G"}}}) {
    SCOPED_TRACE(opts.size());
    EXPECT_THAT(driver_->Create("l", "", "", opts), ErrorMessage("Unknown option foo"));
    // The parent "base" does not exist here, yet the error is about the option: options are
    // checked before the parent is used.
    EXPECT_THAT(driver_->Create("l", "base", "", opts), ErrorMessage("Unknown option foo"));
    EXPECT_THAT(fake_->Log(), IsEmpty());
    EXPECT_FALSE(driver_->Exists("l"));
  }
}

TEST_F(ZfsDriverOnStandInTest, LeftoverDatasetIsDestroyedWithoutItsClones) {
  Open();
  const std::string create = "zfs create -o mountpoint=legacy tank/docker/l";
  const std::string exists = "cannot create 'tank/docker/l': dataset already exists\n";
  // The reply holds for one call, so the first create fails and the retry after the destroy
  // succeeds.
  ASSERT_OK(fake_->Reply(create, "", exists, 1, /*once=*/true));
  ASSERT_OK(driver_->Create("l", "", "", {}));
  EXPECT_THAT(fake_->Log(), ElementsAre(create, "zfs destroy -r tank/docker/l", create,
                                        "zfs get -Hp all tank/docker/l"));
  EXPECT_TRUE(driver_->Exists("l"));

  // A dataset that other layers were cloned from stays, and so do they.
  fake_->ClearLog();
  const std::string destroy = "zfs destroy -r tank/docker/m";
  ASSERT_OK(fake_->Reply("zfs create -o mountpoint=legacy tank/docker/m", "",
                         "cannot create 'tank/docker/m': dataset already exists\n", 1));
  // "zfs destroy -r" takes children and snapshots but refuses when clones depend on them; -R would
  // remove the clones too. This refusal is what keeps other layers alive.
  ASSERT_OK(fake_->Reply(destroy, "",
                         "cannot destroy 'tank/docker/m': filesystem has dependent clones\n", 1));
  // The caller gets the error of the destroy, not the "already exists" of the create, and the log
  // shows no second create.
  EXPECT_THAT(driver_->Create("m", "", "", {}), ErrorMessage(HasSubstr("dependent clones")));
  EXPECT_THAT(fake_->Log(), ElementsAre("zfs create -o mountpoint=legacy tank/docker/m", destroy));

  // Any other failure is returned as it is.
  fake_->ClearLog();
  ASSERT_OK(fake_->Reply("zfs create -o mountpoint=legacy tank/docker/n", "",
                         "cannot create 'tank/docker/n': out of space\n", 1));
  EXPECT_THAT(driver_->Create("n", "", "", {}), ErrorMessage(HasSubstr("out of space")));
  // Without "dataset already exists" in the failure there is no destroy and no retry.
  EXPECT_THAT(fake_->Log(), ElementsAre("zfs create -o mountpoint=legacy tank/docker/n"));
  EXPECT_FALSE(driver_->Exists("n"));
}

TEST_F(ZfsDriverOnStandInTest, FailedCloneStillDropsItsSnapshot) {
  Open();
  ASSERT_OK(driver_->Create("base", "", "", {}));
  fake_->ClearLog();
  // The snapshot number is not known in advance: fail the read-back of the
  // clone instead.
  ASSERT_OK(fake_->Reply("zfs get -Hp all tank/docker/child", "", "cannot open\n", 1));
  // Create reports the failed read-back even though the snapshot cleanup after it succeeds, and
  // the layer is not recorded as existing.
  EXPECT_THAT(driver_->Create("child", "base", "", {}), ErrorMessage(HasSubstr("cannot open")));
  EXPECT_THAT(
      SameSnapshot(fake_->Log()),
      ElementsAre("zfs snapshot tank/docker/base@N", "zfs get -Hp all tank/docker/base@N",
                  "zfs clone -p -o mountpoint=legacy tank/docker/base@N tank/docker/child",
                  "zfs get -Hp all tank/docker/child", "zfs destroy -d tank/docker/base@N"));
  EXPECT_FALSE(driver_->Exists("child"));
}

TEST_F(ZfsDriverOnStandInTest, RemoveDestroysRecursively) {
  Open();
  ASSERT_OK(driver_->Create("l", "", "", {}));
  fake_->ClearLog();
  ASSERT_OK(driver_->Remove("l"));
  EXPECT_THAT(fake_->Log(), ElementsAre("zfs destroy -r tank/docker/l"));
  EXPECT_FALSE(driver_->Exists("l"));

  ASSERT_OK(driver_->Create("busy", "", "", {}));
  ASSERT_OK(fake_->Reply("zfs destroy -r tank/docker/busy", "", "dataset is busy\n", 1));
  // Command errors carry the exit status, the quoted command line and the error output, including
  // its final newline.
  EXPECT_THAT(
      driver_->Remove("busy"),
      ErrorMessage("exit status 1: \"zfs destroy -r tank/docker/busy\" => dataset is busy\n"));
  EXPECT_TRUE(driver_->Exists("busy")) << "a failed destroy leaves the cache alone";
  EXPECT_THAT(system_->calls, IsEmpty()) << "nothing is unmounted";
}

TEST_F(ZfsDriverOnStandInTest, ExistsKnowsOnlyWhatItListedOrMade) {
  const std::string listing = "zfs get -rHp -t filesystem all tank/docker";
  // Arranged before Open because the driver fills its list of known layers from this start-up
  // listing. "tank/docker/old" becomes the id "old", the part below the parent dataset.
  ASSERT_OK(fake_->Reply(
      listing,
      FakeCommands::DatasetLines("tank/docker") + FakeCommands::DatasetLines("tank/docker/old"), "",
      0));
  Open();
  EXPECT_TRUE(driver_->Exists("old"));
  EXPECT_FALSE(driver_->Exists("made-by-someone-else"));
}

TEST_F(ZfsDriverOnStandInTest, GetMountsOnceAndTheLastPutUnmounts) {
  Open();
  std::string mp = MountPoint("l");
  std::string mount = "mount tank/docker/l " + mp + " zfs ''";
  // Two Gets make two users but one mount, and the label given here leaves the mount options
  // empty.
  EXPECT_THAT(driver_->Get("l", "label"), IsOkAndHolds(mp));
  EXPECT_THAT(driver_->Get("l", ""), IsOkAndHolds(mp));
  EXPECT_THAT(system_->calls, ElementsAre(mount));
  struct stat st;
  ASSERT_EQ(::stat(mp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask covers the setuid, setgid and sticky bits as well, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::getuid());

  ASSERT_OK(driver_->Put("l"));
  // The first Put lowers the count from 2 to 1 and touches nothing, not even with a statfs.
  EXPECT_THAT(system_->calls, ElementsAre(mount));
  ASSERT_OK(driver_->Put("l"));
  // At zero users the driver first asks whether the path still carries zfs, and unmounts only
  // then.
  EXPECT_THAT(system_->calls, ElementsAre(mount, "statfs " + mp, "unmount " + mp));

  // Not mounted any more: nothing to undo.
  ASSERT_OK(driver_->Put("l"));
  EXPECT_THAT(system_->calls, ElementsAre(mount, "statfs " + mp, "unmount " + mp, "statfs " + mp));
  // Get and Put run no zfs program. The layer was never created here either, so Get does not look
  // for its dataset first.
  EXPECT_THAT(fake_->Log(), IsEmpty());
}

TEST_F(ZfsDriverOnStandInTest, MountLeftByAnotherProcessCountsAsAUser) {
  Open();
  std::string mp = MountPoint("l");
  // Marks the path as mounted behind the driver's back. The existing mount counts as 1 and Get
  // makes it 2, so the single Put goes down to 1 and must not unmount.
  system_->mounted.insert(mp);
  EXPECT_THAT(driver_->Get("l", ""), IsOkAndHolds(mp));
  ASSERT_OK(driver_->Put("l"));
  EXPECT_THAT(system_->calls, IsEmpty());
}

TEST_F(ZfsDriverOnStandInTest, MountAndUnmountFailures) {
  Open();
  std::string mp = MountPoint("l");
  system_->mount_error = "no such pool";
  EXPECT_THAT(driver_->Get("l", ""), ErrorMessage("error creating zfs mount of tank/docker/l to " +
                                                  mp + ": no such pool"));
  // The failed Get gave its count back, so the next one mounts.
  system_->mount_error.clear();
  EXPECT_THAT(driver_->Get("l", ""), IsOkAndHolds(mp));
  // One is the failed attempt, which is logged too, and one the successful retry. Had the failed
  // Get kept its count, the retry would have skipped the mount and the total would be 1.
  EXPECT_EQ(std::count(system_->calls.begin(), system_->calls.end(),
                       "mount tank/docker/l " + mp + " zfs ''"),
            2);
  system_->unmount_error = "device busy";
  EXPECT_THAT(driver_->Put("l"), ErrorMessage("error unmounting to " + mp + ": device busy"));
}

TEST_F(ZfsDriverOnStandInTest, StatusRows) {
  const std::string listing = "zfs get -rHp -t filesystem all tank/docker";
  // The numbers are used space, available space and quota; a quota of 0 is shown as "no".
  ASSERT_OK(fake_->Reply(listing,
                         FakeCommands::DatasetLines("tank/docker", 4096, 8192, 0, "lz4") +
                             FakeCommands::DatasetLines("tank/docker/x"),
                         "", 0));
  Open();
  EXPECT_EQ(driver_->String(), "zfs");
  EXPECT_THAT(driver_->Status(),
              ElementsAre(Pair("Zpool", "tank"), Pair("Zpool Health", "ONLINE"),
                          Pair("Parent Dataset", "tank/docker"),
                          Pair("Space Used By Parent", "4096"), Pair("Space Available", "8192"),
                          Pair("Parent Quota", "no"), Pair("Compression", "lz4")));
  // One command for the pool "tank", the first part of the dataset name. The rows about the parent
  // come from the start-up listing and are not read again.
  EXPECT_THAT(fake_->Log(), ElementsAre("zpool get all -p tank"));

  ASSERT_OK(fake_->Reply("zpool get all -p tank", "", "no such pool\n", 1));
  auto rows = driver_->Status();
  // A failed pool query does not cost any rows: the error text takes the place of the pool name,
  // the health becomes "not available", and the five parent rows stay.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], std::make_pair(std::string("Zpool"),
                                    std::string("error while getting pool information exit status "
                                                "1: \"zpool get all -p tank\" => no such pool\n")));
  EXPECT_EQ(rows[1], std::make_pair(std::string("Zpool Health"), std::string("not available")));
}

TEST_F(ZfsDriverOnStandInTest, ParentQuotaRow) {
  // 5368709120 is 5 * 1024^3, that is 5 GiB; the row shows the plain byte count without a unit.
  ASSERT_OK(fake_->Reply("zfs get -rHp -t filesystem all tank/docker",
                         FakeCommands::DatasetLines("tank/docker", 1, 2, 5368709120), "", 0));
  Open();
  EXPECT_THAT(driver_->Status(), ::testing::Contains(Pair("Parent Quota", "5368709120")));
}

TEST(ZfsHostTest, NotSupportedOnThisHost) {
  struct stat st;
  bool has_device = ::stat("/dev/zfs", &st) == 0;
  // Skipped only when both are present, since a missing device or a missing program alone is
  // enough for the expected error.
  if (has_device && LookPath("zfs").ok()) GTEST_SKIP() << "this host has zfs";
  auto root = base::TempDir::Make();
  ASSERT_OK(root);
  auto driver = Init(root->Join("zfs"), {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorIs(ErrDriverPrerequisites));
}

}  // namespace
}  // namespace storage::drivers::zfs
