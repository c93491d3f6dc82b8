#pragma once

// The newer library's entry object: a configuration record, one opened
// store and an image-library system context. Only the image side works:
// pulling one image name into the store (the road of `molvar pull`) and
// shutting the store down; every container, pod and other image operation
// reports ctr::ErrNotImplemented.
//
//   auto rt = TRY(libtesk::NewRuntime({libtesk::WithStorageConfig(options)}));
//   TRY(rt->PullImage("docker.io/library/busybox", false, &out));
//   TRY(rt->Shutdown(false));
//
// A runtime is valid from the end of a successful NewRuntime until a
// Shutdown that shut the store down; afterwards GetConfig gives nothing and
// the runtime is not used again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "image/types/types.h"
#include "libtesk/common/common.h"
#include "libtesk/ctr/container.h"
#include "libtesk/pod/pod.h"
#include "storage/options.h"
#include "storage/pkg/archive/compression.h"
#include "storage/store.h"

namespace libtesk {

// What an option applied to a runtime that is already valid returns.
inline constexpr base::Sentinel ErrRuntimeFinalized{"runtime has already been finalized"};
using ctr::ErrNotImplemented;

struct RuntimeConfig {
  // The options the store is opened with; all empty: the store's defaults.
  storage::StoreOptions StorageConfig;
  std::string ImageDefaultTransport = "docker://";
  std::vector<std::string> InsecureRegistries;
  std::vector<std::string> Registries;
  // The signature policy file; empty: the policy loader's default file.
  std::string SignaturePolicyPath;
  // Carried and handed out by GetConfig only; nothing here reads them.
  std::string RuntimePath = "/usr/bin/runc";
  std::string WardrelPath = "/usr/local/libexec/ostrel/wardrel";
  std::vector<std::string> WardrelEnvVars = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::string CgroupManager = "cgroupfs";
  bool SelinuxEnabled = false;
  int64_t PidsLimit = 1024;
};

// The default configuration every runtime starts from a copy of.
const RuntimeConfig& DefaultRuntimeConfig();

class Runtime;

// The settings of Runtime::PushImage: the compression of the layers written,
// then the destination's registry settings and the signing settings (with
// their fields and GetSystemContext reachable here).
struct CopyOptions : common::DockerRegistryOptions, common::SigningOptions {
  storage::pkg::archive::Compression Compression = storage::pkg::archive::Uncompressed;
};

// Configures a runtime while NewRuntime builds it, before the store is
// opened.
using RuntimeOption = std::function<base::Result<>(Runtime&)>;

// Predicates and creation options of the placeholder operations.
using ContainerFilter = std::function<bool(const ctr::Container&)>;
using PodFilter = std::function<bool(const pod::Pod&)>;
using ImageFilter = std::function<bool(const storage::Image&)>;
using CtrCreateOption = std::function<base::Result<>(ctr::Container&)>;

// The OCI runtime specification of a new container; without fields here,
// since no operation reads it.
namespace specs {
struct Spec {};
}  // namespace specs

// Builds a runtime: a copy of the default configuration, the options in
// order (the first failure is returned wrapped with "error configuring
// runtime", and no store is opened), then the store opened with the
// configuration's StorageConfig (its error unchanged) and an image context
// whose only set field is SignaturePolicyPath.
base::Result<std::unique_ptr<Runtime>> NewRuntime(std::vector<RuntimeOption> options = {});

// Sets the store's run root, graph root, driver name, driver options and
// ID maps from a copy of `config` taken now. Refused with
// ErrRuntimeFinalized on a valid runtime.
RuntimeOption WithStorageConfig(storage::StoreOptions config);

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A copy of the configuration; nothing once the runtime was shut down.
  std::optional<RuntimeConfig> GetConfig() const;

  // Shuts the store down (`force`: unmounting what is mounted). The
  // store's error is returned unchanged and leaves the runtime valid (a
  // layer still mounted); a runtime that was shut down gives "runtime has
  // already been shut down".
  base::Result<> Shutdown(bool force);

  // Pulls `imageName` into the store: a transport-qualified name, else a
  // name behind "docker://". A docker-archive tarball is copied once per
  // item of its "manifest.json", under the item's first repository tag, or
  // by its configuration's digest as image ID when it has none; an "oci"
  // name is refused with "oci not supported"; any other source is stored
  // under its own name, completed as the store transport completes names
  // (default registry, "latest"). Copies under the default signature
  // policy of the image context with TLS verification, writing progress to
  // `reportWriter` (may be null); stops at the first failed copy.
  // `allTags` has no effect.
  base::Result<> PullImage(const std::string& imageName, bool allTags,
                           base::io::Writer* reportWriter);

  // Copies the stored image `source` (name, ID or ID prefix) to
  // `destination` ("transport:reference") as images::PushImage does, with
  // this runtime's store and image context and the configuration's
  // signature policy; the destination gets the options' registry settings,
  // and progress goes to `reportWriter` (may be null). Errors as
  // images::PushImage's; a runtime that was shut down gives "runtime has
  // already been shut down".
  base::Result<> PushImage(const std::string& source, const std::string& destination,
                           const CopyOptions& options, base::io::Writer* reportWriter);

  // Placeholders: each returns ErrNotImplemented.
  base::Result<ctr::Container> NewContainer(const specs::Spec& spec,
                                            std::vector<CtrCreateOption> options = {});
  base::Result<> RemoveContainer(const ctr::Container& c, bool force);
  base::Result<ctr::Container> GetContainer(const std::string& id);
  base::Result<ctr::Container> LookupContainer(const std::string& idOrName);
  base::Result<std::vector<ctr::Container>> GetContainers(
      std::vector<ContainerFilter> filters = {});
  base::Result<pod::Pod> NewPod();
  base::Result<> RemovePod(const pod::Pod& p, bool removeCtrs);
  base::Result<pod::Pod> GetPod(const std::string& id);
  base::Result<pod::Pod> LookupPod(const std::string& idOrName);
  base::Result<std::vector<pod::Pod>> GetPods(std::vector<PodFilter> filters = {});
  base::Result<> TagImage(const storage::Image& image, const std::string& tag);
  base::Result<> UntagImage(const storage::Image& image, const std::string& tag);
  base::Result<> RemoveImage(const storage::Image& image);
  base::Result<storage::Image> GetImage(const std::string& image);
  base::Result<std::vector<storage::Image>> GetImages(std::vector<ImageFilter> filters = {});
  base::Result<storage::Image> ImportImage(const std::string& path);

 private:
  Runtime() = default;
  friend base::Result<std::unique_ptr<Runtime>> NewRuntime(std::vector<RuntimeOption>);
  friend RuntimeOption WithStorageConfig(storage::StoreOptions);

  std::unique_ptr<RuntimeConfig> config_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<image::types::SystemContext> imageContext_;
  bool apparmorEnabled_ = false;
  bool seccompEnabled_ = false;
  bool valid_ = false;
  // Held for reading by GetConfig, for writing by Shutdown.
  mutable std::shared_mutex lock_;
};

}  // namespace libtesk
