#include "storage/pkg/reexec/reexec.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "base/quote.h"

extern char** environ;

namespace storage::pkg::reexec {

namespace {

std::map<std::string, EntryPoint, std::less<>>& Registry() {
  static auto* registry = new std::map<std::string, EntryPoint, std::less<>>();
  return *registry;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(name[0]));
    return "signal: " + name;
  }
  return fmt::format("wait status {}", status);
}

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

// Only async-signal-safe calls from here to exec: the parent may have other
// threads holding locks that the copy of them in the child never releases.
[[noreturn]] void ExecChild(pid_t parent, const std::vector<int>& fds, char* const* argv,
                            char* const* envp, int report_fd) {
  auto fail = [report_fd](int err) { ReportAndExit(report_fd, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The parent may have gone before the signal was armed.
  if (::getppid() != parent) ::_exit(1);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Lift every source above the target range first, so that dup2 never
  // overwrites a source that a later target still needs.
  int n = static_cast<int>(fds.size());
  int lifted[64];
  for (int i = 0; i < n; ++i) {
    lifted[i] = ::fcntl(fds[i], F_DUPFD_CLOEXEC, n > report_fd ? n : report_fd + 1);
    if (lifted[i] < 0) fail(errno);
  }
  for (int i = 0; i < n; ++i) {
    if (::dup2(lifted[i], i) < 0) fail(errno);
  }
  // Whatever else is open (a descriptor some library opened without
  // O_CLOEXEC) must not cross into the child.
  if (::syscall(SYS_close_range, n, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = n; fd < 65536; ++fd) {
      if (fd != report_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve("/proc/self/exe", argv, envp);
  ReportAndExit(report_fd, errno);
}

}  // namespace

void Register(std::string_view name, EntryPoint fn) {
  auto [it, inserted] = Registry().emplace(std::string(name), fn);
  if (!inserted) {
    std::string text =
        fmt::format("reexec func already registered under name {}", base::Quote(name));
    std::fputs(text.c_str(), stderr);
    std::fputc('\n', stderr);
    std::exit(1);
  }
}

bool Init() {
  auto it = Registry().find(std::string_view(program_invocation_name));
  if (it == Registry().end()) return false;
  it->second();
  return true;
}

std::vector<std::string> Args() {
  std::vector<std::string> args;
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) {
    args.emplace_back(program_invocation_name);
    return args;
  }
  size_t start = 0;
  while (start < cmdline->size()) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    args.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Kill();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Child::~Child() { Kill(); }

void Child::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

base::Result<> Child::Wait() {
  if (pid_ <= 0) return base::Error::New("Internal error: wait for a child that was not started");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return base::Error::FromErrno("wait");
  }
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
  return base::Error::WithDetail(ExitStatus{status}, StatusText(status));
}

base::Result<Child> Start(const Command& cmd) {
  if (cmd.args.empty()) return base::Error::New("Internal error: command without arguments");
  if (cmd.extra_fds.size() > 60) return base::Error::New("too many descriptors for a child");

  // Everything the child needs is built before fork.
  std::vector<std::string> args = cmd.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char* const* env = environ;
  if (cmd.env) {
    env_store = *cmd.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  base::Fd null_fd;
  auto or_null = [&](int fd) -> base::Result<int> {
    if (fd >= 0) return fd;
    if (!null_fd) null_fd = TRY(base::Open("/dev/null", O_RDWR));
    return null_fd.get();
  };
  std::vector<int> fds = {TRY(or_null(cmd.stdin_fd)), TRY(or_null(cmd.stdout_fd)),
                          TRY(or_null(cmd.stderr_fd))};
  fds.insert(fds.end(), cmd.extra_fds.begin(), cmd.extra_fds.end());

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe");
  base::Fd report_r(report[0]), report_w(report[1]);

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno("fork/exec /proc/self/exe");
  if (pid == 0) ExecChild(parent, fds, argv.data(), env, report_w.get());
  report_w.Reset();
  Child child(pid);

  // The report pipe closes at exec; an errno arrives only when exec failed.
  int err = 0;
  ssize_t got;
  while ((got = ::read(report_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == sizeof err) {
    (void)child.Wait();
    return base::Error::Errno(err, "fork/exec /proc/self/exe");
  }
  return child;
}

}  // namespace storage::pkg::reexec
