#pragma once

// A stand-in for the runtime daemon's side of pod sandboxes and containers,
// for tests of the container server. It writes what the daemon leaves on
// disk: store records through the runtime-storage service, "config.json"
// with the daemon's annotations in the store container's directory and its
// run directory (the bundle), containers of the real runc created through
// the stand-in monitor, and each container's "state.json" in its store
// directory.
//
//   auto d = ASSERT_OK_AND_GET(testing_support::DaemonStandIn::Make(&reason));
//   auto pod = ASSERT_OK_AND_GET(d->AddSandbox({.name = "web-1"}));
//   auto ctr = ASSERT_OK_AND_GET(d->AddContainer(pod, {.name = "app"}));
//   // ... a container server on d->GraphRoot(), d->RunRoot(), ...

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/temp.h"
#include "oci/container.h"
#include "oci/runtime.h"
#include "pkg/storage/runtime.h"
#include "storage/store.h"
#include "testing/runc_bundle.h"

namespace testing_support {

class ImageStore;
struct SeedImage;

// Annotations of a "config.json", changed by a test before it is written.
using AnnotationEdit = std::function<void(std::map<std::string, std::string>&)>;

struct SandboxOptions {
  std::string name = "pod";
  // The infra container's ID; empty: the sandbox's own ID, as the daemon
  // does.
  std::string infraID;
  // A network namespace path for the configuration's namespace list;
  // empty: no "network" entry.
  std::string netnsPath;
  AnnotationEdit edit;
};

struct ContainerOptions {
  std::string name = "ctr";
  // The container's command (busybox applets).
  std::vector<std::string> args = {"sleep", "1000"};
  // Start the container after creating it; else it stays "created".
  bool start = true;
  // Metadata annotation attempt.
  uint32_t attempt = 0;
  // The image by name; empty: the pause image.
  std::string image;
  // A store container without an image (made by the store directly).
  bool noImage = false;
  // Create the container in runc; else only the records and files exist,
  // and "config.json" is a small one of its own.
  bool runc = true;
  AnnotationEdit edit;
};

struct SandboxInfo {
  std::string id;
  std::string name;
  std::string infraID;
  std::string infraName;
  std::string dir;
  std::string runDir;
};

struct ContainerInfo {
  std::string id;
  std::string name;
  std::string sandboxID;
  std::string dir;
  std::string runDir;
  std::string logPath;
};

class DaemonStandIn {
 public:
  // A store on vfs in temporary roots holding the pause image
  // "localhost/pause:latest". Null with `*reason` when containers cannot
  // run here.
  static base::Result<std::unique_ptr<DaemonStandIn>> Make(std::string* reason);
  // Deletes every runc container it made and stops their monitors.
  ~DaemonStandIn();

  const std::shared_ptr<storage::Store>& store() const { return store_; }
  std::string GraphRoot() const;
  std::string RunRoot() const;
  std::string ExitsDir() const { return dir_.Join("exits"); }
  std::string LogDir() const { return dir_.Join("logs"); }
  std::string NetNsDir() const { return dir_.Join("netns"); }
  std::string LockFile() const { return dir_.Join("ostrel.lock"); }
  const std::string& PauseImage() const { return pauseImage_; }
  const std::string& ImageID() const { return imageID_; }
  // A scratch directory of the test's own.
  std::string Scratch() const { return dir_.Join("scratch"); }

  // A sandbox record with its "config.json" and the infra container's
  // "state.json" (the infra container does not run).
  base::Result<SandboxInfo> AddSandbox(const SandboxOptions& options);
  // A container of the sandbox, created (and started) in runc.
  base::Result<ContainerInfo> AddContainer(const SandboxInfo& sandbox,
                                           const ContainerOptions& options);
  // Writes an image into the store as a pull would.
  base::Result<storage::Image> AddImage(const SeedImage& image);
  // Writes "state.json" of a container as the daemon does, after a refresh
  // from runc.
  base::Result<> WriteState(const ContainerInfo& c);
  // The runc bundle of a container this stand-in made.
  RuncBundle* Bundle(const std::string& id);

  // The store's record of the sandbox or container is deleted, as the
  // daemon does when it removes one.
  base::Result<> DeleteRecord(const std::string& id);

 private:
  DaemonStandIn() = default;

  base::TempDir dir_;
  std::unique_ptr<ImageStore> seeded_;
  std::string seeded_root_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<pkg::storage::ImageServer> images_;
  pkg::storage::runtimeService rs_;
  std::string pauseImage_ = "localhost/pause:latest";
  std::string imageID_;
  std::map<std::string, std::unique_ptr<RuncBundle>> bundles_;
  std::map<std::string, std::shared_ptr<oci::Container>> records_;
  std::map<std::string, std::unique_ptr<oci::Runtime>> runtimes_;
};

}  // namespace testing_support
