#pragma once

// The OCI runtime wrapper: the one place that runs the OCI runtime program
// ("runc" by default) and reads what the per-container monitor program
// "wardrel" leaves behind, and that starts the monitor to create a container
// or to run a command in one.
//
//   std::unique_ptr<oci::Runtime> rt = oci::New(
//       config.Runtime, config.RuntimeUntrustedWorkload, config.DefaultWorkloadTrust,
//       config.Wardrel, config.WardrelEnv.value_or({}), config.CgroupManager,
//       config.ContainerExitsDir, config.LogSizeMax, config.NoPivot);
//   TRY(rt->UpdateStatus(*c));                        // refresh from the runtime
//   if (rt->ContainerStatus(*c)->Status != oci::ContainerStateStopped) {
//     TRY(rt->StopContainer(*c, /*timeout=*/-1));
//   }
//   TRY(rt->DeleteContainer(*c));
//
// Files the monitor leaves: the exit file, ContainerExitsDir joined with the
// container ID, holding the exit code of the container's first process as
// decimal text (no line break; its status-change time is the finish time),
// and "oom" in the bundle directory, whose existence means the kernel
// killed the container for lack of memory. Nothing here writes or removes
// them.
//
// Locking: StartContainer, StopContainer, DeleteContainer, UpdateStatus,
// ContainerStatus and SetStartFailed hold the container's opLock() while
// they run (never call them with it held, nor under the server's state
// lock); CreateContainer and ExecSync take no lock. A Runtime is read-only
// after New() and may be shared by all threads.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/time.h"
#include "oci/container.h"

namespace oci {

// Run states the runtime reports.
inline constexpr char ContainerStateCreated[] = "created";
inline constexpr char ContainerStateRunning[] = "running";
inline constexpr char ContainerStateStopped[] = "stopped";

// The monitor's reply to a creation, on the descriptor "_OCI_SYNCPIPE"
// names: the process ID of the container's first process, -1 with an
// optional "message" when the creation failed.
struct syncInfo {
  int Pid = 0;
  std::string Message;
};
base::Result<> ReadJson(const base::Json& v, syncInfo* out);

// The monitor's reply to an execution: the command's exit code, -1 with an
// optional "message" when it could not be run.
struct exitCodeInfo {
  int32_t ExitCode = 0;
  std::string Message;
};
base::Result<> ReadJson(const base::Json& v, exitCodeInfo* out);

// The result of a successful ExecSync().
struct ExecSyncResponse {
  std::string Stdout;
  std::string Stderr;
  int32_t ExitCode = 0;
};

// The detail of a failed ExecSync(), found with `error.As<ExecSyncError>()`:
// what the monitor wrote to its standard output and error so far, its exit
// status (-1 unless it is known) and the cause. The error's text is
// "command error: CAUSE, stdout: STDOUT, stderr: STDERR, exit code N".
struct ExecSyncError {
  std::string Stdout;
  std::string Stderr;
  int32_t ExitCode = -1;
  base::Error Err;
};

// How UpdateStatus() waits for a stopped container's exit file: up to
// `steps` probes, the first at once, then after waits of `initial`, and
// each following wait `factor` times the one before (500, 600, 720, 864 and
// 1036.8 ms by default, about 3.7 s in all). `sleep` does the waiting; null
// sleeps the calling thread. Tests record or shorten the waits.
struct ExitFileBackoff {
  base::Duration initial = 500 * base::kMillisecond;
  double factor = 1.2;
  int steps = 6;
  std::function<void(base::Duration)> sleep;
};

class Runtime {
 public:
  // Use New().
  Runtime(std::string trustedPath, std::string untrustedPath, std::string trustLevel,
          std::string wardrelPath, std::vector<std::string> wardrelEnv,
          std::string cgroupManager, std::string containerExitsDir, int64_t logSizeMax,
          bool noPivot);

  // The last element of the trusted runtime's path ("runc").
  const std::string& Name() const { return name_; }

