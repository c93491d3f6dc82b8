// The stand-in for the kernel's device-mapper, driven through the binding
// as the thin-pool driver drives it: real loop devices, file systems and
// mounts. Root only.

#include "storage/pkg/devicemapper/standin.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/temp.h"
#include "storage/pkg/devicemapper/devmapper.h"
#include "storage/pkg/loopback/loopback.h"
#include "testing/matchers.h"

namespace storage::pkg::devicemapper::standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// The sizes below are bytes, while device-mapper counts in 512-byte sectors: 64 * kMiB is 131072
// sectors.
constexpr uint64_t kMiB = uint64_t{1} << 20;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "standin"));
    standin_.emplace(Options{.root = dir_.Join("kernel")});
    // With the default 64 KiB pool blocks, 256 MiB of data is 4096 blocks; 16 MiB of metadata in 4
    // KiB blocks is 4096 too. The status lines checked below show both totals.
    data_ = Attach("data", 256 * kMiB);
    meta_ = Attach("metadata", 16 * kMiB);
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    standin_.reset();
  }

  // Makes a sparse file of the given size and attaches a loop device to it. A failed attach is
  // recorded as a test failure and yields an empty LoopDevice.
  loopback::LoopDevice Attach(const std::string& name, uint64_t size) {
    std::string path = dir_.Join(name);
    {
      // The inner scope drops this descriptor before the loop device is attached by path.
      base::Fd f = *base::Open(path, O_RDWR | O_CREAT, 0600);
      EXPECT_EQ(::ftruncate(f.get(), static_cast<off_t>(size)), 0);
    }
    auto loop = loopback::AttachLoopDevice(path);
    EXPECT_OK(loop);
    return loop ? std::move(*loop) : loopback::LoopDevice{};
  }

  // The block size is in sectors: 128 * 512 bytes is 64 KiB. The data device is passed first here,
  // though the pool's table names the metadata device first.
  base::Result<> MakePool(uint32_t block_size = 128) {
    return CreatePool("pool", {data_.path, data_.file.get()}, {meta_.path, meta_.file.get()},
                      block_size);
  }
  std::string PoolPath() { return DmDir() + "/pool"; }
  std::string Node(const std::string& name) { return DmDir() + "/" + name; }

  // Two steps, in this order: the pool must first know the ID, then a device with a name and node
  // is activated on it. Activating an ID the pool lacks fails.
  base::Result<> NewThin(const std::string& name, int id, uint64_t size = 64 * kMiB) {
    TRY(CreateDevice(PoolPath(), id));
    return ActivateDevice(PoolPath(), name, id, size);
  }

  void Mkfs(const std::string& name) {
    // The assertion returns from this helper only; the calling test runs on after a failure.
    ASSERT_OK(base::Run({.path = "/usr/sbin/mkfs.ext4", .args = {"mkfs.ext4", "-q", Node(name)}}));
  }

  // Mounts the device and returns the mount point.
  std::string Mount(const std::string& name) {
    // The result of mkdir is ignored because a test may mount the same name twice, and the
    // directory is then already there.
    std::string mp = dir_.Join("mnt-" + name);
    ::mkdir(mp.c_str(), 0755);
    EXPECT_EQ(::mount(Node(name).c_str(), mp.c_str(), "ext4", 0, nullptr), 0)
        << std::strerror(errno);
    // Recorded so that TearDown can unmount it if the test ends early.
    mounts_.push_back(mp);
    return mp;
  }
  void Unmount(const std::string& mp) {
    EXPECT_EQ(::umount2(mp.c_str(), MNT_DETACH), 0);
    // Taken off the list so that TearDown does not unmount it a second time.
    std::erase(mounts_, mp);
  }

  // Declared first and so destroyed last, after the loop devices whose backing files lie in it.
  base::TempDir dir_;
  // Optional because its root depends on dir_, which is made in SetUp, and because TearDown has to
  // end it before the other members go.
  std::optional<ScopedStandIn> standin_;
  loopback::LoopDevice data_, meta_;
  std::vector<std::string> mounts_;
};

