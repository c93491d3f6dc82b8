// The driver adapter: Init, the layer operations on mounted thin devices,
// and the status rows.

#include "storage/drivers/devmapper/devmapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "storage/drivers/devmapper/devmapper_test_util.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/devicemapper/devmapper.h"
#include "storage/pkg/system/mkdir.h"
#include "testing/matchers.h"

namespace storage::drivers::devmapper {
namespace {

namespace dm = pkg::devicemapper;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Pair;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

// On this kernel, without device-mapper, the real library cannot tell its
// version: Init fails as not supported, so that driver selection goes on.
TEST(DevmapperHostTest, InitIsNotSupportedWithoutDeviceMapper) {
  // A line there is a minor number, a space and the name, so the space and newline around the name
  // make the search match it whole. An unreadable file skips the test too, since nothing can then
  // be said about the kernel.
  auto misc = base::ReadFile("/proc/misc");
  if (!misc.ok() || misc->find(" device-mapper\n") != std::string::npos) {
    GTEST_SKIP() << "this kernel has device-mapper";
  }
  auto root = ASSERT_OK_AND_GET(base::TempDir::Make());
  auto driver = Init(root.Join("devicemapper"), {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorIs(ErrDriverNotSupported));
  EXPECT_THAT(driver, ErrorMessage("unable to determine version of device mapper: driver not "
                                   "supported"));
  // The counterpart: a wrong option is an ordinary error and must not be mistaken for an
  // unsupported driver, or selection would pass over it silently.
  EXPECT_FALSE(IsDriverNotSupported(base::Error::New("devmapper: Unknown option dm.x")));
  // A local registry leaves the process-wide one untouched. Going through GetDriver shows that the
  // cause is still recognisable after the lookup.
  Registry registry;
  ASSERT_OK(registry.Register("devicemapper", Init));
  EXPECT_THAT(registry.GetDriver("devicemapper", root.path(), {}, std::nullopt, std::nullopt),
              ErrorIs(ErrDriverNotSupported));
}

using DriverOnStandInTest = OnStandInTest;

// The count for the layer runs 1, 2, 1, 0 here: the mount appears at the first step and goes away
// at the last.
TEST_F(DriverOnStandInTest, GetMountsOncePutUnmountsLast) {
  ASSERT_OK(StartDriver(Opts()));
  EXPECT_EQ(driver_->String(), "devicemapper");
  ASSERT_OK(driver_->Create("layer", "", "", {}));
  std::string mp = home_ + "/mnt/layer";
  auto path = ASSERT_OK_AND_GET(driver_->Get("layer", ""));
  EXPECT_EQ(path, mp + "/rootfs");
  // The second Get returns the same path from the count alone, without mounting again.
  EXPECT_THAT(driver_->Get("layer", ""), IsOkAndHolds(path));
  EXPECT_TRUE(drivertest::IsMountPoint(mp));
  // Read at the mount point, one level above the rootfs that Get returned.
  EXPECT_THAT(base::ReadFile(mp + "/id"), IsOkAndHolds(std::string("layer")));
  ASSERT_OK(base::WriteFile(path + "/file", "kept"));
  ASSERT_OK(driver_->Put("layer"));
  EXPECT_TRUE(drivertest::IsMountPoint(mp)) << "one user is left";
  ASSERT_OK(driver_->Put("layer"));
  EXPECT_FALSE(drivertest::IsMountPoint(mp));
  // The pool itself stays active between uses; only the layer's thin device is gone.
  EXPECT_THAT(Kernel().DeviceNames(), ElementsAre(Thin().devices().getPoolName()))
      << "deactivated with its last user";

  // The files survive, and a child keeps the "id" file of its ancestor.
  ASSERT_OK(driver_->Create("child", "layer", "", {}));
  path = ASSERT_OK_AND_GET(driver_->Get("child", ""));
  EXPECT_THAT(base::ReadFile(path + "/file"), IsOkAndHolds(std::string("kept")));
  // The child's file system starts as a copy of the layer's, so Get finds "id" already there and
  // skips the write; otherwise the file would say "child".
  EXPECT_THAT(base::ReadFile(home_ + "/mnt/child/id"), IsOkAndHolds(std::string("layer")));
  ASSERT_OK(driver_->Put("child"));
}

// Get raises the count to 1, fails to make the mount point directory because a file has that name,
// and lowers the count to 0 again. With a 1 left over, the next Get would reach 2 and return a
// path where nothing is mounted.
TEST_F(DriverOnStandInTest, AFailedGetGivesBackItsCount) {
  ASSERT_OK(StartDriver(Opts()));
  ASSERT_OK(driver_->Create("layer", "", "", {}));
  // A file where the mount point would go: the Get fails before mounting.
  ASSERT_OK(pkg::system::MkdirAll(home_ + "/mnt", 0755));
  ASSERT_OK(base::WriteFile(home_ + "/mnt/layer", "in the way"));
  EXPECT_FALSE(driver_->Get("layer", "").ok());
  ASSERT_EQ(::unlink((home_ + "/mnt/layer").c_str()), 0);
  // Were the count kept, this Get would not mount.
  ASSERT_OK(driver_->Get("layer", ""));
  EXPECT_TRUE(drivertest::IsMountPoint(home_ + "/mnt/layer"));
  ASSERT_OK(driver_->Put("layer"));
  // The ID is well formed, so the refusal comes from the device set, after Get has made the
  // directory. That is why the check below asks for a mount and not for a missing directory.
  EXPECT_THAT(driver_->Get("missing", ""), ErrorMessage("devmapper: Unknown device missing"));
  EXPECT_FALSE(drivertest::IsMountPoint(home_ + "/mnt/missing"));
}

TEST_F(DriverOnStandInTest, SnapshotsAreIndependentBothWays) {
  ASSERT_OK(StartDriver(Opts()));
  ASSERT_OK(driver_->Create("origin", "", "", {}));
  auto o = ASSERT_OK_AND_GET(driver_->Get("origin", ""));
  ASSERT_OK(base::WriteFile(o + "/shared", "v1"));
  // As the only user leaves, the origin is unmounted, which writes "v1" out to its device before
  // the snapshot is taken.
  ASSERT_OK(driver_->Put("origin"));
  ASSERT_OK(driver_->Create("snap", "origin", "", {}));
  // Both layers are mounted at once, so each write below happens while the other file system is
  // live.
  o = ASSERT_OK_AND_GET(driver_->Get("origin", ""));
  auto s = ASSERT_OK_AND_GET(driver_->Get("snap", ""));
  ASSERT_OK(base::WriteFile(o + "/shared", "origin changed"));
  ASSERT_OK(base::WriteFile(s + "/mine", "snapshot only"));
  // Blocks are shared only until one side writes: the origin's change goes to a new block and the
  // snapshot still reads the old one. The next check covers the other direction.
  EXPECT_THAT(base::ReadFile(s + "/shared"), IsOkAndHolds(std::string("v1")));
  EXPECT_FALSE(base::ReadFile(o + "/mine").ok());
  ASSERT_OK(driver_->Put("snap"));
  ASSERT_OK(driver_->Put("origin"));
}

TEST_F(DriverOnStandInTest, RemoveAndExists) {
  ASSERT_OK(StartDriver(Opts()));
  // A directory without a device: Remove returns success on the missing device before it looks at
  // mounts or directories.
  ASSERT_OK(pkg::system::MkdirAll(home_ + "/mnt/unknown", 0755));
  ASSERT_OK(driver_->Remove("unknown"));
  EXPECT_EQ(::access((home_ + "/mnt/unknown").c_str(), F_OK), 0) << "left untouched";

  ASSERT_OK(driver_->Create("layer", "", "", {}));
  EXPECT_TRUE(driver_->Exists("layer"));
  auto path = ASSERT_OK_AND_GET(driver_->Get("layer", ""));
  ASSERT_OK(base::WriteFile(path + "/file", "data"));
  // Never through a live mount: its files would go with the directory.
  EXPECT_THAT(driver_->Remove("layer"), ErrorMessage(HasSubstr("is still mounted")));
  EXPECT_THAT(base::ReadFile(path + "/file"), IsOkAndHolds(std::string("data")));
  // The single user leaves, the mount vanishes from the mount table, and the same Remove that was
  // refused above now succeeds.
  ASSERT_OK(driver_->Put("layer"));
  ASSERT_OK(driver_->Remove("layer"));
  EXPECT_FALSE(driver_->Exists("layer"));
  EXPECT_NE(::access((home_ + "/mnt/layer").c_str(), F_OK), 0);
  // An ID that would climb out of "mnt" gives false, not a failure.
  EXPECT_FALSE(driver_->Exists("../x"));
  EXPECT_THAT(driver_->Create("base", "", "", {}), ErrorIs(ErrInvalidLayerID))
      << "the base device's own name";
}

TEST_F(DriverOnStandInTest, MetadataRowsAndAdministration) {
  ASSERT_OK(StartDriver(Opts()));
  ASSERT_OK(driver_->Create("layer", "", "", {}));
  auto meta = ASSERT_OK_AND_GET(driver_->Metadata("layer"));
  // The pool picks the device number, so the expected value is read from the device set instead of
  // being written down.
  auto info = ASSERT_OK_AND_GET(Thin().devices().lookupDeviceWithLock("layer"));
  // The size is in plain bytes: 512 MiB is 512 * 1024 * 1024 = 536870912, which the status row
  // below shows as "536.9 MB".
  EXPECT_EQ(meta, (std::map<std::string, std::string>{
                      {"DeviceId", std::to_string(info->DeviceID)},
                      {"DeviceSize", "536870912"},
                      {"DeviceName", Thin().devices().devicePrefix() + "-layer"}}));
  EXPECT_THAT(driver_->Metadata("nope"), ErrorMessage("devmapper: Unknown device nope"));
  EXPECT_THAT(driver_->AdditionalImageStores(), testing::IsEmpty());

  StatusRows rows = driver_->Status();
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows) keys.push_back(k);
  // Compared as a list because the order of the rows is part of the result; the map built
  // afterwards loses it. The last three rows are conditional and appear here since the pool uses
  // loop files and the library reports a version.
  EXPECT_THAT(keys, ElementsAre("Pool Name", "Pool Blocksize", "Base Device Size",
                                "Backing Filesystem", "Data file", "Metadata file",
                                "Data Space Used", "Data Space Total", "Data Space Available",
                                "Metadata Space Used", "Metadata Space Total",
                                "Metadata Space Available", "Thin Pool Minimum Free Space",
                                "Udev Sync Supported", "Deferred Removal Enabled",
                                "Deferred Deletion Enabled", "Deferred Deleted Device Count",
                                "Data loop file", "Metadata loop file", "Library Version"));
  std::map<std::string, std::string> row(rows.begin(), rows.end());
  EXPECT_EQ(row["Pool Name"], Thin().devices().getPoolName());
  // Sizes are printed in powers of 1000 with four significant digits, so a block of 65536 bytes
  // reads "65.54 kB".
  EXPECT_EQ(row["Pool Blocksize"], "65.54 kB");
  EXPECT_EQ(row["Base Device Size"], "536.9 MB");
  EXPECT_EQ(row["Backing Filesystem"], "ext4");
  // 100 GiB is 107374182400 bytes. The minimum free space below is a tenth of that, 10737418240
  // bytes or "10.74 GB".
  EXPECT_EQ(row["Data Space Total"], "107.4 GB");
  EXPECT_EQ(row["Metadata Space Total"], "2.147 GB");
  EXPECT_EQ(row["Thin Pool Minimum Free Space"], "10.74 GB");
  EXPECT_EQ(row["Data loop file"], home_ + "/devicemapper/data");
  EXPECT_EQ(row["Metadata loop file"], home_ + "/devicemapper/metadata");
  EXPECT_EQ(row["Deferred Deleted Device Count"], "0");
  EXPECT_EQ(row["Udev Sync Supported"], "true");
  EXPECT_EQ(row["Data file"], Thin().devices().DataDevicePath());

  // A loop-backed pool grows, but never shrinks.
  EXPECT_THAT(Thin().devices().ResizePool(int64_t{50} << 30),
              ErrorMessage("devmapper: Can't shrink file"));
  // 200 GiB is 214748364800 bytes, hence "214.7 GB" below. The braces on int64_t matter: shifting
  // a plain int that far would overflow.
  ASSERT_OK(Thin().devices().ResizePool(int64_t{200} << 30));
  // Status is a snapshot, so the rows have to be fetched again to show the new size.
  rows = driver_->Status();
  row = std::map<std::string, std::string>(rows.begin(), rows.end());
  EXPECT_EQ(row["Data Space Total"], "214.7 GB");
}

// Rewrites the pool's status line, to show the rows of pools the stand-in
// does not make.
class RewrittenStatus final : public dm::Library {
 public:
  // Only a reference to the inner library is kept, so that library must outlive this object.
  RewrittenStatus(dm::Library& inner, std::string pool, std::string params, uint64_t length)
      : inner_(inner), pool_(std::move(pool)), params_(std::move(params)), length_(length) {}

