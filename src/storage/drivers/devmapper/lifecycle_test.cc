// Thin devices from creation to deletion, on the stand-in.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/drivers/devmapper/devmapper_test_util.h"
#include "storage/pkg/devicemapper/devmapper.h"
#include "storage/pkg/mount/mount.h"
#include "storage/pkg/system/mkdir.h"
#include "testing/fork_child.h"
#include "testing/log_capture.h"

namespace storage::drivers::devmapper {
namespace {

namespace dm = pkg::devicemapper;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;
using ::testing_support::LogCapture;

using LifecycleOnStandInTest = OnStandInTest;

// Whether this process may resize a mounted ext4 file system.
bool HasCapSysResource() {
  // A status file that can't be read, or one without the line, counts as the capability being
  // withheld, so the caller then expects the growth to fail.
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return false;
  size_t at = status->find("CapEff:\t");
  if (at == std::string::npos) return false;
  // The label is eight characters long, tab included, and the mask after it is 16 hex digits.
  // CAP_SYS_RESOURCE is bit 24: 00000000a80425fb shifted right by 24 leaves 0xa8, whose lowest bit
  // is 0, so the answer is false; 000001ffffffffff leaves 0x1ffff and gives true.
  uint64_t caps = std::stoull(status->substr(at + 8, 16), nullptr, 16);
  return (caps >> 24) & 1;
}

// Waits up to ten seconds for `done`.
bool Eventually(const std::function<bool()>& done) {
  // The ten seconds are 1000 sleeps of 10 ms; the time spent in `done` itself comes on top.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so that a condition met during that sleep still counts.
  return done();
}

// The refusals come first and all use the name "b", so the later growth of "b" also shows that
// none of them left a record behind.
TEST_F(LifecycleOnStandInTest, SnapshotsAndTheirSizes) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("a", "", {}));
  auto a = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("a"));
  EXPECT_EQ(a->Size, 512u << 20) << "the base's size";
  EXPECT_EQ(a->TransactionID, set_->TransactionID());
  EXPECT_THAT(set_->AddDevice("a", "", {}),
              ErrorMessage("devmapper: device a already exists. Deleted=false"));
  EXPECT_THAT(set_->AddDevice("b", "missing", {}), ErrorMessage("devmapper: Unknown device missing"));
  // Sizes are parsed in binary units but printed in decimal ones: 512 << 20 is 536870912 bytes,
  // hence 536.9 MB in the message. 100M lies below that, and a snapshot can't be smaller than its
  // origin.
  EXPECT_THAT(set_->AddDevice("b", "a", {{"size", "100M"}}),
              ErrorMessage("devmapper: Container size cannot be smaller than 536.9 MB"));
  // The size alone would be acceptable here; the unknown key beside it is enough to refuse the
  // whole request.
  EXPECT_THAT(set_->AddDevice("b", "a", {{"size", "1G"}, {"foo", "1"}}),
              ErrorMessage("Unknown option foo"));
  EXPECT_FALSE(set_->HasDevice("b"));

  // Larger than its origin: made, then its file system grown. Online ext4
  // resizing needs CAP_SYS_RESOURCE, which some hosts withhold; a device
  // that cannot be grown goes again.
  auto grown = set_->AddDevice("b", "a", {{"Size", "2G"}});
  // Without the capability the failed growth has to undo everything: neither the device nor the
  // temporary mount point may stay. The rest of the test needs a grown device, so it ends here.
  if (!HasCapSysResource()) {
    EXPECT_THAT(grown, ErrorMessage(HasSubstr("Failed to grow rootfs:exit status 1:")));
    EXPECT_FALSE(set_->HasDevice("b"));
    EXPECT_NE(::access(root_.Join("grow-mnt").c_str(), F_OK), 0);
    return;
  }
  ASSERT_OK(grown);
  auto b = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("b"));
  EXPECT_EQ(b->Size, 2 * kGiB);
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("b", mp, ""));
  // The snapshot starts with the origin's 512 MiB file system on a 2 GiB device. More than 1.5 GiB
  // can only be seen if the file system itself was grown; the margin below 2 GiB is for its own
  // structures.
  EXPECT_GT(FsBytes(mp), kGiB + kGiB / 2);
  ASSERT_OK(set_->UnmountDevice("b", mp));
}

