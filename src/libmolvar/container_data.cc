// Inspect data of containers, their layer sizes, and diffs.

#include "base/quote.h"
#include "libmolvar/container_server.h"
#include "libmolvar/internal/data_memo.h"
#include "libtesk/driver/driver.h"
#include "libtesk/images/data.h"
#include "libtesk/images/lookup.h"
#include "libtesk/layers/layers.h"

namespace libmolvar {

// Writes the keys in a fixed order. "Annotations" carries the image's annotations; d.Annotations,
// the container's own, is not written. OmitEmpty drops a key whose value is empty or zero, so a
// size of 0 looks the same whether it was measured or not asked for.
void WriteJson(base::JsonWriter& w, const ContainerData& d) {
  w.BeginObject();
  w.Field("ID", d.ID);
  w.Field("Name", d.Name);
  w.Field("LogPath", d.LogPath);
  w.Field("Labels", d.Labels);
  // "State" is present even without a state, as null, unlike the keys that are left out when
  // empty.
  w.Key("State");
  if (d.State) {
    w.Value(*d.State);
  } else {
    w.Null();
  }
  w.Field("Metadata", d.Metadata);
  w.Field("BundlePath", d.BundlePath);
  w.Field("StopSignal", d.StopSignal);
  w.OmitEmpty("Image", d.FromImage);
  w.Field("ImageID", d.FromImageID);
  w.OmitEmpty("Mountpoint", d.MountPoint);
  w.Field("MountLabel", d.MountLabel);
  w.Field("Mounts", d.Mounts);
  w.Field("AppArmorProfile", d.AppArmorProfile);
  w.OmitEmpty("Annotations", d.ImageAnnotations);
  w.OmitEmpty("CreatedBy", d.ImageCreatedBy);
  w.Field("Config", d.Config);
  w.OmitEmpty("SizeRw", d.SizeRw);
  w.OmitEmpty("SizeRootFs", d.SizeRootFs);
  w.Field("Args", d.Args);
  w.Field("ResolvConfPath", d.ResolvConfPath);
  w.Field("HostnamePath", d.HostnamePath);
  w.Field("HostsPath", d.HostsPath);
  w.Field("GraphDriver", d.GraphDriver);
  w.EndObject();
}

// Refreshes the container's status through the runtime before handing it out, so that the state
// GetContainerData() reads afterwards is current. A failed refresh fails the whole call.
base::Result<std::shared_ptr<oci::Container>> ContainerServer::inspectContainer(
    const std::string& name) {
  auto c = TRY(LookupContainer(name));
  TRY(runtime_->UpdateStatus(*c));
  return c;
}

// The server's own lookup comes first, so the store is asked for the ID of the container found,
// not for the caller's spelling of it.
base::Result<storage::Container> ContainerServer::GetStorageContainer(const std::string& name) {
  auto c = TRY(LookupContainer(name));
  return store_->Container(c->ID());
}

base::Result<std::string> ContainerServer::GetContainerTopLayerID(const std::string& name) {
  storage::Container rec = TRY(GetStorageContainer(name));
  return rec.LayerID;
}

// Installs the memo that GetContainerData() and rootFsSizeOf() read through while the listing
// lives. The server must outlive the listing. Use one at a time per server: a second would replace
// the memo, and the first to end would drop it for both.
ContainerServer::DataListing::DataListing(ContainerServer& s) : s_(s) {
  s_.dataMemo_ = std::make_unique<DataMemo>();
}

// Once the memo is gone, later calls read the store afresh.
ContainerServer::DataListing::~DataListing() { s_.dataMemo_.reset(); }

// Joins the server's container, its store record, "config.json", the image and the storage driver
// into one record. A failure of any source fails the call, with one exception: a missing
// "config.json". The sizes are computed only when `size` is set, since they need further store
// calls.
base::Result<ContainerData> ContainerServer::GetContainerData(const std::string& name, bool size) {
  auto c = TRY_WRAP(inspectContainer(name), "error reading build container {}", base::Quote(name));
  storage::Container rec = TRY_WRAP(store_->Container(name), "error reading container data");

  RuntimeSpec spec;
  // A missing or empty "config.json" leaves `spec` with empty sections; any other read error, or
  // text that does not parse, ends the call.
  if (auto text = store_->FromContainerDirectory(c->ID(), "config.json"); text) {
    if (!text->empty()) spec = TRY(ParseRuntimeSpecSections(*text));
  } else if (!text.error().IsNotExist()) {
    return text.error();
  }

  // Has to come before the image is read, because the image ID is both the argument of that read
  // and the key in the memo.
  if (rec.ImageID.empty()) {
    return base::Error::New(
        "error reading container image data: container is not based on an image");
  }
  auto read_image = [&] { return libtesk::images::GetData(store_, rec.ImageID); };
  auto image = TRY_WRAP(dataMemo_ ? dataMemo_->images.Get(rec.ImageID, read_image) : read_image(),
                        "error reading container image data");
  // The driver belongs to the store, not to a container, so the memo needs a single entry and the
  // key is the constant 0.
  auto read_driver_name = [&] { return libtesk::driver::GetDriverName(*store_); };
  std::string driver_name =
      TRY(dataMemo_ ? dataMemo_->driverName.Get(0, read_driver_name) : read_driver_name());
  // The lookups below by the container's ID find the store record read
  // above again when it has that ID; it is not read a second time.
  auto record_of = [&](const std::string& id) -> base::Result<storage::Container> {
    if (id == rec.ID) return rec;
    return store_->Container(id);
  };
  auto found = TRY(LookupContainer(c->ID()));
  std::string top = TRY(record_of(found->ID())).LayerID;
  storage::Layer layer = TRY(store_->Layer(top));
  auto metadata = TRY(libtesk::driver::GetDriverMetadata(*store_, layer.ID));

  ContainerData d;
  d.ID = c->ID();
  d.Name = c->Name();
  d.LogPath = c->LogPath();
  d.Labels = c->Labels();
  d.Annotations = c->Annotations();
  d.State = runtime_->ContainerStatus(*c);
  d.Metadata = c->Metadata();
  d.BundlePath = c->BundlePath();
  d.StopSignal = c->GetStopSignal();
  // The first tag wins, then the first digest: tags app:1 and app:2 give app:1. With neither, the
  // field stays empty and WriteJson() leaves "Image" out.
  if (image.Tags && !image.Tags->empty()) {
    d.FromImage = image.Tags->front();
  } else if (image.Digests && !image.Digests->empty()) {
    d.FromImage = image.Digests->front();
  }
  d.FromImageID = rec.ImageID;
  d.MountPoint = layer.MountPoint;
  d.MountLabel = spec.MountLabel;
  d.Mounts = spec.Mounts;
  d.AppArmorProfile = spec.ApparmorProfile;
  d.ImageAnnotations = image.Annotations;
  d.ImageCreatedBy = image.CreatedBy;
  d.Config = image.Config;
  d.Args = spec.Args;
  d.GraphDriver.Name = driver_name;
  // Empty metadata leaves Data unset, which appears in the JSON as null.
  if (!metadata.empty()) d.GraphDriver.Data = std::move(metadata);
  if (size) {
    // Reuses the layer read above when the ID matches, so that asking for sizes does not fetch the
    // same layer again.
    auto layer_of = [&](const std::string& id) -> base::Result<storage::Layer> {
      std::string layer_id = TRY(record_of(id)).LayerID;
      if (layer_id == top) return layer;
      return store_->Layer(layer_id);
    };
    // Wrapped in lambdas so that a failure at any step, be it record, layer or size, returns to
    // the TRY_WRAP below and gets the same message prefix.
    auto root_size = [&]() -> base::Result<int64_t> { return rootFsSizeOf(TRY(layer_of(d.ID))); };
    auto rw_size = [&]() -> base::Result<int64_t> { return rwSizeOf(TRY(layer_of(d.ID))); };
    int64_t root = TRY_WRAP(root_size(), "error reading size for container {}", base::Quote(name));
    int64_t rw = TRY_WRAP(rw_size(), "error reading RWSize for container {}", base::Quote(name));
    // The fields are unsigned, so a negative size is clamped to 0; a plain cast would turn -1 into
    // 18446744073709551615.
    d.SizeRootFs = root > 0 ? static_cast<uint64_t>(root) : 0;
    d.SizeRw = rw > 0 ? static_cast<uint64_t>(rw) : 0;
  }
  return d;
}

base::Result<int64_t> ContainerServer::GetContainerRwSize(const std::string& id) {
  storage::Container rec = TRY(store_->Container(id));
  storage::Layer layer = TRY(store_->Layer(rec.LayerID));
  return rwSizeOf(layer);
}

// Measures the layer against its parent, which is what the container itself has added: one new
// file of 100 bytes gives 100.
base::Result<int64_t> ContainerServer::rwSizeOf(const storage::Layer& layer) {
  return store_->DiffSize(layer.Parent, layer.ID);
}

base::Result<int64_t> ContainerServer::GetContainerRootFsSize(const std::string& id) {
  storage::Container rec = TRY(store_->Container(id));
  storage::Layer container_layer = TRY(store_->Layer(rec.LayerID));
  return rootFsSizeOf(container_layer);
}

// Starts at the parent, so the container's own layer is not counted. The parent's ID is the memo
// key, and containers on the same parent share one walk down the layers.
base::Result<int64_t> ContainerServer::rootFsSizeOf(const storage::Layer& container_layer) {
  auto below = [&]() -> base::Result<int64_t> {
    storage::Layer current = TRY(store_->Layer(container_layer.Parent));
    return sizeFrom(std::move(current));
  };
  // The layers below a container's own are its image's.
  return dataMemo_ ? dataMemo_->sizesBelow.Get(container_layer.Parent, below) : below();
}

// Walks from `current` to the base layer and sums each layer's difference from its parent. Layers
// of 16, 8 and 4 bytes, the last being the base, bring `total` to 16, then 24, and return 28.
base::Result<int64_t> ContainerServer::sizeFrom(storage::Layer current) {
  int64_t total = 0;
  for (;;) {
    // The base layer has no parent to compare with, so it is measured against the empty ID; this
    // is the one successful way out of the loop.
    if (current.Parent.empty()) {
      int64_t size = TRY(store_->DiffSize("", current.ID));
      return total + size;
    }
    auto size = store_->DiffSize(current.Parent, current.ID);
    if (!size) {
      return size.error().Wrapf("getting diffsize of layer {} and its parent {}",
                                base::Quote(current.ID), base::Quote(current.Parent));
    }
    auto parent = store_->Layer(current.Parent);
    if (!parent) return parent.error();
    current = std::move(*parent);
    total += *size;
  }
}

// The order decides which layer a name shared by several things stands for: an image comes before
// a container, and a container before a layer. A container hidden by an image's name can still be
// reached by its ID.
base::Result<std::string> ContainerServer::getLayerID(const std::string& name) {
  if (auto image = libtesk::images::FindImage(store_, name); image) return image->TopLayer;
  if (auto rec = store_->Container(name); rec) return rec->LayerID;
  if (auto layer = libtesk::layers::FullID(*store_, name); layer) return *layer;
  return base::Error::Format("layer, image, or container {} does not exist", name);
}

// `to` is resolved first, so its error is the one returned when neither name is known. An empty
// `from` is not looked up but passed on as an empty layer ID.
base::Result<std::vector<storage::pkg::archive::Change>> ContainerServer::GetDiff(
    const std::string& from, const std::string& to) {
  std::string to_layer = TRY(getLayerID(to));
  std::string from_layer;
  if (!from.empty()) from_layer = TRY(getLayerID(from));
  return store_->Changes(from_layer, to_layer);
}

}  // namespace libmolvar
