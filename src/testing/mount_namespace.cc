#include "testing/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

namespace testing_support {

base::Result<> EnterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return base::Error::FromErrno("unshare");
  if (::mount("", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return base::Error::FromErrno("making / private");
  }
  return base::Ok();
}

}  // namespace testing_support
