#pragma once

// The image-build data of a stored image: its configuration and manifest
// bytes and the configuration decoded twice, as the OCI image configuration
// and as the Docker V2Image, kept in step. It is what is needed to write
// the image out again under a new manifest (MakeImageRef), and has a file
// form, "molvar.json" in a container's directory (Save).
//
//   CopyData data = TRY(ImportCopyDataFromImage(store, &ctx, image.ID, "", ""));
//   auto ref = TRY(data.MakeImageRef(type, compression, image.Names, image.TopLayer, {}));

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "cmd/molvar/docker/config.h"
#include "cmd/molvar/docker/manifest.h"
#include "image/types/oci_image.h"
#include "image/types/types.h"
#include "storage/pkg/archive/compression.h"
#include "storage/store.h"

namespace libtesk::images {

// What ImportCopyDataFromImage puts in CopyData::Type.
inline constexpr std::string_view kCopyDataType = "molvar 0.0.1";

// JSON ("molvar.json"): compact, keys in field order; "type", "image-id",
// "ociv1" and "docker" always, every other key left out when empty; the
// byte fields as padded standard Base64.
struct CopyData {
  std::shared_ptr<storage::Store> store;  // not written
  std::string Type;                       // "type"
  std::string FromImage;                  // "image": the first name of the image
  std::string FromImageID;                // "image-id"
  std::string Config;                     // "config": the stored configuration blob
  std::string Manifest;                   // "manifest": the stored manifest
  std::string Container;                  // "container-name"
  std::string ContainerID;                // "container-id": where Save writes
  std::string MountPoint;                 // "mountpoint"
  std::map<std::string, std::string> ImageAnnotations;  // "annotations"
  std::string ImageCreatedBy;                           // "created-by"
  image::types::OCIImage OCIv1;                         // "ociv1"
  // "docker". After fixupConfig its Config and ContainerConfig hold the
  // same settings, and every setter here changes both.
  cmd::molvar::docker::V2Image Docker;

  // A copy of ImageAnnotations.
  std::map<std::string, std::string> Annotations() const;
  // Of the OCI form.
  const std::string& OS() const { return OCIv1.OS; }
  const std::string& Architecture() const { return OCIv1.Architecture; }
  const std::string& WorkDir() const { return OCIv1.Config.WorkingDir; }
  // Of both forms.
  void SetOS(std::string os);
  void SetArchitecture(std::string arch);
  void SetWorkDir(std::string dir);

  // Decodes Config (or, without one, a schema-1 Manifest) into both forms
  // and takes the annotations of an OCI manifest, then fixupConfig. A form
  // that does not decode keeps what its reading filled in, or is made from
  // the other; nothing is reported.
  void initConfig();
  // Makes Docker.Config and Docker.ContainerConfig one set of settings
  // (the image-level ones when there are), empties DockerVersion, and
  // fills a missing creation time (now), OS ("linux"), architecture
  // ("amd64") and working directory ("/").
  void fixupConfig();

  // The push source of the stored layer chain whose top is `layerID`: a
  // CopyRef writing `manifestType` (empty: OCI) with these configurations,
  // named by the first of `names` when it is canonical. The history time
  // is `historyTimestamp`, else now. Errors: "error encoding OCI-format
  // image configuration", "error encoding docker-format image
  // configuration".
  base::Result<std::unique_ptr<image::types::ImageReference>> MakeImageRef(
      std::string_view manifestType, storage::pkg::archive::Compression compression,
      const std::vector<std::string>& names, const std::string& layerID,
      std::optional<base::Time> historyTimestamp) const;

  // Writes "molvar.json" into the directory of the container ContainerID,
  // mode 0600, atomically (readers see the old file or the whole new one).
  base::Result<> Save() const;
};
void WriteJson(base::JsonWriter& w, const CopyData& v);

// The build data of the stored image `imageID` (empty: none, only the
// defaults), opened with `ctx` (may be null). Errors: "no such image %q",
// "error instantiating image", "error reading image configuration",
// "error reading image manifest", each around its cause.
base::Result<CopyData> ImportCopyDataFromImage(const std::shared_ptr<storage::Store>& store,
                                               const image::types::SystemContext* ctx,
                                               const std::string& imageID,
                                               const std::string& containerName,
                                               const std::string& containerID);

// Conversions between the two forms, and from a schema-1 manifest (whose
// first history entry carries the configuration; the history comes out
// oldest first). makeOCIv1Image never fails; makeDockerV2S2Image fails on
// a diff ID that is not a digest; makeDockerV2S1Image with "error parsing
// image configuration from manifest" (no history) or "... from history"
// (no "docker_version" in it).
base::Result<image::types::OCIImage> makeOCIv1Image(const cmd::molvar::docker::V2Image& d);
base::Result<cmd::molvar::docker::V2Image> makeDockerV2S2Image(const image::types::OCIImage& o);
base::Result<cmd::molvar::docker::V2Image> makeDockerV2S1Image(
    const cmd::molvar::docker::V2S1Manifest& m);

}  // namespace libtesk::images
