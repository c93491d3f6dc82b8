#pragma once

// The store's fixed error values. Operations return them bare or wrapped in a
// context; callers recognise them with Error::Is(), never by their text.

#include "base/error.h"

namespace storage {

inline constexpr base::Sentinel ErrContainerNotKnown{"container not known"};
inline constexpr base::Sentinel ErrImageNotKnown{"image not known"};
// Defined for callers; no store operation returns it.
inline constexpr base::Sentinel ErrParentNotKnown{"parent of layer not known"};
inline constexpr base::Sentinel ErrLayerNotKnown{"layer not known"};
// The image or container catalogue of the store is missing.
inline constexpr base::Sentinel ErrLoadingMetadata{"error loading storage metadata"};
inline constexpr base::Sentinel ErrIDInUse{"that ID is already in use"};
inline constexpr base::Sentinel ErrNameInUse{"that name is already in use"};
inline constexpr base::Sentinel ErrParentIsContainer{"would-be parent layer is a container"};
inline constexpr base::Sentinel ErrNotAContainer{"identifier is not a container"};
inline constexpr base::Sentinel ErrNotAnImage{"identifier is not an image"};
inline constexpr base::Sentinel ErrNotALayer{"identifier is not a layer"};
inline constexpr base::Sentinel ErrNotAnyKind{"identifier is not a layer, image, or container"};
inline constexpr base::Sentinel ErrLayerHasChildren{"layer has children"};
inline constexpr base::Sentinel ErrLayerUsedByImage{"layer is in use by an image"};
inline constexpr base::Sentinel ErrLayerUsedByContainer{"layer is in use by a container"};
inline constexpr base::Sentinel ErrImageUsedByContainer{"image is in use by a container"};
inline constexpr base::Sentinel ErrMissingStoreOptions{"missing necessary StoreOptions"};
inline constexpr base::Sentinel ErrSizeNotKnown{"size is not known"};
inline constexpr base::Sentinel ErrReadOnlyStore{"called a write method on a read-only store"};
inline constexpr base::Sentinel ErrLockNotReadWrite{"lock is not a read-write lock"};
inline constexpr base::Sentinel ErrDuplicateImageNames{
    "read-only image store assigns the same name to multiple images"};
inline constexpr base::Sentinel ErrDuplicateLayerNames{
    "read-only layer store assigns the same name to multiple layers"};

// An ID, or a file name inside a container's directory, that is not one
// plain path element (empty, ".", "..", or holding "/" or NUL). Such text
// would otherwise be joined into a path outside the catalogue.
inline constexpr base::Sentinel ErrInvalidID{"identifier is not a valid path element"};
// A catalogue file that failed to load is never overwritten from memory.
inline constexpr base::Sentinel ErrCatalogueNotLoaded{
    "catalogue was not loaded successfully; refusing to overwrite it"};

}  // namespace storage
