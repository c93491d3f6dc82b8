#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "cmd/molvar/commands.h"
#include "cmd/molvar/common.h"
#include "cmd/molvar/terminal.h"
#include "storage/pkg/archive/archive.h"

namespace cmd::molvar {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void RecordSignal(int sig) { g_interrupted = sig; }

// While an export runs, SIGINT and SIGTERM only stop the copy, so that the
// container's layer is unmounted before the process ends the way the signal
// asks. Writes are not restarted after the signal, so a copy blocked on a
// full pipe returns too.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa = {};
    sa.sa_handler = RecordSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  ~InterruptGuard() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Ends the process as the recorded signal would have, if there was one.
  static void Reraise() {
    int sig = g_interrupted;
    if (sig == 0) return;
    shutdownStores();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }

 private:
  struct sigaction old_int_ = {}, old_term_ = {};
};

// The signals reach only the thread that copies: tasks started meanwhile
// (the tar writer) inherit a mask that blocks them.
class BlockInterrupts {
 public:
  BlockInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockInterrupts() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockInterrupts(const BlockInterrupts&) = delete;
  BlockInterrupts& operator=(const BlockInterrupts&) = delete;

 private:
  sigset_t old_;
};

base::Error Interrupted() {
  return base::Error::Format("interrupted by signal {}", static_cast<int>(g_interrupted));
}

// Copies the stream into `fd` until its end, an error or a signal.
base::Result<> CopyTo(int fd, base::io::Reader& src) {
  std::vector<char> buf(1 << 20);
  while (true) {
    if (g_interrupted != 0) return Interrupted();
    size_t n = TRY(src.Read(buf));
    if (n == 0) return {};
    std::string_view data(buf.data(), n);
    while (!data.empty()) {
      // A signal during a write that moved some bytes returns their count.
      if (g_interrupted != 0) return Interrupted();
      ssize_t w = ::write(fd, data.data(), data.size());
      if (w < 0) {
        if (errno == EINTR) {
          if (g_interrupted != 0) return Interrupted();
          continue;
        }
        return base::Error::FromErrno("write");
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
  }
}

// Whether `path` names the file that standard output writes to.
bool IsStandardOutput(const std::string& path) {
  if (path == "/dev/stdout") return true;
  struct stat a, b;
  return ::stat(path.c_str(), &a) == 0 && ::fstat(STDOUT_FILENO, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<> exportContainer(storage::Store& store, const std::string& output,
                               const std::string& container) {
  std::string mount_point = TRY_WRAP(store.Mount(container, ""), "error finding container {}",
                                     base::Quote(container));
  auto unmount = base::ScopeGuard([&] {
    auto r = store.Unmount(container);
    if (r.ok()) return;
    // Behind an archive on standard output the message would corrupt it.
    int fd = IsStandardOutput(output) ? STDERR_FILENO : STDOUT_FILENO;
    (void)base::WriteAll(fd, fmt::format("error unmounting container {}: {}\n",
                                         base::Quote(container), r.error().Message()));
  });
  std::unique_ptr<base::io::ReadCloser> tar;
  {
    BlockInterrupts blocked;
    tar = TRY_WRAP(storage::pkg::archive::Tar(mount_point, storage::pkg::archive::Uncompressed),
                   "error reading container directory {}", base::Quote(container));
  }
  auto close_tar = base::ScopeGuard([&] { (void)tar->Close(); });
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return base::Error::FromErrno("open " + output).Wrapf("error creating file {}",
                                                         base::Quote(output));
  }
  base::Fd file(fd);
  return CopyTo(file.get(), *tar);
}

namespace {

base::Result<> exportCmd(cli::Context& c) {
  const auto& args = c.Args();
  if (args.empty()) return base::Error::New("container id must be specified");
  if (args.size() > 1) return base::Error::New("too many arguments given, need 1 at most.");
  libmolvar::Config config = TRY_WRAP(getConfig(c), "could not get config");
  auto store = TRY(getStore(config));
  std::string output = c.String("output");
  if (output == "/dev/stdout" && IsTerminal(STDOUT_FILENO)) {
    return base::Error::New("refusing to export to terminal. Use -o flag or redirect");
  }
  base::Result<> r;
  {
    InterruptGuard guard;
    r = exportContainer(*store, output, args[0]);
  }
  InterruptGuard::Reraise();
  return r;
}

}  // namespace

cli::Command ExportCommand() {
  return {
      .name = "export",
      .usage = "Export container's filesystem contents as a tar archive",
      .args_usage = "CONTAINER",
      .description = "Exports container's filesystem contents as a tar archive and saves it on "
                     "the local machine.",
      .flags = {{.name = "output",
                 .aliases = {"o"},
                 .usage = "Write to a file, default is STDOUT",
                 .value = "/dev/stdout"}},
      .action = exportCmd,
  };
}

}  // namespace cmd::molvar
