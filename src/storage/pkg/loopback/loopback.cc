/*
 * Drives loop devices through ioctls on their nodes. Attaching asks the kernel for a free index,
 * probes the nodes upwards from there, binds the file, reads the binding back and finally sets the
 * auto-clear flag. Finding walks the nodes from index 0 and compares each backing file's device
 * and inode. The one piece of shared state is the device directory, from which both paths build
 * their node names.
 */
#include "storage/pkg/loopback/loopback.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "base/quote.h"

namespace storage::pkg::loopback {

namespace internal {

// The struct is handed to the kernel as raw memory, so its size has to match the system header's
// record.
static_assert(sizeof(loopInfo64) == 232);
static_assert(sizeof(loopInfo64) == sizeof(struct loop_info64));
static_assert(kLoopSetFd == LOOP_SET_FD && kLoopClrFd == LOOP_CLR_FD &&
              kLoopSetStatus64 == LOOP_SET_STATUS64 && kLoopGetStatus64 == LOOP_GET_STATUS64 &&
              kLoopSetCapacity == LOOP_SET_CAPACITY && kLoopCtlGetFree == LOOP_CTL_GET_FREE &&
              kLoFlagsAutoClear == LO_FLAGS_AUTOCLEAR);

namespace {

// Allocated once and not freed, so the reference stays valid even while other static objects are
// being destroyed at exit.
std::string& Dir() {
  static std::string* dir = new std::string("/dev");
  return *dir;
}

}  // namespace

// Takes effect for the whole process and takes no lock, so change it while no other thread is
// attaching or searching.
void SetDeviceDir(std::string dir) { Dir() = std::move(dir); }
const std::string& DeviceDir() { return Dir(); }

base::Result<int> getNextFreeLoopbackIndex() {
  base::Fd ctl = TRY(base::Open(DeviceDir() + "/loop-control", O_RDONLY));
  // The kernel returns the index as the ioctl's own result, so a negative value means failure. The
  // index is an offer and not a reservation: another process can bind the device before the caller
  // does.
  int index = ::ioctl(ctl.get(), kLoopCtlGetFree, 0);
  if (index < 0) {
    if (errno != 0) return base::Error::Errno(errno);
    index = 0;
  }
  return index;
}

}  // namespace internal

namespace {

using internal::loopInfo64;

std::string LoopPath(int index) { return internal::DeviceDir() + "/loop" + std::to_string(index); }

// Returns the device and inode numbers of the bound file, in that order. A device with no file
// bound makes the ioctl fail, which ends in ErrLoopBackingFile.
base::Result<std::pair<uint64_t, uint64_t>> getLoopbackBackingFile(int fd) {
  loopInfo64 info;
  std::memset(&info, 0, sizeof(info));
  if (::ioctl(fd, internal::kLoopGetStatus64, &info) != 0) {
    base::log::Errorf("Error get loopback backing file: {}", base::Error::Errno(errno).Message());
    return base::Error::From(ErrLoopBackingFile);
  }
  return std::make_pair(info.loDevice, info.loInode);
}

// Binds the sparse file to the first loop device from `index` on that is
// free; a device another process takes meanwhile makes the search go on.
// When the search then runs out of device nodes, *raced is set and nothing
// is logged: the caller asks the kernel for a free device again.
base::Result<LoopDevice> openNextAvailableLoopback(int index, const std::string& sparse_name,
                                                   int sparse_fd, bool* raced) {
  *raced = false;
  // Tells the two ways of running out of nodes apart: after a busy device it was a lost race worth
  // another round, otherwise there was nothing to take.
  bool saw_busy = false;
  struct stat fi;
  // Reads the identity from the open descriptor, so it describes the file being bound even if its
  // path is renamed meanwhile.
  if (::fstat(sparse_fd, &fi) != 0) {
    base::log::Errorf("Error reading information about loopback file {}: {}", sparse_name,
                      base::Error::Errno(errno).Message());
    return base::Error::From(ErrLoopAttach);
  }
  // Ends only by returning. From index 3, with loop3 busy, loop4 a regular file and loop5 free, it
  // passes over two nodes and returns loop5. If loop5 did not exist, it would stop there with
  // *raced set.
  for (;; ++index) {
    std::string target = LoopPath(index);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        if (saw_busy) {
          *raced = true;
        } else {
          base::log::Errorf("There are no more loopback devices available.");
        }
      }
      return base::Error::From(ErrLoopAttach);
    }
    if (!S_ISBLK(st.st_mode)) {
      base::log::Errorf("Loopback device {} is not a block device.", target);
      continue;
    }
    auto loop = base::Open(target, O_RDWR, 0644);
    if (!loop) {
      base::log::Errorf("Error opening loopback device: {}", loop.error().Message());
      return base::Error::From(ErrLoopAttach);
    }
    // This is the step that claims the device: the kernel refuses with EBUSY when a file is
    // already bound, so two processes cannot both win it.
    if (::ioctl(loop->get(), internal::kLoopSetFd, sparse_fd) != 0) {
      // Saved first, because closing the device in Reset may overwrite errno.
      int err = errno;
      loop->Reset();
      if (err == EBUSY) {  // taken since the kernel offered it
        saw_busy = true;
        continue;
      }
      base::log::Errorf("Cannot set up loopback device {}: {}", target,
                        base::Error::Errno(err).Message());
      return base::Error::From(ErrLoopAttach);
    }
    auto backing = getLoopbackBackingFile(loop->get());
    if (!backing) {
      base::log::Errorf("Error getting loopback backing file: {}", backing.error().Message());
      // Not left bound to a file that nobody knows about.
      (void)::ioctl(loop->get(), internal::kLoopClrFd, 0);
      return base::Error::From(ErrLoopBackingFile);
    }
    auto [dev, ino] = *backing;
    // Both numbers are compared because an inode number is unique only within its file system. A
    // mismatch is logged and does not fail the attach.
    if (dev != static_cast<uint64_t>(fi.st_dev) || ino != static_cast<uint64_t>(fi.st_ino)) {
      base::log::Errorf(
          "Loopback device and filesystem disagree on device/inode for {}: {:#x}({}):{:#x}({}) vs "
          "{:#x}({}):{:#x}({})",
          base::Quote(sparse_name), dev, dev, ino, ino, static_cast<uint64_t>(fi.st_dev),
          static_cast<uint64_t>(fi.st_dev), static_cast<uint64_t>(fi.st_ino),
          static_cast<uint64_t>(fi.st_ino));
    }
    return LoopDevice{target, std::move(*loop)};
  }
}

}  // namespace

