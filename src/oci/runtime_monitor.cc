// Creation and execution through the monitor program.

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "oci/internal/cgroupfs.h"
#include "oci/internal/monitor_io.h"
#include "oci/runtime.h"
#include "utils/systemd.h"

namespace oci {
namespace {

// The limit covers the wait for the reply alone; it is counted from the return of monitor.Wait().
constexpr auto kCreateTimeout = std::chrono::seconds(10);
constexpr char kWardrelUnitPrefix[] = "ostrel-wardrel";

// Each end closes with its Fd, so an early return from the creation leaks neither.
struct SocketPair {
  base::Fd ours, theirs;
};

base::Result<SocketPair> MakeSocketPair() {
  int fds[2];
  // Close-on-exec keeps `ours` out of the monitor, which is meant to get only the ends listed in
  // `extra_fds`.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Error::FromErrno("socketpair");
  }
  return SocketPair{base::Fd(fds[0]), base::Fd(fds[1])};
}

std::string ArgsField(const std::vector<std::string>& args) {
  return fmt::format("[{}]", fmt::join(args, " "));
}

// Puts the monitor into its sandbox's cgroup; failures are only logged.
// Returns the cgroup to delete when the creation returns, if one was made.
std::optional<internal::V1Cgroup> PlaceMonitor(const std::string& manager,
                                               const std::string& cgroup_parent,
                                               const std::string& id, pid_t pid) {
  // The scope is handled by systemd, so there is nothing for the caller to delete and nullopt is
  // returned even on success.
  if (manager == "systemd") {
    std::string unit = fmt::format("{}-{}.scope", kWardrelUnitPrefix, id);
    base::log::Infof("Running wardrel under slice {} and unitName {}", cgroup_parent, unit);
    if (auto r = utils::RunUnderSystemdScope(pid, cgroup_parent, unit); !r) {
      base::log::Warnf("Failed to add wardrel to systemd sandbox cgroup: {}", r.error().Message());
    }
    return std::nullopt;
  }
  // A parent of "/pods/p1" and an ID of "abc" give "/pods/p1/ostrel-wardrel-abc".
  std::string path = cgroup_parent + "/" + kWardrelUnitPrefix + "-" + id;
  auto cg = internal::V1Cgroup::New(path);
  if (!cg) {
    base::log::Warnf("Failed to add wardrel to cgroupfs sandbox cgroup: {}", cg.error().Message());
    return std::nullopt;
  }
  // When adding the process fails, the cgroup object is still returned, so that the caller's guard
  // can delete what was made.
  if (auto r = cg->Add(pid); !r) {
    base::log::Warnf("Failed to add wardrel to cgroupfs sandbox cgroup: {}", r.error().Message());
  }
  return std::move(*cg);
}

base::Error ExecFailure(std::string out, std::string err, int32_t exit_code, base::Error cause) {
  // The text is built before the strings and the cause are moved into the detail; after the moves
  // they could no longer be relied on.
  std::string text = fmt::format("command error: {}, stdout: {}, stderr: {}, exit code {}",
                                 cause.Message(), out, err, exit_code);
  return base::Error::WithDetail(
      ExecSyncError{.Stdout = std::move(out), .Stderr = std::move(err), .ExitCode = exit_code,
                    .Err = std::move(cause)},
      std::move(text));
}

// For failures with no monitor output to report: both streams are empty and the exit code is -1,
// meaning unknown.
base::Error ExecFailure(base::Error cause) { return ExecFailure({}, {}, -1, std::move(cause)); }

}  // namespace