TEST_F(LifecycleOnStandInTest, ALargerSnapshotIsGrownAtTheTemporaryMountPoint) {
  ASSERT_OK(Start({"dm.fs=xfs"}));
  // The empty origin name stands for the base device, so this is a snapshot of the base made
  // larger than it.
  ASSERT_OK(set_->AddDevice("big", "", {{"size", "20G"}}));
  auto big = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("big"));
  EXPECT_EQ(big->Size, 20 * kGiB);
  EXPECT_NE(::access(root_.Join("grow-mnt").c_str(), F_OK), 0)
      << "made for the growth and removed again";
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("big", mp, ""));
  // One GiB of the 20 is left as room for what xfs keeps for itself.
  EXPECT_GT(FsBytes(mp), 19 * kGiB);
  ASSERT_OK(set_->UnmountDevice("big", mp));

  // A mount point that is there already is used and kept.
  ASSERT_EQ(::mkdir(root_.Join("grow-mnt").c_str(), 0700), 0);
  // The directory made just above belongs to the test, not to the growth, so it must outlive the
  // growth while the mount on it must not.
  ASSERT_OK(set_->AddDevice("bigger", "", {{"size", "21G"}}));
  EXPECT_EQ(::access(root_.Join("grow-mnt").c_str(), F_OK), 0);
  EXPECT_FALSE(drivertest::IsMountPoint(root_.Join("grow-mnt")));
}

TEST_F(LifecycleOnStandInTest, TheGrowMountPointIsNeverRemovedThroughAMount) {
  // An xfs_growfs that covers the mount point with another mount first, so
  // that the growth fails and the detach at its end uncovers the device's
  // mount rather than ending it.
  std::string grow = root_.Join("grow-mnt");
  std::string bin = root_.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // The tool path set below holds this directory alone, so the real tools the device set still
  // needs are linked into it next to the replaced xfs_growfs.
  for (const char* tool : {"mkfs.xfs", "blkid", "modprobe"}) {
    ASSERT_EQ(::symlink((std::string("/usr/sbin/") + tool).c_str(), (bin + "/" + tool).c_str()), 0);
  }
  // The script mounts a tmpfs over the mount point and then becomes the real xfs_growfs with the
  // same arguments. That one now finds a tmpfs where it expects xfs and fails, and through exec
  // its exit status is the script's.
  ASSERT_OK(base::WriteFile(
      bin + "/xfs_growfs",
      fmt::format("#!/bin/sh\n/bin/mount -t tmpfs tmpfs {}\nexec /usr/sbin/xfs_growfs \"$@\"\n",
                  grow),
      0755));
  // Only the tool path is changed; working on a copy of the current tuning keeps its other values.
  Tuning t = CurrentTuning();
  t.tool_path = {bin};
  SetTuning(t);
  ASSERT_OK(Start({"dm.fs=xfs", "dm.basesize=512M"}));
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  // "big" is a snapshot of this device and so shows the same file. Were the mount point removed
  // recursively while the device is mounted there, this file would be lost.
  ASSERT_OK(base::WriteFile(mp + "/precious", "kept"));
  ASSERT_OK(set_->UnmountDevice("layer", mp));

  // The capture has to exist before the device is added, because the message is logged during that
  // call.
  LogCapture log;
  EXPECT_THAT(set_->AddDevice("big", "layer", {{"size", "1G"}}),
              ErrorMessage(HasSubstr("Failed to grow rootfs:")));
  // Two mounts were stacked here, and the single detach took the upper one, the tmpfs. What is
  // left is the device's own mount, through which the file is read next.
  EXPECT_TRUE(drivertest::IsMountPoint(grow));
  EXPECT_THAT(base::ReadFile(grow + "/precious"), IsOkAndHolds(std::string("kept")));
  EXPECT_THAT(log.Text(), HasSubstr("devmapper: Not removing " + grow + ": it is still mounted"));
}

TEST_F(LifecycleOnStandInTest, AnIDTakenInThePoolIsSkipped) {
  ASSERT_OK(Start(Opts()));
  // The search steps forward before it tests, so the next ID tried is the last one plus one. With
  // 4 handed out last, `taken` is 5 and the layer ends up with 6.
  int taken = set_->NextDeviceID() + 1;
  // Made in the pool directly, so the set's bitmap still shows the ID as free and only the pool's
  // refusal can reveal it.
  ASSERT_OK(dm::CreateDevice(set_->getPoolDevName(), taken));
  LogCapture log;
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  auto info = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("layer"));
  EXPECT_EQ(info->DeviceID, taken + 1);
  EXPECT_THAT(log.Text(), HasSubstr(fmt::format(
                              "devmapper: Device ID {} exists in pool but it is supposed to be unused",
                              taken)));
  std::lock_guard lock(set_->SetLock());
  // The bit stays set although no device of this set has the ID, which keeps the search from
  // offering it again.
  EXPECT_FALSE(set_->isDeviceIDFree(taken));
  // The record has to name the ID used in the end: a roll-back deletes whatever thin device is
  // recorded there.
  EXPECT_THAT(ReadJson(Meta("transaction-metadata"))["device_id"].get<int>(), taken + 1);
}

