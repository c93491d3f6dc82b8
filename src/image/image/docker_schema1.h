#pragma once

// The legacy Docker schema-1 manifest model: the repository path and tag it
// was pushed under, an architecture, and two parallel lists, newest first:
// the layer blobs and one legacy image record (a JSON text) per layer. It
// has no configuration blob; the newest record stands for it. Written
//   {"name","tag","architecture","fsLayers","history","schemaVersion"}
// and then signed with a throw-away key, since registries want the signed
// form. Reading checks the layer chain and drops repeated adjacent entries.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "image/docker/reference/reference.h"
#include "image/image/docker_config.h"
#include "image/image/generic_manifest.h"
#include "image/types/types.h"

namespace image::image {

struct fsLayersSchema1 {
  base::digest::Digest BlobSum;  // "blobSum"
};

struct historySchema1 {
  std::string V1Compatibility;  // "v1Compatibility": a JSON object as text
};

// The legacy image record inside a v1Compatibility text, written
//   {"id",parent,comment,"created","container_config":{"Cmd"},author,throwaway}
// with parent, comment and author left out when empty, throwaway when false.
struct v1Compatibility {
  std::string ID;
  std::string Parent;
  std::string Comment;
  base::Time Created;
  struct containerConfig {
    std::optional<std::vector<std::string>> Cmd;  // null when absent
  } ContainerConfig;
  std::string Author;
  bool ThrowAway = false;
};

void WriteJson(base::JsonWriter& w, const v1Compatibility& v);
base::Result<> ReadJson(const base::Json& v, v1Compatibility* out);
base::Result<> ReadJson(const base::Json& v, v1Compatibility::containerConfig* out);
void WriteJson(base::JsonWriter& w, const fsLayersSchema1& v);
base::Result<> ReadJson(const base::Json& v, fsLayersSchema1* out);
void WriteJson(base::JsonWriter& w, const historySchema1& v);
base::Result<> ReadJson(const base::Json& v, historySchema1* out);

class manifestSchema1 final : public genericManifest {
 public:
  // Reads and checks, in this order: JSON, schemaVersion 1 ("unsupported
  // schema version %d"), lists of equal length ("length of history not
  // equal to number of layers"), not both empty ("no FSLayers in
  // manifest"), then fixManifestLayers. A signed manifest is read as it
  // stands; its signatures are ignored.
  static base::Result<std::unique_ptr<manifestSchema1>> FromManifest(std::string_view manifest_blob);
  // A model from its parts, unchecked: Name is the path of `ref` and Tag its
  // tag (empty without one, both empty without `ref`).
  static std::unique_ptr<manifestSchema1> FromComponents(docker::reference::NamedPtr ref,
                                                         std::vector<fsLayersSchema1> fs_layers,
                                                         std::vector<historySchema1> history,
                                                         std::string architecture);

  // Empty, no error.
  base::Result<std::string> ConfigBlob() override { return std::string(); }
  types::BlobInfo ConfigInfo() override { return types::BlobInfo{.Size = 0}; }
  bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) override;
  // Base first, sizes -1; throw-away entries included.
  std::vector<types::BlobInfo> LayerInfos() override;
  // That of the image converted to schema 2 without layer information.
  base::Result<types::OCIImage> OCIConfig() override;
  base::Result<std::unique_ptr<types::Image>> UpdatedImage(
      const types::ManifestUpdateOptions& options) override;
  bool UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) override;
  // From the newest history entry, with the model's Tag.
  base::Result<types::ImageInspectInfo> imageInspectInfo() override;
  // Always the signed type: serialize signs.
  std::string manifestMIMEType() override;
  base::Result<std::string> serialize() override;

  // The conversion to schema 2. `uploaded` (layer infos as stored in the
  // destination) and `diff_ids` are indexed by history position, oldest
  // first; either may be null (sizes 0, empty diff IDs).
  base::Result<std::unique_ptr<types::Image>> convertToManifestSchema2(
      const std::vector<types::BlobInfo>* uploaded,
      const std::vector<base::digest::Digest>* diff_ids);

  std::string Name;
  std::string Tag;
  std::string Architecture;
  std::vector<fsLayersSchema1> FSLayers;
  std::vector<historySchema1> History;
  int SchemaVersion = 0;

 private:
  manifestSchema1() = default;
};

// Checks the layer chain of a read manifest and drops, of each run of equal
// adjacent IDs, every entry but the oldest, from both lists. Errors: a
// record that is not JSON of the right types, an invalid ID, a parent on
// the base layer, an ID that recurs away from its run, a parent other than
// the next older entry's ID.
base::Result<> fixManifestLayers(manifestSchema1* m);

// Ok for 64 characters of 0-9 and a-f; else "image ID %q is invalid".
base::Result<> validateV1ID(std::string_view id);

// The schema-2 configuration made from the newest legacy record: every key
// of it except "id", "parent", "Size", "parent_id", "layer_id" and
// "throwaway", with "rootfs" and "history" set, keys sorted, values kept as
// written (compacted, with <, > and & escaped as in every written string).
base::Result<std::string> configJSONFromV1Config(std::string_view v1_config_json,
                                                 const rootFS& root_fs,
                                                 const std::vector<imageHistory>& history);

}  // namespace image::image
