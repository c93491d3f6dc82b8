// Deleting layers, images and containers; read-write catalogues only.

#include <unordered_map>

#include "base/temp.h"
#include "storage/internal/path.h"
#include "storage/internal/store_impl.h"

namespace storage::internal {

namespace {

// The three read-write catalogues, locked in order.
struct Writable {
  // Shared ownership keeps the layer catalogue alive while this struct exists, even across a
  // reload; the other two pointers are borrowed.
  std::shared_ptr<storage::LayerStore> layers;
  storage::ImageStore* images = nullptr;
  storage::ContainerStore* containers = nullptr;
};

// Fetches without locking: the caller must pass the result to VisitAll before reading any record.
base::Result<Writable> GetWritable(StoreImpl& s) {
  Writable w;
  w.layers = TRY(s.LayerStore());
  w.images = TRY(s.ImageStore());
  w.containers = TRY(s.ContainerStore());
  return w;
}

// Layers, images, containers is the order the other methods follow too. Two callers locking in
// different orders could wait for each other forever.
void VisitAll(Visitor& v, const Writable& w) {
  v.Visit(*w.layers);
  v.Visit(*w.images);
  v.Visit(*w.containers);
}

// The layer goes first, then the record: a process killed in between
// leaves a container whose layer is gone, which a later delete removes
// (the other order would leave a layer that nothing names). Both
// catalogues must have loaded before either is touched.
base::Result<> DeleteContainerAndLayer(const Writable& w, const storage::Container& c) {
  TRY(w.layers->CheckLoaded());
  TRY(w.containers->CheckLoaded());
  // A layer that is already gone is skipped, which lets a repeated delete finish after an
  // interrupted one.
  if (w.layers->Exists(c.LayerID)) TRY(w.layers->Delete(c.LayerID));
  return w.containers->Delete(c.ID);
}

}  // namespace

// Refuses while another layer, an image or a container still refers to the layer. All three
// catalogues stay locked from the checks to the delete, so no new reference can appear in between.
base::Result<> StoreImpl::DeleteLayer(const std::string& id) {
  Writable w = TRY(GetWritable(*this));
  Visitor v;
  VisitAll(v, w);
  if (!w.layers->Exists(id)) return base::Error::From(ErrNotALayer);
  // The records compared below hold full IDs, so `id` has to be resolved first.
  std::string full = TRY(w.layers->Lookup(id));
  for (const storage::Layer& l : TRY(w.layers->Layers())) {
    if (l.Parent == full) return base::Error::From(ErrLayerHasChildren);
  }
  for (const storage::Image& i : TRY(w.images->Images())) {
    if (i.TopLayer == full) {
      return base::Error::From(ErrLayerUsedByImage).Wrapf("Layer {} used by image {}", full, i.ID);
    }
  }
  for (const storage::Container& c : TRY(w.containers->Containers())) {
    if (c.LayerID == full) {
      return base::Error::From(ErrLayerUsedByContainer)
          .Wrapf("Layer {} used by container {}", full, c.ID);
    }
  }
  return w.layers->Delete(full);
}

// Deletes an image and then each layer, from its top layer down, that nothing else uses. Returns
// those layers, child before parent; without `commit` the same list is worked out but nothing is
// deleted.
base::Result<std::vector<std::string>> StoreImpl::DeleteImage(const std::string& id, bool commit) {
  Writable w = TRY(GetWritable(*this));
  Visitor v;
  VisitAll(v, w);
  if (!w.images->Exists(id)) return base::Error::From(ErrNotAnImage);
  if (commit) {
    TRY(w.images->CheckLoaded());
    TRY(w.layers->CheckLoaded());
  }
  storage::Image image = TRY(w.images->Get(id));

  std::unordered_map<std::string, std::string> container_of_image;
  for (const storage::Container& c : TRY(w.containers->Containers())) {
    container_of_image[c.ImageID] = c.ID;
  }
  if (auto it = container_of_image.find(image.ID); it != container_of_image.end()) {
    return base::Error::From(ErrImageUsedByContainer).Wrapf("Image used by {}", it->second);
  }

  std::unordered_map<std::string, std::vector<std::string>> children;
  for (const storage::Layer& l : TRY(w.layers->Layers())) {
    children[l.Parent].push_back(l.ID);
  }
  // The image being deleted is left out, or its own top layer would count as used and the walk
  // would stop at once.
  std::unordered_map<std::string, std::string> image_on_layer;
  for (const storage::Image& i : TRY(w.images->Images())) {
    if (i.ID != image.ID) image_on_layer[i.TopLayer] = i.ID;
  }

  // The image record goes before its layers, so an interruption cannot leave an image whose layers
  // are missing.
  if (commit) TRY(w.images->Delete(image.ID));

  std::vector<std::string> removed;
  std::string last_removed;
  // Take layer B on A and C on B, with this image on C and another image on A. C has no children
  // and is removed; B's only child is C, just removed, so B goes too; A carries the other image
  // and ends the walk. The result is C, B.
  for (std::string layer = image.TopLayer; !layer.empty();) {
    if (w.containers->Exists(layer)) break;
    if (image_on_layer.contains(layer)) break;
    std::string parent;
    if (auto l = w.layers->Get(layer); l.ok()) parent = l->Parent;
    size_t others = 0;
    if (auto it = children.find(layer); it != children.end()) {
      for (const std::string& child : it->second) {
        // `children` was built before the walk and still lists the layer just removed, which must
        // not keep its parent alive.
        if (child != last_removed) ++others;
      }
    }
    if (others != 0) break;
    removed.push_back(layer);
    last_removed = layer;
    layer = parent;
  }
  if (commit) {
    for (const std::string& layer : removed) TRY(w.layers->Delete(layer));
  }
  return removed;
}

base::Result<> StoreImpl::DeleteContainer(const std::string& id) {
  Writable w = TRY(GetWritable(*this));
  Visitor v;
  VisitAll(v, w);
  if (!w.containers->Exists(id)) return base::Error::From(ErrNotAContainer);
  // A copy, so its ID and LayerID remain usable after the record is deleted.
  storage::Container c = TRY(w.containers->Get(id));
  TRY(DeleteContainerAndLayer(w, c));
  // The record came from a file that others write too; its ID is joined
  // into a path only when it is one path element.
  if (!IsPathElement(c.ID)) return base::Ok();
  // Both records are gone by now, so a failure here leaves only directories behind.
  TRY(base::RemoveAll(JoinPath(CatalogueDir(graph_root_, "containers"), c.ID)));
  return base::RemoveAll(JoinPath(CatalogueDir(run_root_, "containers"), c.ID));
}

// Tries containers, then images, then layers, and deletes only the first match.
base::Result<> StoreImpl::Delete(const std::string& id) {
  Writable w = TRY(GetWritable(*this));
  Visitor v;
  VisitAll(v, w);
  if (w.containers->Exists(id)) {
    storage::Container c = TRY(w.containers->Get(id));
    TRY(DeleteContainerAndLayer(w, c));
    if (!IsPathElement(c.ID)) return base::Ok();
    // Only the "userdata" directory under each root goes here, whereas DeleteContainer removes the
    // directory above it as well.
    const std::string sub = JoinPath(c.ID, "userdata");
    TRY(base::RemoveAll(JoinPath(CatalogueDir(graph_root_, "containers"), sub)));
    return base::RemoveAll(JoinPath(CatalogueDir(run_root_, "containers"), sub));
  }
  if (w.images->Exists(id)) return w.images->Delete(id);
  if (w.layers->Exists(id)) return w.layers->Delete(id);
  return base::Error::From(ErrLayerNotKnown);
}

}  // namespace storage::internal