TEST_F(StandInTest, PoolTableStatusDepsAndVersion) {
  ASSERT_OK(MakePool());
  struct stat d, m;
  // On a block device's descriptor st_rdev is the number of the device itself, which is what
  // tables and dependencies name.
  ASSERT_EQ(::fstat(data_.file.get(), &d), 0);
  ASSERT_EQ(::fstat(meta_.file.get(), &m), 0);
  auto table = ASSERT_OK_AND_GET(GetTable("pool"));
  EXPECT_EQ(table.target_type, "thin-pool");
  // 256 MiB / 512 is 524288 sectors, the whole data device.
  EXPECT_EQ(table.length, 256 * kMiB / 512);
  // In order: metadata device, data device, block size in sectors, low-water mark in blocks, then
  // the number of feature arguments and the one argument.
  EXPECT_EQ(table.params, fmt::format("{}:{} {}:{} 128 32768 1 skip_block_zeroing",
                                      major(m.st_rdev), minor(m.st_rdev), major(d.st_rdev),
                                      minor(d.st_rdev)));
  // The kernel's thin-pool status line: transaction ID, used/total
  // metadata blocks, used/total data blocks, then the pool's state.
  auto status = ASSERT_OK_AND_GET(GetStatus(PoolPath()));
  // A new pool has transaction ID 0 and no data block in use, hence "0/4096" for the data; the
  // metadata already uses some blocks, so that count is left open.
  EXPECT_THAT(status.params,
              MatchesRegex("0 [0-9]+/4096 0/4096 - rw discard_passdown queue_if_no_space - 1024"));
  // The dependencies come in the table's order, metadata before data.
  EXPECT_THAT(GetDeps("pool"), IsOkAndHolds(Deps{.Count = 2, .Device = {m.st_rdev, d.st_rdev}}));
  EXPECT_THAT(GetDriverVersion(), IsOkAndHolds(std::string("4.48.0")));
  EXPECT_EQ((*standin_)->DeviceNames(), std::vector<std::string>{"pool"});

  // A second pool cannot take the same devices.
  EXPECT_THAT(CreatePool("pool2", {data_.path, data_.file.get()}, {meta_.path, meta_.file.get()},
                         128),
              ErrorMessage(HasSubstr("Error running deviceCreate (CreatePool)")));
  // The refused creation must not leave its cookie behind either.
  EXPECT_EQ((*standin_)->PendingCookies(), 0u);
}

TEST_F(StandInTest, MissingDevicesAndRefusedMessages) {
  // For info, a missing device is an answer, not an error: the Info stays at its defaults. The
  // other calls on the same name fail.
  EXPECT_THAT(GetInfo("nothing"), IsOkAndHolds(Info{}));
  EXPECT_THAT(GetStatus("nothing"), ErrorMessage("devicemapper: Non existing device nothing"));
  EXPECT_THAT(RemoveDevice("nothing"), ErrorIs(ErrNoSuchDevice));
  EXPECT_THAT(CancelDeferredRemove("nothing"), ErrorIs(ErrNoSuchDevice));
  EXPECT_THAT(RemoveDeviceDeferred("nothing"), ErrorIs(ErrNoSuchDevice));

  // Block sizes must be multiples of 128 sectors (64 KiB), which 100 is not.
  EXPECT_THAT(MakePool(100), ErrorMessage(HasSubstr("Error running deviceCreate (CreatePool)")))
      << "a block size the kernel refuses";
  // The refused creation must leave neither the name nor the loop devices taken, or this one would
  // fail.
  ASSERT_OK(MakePool());
  ASSERT_OK(CreateDevice(PoolPath(), 1));
  EXPECT_THAT(CreateDevice(PoolPath(), 1), ErrorIs(ErrDeviceIDExists));
  // The arguments are the new ID, then the origin's. Here the new ID 1 is taken; in the next call
  // 2 is free but the origin 9 does not exist.
  EXPECT_THAT(CreateSnapDeviceRaw(PoolPath(), 1, 1), ErrorIs(ErrDeviceIDExists));
  EXPECT_THAT(CreateSnapDeviceRaw(PoolPath(), 2, 9),
              ErrorMessage(HasSubstr("(CreateSnapDeviceRaw) dm_task_run failed")));
  EXPECT_THAT(DeleteDevice(PoolPath(), 9), ErrorMessage(HasSubstr("Error running DeleteDevice")));
  // The change names the ID it expects to replace. The pool is still at 0, so 5 to 6 is refused
  // and 0 to 1 below is accepted.
  EXPECT_THAT(SetTransactionID(PoolPath(), 5, 6),
              ErrorMessage(HasSubstr("Error running SetTransactionID")))
      << "the old ID must be the pool's";
  ASSERT_OK(SetTransactionID(PoolPath(), 0, 1));
  EXPECT_THAT(ActivateDevice(PoolPath(), "thin9", 9, kMiB),
              ErrorMessage(HasSubstr("Error running deviceCreate (ActivateDevice)")));
  EXPECT_EQ((*standin_)->PendingCookies(), 0u) << "every cookie was waited for";
}

