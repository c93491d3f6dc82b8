#include "image/docker/internal/curl_init.h"

#include <curl/curl.h>

#include <mutex>

#include "base/log.h"

namespace image::docker::internal {

void EnsureCurlInitialized() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      base::log::Fatalf("Internal error: libcurl could not be initialised");
    }
  });
}

}  // namespace image::docker::internal
