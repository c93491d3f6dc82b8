#pragma once

// The package's internal interface over one parsed manifest, implemented by
// the three manifest models (docker_schema1.h, docker_schema2.h, oci.h), and
// the descriptor records they share. Nothing outside this package uses it:
// the rest of the system sees images through types::Image.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::image {

class genericManifest {
 public:
  genericManifest() = default;
  genericManifest(const genericManifest&) = delete;
  genericManifest& operator=(const genericManifest&) = delete;
  virtual ~genericManifest() = default;

  // The configuration blob, fetched and digest-checked once and then kept;
  // empty, and no error, for schema 1.
  virtual base::Result<std::string> ConfigBlob() = 0;
  // Its descriptor; empty (no digest, size 0) for schema 1.
  virtual types::BlobInfo ConfigInfo() = 0;
  // Whether the manifest embeds a repository path or tag other than
  // `name`'s (only schema 1 embeds one).
  virtual bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) = 0;
  // The layer blobs, base layer first.
  virtual std::vector<types::BlobInfo> LayerInfos() = 0;
  // The configuration read as the OCI image configuration record.
  virtual base::Result<types::OCIImage> OCIConfig() = 0;
  // An image in memory with the requested changes, converted where asked;
  // this model is not changed. The result may fetch through this model's
  // source.
  virtual base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) = 0;
  // Whether UpdatedImage(options) needs InformationOnly.LayerDiffIDs.
  virtual bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) = 0;
  // The inspect fields that come from the configuration; Layers is left to
  // inspectManifest.
  virtual base::Result<types::ImageInspectInfo> imageInspectInfo() = 0;
  // The media type of the serialised form.
  virtual std::string manifestMIMEType() = 0;
  // The manifest in its wire form.
  virtual base::Result<std::string> serialize() = 0;
};

// The inspect summary of a model: its imageInspectInfo with Layers set to
// the digests of its LayerInfos, in order.
base::Result<types::ImageInspectInfo> inspectManifest(genericManifest& m);

// Picks the model for a manifest by its media type (compared exactly):
// schema 2, a manifest list (resolved to this platform's entry through
// `src`), OCI, and schema 1 for anything else. `src` is where the models
// fetch their configuration; it must outlive the model.
base::Result<std::unique_ptr<genericManifest>> manifestInstanceFromBlob(
    types::ImageSource* src, std::string_view manifest_blob, std::string_view mime_type);

// A blob descriptor of schema-2 manifests, written
// {"mediaType","size","digest",urls} with urls left out when empty.
struct descriptor {
  std::string MediaType;
  int64_t Size = 0;
  base::digest::Digest Digest;
  std::vector<std::string> URLs;
};

// A blob descriptor of OCI manifests: the schema-2 keys, then annotations
// (left out when empty).
struct descriptorOCI1 : descriptor {
  std::map<std::string, std::string> Annotations;
};

void WriteJson(base::JsonWriter& w, const descriptor& v);
void WriteJson(base::JsonWriter& w, const descriptorOCI1& v);
base::Result<> ReadJson(const base::Json& v, descriptor* out);
base::Result<> ReadJson(const base::Json& v, descriptorOCI1* out);

// The manifest-list failures.
inline constexpr base::Sentinel ErrNoSupportedPlatform{
    "no supported platform found in manifest list"};

}  // namespace image::image
