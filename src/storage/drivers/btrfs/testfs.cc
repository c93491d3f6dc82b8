/*
 * Builds the throwaway btrfs that the driver tests run on. MountLoopBtrfs makes a sparse image,
 * formats it, has AttachLoop bind it to a loop device and mounts that device over the directory
 * holding the image. The steps hand over ownership: an open descriptor keeps the device attached
 * until the mount holds it, after which unmounting is enough to release it.
 */
#include "storage/drivers/btrfs/testfs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/fd.h"
#include "base/process.h"

namespace storage::drivers::btrfs::testfs {

namespace {

// PATH is searched first, then the system directories, which an ordinary PATH often lacks. The
// first executable match wins; an empty string means not found.
std::string FindProgram(const std::string& name) {
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  path += ":/usr/local/sbin:/usr/sbin:/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Attaches `image` to a free loop device with auto-clear set and returns the
// device's path; the returned descriptor keeps it attached until mounted.
base::Result<std::pair<std::string, base::Fd>> AttachLoop(const std::string& image) {
  int raw = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (raw < 0) return base::Error::FromErrno("open " + image);
  base::Fd file(raw);
  int ctl_raw = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl_raw < 0) return base::Error::FromErrno("open /dev/loop-control");
  base::Fd ctl(ctl_raw);
  // Another test may grab the same free device between the two calls.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // This only names a free device and does not reserve it.
    int n = ::ioctl(ctl.get(), LOOP_CTL_GET_FREE);
    if (n < 0) return base::Error::FromErrno("LOOP_CTL_GET_FREE");
    std::string dev = fmt::format("/dev/loop{}", n);
    int dev_raw = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (dev_raw < 0) {
      // The device node may not have appeared yet, so this uses up one of the 20 attempts instead
      // of failing.
      if (errno == ENOENT) continue;
      return base::Error::FromErrno("open " + dev);
    }
    base::Fd loop(dev_raw);
    loop_config config;
    // Zeroed fields stand for defaults: offset 0 and no size limit map the whole image.
    std::memset(&config, 0, sizeof(config));
    config.fd = static_cast<uint32_t>(file.get());
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) {
      return std::make_pair(dev, std::move(loop));
    }
    // EBUSY means someone else took the device first; its descriptor closes at the end of this
    // pass and the next one asks again.
    if (errno != EBUSY) return base::Error::FromErrno("LOOP_CONFIGURE " + dev);
  }
  return base::Error::New("no free loop device");
}

}  // namespace

base::Result<> MountLoopBtrfs(const std::string& dir, int64_t size) {
  std::string mkfs = FindProgram("mkfs.btrfs");
  if (mkfs.empty()) return base::Error::New("mkfs.btrfs is not installed");
  std::string image = dir + "/btrfs.img";
  {
    int raw = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (raw < 0) return base::Error::FromErrno("create " + image);
    base::Fd f(raw);
    // Extends the file without writing data, so blocks are used only as the file system fills
    // them.
    if (::ftruncate(f.get(), size) != 0) return base::Error::FromErrno("truncate " + image);
  }
  auto made = base::Run({.path = mkfs, .args = {mkfs, "-q", "-f", image}});
  if (!made.ok()) {
    const auto* exit = made.error().As<base::ExitError>();
    return made.error().Wrapf("mkfs.btrfs: {}", exit ? exit->stderr_text : "");
  }
  auto [dev, loop] = TRY(AttachLoop(image));
  // loop must still be open here: with auto-clear set, closing the last descriptor before the
  // mount would detach the image.
  if (::mount(dev.c_str(), dir.c_str(), "btrfs", 0, nullptr) != 0) {
    return base::Error::FromErrno(fmt::format("mount {} on {}", dev, dir));
  }
  return base::Ok();
}

std::string SetUpGraphRoot(const std::string& root) {
  if (::geteuid() != 0) return "needs root for a loop-mounted btrfs";
  auto mounted = MountLoopBtrfs(root);
  if (!mounted.ok()) return "no scratch btrfs: " + mounted.error().Message();
  return {};
}

}  // namespace storage::drivers::btrfs::testfs
