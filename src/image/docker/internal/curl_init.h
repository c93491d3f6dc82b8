#pragma once

namespace image::docker::internal {

// Runs libcurl's global set-up once per process, before the first handle.
void EnsureCurlInitialized();

}  // namespace image::docker::internal