TEST_F(StandInTest, ThinDevicesCarryFileSystemsAndSnapshotsAreIndependent) {
  ASSERT_OK(MakePool());
  ASSERT_OK(NewThin("base", 1));
  struct stat st;
  ASSERT_EQ(::stat(Node("base").c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  auto info = ASSERT_OK_AND_GET(GetInfo("base"));
  EXPECT_EQ(info.Exists, 1);
  // The node must carry the same device number that the info reports.
  EXPECT_EQ(makedev(info.Major, info.Minor), st.st_rdev);
  Mkfs("base");

  std::string mp = Mount("base");
  ASSERT_OK(base::WriteFile(mp + "/origin", "before the snapshot"));
  // Taken while the origin is mounted: the suspend freezes its file system.
  ASSERT_OK(CreateSnapDevice(PoolPath(), 2, "base", 1));
  // Written after the copy was taken, so the snapshot must not show it; "mine" below checks the
  // other direction.
  ASSERT_OK(base::WriteFile(mp + "/later", "after the snapshot"));
  ASSERT_OK(ActivateDevice(PoolPath(), "snap", 2, 64 * kMiB));
  std::string smp = Mount("snap");
  EXPECT_THAT(base::ReadFile(smp + "/origin"), IsOkAndHolds(std::string("before the snapshot")));
  EXPECT_FALSE(base::ReadFile(smp + "/later").ok());
  ASSERT_OK(base::WriteFile(smp + "/mine", "snapshot only"));
  EXPECT_FALSE(base::ReadFile(mp + "/mine").ok());

  // A thin device's status: mapped sectors and the highest mapped sector.
  auto status = ASSERT_OK_AND_GET(GetStatus("snap"));
  EXPECT_EQ(status.target_type, "thin");
  // Both numbers are above zero because the copy already holds the origin's file system.
  EXPECT_THAT(status.params, MatchesRegex("[1-9][0-9]* [1-9][0-9]*"));
  auto table = ASSERT_OK_AND_GET(GetTable("snap"));
  // A thin device's table is its pool's device number and its own ID, here 2.
  EXPECT_THAT(table.params, MatchesRegex("253:[0-9]+ 2"));
  auto pool = ASSERT_OK_AND_GET(GetStatus("pool"));
  // Creating and activating thin devices leaves the transaction ID at 0, but data blocks are now
  // in use.
  EXPECT_THAT(pool.params, MatchesRegex("0 [0-9]+/4096 [1-9][0-9]*/4096 .*"));

  // Busy while mounted: neither removed nor deleted.
  EXPECT_THAT(RemoveDevice("snap"), ErrorIs(ErrDeviceBusy));
  EXPECT_THAT(DeleteDevice(PoolPath(), 2), ErrorIs(ErrDeviceBusy));
  // The pool is busy because active thin devices stand on it.
  EXPECT_THAT(RemoveDevice("pool"), ErrorIs(ErrDeviceBusy));
  EXPECT_EQ(ASSERT_OK_AND_GET(GetInfo("snap")).OpenCount, 1);

  // A deferred removal waits for the last user, and can be called off.
  ASSERT_OK(RemoveDeviceDeferred("snap"));
  // The request succeeds although the device is mounted; the device stays and only carries the
  // mark.
  EXPECT_EQ(ASSERT_OK_AND_GET(GetInfoWithDeferred("snap")).DeferredRemove, 1);
  ASSERT_OK(CancelDeferredRemove("snap"));
  EXPECT_EQ(ASSERT_OK_AND_GET(GetInfoWithDeferred("snap")).DeferredRemove, 0);
  // Marked again after the cancellation, so that the unmount below completes the removal.
  ASSERT_OK(RemoveDeviceDeferred("snap"));
  Unmount(smp);
  EXPECT_EQ(ASSERT_OK_AND_GET(GetInfo("snap")).Exists, 0) << "gone with its last user";
  EXPECT_NE(::access(Node("snap").c_str(), F_OK), 0);
  // Refused above while the device was active; now only the ID is left, and deleting it also
  // removes its backing file.
  ASSERT_OK(DeleteDevice(PoolPath(), 2));
  EXPECT_NE(::access((*standin_)->ThinFile("pool", 2).c_str(), F_OK), 0);

  Unmount(mp);
  ASSERT_OK(RemoveDevice("base"));
  EXPECT_EQ((*standin_)->DeviceNames(), std::vector<std::string>{"pool"});
  EXPECT_EQ((*standin_)->PendingCookies(), 0u);
}

TEST_F(StandInTest, APoolMadeAgainOverTheSameDevicesFindsItsMetadata) {
  ASSERT_OK(MakePool());
  ASSERT_OK(NewThin("base", 1));
  Mkfs("base");
  std::string mp = Mount("base");
  ASSERT_OK(base::WriteFile(mp + "/kept", "across pools"));
  Unmount(mp);
  // The new ID need not follow the old one; only the old one must match.
  ASSERT_OK(SetTransactionID(PoolPath(), 0, 7));
  // The thin device goes first, or the pool would be busy.
  ASSERT_OK(RemoveDevice("base"));
  ASSERT_OK(RemoveDevice("pool"));
  EXPECT_THAT((*standin_)->DeviceNames(), testing::IsEmpty());

  ASSERT_OK(MakePool());
  auto status = ASSERT_OK_AND_GET(GetStatus("pool"));
  EXPECT_THAT(status.params, testing::StartsWith("7 "));
  EXPECT_THAT(CreateDevice(PoolPath(), 1), ErrorIs(ErrDeviceIDExists));
  // No CreateDevice and no mkfs this time: the ID and the file system must both have outlived the
  // first pool.
  ASSERT_OK(ActivateDevice(PoolPath(), "base", 1, 64 * kMiB));
  mp = Mount("base");
  EXPECT_THAT(base::ReadFile(mp + "/kept"), IsOkAndHolds(std::string("across pools")));
  Unmount(mp);
  ASSERT_OK(RemoveDevice("base"));
  // With the name and the loop devices free again, the refusal below comes from the block size:
  // 256 sectors against the stored 128.
  ASSERT_OK(RemoveDevice("pool"));

  // The kernel refuses a pool whose block size is not its metadata's.
  EXPECT_THAT(MakePool(256), ErrorMessage(HasSubstr("Error running deviceCreate (CreatePool)")));
}

TEST_F(StandInTest, AReloadedPoolTakesUpItsGrownDataDevice) {
  ASSERT_OK(MakePool());
  std::string data_file = dir_.Join("data");
  ASSERT_EQ(::truncate(data_file.c_str(), static_cast<off_t>(512 * kMiB)), 0);
  // Growing the file does not grow the loop device by itself; this makes the driver take up the
  // new size before the reload needs it.
  ASSERT_OK(loopback::SetCapacity(data_.file.get()));
  ASSERT_OK(SuspendDevice("pool"));
  // The reload only stages the new table. Suspend, reload and resume must come in this order for
  // the pool to switch to it.
  ASSERT_OK(ReloadPool("pool", {data_.path, data_.file.get()}, {meta_.path, meta_.file.get()}, 128));
  EXPECT_THAT(ASSERT_OK_AND_GET(GetStatus("pool")).params, HasSubstr("/4096 - rw"))
      << "the old table until the resume";
  ASSERT_OK(ResumeDevice("pool"));
  // 512 MiB in 64 KiB blocks is 8192.
  EXPECT_THAT(ASSERT_OK_AND_GET(GetStatus("pool")).params, HasSubstr(" 0/8192 - rw"));
}

}  // namespace
}  // namespace storage::pkg::devicemapper::standin
