// A stand-in for the monitor program "wardrel", for tests of the runtime
// wrapper. It speaks the monitor's side of the protocol with the real OCI
// runtime behind it:
//
// Creation (no "-e"): records its arguments, waits for the start byte on
// the descriptor _OCI_STARTPIPE names, forks a child and ends. The child
// leaves the caller's standard streams (so that no pipe of the test stays
// held), becomes a subreaper, runs "RUNTIME create", answers {"pid":N} on
// _OCI_SYNCPIPE ({"pid":-1,"message":...} when the runtime fails), writes
// the container's output to the "-l" log as "TIME STREAM TEXT" lines (the
// time in RFC 3339 with a numeric zone offset), and writes the exit file
// into "--exit-dir" when the container's first process ends.
//
// Execution ("-e"): runs "RUNTIME exec --process SPEC", writes its output
// to the "-l" log the same way and answers {"exit_code":N}.
//
// The environment steers it:
//   WARDREL_STANDIN_DIR   records: "<mode>-argv" (one argument per line,
//                         argument 0 first), "<mode>-env", "<mode>-cwd",
//                         "<mode>-pgrp" ("own" when it leads its process
//                         group), "<mode>-pid" (its own PID), "exec-spec"
//                         (a copy of the process spec), "exec-spec-mode"
//                         (its mode in octal),
//                         "child-<ID>.pid" (the creation child's PID, for
//                         the test to kill); <mode> is "create" or "exec".
//                         Without it nothing is recorded (benchmarks).
//   WARDREL_STANDIN_KNOB  "fail:MSG" answers pid -1 with MSG; "fail" pid -1
//                         without message; "silent" never answers (the
//                         child keeps the descriptor open and sleeps);
//                         "answer:N" answers pid N and then sleeps;
//                         "eof" closes it unanswered; "exit:N" ends the
//                         first process with status N before forking;
//                         "exec-fail:MSG" answers exit code -1 with MSG;
//                         "exec-status:N" writes to its standard output and
//                         error and ends with status N unanswered;
//                         "exec-log" writes a fixed log and answers 0.
//                         The knobs run no runtime.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/json_writer.h"
#include "base/path.h"

extern char** environ;

namespace {

struct Options {
  std::string id, runtime, bundle, pidfile, log, exit_dir, spec;
  bool exec = false, no_pivot = false;
  int timeout = 0;
};

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

void Record(const std::string& name, const std::string& text) {
  std::string dir = Env("WARDREL_STANDIN_DIR");
  if (dir.empty()) return;
  (void)base::WriteFile(base::JoinPath(dir, name), text);
}

void RecordStart(const char* mode, int argc, char** argv) {
  if (Env("WARDREL_STANDIN_DIR").empty()) return;
  std::string args, env;
  for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  char cwd[4096] = "";
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  Record(fmt::format("{}-argv", mode), args);
  Record(fmt::format("{}-env", mode), env);
  Record(fmt::format("{}-cwd", mode), cwd);
  Record(fmt::format("{}-pgrp", mode), ::getpgrp() == ::getpid() ? "own" : "shared");
  Record(fmt::format("{}-pid", mode), std::to_string(::getpid()));
}

int EnvFd(const char* name) {
  std::string v = Env(name);
  return v.empty() ? -1 : std::atoi(v.c_str());
}

void Answer(int fd, const std::string& json) {
  if (fd >= 0) (void)base::WriteAll(fd, json);
}

std::string SyncJson(const char* key, int value, const std::string& message) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field(key, value);
  w.OmitEmpty("message", message);
  w.EndObject();
  return w.Finish().value_or("{}");
}

// "2006-01-02T15:04:05.999999999+07:00" in the local zone.
std::string LogTime() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  ::localtime_r(&ts.tv_sec, &tm);
  char date[64], zone[16];
  ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  ::strftime(zone, sizeof zone, "%z", &tm);
  std::string z = zone;  // +0100
  if (z.size() == 5) z.insert(3, ":");
  return fmt::format("{}.{:09d}{}", date, ts.tv_nsec, z);
}