  // The type is noted per handle because GetNextTarget receives nothing but the handle and must
  // tell status tasks from others.
  dm::TaskHandle TaskCreate(int type) override {
    dm::TaskHandle h = inner_.TaskCreate(type);
    types_[h] = type;
    return h;
  }
  // The notes go together with the task: a later task may get the same handle value and must not
  // inherit the old type or name.
  void TaskDestroy(dm::TaskHandle t) override {
    types_.erase(t);
    names_.erase(t);
    inner_.TaskDestroy(t);
  }
  int TaskRun(dm::TaskHandle t) override { return inner_.TaskRun(t); }
  int TaskSetName(dm::TaskHandle t, const std::string& name) override {
    names_[t] = name;
    return inner_.TaskSetName(t, name);
  }
  int TaskSetMessage(dm::TaskHandle t, const std::string& m) override {
    return inner_.TaskSetMessage(t, m);
  }
  int TaskSetSector(dm::TaskHandle t, uint64_t s) override { return inner_.TaskSetSector(t, s); }
  int TaskSetCookie(dm::TaskHandle t, uint32_t* c, uint16_t f) override {
    return inner_.TaskSetCookie(t, c, f);
  }
  int TaskSetAddNode(dm::TaskHandle t, int a) override { return inner_.TaskSetAddNode(t, a); }
  int TaskAddTarget(dm::TaskHandle t, uint64_t s, uint64_t l, const std::string& ty,
                    const std::string& p) override {
    return inner_.TaskAddTarget(t, s, l, ty, p);
  }
  std::optional<dm::Deps> TaskGetDeps(dm::TaskHandle t) override { return inner_.TaskGetDeps(t); }
  int TaskGetInfo(dm::TaskHandle t, dm::Info* i) override { return inner_.TaskGetInfo(t, i); }
  int TaskGetInfoWithDeferred(dm::TaskHandle t, dm::Info* i) override {
    return inner_.TaskGetInfoWithDeferred(t, i);
  }
  std::string TaskGetDriverVersion(dm::TaskHandle t) override {
    return inner_.TaskGetDriverVersion(t);
  }
  void* GetNextTarget(dm::TaskHandle t, void* next, uint64_t* start, uint64_t* length,
                      std::string* type, std::string* params) override {
    // The inner call comes first so that it fills every output and decides how the iteration goes
    // on. Only the parameters and length are then replaced, and only for a status task on the
    // chosen pool; start, type and the returned cursor stay as they were.
    void* n = inner_.GetNextTarget(t, next, start, length, type, params);
    if (types_[t] == static_cast<int>(dm::TaskType::kStatus) && names_[t] == pool_) {
      *params = params_;
      *length = length_;
    }
    return n;
  }
  int TaskDeferredRemove(dm::TaskHandle t) override { return inner_.TaskDeferredRemove(t); }
  int UdevWait(uint32_t c) override { return inner_.UdevWait(c); }
  int UdevGetSyncSupport() override { return inner_.UdevGetSyncSupport(); }
  int SetDevDir(const std::string& d) override { return inner_.SetDevDir(d); }
  int GetLibraryVersion(std::string* v) override { return inner_.GetLibraryVersion(v); }
  std::string DmDir() override { return inner_.DmDir(); }
  void LogWithErrnoInit() override { inner_.LogWithErrnoInit(); }