base::Result<LoopDevice> AttachLoopDevice(const std::string& sparse_name) {
  // Falls back to index 0 when the kernel cannot be asked, so the search then probes the nodes
  // from the beginning.
  auto free_index = [] {
    auto index = internal::getNextFreeLoopbackIndex();
    if (index) return *index;
    base::log::Debugf("Error retrieving the next available loopback: {}", index.error().Message());
    return 0;
  };
  int start = free_index();
  // Stays open across the rounds. The kernel holds its own reference once the file is bound, so
  // closing this descriptor on return does not undo the binding.
  auto sparse = base::Open(sparse_name, O_RDWR, 0644);
  if (!sparse) {
    base::log::Errorf("Error opening sparse file {}: {}", sparse_name, sparse.error().Message());
    return base::Error::From(ErrLoopAttach);
  }
  // Other processes attach at the same time: the device offered as free may
  // be taken, and so may every one after it up to the last node. The kernel
  // then makes a new one when asked again.
  constexpr int kRounds = 64;
  base::Result<LoopDevice> found = base::Error::From(ErrLoopAttach);
  for (int round = 0;; ++round) {
    bool raced = false;
    found = openNextAvailableLoopback(start, sparse_name, sparse->get(), &raced);
    // Only a lost race is worth repeating; other failures go straight back to the caller.
    if (found || !raced) break;
    // True in round 63, the 64th try. The search logs nothing when raced, so the final message has
    // to come from here.
    if (round + 1 == kRounds) {
      base::log::Errorf("There are no more loopback devices available.");
      break;
    }
    base::log::Debugf("Loop devices were taken meanwhile; asking for a free one again");
    start = free_index();
  }
  LoopDevice loop = TRY(std::move(found));

  loopInfo64 info;
  // Zeroed fields mean no size limit and no encryption, and leave the rest of the name field as
  // zero bytes.
  std::memset(&info, 0, sizeof(info));
  info.loOffset = 0;
  // Set after binding, so until the next ioctl succeeds a plain close would leave the file bound.
  // That is why the failure path clears the device itself.
  info.loFlags = internal::kLoFlagsAutoClear;
  // Copies at most 64 bytes. A path that long or longer fills the field and leaves no terminating
  // zero, so readers must bound their scan.
  std::memcpy(info.loFileName, loop.path.data(), std::min(loop.path.size(), sizeof(info.loFileName)));
  if (::ioctl(loop.file.get(), internal::kLoopSetStatus64, &info) != 0) {
    base::log::Errorf("Cannot set up loopback device info: {}", base::Error::Errno(errno).Message());
    if (::ioctl(loop.file.get(), internal::kLoopClrFd, 0) != 0) {
      base::log::Errorf("Error while cleaning up the loopback device");
    }
    return base::Error::From(ErrLoopAttach);
  }
  return loop;
}

// Returns the first match in index order. The result holds the device open, which keeps an
// auto-clear device bound until the caller drops it.
std::optional<LoopDevice> FindLoopDeviceFor(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  for (int i = 0;; ++i) {
    std::string path = LoopPath(i);
    auto file = base::Open(path, O_RDWR);
    if (!file) {
      // The first missing node counts as the end of the devices, so a node beyond a gap in the
      // numbering is not looked at.
      if (file.error().IsNotExist()) return std::nullopt;
      continue;
    }
    // An unbound device yields an error here and is passed over, though the helper still logs it.
    auto backing = getLoopbackBackingFile(file->get());
    if (backing && backing->first == static_cast<uint64_t>(st.st_dev) &&
        backing->second == static_cast<uint64_t>(st.st_ino)) {
      return LoopDevice{path, std::move(*file)};
    }
  }
}

base::Result<> SetCapacity(int fd) {
  // Needed after the backing file has grown, since the device otherwise keeps its old size.
  if (::ioctl(fd, internal::kLoopSetCapacity, 0) != 0) {
    base::log::Errorf("Error loopbackSetCapacity: {}", base::Error::Errno(errno).Message());
    return base::Error::From(ErrLoopSetCapacity);
  }
  return base::Ok();
}

}  // namespace storage::pkg::loopback
