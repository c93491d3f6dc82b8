#pragma once

// Helper processes for tests that need a second process rather than a second
// thread (record locks, files shared between processes). Fork only from a
// single-threaded test; the child runs the given function and leaves with
// _exit, so no test-framework state is flushed or destroyed twice.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace testing_support {

// Forks a child that runs `body` and exits with its result (0 for success).
// Returns the child's ID, or -1 when fork fails.
inline pid_t ForkChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(body());
  }
  return pid;
}

// Waits for a child and returns its exit status; a child killed by a signal
// gives 128 plus the signal number. A child still running after `timeout` is
// killed and gives nullopt.
inline std::optional<int> WaitChild(pid_t pid,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return std::nullopt;
    }
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Whether the child is still running after `wait`; the child is not reaped,
// so WaitChild() still gives its status.
inline bool StillRunningAfter(pid_t pid, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  siginfo_t info = {};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

}  // namespace testing_support
