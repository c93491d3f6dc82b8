#pragma once

// The transport "dir": one image as plain files in one directory.
//
//   manifest.json          the manifest bytes exactly as written
//   HEX.tar                every blob, configuration included, named by the
//                          hexadecimal part of its digest
//   signature-1, ...       one signature each, numbered from 1
//
// References are paths ("dir:/srv/images/busybox"). Files are opened
// under the path as written; its fully explicit form (explicitfilepath)
// serves only the signature policy. Sources and destinations keep no file
// open between calls; nothing is locked, and the directory is never
// created. A directory holds a complete image as soon as its manifest is
// written: Commit adds nothing.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "image/types/types.h"

namespace image::directory {

// The process-wide "dir" transport.
const types::ImageTransport& Transport();

// A reference to the directory `path`, which need not exist as long as
// its parent does; the errors of ResolvePathToFullyExplicit are returned
// unchanged.
base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view path);

}  // namespace image::directory
