#pragma once

// Layer identifiers as users give them.

#include <string>

#include "base/error.h"
#include "storage/store.h"

namespace libtesk::layers {

// The full ID of the layer `layer` names (an ID, an unambiguous ID prefix
// or a name); the store's error, ErrLayerNotKnown among them, is returned
// unchanged.
base::Result<std::string> FullID(storage::Store& store, const std::string& layer);

}  // namespace libtesk::layers
