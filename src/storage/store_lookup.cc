// Identifiers, names, metadata and listings across catalogues.

#include <unordered_set>

#include "storage/internal/store_impl.h"

namespace storage::internal {

namespace {

// Every catalogue in search order, each kind behind the same questions.
struct AnyCatalogue {
  // Locks the catalogue through the given Visitor; call it before the other three.
  std::function<void(Visitor&)> visit;
  std::function<bool(const std::string&)> exists;
  // Both parts are copies, so they stay usable after the lock is released.
  std::function<base::Result<std::pair<std::string, std::vector<std::string>>>(const std::string&)>
      get;  // ID and names
  std::function<base::Result<std::string>(const std::string&)> metadata;
};

// The closures hold a bare pointer, so the catalogue must outlive the wrapper. For layer
// catalogues the caller's LayerCatalogues sees to that.
template <typename C>
AnyCatalogue Wrap(C* c) {
  return AnyCatalogue{
      .visit = [c](Visitor& v) { v.Visit(*c); },
      .exists = [c](const std::string& id) { return c->Exists(id); },
      .get = [c](const std::string& id)
          -> base::Result<std::pair<std::string, std::vector<std::string>>> {
        auto r = TRY(c->Get(id));
        return std::make_pair(r.ID, r.Names);
      },
      .metadata = [c](const std::string& id) { return c->Metadata(id); },
  };
}

// The catalogues of every kind, in the order of a search across kinds. The
// layer catalogues are held by `lc`.
base::Result<std::vector<AnyCatalogue>> Everything(StoreImpl& s, LayerCatalogues* lc) {
  *lc = TRY(s.AllLayerStores());
  std::vector<AnyCatalogue> all;
  // The order settles two things: the locks are taken as layers, images, containers, and an ID
  // known to two kinds resolves to the earlier one.
  for (storage::ROLayerStore* ls : lc->All()) all.push_back(Wrap(ls));
  for (storage::ROImageStore* is : TRY(s.AllImageStores())) all.push_back(Wrap(is));
  all.push_back(Wrap(TRY(s.ContainerStore())));
  return all;
}

}  // namespace

// A failure to get the catalogues also reads as false, so false does not prove that the ID is
// unused.
bool StoreImpl::Exists(const std::string& id) {
  // Declared first and so destroyed last, after the Visitor has let go of the catalogues that this
  // keeps alive.
  LayerCatalogues lc;
  auto all = Everything(*this, &lc);
  if (!all.ok()) return false;
  Visitor v;
  for (AnyCatalogue& c : *all) {
    c.visit(v);
    if (c.exists(id)) return true;
  }
  return false;
}

// Resolves whatever the catalogues accept to a full ID. Catalogues already passed stay locked
// until the return, since one Visitor serves the whole search.
base::Result<std::string> StoreImpl::Lookup(const std::string& id) {
  LayerCatalogues lc;
  std::vector<AnyCatalogue> all = TRY(Everything(*this, &lc));
  Visitor v;
  for (AnyCatalogue& c : all) {
    c.visit(v);
    // Any error from `get` counts as not found here, and the search moves on to the next
    // catalogue.
    if (auto r = c.get(id); r.ok()) return r->first;
  }
  return base::Error::From(ErrLayerNotKnown);
}

// The same search as Lookup, returning the other half of the pair; a record without names gives an
// empty list, not an error.
base::Result<std::vector<std::string>> StoreImpl::Names(const std::string& id) {
  LayerCatalogues lc;
  std::vector<AnyCatalogue> all = TRY(Everything(*this, &lc));
  Visitor v;
  for (AnyCatalogue& c : all) {
    c.visit(v);
    if (auto r = c.get(id); r.ok()) return r->second;
  }
  return base::Error::From(ErrLayerNotKnown);
}

base::Result<std::string> StoreImpl::Metadata(const std::string& id) {
  LayerCatalogues lc;
  std::vector<AnyCatalogue> all = TRY(Everything(*this, &lc));
  Visitor v;
  for (AnyCatalogue& c : all) {
    c.visit(v);
    // Existence is asked first, so an error in reading the metadata reaches the caller instead of
    // sending the search on, as it would in Lookup.
    if (c.exists(id)) return c.metadata(id);
  }
  return base::Error::From(ErrNotAnyKind);
}

// Replaces the names of the first match among the read-write layers, images and containers.
base::Result<> StoreImpl::SetNames(const std::string& id, const std::vector<std::string>& names) {
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& n : names) {
    // insert reports false for a name already seen, so the first occurrence keeps its place: "a",
    // "b", "a" becomes "a", "b".
    if (seen.insert(n).second) unique.push_back(n);
  }
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  if (ls->Exists(id)) return ls->SetNames(id, unique);
  // Each further catalogue is fetched and locked only once the earlier kind has no match, so
  // renaming a layer does not wait for images or containers.
  storage::ImageStore* is = TRY(ImageStore());
  v.Visit(*is);
  if (is->Exists(id)) return is->SetNames(id, unique);
  storage::ContainerStore* cs = TRY(ContainerStore());
  v.Visit(*cs);
  if (cs->Exists(id)) return cs->SetNames(id, unique);
  return base::Error::From(ErrLayerNotKnown);
}

