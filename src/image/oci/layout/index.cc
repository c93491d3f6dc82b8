/*
 * Converts the three index records to and from JSON, one writing and one reading overload per
 * record, so that an Index takes in its Descriptors and each of those its optional Platform. Keys
 * go out in the order of the calls, and the layout tests compare that text byte for byte. Reading
 * goes field by field and stops at the first error.
 */
#include "image/oci/layout/layout.h"

namespace image::oci::layout {

void WriteJson(base::JsonWriter& w, const Platform& v) {
  w.BeginObject();
  w.Field("architecture", v.Architecture);
  w.Field("os", v.OS);
  w.OmitEmpty("os.version", v.OSVersion);
  w.OmitEmpty("os.features", v.OSFeatures);
  w.OmitEmpty("variant", v.Variant);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Descriptor& v) {
  w.BeginObject();
  w.OmitEmpty("mediaType", v.MediaType);
  w.Field("digest", v.Digest);
  // Written even when it is 0, unlike the optional keys around it.
  w.Field("size", v.Size);
  w.OmitEmpty("urls", v.URLs);
  w.OmitEmpty("annotations", v.Annotations);
  w.OmitEmpty("platform", v.Platform);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Index& v) {
  w.BeginObject();
  w.Field("schemaVersion", v.SchemaVersion);
  // Other tools expect a list here, also when it is empty.
  w.Field("manifests", v.Manifests);
  w.OmitEmpty("annotations", v.Annotations);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, Platform* out) {
  TRY(base::ReadField(v, "architecture", &out->Architecture));
  TRY(base::ReadField(v, "os", &out->OS));
  TRY(base::ReadField(v, "os.version", &out->OSVersion));
  TRY(base::ReadField(v, "os.features", &out->OSFeatures));
  TRY(base::ReadField(v, "variant", &out->Variant));
  return base::Ok();
}

// A failure part way leaves the fields read before it set in `out`.
base::Result<> ReadJson(const base::Json& v, Descriptor* out) {
  TRY(base::ReadField(v, "mediaType", &out->MediaType));
  TRY(base::ReadField(v, "digest", &out->Digest));
  TRY(base::ReadField(v, "size", &out->Size));
  TRY(base::ReadField(v, "urls", &out->URLs));
  TRY(base::ReadField(v, "annotations", &out->Annotations));
  TRY(base::ReadField(v, "platform", &out->Platform));
  return base::Ok();
}

// A missing key is no error: {"manifests": 5} passes the first read and fails at the second.
base::Result<> ReadJson(const base::Json& v, Index* out) {
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  TRY(base::ReadField(v, "manifests", &out->Manifests));
  TRY(base::ReadField(v, "annotations", &out->Annotations));
  return base::Ok();
}

}  // namespace image::oci::layout