  // The runtime program for the container: the untrusted runtime for a
  // container that is not privileged and either untrusted itself or under
  // a default trust other than "trusted", when one is configured; the
  // trusted runtime otherwise. An untrusted but privileged container gets
  // the trusted runtime after the warning "Running an untrusted but
  // privileged container".
  std::string Path(const Container& c) const;

  // The trusted runtime's version: the text behind the last space of the
  // first line of "RUNTIME -v" ("1.1.5" of "runc version 1.1.5"). Fails
  // with utils::ExecCmd's error.
  base::Result<std::string> Version() const;

  // "RUNTIME start ID" with this process's standard streams; sets
  // `Started` to now on success. Fails with the command's error
  // ("`PATH start ID` failed: exit status 1").
  base::Result<> StartContainer(const Container& c) const;

  // Stops the container's first process (the state's `Pid`): when it is
  // already gone, only sets `Finished` to now and runs no command. Else runs
  // "RUNTIME kill ID SIGNAL" with the stop signal (GetStopSignal(); the
  // real-time names as their numbers, "37" for "RTMIN+3", which the runtime
  // takes where it refuses the name), and probes the process every 100 ms:
  // when it ends within `timeout` seconds (-1: 10 seconds; 0: none) the
  // call succeeds and leaves the state as it was; otherwise SIGKILL goes to
  // the process directly and `Finished` is set to now. The process is held
  // by a pidfd from the first probe on, so that a reused PID is never
  // signalled (plain PIDs on kernels without pidfds).
  // Fails with "failed to stop container ID, CAUSE" when the kill command
  // fails, "failed to kill process: CAUSE" when SIGKILL cannot be sent
  // (a process gone by then is no error), and
  // "container ID has no process to stop" when the state's Pid is 0 or less
  // (nothing is signalled then). Holds opLock() for the whole wait.
  base::Result<> StopContainer(const Container& c, int64_t timeout) const;

  // "RUNTIME delete --force ID", output captured; its error is returned.
  base::Result<> DeleteContainer(const Container& c) const;

  // Refreshes the state record from "RUNTIME state ID" (standard output and
  // standard error read together, as one JSON object whose keys overwrite
  // their fields):
  //   - the runtime ran and exited non-zero (it does not know the
  //     container): `Status` "stopped", `ExitCode` 255, `Finished` now;
  //     success;
  //   - the runtime could not be run or died by a signal: the error, state
  //     unchanged;
  //   - output that does not decode: "failed to decode container status
  //     for ID: CAUSE";
  //   - status "stopped": the exit file is awaited (ExitFileBackoff). Found:
  //     `Finished` becomes its change time and `ExitCode` its number
  //     ("failed to read exit file: CAUSE", "status code conversion failed:
  //     strconv.Atoi: parsing \"137\\n\": invalid syntax" otherwise, with
  //     `Finished` already set); not found: the warning "failed to find
  //     container exit file: timed out waiting for the condition" is logged,
  //     `ExitCode` becomes -1 and `Finished` stays. Then "oom" in the bundle
  //     sets `OOMKilled` (a missing file never clears it).
  // Holds opLock() for the whole run, up to about 3.7 s of probing.
  base::Result<> UpdateStatus(const Container& c) const;

  // The container's state record, read under opLock() (the shared record,
  // not a copy).
  std::shared_ptr<ContainerState> ContainerStatus(const Container& c) const;

  // Marks a start that failed: `Started` and `Finished` become the
  // container's `Created` time and `Error` the error's text.
  void SetStartFailed(const Container& c, const base::Error& err) const;

  // Always true.
  base::Result<bool> RuntimeReady() const { return true; }
  base::Result<bool> NetworkReady() const { return true; }

