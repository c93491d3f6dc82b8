/*
 * Runs a Docker engine for tests on one fixed socket, which only one process at a time can use.
 * Start takes a file lock, makes sure nobody answers on the socket, launches dockerd with its data
 * in a temporary directory and polls until it answers. Docker and ImportImage then run the client
 * against it. Stop undoes this in order: the daemon, its containerd, the socket, mounts, the
 * directory and finally the lock, which lets the next waiting process in.
 */
#include "testing/docker_engine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/io.h"
#include "base/path.h"
#include "storage/pkg/tar/tar.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// How long a test waits for another test process to finish with the
// engine before it skips.
constexpr auto kLockWait = std::chrono::minutes(3);
constexpr auto kStartWait = std::chrono::seconds(60);
// Applies to each wait separately. Stop waits for dockerd, for containerd, and once more for
// containerd after killing it, so these can add up to 90 seconds.
constexpr auto kStopWait = std::chrono::seconds(30);

constexpr char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// The typed detail lets a caller tell an engine that cannot be used here, a reason to skip, from a
// real failure.
base::Error Unavailable(std::string reason) {
  return base::Error::WithDetail(DockerEngineUnavailable{reason}, reason);
}

// A connection to the engine's socket, or an invalid Fd.
base::Fd Connect() {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is not written, so the path stays terminated.
  std::strncpy(addr.sun_path, DockerEngine::kSocketPath, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Whether the engine answers "/_ping" with 200.
bool Pings() {
  base::Fd fd = Connect();
  if (!fd) return false;
  // An engine that accepts the connection but stays silent would otherwise block the polling loop
  // past its deadline. A timed-out read counts as no answer.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  static constexpr std::string_view kRequest =
      "GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n";
  if (!base::WriteAll(fd.get(), kRequest).ok()) return false;
  char buf[64];
  size_t got = 0;
  // "HTTP/1.1 200" is 12 bytes long and may arrive in pieces, for example 5 and then 7. As reading
  // stops at 12, the buffer has room each time.
  while (got < 12) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf, got).starts_with("HTTP/1.1 200");
}

// Whether a process is gone or has ended and waits to be reaped.
bool Gone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return true;
  // The process name stands in parentheses and may itself contain spaces or ')', so the state is
  // found from the last one: in "812 (dockerd) Z 1" it is two characters further on.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

// Polls /proc rather than waiting on a child, so it works for containerd as well and does not reap
// dockerd.
bool WaitGone(pid_t pid, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  while (!Gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Mount points at or below `dir`, deepest first.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::vector<std::string> out;
  auto info = base::ReadFile("/proc/self/mountinfo");
  if (!info.ok()) return out;
  size_t pos = 0;
  while (pos < info->size()) {
    size_t end = info->find('\n', pos);
    if (end == std::string::npos) end = info->size();
    std::string_view line(info->data() + pos, end - pos);
    pos = end + 1;
    // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...
    size_t f = 0;
    // Four steps lead to the space before the fifth field. In "36 25 0:32 / /tmp/x rw" they stop
    // at 2, 5, 10 and 12, and the mount point starts at 13.
    for (int i = 0; i < 4 && f != std::string_view::npos; ++i) f = line.find(' ', f + 1);
    if (f == std::string_view::npos) continue;
    size_t e = line.find(' ', f + 1);
    std::string point(line.substr(f + 1, e - f - 1));
    // The added slash keeps "/tmp/ab" out when `dir` is "/tmp/a".
    if (point == dir || point.starts_with(dir + "/")) out.push_back(point);
  }
  // A path sorts before the paths below it, so descending order puts "/d/a/b" ahead of "/d/a", and
  // inner mounts are taken off first.
  std::sort(out.rbegin(), out.rend());
  return out;
}

}  // namespace

base::Result<std::unique_ptr<DockerEngine>> DockerEngine::Start(DockerEngineOptions options) {
  if (::geteuid() != 0) return Unavailable("the Docker engine fixture needs root");
  if (::access(kDockerd, X_OK) != 0 || ::access(kDockerClient, X_OK) != 0) {
    return Unavailable("Debian's docker.io (dockerd and docker) is not installed");
  }
  std::unique_ptr<DockerEngine> e(new DockerEngine());
  // The lock file is left in place afterwards. If it were removed, two processes could each hold a
  // lock on a different file of the same name.
  e->lock_ = TRY(base::Open(kLockPath, O_RDWR | O_CREAT, 0600));
  auto deadline = Clock::now() + kLockWait;
  // Tried without blocking, since a blocking flock has no time limit of its own.
  while (::flock(e->lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Error::FromErrno("flock");
    if (Clock::now() > deadline) {
      return Unavailable(std::string("another test process kept ") + kSocketPath +
                         " (its lock " + kLockPath + " stayed taken)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Holding the lock, an answer on the socket is somebody else's engine;
  // a socket file nobody answers on is a leftover that dockerd replaces.
  if (Connect()) {
    return Unavailable(std::string("an engine this fixture did not start listens on ") +
                       kSocketPath);
  }

  e->dir_ = TRY(base::TempDir::Make({}, "docker-engine"));
  std::string data = e->dir_.Join("data");
  std::string exec = e->dir_.Join("exec");
  std::string config = e->dir_.Join("daemon.json");
  // The trust key would otherwise be made in /etc/docker.
  TRY(base::WriteFile(config, "{\"deprecated-key-path\": \"" + e->dir_.Join("key.json") + "\"}\n",
                      0600));
  base::Fd log = TRY(base::Open(e->dir_.Join("dockerd.log"), O_WRONLY | O_CREAT | O_APPEND, 0644));
  // The network options keep the engine from changing the host's firewall rules, forwarding or
  // bridges. The death signal ends dockerd if the test dies without reaching Stop.
  e->child_ = TRY(base::ChildProcess::Start({
      .path = kDockerd,
      .args = {"dockerd", "--data-root", data, "--exec-root", exec, "--pidfile",
               e->dir_.Join("dockerd.pid"), "--config-file", config, "--storage-driver", options.storage_driver, "--iptables=false",
               "--ip6tables=false", "--ip-forward=false", "--ip-masq=false", "--bridge=none",
               "--userland-proxy=false", "--host", kHost},
      .env = std::vector<std::string>{kPath, "HOME=" + e->dir_.path(),
                                      "TMPDIR=" + e->dir_.path()},
      .out = base::Stdio::FromFd(log.get()),
      .err = base::Stdio::FromFd(log.get()),
      .parent_death_signal = SIGKILL,
  }));
  if (auto r = e->WaitUntilAnswering(); !r.ok()) {
    // Read before Stop, which deletes the directory with the log.
    std::string text = e->Log();
    (void)e->Stop();
    return base::Error::Format("{}; dockerd log:\n{}", r.error().Message(), text);
  }
  auto pid = base::ReadFile(base::JoinPath(exec, "containerd/containerd.pid"));
  // Stop acts on the ID only when it is above zero; atoi gives 0 for text that is not a number.
  if (pid.ok()) e->containerd_ = std::atoi(pid->c_str());
  return e;
}

base::Result<> DockerEngine::WaitUntilAnswering() {
  auto deadline = Clock::now() + kStartWait;
  while (!Pings()) {
    // Ends the wait at once when dockerd exits early, for example over an option it rejects,
    // instead of using up the full minute.
    if (Gone(child_.pid())) return base::Error::New("dockerd ended while starting");
    if (Clock::now() > deadline) return base::Error::New("dockerd did not answer in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return base::Ok();
}

DockerEngine::~DockerEngine() { (void)Stop(); }

base::Result<> DockerEngine::Stop() {
  // A second call returns Ok even if the first reported an error. The destructor drops the error,
  // so a test that cares has to call Stop itself.
  if (stopped_) return base::Ok();
  stopped_ = true;
  std::optional<base::Error> err;
  // Start may return before there is a child, and the destructor then comes through here with a
  // half-built object.
  if (child_.pid() > 0) {
    (void)child_.Signal(SIGTERM);
    // An ended dockerd stays unreaped until Wait below, so its process ID cannot pass to another
    // process before the SIGKILL.
    if (!WaitGone(child_.pid(), kStopWait)) {
      err = base::Error::New("dockerd did not stop on SIGTERM; killed");
      (void)child_.Signal(SIGKILL);
    }
    (void)child_.Wait();
  }
  // The engine stops its containerd; a lingering one (the engine was
  // killed) is ours to end, if the process ID is still a containerd.
  if (containerd_ > 0 && !WaitGone(containerd_, kStopWait)) {
    auto cmdline = base::ReadFile("/proc/" + std::to_string(containerd_) + "/cmdline");
    if (cmdline.ok() && cmdline->find("containerd") != std::string::npos) {
      ::kill(containerd_, SIGKILL);
      WaitGone(containerd_, kStopWait);
    }
  }
  // Still holding the lock: a socket left behind is this engine's.
  if (lock_ && child_.pid() > 0) ::unlink(kSocketPath);
  if (!dir_.path().empty()) {
    // Mounts have to go before the directory, or deleting it would run into them. Detaching works
    // even while one is busy.
    for (const std::string& m : MountsBelow(dir_.path())) ::umount2(m.c_str(), MNT_DETACH);
    dir_ = base::TempDir();
  }
  // Released last, because a waiting process may start its own engine on the same socket at once.
  lock_.Reset();
  if (err) return *err;
  return base::Ok();
}

base::Result<base::RunOutput> DockerEngine::Docker(std::vector<std::string> args,
                                                   std::string_view input) const {
  // Puts the program name and the engine's address in front: {"import", path, name} runs as docker
  // --host kHost import path name.
  args.insert(args.begin(), {"docker", "--host", kHost});
  auto out = base::Run({.path = kDockerClient,
                        .args = std::move(args),
                        .env = std::vector<std::string>{kPath, "HOME=" + dir_.path(),
                                                        "DOCKER_CONFIG=" + dir_.Join("client")}},
                       input);
  if (!out.ok()) {
    // The client explains itself on standard error, so that text is added to the message. Failures
    // without an exit status pass through unchanged.
    if (const auto* x = out.error().As<base::ExitError>()) {
      return out.error().Wrapf("docker: {}", x->stderr_text);
    }
  }
  return out;
}

base::Result<std::string> DockerEngine::ImportImage(
    const std::string& name, const std::map<std::string, std::string>& files) const {
  base::io::StringWriter tar_bytes;
  storage::pkg::tar::Writer w(tar_bytes);
  // The map's order and the fixed time make the same files give the same archive bytes. Only files
  // are written, no entries for their directories.
  for (const auto& [path, content] : files) {
    TRY(w.WriteHeader({.name = path,
                       .size = static_cast<int64_t>(content.size()),
                       .mode = 0644,
                       .mod_time = {1700000000, 0}}));
    TRY(w.Write(content));
  }
  // Writes the end of the archive, so it has to come before the bytes are used.
  TRY(w.Close());
  // "-" would make the client read standard input through a terminal
  // check; a file works the same everywhere.
  std::string path = dir_.Join("import.tar");
  // The name is fixed, so imports on one engine must not overlap. If the import fails, the file
  // stays until the next import overwrites it or Stop deletes the directory.
  TRY(base::WriteFile(path, tar_bytes.str()));
  base::RunOutput out = TRY(Docker({"import", path, name}));
  ::unlink(path.c_str());
  std::string id = out.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::string DockerEngine::Log() const {
  // Empty before Start has made the directory and again after Stop, so a log that is needed later
  // has to be fetched first.
  if (dir_.path().empty()) return "";
  return base::ReadFile(dir_.Join("dockerd.log")).value_or("");
}

}  // namespace testing_support