// Unlike SetNames, this fetches and locks all three catalogues up front, so a failure to get any
// of them fails the call even when `id` is a layer.
base::Result<> StoreImpl::SetMetadata(const std::string& id, const std::string& metadata) {
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  storage::ImageStore* is = TRY(ImageStore());
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*ls);
  v.Visit(*is);
  v.Visit(*cs);
  if (ls->Exists(id)) return ls->SetMetadata(id, metadata);
  if (is->Exists(id)) return is->SetMetadata(id, metadata);
  if (cs->Exists(id)) return cs->SetMetadata(id, metadata);
  return base::Error::From(ErrNotAnyKind);
}

// Returns the first match in search order. The locks end with the call, so the record is a
// snapshot that may be out of date by the time the caller uses it.
base::Result<storage::Layer> StoreImpl::Layer(const std::string& id) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (auto l = ls->Get(id); l.ok()) return l;
  }
  return base::Error::From(ErrLayerNotKnown);
}

base::Result<storage::Image> StoreImpl::Image(const std::string& id) {
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  for (storage::ROImageStore* is : stores) {
    // A lookup changes nothing, so read access is enough for an image catalogue.
    v.Visit(*is, Visitor::Access::kRead);
    if (auto i = is->Get(id); i.ok()) return i;
  }
  return base::Error::From(ErrImageNotKnown);
}

base::Result<storage::Container> StoreImpl::Container(const std::string& id) {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->Get(id);
}

// Fails when `id` is no container, which Mount and Unmount take as a sign to try it as a layer.
base::Result<std::string> StoreImpl::ContainerLayerID(const std::string& id) {
  storage::Container c = TRY(Container(id));
  return c.LayerID;
}

base::Result<storage::Container> StoreImpl::ContainerByLayer(const std::string& layer) {
  // Layer() releases the layer catalogues before the container catalogue
  // is locked.
  storage::Layer l = TRY(Layer(layer));
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  for (storage::Container& c : TRY(cs->Containers())) {
    // The resolved ID is compared, not the argument, which may have another form. The first
    // container on the layer is returned.
    if (c.LayerID == l.ID) return std::move(c);
  }
  return base::Error::From(ErrContainerNotKnown);
}

base::Result<std::vector<storage::Image>> StoreImpl::ImagesByTopLayer(const std::string& layer) {
  // Resolving first makes an unknown layer an error, while a known layer that is no image's top
  // gives an empty list. Its locks are released before the image catalogues are locked.
  storage::Layer l = TRY(Layer(layer));
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  std::vector<storage::Image> out;
  for (storage::ROImageStore* is : stores) {
    v.Visit(*is, Visitor::Access::kRead);
    for (storage::Image& i : TRY(is->Images())) {
      if (i.TopLayer == l.ID) out.push_back(std::move(i));
    }
  }
  return out;
}

// Joins the catalogues in search order without removing duplicates. If one cannot be listed the
// whole call fails, so a partial list is not mistaken for a full one.
base::Result<std::vector<storage::Layer>> StoreImpl::Layers() {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  std::vector<storage::Layer> out;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    std::vector<storage::Layer> layers = TRY(ls->Layers());
    out.insert(out.end(), std::make_move_iterator(layers.begin()),
               std::make_move_iterator(layers.end()));
  }
  return out;
}

base::Result<std::vector<storage::Image>> StoreImpl::Images() {
  std::vector<storage::ROImageStore*> stores = TRY(AllImageStores());
  Visitor v;
  std::vector<storage::Image> out;
  for (storage::ROImageStore* is : stores) {
    v.Visit(*is, Visitor::Access::kRead);
    std::vector<storage::Image> images = TRY(is->Images());
    // Moves the records out of the temporary list, which spares copying their strings and vectors.
    out.insert(out.end(), std::make_move_iterator(images.begin()),
               std::make_move_iterator(images.end()));
  }
  return out;
}

base::Result<std::vector<storage::Container>> StoreImpl::Containers() {
  storage::ContainerStore* cs = TRY(ContainerStore());
  Visitor v;
  v.Visit(*cs);
  return cs->Containers();
}

}  // namespace storage::internal
