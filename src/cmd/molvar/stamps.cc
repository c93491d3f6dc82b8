/*
 * Builds the stamp record on the first call and keeps it undestroyed, so the returned reference
 * stays valid until the process ends.
 */
#include "cmd/molvar/stamps.h"

#ifndef MOLVAR_VERSION
#define MOLVAR_VERSION ""
#endif
#ifndef MOLVAR_GIT_COMMIT
#define MOLVAR_GIT_COMMIT ""
#endif
#ifndef MOLVAR_BUILD_TIME
#define MOLVAR_BUILD_TIME ""
#endif

namespace cmd::molvar {

const BuildStamps& Stamps() {
  static const auto* stamps = new BuildStamps{MOLVAR_VERSION, MOLVAR_GIT_COMMIT, MOLVAR_BUILD_TIME};
  return *stamps;
}

}  // namespace cmd::molvar
