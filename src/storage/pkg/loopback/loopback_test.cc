#include "storage/pkg/loopback/loopback.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace storage::pkg::loopback {
namespace {

using ::testing::HasSubstr;
using ::testing_support::ErrorIs;

// Loop devices are shared with every other test on the machine: each test
// binds only devices the kernel offers as free and leaves none bound.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "loopback"));
  }
  void TearDown() override { internal::SetDeviceDir("/dev"); }

  std::string Sparse(const std::string& name, off_t size) {
    std::string path = dir_.Join(name);
    base::Fd f = *base::Open(path, O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(::ftruncate(f.get(), size), 0);
    return path;
  }

  static internal::loopInfo64 Status(int fd) {
    internal::loopInfo64 info;
    std::memset(&info, 0, sizeof(info));
    EXPECT_EQ(::ioctl(fd, internal::kLoopGetStatus64, &info), 0) << std::strerror(errno);
    return info;
  }

  // A directory standing in for "/dev": `nodes` maps a name to the loop
  // device index its block node points at, or -1 for a regular file.
  std::string FakeDevDir(const std::vector<std::pair<std::string, int>>& nodes) {
    std::string dev = dir_.Join("dev");
    EXPECT_EQ(::mkdir(dev.c_str(), 0755), 0);
    for (const auto& [name, index] : nodes) {
      std::string path = dev + "/" + name;
      if (index < 0) {
        EXPECT_OK(base::WriteFile(path, "not a device"));
      } else {
        EXPECT_EQ(::mknod(path.c_str(), S_IFBLK | 0600, makedev(7, index)), 0)
            << std::strerror(errno);
      }
    }
    return dev;
  }

  // The index of a loop device the kernel offers as free (it may be taken
  // by another process at any moment).
  static int FreeIndex() {
    base::Fd ctl = *base::Open("/dev/loop-control", O_RDONLY);
    return ::ioctl(ctl.get(), internal::kLoopCtlGetFree);
  }

  base::TempDir dir_;
};

TEST_F(LoopbackTest, AttachFindGrowAndAutoClear) {
  std::string path = Sparse("data", 1 << 20);
  auto loop = ASSERT_OK_AND_GET(AttachLoopDevice(path));
  ASSERT_TRUE(loop.path.starts_with("/dev/loop")) << loop.path;

  internal::loopInfo64 info = Status(loop.file.get());
  EXPECT_EQ(info.loFlags & internal::kLoFlagsAutoClear, internal::kLoFlagsAutoClear);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.loFileName)), loop.path)
      << "the name field holds the loop device's own path";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(info.loDevice, st.st_dev);
  EXPECT_EQ(info.loInode, st.st_ino);

  base::Fd file = *base::Open(path, O_RDWR);
  std::optional<LoopDevice> found = FindLoopDeviceFor(file.get());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, loop.path);

  uint64_t size = 0;
  ASSERT_EQ(::ioctl(loop.file.get(), BLKGETSIZE64, &size), 0);
  EXPECT_EQ(size, 1u << 20);
  ASSERT_EQ(::ftruncate(file.get(), 4 << 20), 0);
  ASSERT_OK(SetCapacity(loop.file.get()));
  ASSERT_EQ(::ioctl(loop.file.get(), BLKGETSIZE64, &size), 0);
  EXPECT_EQ(size, 4u << 20);

  // Once its last user closes it, the device lets go of the file (the
  // kernel may finish that a moment after the close).
  found.reset();
  loop.file.Reset();
  bool released = false;
  for (int i = 0; i < 200 && !released; ++i) {
    released = !FindLoopDeviceFor(file.get()).has_value();
    if (!released) ::usleep(10000);
  }
  EXPECT_TRUE(released);
}

TEST_F(LoopbackTest, FindLoopDeviceForAFileNobodyServes) {
  std::string path = Sparse("lonely", 1 << 20);
  base::Fd file = *base::Open(path, O_RDONLY);
  EXPECT_FALSE(FindLoopDeviceFor(file.get()).has_value());
}

TEST_F(LoopbackTest, SetCapacityOfAnUnboundDeviceFails) {
  testing_support::LogCapture log;
  std::string plain = Sparse("plain", 4096);
  base::Fd f = *base::Open(plain, O_RDONLY);
  EXPECT_THAT(SetCapacity(f.get()), ErrorIs(ErrLoopSetCapacity));
  EXPECT_THAT(log.Text(), HasSubstr("Error loopbackSetCapacity: "));
}

