#pragma once

// The transport "oci-archive": an OCI image layout packed in one tar file
// ("oci-archive:/srv/app.tar:app", the image name optional for reading).
//
// Nothing is read or written inside the archive directly. A source unpacks
// the whole archive into a fresh directory under "/var/tmp" (name prefix
// "oci", owner-only) and reads it there through an "oci" source whose file
// access stays inside that directory; a destination writes an OCI layout
// into such a directory and Commit packs it into the archive, which it
// replaces whole, and only when every file made it in. The directory goes
// when the source or destination is closed or destroyed, and on every
// failure to open one. Each open source or destination needs disk space in
// "/var/tmp" for one whole copy of the image.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "image/oci/layout/layout.h"
#include "image/types/types.h"

namespace image::oci::archive {

// The process-wide "oci-archive" transport. Its ParseReference splits the
// text at the first ":" into the file and the image name (empty without a
// colon); scopes are checked as the "oci" transport checks them.
const types::ImageTransport& Transport();

// A reference to the image `image` (may be empty) of the archive `file`,
// which need not exist as long as its directory does. Fails as the "oci"
// transport's NewReference does.
base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view file,
                                                                  std::string_view image);

// The index entry that a source of `ref` would read, with its
// AnnotationRefName annotation: the archive is unpacked into a temporary
// directory, which is gone again when the call returns. Fails with "error
// typecasting, need type ociArchiveReference" for a reference of another
// transport; unpacking errors come under "error creating temp directory",
// and those of the index under "error loading index".
base::Result<layout::Descriptor> LoadManifestDescriptor(const types::ImageReference& ref);

}  // namespace image::oci::archive
