/*
 * Turns manifest bytes into a parsed model chosen by media type, and derives the inspect summary
 * from a parsed model. The source is handed on for schema 2, lists and OCI; the schema-1 model is
 * built from the bytes alone.
 */
#include "image/image/generic_manifest.h"

#include "image/image/docker_list.h"
#include "image/image/docker_schema1.h"
#include "image/image/docker_schema2.h"
#include "image/image/oci.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

Result<types::ImageInspectInfo> inspectManifest(genericManifest& m) {
  types::ImageInspectInfo info = TRY(m.imageInspectInfo());
  // A list of our own, so the digests can be moved out below without changing the model.
  std::vector<types::BlobInfo> layers = m.LayerInfos();
  info.Layers.clear();
  info.Layers.reserve(layers.size());
  for (types::BlobInfo& layer : layers) info.Layers.push_back(std::move(layer.Digest));
  return info;
}

Result<std::unique_ptr<genericManifest>> manifestInstanceFromBlob(types::ImageSource* src,
                                                                  std::string_view manifest_blob,
                                                                  std::string_view mime_type) {
  if (mime_type == manifest::Schema2ManifestType) {
    return TRY(manifestSchema2::FromManifest(src, manifest_blob));
  }
  // The model that comes back is that of the chosen entry, which may itself be OCI.
  if (mime_type == manifest::ManifestListType) return manifestSchema2FromManifestList(src, manifest_blob);
  if (mime_type == manifest::OCIManifestType) return TRY(manifestOCI1::FromManifest(src, manifest_blob));
  // Schema 1 by name, but also any type not known here ("application/json",
  // none, an OCI index): the schema-1 reader refuses what is not schema 1.
  return TRY(manifestSchema1::FromManifest(manifest_blob));
}

}  // namespace image::image