// The device directory is a fake one below: its nodes point at real loop
// devices, so that the probing order can be arranged. Another process may
// take the free device between our look-up and the attach; such a round is
// tried again.
TEST_F(LoopbackTest, WithoutLoopControlTheSearchStartsAtZeroAndSkipsNonDevices) {
  std::string path = Sparse("data", 1 << 20);
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    int free = FreeIndex();
    ASSERT_GE(free, 0);
    testing_support::LogCapture log;
    std::string dev = FakeDevDir({{"loop0", -1}, {"loop1", free}});
    internal::SetDeviceDir(dev);
    auto loop = AttachLoopDevice(path);
    internal::SetDeviceDir("/dev");
    ASSERT_OK(base::RemoveAll(dev));
    if (!loop && attempt < 5) continue;
    ASSERT_OK(loop);
    EXPECT_EQ(loop->path, dev + "/loop1");
    EXPECT_THAT(log.Text(), HasSubstr("Error retrieving the next available loopback: "));
    EXPECT_THAT(log.Text(), HasSubstr("Loopback device " + dev + "/loop0 is not a block device."));
    break;
  }
}

TEST_F(LoopbackTest, ADeviceTakenMeanwhileIsPassedOver) {
  std::string path = Sparse("data", 1 << 20);
  // A device that is certainly busy: bound to a file of ours.
  auto busy = ASSERT_OK_AND_GET(AttachLoopDevice(Sparse("other", 1 << 20)));
  struct stat busy_st;
  ASSERT_EQ(::fstat(busy.file.get(), &busy_st), 0);
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    int free = FreeIndex();
    std::string dev =
        FakeDevDir({{"loop0", static_cast<int>(minor(busy_st.st_rdev))}, {"loop1", free}});
    internal::SetDeviceDir(dev);
    auto loop = AttachLoopDevice(path);
    internal::SetDeviceDir("/dev");
    ASSERT_OK(base::RemoveAll(dev));
    if (!loop && attempt < 5) continue;
    ASSERT_OK(loop);
    EXPECT_EQ(loop->path, dev + "/loop1");
    // The busy device still serves its own file.
    internal::loopInfo64 info = Status(busy.file.get());
    struct stat other;
    ASSERT_EQ(::stat(dir_.Join("other").c_str(), &other), 0);
    EXPECT_EQ(info.loInode, other.st_ino);
    break;
  }
}

TEST_F(LoopbackTest, TheNameFieldHoldsTheDevicesOwnPath) {
  std::string path = Sparse("data", 1 << 20);
  for (int attempt = 0;; ++attempt) {
    SCOPED_TRACE(attempt);
    std::vector<std::pair<std::string, int>> nodes;
    for (int i = 0; i < 12; ++i) nodes.emplace_back("loop" + std::to_string(i), -1);
    nodes.emplace_back("loop12", FreeIndex());
    std::string dev = FakeDevDir(nodes);
    internal::SetDeviceDir(dev);
    auto loop = AttachLoopDevice(path);
    internal::SetDeviceDir("/dev");
    ASSERT_OK(base::RemoveAll(dev));
    if (!loop && attempt < 5) continue;
    ASSERT_OK(loop);
    internal::loopInfo64 info = Status(loop->file.get());
    std::string want = dev + "/loop12";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.loFileName),
                          ::strnlen(reinterpret_cast<const char*>(info.loFileName), 64)),
              want.substr(0, 64));
    break;
  }
}

TEST_F(LoopbackTest, NoMoreDeviceNodes) {
  testing_support::LogCapture log;
  std::string dev = FakeDevDir({});
  internal::SetDeviceDir(dev);
  EXPECT_THAT(AttachLoopDevice(Sparse("data", 1 << 20)), ErrorIs(ErrLoopAttach));
  EXPECT_THAT(log.Text(), HasSubstr("There are no more loopback devices available."));

  EXPECT_THAT(AttachLoopDevice(dir_.Join("missing")), ErrorIs(ErrLoopAttach));
  EXPECT_THAT(log.Text(), HasSubstr("Error opening sparse file " + dir_.Join("missing")));
}

}  // namespace
}  // namespace storage::pkg::loopback
