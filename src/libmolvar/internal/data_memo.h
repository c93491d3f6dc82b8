#pragma once

#include <cstdint>
#include <string>

#include "libmolvar/container_server.h"
#include "libmolvar/internal/once_map.h"
#include "libtesk/images/data.h"

namespace libmolvar {

struct ContainerServer::DataMemo {
  // Image inspect data by image ID.
  internal::OnceMap<std::string, libtesk::images::Data> images;
  // The summed own sizes of a layer and every layer below it, by layer ID.
  internal::OnceMap<std::string, int64_t> sizesBelow;
  // The graph driver's name (one key).
  internal::OnceMap<int, std::string> driverName;
};

}  // namespace libmolvar
