#pragma once

// The runtime-storage service: the store side of pod sandboxes and
// containers. It creates the store container of a sandbox's infrastructure
// container or of an ordinary container from an image (pulling the pause
// image when it is missing), records who the container belongs to as its
// metadata text (RuntimeContainerMetadata), names its read-write layer,
// reports its work and run directories, mounts and unmounts it, and deletes
// it. The runtime daemon writes the same record, so its bytes are fixed.
//
//   pkg::storage::runtimeService rs;
//   rs.storageImageServer = images;
//   rs.pauseImage = "k8s.gcr.io/pause:3.1";
//   auto info = TRY(rs.CreatePodSandbox(&sys, "pod", pod_id, "k8s.gcr.io/pause:3.1",
//                                       "", "pod-infra", "pod-infra", uid, ns, 0, nullptr));
//   auto md = TRY(rs.GetContainerMetadata(info.ID));
//
// Every operation takes a container's ID or anything the store's container
// lookup accepts (name, layer ID, unambiguous ID prefix). The service has no
// locks of its own; the store takes its locks per operation.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "image/copy/copy.h"
#include "image/types/oci_image.h"
#include "image/types/types.h"
#include "pkg/storage/image.h"

namespace pkg::storage {

// Fixed errors, returned unwrapped.
inline constexpr base::Sentinel ErrInvalidPodName{"invalid pod name"};
inline constexpr base::Sentinel ErrInvalidImageName{"invalid image name"};
inline constexpr base::Sentinel ErrInvalidContainerName{"invalid container name"};
inline constexpr base::Sentinel ErrInvalidSandboxID{"invalid sandbox ID"};
inline constexpr base::Sentinel ErrInvalidContainerID{"invalid container ID"};

// The metadata text of every store container this service makes: one
// compact JSON object with the keys, in this order, "pod" (left out when
// false), "pod-name", "pod-id", "image-name", "image-id", "name",
// "metadata-name", "uid" (left out when empty), "namespace" (left out when
// empty), "attempt" (left out when 0), "created-at", "mountlabel" (left out
// when empty). Reading is lenient: missing keys leave zero values, unknown
// keys are ignored, keys match case-insensitively.
struct RuntimeContainerMetadata {
  // True for a pod sandbox's own container (its ID is the pod ID).
  bool Pod = false;
  std::string PodName;
  std::string PodID;
  // As requested, or the image's first name when only an ID was given.
  std::string ImageName;
  // The full ID of the image the container was made from.
  std::string ImageID;
  // Also the container's first store name.
  std::string ContainerName;
  // The orchestrator's name for the container; the container name when
  // it gave none.
  std::string MetadataName;
  // Pod UID and namespace (sandboxes only).
  std::string UID;
  std::string Namespace;
  uint32_t Attempt = 0;
  // Seconds since the Unix epoch.
  int64_t CreatedAt = 0;
  // The SELinux label the container's layer is mounted with.
  std::string MountLabel;

  void SetMountLabel(std::string mountLabel) { MountLabel = std::move(mountLabel); }

  friend bool operator==(const RuntimeContainerMetadata&,
                         const RuntimeContainerMetadata&) = default;
};
void WriteJson(base::JsonWriter& w, const RuntimeContainerMetadata& m);
base::Result<> ReadJson(const base::Json& v, RuntimeContainerMetadata* m);

// Decodes a metadata text into `*m` as the daemon's reader does: an empty
// or malformed text fails with the reader's syntax error ("unexpected end
// of JSON input" for an empty one) and leaves `*m` as it was; a value of the
// wrong kind fails after the keys before it were read into `*m`.
base::Result<> DecodeRuntimeContainerMetadata(std::string_view text, RuntimeContainerMetadata* m);

// What creating a sandbox or a container gives.
struct ContainerInfo {
  // The store container's ID.
  std::string ID;
  // Its work directory ("userdata" under the graph root) and run directory
  // (the same under the run root).
  std::string Dir;
  std::string RunDir;
  // The image's OCI configuration.
  image::types::OCIImage Config;
};

class RuntimeServer {
 public:
  RuntimeServer() = default;
  RuntimeServer(const RuntimeServer&) = delete;
  RuntimeServer& operator=(const RuntimeServer&) = delete;
  virtual ~RuntimeServer() = default;

