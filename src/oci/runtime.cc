/*
 * Runs the OCI runtime program for start, kill, delete, state and version, and keeps the
 * container's shared state record in step with the outcome. Operations that run a command for a
 * container first choose the program with Path(), and those that change the record do so under the
 * container's opLock(). Stopping also watches the process directly through a handle, so it can go
 * on to SIGKILL without the runtime's help. A status refresh decodes the runtime's answer first
 * and turns to the exit file only if that answer says the container stopped.
 */
#include "oci/runtime.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "utils/exec.h"

namespace oci {
namespace {

constexpr base::Duration kStopProbeInterval = 100 * base::kMillisecond;
constexpr int64_t kDefaultStopTimeoutSeconds = 10;

// The exit code text of an exit file, read as a decimal integer with an
// optional sign and nothing else around it.
base::Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](const char* why) {
    return base::Error::Format("strconv.Atoi: parsing {}: {}", base::Quote(s), why);
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t magnitude = 0;
  // The characters are checked one by one because from_chars would stop at the first non-digit and
  // still succeed, reading "12x" as 12. After this loop only the range can be at fault.
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is accepted with a minus sign and
  // refused without one.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) return fail("value out of range");
  // Negating while still unsigned avoids signed overflow for the smallest value: 0 - 2^63 wraps to
  // 2^63, which converts to the int64_t minimum.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// The container's first process, held as a pidfd where the kernel has them
// so that a PID reused after the process ended is never signalled.
class ProcessHandle {
 public:
  explicit ProcessHandle(pid_t pid) : pid_(pid) {}

  // The first probe: takes the pidfd. ESRCH means the process is gone.
  int Open() {
    // The result goes into a long and errno is read at once, before another call can change it.
    long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    if (fd >= 0) {
      fd_.Reset(static_cast<int>(fd));
      return 0;
    }
    if (errno == ESRCH) return ESRCH;
    // Kernels without pidfds (ENOSYS) fall back to the PID.
    return Signal(0);
  }

  // Sends a signal (0 probes, as kill(2) does: a zombie still counts as
  // there); returns 0 or the errno.
  int Signal(int sig) const {
    // An empty `fd_` selects kill(2), so the same call works before and after a pidfd has been
    // obtained.
    long r = fd_ ? ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0)
                 : ::kill(pid_, sig);
    return r == 0 ? 0 : errno;
  }

 private:
  pid_t pid_;
  base::Fd fd_;
};

// Serves error texts only; the arguments are not quoted, so the result is not fit for a shell.
std::string Joined(const std::vector<std::string>& args) { return fmt::format("{}", fmt::join(args, " ")); }

}  // namespace

// The fields are read in order and the first failure returns, so `message` is not looked at when
// `pid` cannot be read.
base::Result<> ReadJson(const base::Json& v, syncInfo* out) {
  TRY(base::ReadField(v, "pid", &out->Pid));
  TRY(base::ReadField(v, "message", &out->Message));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, exitCodeInfo* out) {
  TRY(base::ReadField(v, "exit_code", &out->ExitCode));
  TRY(base::ReadField(v, "message", &out->Message));
  return base::Ok();
}

std::string KillSignalArgument(std::string_view name) {
  if (name.starts_with("RTMIN") || name.starts_with("RTMAX")) {
    // A real-time name for which SignalNumber gives 0 falls through and is passed on unchanged,
    // leaving the runtime to judge it.
    if (int n = SignalNumber(name); n != 0) return std::to_string(n);
  }
  return std::string(name);
}

// `name_` is declared before `trustedPath_` and so is initialized first, while the argument still
// holds its text. Members are initialized in the order of declaration, so moving `name_` below
// `trustedPath_` in the class would take the name from a moved-from string.
Runtime::Runtime(std::string trustedPath, std::string untrustedPath, std::string trustLevel,
                 std::string wardrelPath, std::vector<std::string> wardrelEnv,
                 std::string cgroupManager, std::string containerExitsDir, int64_t logSizeMax,
                 bool noPivot)
    : name_(base::PathBase(trustedPath)),
      trustedPath_(std::move(trustedPath)),
      untrustedPath_(std::move(untrustedPath)),
      trustLevel_(std::move(trustLevel)),
      wardrelPath_(std::move(wardrelPath)),
      wardrelEnv_(std::move(wardrelEnv)),
      cgroupManager_(std::move(cgroupManager)),
      containerExitsDir_(std::move(containerExitsDir)),
      logSizeMax_(logSizeMax),
      noPivot_(noPivot) {}

