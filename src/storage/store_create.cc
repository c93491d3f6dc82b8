// Creating layers, images and containers; mounting; wiping.

#include "storage/internal/layer_store.h"
#include "storage/internal/store_impl.h"
#include "storage/pkg/stringid/stringid.h"

namespace storage::internal {

// Creates layers, images and containers, mounts and unmounts layers, and empties the read-write
// catalogues. Each method fetches the catalogues it needs and locks them through a Visitor that
// lives until the method returns, so checks and changes see the same records. Where several kinds
// are locked, layers come before images and images before containers. CreateLayer is PutLayer
// without a diff, while CreateContainer makes its own layer and takes it back if a later step
// fails. Mount and Unmount also accept a container, which ContainerLayerID turns into its layer.
base::Result<PutResult> StoreImpl::PutLayer(const std::string& id, const std::string& parent,
                                            const std::vector<std::string>& names,
                                            const std::string& mount_label, bool writeable,
                                            base::io::Reader* diff) {
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*ls);
  v.Visit(*cs);
  std::string layer_id = id.empty() ? pkg::stringid::GenerateRandomID() : id;
  std::string parent_id;
  if (!parent.empty()) {
    auto p = ls->Get(parent);
    if (!p.ok()) return base::Error::From(ErrLayerNotKnown);
    // `parent` may come in any form that Get resolves. The container check below and the new layer
    // both need the ID it yields.
    parent_id = p->ID;
    std::vector<storage::Container> containers = TRY(cs->Containers());
    for (const storage::Container& c : containers) {
      // A container's own layer cannot be a parent. The container catalogue stays locked until Put
      // returns, so no container can claim the parent in between.
      if (c.LayerID == parent_id) return base::Error::From(ErrParentIsContainer);
    }
  }
  return ls->Put(layer_id, parent_id, names, mount_label, {}, writeable, {}, diff);
}

base::Result<storage::Layer> StoreImpl::CreateLayer(const std::string& id,
                                                    const std::string& parent,
                                                    const std::vector<std::string>& names,
                                                    const std::string& mount_label,
                                                    bool writeable) {
  PutResult r = TRY(PutLayer(id, parent, names, mount_label, writeable, nullptr));
  return std::move(r.layer);
}

base::Result<storage::Image> StoreImpl::CreateImage(const std::string& id,
                                                    const std::vector<std::string>& names,
                                                    const std::string& layer,
                                                    const std::string& metadata,
                                                    const ImageOptions* options) {
  std::string image_id = id.empty() ? pkg::stringid::GenerateRandomID() : id;
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  std::string top;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (auto l = ls->Get(layer); l.ok()) {
      top = l->ID;
      break;
    }
  }
  if (top.empty()) return base::Error::From(ErrLayerNotKnown);
  storage::ImageStore* is = TRY(ImageStore());
  v.Visit(*is);
  // Given options decide the date even if their CreationDate was left unset; the clock is read
  // only without options.
  base::Time created = options != nullptr ? options->CreationDate : base::Time::Now().UTC();
  return is->Create(image_id, names, top, metadata, created);
}

base::Result<storage::Container> StoreImpl::CreateContainer(
    const std::string& id, const std::vector<std::string>& names, const std::string& image,
    const std::string& layer_id, const std::string& metadata, const ContainerOptions*) {
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  std::string container_id = id.empty() ? pkg::stringid::GenerateRandomID() : id;
  std::string image_id;
  std::string top_layer;
  if (!image.empty()) {
    std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
    // Kept apart from `top_layer`, because an image that is found may have an empty TopLayer. With
    // no image at all, both strings stay empty and the layer gets no parent.
    bool found = false;
    for (storage::ROImageStore* is : stores) {
      v.Visit(*is);
      if (auto img = is->Get(image); img.ok()) {
        image_id = img->ID;
        top_layer = img->TopLayer;
        found = true;
        break;
      }
    }
    if (!found) return base::Error::From(ErrImageNotKnown);
  }
  storage::ContainerStore* cs = TRY(ContainerStore());
  v.Visit(*cs);
  // Checked before the layer is made, so that a container catalogue that failed to load leaves no
  // layer to undo.
  TRY(cs->CheckLoaded());
  // The layer stays flagged incomplete until the container's record is
  // saved, so that a process killed in between leaves no layer that no
  // container names: the next load deletes it.
  storage::Layer layer = TRY(ls->CreateWithFlags(layer_id, top_layer, {}, "", {}, true,
                                                 {{std::string(kIncompleteFlag), true}}));
  // A failed undo is only logged, so the caller still gets the error that refused the container.
  auto undo_layer = [&] {
    if (auto r = ls->Delete(layer.ID); !r.ok()) {
      base::log::Debugf("removing the layer of a refused container: {}", r.error().Message());
    }
  };
  auto container = cs->Create(container_id, names, image_id, layer.ID, metadata);
  if (!container.ok()) {
    undo_layer();
    return container;
  }
  // Record and layer both exist by now. If the flag cannot be cleared, the record goes before the
  // layer it names, and the flag's error is returned.
  if (auto r = ls->ClearFlag(layer.ID, kIncompleteFlag); !r.ok()) {
    (void)cs->Delete(container->ID);
    undo_layer();
    return r.error();
  }
  return container;
}

base::Result<std::string> StoreImpl::Mount(const std::string& id, const std::string& mount_label) {
  std::string target = id;
  // An ID that no container answers to is tried as a layer. ContainerLayerID has released the
  // container catalogue by the time the layers are locked, which keeps to the lock order.
  if (auto layer = ContainerLayerID(id); layer.ok()) target = *layer;
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  if (!ls->Exists(target)) return base::Error::From(ErrLayerNotKnown);
  return ls->Mount(target, mount_label);
}

base::Result<> StoreImpl::Unmount(const std::string& id) {
  std::string target = id;
  if (auto layer = ContainerLayerID(id); layer.ok()) target = *layer;
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  if (!ls->Exists(target)) return base::Error::From(ErrLayerNotKnown);
  return ls->Unmount(target);
}

base::Result<> StoreImpl::Wipe() {
  storage::ContainerStore* cs = TRY(ContainerStore());
  storage::ImageStore* is = TRY(ImageStore());
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  v.Visit(*is);
  v.Visit(*cs);
  // Nothing is wiped unless every catalogue can be.
  TRY(ls->CheckLoaded());
  TRY(is->CheckLoaded());
  TRY(cs->CheckLoaded());
  // Records go before what they refer to: containers, images, then layers. If one wipe fails the
  // later ones are skipped, so the records that remain do not lose their layers.
  TRY(cs->Wipe());
  TRY(is->Wipe());
  return ls->Wipe();
}

}  // namespace storage::internal
