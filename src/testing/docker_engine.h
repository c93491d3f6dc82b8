#pragma once

// A real Docker engine for tests (library `testing_docker_engine`):
// Debian's dockerd, started by the test with everything of its own in a
// temporary directory (data root, exec root and its containerd, pid file,
// configuration file, trust key), the vfs storage driver (or another
// one), no bridge, no
// iptables, no IP forwarding, listening on "/var/run/docker.sock", the one
// endpoint that engine clients use.
//
//   TEST(EngineTest, LoadsATarball) {
//     DOCKER_ENGINE_OR_SKIP(engine);
//     std::string id = ASSERT_OK_AND_GET(engine->ImportImage("app:1", {{"hello", "world"}}));
//     auto out = ASSERT_OK_AND_GET(engine->Docker({"image", "inspect", "app:1"}));
//   }
//
// The socket is shared by the whole machine, so an engine is had only
// when nobody else's is there: a process takes an exclusive flock on
// "/var/run/docker.sock.lock" for the fixture's whole life (waiting a
// while for another test process to finish with it), then checks that
// nothing answers on the socket. Without root, without dockerd, while an
// engine the fixture did not start listens there, or when the lock stays
// taken, Start() fails with a DockerEngineUnavailable detail and the
// macro skips the test with its reason, so that a user's own engine is
// never touched. ctest runs the engine tests of a binary one at a time
// when they carry the RESOURCE_LOCK "docker_engine".
//
// Images come from small tars made by the test (`docker import`); nothing
// is ever downloaded. The engine is stopped by its process ID (SIGTERM,
// SIGKILL when it lingers), its containerd child is waited for, and the
// socket and the temporary directory are removed. Start it from the
// thread that stops it: the engine gets SIGKILL when that thread ends.

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"

namespace testing_support {

// The detail of a Start() failure that means "no engine can be had here".
struct DockerEngineUnavailable {
  std::string reason;
};

struct DockerEngineOptions {
  // The engine's "--storage-driver".
  std::string storage_driver = "vfs";
};

class DockerEngine {
 public:
  static constexpr char kSocketPath[] = "/var/run/docker.sock";
  static constexpr char kHost[] = "unix:///var/run/docker.sock";
  static constexpr char kLockPath[] = "/var/run/docker.sock.lock";
  static constexpr char kDockerd[] = "/usr/sbin/dockerd";
  static constexpr char kDockerClient[] = "/usr/bin/docker";

  // Starts the engine and waits until it answers "/_ping".
  static base::Result<std::unique_ptr<DockerEngine>> Start(DockerEngineOptions options = {});
  // Stop(), errors ignored.
  ~DockerEngine();
  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;

  // Stops the engine and cleans up (see above); later calls do nothing.
  base::Result<> Stop();

  // Runs Debian's docker client against the engine, with `input` as its
  // standard input. A failure's message carries the client's standard
  // error.
  base::Result<base::RunOutput> Docker(std::vector<std::string> args,
                                       std::string_view input = {}) const;
  // Imports a one-layer image of regular files (path → content) under
  // `name`; returns its ID ("sha256:...").
  base::Result<std::string> ImportImage(const std::string& name,
                                        const std::map<std::string, std::string>& files) const;

  pid_t pid() const { return child_.pid(); }
  // The engine's own temporary directory; tests may put files there.
  const std::string& dir() const { return dir_.path(); }
  // The engine's log.
  std::string Log() const;

 private:
  DockerEngine() = default;
  base::Result<> WaitUntilAnswering();

  base::Fd lock_;
  base::TempDir dir_;
  base::ChildProcess child_;
  pid_t containerd_ = -1;
  bool stopped_ = false;
};

}  // namespace testing_support

// Declares `var`, a std::unique_ptr<DockerEngine> to a started engine, or
// skips the test when none can be had here (and fails it when starting
// one failed otherwise). For test bodies.
#define DOCKER_ENGINE_OR_SKIP(var)                                                   \
  auto var##_started = ::testing_support::DockerEngine::Start();                     \
  if (!var##_started.ok()) {                                                         \
    if (const auto* u =                                                              \
            var##_started.error().As<::testing_support::DockerEngineUnavailable>()) { \
      GTEST_SKIP() << u->reason;                                                     \
    }                                                                                \
    FAIL() << "starting the Docker engine: " << var##_started.error().Message();     \
  }                                                                                  \
  std::unique_ptr<::testing_support::DockerEngine> var = std::move(*var##_started)
