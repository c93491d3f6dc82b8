/*
 * Looks the layer up in the store and keeps only the found record's ID.
 */
#include "libtesk/layers/layers.h"

namespace libtesk::layers {

base::Result<std::string> FullID(storage::Store& store, const std::string& layer) {
  storage::Layer record = TRY(store.Layer(layer));
  return record.ID;
}

}  // namespace libtesk::layers
