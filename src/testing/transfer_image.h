#pragma once

// Moving one image from a source to a destination through the library's
// interfaces, in the order the copy pipeline uses, for transport tests
// that need a whole image written (part of library `testing_image`).

#include "base/error.h"
#include "image/types/types.h"

namespace testing_support {

// Reads the source's manifest (schema 2 or OCI), then for every layer and
// then the configuration: HasBlob, and unless present GetBlob and PutBlob
// with the digest from the manifest and the size GetBlob reported;
// finally PutManifest of the manifest bytes unchanged and Commit. The
// first error is returned as it is. Streams from GetBlob are closed.
base::Result<> TransferImage(image::types::ImageSource& src, image::types::ImageDestination& dest);

}  // namespace testing_support
