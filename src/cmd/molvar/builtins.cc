#include "cmd/molvar/builtins.h"

#include <cstdio>

#include "image/transports/alltransports/alltransports.h"
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#include "storage/options.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"

namespace cmd::molvar {

void RegisterBuiltins() {
  storage::InitDefaultStoreOptions();
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
  image::transports::alltransports::RegisterAllTransports();
}

int Main(int, char**) {
  // A child started under an entry-point name runs that and nothing else.
  if (storage::pkg::reexec::Init()) return 0;
  std::fputs("molvar: no command is available yet\n", stderr);
  return 1;
}

}  // namespace cmd::molvar
