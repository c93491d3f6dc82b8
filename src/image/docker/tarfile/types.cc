/*
 * Converts the image tarball's records between JSON and structs, with one overload per record so
 * that a record nested in another can be handled by its own overload. Readers fill the caller's
 * struct key by key and stop at the first failure, so after an error it may be partly filled. The
 * configuration records have readers and no writers. Writers emit keys in call order.
 */
#include "image/docker/tarfile/types.h"

namespace image::docker::tarfile {

base::Result<> ReadJson(const base::Json& v, distributionDescriptor* out) {
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "size", &out->Size));
  TRY(base::ReadField(v, "digest", &out->Digest));
  TRY(base::ReadField(v, "urls", &out->URLs));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, ManifestItem* out) {
  TRY(base::ReadField(v, "Config", &out->Config));
  TRY(base::ReadField(v, "RepoTags", &out->RepoTags));
  TRY(base::ReadField(v, "Layers", &out->Layers));
  TRY(base::ReadField(v, "Parent", &out->Parent));
  TRY(base::ReadField(v, "LayerSources", &out->LayerSources));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, rootFS* out) {
  TRY(base::ReadField(v, "type", &out->Type));
  TRY(base::ReadField(v, "diff_ids", &out->DiffIDs));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, imageConfig* out) {
  return base::ReadField(v, "rootfs", &out->RootFS);
}

base::Result<> ReadJson(const base::Json& v, schema2Manifest* out) {
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "config", &out->Config));
  TRY(base::ReadField(v, "layers", &out->Layers));
  return base::Ok();
}

void WriteJson(base::JsonWriter& w, const distributionDescriptor& d) {
  w.BeginObject();
  w.OmitEmpty("mediaType", d.MediaType);
  w.OmitEmpty("size", d.Size);
  // The digest goes in as text, so whether the key appears depends on String() being empty, not on
  // the Digest object.
  w.OmitEmpty("digest", d.Digest.String());
  w.OmitEmpty("urls", d.URLs);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ManifestItem& item) {
  w.BeginObject();
  // Field, unlike OmitEmpty, keeps the key for an empty value, so an image without tags still has
  // RepoTags.
  w.Field("Config", item.Config);
  w.Field("RepoTags", item.RepoTags);
  w.Field("Layers", item.Layers);
  w.OmitEmpty("Parent", item.Parent);
  w.OmitEmpty("LayerSources", item.LayerSources);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const schema2Manifest& m) {
  w.BeginObject();
  w.Field("schemaVersion", m.SchemaVersion);
  w.OmitEmpty("mediaType", m.MediaType);
  w.Field("config", m.Config);
  w.Field("layers", m.Layers);
  w.EndObject();
}

}  // namespace image::docker::tarfile
