/*
 * Each operation returns the error at once and touches no state; Kill ignores its signal, and
 * GetContainers gives the error rather than an empty list.
 */
#include "libtesk/pod/pod.h"

namespace libtesk::pod {

using ctr::ErrNotImplemented;

base::Result<> Pod::Start() { return base::Error::From(ErrNotImplemented); }
base::Result<> Pod::Stop() { return base::Error::From(ErrNotImplemented); }
base::Result<> Pod::Status() { return base::Error::From(ErrNotImplemented); }
base::Result<> Pod::Kill(unsigned int) { return base::Error::From(ErrNotImplemented); }
base::Result<std::vector<ctr::Container>> Pod::GetContainers() {
  return base::Error::From(ErrNotImplemented);
}

}  // namespace libtesk::pod
