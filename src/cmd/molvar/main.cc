/*
 * Ignores SIGPIPE, so writing to a closed pipe returns an error instead of killing the process,
 * then registers the builtins before Main runs.
 */
#include <signal.h>

#include "cmd/molvar/builtins.h"

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  cmd::molvar::RegisterBuiltins();
  return cmd::molvar::Main(argc, argv);
}