std::unique_ptr<Runtime> New(std::string trustedPath, std::string untrustedPath,
                             std::string trustLevel, std::string wardrelPath,
                             std::vector<std::string> wardrelEnv, std::string cgroupManager,
                             std::string containerExitsDir, int64_t logSizeMax, bool noPivot) {
  return std::make_unique<Runtime>(std::move(trustedPath), std::move(untrustedPath),
                                   std::move(trustLevel), std::move(wardrelPath),
                                   std::move(wardrelEnv), std::move(cgroupManager),
                                   std::move(containerExitsDir), logSizeMax, noPivot);
}

std::string Runtime::Path(const Container& c) const {
  if (c.Trusted()) {
    // Any one of the three conditions is enough. With a default trust of "untrusted", an
    // unprivileged container and "/bin/b" as the untrusted path, none holds and "/bin/b" is
    // returned.
    if (trustLevel_ == "trusted" || c.Privileged() || untrustedPath_.empty()) return trustedPath_;
    return untrustedPath_;
  }
  if (c.Privileged()) {
    base::log::Warnf("Running an untrusted but privileged container");
    return trustedPath_;
  }
  return untrustedPath_.empty() ? trustedPath_ : untrustedPath_;
}

base::Result<std::string> Runtime::Version() const {
  std::string out = TRY(utils::ExecCmd(trustedPath_, {"-v"}));
  std::string_view line = out;
  // The line is cut first, since the search for the last space would otherwise land in a later
  // line of the output. A line without a space is returned whole.
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (size_t sp = line.rfind(' '); sp != std::string_view::npos) line.remove_prefix(sp + 1);
  return std::string(line);
}

base::Result<> Runtime::StartContainer(const Container& c) const {
  std::shared_ptr<ContainerState> state = c.State();
  std::lock_guard lock(c.opLock());
  // TRY returns on failure, so `Started` keeps its earlier value unless the command succeeded.
  TRY(utils::ExecCmdWithStdStreams(base::Stdio::Inherit(), base::Stdio::Inherit(),
                                   base::Stdio::Inherit(), Path(c), {"start", c.ID()}));
  state->Started = base::Time::Now();
  return base::Ok();
}

base::Result<> Runtime::StopContainer(const Container& c, int64_t timeout) const {
  std::shared_ptr<ContainerState> state = c.State();
  std::lock_guard lock(c.opLock());
  // kill(2) of 0 or a negative number would reach whole process groups,
  // ours among them.
  if (state->Pid <= 0) return base::Error::Format("container {} has no process to stop", c.ID());
  ProcessHandle process(state->Pid);
  // Only ESRCH skips the stop sequence. Any other result of the probe, such as a permission error,
  // still leads to the kill command.
  if (process.Open() != ESRCH) {
    std::vector<std::string> args = {"kill", c.ID(), KillSignalArgument(c.GetStopSignal())};
    if (auto r = utils::ExecCmdWithStdStreams(base::Stdio::Inherit(), base::Stdio::Inherit(),
                                              base::Stdio::Inherit(), Path(c), args);
        !r) {
      return base::Error::Format("failed to stop container {}, {}", c.ID(), r.error().Message());
    }
    // Only -1 stands for the default; other negative values are raised to 0 below and behave like
    // no grace time.
    if (timeout == -1) timeout = kDefaultStopTimeoutSeconds;
    // The watcher's probes run on this thread: each 100 ms until the
    // process is gone or the time-out comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(timeout, 0));
    for (;;) {
      // Probing before looking at the clock gives even a time-out of 0 one check ahead of SIGKILL.
      // `Finished` is not set on this path; UpdateStatus() takes it from the exit file.
      if (process.Signal(0) == ESRCH) return base::Ok();
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      // The sleep is cut to what is left, so with 30 ms to go it asks for 30 ms, not 100, and one
      // more probe follows.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
          left, std::chrono::nanoseconds(kStopProbeInterval)));
    }
    // ESRCH here means the process ended between the last probe and this signal, which is the
    // outcome wanted.
    if (int err = process.Signal(SIGKILL); err != 0 && err != ESRCH) {
      return base::Error::Errno(err).Wrap("failed to kill process");
    }
  }
  state->Finished = base::Time::Now();
  return base::Ok();
}