TEST_F(LifecycleOnStandInTest, MountUnmountAndTheirFailures) {
  ASSERT_OK(Start({"dm.fs=xfs", "dm.basesize=512M", "dm.mountopt=discard"}));
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  auto mounts = ASSERT_OK_AND_GET(pkg::mount::GetMounts());
  auto it = std::find_if(mounts.begin(), mounts.end(),
                         [&](const pkg::mount::Info& m) { return m.Mountpoint == mp; });
  ASSERT_NE(it, mounts.end());
  EXPECT_EQ(it->Fstype, "xfs");
  // A snapshot carries its origin's xfs UUID, and the kernel refuses to mount a second file system
  // with the same UUID unless nouuid is given. The user's option must be added to that one, not
  // replace it.
  EXPECT_THAT(it->VfsOpts, HasSubstr("discard")) << "nouuid,discard";
  ASSERT_OK(base::WriteFile(mp + "/file", "data"));
  ASSERT_OK(set_->UnmountDevice("layer", mp));
  auto info = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("layer"));
  // Only the active mapping is gone; the thin device and its data stay in the pool, as the file
  // read after the next mount shows.
  EXPECT_EQ(ASSERT_OK_AND_GET(dm::GetInfo(info->Name())).Exists, 0) << "deactivated";

  // Unmounting what is not mounted gives the kernel's error and leaves the
  // device active.
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  EXPECT_THAT(base::ReadFile(mp + "/file"), IsOkAndHolds(std::string("data")));
  std::string other = root_.Join("other");
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  // umount reports EINVAL for a directory that is not a mount point. The device must stay active
  // after this error, since it is still mounted at the first path.
  EXPECT_THAT(set_->UnmountDevice("layer", other), testing_support::ErrnoIs(EINVAL));
  EXPECT_EQ(ASSERT_OK_AND_GET(dm::GetInfo(info->Name())).Exists, 1);
  ASSERT_OK(set_->UnmountDevice("layer", mp));
  EXPECT_THAT(set_->MountDevice("missing", mp, ""), ErrorMessage("devmapper: Unknown device missing"));
}

TEST_F(LifecycleOnStandInTest, ABusyDeviceIsNotDeletedWithoutDeferredDeletion) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  // Every removal try finds it busy: given up after the tries, with the
  // busy error.
  EXPECT_THAT(set_->DeleteDevice("layer", false), ErrorIs(dm::ErrDeviceBusy));
  // A deletion that was given up leaves no trace: the device keeps its record and is not counted
  // as waiting for deletion.
  EXPECT_TRUE(set_->HasDevice("layer"));
  EXPECT_EQ(set_->nrDeletedDevices(), 0u);
  ASSERT_OK(set_->UnmountDevice("layer", mp));
  // Read after the refused deletion, so the step of one checked below belongs to the successful
  // one alone.
  uint64_t tid = set_->TransactionID();
  ASSERT_OK(set_->DeleteDevice("layer", false));
  EXPECT_FALSE(set_->HasDevice("layer"));
  EXPECT_EQ(set_->TransactionID(), tid + 1);
  EXPECT_NE(::access(Meta("layer").c_str(), F_OK), 0);
}

