/*
 * Converts the manifest records to and from JSON, with one WriteJson and one ReadJson overload per
 * record. A writer opens an object, emits keys in the order of its calls and closes it, so
 * reordering the calls changes the output; Field writes a key whatever its value, and OmitEmpty
 * skips an empty one. A reader fetches its keys one by one with ReadField, and TRY returns the
 * first error to the caller.
 */
#include "cmd/molvar/docker/manifest.h"

#include "base/time_json.h"

namespace cmd::molvar::docker {

using base::Json;
using base::JsonWriter;
using base::Ok;
using base::ReadField;
using base::Result;

namespace {

// Adds the shared keys to an object that the caller has already opened. The manifests can't call
// the V2Versioned overload of WriteJson for this, since it opens and closes an object of its own.
void WriteVersionedMembers(JsonWriter& w, const V2Versioned& v) {
  w.Field("schemaVersion", v.SchemaVersion);
  w.OmitEmpty("mediaType", v.MediaType);
}

}  // namespace

void WriteJson(JsonWriter& w, const V2Versioned& v) {
  w.BeginObject();
  WriteVersionedMembers(w, v);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S2Descriptor& v) {
  w.BeginObject();
  w.OmitEmpty("mediaType", v.MediaType);
  // A size of 0 leaves no key, which reads back as 0 because that is the field's default.
  w.OmitEmpty("size", v.Size);
  w.OmitEmpty("digest", v.Digest);
  w.OmitEmpty("urls", v.URLs);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S2Manifest& v) {
  w.BeginObject();
  WriteVersionedMembers(w, v);
  // Written with Field so that the key stays even for a default descriptor, which gives
  // "config":{}.
  w.Field("config", v.Config);
  w.Field("layers", v.Layers);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S1FSLayer& v) {
  w.BeginObject();
  w.Field("blobSum", v.BlobSum);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S1History& v) {
  w.BeginObject();
  // The value is a string that already holds JSON text, so it is written with its quotes escaped
  // and not as a nested object. The V1Compatibility record has to be serialized beforehand.
  w.Field("v1Compatibility", v.V1Compatibility);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S1Manifest& v) {
  w.BeginObject();
  WriteVersionedMembers(w, v);
  w.Field("name", v.Name);
  w.Field("tag", v.Tag);
  w.Field("architecture", v.Architecture);
  w.Field("fsLayers", v.FSLayers);
  w.Field("history", v.History);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V1CompatibilityContainerConfig& v) {
  w.BeginObject();
  w.Field("Cmd", v.Cmd);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V1Compatibility& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.OmitEmpty("parent", v.Parent);
  w.OmitEmpty("comment", v.Comment);
  w.Field("created", v.Created);
  w.Field("container_config", v.ContainerConfig);
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("throwaway", v.ThrowAway);
  w.EndObject();
}

// Fields are assigned as they are read, so after an error out can hold the ones that came before
// it.
Result<> ReadJson(const Json& v, V2Versioned* out) {
  TRY(ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(ReadField(v, "mediaType", &out->MediaType));
  return Ok();
}

Result<> ReadJson(const Json& v, V2S2Descriptor* out) {
  TRY(ReadField(v, "mediaType", &out->MediaType));
  TRY(ReadField(v, "size", &out->Size));
  TRY(ReadField(v, "digest", &out->Digest));
  TRY(ReadField(v, "urls", &out->URLs));
  return Ok();
}

Result<> ReadJson(const Json& v, V2S2Manifest* out) {
  // The cast selects the V2Versioned overload. Without it the call would resolve to this same
  // function and recurse without end. The same v is passed because the shared keys lie in the same
  // object.
  TRY(ReadJson(v, static_cast<V2Versioned*>(out)));
  TRY(ReadField(v, "config", &out->Config));
  TRY(ReadField(v, "layers", &out->Layers));
  return Ok();
}

Result<> ReadJson(const Json& v, V2S1FSLayer* out) {
  TRY(ReadField(v, "blobSum", &out->BlobSum));
  return Ok();
}

Result<> ReadJson(const Json& v, V2S1History* out) {
  // Takes the text as it is; what is inside gets parsed only when a V1Compatibility is read from
  // it.
  TRY(ReadField(v, "v1Compatibility", &out->V1Compatibility));
  return Ok();
}

Result<> ReadJson(const Json& v, V2S1Manifest* out) {
  TRY(ReadJson(v, static_cast<V2Versioned*>(out)));
  TRY(ReadField(v, "name", &out->Name));
  TRY(ReadField(v, "tag", &out->Tag));
  TRY(ReadField(v, "architecture", &out->Architecture));
  TRY(ReadField(v, "fsLayers", &out->FSLayers));
  TRY(ReadField(v, "history", &out->History));
  return Ok();
}

Result<> ReadJson(const Json& v, V1CompatibilityContainerConfig* out) {
  TRY(ReadField(v, "Cmd", &out->Cmd));
  return Ok();
}

Result<> ReadJson(const Json& v, V1Compatibility* out) {
  TRY(ReadField(v, "id", &out->ID));
  TRY(ReadField(v, "parent", &out->Parent));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "container_config", &out->ContainerConfig));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "throwaway", &out->ThrowAway));
  return Ok();
}

}  // namespace cmd::molvar::docker
