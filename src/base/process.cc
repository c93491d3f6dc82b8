#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

#include <fmt/format.h>

extern char** environ;

namespace base {
namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// Everything the child needs, prepared before fork so that the child
// allocates nothing.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;  // null: inherit
  const char* dir;    // null: stay
  const int* sources;  // descriptor for each target 0..n-1; -1 leaves it
  int n;
  int report;  // write end of the exec-failure pipe
  int death_signal;
  pid_t parent;
  bool new_group;
};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ChildMain(const ChildPlan& p, int* moved) {
  int err = 0;
  // The program ignores SIGPIPE; the tools it runs must not inherit that.
  // Caught signals go back to the default before any is let through.
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction cur;
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler != SIG_DFL && cur.sa_handler != SIG_IGN) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) goto fail;
    // The parent may have gone before the signal was armed.
    if (::getppid() != p.parent) ::kill(::getpid(), p.death_signal);
  }
  if (p.new_group && ::setpgid(0, 0) != 0) goto fail;

  // Lift every source and the report pipe above the target range first, so
  // that placing one descriptor can never overwrite another's source.
  {
    int report = ::fcntl(p.report, F_DUPFD_CLOEXEC, p.n);
    if (report < 0) goto fail;
    for (int i = 0; i < p.n; ++i) {
      moved[i] = -1;
      if (p.sources[i] < 0) continue;
      moved[i] = ::fcntl(p.sources[i], F_DUPFD_CLOEXEC, p.n);
      if (moved[i] < 0) goto fail_report;
    }
    for (int i = 0; i < p.n; ++i) {
      if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) goto fail_report;  // dup2 clears CLOEXEC
    }
    // Descriptors some library opened without O_CLOEXEC must not leak.
    ::syscall(SYS_close_range, static_cast<unsigned>(p.n), ~0U, CLOSE_RANGE_CLOEXEC);
    if (p.dir != nullptr && ::chdir(p.dir) != 0) goto fail_report;
    if (p.envp != nullptr) {
      ::execve(p.path, p.argv, p.envp);
    } else {
      ::execve(p.path, p.argv, environ);
    }
  fail_report:
    err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
fail:
  err = errno;
  (void)!::write(p.report, &err, sizeof err);
  ::_exit(127);
}

std::string SignalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string s = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  if (WIFSTOPPED(status)) return "stop signal: " + SignalName(WSTOPSIG(status));
  return fmt::format("wait status {}", status);
}

Result<ChildProcess> ChildProcess::Start(const ProcessOptions& opts) {
  if (opts.path.empty()) return Error::New("exec: no command");
  std::vector<std::string> args = opts.args.empty() ? std::vector<std::string>{opts.path} : opts.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (opts.env) {
    env_copy = *opts.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  // Descriptors made here for the child; closed in the parent once it runs.
  std::vector<Fd> child_ends;
  ChildProcess proc;
  Fd null_fd;
  std::vector<int> sources(3 + opts.extra_fds.size(), -1);
  const Stdio* stdio[3] = {&opts.in, &opts.out, &opts.err};
  Fd* parent_end[3] = {&proc.stdin_, &proc.stdout_, &proc.stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (stdio[i]->kind) {
      case Stdio::Kind::kInherit: break;
      case Stdio::Kind::kFd: sources[i] = stdio[i]->fd; break;
      case Stdio::Kind::kNull:
        if (!null_fd) null_fd = TRY(Open("/dev/null", O_RDWR));
        sources[i] = null_fd.get();
        break;
      case Stdio::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno("pipe");
        int child = i == 0 ? p[0] : p[1];
        parent_end[i]->Reset(i == 0 ? p[1] : p[0]);
        child_ends.emplace_back(child);
        sources[i] = child;
        break;
      }
    }
  }
  for (size_t i = 0; i < opts.extra_fds.size(); ++i) sources[3 + i] = opts.extra_fds[i];
  // A missing descriptor would silently leave the child's slot as inherited.
  for (size_t i = 0; i < sources.size(); ++i) {
    bool given = i >= 3 || stdio[i]->kind == Stdio::Kind::kFd;
    if (given && sources[i] < 0) {
      return Error::Format("Internal error: no descriptor given for child descriptor {}", i);
    }
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::FromErrno("pipe");
  std::vector<int> moved(sources.size());
  ChildPlan plan{
      .path = opts.path.c_str(),
      .argv = argv.data(),
      .envp = opts.env ? envp.data() : nullptr,
      .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
      .sources = sources.data(),
      .n = static_cast<int>(sources.size()),
      .report = report[1],
      .death_signal = opts.parent_death_signal,
      .parent = ::getpid(),
      .new_group = opts.new_process_group,
  };
  // vfork: the child shares the parent's memory until it execs, so no page
  // table is copied and concurrent starts from many threads do not queue on
  // the address space. Signals stay blocked until the child has put every
  // handler back to the default, so that no handler of the parent runs on
  // the shared memory.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) ChildMain(plan, moved.data());
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  child_ends.clear();
  if (pid < 0) {
    ::close(report[0]);
    return Error::Errno(fork_errno, "fork/exec " + opts.path);
  }
  proc.pid_ = pid;
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    proc.Reap();
    return Error::Errno(child_errno, "fork/exec " + opts.path);
  }
  return proc;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      waited_(o.waited_),
      exit_code_(o.exit_code_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Reap();
    }
    pid_ = std::exchange(o.pid_, -1);
    waited_ = o.waited_;
    exit_code_ = o.exit_code_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    Reap();
  }
}

