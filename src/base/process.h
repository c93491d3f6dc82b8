#pragma once

// Child processes: the drivers' file-system tools, the OCI runtime, and the
// program itself re-run under an entry-point name.
//
//   ChildProcess child = TRY(ChildProcess::Start({
//       .path = base::kSelfExe,
//       .args = {"storage-untar", dest},
//       .in = Stdio::FromFd(tar_fd),
//       .err = Stdio::Pipe(),
//       .extra_fds = {options_fd},          // descriptor 3 in the child
//       .parent_death_signal = SIGTERM,
//   }));
//   std::string err = TRY(base::ReadAll(child.stderr_pipe().get()));
//   TRY(child.Wait());                      // "exit status 1", "signal: killed"
//
// The parent-death signal is delivered when the THREAD that started the
// child ends, not the process: a child whose lifetime matters must be
// started from the thread that waits for it, and that thread must outlive
// the child.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace base {

// The program's own executable, for re-running it under another argument 0.
inline constexpr char kSelfExe[] = "/proc/self/exe";

// How one of the child's standard descriptors is set up.
struct Stdio {
  enum class Kind { kNull, kInherit, kFd, kPipe };
  // /dev/null (the default).
  static Stdio Null() { return {Kind::kNull, -1}; }
  // The parent's own descriptor of the same number.
  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  // A descriptor of the parent's, which stays owned by the parent.
  static Stdio FromFd(int fd) { return {Kind::kFd, fd}; }
  // A pipe whose other end the parent gets from ChildProcess.
  static Stdio Pipe() { return {Kind::kPipe, -1}; }

  Kind kind = Kind::kNull;
  int fd = -1;
};

struct ProcessOptions {
  // The program to run; no search of PATH.
  std::string path;
  // The argument vector, argument 0 first; empty means {path}.
  std::vector<std::string> args;
  // The exact environment as "KEY=value" entries; absent inherits the
  // parent's.
  std::optional<std::vector<std::string>> env;
  Stdio in, out, err;
  // Parent descriptors (still owned by the parent) placed at 3, 4, ... in
  // the child. Every other descriptor is closed on exec.
  std::vector<int> extra_fds;
  // Signal the child gets when the starting thread ends (0 for none).
  int parent_death_signal = 0;
  // Working directory of the child; empty keeps the parent's.
  std::string dir;
  // Puts the child into a process group of its own (its ID is the child's
  // ID), so that signals to the parent's group do not reach it.
  bool new_process_group = false;
};

// Detail of an error from Wait() or Run(): how the child ended.
struct ExitError {
  int exit_code = -1;  // -1 when a signal ended the child
  int signal = 0;
  std::string stdout_text;  // what Run() captured
  std::string stderr_text;
};

// A started child. The destructor of a child that was never waited for
// kills it with SIGKILL and reaps it, so that no zombie is left behind.
class ChildProcess {
 public:
  // Starts the child. An exec failure is reported here, worded
  // "fork/exec PATH: strerror".
  static Result<ChildProcess> Start(const ProcessOptions& opts);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for with Stdio::Pipe(); invalid
  // otherwise. Close stdin_pipe() to give the child end of input.
  Fd& stdin_pipe() { return stdin_; }
  Fd& stdout_pipe() { return stdout_; }
  Fd& stderr_pipe() { return stderr_; }

  // Waits for the child to end. Success is exit status 0; otherwise the
  // error reads "exit status N" or "signal: NAME" (e.g. "signal: killed",
  // "signal: terminated") and carries an ExitError detail. The parent's
  // pipe ends stay open.
  Result<> Wait();
  // After Wait(): the exit status, or -1 when a signal ended the child.
  int ExitCode() const { return exit_code_; }
  // Sends a signal to a child that has not been waited for.
  Result<> Signal(int sig);

 private:
  void Reap();

  pid_t pid_ = -1;
  bool waited_ = false;
  int exit_code_ = -1;
  Fd stdin_, stdout_, stderr_;
};

// What Run() captured.
struct RunOutput {
  std::string out;
  std::string err;
};

// Runs a child to its end, capturing standard output and standard error
// (both read concurrently, so that neither can fill up and stall the
// child) and feeding `input` to standard input when it is not empty (else
// standard input is as `opts.in` says). A child that fails gives Wait()'s
// error, whose ExitError detail holds the captured texts, so that a caller
// can add the standard error text to its message.
Result<RunOutput> Run(ProcessOptions opts, std::string_view input = {});

// Runs a child to its end with standard output and standard error going
// into one pipe, and returns what it wrote there, in the order written.
// A child that fails gives Wait()'s error, whose ExitError detail holds
// the text as `stdout_text`.
Result<std::string> RunCombined(ProcessOptions opts);

// The message for a wait status: "exit status 1", "signal: killed",
// "signal: aborted (core dumped)".
std::string WaitStatusText(int status);

}  // namespace base
