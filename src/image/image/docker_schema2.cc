/*
 * Reads, holds, updates and writes schema-2 manifests and converts them to OCI. JSON passes
 * through a plain record into the model, and serialize writes it again from the model's fields.
 * The configuration blob is fetched from src_ when first needed, checked against its digest and
 * kept in configBlob_; OCIConfig, imageInspectInfo and the OCI conversion all obtain it through
 * ConfigBlob. UpdatedImage works on a copy, applies new layers first and converts afterwards, so a
 * converted image already has the new layers.
 */
#include "image/image/docker_schema2.h"

#include "base/io.h"
#include "image/image/docker_config.h"
#include "image/image/memory.h"
#include "image/image/oci.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;

namespace {

// Filled completely before a model is built, so a read error never leaves a half-filled
// manifestSchema2 behind.
struct manifestSchema2Record {
  int SchemaVersion = 0;
  std::string MediaType;
  descriptor ConfigDescriptor;
  // Absent and empty are kept apart, because serialize writes null for the first and [] for the
  // second.
  std::optional<std::vector<descriptor>> LayersDescriptors;
};

// Stops at the first field that fails and leaves the earlier ones set, so the caller must discard
// the record on error.
Result<> ReadJson(const base::Json& v, manifestSchema2Record* out) {
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "config", &out->ConfigDescriptor));
  TRY(base::ReadField(v, "layers", &out->LayersDescriptors));
  return base::Ok();
}

}  // namespace

// The order of the calls is the order of the keys in the output. Changing it changes the
// manifest's bytes and with them its digest.
void WriteJson(base::JsonWriter& w, const descriptor& v) {
  w.BeginObject();
  w.Field("mediaType", v.MediaType);
  w.Field("size", v.Size);
  w.Field("digest", v.Digest);
  // Left out when there are none, so an ordinary layer has just three keys.
  w.OmitEmpty("urls", v.URLs);
  w.EndObject();
}

Result<> ReadJson(const base::Json& v, descriptor* out) {
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "size", &out->Size));
  TRY(base::ReadField(v, "digest", &out->Digest));
  TRY(base::ReadField(v, "urls", &out->URLs));
  return base::Ok();
}

Result<std::string> fetchConfigBlob(types::ImageSource& src, const descriptor& d) {
  types::BlobStream blob = TRY(src.GetBlob(types::BlobInfo{
      .Digest = d.Digest, .Size = d.Size, .URLs = d.URLs}));
  // The stream is closed on every way out; a close error after a complete
  // read tells nothing about the bytes.
  struct Closer {
    // Borrowed, not owned. The closer is declared after blob and so destroyed before it, which
    // means that Close runs while the stream still exists.
    base::io::ReadCloser* s;
    ~Closer() {
      if (s != nullptr) (void)s->Close();
    }
  } closer{blob.stream.get()};
  std::string bytes = TRY(base::io::ReadAll(*blob.stream));
  base::digest::Digest computed = base::digest::FromBytes(bytes);
  // The whole text is compared, including the algorithm's name, so a descriptor that uses another
  // algorithm than FromBytes fails even if its content is intact.
  if (computed.String() != d.Digest.String()) {
    return base::Error::Format("Download config.json digest {} does not match expected {}",
                               computed.String(), d.Digest.String());
  }
  return bytes;
}

Result<std::unique_ptr<manifestSchema2>> manifestSchema2::FromManifest(types::ImageSource* src,
                                                                       std::string_view manifest_blob) {
  manifestSchema2Record r;
  TRY(base::FromJson(manifest_blob, &r));
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<manifestSchema2> m(new manifestSchema2());
  // No configuration is loaded here; configBlob_ stays unset and the first call of ConfigBlob
  // fetches it.
  m->src_ = src;
  m->SchemaVersion = r.SchemaVersion;
  m->MediaType = std::move(r.MediaType);
  m->ConfigDescriptor = std::move(r.ConfigDescriptor);
  m->LayersDescriptors = std::move(r.LayersDescriptors);
  return m;
}

std::unique_ptr<manifestSchema2> manifestSchema2::FromComponents(
    descriptor config, types::ImageSource* src, std::optional<std::string> config_blob,
    std::optional<std::vector<descriptor>> layers) {
  std::unique_ptr<manifestSchema2> m(new manifestSchema2());
  m->src_ = src;
  // The caller must pass a descriptor that matches this blob, as neither size nor digest is
  // computed here and ConfigBlob returns a blob set this way without checking it. Without a blob,
  // src is needed to fetch one.
  m->configBlob_ = std::move(config_blob);
  m->SchemaVersion = 2;
  m->MediaType = std::string(manifest::Schema2ManifestType);
  m->ConfigDescriptor = std::move(config);
  m->LayersDescriptors = std::move(layers);
  return m;
}

// Copies field by field, so a field added to the class must be added here too or updated images
// lose it. The source pointer is shared, and a configuration already fetched need not be fetched
// again.
std::unique_ptr<manifestSchema2> manifestSchema2::Copy() const {
  std::unique_ptr<manifestSchema2> m(new manifestSchema2());
  m->src_ = src_;
  m->configBlob_ = configBlob_;
  m->SchemaVersion = SchemaVersion;
  m->MediaType = MediaType;
  m->ConfigDescriptor = ConfigDescriptor;
  m->LayersDescriptors = LayersDescriptors;
  return m;
}

