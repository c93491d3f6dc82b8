#pragma once

// The store's graph driver as inspect records name it.

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_writer.h"
#include "storage/store.h"

namespace libtesk::driver {

// The graph driver's name and its metadata for one layer; JSON keys "Name"
// and "Data", the metadata null when the driver has none.
struct Data {
  std::string Name;
  std::optional<std::map<std::string, std::string>> Data;

  friend bool operator==(const driver::Data&, const driver::Data&) = default;
};
void WriteJson(base::JsonWriter& w, const Data& v);

// The name of the store's graph driver ("overlay", "vfs", ...); the store's
// error is returned unchanged.
base::Result<std::string> GetDriverName(storage::Store& store);

// The graph driver's metadata for `layer_id` (overlay: "WorkDir",
// "MergedDir", "UpperDir", "LowerDir"; most drivers: none, an empty map);
// the store's and the driver's errors are returned unchanged.
base::Result<std::map<std::string, std::string>> GetDriverMetadata(storage::Store& store,
                                                                   const std::string& layer_id);

}  // namespace libtesk::driver
