#include "image/image/docker_config.h"

#include "base/time_json.h"

namespace image::image {

using base::Json;
using base::ReadField;
using base::Result;

Result<> ReadJson(const Json& v, config* out) {
  TRY(ReadField(v, "Cmd", &out->Cmd));
  TRY(ReadField(v, "Labels", &out->Labels));
  return base::Ok();
}

Result<> ReadJson(const Json& v, v1Image* out) {
  TRY(ReadField(v, "id", &out->ID));
  TRY(ReadField(v, "parent", &out->Parent));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "container_config", &out->ContainerConfig));
  TRY(ReadField(v, "docker_version", &out->DockerVersion));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "config", &out->Config));
  TRY(ReadField(v, "architecture", &out->Architecture));
  TRY(ReadField(v, "os", &out->OS));
  return base::Ok();
}

Result<> ReadJson(const Json& v, imageHistory* out) {
  TRY(ReadField(v, "created", &out->Created));
  TRY(ReadField(v, "author", &out->Author));
  TRY(ReadField(v, "created_by", &out->CreatedBy));
  TRY(ReadField(v, "comment", &out->Comment));
  TRY(ReadField(v, "empty_layer", &out->EmptyLayer));
  return base::Ok();
}

Result<> ReadJson(const Json& v, rootFS* out) {
  TRY(ReadField(v, "type", &out->Type));
  TRY(ReadField(v, "diff_ids", &out->DiffIDs));
  TRY(ReadField(v, "base_layer", &out->BaseLayer));
  return base::Ok();
}

Result<> ReadJson(const Json& v, dockerImage* out) {
  TRY(ReadJson(v, static_cast<v1Image*>(out)));
  TRY(ReadField(v, "history", &out->History));
  TRY(ReadField(v, "rootfs", &out->RootFS));
  return base::Ok();
}

Result<types::ImageInspectInfo> inspectInfoFromV1Image(std::string_view json) {
  v1Image v1;
  TRY(base::FromJson(json, &v1));
  types::ImageInspectInfo info;
  info.DockerVersion = std::move(v1.DockerVersion);
  info.Created = v1.Created;
  if (v1.Config) info.Labels = std::move(v1.Config->Labels);
  info.Architecture = std::move(v1.Architecture);
  info.Os = std::move(v1.OS);
  return info;
}

void WriteJson(base::JsonWriter& w, const imageHistory& v) {
  w.BeginObject();
  w.Field("created", v.Created);
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("created_by", v.CreatedBy);
  w.OmitEmpty("comment", v.Comment);
  w.OmitEmpty("empty_layer", v.EmptyLayer);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const rootFS& v) {
  w.BeginObject();
  w.Field("type", v.Type);
  w.OmitEmpty("diff_ids", v.DiffIDs);
  w.OmitEmpty("base_layer", v.BaseLayer);
  w.EndObject();
}

}  // namespace image::image
