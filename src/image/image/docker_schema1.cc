#include "image/image/docker_schema1.h"

#include <map>
#include <unordered_set>

#include "base/quote.h"
#include "base/time_json.h"
#include "image/image/docker_schema2.h"
#include "image/image/memory.h"
#include "image/manifest/manifest.h"

namespace image::image {

using base::Result;
namespace reference = docker::reference;

namespace {

struct manifestSchema1Record {
  std::string Name;
  std::string Tag;
  std::string Architecture;
  std::vector<fsLayersSchema1> FSLayers;
  std::vector<historySchema1> History;
  int SchemaVersion = 0;
};

Result<> ReadJson(const base::Json& v, manifestSchema1Record* out) {
  TRY(base::ReadField(v, "name", &out->Name));
  TRY(base::ReadField(v, "tag", &out->Tag));
  TRY(base::ReadField(v, "architecture", &out->Architecture));
  TRY(base::ReadField(v, "fsLayers", &out->FSLayers));
  TRY(base::ReadField(v, "history", &out->History));
  TRY(base::ReadField(v, "schemaVersion", &out->SchemaVersion));
  return base::Ok();
}

// The part of a legacy image record that the layer-chain check reads.
struct imageV1 {
  std::string ID;
  std::string Parent;
};

Result<> ReadJson(const base::Json& v, imageV1* out) {
  TRY(base::ReadField(v, "id", &out->ID));
  TRY(base::ReadField(v, "parent", &out->Parent));
  return base::Ok();
}

std::string TagOf(const reference::Named& name) {
  if (auto* tagged = dynamic_cast<const reference::NamedTagged*>(&name)) return tagged->Tag();
  return "";
}

}  // namespace

Result<> ReadJson(const base::Json& v, fsLayersSchema1* out) {
  return base::ReadField(v, "blobSum", &out->BlobSum);
}
void WriteJson(base::JsonWriter& w, const fsLayersSchema1& v) {
  w.BeginObject();
  w.Field("blobSum", v.BlobSum);
  w.EndObject();
}

Result<> ReadJson(const base::Json& v, historySchema1* out) {
  return base::ReadField(v, "v1Compatibility", &out->V1Compatibility);
}
void WriteJson(base::JsonWriter& w, const historySchema1& v) {
  w.BeginObject();
  w.Field("v1Compatibility", v.V1Compatibility);
  w.EndObject();
}

Result<> ReadJson(const base::Json& v, v1Compatibility::containerConfig* out) {
  return base::ReadField(v, "Cmd", &out->Cmd);
}

void WriteJson(base::JsonWriter& w, const v1Compatibility& v) {
  w.BeginObject();
  w.Field("id", v.ID);
  w.OmitEmpty("parent", v.Parent);
  w.OmitEmpty("comment", v.Comment);
  w.Field("created", v.Created);
  w.Key("container_config");
  w.BeginObject();
  w.Field("Cmd", v.ContainerConfig.Cmd);
  w.EndObject();
  w.OmitEmpty("author", v.Author);
  w.OmitEmpty("throwaway", v.ThrowAway);
  w.EndObject();
}

Result<> ReadJson(const base::Json& v, v1Compatibility* out) {
  TRY(base::ReadField(v, "id", &out->ID));
  TRY(base::ReadField(v, "parent", &out->Parent));
  TRY(base::ReadField(v, "comment", &out->Comment));
  TRY(base::ReadField(v, "created", &out->Created));
  TRY(base::ReadField(v, "container_config", &out->ContainerConfig));
  TRY(base::ReadField(v, "author", &out->Author));
  TRY(base::ReadField(v, "throwaway", &out->ThrowAway));
  return base::Ok();
}

Result<> validateV1ID(std::string_view id) {
  bool ok = id.size() == 64;
  for (char c : id) {
    if (!ok) break;
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return base::Error::Format("image ID {} is invalid", base::Quote(id));
  return base::Ok();
}

Result<> fixManifestLayers(manifestSchema1* m) {
  const size_t n = m->History.size();
  std::vector<imageV1> imgs(n);
  for (size_t i = 0; i < n; ++i) {
    TRY(base::FromJson(m->History[i].V1Compatibility, &imgs[i]));
    TRY(validateV1ID(imgs[i].ID));
  }
  if (n == 0) return base::Ok();
  if (!imgs.back().Parent.empty()) {
    return base::Error::New("Invalid parent ID in the base layer of the image");
  }
  // A run of one ID is one layer listed more than once; the same ID apart
  // from its run would make the chain a loop.
  std::unordered_set<std::string_view> seen;
  std::string_view last;
  for (const imageV1& img : imgs) {
    if (seen.contains(img.ID) && img.ID != last) {
      return base::Error::Format("ID {} appears multiple times in manifest", img.ID);
    }
    last = img.ID;
    seen.insert(img.ID);
  }
  // Downward, so that the indexes still to be visited stay valid.
  for (size_t k = n - 1; k-- > 0;) {
    if (imgs[k].ID == imgs[k + 1].ID) {
      m->FSLayers.erase(m->FSLayers.begin() + static_cast<ptrdiff_t>(k));
      m->History.erase(m->History.begin() + static_cast<ptrdiff_t>(k));
    } else if (imgs[k].Parent != imgs[k + 1].ID) {
      return base::Error::Format("Invalid parent ID. Expected {}, got {}", imgs[k + 1].ID,
                                 imgs[k].Parent);
    }
  }
  return base::Ok();
}

Result<std::unique_ptr<manifestSchema1>> manifestSchema1::FromManifest(std::string_view manifest_blob) {
  manifestSchema1Record r;
  TRY(base::FromJson(manifest_blob, &r));
  if (r.SchemaVersion != 1) {
    return base::Error::Format("unsupported schema version {}", r.SchemaVersion);
  }
  if (r.FSLayers.size() != r.History.size()) {
    return base::Error::New("length of history not equal to number of layers");
  }
  if (r.FSLayers.empty()) return base::Error::New("no FSLayers in manifest");
  std::unique_ptr<manifestSchema1> m(new manifestSchema1());
  m->Name = std::move(r.Name);
  m->Tag = std::move(r.Tag);
  m->Architecture = std::move(r.Architecture);
  m->FSLayers = std::move(r.FSLayers);
  m->History = std::move(r.History);
  m->SchemaVersion = r.SchemaVersion;
  TRY(fixManifestLayers(m.get()));
  return m;
}

std::unique_ptr<manifestSchema1> manifestSchema1::FromComponents(
    reference::NamedPtr ref, std::vector<fsLayersSchema1> fs_layers,
    std::vector<historySchema1> history, std::string architecture) {
  std::unique_ptr<manifestSchema1> m(new manifestSchema1());
  if (ref) {
    m->Name = reference::Path(*ref);
    m->Tag = TagOf(*ref);
  }
  m->Architecture = std::move(architecture);
  m->FSLayers = std::move(fs_layers);
  m->History = std::move(history);
  m->SchemaVersion = 1;
  return m;
}

bool manifestSchema1::EmbeddedDockerReferenceConflicts(const reference::Named& name) {
  return Name != reference::Path(name) || Tag != TagOf(name);
}

std::vector<types::BlobInfo> manifestSchema1::LayerInfos() {
  std::vector<types::BlobInfo> layers;
  layers.reserve(FSLayers.size());
  for (auto it = FSLayers.rbegin(); it != FSLayers.rend(); ++it) {
    layers.push_back(types::BlobInfo{.Digest = it->BlobSum, .Size = -1});
  }
  return layers;
}

Result<types::OCIImage> manifestSchema1::OCIConfig() {
  std::unique_ptr<types::Image> converted = TRY(convertToManifestSchema2(nullptr, nullptr));
  return converted->OCIConfig();
}

bool manifestSchema1::UpdatedImageNeedsLayerDiffIDs(const types::ManifestUpdateOptions& options) {
  return options.ManifestMIMEType == manifest::Schema2ManifestType;
}

Result<types::ImageInspectInfo> manifestSchema1::imageInspectInfo() {
  if (History.empty()) {
    return base::Error::New("Internal error: schema 1 manifest without history entries");
  }
  types::ImageInspectInfo info = TRY(inspectInfoFromV1Image(History[0].V1Compatibility));
  info.Tag = Tag;
  return info;
}

std::string manifestSchema1::manifestMIMEType() {
  return std::string(manifest::Schema1SignedManifestType);
}

Result<std::string> manifestSchema1::serialize() {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("name", Name);
  w.Field("tag", Tag);
  w.Field("architecture", Architecture);
  w.Field("fsLayers", FSLayers);
  w.Field("history", History);
  w.Field("schemaVersion", SchemaVersion);
  w.EndObject();
  std::string unsigned_manifest = TRY(w.Finish());
  return manifest::AddDummyV2S1Signature(unsigned_manifest);
}

Result<std::unique_ptr<types::Image>> manifestSchema1::UpdatedImage(
    const types::ManifestUpdateOptions& options) {
  std::unique_ptr<manifestSchema1> copy = FromComponents(nullptr, FSLayers, History, Architecture);
  copy->Name = Name;
  copy->Tag = Tag;
  copy->SchemaVersion = SchemaVersion;
  if (options.LayerInfos) {
    const std::vector<types::BlobInfo>& infos = *options.LayerInfos;
    const size_t n = copy->FSLayers.size();
    if (infos.size() != n) {
      return base::Error::Format(
          "Error preparing updated manifest: layer count changed from {} to {}", n, infos.size());
    }
    // The infos run base first, fsLayers newest first.
    for (size_t i = 0; i < n; ++i) copy->FSLayers[n - 1 - i].BlobSum = infos[i].Digest;
  }
  if (options.EmbeddedDockerReference) {
    copy->Name = reference::Path(*options.EmbeddedDockerReference);
    copy->Tag = TagOf(*options.EmbeddedDockerReference);
  }
  const std::string& target = options.ManifestMIMEType;
  if (target.empty() || target == manifest::Schema1ManifestType ||
      target == manifest::Schema1SignedManifestType) {
    return memoryImageFromManifest(std::move(copy));
  }
  if (target == manifest::Schema2ManifestType) {
    const types::ManifestUpdateInformation& info = options.InformationOnly;
    return copy->convertToManifestSchema2(info.LayerInfos.empty() ? nullptr : &info.LayerInfos,
                                          info.LayerDiffIDs.empty() ? nullptr : &info.LayerDiffIDs);
  }
  return base::Error::Format("Conversion of image manifest from {} to {} is not implemented",
                             manifest::Schema1SignedManifestType, target);
}

Result<std::unique_ptr<types::Image>> manifestSchema1::convertToManifestSchema2(
    const std::vector<types::BlobInfo>* uploaded,
    const std::vector<base::digest::Digest>* diff_ids) {
  const size_t n = History.size();
  if (n == 0) {
    return base::Error::Format("Cannot convert an image with 0 history entries to {}",
                               manifest::Schema2ManifestType);
  }
  if (n != FSLayers.size()) {
    return base::Error::Format(
        "Inconsistent schema 1 manifest: {} history entries, {} fsLayers entries", n,
        FSLayers.size());
  }
  if (uploaded != nullptr && uploaded->size() != n) {
    return base::Error::Format("Internal error: uploaded {} blobs, but schema1 manifest has {} fsLayers",
                               uploaded->size(), n);
  }
  if (diff_ids != nullptr && diff_ids->size() != n) {
    return base::Error::Format(
        "Internal error: collected {} DiffID values, but schema1 manifest has {} fsLayers",
        diff_ids->size(), n);
  }

  rootFS root_fs{.Type = "layers"};
  std::optional<std::vector<descriptor>> layers;  // null when every entry is a throw-away
  std::vector<imageHistory> history(n);
  for (size_t i = n; i-- > 0;) {
    const size_t j = n - 1 - i;
    v1Compatibility v1;
    auto read = base::FromJson(History[i].V1Compatibility, &v1);
    if (!read) return read.error().Wrapf("Error decoding history entry {}", i);

    std::string created_by;
    if (v1.ContainerConfig.Cmd) {
      for (size_t k = 0; k < v1.ContainerConfig.Cmd->size(); ++k) {
        if (k > 0) created_by += ' ';
        created_by += (*v1.ContainerConfig.Cmd)[k];
      }
    }
    history[j] = imageHistory{.Created = v1.Created,
                              .Author = v1.Author,
                              .CreatedBy = std::move(created_by),
                              .Comment = v1.Comment,
                              .EmptyLayer = v1.ThrowAway};
    if (!v1.ThrowAway) {
      if (!layers) layers.emplace();
      layers->push_back(descriptor{.MediaType = std::string(manifest::Schema2LayerType),
                                   .Size = uploaded != nullptr ? (*uploaded)[j].Size : 0,
                                   .Digest = FSLayers[i].BlobSum});
      root_fs.DiffIDs.push_back(diff_ids != nullptr ? (*diff_ids)[j] : base::digest::Digest());
    }
  }

  std::string config_json = TRY(configJSONFromV1Config(History[0].V1Compatibility, root_fs, history));
  descriptor config{.MediaType = std::string(manifest::Schema2ConfigType),
                    .Size = static_cast<int64_t>(config_json.size()),
                    .Digest = base::digest::FromBytes(config_json)};
  return memoryImageFromManifest(
      manifestSchema2::FromComponents(std::move(config), nullptr, std::move(config_json),
                                      std::move(layers)));
}

Result<std::string> configJSONFromV1Config(std::string_view v1_config_json,
                                           const rootFS& root_fs,
                                           const std::vector<imageHistory>& history) {
  // A key given twice keeps its last value, as a map read of the object
  // would. null reads as an empty object.
  std::map<std::string, base::RawJson> c;
  for (auto& [key, value] : TRY(base::RawObjectMembers(v1_config_json))) {
    c[std::move(key)] = std::move(value);
  }
  // What the legacy record has and a configuration must not: Size was
  // computed from the data on disk and is inconsistent.
  for (const char* key : {"id", "parent", "Size", "parent_id", "layer_id", "throwaway"}) {
    c.erase(key);
  }
  c["rootfs"] = base::RawJson{TRY(base::ToJson(root_fs))};
  c["history"] = base::RawJson{TRY(base::ToJson(history))};
  return base::ToJson(c);
}

}  // namespace image::image