// The order of steps is a handshake: start the monitor, close our copies of its ends, place it in
// its cgroup, send the go-ahead byte, wait for the first process, then read the reply. An error at
// any step returns at once, and the guards and descriptors clean up on this side.
base::Result<> Runtime::CreateContainer(const Container& c, const std::string& cgroup_parent) const {
  auto sync = MakeSocketPair();
  if (!sync) return sync.error().Wrap("error creating socket pair");
  auto start = MakeSocketPair();
  if (!start) return start.error().Wrap("error creating socket pair");

  std::vector<std::string> args;
  if (cgroupManager_ == "systemd") args.push_back("-s");
  std::string runtime = Path(c);
  args.insert(args.end(), {"-c", c.ID(), "-u", c.ID(), "-r", runtime, "-b", c.BundlePath(), "-p",
                           base::JoinPath(c.BundlePath(), "pidfile"), "-l", c.LogPath(),
                           "--exit-dir", containerExitsDir_});
  // A limit of 0 is still handed on; only a negative one leaves the option out.
  if (logSizeMax_ >= 0) args.insert(args.end(), {"--log-size-max", std::to_string(logSizeMax_)});
  if (noPivot_) args.push_back("--no-pivot");
  // A terminal takes precedence: a container with both a terminal and stdin gets "-t" alone.
  if (c.Terminal()) {
    args.push_back("-t");
  } else if (c.Stdin()) {
    args.push_back("-i");
  }
  base::log::Write(base::log::Level::kDebug, fmt::format("running wardrel: {}", wardrelPath_),
                   {{"args", ArgsField(args)}});

  std::vector<std::string> argv = {wardrelPath_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = wardrelEnv_;
  // The numbers must match the order of `extra_fds` below, whose entries become descriptors 3 and
  // 4: the sync end first, the start end second. Swapping one without the other would mix up the
  // two channels.
  env.push_back(fmt::format("_OCI_SYNCPIPE={}", 3));
  env.push_back(fmt::format("_OCI_STARTPIPE={}", 4));
  // What the monitor writes to standard error for a container with a
  // terminal is not wanted; /dev/null takes it without holding us up.
  base::ChildProcess monitor = TRY(base::ChildProcess::Start({
      .path = wardrelPath_,
      .args = std::move(argv),
      .env = std::move(env),
      .in = base::Stdio::Inherit(),
      .out = base::Stdio::Inherit(),
      .err = c.Terminal() ? base::Stdio::Null() : base::Stdio::Inherit(),
      .extra_fds = {sync->theirs.get(), start->theirs.get()},
      .dir = c.BundlePath(),
      .new_process_group = true,
  }));
  // Our copies of the monitor's ends have to go, or the read of the reply could not see end of
  // file when the monitor exits without answering and would last until the time-out.
  sync->theirs.Reset();
  start->theirs.Reset();

  // This happens before the go-ahead byte, while the monitor is held back, because processes it
  // forks later inherit the cgroup it is in at that time.
  std::optional<internal::V1Cgroup> cgroup =
      PlaceMonitor(cgroupManager_, cgroup_parent, c.ID(), monitor.pid());
  // Fails while the monitor is in it, which is the point of it; what is
  // left is the monitor's to keep.
  base::ScopeGuard drop_cgroup([&] {
    if (cgroup) (void)cgroup->Delete();
  });

  // The length is given explicitly, since a string_view made from "\0" alone would be empty and
  // nothing would be sent.
  TRY(base::WriteAll(start->ours.get(), std::string_view("\0", 1)));
  // Only the process started here is waited for. The monitor that stays behind is not this one,
  // and it holds its own copy of the sync end for the reply.
  TRY(monitor.Wait());

  auto reply = internal::ReadOneJson(sync->ours.get(),
                                     std::chrono::steady_clock::now() + kCreateTimeout);
  if (!reply) {
    if (reply.error().Is(internal::ErrReadTimedOut)) {
      return base::Error::New("create container timeout");
    }
    return reply.error().Wrap("error reading container (probably exited) json message");
  }
  syncInfo info;
  // Bad JSON and JSON that does not fit syncInfo get the same wrapping, so a caller sees one kind
  // of error for an unusable reply.
  if (auto r = base::ReadJsonValue(*reply, &info); !r) {
    return r.error().Wrap("error reading container (probably exited) json message");
  }
  base::log::Debugf("Received container pid: {}", info.Pid);
  if (info.Pid == -1) {
    if (!info.Message.empty()) {
      base::log::Debugf("Container creation error: {}", info.Message);
      return base::Error::Format("container create failed: {}", info.Message);
    }
    base::log::Debugf("Container creation failed");
    return base::Error::New("container create failed");
  }
  return base::Ok();
}

// The results travel by three routes: the exit code through the pipe, the command's output through
// the log file, and the monitor's own output through base::Run, which is used only to describe
// failures. The temporary files are owned by locals, so all reading must be done before the
// return.
base::Result<ExecSyncResponse> Runtime::ExecSync(const Container& c,
                                                 const std::vector<std::string>& command,
                                                 int64_t timeout) const {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return ExecFailure(base::Error::FromErrno("pipe"));
  base::Fd reply_read(p[0]), reply_write(p[1]);

  auto pidfile = base::TempFile::Make({}, "pidfile");
  if (!pidfile) return ExecFailure(pidfile.error());
  // Only the unique name is needed, so the descriptor is closed at once.
  pidfile->file().Reset();
  // The runtime writes the file anew under the same name; removed by name.
  base::ScopeGuard remove_pidfile([path = pidfile->path()] {
    // A missing file is no cause for a warning: the runtime may have removed or never rewritten
    // it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      base::log::Warnf("could not remove temporary PID file {}", path);
    }
  });

  auto log = base::TempFile::Make({}, "ostrel-log-" + c.ID());
  if (!log) return ExecFailure(log.error());
  auto spec_file = base::TempFile::Make({}, "exec-process");
  if (!spec_file) return ExecFailure(spec_file.error());
  auto spec = internal::ExecProcessSpec(command, wardrelEnv_);
  if (!spec) return ExecFailure(spec.error());
  // Temporary files are usually created readable by their owner alone; this lets other users read
  // the record, whatever the umask.
  if (::fchmod(spec_file->fd(), 0644) != 0) {
    return ExecFailure(base::Error::FromErrno("chmod " + spec_file->path()));
  }
  if (auto w = base::WriteAll(spec_file->fd(), *spec); !w) return ExecFailure(w.error());
  // The file is closed before the monitor starts, and the result is checked, so that a late write
  // error is reported here and not met by the monitor as a damaged record.
  if (auto cl = spec_file->file().Close(); !cl) return ExecFailure(cl.error());

  std::vector<std::string> argv = {wardrelPath_, "-c", c.ID(), "-r", Path(c),
                                   "-p", pidfile->path(), "-e"};
  if (c.Terminal()) argv.push_back("-t");
  if (timeout > 0) argv.insert(argv.end(), {"-T", std::to_string(timeout)});
  argv.insert(argv.end(), {"-l", log->path(), "--exec-process-spec", spec_file->path()});
  std::vector<std::string> env = wardrelEnv_;
  env.push_back(fmt::format("_OCI_SYNCPIPE={}", 3));

  // The write end stays open here until the monitor has ended; the reply
  // is small enough for the pipe, and is read after that.
  auto ran = base::Run({
      .path = wardrelPath_,
      .args = std::move(argv),
      .env = std::move(env),
      .extra_fds = {reply_write.get()},
  });
  // With the last write end on this side closed, a monitor that sent nothing yields end of file,
  // where the read below would otherwise block; it is given no deadline.
  reply_write.Reset();
  std::string out, err;
  if (!ran) {
    const base::ExitError* how = ran.error().As<base::ExitError>();
    // Without an ExitError there is no output or status to pass on, so the short form is used;
    // otherwise the monitor's own output and status go into the detail.
    if (how == nullptr) return ExecFailure(ran.error());
    return ExecFailure(how->stdout_text, how->stderr_text, how->exit_code, ran.error());
  }
  out = std::move(ran->out);
  err = std::move(ran->err);

  exitCodeInfo info;
  auto reply = internal::ReadOneJson(reply_read.get());
  if (reply) {
    // A reply that parses but does not decode is turned into a failed `reply`, so that both cases
    // leave through the one check below.
    if (auto r = base::ReadJsonValue(*reply, &info); !r) reply = r.error();
  }
  if (!reply) return ExecFailure(std::move(out), std::move(err), -1, reply.error());
  base::log::Infof("Received container exit code: {}, message: {}", info.ExitCode, info.Message);
  // Only -1 counts as a failure to run the command. A command that ran and exited with 3 gives a
  // successful response whose ExitCode is 3.
  if (info.ExitCode == -1) {
    return ExecFailure(std::move(out), std::move(err), -1, base::Error::New(info.Message));
  }

  // The log is read only after base::Run has returned.
  auto text = base::ReadFile(log->path());
  if (!text) return ExecFailure(std::move(out), std::move(err), -1, text.error());
  ExecSyncResponse resp{.ExitCode = info.ExitCode};
  internal::SplitExecLog(*text, &resp.Stdout, &resp.Stderr);
  return resp;
}

}  // namespace oci
