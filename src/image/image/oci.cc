/*
 * Turns OCI manifest JSON into a model and back, and derives changed or schema-2 images from it.
 * Both OCIConfig and imageInspectInfo get the configuration through ConfigBlob, which fetches it
 * from src_ once and keeps it in configBlob_. UpdatedImage edits a copy, so the model it is called
 * on stays as it was, and the result is wrapped in a memoryImage. Copies and conversions share the
 * borrowed src_ pointer, so the source has to outlive them too.
 */
#include "image/image/oci.h"

#include "image/image/docker_config.h"
#include "image/image/docker_schema2.h"
#include "image/image/memory.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

namespace {

struct manifestOCI1Record {
  int SchemaVersion = 0;
  descriptorOCI1 ConfigDescriptor;
  // Unset when the manifest has no "layers" key, which serialize writes as null; a list of no
  // layers is a different state.
  std::optional<std::vector<descriptorOCI1>> LayersDescriptors;
  std::map<std::string, std::string> Annotations;
};

// Absent keys leave the defaults, so {"schemaVersion":2} reads with an empty config and unset
// layers. No value is judged: another schemaVersion is taken as it stands.
Result<> ReadJson(const base::Json& v, manifestOCI1Record* out) {
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(base::ReadField(v, "config", &out->ConfigDescriptor));
  TRY(base::ReadField(v, "layers", &out->LayersDescriptors));
  TRY(base::ReadField(v, "annotations", &out->Annotations));
  return base::Ok();
}

}  // namespace

// The key order is part of the format here: a manifest is identified by the digest of its bytes,
// so swapping "size" and "digest" would give the same image another digest.
void WriteJson(base::JsonWriter& w, const descriptorOCI1& v) {
  w.BeginObject();
  w.Field("mediaType", v.MediaType);
  w.Field("size", v.Size);
  w.Field("digest", v.Digest);
  w.OmitEmpty("urls", v.URLs);
  w.OmitEmpty("annotations", v.Annotations);
  w.EndObject();
}

Result<> ReadJson(const base::Json& v, descriptorOCI1* out) {
  // The cast selects the overload for the base descriptor; without it the call would resolve to
  // this function and recurse without end.
  TRY(ReadJson(v, static_cast<descriptor*>(out)));
  TRY(base::ReadField(v, "annotations", &out->Annotations));
  return base::Ok();
}

Result<std::unique_ptr<manifestOCI1>> manifestOCI1::FromManifest(types::ImageSource* src,
                                                                 std::string_view manifest_blob) {
  manifestOCI1Record r;
  // Parsing comes before the model is made, so a failure leaves nothing half filled.
  TRY(base::FromJson(manifest_blob, &r));
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<manifestOCI1> m(new manifestOCI1());
  m->src_ = src;
  m->SchemaVersion = r.SchemaVersion;
  m->ConfigDescriptor = std::move(r.ConfigDescriptor);
  m->LayersDescriptors = std::move(r.LayersDescriptors);
  m->Annotations = std::move(r.Annotations);
  return m;
}

// A given `config_blob` is what ConfigBlob will return, with no check against the digest in
// `config`; the caller has to pass a matching pair.
std::unique_ptr<manifestOCI1> manifestOCI1::FromComponents(
    descriptorOCI1 config, types::ImageSource* src, std::optional<std::string> config_blob,
    std::optional<std::vector<descriptorOCI1>> layers) {
  std::unique_ptr<manifestOCI1> m(new manifestOCI1());
  m->src_ = src;
  m->configBlob_ = std::move(config_blob);
  m->SchemaVersion = 2;
  m->ConfigDescriptor = std::move(config);
  m->LayersDescriptors = std::move(layers);
  return m;
}

// Fields are copied one by one, so a field added to the class must be added here or updated images
// lose it. A configuration already fetched goes along and is not fetched again.
std::unique_ptr<manifestOCI1> manifestOCI1::Copy() const {
  std::unique_ptr<manifestOCI1> m(new manifestOCI1());
  m->src_ = src_;
  m->configBlob_ = configBlob_;
  m->SchemaVersion = SchemaVersion;
  m->ConfigDescriptor = ConfigDescriptor;
  m->LayersDescriptors = LayersDescriptors;
  m->Annotations = Annotations;
  return m;
}

std::string manifestOCI1::manifestMIMEType() { return std::string(manifest::OCIManifestType); }

Result<std::string> manifestOCI1::ConfigBlob() {
  if (configBlob_) return *configBlob_;
  if (src_ == nullptr) {
    return base::Error::New("Internal error: neither src nor configBlob set in manifestOCI1");
  }
  // A failed fetch returns before the assignment, leaving the cache unset for another try.
  configBlob_ = TRY(fetchConfigBlob(*src_, ConfigDescriptor));
  return *configBlob_;
}

