#pragma once

// The store transport "containers-storage": images kept in the layered store
// (storage::Store), named by a registry-style name, by an image ID, or by
// both, inside one store.
//
//   auto& t = image::storage::StoreTransportInstance();
//   t.SetStore(store);                              // once per command
//   auto ref = TRY(t.ParseReference("busybox"));    // docker.io/library/busybox:latest
//   auto src = TRY(ref->NewImageSource(nullptr));
//
// Reference texts (what follows "containers-storage:"):
//
//   [driver@graphroot+runroot:option,option]name:tag@id
//
// The store part in brackets opens (or finds opened) the store it names and
// may be left out, for the transport's own store; "driver@", "+runroot" and
// ":options" are optional inside it. The name is normalised as users type it
// ("latest" added when it has neither tag nor digest); "@" and an image ID
// (a digest text, or bare hexadecimal taken as SHA-256) may follow it or
// stand alone.
//
// References are values: each carries the store it was parsed against, so
// one parsed with a store part keeps using that store. The transport never
// shuts a store down; whoever opened it does.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"
#include "storage/errors.h"
#include "storage/pkg/idtools/idtools.h"
#include "storage/store.h"

namespace image::storage {

inline constexpr base::Sentinel ErrBadStoreReference{"invalid reference"};
inline constexpr base::Sentinel ErrRootNotAbsolute{"path name is not absolute"};
inline constexpr base::Sentinel ErrBlobDigestDiffers{"blob digest mismatch"};
inline constexpr base::Sentinel ErrBlobSizeDiffers{"blob size mismatch"};
inline constexpr base::Sentinel ErrManifestListsRefused{
    "manifest lists are not supported by this transport"};
// A blob that is no layer is held in memory until Commit; past
// kMaxDataBlobBytes in all it is refused with this.
inline constexpr base::Sentinel ErrDataBlobTooLarge{
    "blob is not a layer and too large to hold in memory"};
// An existing layer under a blob's layer ID that was not made from that blob
// and that cannot be replaced, because something uses it.
inline constexpr base::Sentinel ErrLayerContentMismatch{
    "existing layer was not made from this blob"};
// The store's value, also returned for an image a reference does not find.
using ::storage::ErrNotAnImage;

using IDMapList = ::storage::pkg::idtools::IDMapList;

class storageReference;

// The transport, with the store that references without a store part use
// and the ID maps given to the stores it opens.
class StoreTransport : public types::ImageTransport {
 public:
  // Makes `store` the transport's store. The command line calls it right
  // after opening the store for a command, before working with references.
  virtual void SetStore(std::shared_ptr<::storage::Store> store) = 0;
  // The transport's store; when none is set, opens the default one
  // (DefaultStoreOptions with this transport's ID maps) and keeps it. The
  // opening error is returned unchanged and nothing is kept.
  virtual base::Result<std::shared_ptr<::storage::Store>> GetStore() const = 0;
  // A reference to an image in `store`; a leading store part of `reference`
  // is skipped, not read. Errors: ErrBadStoreReference (empty text, "[" with
  // no "]"), the name parser's, the digest facility's for an ID.
  virtual base::Result<std::unique_ptr<storageReference>> ParseStoreReference(
      std::shared_ptr<::storage::Store> store, std::string_view reference) const = 0;
  // The store's image record for any reference: by its registry name when it
  // has one (the store's error unchanged), else by a store reference's ID;
  // ErrBadStoreReference otherwise.
  virtual base::Result<::storage::Image> GetStoreImage(::storage::Store& store,
                                                       const types::ImageReference& ref) const = 0;
  // GetStoreImage in GetStore().
  virtual base::Result<::storage::Image> GetImage(const types::ImageReference& ref) const = 0;
  virtual void SetDefaultUIDMap(IDMapList map) = 0;
  virtual void SetDefaultGIDMap(IDMapList map) = 0;
  virtual IDMapList DefaultUIDMap() const = 0;
  virtual IDMapList DefaultGIDMap() const = 0;
};

// The one process-wide transport: no store and empty maps until told.
// RegisterAllTransports registers it under "containers-storage".
StoreTransport& StoreTransportInstance();

// The transport record, copied by value into every reference. Copies share
// the store, not later changes. Safe to use from several threads.
class storageTransport final : public StoreTransport {
 public:
  storageTransport() = default;
  storageTransport(const storageTransport& o);

  std::string Name() const override { return "containers-storage"; }
  // The full text, store part included.
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override;
  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override;

  void SetStore(std::shared_ptr<::storage::Store> store) override;
  base::Result<std::shared_ptr<::storage::Store>> GetStore() const override;
  base::Result<std::unique_ptr<storageReference>> ParseStoreReference(
      std::shared_ptr<::storage::Store> store, std::string_view reference) const override;
  base::Result<::storage::Image> GetStoreImage(::storage::Store& store,
                                               const types::ImageReference& ref) const override;
  base::Result<::storage::Image> GetImage(const types::ImageReference& ref) const override;
  void SetDefaultUIDMap(IDMapList map) override;
  void SetDefaultGIDMap(IDMapList map) override;
  IDMapList DefaultUIDMap() const override;
  IDMapList DefaultGIDMap() const override;

  // The store if one is set or was opened, else null; opens nothing.
  std::shared_ptr<::storage::Store> store() const;

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<::storage::Store> store_;
  IDMapList default_uid_map_;
  IDMapList default_gid_map_;
};

}  // namespace image::storage