  // Creates the store container of an ordinary container from `imageName`
  // (or, without a name, `imageID`) with `containerID` (empty: the store
  // draws one), the container name as its only store name, a read-write
  // layer that also carries the name "CONTAINERNAME-layer", and a record
  // (RuntimeContainerMetadata) with `mountLabel` as its metadata text. An
  // empty `metadataName` becomes the container name. An image that is not
  // stored fails with "image %q with ID %q not present in image store",
  // "image with ID %q not present in image store" or "image %q not present
  // in image store" (by what was given), except that a missing pause image
  // is pulled first and used; `sys` and `options` (may be null) serve only
  // that pull. Errors: ErrInvalidPodName (no pod name or pod ID),
  // ErrInvalidImageName (neither image name nor ID),
  // ErrInvalidContainerName, and those of the store, the store transport
  // and the pull, unchanged. A failure after the store container was made
  // deletes it again.
  virtual base::Result<ContainerInfo> CreateContainer(
      const image::types::SystemContext* sys, const std::string& podName,
      const std::string& podID, const std::string& imageName, const std::string& imageID,
      const std::string& containerName, const std::string& containerID,
      const std::string& metadataName, uint32_t attempt, const std::string& mountLabel,
      const image::copy::Options* options) = 0;
  // As CreateContainer, for a pod sandbox's own container: the pod ID is
  // the container ID, the store names are [containerName, podName], the
  // record has Pod set and carries `uid` and `namespace_`, and no mount
  // label.
  virtual base::Result<ContainerInfo> CreatePodSandbox(
      const image::types::SystemContext* sys, const std::string& podName,
      const std::string& podID, const std::string& imageName, const std::string& imageID,
      const std::string& containerName, const std::string& metadataName, const std::string& uid,
      const std::string& namespace_, uint32_t attempt, const image::copy::Options* options) = 0;
  // Deletes a container. An empty ID gives ErrInvalidContainerID; a
  // container the store does not know gives the store's
  // ErrContainerNotKnown.
  virtual base::Result<> DeleteContainer(const std::string& idOrName) = 0;
  // The container's record. The store's error, or the decoder's for an
  // empty or undecodable metadata text (see
  // DecodeRuntimeContainerMetadata), is returned instead of a record.
  virtual base::Result<RuntimeContainerMetadata> GetContainerMetadata(
      const std::string& idOrName) = 0;
  // The container's run or work directory; ErrInvalidContainerID for a
  // container the store does not know.
  virtual base::Result<std::string> GetRunDir(const std::string& idOrName) = 0;
  virtual base::Result<std::string> GetWorkDir(const std::string& idOrName) = 0;
  // Deletes a sandbox's container; ErrInvalidSandboxID for a container the
  // store does not know.
  virtual base::Result<> RemovePodSandbox(const std::string& idOrName) = 0;
  // Replaces the container's metadata text with the encoded record.
  virtual base::Result<> SetContainerMetadata(const std::string& idOrName,
                                              const RuntimeContainerMetadata& metadata) = 0;
  // Mounts the container's layer once more with the record's mount label
  // and returns the mount point; ErrInvalidContainerID for a container the
  // store does not know.
  virtual base::Result<std::string> StartContainer(const std::string& idOrName) = 0;
  // Unmounts once. An empty ID gives ErrInvalidContainerID; a container
  // the store does not know gives the store's ErrContainerNotKnown.
  virtual base::Result<> StopContainer(const std::string& idOrName) = 0;
};

// The one implementation. The container server fills both fields; there is
// no constructor function.
class runtimeService final : public RuntimeServer {
 public:
  // Gives the store (GetStore) and pulls a missing pause image.
  std::shared_ptr<ImageServer> storageImageServer;
  // The configured pause image, compared with requested image names
  // exactly.
  std::string pauseImage;

  base::Result<ContainerInfo> CreateContainer(
      const image::types::SystemContext* sys, const std::string& podName,
      const std::string& podID, const std::string& imageName, const std::string& imageID,
      const std::string& containerName, const std::string& containerID,
      const std::string& metadataName, uint32_t attempt, const std::string& mountLabel,
      const image::copy::Options* options) override;
  base::Result<ContainerInfo> CreatePodSandbox(
      const image::types::SystemContext* sys, const std::string& podName,
      const std::string& podID, const std::string& imageName, const std::string& imageID,
      const std::string& containerName, const std::string& metadataName, const std::string& uid,
      const std::string& namespace_, uint32_t attempt,
      const image::copy::Options* options) override;
  base::Result<> DeleteContainer(const std::string& idOrName) override;
  base::Result<RuntimeContainerMetadata> GetContainerMetadata(
      const std::string& idOrName) override;
  base::Result<std::string> GetRunDir(const std::string& idOrName) override;
  base::Result<std::string> GetWorkDir(const std::string& idOrName) override;
  base::Result<> RemovePodSandbox(const std::string& idOrName) override;
  base::Result<> SetContainerMetadata(const std::string& idOrName,
                                      const RuntimeContainerMetadata& metadata) override;
  base::Result<std::string> StartContainer(const std::string& idOrName) override;
  base::Result<> StopContainer(const std::string& idOrName) override;

 private:
  base::Result<ContainerInfo> createContainerOrPodSandbox(
      const image::types::SystemContext* sys, const std::string& podName,
      const std::string& podID, std::string imageName, std::string imageID,
      const std::string& containerName, const std::string& containerID,
      std::string metadataName, const std::string& uid, const std::string& namespace_,
      uint32_t attempt, const std::string& mountLabel, const image::copy::Options* options);
  ::storage::Store& store() { return *storageImageServer->GetStore(); }
};

}  // namespace pkg::storage
