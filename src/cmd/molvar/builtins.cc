#include "cmd/molvar/builtins.h"

#include <cstdio>

#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"
#if MOLVAR_HAVE_DRIVERS
#include "storage/drivers/overlay/mountfrom.h"
#include "storage/drivers/registration/register.h"
#endif

namespace cmd::molvar {

void RegisterBuiltins() {
#if MOLVAR_HAVE_DRIVERS
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::drivers::overlay::RegisterMountFromEntryPoint();
#endif
  storage::pkg::chrootarchive::RegisterEntryPoints();
}

int Main(int, char**) {
  // A child started under an entry-point name runs that and nothing else.
  if (storage::pkg::reexec::Init()) return 0;
  std::fputs("molvar: no command is available yet\n", stderr);
  return 1;
}

}  // namespace cmd::molvar
