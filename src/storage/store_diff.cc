// Diffs, changes and digests through the store.

#include "storage/internal/store_impl.h"

namespace storage::internal {

namespace {

// A Diff stream that keeps its layer catalogue (and so the catalogue's
// driver) alive until it is closed, even when a reload of the store drops
// them meanwhile: closing may need the catalogue to undo a mount.
class HeldStream final : public base::io::ReadCloser {
 public:
  // Takes over the stream and its own share of the layer catalogues, both held by value.
  HeldStream(std::unique_ptr<base::io::ReadCloser> inner, LayerCatalogues held)
      : inner_(std::move(inner)), held_(std::move(held)) {}
  // Members are destroyed in reverse order, so `held_` would go before `inner_`. Closing in the
  // body ends the stream while the catalogues still exist.
  ~HeldStream() override { (void)Close(); }
  // Must not be called after Close, which leaves `inner_` null.
  base::Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  base::Result<> Close() override {
    // A second Close, such as the destructor's after an explicit one, does nothing and succeeds;
    // an error is reported only by the first.
    if (!inner_) return base::Ok();
    auto r = inner_->Close();
    // Dropped even when closing failed, so the close is not tried again.
    inner_.reset();
    return r;
  }

 private:
  std::unique_ptr<base::io::ReadCloser> inner_;
  LayerCatalogues held_;
};

}  // namespace

// The first catalogue that has `to` answers, and its error is final: later catalogues are not
// asked. `from` is passed on without being looked up here.
base::Result<std::vector<pkg::archive::Change>> StoreImpl::Changes(const std::string& from,
                                                                   const std::string& to) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (ls->Exists(to)) return ls->Changes(from, to);
  }
  return base::Error::From(ErrLayerNotKnown);
}

base::Result<int64_t> StoreImpl::DiffSize(const std::string& from, const std::string& to) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (ls->Exists(to)) return ls->DiffSize(from, to);
  }
  return base::Error::From(ErrLayerNotKnown);
}

// The locks end when this returns, while the caller goes on reading the stream. What outlasts the
// call is the ownership in HeldStream, not the lock.
base::Result<std::unique_ptr<base::io::ReadCloser>> StoreImpl::Diff(const std::string& from,
                                                                    const std::string& to,
                                                                    const DiffOptions* options) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (ls->Exists(to)) {
      std::unique_ptr<base::io::ReadCloser> stream = TRY(ls->Diff(from, to, options));
      // `lc` is copied, so the stream shares the catalogues with this call and keeps them after
      // the local copy is gone.
      return std::unique_ptr<base::io::ReadCloser>(
          std::make_unique<HeldStream>(std::move(stream), lc));
    }
  }
  return base::Error::From(ErrLayerNotKnown);
}

// Asks the read-write catalogue alone, so a layer found only in another catalogue is reported as
// not known.
base::Result<int64_t> StoreImpl::ApplyDiff(const std::string& to, base::io::Reader& diff) {
  std::shared_ptr<storage::LayerStore> ls = TRY(LayerStore());
  Visitor v;
  v.Visit(*ls);
  if (!ls->Exists(to)) return base::Error::From(ErrLayerNotKnown);
  return ls->ApplyDiff(to, diff);
}

// Runs `m` on each locked catalogue and joins the results in search order. No match gives an empty
// list, not an error; one failing catalogue fails the whole call. A layer present in two
// catalogues appears twice.
base::Result<std::vector<storage::Layer>> StoreImpl::LayersByMappedDigest(
    const std::function<base::Result<std::vector<storage::Layer>>(storage::ROLayerStore&)>& m) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  std::vector<storage::Layer> out;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    std::vector<storage::Layer> layers = TRY(m(*ls));
    out.insert(out.end(), std::make_move_iterator(layers.begin()),
               std::make_move_iterator(layers.end()));
  }
  return out;
}

base::Result<std::vector<storage::Layer>> StoreImpl::LayersByCompressedDigest(
    const std::string& digest) {
  // Capturing `digest` by reference is enough, because the function is called only before this
  // returns.
  return LayersByMappedDigest(
      [&](storage::ROLayerStore& ls) { return ls.LayersByCompressedDigest(digest); });
}

base::Result<std::vector<storage::Layer>> StoreImpl::LayersByUncompressedDigest(
    const std::string& digest) {
  return LayersByMappedDigest(
      [&](storage::ROLayerStore& ls) { return ls.LayersByUncompressedDigest(digest); });
}

base::Result<int64_t> StoreImpl::LayerSize(const std::string& id) {
  LayerCatalogues lc = TRY(AllLayerStores());
  Visitor v;
  for (storage::ROLayerStore* ls : lc.All()) {
    v.Visit(*ls);
    if (ls->Exists(id)) return ls->Size(id);
  }
  return base::Error::From(ErrLayerNotKnown);
}

}  // namespace storage::internal
