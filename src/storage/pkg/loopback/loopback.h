#pragma once

// Loop devices for the thin pool's sparse data and metadata files: attach a
// file to a free loop device, find the loop device that already serves a
// file, and make a loop device take up its grown file's size. Only the loop
// ioctls and the device nodes are used; nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace storage::pkg::loopback {

inline constexpr base::Sentinel ErrLoopAttach{"loopback attach failed"};
inline constexpr base::Sentinel ErrLoopBackingFile{"Unable to get loopback backing file"};
inline constexpr base::Sentinel ErrLoopSetCapacity{"Unable set loopback capacity"};

// An open loop device and the path of its node.
struct LoopDevice {
  std::string path;
  base::Fd file;
};

// Binds the file at `sparse_name` to a free loop device that clears itself
// once its last user closes it, and returns the open device. The caller owns
// it; closing it lets the kernel release the device when nothing else uses
// it. Every failure is logged and reported as ErrLoopAttach (or
// ErrLoopBackingFile).
base::Result<LoopDevice> AttachLoopDevice(const std::string& sparse_name);

// The open loop device whose backing file is the open file `fd`, or none.
std::optional<LoopDevice> FindLoopDeviceFor(int fd);

// Makes the open loop device `fd` re-read the size of its backing file;
// fails with ErrLoopSetCapacity.
base::Result<> SetCapacity(int fd);

namespace internal {

// The kernel's loop_info64 record.
struct loopInfo64 {
  uint64_t loDevice;
  uint64_t loInode;
  uint64_t loRdevice;
  uint64_t loOffset;
  uint64_t loSizelimit;
  uint32_t loNumber;
  uint32_t loEncryptType;
  uint32_t loEncryptKeySize;
  uint32_t loFlags;
  uint8_t loFileName[64];
  uint8_t loCryptName[64];
  uint8_t loEncryptKey[32];
  uint64_t loInit[2];
};

inline constexpr unsigned long kLoopSetFd = 0x4C00;
inline constexpr unsigned long kLoopClrFd = 0x4C01;
inline constexpr unsigned long kLoopSetStatus64 = 0x4C04;
inline constexpr unsigned long kLoopGetStatus64 = 0x4C05;
inline constexpr unsigned long kLoopSetCapacity = 0x4C07;
inline constexpr unsigned long kLoopCtlGetFree = 0x4C82;
inline constexpr uint32_t kLoFlagsAutoClear = 4;

// The directory holding "loop-control" and the "loopN" nodes: "/dev" unless
// a test points it at a directory of its own.
void SetDeviceDir(std::string dir);
const std::string& DeviceDir();

// The index that the kernel offers as free; 0 (with the error) when it
// cannot be asked.
base::Result<int> getNextFreeLoopbackIndex();

}  // namespace internal

}  // namespace storage::pkg::loopback