Result<std::string> manifestSchema2::ConfigBlob() {
  if (configBlob_) return *configBlob_;
  if (src_ == nullptr) {
    return base::Error::New("Internal error: neither src nor configBlob set in manifestSchema2");
  }
  // TRY returns before the assignment on failure, so an error is not remembered and the next call
  // tries again.
  configBlob_ = TRY(fetchConfigBlob(*src_, ConfigDescriptor));
  return *configBlob_;
}

// Answers from the descriptor alone, without fetching the blob.
types::BlobInfo manifestSchema2::ConfigInfo() {
  return types::BlobInfo{.Digest = ConfigDescriptor.Digest, .Size = ConfigDescriptor.Size};
}

std::vector<types::BlobInfo> manifestSchema2::LayerInfos() {
  std::vector<types::BlobInfo> blobs;
  // A null list and an empty one look the same to the caller.
  if (!LayersDescriptors) return blobs;
  blobs.reserve(LayersDescriptors->size());
  for (const descriptor& layer : *LayersDescriptors) {
    blobs.push_back(types::BlobInfo{.Digest = layer.Digest, .Size = layer.Size, .URLs = layer.URLs});
  }
  return blobs;
}

// The Docker configuration is parsed directly as an OCI record, which works because the two
// formats share their key names.
Result<types::OCIImage> manifestSchema2::OCIConfig() {
  std::string blob = TRY(ConfigBlob());
  types::OCIImage config;
  TRY(base::FromJson(blob, &config));
  return config;
}

Result<types::ImageInspectInfo> manifestSchema2::imageInspectInfo() {
  std::string blob = TRY(ConfigBlob());
  return inspectInfoFromV1Image(blob);
}

// Builds the text anew from the fields. Spacing, key order and unknown keys of the manifest that
// was read are not kept, so the digest may differ from that of the original bytes.
Result<std::string> manifestSchema2::serialize() {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", SchemaVersion);
  w.Field("mediaType", MediaType);
  w.Field("config", ConfigDescriptor);
  w.Field("layers", LayersDescriptors);
  w.EndObject();
  return w.Finish();
}

Result<std::unique_ptr<types::Image>> manifestSchema2::UpdatedImage(
    const types::ManifestUpdateOptions& options) {
  std::unique_ptr<manifestSchema2> copy = Copy();
  if (options.LayerInfos) {
    // An absent list counts as 0 layers, so only an empty replacement fits it.
    size_t old_count = LayersDescriptors ? LayersDescriptors->size() : 0;
    if (options.LayerInfos->size() != old_count) {
      return base::Error::Format(
          "Error preparing updated manifest: layer count changed from {} to {}", old_count,
          options.LayerInfos->size());
    }
    std::vector<descriptor> layers(old_count);
    for (size_t i = 0; i < old_count; ++i) {
      const types::BlobInfo& info = (*options.LayerInfos)[i];
      // The media type comes from the old layer at the same position, so a foreign layer stays
      // foreign. Replacements must therefore be in the same order as the present layers.
      layers[i].MediaType = (*LayersDescriptors)[i].MediaType;
      layers[i].Digest = info.Digest;
      layers[i].Size = info.Size;
      layers[i].URLs = info.URLs;
    }
    copy->LayersDescriptors = std::move(layers);
  }
  // A schema-2 manifest embeds no name, so EmbeddedDockerReference has
  // nothing to change.
  const std::string& target = options.ManifestMIMEType;
  // An empty type asks for no conversion, and the copy stays schema 2.
  if (target.empty()) return memoryImageFromManifest(std::move(copy));
  if (target == manifest::OCIManifestType) return copy->convertToManifestOCI1();
  if (target == manifest::Schema1ManifestType || target == manifest::Schema1SignedManifestType) {
    return copy->convertToManifestSchema1(options.InformationOnly.Destination);
  }
  return base::Error::Format("Conversion of image manifest from {} to {} is not implemented",
                             manifest::Schema2ManifestType, target);
}

Result<std::unique_ptr<types::Image>> manifestSchema2::convertToManifestOCI1() {
  types::OCIImage config = TRY(OCIConfig());
  // The configuration is written again from the parsed OCI record, so its bytes, and hence size
  // and digest, must be taken from this text and not from the old descriptor.
  std::string blob = TRY(base::ToJson(config));

  descriptorOCI1 config_descriptor;
  config_descriptor.MediaType = std::string(manifest::OCIConfigType);
  config_descriptor.Size = static_cast<int64_t>(blob.size());
  config_descriptor.Digest = base::digest::FromBytes(blob);

  size_t count = LayersDescriptors ? LayersDescriptors->size() : 0;
  std::vector<descriptorOCI1> layers(count);
  for (size_t i = 0; i < count; ++i) {
    const descriptor& layer = (*LayersDescriptors)[i];
    // Only the label changes: a foreign layer becomes non-distributable and every other type is
    // declared gzip. The blobs are not touched, which is why size and digest carry over below.
    layers[i].MediaType = layer.MediaType == manifest::Schema2ForeignLayerType
                              ? std::string(manifest::OCINondistributableLayerType)
                              : std::string(manifest::OCILayerGzipType);
    layers[i].Size = layer.Size;
    layers[i].Digest = layer.Digest;
    layers[i].URLs = layer.URLs;
  }
  // The rewritten configuration travels with the new model because src_ holds only the old one
  // under its old digest. The descriptor was completed above, before blob is moved from.
  return memoryImageFromManifest(
      manifestOCI1::FromComponents(std::move(config_descriptor), src_, std::move(blob),
                                   std::move(layers)));
}

}  // namespace image::image
