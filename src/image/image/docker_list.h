#pragma once

// Docker manifest lists: only read, to find the one image of this
// platform ("amd64"/"linux") among them.

#include <memory>
#include <string_view>

#include "image/image/generic_manifest.h"
#include "image/types/types.h"

namespace image::image {

// The model of the first entry of the list whose platform is exactly
// "amd64"/"linux" (variant, os.version and features are not looked at),
// fetched from `src` by digest, checked against that digest and parsed by
// the media type the source reported for it. No such entry, or an empty
// digest on it: ErrNoSupportedPlatform.
base::Result<std::unique_ptr<genericManifest>> manifestSchema2FromManifestList(
    types::ImageSource* src, std::string_view manifest_blob);

}  // namespace image::image
