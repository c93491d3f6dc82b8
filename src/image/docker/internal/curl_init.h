#pragma once

#include "base/curl.h"

namespace image::docker::internal {

// libcurl, loaded and globally set up once per process before its first
// use. A library that cannot be loaded or set up ends the process.
const base::curl::Library& Curl();

}  // namespace image::docker::internal
