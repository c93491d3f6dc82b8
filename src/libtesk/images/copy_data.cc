/*
 * Holds an image's settings in two parallel forms, a Docker configuration and an OCI one, and
 * turns them into something that can be copied. ImportCopyDataFromImage reads the stored blobs,
 * initConfig decodes them into both forms and fixupConfig fills the gaps. From then on the setters
 * change both forms together, since either may end up in the written image. MakeImageRef encodes
 * both into a CopyRef, and Save writes the whole record into the container's directory.
 */
#include "libtesk/images/copy_data.h"

#include "base/base64.h"
#include "base/digest.h"
#include "base/json_reader.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/time_json.h"
#include "image/docker/reference/reference.h"
#include "image/image/oci.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "libtesk/common/common.h"
#include "libtesk/images/copy_ref.h"
#include "storage/pkg/ioutils/fswriters.h"

namespace libtesk::images {

namespace types = image::types;
namespace docker = cmd::molvar::docker;
using base::Quote;

namespace {

// Docker's optional fields tell absent from empty, while the OCI lists do not. An empty list
// becomes an unset field, and {"A=1"} is passed on as it is.
template <typename T>
std::optional<std::vector<T>> ListOrNone(const std::vector<T>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

template <typename K, typename V>
std::optional<std::map<K, V>> MapOrNone(const std::map<K, V>& m) {
  if (m.empty()) return std::nullopt;
  return m;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const CopyData& v) {
  w.BeginObject();
  w.Field("type", v.Type);
  w.OmitEmpty("image", v.FromImage);
  w.Field("image-id", v.FromImageID);
  // The blobs are kept byte for byte as Base64 text instead of nested JSON, so {} is written as
  // "e30=". An empty blob leaves its key out, whereas image-id is written even when empty.
  if (!v.Config.empty()) w.Field("config", base::EncodeBase64(v.Config));
  if (!v.Manifest.empty()) w.Field("manifest", base::EncodeBase64(v.Manifest));
  w.OmitEmpty("container-name", v.Container);
  w.OmitEmpty("container-id", v.ContainerID);
  w.OmitEmpty("mountpoint", v.MountPoint);
  w.OmitEmpty("annotations", v.ImageAnnotations);
  w.OmitEmpty("created-by", v.ImageCreatedBy);
  w.Field("ociv1", v.OCIv1);
  w.Field("docker", v.Docker);
  w.EndObject();
}

// The caller gets a copy, so changing it does not alter the record.
std::map<std::string, std::string> CopyData::Annotations() const {
  return common::CopyStringStringMap(ImageAnnotations);
}

void CopyData::SetOS(std::string os) {
  // The Docker side copies the string first because the next line moves it away; the other setters
  // keep the same order.
  Docker.OS = os;
  OCIv1.OS = std::move(os);
}

void CopyData::SetArchitecture(std::string arch) {
  Docker.Architecture = arch;
  OCIv1.Architecture = std::move(arch);
}

void CopyData::SetWorkDir(std::string dir) {
  // Config and ContainerConfig stand for one record: change both.
  if (Docker.Config) Docker.Config->WorkingDir = dir;
  Docker.ContainerConfig.WorkingDir = dir;
  OCIv1.Config.WorkingDir = std::move(dir);
}

// No path here returns an error, and initConfig relies on that by dereferencing the result
// unchecked. A failure added here needs a check there.
base::Result<types::OCIImage> makeOCIv1Image(const docker::V2Image& d) {
  // ContainerConfig is read only when the image has no Config of its own.
  const docker::Config& c = d.Config ? *d.Config : d.ContainerConfig;
  types::OCIImage o;
  o.Created = d.Created.UTC();
  o.Author = d.Author;
  o.Architecture = d.Architecture;
  o.OS = d.OS;
  o.Config.User = c.User;
  for (const auto& port : c.ExposedPorts) o.Config.ExposedPorts.emplace(port.first, types::OCIEmptyObject{});
  o.Config.Env = c.Env.value_or(std::vector<std::string>{});
  o.Config.Entrypoint = c.Entrypoint.values();
  o.Config.Cmd = c.Cmd.values();
  if (c.Volumes) {
    for (const auto& v : *c.Volumes) o.Config.Volumes.emplace(v.first, types::OCIEmptyObject{});
  }
  o.Config.WorkingDir = c.WorkingDir;
  o.Config.Labels = c.Labels.value_or(std::map<std::string, std::string>{});
  // Makes the list present but empty, so an image whose root filesystem is not of type "layers"
  // still has one.
  o.RootFS.DiffIDs.emplace();
  if (d.RootFS && d.RootFS->Type == "layers") {
    o.RootFS.Type = "layers";
    o.RootFS.DiffIDs = d.RootFS->DiffIDs;
  }
  for (const docker::V2S2History& h : d.History) {
    o.History.push_back({.Created = h.Created.UTC(),
                         .CreatedBy = h.CreatedBy,
                         .Author = h.Author,
                         .Comment = h.Comment,
                         .EmptyLayer = h.EmptyLayer});
  }
  return o;
}

// Fails only when a diff ID does not parse; other absent values become empty or default ones.
base::Result<docker::V2Image> makeDockerV2S2Image(const types::OCIImage& o) {
  docker::V2Image d;
  d.Created = o.Created.value_or(base::Time());
  d.Author = o.Author;
  d.Architecture = o.Architecture;
  d.OS = o.OS;
  // c refers to ContainerConfig itself, and Config receives its copy further down. A setting added
  // to c after that copy would be missing from Config, which fixupConfig then copies back over
  // ContainerConfig.
  docker::Config& c = d.ContainerConfig;
  c.User = o.Config.User;
  c.Env = ListOrNone(o.Config.Env);
  if (!o.Config.Cmd.empty()) c.Cmd = o.Config.Cmd;
  if (!o.Config.Volumes.empty()) {
    c.Volumes.emplace();
    for (const auto& v : o.Config.Volumes) c.Volumes->emplace(v.first, docker::EmptyObject{});
  }
  c.WorkingDir = o.Config.WorkingDir;
  if (!o.Config.Entrypoint.empty()) c.Entrypoint = o.Config.Entrypoint;
  c.Labels = MapOrNone(o.Config.Labels);
  for (const auto& port : o.Config.ExposedPorts) c.ExposedPorts.emplace(port.first, docker::EmptyObject{});
  d.Config = c;
  d.RootFS = docker::V2S2RootFS{};
  if (o.RootFS.Type == "layers") {
    d.RootFS->Type = "layers";
    for (const base::digest::Digest& id : o.RootFS.DiffIDs.value_or(std::vector<base::digest::Digest>{})) {
      // Parsing the text again checks each diff ID, so one malformed digest fails the whole
      // conversion.
      d.RootFS->DiffIDs.push_back(TRY(base::digest::Digest::Parse(id.String())));
    }
  }
  for (const types::OCIHistory& h : o.History) {
    d.History.push_back({.Created = h.Created.value_or(base::Time()),
                         .Author = h.Author,
                         .CreatedBy = h.CreatedBy,
                         .Comment = h.Comment,
                         .EmptyLayer = h.EmptyLayer});
  }
  return d;
}

base::Result<docker::V2Image> makeDockerV2S1Image(const docker::V2S1Manifest& m) {
  if (!m.History || m.History->empty()) {
    return base::Error::New("error parsing image configuration from manifest");
  }
  // The first entry is the top layer's, and carries the whole configuration.
  docker::V2Image d;
  TRY(base::FromJson(m.History->front().V1Compatibility, &d));
  // A top entry without a Docker version is not accepted as an image configuration.
  if (d.DockerVersion.empty()) {
    return base::Error::New("error parsing image configuration from history");
  }
  // Only the type is set; the diff IDs stay empty, as nothing here computes them.
  d.RootFS = docker::V2S2RootFS{.Type = "layers"};
  std::vector<docker::V2S2History> history;
  for (const docker::V2S1History& entry : *m.History) {
    // Each manifest entry yields one history record. If its JSON cannot be read, the record stays,
    // dated now and otherwise empty, so the count still matches.
    docker::V2S2History h{.Created = base::Time::Now().UTC()};
    docker::V1Compatibility compat;
    if (base::FromJson(entry.V1Compatibility, &compat).ok()) {
      h.Created = compat.Created.UTC();
      h.Author = compat.Author;
      h.Comment = compat.Comment;
      h.EmptyLayer = compat.ThrowAway;
      const auto& cmd = compat.ContainerConfig.Cmd;
      if (cmd && !cmd->empty()) {
        std::string text;
        // Joins the words with single spaces inside brackets: "/bin/sh", "-c", "ls" becomes
        // "[/bin/sh -c ls]".
        for (const std::string& word : *cmd) text += (text.empty() ? "" : " ") + word;
        h.CreatedBy = "[" + text + "]";
      }
    }
    // Manifest order is newest first.
    history.insert(history.begin(), std::move(h));
  }
  // Replaces any history decoded from the top entry, now ordered from the base layer to the top
  // one.
  d.History = std::move(history);
  return d;
}

// Nothing is reported to the caller: blobs that cannot be decoded leave fields empty for
// fixupConfig. Both forms are reset first, so a repeated call does not mix in old settings.
void CopyData::initConfig() {
  OCIv1 = {};
  Docker = {};
  if (!Config.empty()) {
    docker::V2Image d;
    bool docker_ok = base::FromJson(Config, &d).ok();
    // A non-empty DockerVersion marks a Docker configuration.
    // {"architecture":"arm64","os":"linux"} has none, so it takes the other branch, where both
    // readings yield arm64.
    if (docker_ok && !d.DockerVersion.empty()) {
      Docker = std::move(d);
      OCIv1 = *makeOCIv1Image(Docker);
    } else {
      types::OCIImage o;
      if (base::FromJson(Config, &o).ok()) {
        // The two formats share their key names: what the Docker reading
        // filled in is the same configuration.
        OCIv1 = std::move(o);
        Docker = std::move(d);
      } else {
        OCIv1 = std::move(o);
        auto converted = makeDockerV2S2Image(OCIv1);
        if (converted.ok()) Docker = std::move(*converted);
      }
    }
  } else {
    docker::V2S1Manifest m;
    // Without a configuration blob, a schema 1 manifest can still supply one from its history. The
    // version check keeps out other manifests that happen to decode into this type.
    if (base::FromJson(Manifest, &m).ok() && m.SchemaVersion == 1) {
      auto d = makeDockerV2S1Image(m);
      if (d.ok()) {
        Docker = std::move(*d);
        OCIv1 = *makeOCIv1Image(Docker);
      }
    }
  }
  if (!Manifest.empty()) {
    // Annotations come from the manifest, not the configuration, so this runs after either branch.
    // If the manifest cannot be read as OCI, ImageAnnotations stays as it was.
    auto oci = image::image::manifestOCI1::FromManifest(nullptr, Manifest);
    if (oci.ok()) ImageAnnotations = (*oci)->Annotations;
  }
  fixupConfig();
}

void CopyData::fixupConfig() {
  // Image-level settings replace those of the container the image was
  // built from.
  if (Docker.Config) Docker.ContainerConfig = *Docker.Config;
  // Whichever of the two was filled, both now hold the same settings and Config is set, so
  // SetWorkDir below reaches both.
  Docker.Config = Docker.ContainerConfig;
  // initConfig has used the version to recognise the format by now; cleared here, it is not
  // carried into the encoded configuration.
  Docker.DockerVersion.clear();
  // One reading of the clock gives both forms the same time when neither has its own.
  const base::Time now = base::Time::Now().UTC();
  if (Docker.Created.IsZero()) Docker.Created = now;
  if (!OCIv1.Created || OCIv1.Created->IsZero()) OCIv1.Created = now;
  // These defaults go through the setters so that both forms receive them.
  if (OS().empty()) SetOS("linux");
  if (Architecture().empty()) SetArchitecture("amd64");
  if (WorkDir().empty()) SetWorkDir("/");
}

base::Result<CopyData> ImportCopyDataFromImage(const std::shared_ptr<storage::Store>& store,
                                               const types::SystemContext* ctx,
                                               const std::string& imageID,
                                               const std::string& containerName,
                                               const std::string& containerID) {
  std::string config, manifest, from;
  // An empty imageID skips the store altogether; the record then consists of the defaults from
  // fixupConfig.
  if (!imageID.empty()) {
    const std::string at = "@" + imageID;
    auto ref =
        TRY_WRAP(image::storage::StoreTransportInstance().ParseStoreReference(store, at),
                 "no such image {}", Quote(at));
    std::unique_ptr<types::Image> img =
        TRY_WRAP(ref->NewImage(ctx), "error instantiating image");
    // The image stays open until both blobs have been copied into the local strings, and is closed
    // on error returns too.
    base::ScopeGuard close([&] { (void)img->Close(); });
    config = TRY_WRAP(img->ConfigBlob(), "error reading image configuration");
    manifest = TRY_WRAP(img->Manifest(), "error reading image manifest").bytes;
    // A failed lookup or an image without names is no error: FromImage stays empty and FromImageID
    // still identifies the image.
    if (auto record = store->Image(imageID); record.ok() && !record->Names.empty()) {
      from = record->Names.front();
    }
  }
  CopyData data{
      .store = store,
      .Type = std::string(kCopyDataType),
      .FromImage = std::move(from),
      .FromImageID = imageID,
      .Config = std::move(config),
      .Manifest = std::move(manifest),
      .Container = containerName,
      .ContainerID = containerID,
  };
  // Has to come after the blobs are in place, since it decodes data.Config and data.Manifest.
  data.initConfig();
  return data;
}

base::Result<std::unique_ptr<types::ImageReference>> CopyData::MakeImageRef(
    std::string_view manifestType, storage::pkg::archive::Compression compression,
    const std::vector<std::string>& names, const std::string& layerID,
    std::optional<base::Time> historyTimestamp) const {
  image::docker::reference::NamedPtr name;
  if (!names.empty()) {
    // Only the first name is tried as a Docker reference. If it does not parse, name stays null
    // and the call goes on; the full list is still passed in names.
    if (auto parsed = image::docker::reference::ParseNamed(names.front()); parsed.ok()) {
      name = std::move(*parsed);
    }
  }
  // Both forms are encoded whatever manifestType asks for. The texts are snapshots, so setters
  // called later do not change a reference already made.
  std::string oconfig =
      TRY_WRAP(base::ToJson(OCIv1), "error encoding OCI-format image configuration");
  std::string dconfig =
      TRY_WRAP(base::ToJson(Docker), "error encoding docker-format image configuration");
  // An empty manifestType selects OCI, and without a timestamp the current time is used, in UTC.
  return std::make_unique<CopyRef>(CopyRef::Fields{
      .store = store,
      .compression = compression,
      .name = std::move(name),
      .names = names,
      .layerID = layerID,
      .addHistory = false,
      .oconfig = std::move(oconfig),
      .dconfig = std::move(dconfig),
      .created = historyTimestamp.value_or(base::Time::Now()).UTC(),
      .createdBy = ImageCreatedBy,
      .annotations = ImageAnnotations,
      .preferredManifestType =
          manifestType.empty() ? std::string(image::manifest::OCIManifestType)
                               : std::string(manifestType),
      .exporting = true,
  });
}

// ContainerID must name a container in the store, so a record imported without one, as PushImage
// does, has nowhere to be saved.
base::Result<> CopyData::Save() const {
  std::string bytes = TRY(base::ToJson(*this));
  std::string dir = TRY(store->ContainerDirectory(ContainerID));
  // The atomic write leaves a reader with either the old record or the new one, never half of one.
  // Mode 0600 limits the file to its owner.
  return storage::pkg::ioutils::AtomicWriteFile(dir + "/molvar.json", bytes, 0600);
}

}  // namespace libtesk::images
