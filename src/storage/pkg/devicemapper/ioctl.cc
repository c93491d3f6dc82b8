/*
 * Asks the kernel for a block device's size and discards a whole device by path, using that size
 * as the range.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/log.h"
#include "storage/pkg/devicemapper/devmapper.h"

namespace storage::pkg::devicemapper {

namespace {

// The request number encodes an 8-byte result, matching the uint64_t that the call fills in.
static_assert(BLKGETSIZE64 == 0x80081272);
static_assert(BLKDISCARD == 0x1277);

base::Result<uint64_t> IoctlBlkGetSize64(int fd) {
  uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return base::Error::Errno(errno);
  return size;
}

base::Result<> IoctlBlkDiscard(int fd, uint64_t offset, uint64_t length) {
  // The kernel takes start and length in bytes.
  uint64_t range[2] = {offset, length};
  if (::ioctl(fd, BLKDISCARD, range) != 0) return base::Error::Errno(errno);
  return base::Ok();
}

}  // namespace

base::Result<uint64_t> GetBlockDeviceSize(int fd) {
  auto size = IoctlBlkGetSize64(fd);
  if (!size) {
    base::log::Errorf("devicemapper: Error getblockdevicesize: {}", size.error().Message());
    // The errno goes to the log; callers see one fixed error.
    return base::Error::From(ErrGetBlockSize);
  }
  return *size;
}

base::Result<> BlockDeviceDiscard(const std::string& path) {
  // BLKDISCARD needs a descriptor open for writing.
  base::Fd file = TRY(base::Open(path, O_RDWR));
  uint64_t size = TRY(GetBlockDeviceSize(file.get()));
  TRY(IoctlBlkDiscard(file.get(), 0, size));
  // Without it the removal that follows a discard can still find the
  // device busy.
  ::sync();
  return base::Ok();
}

}  // namespace storage::pkg::devicemapper