 private:
  dm::Library& inner_;
  std::string pool_, params_;
  uint64_t length_;
  std::map<dm::TaskHandle, int> types_;
  std::map<dm::TaskHandle, std::string> names_;
};

TEST_F(DriverOnStandInTest, StatusRowsOfAThousandBlockPool) {
  ASSERT_OK(StartDriver(Opts()));
  std::string pool = Thin().devices().getPoolName();
  auto rows = [&](const std::string& params, uint64_t length) {
    RewrittenStatus lib(Kernel(), pool, params, length);
    dm::Library* previous = dm::InstallLibrary(&lib);
    StatusRows r = driver_->Status();
    dm::InstallLibrary(previous);
    return std::map<std::string, std::string>(r.begin(), r.end());
  };
  // 1,000 blocks of 128 sectors, 250 used, 10 per cent to keep free.
  auto row = rows("5 100/2000 250/1000 - rw discard_passdown queue_if_no_space - 1024", 128000);
  // 128000 sectors over 1000 blocks make 128 sectors a block, and 128 * 512 = 65536 bytes.
  EXPECT_EQ(row["Pool Blocksize"], "65.54 kB");
  EXPECT_EQ(row["Data Space Total"], "65.54 MB");
  // 250 blocks of 65536 bytes are 16384000 bytes; the 100 blocks to keep free are 6553600, shown
  // as "6.554 MB".
  EXPECT_EQ(row["Data Space Used"], "16.38 MB");
  EXPECT_EQ(row["Thin Pool Minimum Free Space"], "6.554 MB");
  // Metadata is counted in blocks of 4096 bytes: 100 used make 409600, 2000 in total make 8192000,
  // and the 1900 left make 7782400.
  EXPECT_EQ(row["Metadata Space Used"], "409.6 kB");
  EXPECT_EQ(row["Metadata Space Total"], "8.192 MB");
  EXPECT_EQ(row["Metadata Space Available"], "7.782 MB");

  // A pool without data blocks, or with a line that does not scan, leaves
  // the space rows at zero.
  row = rows("0 1/2000 0/0 - rw", 0);
  // With no data blocks there is nothing to divide the length by, so the block size is zero as
  // well.
  EXPECT_EQ(row["Data Space Total"], "0 B");
  EXPECT_EQ(row["Pool Blocksize"], "0 B");
  // The metadata figures do not depend on the data blocks: 2000 * 4096 bytes are still reported.
  EXPECT_EQ(row["Metadata Space Total"], "8.192 MB");
  row = rows("garbage", 128000);
  EXPECT_EQ(row["Data Space Total"], "0 B");
  // The name comes from the device set, so an unreadable status line does not affect it.
  EXPECT_EQ(row["Pool Name"], pool);
}

TEST_F(DriverOnStandInTest, ARestartedDriverFindsItsLayers) {
  ASSERT_OK(StartDriver(Opts()));
  ASSERT_OK(driver_->Create("layer", "", "", {}));
  auto path = ASSERT_OK_AND_GET(driver_->Get("layer", ""));
  ASSERT_OK(base::WriteFile(path + "/file", "persisted"));
  ASSERT_OK(driver_->Put("layer"));
  // Kept to show that reopening a pool is not itself a transaction: the number must be the same
  // after the restart.
  uint64_t tid = Thin().devices().TransactionID();
  ASSERT_OK(RestartDriver({}));
  EXPECT_EQ(Thin().devices().TransactionID(), tid);
  EXPECT_TRUE(driver_->Exists("layer"));
  path = ASSERT_OK_AND_GET(driver_->Get("layer", ""));
  EXPECT_THAT(base::ReadFile(path + "/file"), IsOkAndHolds(std::string("persisted")));
  // Cleanup while mounted: everything under mnt is unmounted too.
  ASSERT_OK(driver_->Cleanup());
  driver_.reset();
  EXPECT_FALSE(drivertest::IsMountPoint(home_ + "/mnt/layer"));
  // The home was made a mount of its own by Init, and Cleanup takes that away too.
  EXPECT_FALSE(drivertest::IsMountPoint(home_));
  // Unlike after a last Put, the pool is gone as well.
  EXPECT_THAT(Kernel().DeviceNames(), testing::IsEmpty());
}

TEST_F(DriverOnStandInTest, TheStoreFindsTheDriverByName) {
  // Fills the process-wide registry, which the free functions GetDriver and New search, unlike the
  // local registry used earlier.
  registration::RegisterBuiltinDrivers();
  driver_ = ASSERT_OK_AND_GET(GetDriver("devicemapper", root_.path(), Opts(), std::nullopt,
                                        std::nullopt));
  // The name shows through the naive-diff wrapper, which is what GetDriver really returns.
  EXPECT_EQ(driver_->String(), "devicemapper");
  // Its directory makes it the prior driver of the graph root.
  ASSERT_OK(driver_->Cleanup());
  // The empty name leaves the choice to New.
  driver_ = ASSERT_OK_AND_GET(New(root_.path(), "", {}, std::nullopt, std::nullopt));
  EXPECT_EQ(driver_->String(), "devicemapper");
}

}  // namespace
}  // namespace storage::drivers::devmapper
