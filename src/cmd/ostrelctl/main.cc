/*
 * Hands the arguments and the build's version stamps to Main.
 */
#include "cmd/ostrelctl/commands.h"

int main(int argc, char** argv) {
  return cmd::ostrelctl::Main(argc, argv,
                              cmd::ostrelctl::VersionText(OSTRELCTL_VERSION, OSTRELCTL_COMMIT));
}