TEST_F(LifecycleOnStandInTest, ABusyDeleteIsDeferredAndTheWorkerFinishesIt) {
  ASSERT_OK(Start(Opts()));
  // The worker runs from the second start on (the first made new files).
  // Until the last phase its passes would race the transaction checks
  // below (each pass retries the busy deletion), so it waits an hour.
  std::vector<std::string> deferred = Opts({"dm.use_deferred_removal=true",
                                            "dm.use_deferred_deletion=true"});
  // Kept for the last phase, which needs the short period again.
  const Tuning fast = CurrentTuning();
  Tuning idle = fast;
  idle.deletion_worker_period = std::chrono::hours(1);
  SetTuning(idle);
  ASSERT_OK(Restart(deferred));
  EXPECT_TRUE(set_->WorkerRunning());
  ASSERT_OK(set_->AddDevice("parent", "", {}));
  ASSERT_OK(set_->AddDevice("layer", "parent", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("layer", mp, ""));
  // A file kept open: the lazy unmount leaves the file system alive.
  base::Fd open_file = ASSERT_OK_AND_GET(base::Open(mp + "/keep", O_RDWR | O_CREAT, 0600));
  ASSERT_OK(set_->UnmountDevice("layer", mp));

  uint64_t tid = set_->TransactionID();
  // The call succeeds although the device is still in use: it is marked in its record, counted,
  // and left for the worker.
  ASSERT_OK(set_->DeleteDevice("layer", false));
  EXPECT_TRUE(set_->HasDevice("layer"));
  EXPECT_EQ(set_->nrDeletedDevices(), 1u);
  EXPECT_EQ(set_->TransactionID(), tid + 1) << "closed even though the pool refused";
  EXPECT_EQ(ReadJson(Meta("layer"))["deleted"], true);
  // A marked device can't be mounted, can't be the origin of a snapshot, and still occupies its
  // name until it is really gone.
  EXPECT_THAT(set_->MountDevice("layer", mp, ""),
              ErrorMessage("devmapper: Can't mount device layer as it has been marked for "
                           "deferred deletion"));
  EXPECT_THAT(set_->AddDevice("child", "layer", {}),
              ErrorMessage("devmapper: Base device layer has been marked for deferred deletion"));
  EXPECT_THAT(set_->AddDevice("layer", "parent", {}),
              ErrorMessage("devmapper: device layer already exists. Deleted=true"));
  EXPECT_THAT(set_->DeleteDevice("layer", true), ErrorIs(dm::ErrDeviceBusy))
      << "a synchronous deletion does not mark";

  // The mark survives a restart, and is counted again.
  SetTuning(fast);
  ASSERT_OK(Restart(deferred));
  // The open file still holds the device, so a pass of the worker that has already run finds it
  // busy and the count stays at one.
  EXPECT_EQ(set_->nrDeletedDevices(), 1u);

  // Once the last user lets go, a pass of the worker deletes it.
  open_file.Reset();
  EXPECT_TRUE(Eventually([&] { return !set_->HasDevice("layer"); }));
  EXPECT_EQ(set_->nrDeletedDevices(), 0u);
  // Deleting a snapshot leaves its origin alone.
  EXPECT_TRUE(set_->HasDevice("parent"));
}

TEST_F(LifecycleOnStandInTest, ShutdownLeavesOnlyWhatItDidNotMake) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->Shutdown(home_));  // no "mnt" directory yet
  EXPECT_THAT(Kernel().DeviceNames(), testing::IsEmpty());
  ASSERT_OK(Restart(Opts()));
  ASSERT_OK(set_->AddDevice("a", "", {}));
  ASSERT_OK(set_->AddDevice("b", "a", {}));
  for (const char* id : {"a", "b"}) {
    // Shutdown is given the home directory and has to find the mounts below its "mnt" by itself;
    // nothing here unmounts them first.
    std::string mp = home_ + "/mnt/" + id;
    ASSERT_OK(pkg::system::MkdirAll(mp, 0755));
    ASSERT_OK(set_->MountDevice(id, mp, ""));
  }
  // The two mounted devices and the pool.
  EXPECT_EQ(Kernel().DeviceNames().size(), 3u);
  ASSERT_OK(set_->Shutdown(home_));
  EXPECT_THAT(Kernel().DeviceNames(), testing::IsEmpty());
  EXPECT_FALSE(drivertest::IsMountPoint(home_ + "/mnt/a"));
  // The search for IDs goes on from the saved number after the next start, so it must be on disk
  // once the set is shut down.
  EXPECT_THAT(ReadJson(Meta("deviceset-metadata"))["next_device_id"].get<int>(),
              set_->NextDeviceID());
}

