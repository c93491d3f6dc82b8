#include "testing/runc_bundle.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/path.h"
#include "base/process.h"
#include "storage/pkg/mount/mount.h"

namespace testing_support {
namespace {

// This process's cgroup in the memory hierarchy, "/" when it has none.
std::string OwnMemoryCgroup() {
  std::string text = base::ReadFile("/proc/self/cgroup").value_or("");
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line = std::string_view(text).substr(start, nl - start);
    start = nl + 1;
    // For "4:memory:/a/b" the colons are at 1 and 8, giving the controllers "memory" and the path
    // "/a/b". With no colon at all, a + 1 wraps to 0, the second search fails as well, and the
    // line is skipped.
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string_view::npos || b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    // Whole names are compared, so "cpu,memory" matches at its second entry. The empty controller
    // list of a v2 line ("0::/a") runs the loop once and matches nothing.
    for (size_t p = 0; p <= controllers.size();) {
      size_t comma = controllers.find(',', p);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(p, comma - p) == "memory") return std::string(line.substr(b + 1));
      p = comma + 1;
    }
  }
  return "/";
}

}  // namespace

std::string WardrelStandInPath() { return WARDREL_STANDIN_PATH; }

std::optional<std::string> ContainerTestsUnsupported() {
  if (::geteuid() != 0) return "needs root";
  if (::access(kRuncPath, X_OK) != 0) return std::string("no runc at ") + kRuncPath;
  if (::access(kBusyboxPath, X_OK) != 0) return std::string("no busybox at ") + kBusyboxPath;
  return std::nullopt;
}

std::string RandomContainerID() {
  unsigned char b[6];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted; the loop goes on until all six
  // are filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return fmt::format("test-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3], b[4],
                     b[5]);
}

base::Result<std::unique_ptr<RuncBundle>> RuncBundle::Make(std::vector<std::string> args) {
  // The bundle is owned from the start, so an early return below runs the destructor on a
  // half-built one. That is why teardown checks for an empty ID and an empty cgroup parent.
  std::unique_ptr<RuncBundle> b(new RuncBundle());
  b->dir_ = TRY(base::TempDir::Make({}, "runc-bundle-"));
  b->id_ = RandomContainerID();
  b->cgroup_parent_ = base::JoinPath(OwnMemoryCgroup(), "ostrel-" + b->id_);
  // Parents come before their children, as mkdir makes one level at a time.
  for (std::string d : {b->Bundle(), b->Bundle() + "/rootfs", b->Bundle() + "/rootfs/bin",
                        b->ExitsDir(), b->RecordDir(), b->Scratch()}) {
    if (::mkdir(d.c_str(), 0755) != 0) return base::Error::FromErrno("mkdir " + d);
  }
  std::string busybox = TRY(base::ReadFile(kBusyboxPath));
  TRY(base::WriteFile(b->Bundle() + "/rootfs/bin/busybox", busybox, 0755));
  for (const char* applet : {"sh", "sleep", "true", "false", "echo", "cat", "kill"}) {
    std::string link = b->Bundle() + "/rootfs/bin/" + applet;
    // The target is relative, so it resolves inside the container's root as well as here. Busybox
    // picks the applet by the name it is called with.
    if (::symlink("busybox", link.c_str()) != 0) return base::Error::FromErrno("symlink " + link);
  }
  TRY(base::Run({.path = kRuncPath, .args = {"runc", "spec", "--bundle", b->Bundle()}}));
  std::string config_path = b->Bundle() + "/config.json";
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(TRY(base::ReadFile(config_path)));
    // runc's default spec asks for a terminal, which a test has no console socket to receive.
    config["process"]["terminal"] = false;
    config["process"]["args"] = args;
  } catch (const nlohmann::json::exception& e) {
    return base::Error::Format("runc spec: {}", e.what());
  }
  TRY(base::WriteFile(config_path, config.dump(1)));
  return b;
}

RuncBundle::~RuncBundle() {
  // The result is ignored: the test may never have created the container, or may have deleted it
  // already.
  if (!id_.empty()) {
    (void)base::Run({.path = kRuncPath, .args = {"runc", "delete", "--force", id_}});
  }
  // The stand-in's creation children outlive the test's calls; only ours,
  // by the PIDs they recorded.
  if (auto names = base::ReadDirNames(RecordDir())) {
    for (const auto& name : *names) {
      if (!name.starts_with("child-") || !name.ends_with(".pid")) continue;
      auto text = base::ReadFile(RecordDir() + "/" + name);
      if (!text) continue;
      pid_t pid = static_cast<pid_t>(std::atoi(text->c_str()));
      if (pid <= 0) continue;
      auto cmdline = base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
      if (cmdline && cmdline->starts_with(WardrelStandInPath())) ::kill(pid, SIGKILL);
    }
  }
  RemoveCgroups();
}

void RuncBundle::RemoveCgroups() const {
  auto mounts = storage::pkg::mount::GetMounts();
  if (!mounts || cgroup_parent_.empty()) return;
  std::vector<std::string> dirs;
  for (const auto& m : *mounts) {
    // Only v1 hierarchies have this type; a v2 mount is "cgroup2" and is passed over.
    if (m.Fstype != "cgroup") continue;
    std::string parent = base::JoinPath(m.Mountpoint, cgroup_parent_);
    // The child goes before its parent, because a cgroup that still has children cannot be
    // removed.
    dirs.push_back(base::JoinPath(parent, "ostrel-wardrel-" + id_));
    dirs.push_back(parent);
  }
  // A killed monitor leaves its cgroup once it has been reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The five seconds are shared by all the directories, not granted to each. Only EBUSY is
  // retried; a directory that was never made fails with another error and ends its loop at once.
  for (const auto& dir : dirs) {
    while (::rmdir(dir.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::string RuncBundle::Record(const std::string& name) const {
  return base::ReadFile(RecordDir() + "/" + name).value_or("");
}

std::vector<std::string> RuncBundle::RecordedArgs(const std::string& mode) const {
  std::vector<std::string> args;
  std::string text = Record(mode + "-argv");
  size_t start = 0;
  // A final newline adds no empty argument, but an empty line in the middle is kept: "a\n\nb\n"
  // gives "a", "" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    args.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return args;
}

std::vector<std::string> RuncBundle::WardrelEnv(const std::string& knob) const {
  std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "WARDREL_STANDIN_DIR=" + RecordDir()};
  if (!knob.empty()) env.push_back("WARDREL_STANDIN_KNOB=" + knob);
  return env;
}

}  // namespace testing_support
