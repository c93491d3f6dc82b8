/*
 * Asks the store for its graph driver anew on each lookup, passing a failure there straight back,
 * and writes a Data record as JSON, Name first, with null for unset metadata.
 */
#include "libtesk/driver/driver.h"

namespace libtesk::driver {

void WriteJson(base::JsonWriter& w, const Data& v) {
  w.BeginObject();
  w.Field("Name", v.Name);
  w.Field("Data", v.Data);
  w.EndObject();
}

base::Result<std::string> GetDriverName(storage::Store& store) {
  auto driver = TRY(store.GraphDriver());
  return driver->String();
}

base::Result<std::map<std::string, std::string>> GetDriverMetadata(storage::Store& store,
                                                                   const std::string& layer_id) {
  auto driver = TRY(store.GraphDriver());
  return driver->Metadata(layer_id);
}

}  // namespace libtesk::driver