TEST_F(LifecycleOnStandInTest, DeviceStatusMetadataAndList) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("layer", "", {}));
  auto st = ASSERT_OK_AND_GET(set_->GetDeviceStatus("layer"));
  auto info = ASSERT_OK_AND_GET(set_->lookupDeviceWithLock("layer"));
  EXPECT_EQ(st.DeviceID, info->DeviceID);
  EXPECT_EQ(st.Size, 512u << 20);
  // Sectors are 512 bytes, so 536870912 bytes make 1048576 of them.
  EXPECT_EQ(st.SizeInSectors, (512u << 20) / 512);
  EXPECT_GT(st.MappedSectors, 0u) << "the file system's blocks";
  // Sectors are numbered from zero: n mapped sectors reach at least number n - 1, and gaps between
  // them only push the highest one further up.
  EXPECT_GE(st.HighestMappedSector, st.MappedSectors - 1);
  auto meta = ASSERT_OK_AND_GET(set_->exportDeviceMetadata("layer"));
  EXPECT_EQ(meta.deviceName, set_->devicePrefix() + "-layer");
  EXPECT_THAT(set_->exportDeviceMetadata("nope"), ErrorMessage("devmapper: Unknown device nope"));
  // The base device is listed too, under its empty hash.
  EXPECT_THAT(set_->List(), testing::UnorderedElementsAre("", "layer"));
  // rfind with position 0 tests for a prefix; the pool's data file is reached through a loop
  // device.
  EXPECT_EQ(set_->DataDevicePath().rfind("/dev/loop", 0), 0u) << set_->DataDevicePath();
}

TEST_F(LifecycleOnStandInTest, NoSnapshotWithoutTheMinimumFreeSpace) {
  // A small data file, an eighth of it filled.
  ASSERT_OK(Start(Opts({"dm.loopdatasize=64M"})));
  ASSERT_OK(set_->AddDevice("filler", "", {}));
  std::string mp = root_.Join("mp");
  ASSERT_EQ(::mkdir(mp.c_str(), 0755), 0);
  ASSERT_OK(set_->MountDevice("filler", mp, ""));
  std::string data(8 << 20, '\0');
  // Gives 0, 138, 25 and so on, a pattern that repeats after 251 bytes, in place of a run of
  // zeros.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7919 % 251);
  ASSERT_OK(base::WriteFile(mp + "/data", data));
  ::sync();
  ASSERT_OK(set_->UnmountDevice("filler", mp));
  // The lock is held for this one call and released with the lambda, before the set is restarted
  // below.
  auto usage = ASSERT_OK_AND_GET([&] {
    std::lock_guard lock(set_->SetLock());
    return set_->poolStatus();
  }());
  uint64_t free = usage.dataTotal - usage.dataUsed;
  ASSERT_GT(free, 0u);
  // The smallest percentage whose minimum is above what is free.
  uint64_t percent = (free + 1) * 100 / usage.dataTotal + 1;
  // With 1024 blocks, 800 of them free, 801 * 100 / 1024 is 78, and one more is 79. Its minimum is
  // 1024 * 79 / 100 = 808, above 800, while 78 percent would ask for only 798. At 100 or more the
  // option would make no sense, so the data file must not be too empty.
  ASSERT_LT(percent, 100u);
  ASSERT_OK(Restart(Opts({"dm.loopdatasize=64M", fmt::format("dm.min_free_space={}%", percent)})));
  int next = set_->NextDeviceID();
  EXPECT_THAT(set_->AddDevice("layer", "", {}),
              ErrorMessage(fmt::format(
                  "devmapper: Thin Pool has {} free data blocks which is less than minimum "
                  "required {} free data blocks. Create more free space in thin pool or use "
                  "dm.min_free_space option to change behavior",
                  free, usage.dataTotal * percent / 100)));
  // The space is checked before an ID is searched for, so a refused snapshot doesn't move the
  // counter.
  EXPECT_EQ(set_->NextDeviceID(), next) << "no ID taken";
  // A minimum of zero blocks is met by whatever is free, so the same snapshot now succeeds on the
  // same pool.
  ASSERT_OK(Restart(Opts({"dm.loopdatasize=64M", "dm.min_free_space=0%"})));
  ASSERT_OK(set_->AddDevice("layer", "", {}));
}

TEST_F(LifecycleOnStandInTest, NoSnapshotWithoutTheMinimumFreeMetadataSpace) {
  // Three metadata blocks, all used once the base device exists.
  ASSERT_OK(Start(Opts({"dm.loopmetadatasize=12K"})));
  // 12K holds three blocks of 4 KiB. Data space is plentiful here, so the refusal comes from the
  // metadata check alone.
  EXPECT_THAT(set_->AddDevice("layer", "", {}),
              ErrorMessage("devmapper: Thin Pool has 0 free metadata blocks which is less than "
                           "minimum required 1 free metadata blocks. Create more free metadata "
                           "space in thin pool or use dm.min_free_space option to change behavior"));
}