// Copies two streams into the log, line by line, until both end (or the
// deadline passes, when `deadline_ms` >= 0). Returns false on the deadline.
bool CopyToLog(int out_fd, int err_fd, const std::string& log_path, int deadline_ms) {
  base::Fd log;
  if (auto f = base::Open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600)) log = std::move(*f);
  int fds[2] = {out_fd, err_fd};
  const char* names[2] = {"stdout", "stderr"};
  std::string pending[2];
  auto flush = [&](int i, bool all) {
    size_t nl;
    while ((nl = pending[i].find('\n')) != std::string::npos) {
      std::string line = fmt::format("{} {} {}", LogTime(), names[i], pending[i].substr(0, nl + 1));
      if (log) (void)base::WriteAll(log.get(), line);
      pending[i].erase(0, nl + 1);
    }
    if (all && !pending[i].empty()) {
      std::string line = fmt::format("{} {} {}\n", LogTime(), names[i], pending[i]);
      if (log) (void)base::WriteAll(log.get(), line);
      pending[i].clear();
    }
  };
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (fds[0] >= 0 || fds[1] >= 0) {
    struct pollfd p[2];
    int slot[2], n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = {.fd = fds[i], .events = POLLIN, .revents = 0};
      slot[n++] = i;
    }
    int wait = -1;
    if (deadline_ms >= 0) {
      struct timespec now;
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= deadline_ms) return false;
      wait = static_cast<int>(deadline_ms - spent);
    }
    int r = ::poll(p, static_cast<nfds_t>(n), wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = slot[k];
      char buf[4096];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        pending[i].append(buf, static_cast<size_t>(got));
        flush(i, false);
      } else if (got == 0 || errno != EINTR) {
        flush(i, true);
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  return true;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// Starts the runtime with /dev/null as input and pipes for its output.
Spawned Spawn(const std::vector<std::string>& args) {
  int out[2], err[2];
  Spawned s;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return s;
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  s.pid = pid;
  s.out = out[0];
  s.err = err[0];
  return s;
}

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadRest(int fd) {
  auto r = base::ReadAll(fd);
  return r ? *r : "";
}

// The creation child: runs from the start byte to the container's end.
[[noreturn]] void CreationChild(const Options& o, int sync_fd) {
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  Record(fmt::format("child-{}.pid", o.id), std::to_string(::getpid()));

  std::string knob = Env("WARDREL_STANDIN_KNOB");
  if (knob.starts_with("fail:")) {
    Answer(sync_fd, SyncJson("pid", -1, knob.substr(5)));
    ::_exit(1);
  }
  if (knob == "fail") {
    Answer(sync_fd, SyncJson("pid", -1, ""));
    ::_exit(1);
  }
  if (knob == "eof") ::_exit(1);
  if (knob == "silent") {
    for (;;) ::pause();  // the test kills it
  }
  if (knob.starts_with("answer:")) {
    Answer(sync_fd, SyncJson("pid", std::atoi(knob.c_str() + 7), ""));
    for (;;) ::pause();
  }

  std::vector<std::string> args = {o.runtime, "create", "--bundle", o.bundle, "--pid-file",
                                   o.pidfile};
  if (o.no_pivot) args.push_back("--no-pivot");
  args.push_back(o.id);
  Spawned create = Spawn(args);
  int status = 0;
  while (::waitpid(create.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (status != 0) {
    ::close(create.out);
    Answer(sync_fd, SyncJson("pid", -1, Trimmed(ReadRest(create.err))));
    ::_exit(1);
  }
  auto pid_text = base::ReadFile(o.pidfile);
  pid_t container = pid_text ? static_cast<pid_t>(std::atoi(pid_text->c_str())) : -1;
  Answer(sync_fd, SyncJson("pid", container, ""));
  ::close(sync_fd);

  CopyToLog(create.out, create.err, o.log, -1);
  // The container's first process was the runtime's child; it is ours now.
  int code = 255;
  for (;;) {
    pid_t r = ::waitpid(-1, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == container) {
      code = ExitCodeOf(status);
      break;
    }
  }
  std::string exit_file = base::JoinPath(o.exit_dir, o.id);
  std::string tmp = base::JoinPath(o.exit_dir, "." + o.id + ".tmp");
  if (base::WriteFile(tmp, std::to_string(code))) ::rename(tmp.c_str(), exit_file.c_str());
  ::_exit(0);
}

int Create(const Options& o) {
  int sync_fd = EnvFd("_OCI_SYNCPIPE");
  int start_fd = EnvFd("_OCI_STARTPIPE");
  // Nothing we start may hold the pipes.
  if (sync_fd >= 0) ::fcntl(sync_fd, F_SETFD, FD_CLOEXEC);
  if (start_fd >= 0) ::fcntl(start_fd, F_SETFD, FD_CLOEXEC);
  std::string knob = Env("WARDREL_STANDIN_KNOB");
  char byte;
  ssize_t n;
  while ((n = ::read(start_fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return 2;
  if (knob.starts_with("exit:")) return std::atoi(knob.c_str() + 5);
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(start_fd);
    CreationChild(o, sync_fd);
  }
  return 0;
}

int Exec(const Options& o) {
  int sync_fd = EnvFd("_OCI_SYNCPIPE");
  // Nothing we start may hold the reply pipe.
  if (sync_fd >= 0) ::fcntl(sync_fd, F_SETFD, FD_CLOEXEC);
  if (!Env("WARDREL_STANDIN_DIR").empty()) {
    if (auto spec = base::ReadFile(o.spec)) Record("exec-spec", *spec);
    if (struct stat st; ::stat(o.spec.c_str(), &st) == 0) {
      Record("exec-spec-mode", fmt::format("{:o}", st.st_mode & 07777));
    }
  }
  std::string knob = Env("WARDREL_STANDIN_KNOB");
  if (knob == "eof") return 0;
  if (knob.starts_with("exec-fail:")) {
    Answer(sync_fd, SyncJson("exit_code", -1, knob.substr(10)));
    return 0;
  }
  if (knob.starts_with("exec-status:")) {
    std::fputs("monitor out", stdout);
    std::fputs("monitor err", stderr);
    return std::atoi(knob.c_str() + 12);
  }
  if (knob == "exec-log") {
    (void)base::WriteFile(o.log,
                          "2024-01-02T03:04:05.000000006+00:00 stdout A\n"
                          "no-two-spaces\n"
                          "2024-01-02T03:04:05.000000007+00:00 stdin X\n"
                          "2024-01-02T03:04:05.000000008+00:00 stderr B\n"
                          "2024-01-02T03:04:05.000000009+00:00 stdout C without line break");
    Answer(sync_fd, SyncJson("exit_code", 0, ""));
    return 0;
  }
  Spawned run = Spawn({o.runtime, "exec", "--process", o.spec, "--pid-file", o.pidfile, o.id});
  bool in_time = CopyToLog(run.out, run.err, o.log, o.timeout > 0 ? o.timeout * 1000 : -1);
  if (!in_time) ::kill(run.pid, SIGKILL);
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!in_time) {
    Answer(sync_fd, SyncJson("exit_code", -1, "command timed out"));
  } else {
    Answer(sync_fd, SyncJson("exit_code", ExitCodeOf(status), ""));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-c") o.id = next();
    else if (a == "-u") next();
    else if (a == "-r") o.runtime = next();
    else if (a == "-b") o.bundle = next();
    else if (a == "-p") o.pidfile = next();
    else if (a == "-l") o.log = next();
    else if (a == "--exit-dir") o.exit_dir = next();
    else if (a == "--log-size-max") next();
    else if (a == "--exec-process-spec") o.spec = next();
    else if (a == "-T") o.timeout = std::atoi(next().c_str());
    else if (a == "-e") o.exec = true;
    else if (a == "--no-pivot") o.no_pivot = true;
  }
  RecordStart(o.exec ? "exec" : "create", argc, argv);
  return o.exec ? Exec(o) : Create(o);
}