  // Creates the container through the monitor and leaves the monitor
  // running. The monitor runs in the bundle directory, in a process group
  // of its own, with this process's standard streams (standard error
  // discarded for a container with a terminal), descriptor 3 and 4 the
  // monitor's ends of two fresh socket pairs, and the environment
  // wardrelEnv then "_OCI_SYNCPIPE=3" and "_OCI_STARTPIPE=4". Its
  // arguments: ["-s"] "-c" ID "-u" ID "-r" RUNTIME "-b" BUNDLE "-p"
  // BUNDLE/pidfile "-l" LOGPATH "--exit-dir" DIR ["--log-size-max" N]
  // ["--no-pivot"] ["-t" | "-i"]. Before it is told to go on (one zero
  // byte on the start pair) it is put into `cgroup_parent`: with the
  // "systemd" manager as the scope "ostrel-wardrel-ID.scope" of that slice,
  // otherwise as the cgroup CGROUP_PARENT/ostrel-wardrel-ID of every cgroup-
  // v1 hierarchy (a failure there is only logged as a warning). Then waits
  // for the monitor's first process and for its syncInfo reply, at most 10
  // seconds. Fails with "error creating socket pair: CAUSE", the start or
  // wait error, "create container timeout", "error reading container
  // (probably exited) json message: CAUSE", "container create failed: MSG"
  // or "container create failed". The state record is not changed.
  base::Result<> CreateContainer(const Container& c, const std::string& cgroup_parent) const;

  // Runs `command` in the container through the monitor and waits for it;
  // `timeout` seconds (0 or less: none) is handed to the monitor. The
  // monitor gets "-c" ID "-r" RUNTIME "-p" PIDFILE "-e" ["-t"] ["-T" N]
  // "-l" LOG "--exec-process-spec" SPEC, its standard output and error
  // captured, the write end of a pipe as descriptor 3 and the environment
  // wardrelEnv then "_OCI_SYNCPIPE=3". SPEC is an OCI process record (user
  // 0:0, the command, wardrelEnv, cwd "/"), mode 0644; PIDFILE ("pidfile*"),
  // LOG ("ostrel-log-ID*") and SPEC ("exec-process*") are temporary files
  // that are gone when it returns. The command's output comes from LOG,
  // split by stream. Every failure is an error with an ExecSyncError
  // detail.
  base::Result<ExecSyncResponse> ExecSync(const Container& c,
                                          const std::vector<std::string>& command,
                                          int64_t timeout) const;

  // Replaces the exit-file back-off of UpdateStatus(); call before sharing.
  void SetExitFileBackoff(ExitFileBackoff b) { backoff_ = std::move(b); }

  const std::string& WardrelPath() const { return wardrelPath_; }
  const std::vector<std::string>& WardrelEnv() const { return wardrelEnv_; }
  const std::string& CgroupManager() const { return cgroupManager_; }
  const std::string& ContainerExitsDir() const { return containerExitsDir_; }

 private:
  std::string name_;
  std::string trustedPath_;
  std::string untrustedPath_;
  std::string trustLevel_;
  std::string wardrelPath_;
  std::vector<std::string> wardrelEnv_;
  std::string cgroupManager_;
  std::string containerExitsDir_;
  int64_t logSizeMax_;
  bool noPivot_;
  ExitFileBackoff backoff_;
};

// Builds the wrapper from, in this order: the trusted runtime's path
// (configuration key "runtime"), the untrusted runtime's path (empty for
// none), the default workload trust, the monitor's path, its environment
// ("NAME=value" entries), the cgroup manager ("systemd" or anything else for
// plain cgroup directories), the exit-file directory, the log size limit
// (handed to the monitor when not negative) and the no-pivot flag. Never
// fails.
std::unique_ptr<Runtime> New(std::string trustedPath, std::string untrustedPath,
                             std::string trustLevel, std::string wardrelPath,
                             std::vector<std::string> wardrelEnv, std::string cgroupManager,
                             std::string containerExitsDir, int64_t logSizeMax, bool noPivot);

// The argument the kill command gets for a stop signal name of the
// signal table: the name itself, or the number for a real-time name
// ("RTMIN", "RTMIN+n", "RTMAX-n", "RTMAX").
std::string KillSignalArgument(std::string_view name);

}  // namespace oci
