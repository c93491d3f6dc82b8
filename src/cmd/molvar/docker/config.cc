/*
 * Converts Docker image configurations between their C++ structs and JSON, with a writer and a
 * reader for each type that must name the same keys. Writers emit keys in the order of their calls
 * and choose for each key whether an empty value is written or left out, so reordering calls or
 * swapping Field and OmitEmpty changes the bytes and any digest taken over them. Readers fill the
 * caller's object field by field and stop at the first error, which leaves the fields read before
 * it already set. The members that V1Image and V2Image share go through one pair of helpers.
 */
#include "cmd/molvar/docker/config.h"

#include "base/time_json.h"

namespace cmd::molvar::docker {

using base::Json;
using base::JsonWriter;
using base::Ok;
using base::ReadField;
using base::Result;

namespace {

// The keys of a V1Image; `parent` is false inside a V2Image, whose own
// Parent owns the key.
void WriteV1ImageMembers(JsonWriter& w, const V1Image& v, bool parent) {
  // No braces are written here: the caller opens and closes the object, which lets V2Image add its
  // own keys to the same one.
  w.OmitEmpty("id", v.ID);
  if (parent) w.OmitEmpty("parent", v.Parent);
  w.OmitEmpty("comment", v.Comment);
  // Written even when unset, as is container_config below, while the keys around them disappear
  // when empty.
  w.Field("created", v.Created);
  w.OmitEmpty("container", v.Container);
  w.Field("container_config", v.ContainerConfig);
  w.OmitEmpty("docker_version", v.DockerVersion);
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("config", v.Config);
  w.OmitEmpty("architecture", v.Architecture);
  w.OmitEmpty("os", v.OS);
  // This key is capitalised, unlike its neighbours; the reader below uses the same spelling.
  w.OmitEmpty("Size", v.Size);
}

Result<> ReadV1ImageMembers(const Json& v, V1Image* out, bool parent) {
  TRY(ReadField(v, "id", &out->ID));
  // With `parent` false the key is left alone here, and V1Image's own Parent keeps the value it
  // had.
  if (parent) TRY(ReadField(v, "parent", &out->Parent));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "container", &out->Container));
  TRY(ReadField(v, "container_config", &out->ContainerConfig));
  TRY(ReadField(v, "docker_version", &out->DockerVersion));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "config", &out->Config));
  TRY(ReadField(v, "architecture", &out->Architecture));
  TRY(ReadField(v, "os", &out->OS));
  TRY(ReadField(v, "Size", &out->Size));
  return Ok();
}

}  // namespace

// Has no members, so it is always written as {}.
void WriteJson(JsonWriter& w, const EmptyObject&) {
  w.BeginObject();
  w.EndObject();
}

// Every key can be left out, so a check with nothing set becomes {}.
void WriteJson(JsonWriter& w, const HealthConfig& v) {
  w.BeginObject();
  w.OmitEmpty("Test", v.Test);
  w.OmitEmpty("Interval", v.Interval);
  w.OmitEmpty("Timeout", v.Timeout);
  w.OmitEmpty("Retries", v.Retries);
  w.EndObject();
}

// Keys written with Field are present even when their value is empty; those written with OmitEmpty
// appear only when set. An empty Hostname thus still yields its key, an empty MacAddress does not.
// Keep the choice when moving a line.
void WriteJson(JsonWriter& w, const Config& v) {
  w.BeginObject();
  w.Field("Hostname", v.Hostname);
  w.Field("Domainname", v.Domainname);
  w.Field("User", v.User);
  w.Field("AttachStdin", v.AttachStdin);
  w.Field("AttachStdout", v.AttachStdout);
  w.Field("AttachStderr", v.AttachStderr);
  w.OmitEmpty("ExposedPorts", v.ExposedPorts);
  w.Field("Tty", v.Tty);
  w.Field("OpenStdin", v.OpenStdin);
  w.Field("StdinOnce", v.StdinOnce);
  w.Field("Env", v.Env);
  w.Field("Cmd", v.Cmd);
  w.OmitEmpty("Healthcheck", v.Healthcheck);
  w.OmitEmpty("ArgsEscaped", v.ArgsEscaped);
  w.Field("Image", v.Image);
  w.Field("Volumes", v.Volumes);
  w.Field("WorkingDir", v.WorkingDir);
  w.Field("Entrypoint", v.Entrypoint);
  w.OmitEmpty("NetworkDisabled", v.NetworkDisabled);
  w.OmitEmpty("MacAddress", v.MacAddress);
  w.Field("OnBuild", v.OnBuild);
  w.Field("Labels", v.Labels);
  w.OmitEmpty("StopSignal", v.StopSignal);
  w.OmitEmpty("StopTimeout", v.StopTimeout);
  w.OmitEmpty("Shell", v.Shell);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V1Image& v) {
  w.BeginObject();
  // The object's keys are exactly the shared members, this time with the parent among them.
  WriteV1ImageMembers(w, v, /*parent=*/true);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S2RootFS& v) {
  w.BeginObject();
  // The type is written even when empty; diff_ids goes away when there are no layers.
  w.Field("type", v.Type);
  w.OmitEmpty("diff_ids", v.DiffIDs);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2S2History& v) {
  w.BeginObject();
  w.Field("created", v.Created);
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("created_by", v.CreatedBy);
  w.OmitEmpty("comment", v.Comment);
  // Appears only for a step that added no layer; for the others the missing key stands for false.
  w.OmitEmpty("empty_layer", v.EmptyLayer);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const V2Image& v) {
  w.BeginObject();
  // Passing true here would let V1Image's Parent write a second "parent" key whenever it is set.
  WriteV1ImageMembers(w, v, /*parent=*/false);
  // Names V2Image's own member, which hides the inherited one. The key comes after all the shared
  // ones, not second as in a V1Image.
  w.OmitEmpty("parent", v.Parent);
  w.OmitEmpty("rootfs", v.RootFS);
  w.OmitEmpty("history", v.History);
  // One flat key with a dot in its name, not a version nested in an "os" object; "os.features" is
  // the same.
  w.OmitEmpty("os.version", v.OSVersion);
  w.OmitEmpty("os.features", v.OSFeatures);
  w.EndObject();
}

