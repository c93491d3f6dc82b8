#pragma once

// Extraction and layer application inside a child process confined to the
// target directory. The child is this program run again under the
// entry-point name "storage-untar" or "storage-applyLayer"; it makes the
// target its root (pivot_root in a new mount namespace, else chroot), so
// that every path it touches lies inside the target.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/archive/extract.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage::pkg::chrootarchive {

inline constexpr const char* kUntarEntryPoint = "storage-untar";
inline constexpr const char* kApplyLayerEntryPoint = "storage-applyLayer";

// Registers both entry points with the re-exec registry. Call once from
// main, before the re-exec check.
void RegisterEntryPoints();

// An Archiver whose untar function is Untar below, with `mappings` (none:
// an empty pair).
archive::Archiver NewArchiver(std::optional<idtools::IDMappings> mappings);

// Decompresses `stream` and extracts it into `dest` through the
// "storage-untar" child. A missing `dest` is created (mode 0755, owned by
// the mapped root). No stream fails with "Empty archive"; a failing child
// with "Error processing tar file(<exit status>): <child's output>", after
// the rest of the stream has been read and dropped.
base::Result<> Untar(base::io::Reader* stream, const std::string& dest,
                     const archive::TarOptions* options);

// Untar for a stream that is taken as an uncompressed tar.
base::Result<> UntarUncompressed(base::io::Reader* stream, const std::string& dest,
                                 const archive::TarOptions* options);

// Applies the uncompressed layer tar `layer` onto `dest` through the
// "storage-applyLayer" child, whose only environment variable is OPT (the
// options as JSON), and returns the layer size it reports. With no options
// the child is told whether this process runs in a user namespace.
base::Result<int64_t> ApplyUncompressedLayer(const std::string& dest, base::io::Reader& layer,
                                             const archive::TarOptions* options);

}  // namespace storage::pkg::chrootarchive