TEST_F(LifecycleOnStandInTest, ARestartedSetFindsItsDevicesAndTransaction) {
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("a", "", {}));
  ASSERT_OK(set_->AddDevice("b", "a", {}));
  // The deleted device tests that its record file went too; one left behind would bring the device
  // back at the restart.
  ASSERT_OK(set_->DeleteDevice("b", false));
  uint64_t tid = set_->TransactionID();
  int next = set_->NextDeviceID();
  ASSERT_OK(Restart(Opts()));
  EXPECT_EQ(set_->TransactionID(), tid);
  EXPECT_EQ(set_->NextDeviceID(), next);
  EXPECT_TRUE(set_->HasDevice("a"));
  EXPECT_FALSE(set_->HasDevice("b"));
  ASSERT_OK(set_->AddDevice("b", "a", {}));
}

// A helper process is killed between the pool's change and the close of
// its transaction; the next start rolls the change back.
class KilledMidTransactionTest : public OnStandInTest {
 protected:
  // The hook sees each message on its way to the pool. Setting the transaction ID is what closes a
  // transaction, so stopping there leaves the thin device made and the pool's ID still old.
  pkg::devicemapper::standin::Options StandInOptions() override {
    return {.on_message = [this](const std::string&, const std::string& message) {
      if (stop_fd_ >= 0 && message.starts_with("set_transaction_id")) {
        // One byte tells the parent that the point is reached; the child then sleeps until it is
        // killed, so the kill can't come too early or too late.
        char c = 'x';
        (void)::write(stop_fd_, &c, 1);
        ::pause();  // killed here
      }
    }};
  }
  // Negative means the hook lets everything pass. It is set only in the child, whose memory is its
  // own after the fork, so the parent's later transactions run through.
  int stop_fd_ = -1;
};

TEST_F(KilledMidTransactionTest, TheInterruptedSnapshotIsRolledBack) {
  // Everything before the kill runs in the child; this process keeps no
  // device set meanwhile, as another process would not.
  ASSERT_OK(Start(Opts()));
  ASSERT_OK(set_->AddDevice("kept", "", {}));
  ASSERT_OK(set_->Shutdown(home_));
  set_.reset();

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = testing_support::ForkChild([&] {
    ::close(pipe_fds[0]);
    auto set = DeviceSet::NewDeviceSet(home_, true, Opts(), std::nullopt, std::nullopt);
    if (!set) return 2;
    // Armed only once the set is up, so that a transaction closed during its start would not stop
    // the child there.
    stop_fd_ = pipe_fds[1];
    (void)(*set)->AddDevice("interrupted", "kept", {});
    return 3;  // not reached: killed in the transaction
  });
  ASSERT_GT(child, 0);
  ::close(pipe_fds[1]);
  char c;
  // The parent has closed its own write end, so if the child ends early the read returns 0 and the
  // test fails instead of waiting for ever.
  ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1) << "the child reached the transaction's close";
  ::close(pipe_fds[0]);
  // SIGKILL can't be caught: no destructor and no shutdown in the child gets to tidy up the open
  // transaction.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(testing_support::WaitChild(child), 128 + SIGKILL);

  // What the child left: the record of the new device and the open
  // transaction naming it.
  ASSERT_EQ(::access(Meta("interrupted").c_str(), F_OK), 0);
  // Remembered now, because the next start removes this record as part of the roll-back.
  int id = ReadJson(Meta("transaction-metadata"))["device_id"].get<int>();
  EXPECT_EQ(ReadJson(Meta("transaction-metadata"))["device_hash"], "interrupted");

  // This start finds the record's transaction ID one ahead of the pool's and undoes the snapshot.
  ASSERT_OK(Start(Opts()));
  EXPECT_FALSE(set_->HasDevice("interrupted"));
  EXPECT_NE(::access(Meta("interrupted").c_str(), F_OK), 0);
  EXPECT_TRUE(set_->HasDevice("kept"));
  {
    // The braces end the lock before the device is added again, which is done without holding it.
    std::lock_guard lock(set_->SetLock());
    EXPECT_TRUE(set_->isDeviceIDFree(id));
  }
  // The pool no longer has the thin device, and the name is free again.
  ASSERT_OK(set_->AddDevice("interrupted", "kept", {}));
}

}  // namespace
}  // namespace storage::drivers::devmapper
