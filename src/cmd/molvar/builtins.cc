/*
 * Fills the process-wide registries and then starts the program: Main first gives a re-executed
 * child its chance and otherwise passes the words to the command line. It registers nothing
 * itself, so RegisterBuiltins must have run before it.
 */
#include "cmd/molvar/builtins.h"

#include <string>
#include <vector>

#include "cmd/molvar/app.h"
#include "image/transports/alltransports/alltransports.h"
#include "storage/drivers/registration/register.h"
#include "storage/options.h"
#include "storage/pkg/chrootarchive/chrootarchive.h"
#include "storage/pkg/reexec/reexec.h"

namespace cmd::molvar {

void RegisterBuiltins() {
  storage::InitDefaultStoreOptions();
  storage::drivers::registration::RegisterBuiltinDrivers();
  storage::pkg::chrootarchive::RegisterEntryPoints();
  image::transports::alltransports::RegisterAllTransports();
}

int Main(int argc, char** argv) {
  // A child started under an entry-point name runs that and nothing else.
  if (storage::pkg::reexec::Init()) return 0;
  return RunApp(NewApp(), std::vector<std::string>(argv, argv + argc));
}

}  // namespace cmd::molvar
