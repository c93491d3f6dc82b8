/*
 * A function-local static makes the first call load and initialise libcurl once; later and
 * concurrent calls get the same library through the stored pointer.
 */
#include "image/docker/internal/curl_init.h"

#include "base/log.h"

namespace image::docker::internal {

const base::curl::Library& Curl() {
  static const base::curl::Library* lib = [] {
    auto loaded = base::curl::Load();
    if (!loaded) base::log::Fatalf("Internal error: {}", loaded.error().Message());
    if ((*loaded)->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      base::log::Fatalf("Internal error: libcurl could not be initialised");
    }
    return *loaded;
  }();
  return *lib;
}

}  // namespace image::docker::internal