types::BlobInfo manifestOCI1::ConfigInfo() {
  return types::BlobInfo{.Digest = ConfigDescriptor.Digest,
                         .Size = ConfigDescriptor.Size,
                         .Annotations = ConfigDescriptor.Annotations};
}

// The order is that of the manifest, and UpdatedImage matches its new layer list to the old one by
// the same positions.
std::vector<types::BlobInfo> manifestOCI1::LayerInfos() {
  std::vector<types::BlobInfo> blobs;
  if (!LayersDescriptors) return blobs;
  blobs.reserve(LayersDescriptors->size());
  for (const descriptorOCI1& layer : *LayersDescriptors) {
    blobs.push_back(types::BlobInfo{
        .Digest = layer.Digest, .Size = layer.Size, .Annotations = layer.Annotations});
  }
  return blobs;
}

Result<types::OCIImage> manifestOCI1::OCIConfig() {
  std::string blob = TRY(ConfigBlob());
  types::OCIImage config;
  TRY(base::FromJson(blob, &config));
  return config;
}

Result<types::ImageInspectInfo> manifestOCI1::imageInspectInfo() {
  std::string blob = TRY(ConfigBlob());
  return inspectInfoFromV1Image(blob);
}

Result<std::string> manifestOCI1::serialize() {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", SchemaVersion);
  w.Field("config", ConfigDescriptor);
  w.Field("layers", LayersDescriptors);
  w.OmitEmpty("annotations", Annotations);
  w.EndObject();
  return w.Finish();
}

Result<std::unique_ptr<types::Image>> manifestOCI1::UpdatedImage(
    const types::ManifestUpdateOptions& options) {
  std::unique_ptr<manifestOCI1> copy = Copy();
  if (options.LayerInfos) {
    // Unset layers count as 0, so an empty new list is accepted for them and turns null into an
    // empty list.
    size_t old_count = LayersDescriptors ? LayersDescriptors->size() : 0;
    if (options.LayerInfos->size() != old_count) {
      return base::Error::Format(
          "Error preparing updated manifest: layer count changed from {} to {}", old_count,
          options.LayerInfos->size());
    }
    std::vector<descriptorOCI1> layers(old_count);
    for (size_t i = 0; i < old_count; ++i) {
      const types::BlobInfo& info = (*options.LayerInfos)[i];
      // The media type comes from the old layer at this position, which is why the counts must
      // agree. URLs are not set, so both the old and the new ones are dropped.
      layers[i].MediaType = (*LayersDescriptors)[i].MediaType;
      layers[i].Digest = info.Digest;
      layers[i].Size = info.Size;
      layers[i].Annotations = info.Annotations;
    }
    copy->LayersDescriptors = std::move(layers);
  }
  const std::string& target = options.ManifestMIMEType;
  // Layer changes are already in the copy here, so a conversion sees them. An empty target keeps
  // the OCI form; naming the OCI type itself ends in the error below.
  if (target.empty()) return memoryImageFromManifest(std::move(copy));
  if (target == manifest::Schema2ManifestType) return copy->convertToManifestSchema2();
  return base::Error::Format("Conversion of image manifest from {} to {} is not implemented",
                             manifest::OCIManifestType, target);
}

Result<std::unique_ptr<types::Image>> manifestOCI1::convertToManifestSchema2() {
  descriptor config;
  config.MediaType = std::string(manifest::Schema2ConfigType);
  config.Size = ConfigDescriptor.Size;
  config.Digest = ConfigDescriptor.Digest;
  config.URLs = ConfigDescriptor.URLs;

  // Unset layers become an empty list in the schema-2 manifest. Sizes and digests carry over
  // because the blobs themselves are not rewritten.
  size_t count = LayersDescriptors ? LayersDescriptors->size() : 0;
  std::vector<descriptor> layers(count);
  for (size_t i = 0; i < count; ++i) {
    const descriptorOCI1& layer = (*LayersDescriptors)[i];
    layers[i].MediaType = std::string(manifest::Schema2LayerType);
    layers[i].Size = layer.Size;
    layers[i].Digest = layer.Digest;
    layers[i].URLs = layer.URLs;
  }
  // The configuration keeps its bytes and digest; the schema-2 model fetches
  // it from the source under that digest.
  return memoryImageFromManifest(
      manifestSchema2::FromComponents(std::move(config), src_, std::nullopt, std::move(layers)));
}

}  // namespace image::image
