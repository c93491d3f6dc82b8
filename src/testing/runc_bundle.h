#pragma once

// Containers of the real runc for tests: a busybox bundle in a temporary
// directory, a test-prefixed random container ID in runc's default root,
// and the stand-in monitor "wardrel" built with the tests. The destructor
// removes the container ("runc delete --force ID"), kills every stand-in
// child that recorded its PID, and removes the directory.
//
//   auto b = ASSERT_OK_AND_GET(testing_support::RuncBundle::Make({"sleep", "1000"}));
//   auto rt = oci::New(testing_support::kRuncPath, "", "trusted",
//                      testing_support::WardrelStandInPath(), b->WardrelEnv(), "cgroupfs",
//                      b->ExitsDir(), -1, false);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp.h"

namespace testing_support {

// Where Debian installs runc.
inline constexpr char kRuncPath[] = "/usr/sbin/runc";
// The static busybox of busybox-static.
inline constexpr char kBusyboxPath[] = "/bin/busybox";

// The stand-in monitor program (see wardrel_standin.cc).
std::string WardrelStandInPath();

// Why container tests cannot run here (not root, no runc, no busybox), or
// nothing when they can.
std::optional<std::string> ContainerTestsUnsupported();

// A fresh ID "test-" and 12 random hexadecimal digits.
std::string RandomContainerID();

class RuncBundle {
 public:
  // A bundle whose container runs `args` (busybox applets: sh, sleep,
  // true, echo, cat, ...) without a terminal and with /dev/null as input.
  static base::Result<std::unique_ptr<RuncBundle>> Make(std::vector<std::string> args);
  ~RuncBundle();
  RuncBundle(const RuncBundle&) = delete;
  RuncBundle& operator=(const RuncBundle&) = delete;

  const std::string& ID() const { return id_; }
  // The bundle directory (config.json and rootfs).
  std::string Bundle() const { return dir_.Join("bundle"); }
  // The exit-file directory, the container log and the stand-in's records.
  std::string ExitsDir() const { return dir_.Join("exits"); }
  std::string LogPath() const { return dir_.Join("container.log"); }
  std::string RecordDir() const { return dir_.Join("records"); }
  // A scratch directory of the test's own.
  std::string Scratch() const { return dir_.Join("scratch"); }
  // The record `name` of the stand-in, or empty.
  std::string Record(const std::string& name) const;
  // The stand-in's argument list of one mode ("create" or "exec"),
  // argument 0 first.
  std::vector<std::string> RecordedArgs(const std::string& mode) const;

  // A cgroup parent of this test's own, below this process's memory
  // cgroup (so that the monitor stays inside it): the cgroups a creation
  // makes below it, in every v1 hierarchy, go with the bundle.
  const std::string& CgroupParent() const { return cgroup_parent_; }

  // The monitor environment for the stand-in: PATH, the record directory
  // and the knob (see wardrel_standin.cc), when not empty.
  std::vector<std::string> WardrelEnv(const std::string& knob = {}) const;

 private:
  RuncBundle() = default;
  void RemoveCgroups() const;

  base::TempDir dir_;
  std::string id_;
  std::string cgroup_parent_;
};

}  // namespace testing_support