void ChildProcess::Reap() {
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
}

Result<> ChildProcess::Wait() {
  if (pid_ <= 0) return Error::New("exec: not started");
  if (waited_) return Error::New("exec: Wait was already called");
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno != EINTR) return Error::FromErrno("wait");
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return Ok();
  }
  ExitError detail{.exit_code = exit_code_, .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
  return Error::WithDetail(std::move(detail), WaitStatusText(status));
}

Result<> ChildProcess::Signal(int sig) {
  if (pid_ <= 0) return Error::New("exec: not started");
  if (waited_) return Error::New("os: process already finished");
  if (::kill(pid_, sig) != 0) return Error::FromErrno("kill");
  return Ok();
}

Result<RunOutput> Run(ProcessOptions opts, std::string_view input) {
  opts.out = Stdio::Pipe();
  opts.err = Stdio::Pipe();
  if (!input.empty()) opts.in = Stdio::Pipe();
  ChildProcess child = TRY(ChildProcess::Start(opts));
  RunOutput res;
  if (child.stdin_pipe()) ::fcntl(child.stdin_pipe().get(), F_SETFL, O_NONBLOCK);
  Fd* fds[3] = {&child.stdin_pipe(), &child.stdout_pipe(), &child.stderr_pipe()};
  std::string* sinks[3] = {nullptr, &res.out, &res.err};
  char buf[65536];
  std::optional<Error> io_error;
  while (*fds[0] || *fds[1] || *fds[2]) {
    struct pollfd p[3];
    int slot[3];
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      if (!*fds[i]) continue;
      p[n] = {.fd = fds[i]->get(), .events = static_cast<short>(i == 0 ? POLLOUT : POLLIN)};
      slot[n++] = i;
    }
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      io_error = Error::FromErrno("poll");
      break;
    }
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = slot[k];
      if (i == 0) {
        ssize_t w = ::write(fds[0]->get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading its input early is not an error of ours.
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) fds[0]->Reset();
        continue;
      }
      ssize_t r = ::read(fds[i]->get(), buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        fds[i]->Reset();
      }
    }
  }
  if (io_error) return *io_error;  // the destructor kills and reaps the child
  auto waited = child.Wait();
  if (!waited) {
    const ExitError* how = waited.error().As<ExitError>();
    if (how == nullptr) return waited.error();
    ExitError detail = *how;
    detail.stdout_text = res.out;
    detail.stderr_text = res.err;
    return waited.error().Annotate(std::move(detail));
  }
  return res;
}

Result<std::string> RunCombined(ProcessOptions opts) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::FromErrno("pipe");
  Fd read_end(p[0]), write_end(p[1]);
  opts.out = Stdio::FromFd(write_end.get());
  opts.err = Stdio::FromFd(write_end.get());
  ChildProcess child = TRY(ChildProcess::Start(opts));
  write_end.Reset();
  auto text = ReadAll(read_end.get());
  if (!text) return text.error();  // the destructor kills and reaps the child
  auto waited = child.Wait();
  if (!waited) {
    const ExitError* how = waited.error().As<ExitError>();
    if (how == nullptr) return waited.error();
    ExitError detail = *how;
    detail.stdout_text = *text;
    return waited.error().Annotate(std::move(detail));
  }
  return std::move(*text);
}

}  // namespace base