// Accepts whatever value it is given without looking at it, since there is nothing to store.
Result<> ReadJson(const Json&, EmptyObject*) { return Ok(); }

// The durations and the retry count are read under the same keys the writer uses; the first field
// that fails ends the reading.
Result<> ReadJson(const Json& v, HealthConfig* out) {
  TRY(ReadField(v, "Test", &out->Test));
  TRY(ReadField(v, "Interval", &out->Interval));
  TRY(ReadField(v, "Timeout", &out->Timeout));
  TRY(ReadField(v, "Retries", &out->Retries));
  return Ok();
}

// Each field is looked up by key, so the order of members in the input does not matter. The order
// of these lines decides only which error is returned when several fields are bad.
Result<> ReadJson(const Json& v, Config* out) {
  TRY(ReadField(v, "Hostname", &out->Hostname));
  TRY(ReadField(v, "Domainname", &out->Domainname));
  TRY(ReadField(v, "User", &out->User));
  TRY(ReadField(v, "AttachStdin", &out->AttachStdin));
  TRY(ReadField(v, "AttachStdout", &out->AttachStdout));
  TRY(ReadField(v, "AttachStderr", &out->AttachStderr));
  TRY(ReadField(v, "ExposedPorts", &out->ExposedPorts));
  TRY(ReadField(v, "Tty", &out->Tty));
  TRY(ReadField(v, "OpenStdin", &out->OpenStdin));
  TRY(ReadField(v, "StdinOnce", &out->StdinOnce));
  TRY(ReadField(v, "Env", &out->Env));
  TRY(ReadField(v, "Cmd", &out->Cmd));
  TRY(ReadField(v, "Healthcheck", &out->Healthcheck));
  TRY(ReadField(v, "ArgsEscaped", &out->ArgsEscaped));
  TRY(ReadField(v, "Image", &out->Image));
  TRY(ReadField(v, "Volumes", &out->Volumes));
  TRY(ReadField(v, "WorkingDir", &out->WorkingDir));
  TRY(ReadField(v, "Entrypoint", &out->Entrypoint));
  TRY(ReadField(v, "NetworkDisabled", &out->NetworkDisabled));
  TRY(ReadField(v, "MacAddress", &out->MacAddress));
  TRY(ReadField(v, "OnBuild", &out->OnBuild));
  TRY(ReadField(v, "Labels", &out->Labels));
  TRY(ReadField(v, "StopSignal", &out->StopSignal));
  TRY(ReadField(v, "StopTimeout", &out->StopTimeout));
  TRY(ReadField(v, "Shell", &out->Shell));
  return Ok();
}

// The counterpart of the V1Image writer: the parent is read as well.
Result<> ReadJson(const Json& v, V1Image* out) {
  return ReadV1ImageMembers(v, out, /*parent=*/true);
}

Result<> ReadJson(const Json& v, V2S2RootFS* out) {
  TRY(ReadField(v, "type", &out->Type));
  TRY(ReadField(v, "diff_ids", &out->DiffIDs));
  return Ok();
}

// Reads all the keys the writer can produce, including those it leaves out when empty.
Result<> ReadJson(const Json& v, V2S2History* out) {
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "created_by", &out->CreatedBy));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "empty_layer", &out->EmptyLayer));
  return Ok();
}

Result<> ReadJson(const Json& v, V2Image* out) {
  // The pointer converts to the V1Image base, so the shared fields are filled in place and the
  // lines below add the rest.
  TRY(ReadV1ImageMembers(v, out, /*parent=*/false));
  // Goes to V2Image's own Parent, which the writer also takes it from; a value put into the
  // inherited member would be lost on writing.
  TRY(ReadField(v, "parent", &out->Parent));
  TRY(ReadField(v, "rootfs", &out->RootFS));
  TRY(ReadField(v, "history", &out->History));
  TRY(ReadField(v, "os.version", &out->OSVersion));
  TRY(ReadField(v, "os.features", &out->OSFeatures));
  return Ok();
}

}  // namespace cmd::molvar::docker
