/*
 * Converts the image configuration records to and from JSON, with one WriteJson and one ReadJson
 * overload for each struct. The order of calls in a writer is the key order of the output, so
 * moving a line changes the bytes and any digest computed over them. A reader stops at its first
 * failing field and returns that error, leaving the fields read before it already set.
 */
#include "image/types/oci_image.h"

#include "base/time_json.h"

namespace image::types {

using base::Json;
using base::JsonWriter;
using base::Ok;
using base::ReadField;
using base::Result;

// The information lies in the map key: a port is written as "80/tcp":{}.
void WriteJson(JsonWriter& w, const OCIEmptyObject&) {
  w.BeginObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OCIImageConfig& v) {
  w.BeginObject();
  w.OmitEmpty("User", v.User);
  w.OmitEmpty("ExposedPorts", v.ExposedPorts);
  w.OmitEmpty("Env", v.Env);
  w.OmitEmpty("Entrypoint", v.Entrypoint);
  w.OmitEmpty("Cmd", v.Cmd);
  w.OmitEmpty("Volumes", v.Volumes);
  w.OmitEmpty("WorkingDir", v.WorkingDir);
  w.OmitEmpty("Labels", v.Labels);
  w.OmitEmpty("StopSignal", v.StopSignal);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OCIRootFS& v) {
  w.BeginObject();
  w.Field("type", v.Type);
  // Written even when absent, so that an absent list (null) and an empty one ([]) stay distinct.
  w.Field("diff_ids", v.DiffIDs);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OCIHistory& v) {
  w.BeginObject();
  w.OmitEmpty("created", v.Created);
  w.OmitEmpty("created_by", v.CreatedBy);
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("comment", v.Comment);
  w.OmitEmpty("empty_layer", v.EmptyLayer);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OCIImage& v) {
  w.BeginObject();
  w.OmitEmpty("created", v.Created);
  w.OmitEmpty("author", v.Author);
  w.Field("architecture", v.Architecture);
  w.Field("os", v.OS);
  // The members leave themselves out, so a default config still appears as {}.
  w.Field("config", v.Config);
  w.Field("rootfs", v.RootFS);
  w.OmitEmpty("history", v.History);
  w.EndObject();
}

// Accepts whatever it is given and looks at nothing, so {"x": 1} is read as an empty object. The
// refusal of a non-object such as 1 has to come from the code that reads the surrounding map.
Result<> ReadJson(const Json&, OCIEmptyObject*) { return Ok(); }

Result<> ReadJson(const Json& v, OCIImageConfig* out) {
  TRY(ReadField(v, "User", &out->User));
  TRY(ReadField(v, "ExposedPorts", &out->ExposedPorts));
  TRY(ReadField(v, "Env", &out->Env));
  TRY(ReadField(v, "Entrypoint", &out->Entrypoint));
  TRY(ReadField(v, "Cmd", &out->Cmd));
  TRY(ReadField(v, "Volumes", &out->Volumes));
  TRY(ReadField(v, "WorkingDir", &out->WorkingDir));
  TRY(ReadField(v, "Labels", &out->Labels));
  TRY(ReadField(v, "StopSignal", &out->StopSignal));
  return Ok();
}

Result<> ReadJson(const Json& v, OCIRootFS* out) {
  TRY(ReadField(v, "type", &out->Type));
  TRY(ReadField(v, "diff_ids", &out->DiffIDs));
  return Ok();
}

// One bad entry fails the whole image: a "created" of "yesterday" is an error, not a skipped
// field.
Result<> ReadJson(const Json& v, OCIHistory* out) {
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "created_by", &out->CreatedBy));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "empty_layer", &out->EmptyLayer));
  return Ok();
}

Result<> ReadJson(const Json& v, OCIImage* out) {
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "architecture", &out->Architecture));
  TRY(ReadField(v, "os", &out->OS));
  TRY(ReadField(v, "config", &out->Config));
  TRY(ReadField(v, "rootfs", &out->RootFS));
  TRY(ReadField(v, "history", &out->History));
  return Ok();
}

}  // namespace image::types
