/*
 * Turns the two daemon records into JSON and back, with one overload per record and direction. The
 * writers emit fields in the order of their calls, which fixes the key order of the output. The
 * readers take each key from an already parsed value and stop at the first one that fails. Each
 * key is spelled once in a writer and once in a reader, so a rename must touch both.
 */
#include "types/types.h"

namespace types {

void WriteJson(base::JsonWriter& w, const OstrelInfo& info) {
  w.BeginObject();
  w.Field("storage_driver", info.StorageDriver);
  w.Field("storage_root", info.StorageRoot);
  w.Field("cgroup_driver", info.CgroupDriver);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ContainerInfo& info) {
  w.BeginObject();
  w.Field("name", info.Name);
  w.Field("pid", info.Pid);
  w.Field("image", info.Image);
  w.Field("created_time", info.CreatedTime);
  w.Field("labels", info.Labels);
  w.Field("annotations", info.Annotations);
  w.Field("ostrel_annotations", info.OstrelAnnotations);
  w.Field("log_path", info.LogPath);
  w.Field("root", info.Root);
  w.Field("sandbox", info.Sandbox);
  w.Field("ip_address", info.IP);
  w.EndObject();
}

base::Result<> ReadJson(const base::Json& v, OstrelInfo* info) {
  TRY(base::ReadField(v, "storage_driver", &info->StorageDriver));
  TRY(base::ReadField(v, "storage_root", &info->StorageRoot));
  TRY(base::ReadField(v, "cgroup_driver", &info->CgroupDriver));
  return base::Ok();
}

// A failure leaves the record partly filled: with a valid "name" and a string under "pid", Name is
// already set when the error returns.
base::Result<> ReadJson(const base::Json& v, ContainerInfo* info) {
  TRY(base::ReadField(v, "name", &info->Name));
  TRY(base::ReadField(v, "pid", &info->Pid));
  TRY(base::ReadField(v, "image", &info->Image));
  TRY(base::ReadField(v, "created_time", &info->CreatedTime));
  TRY(base::ReadField(v, "labels", &info->Labels));
  TRY(base::ReadField(v, "annotations", &info->Annotations));
  TRY(base::ReadField(v, "ostrel_annotations", &info->OstrelAnnotations));
  TRY(base::ReadField(v, "log_path", &info->LogPath));
  TRY(base::ReadField(v, "root", &info->Root));
  TRY(base::ReadField(v, "sandbox", &info->Sandbox));
  TRY(base::ReadField(v, "ip_address", &info->IP));
  return base::Ok();
}

}  // namespace types