base::Result<> Runtime::DeleteContainer(const Container& c) const {
  std::lock_guard lock(c.opLock());
  // No field of the state record is changed here, whether the command succeeds or fails.
  TRY(utils::ExecCmd(Path(c), {"delete", "--force", c.ID()}));
  return base::Ok();
}

base::Result<> Runtime::UpdateStatus(const Container& c) const {
  std::shared_ptr<ContainerState> state = c.State();
  std::lock_guard lock(c.opLock());
  std::string path = Path(c);
  std::vector<std::string> args = {"state", c.ID()};
  // The program's path is given twice, once as the file to run and once as argv[0]; `args` holds
  // only what follows it and is reused for the error text.
  auto out = base::RunCombined({.path = path, .args = {path, args[0], args[1]}});
  if (!out) {
    const base::ExitError* how = out.error().As<base::ExitError>();
    // Only a runtime that ran and said no means the container is gone; one
    // that could not run, or was killed, says nothing about it.
    if (how == nullptr || how->exit_code <= 0) {
      return base::Error::Format("`{} {}` failed: {} ({})", path, Joined(args),
                                 how ? how->stdout_text : "", out.error().Message());
    }
    // This branch returns before the exit file and "oom" are looked at, so the values set here
    // stand.
    state->Status = ContainerStateStopped;
    state->Finished = base::Time::Now();
    state->ExitCode = 255;
    return base::Ok();
  }
  // The lambda gives TRY a scope of its own to return from, so parse and field errors both arrive
  // in `decoded` and get the container's ID added.
  auto decoded = [&]() -> base::Result<> {
    base::Json v = TRY(base::ParseFirstJson(*out));
    return base::ReadJsonValue(v, state.get());
  }();
  if (!decoded) {
    return base::Error::Format("failed to decode container status for {}: {}", c.ID(),
                               decoded.error().Message());
  }
  if (state->Status != ContainerStateStopped) return base::Ok();

  std::string exit_file = base::JoinPath(containerExitsDir_, c.ID());
  struct stat st;
  bool found = false;
  base::Duration wait = backoff_.initial;
  for (int i = 0; i < backoff_.steps; ++i) {
    // Waiting comes before each probe but the first, so no time is spent after the last one: 6
    // steps mean 5 waits. The wait grows after it is used, so the first lasts `initial` and the
    // second 500 * 1.2 = 600 ms.
    if (i > 0) {
      if (backoff_.sleep) {
        backoff_.sleep(wait);
      } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
      }
      wait = static_cast<base::Duration>(static_cast<double>(wait) * backoff_.factor);
    }
    // `st` is filled only by a successful stat, and is read below only when `found` is set.
    if (::stat(exit_file.c_str(), &st) == 0) {
      found = true;
      break;
    }
  }
  if (!found) {
    base::log::Warnf("failed to find container exit file: timed out waiting for the condition");
    state->ExitCode = -1;
  } else {
    // `Finished` is set before the file is read, so it stays updated when the content turns out
    // unreadable or not a number.
    state->Finished = getFinishedTime(st);
    std::string text = TRY_WRAP(base::ReadFile(exit_file), "failed to read exit file");
    int64_t code = TRY_WRAP(Atoi(text), "status code conversion failed");
    state->ExitCode = static_cast<int32_t>(code);
  }
  // This check also runs when the exit file never appeared, but not after an error in reading it.
  if (struct stat oom; ::stat(base::JoinPath(c.BundlePath(), "oom").c_str(), &oom) == 0) {
    state->OOMKilled = true;
  }
  return base::Ok();
}

std::shared_ptr<ContainerState> Runtime::ContainerStatus(const Container& c) const {
  return c.State();
}

void Runtime::SetStartFailed(const Container& c, const base::Error& err) const {
  std::shared_ptr<ContainerState> state = c.State();
  std::lock_guard lock(c.opLock());
  // Both times are the same, so a container that failed to start shows a run of zero length.
  state->Started = state->Created;
  state->Finished = state->Created;
  state->Error = err.Message();
}

}  // namespace oci
