/*
 * Makes every Container operation fail at once with ErrNotImplemented: no argument is read, no
 * state is kept and nothing is changed, so calls may come in any order.
 */
#include "libtesk/ctr/container.h"

namespace libtesk::ctr {

base::Result<> Container::Create() { return base::Error::From(ErrNotImplemented); }
base::Result<> Container::Start() { return base::Error::From(ErrNotImplemented); }
base::Result<> Container::Stop() { return base::Error::From(ErrNotImplemented); }
base::Result<> Container::Status() { return base::Error::From(ErrNotImplemented); }
base::Result<> Container::Kill(unsigned int) { return base::Error::From(ErrNotImplemented); }
// The parameters stay unnamed because the body reads none of them; the error converts to the
// Result whatever value type a success would carry.
base::Result<std::string> Container::Exec(const std::vector<std::string>&, bool, bool) {
  return base::Error::From(ErrNotImplemented);
}
base::Result<std::string> Container::Attach(bool, bool) {
  return base::Error::From(ErrNotImplemented);
}
base::Result<std::string> Container::Mount() { return base::Error::From(ErrNotImplemented); }
base::Result<> Container::Export(const std::string&) {
  return base::Error::From(ErrNotImplemented);
}
base::Result<storage::Image> Container::Commit() { return base::Error::From(ErrNotImplemented); }

}  // namespace libtesk::ctr
