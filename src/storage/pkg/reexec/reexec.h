#pragma once

// Named entry points of this program. A child is the program's own
// executable started again with an entry-point name as argument 0; at
// start-up Init() runs the entry point that argument 0 names instead of the
// command line.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace storage::pkg::reexec {

using EntryPoint = void (*)();

// Adds an entry point. Registration happens at start-up only, before Init()
// and before any thread starts; afterwards the registry is only read. A name
// registered twice ends the process with
// "reexec func already registered under name %q".
void Register(std::string_view name, EntryPoint fn);

// Runs the entry point registered under the process's argument 0 (compared
// exactly, path and all) and returns true; false when none is registered
// under it. The entry points of this program end the process themselves.
bool Init();

// The process's own arguments, argument 0 first, read from the kernel's
// record of the command line. Entry points read their operands here; call it
// before the process confines itself (it needs /proc).
std::vector<std::string> Args();

// A child not yet started: "/proc/self/exe" with `args` as its whole argument
// list (args[0] is the entry-point name) and SIGTERM as the parent-death
// signal. Descriptors are borrowed; the child inherits only these.
struct Command {
  std::vector<std::string> args;
  // The whole environment as "KEY=value" texts; unset inherits the caller's.
  std::optional<std::vector<std::string>> env;
  // -1 gives the child "/dev/null" there.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Become descriptors 3, 4, ... in the child.
  std::vector<int> extra_fds;
};

// A started child. Wait() reaps it; a child that was never waited for is
// killed and reaped by the destructor.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits for the child to end. A status other than exit 0 is an error
  // whose text is the status, "exit status 1" or "signal: Killed", carrying
  // an ExitStatus detail.
  base::Result<> Wait();

 private:
  void Kill();
  pid_t pid_ = -1;
};

// Detail of a Wait() error.
struct ExitStatus {
  int wait_status;
};

// Starts the command. The parent-death signal follows the thread that
// starts the child, so start it from the thread that waits for it.
base::Result<Child> Start(const Command& cmd);

}  // namespace storage::pkg::reexec
