#pragma once

// Unpacking tar streams into a directory, and tree and file copies made by
// writing a tar stream and unpacking it again.
//
// No entry creates, removes, changes or follows a path outside the
// destination: names are cleaned and checked, link targets must lie inside
// it, and symbolic links inside it are followed as if the destination were
// the root directory.

#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/archive.h"
#include "storage/pkg/idtools/idtools.h"

namespace storage::pkg::archive {

// Detail of the error of an entry that would land outside the destination,
// "%q is outside of %q": `err.As<BreakoutError>() != nullptr`.
struct BreakoutError {};

// Unpacks an uncompressed tar stream into `dest`, entry by entry: cleans
// each name, skips names that begin with an exclusion text, creates missing
// parents owned by the mapped root, replaces what is in the way (unless
// `NoOverwriteDirNonDir` forbids it), maps owners to host IDs, turns aufs
// whiteouts into overlay ones with `OverlayWhiteoutFormat`, and sets the
// directories' times last. Stops at the first failing entry; what was
// written stays. `options` may be null. Reads no further than the
// end-of-archive blocks.
base::Result<> Unpack(base::io::Reader& stream, const std::string& dest,
                      const TarOptions* options);

// Decompresses `stream` (any kind DecompressStream knows) and unpacks it.
// No stream fails with "Empty archive".
base::Result<> Untar(base::io::Reader* stream, const std::string& dest, const TarOptions* options);

// The untar function of an Archiver.
using UntarFunc =
    std::function<base::Result<>(base::io::Reader*, const std::string&, const TarOptions*)>;

// Tree and file copies through tar.
struct Archiver {
  UntarFunc Untar;
  idtools::IDMappings IDMappings;

  // Writes `src` as an uncompressed tar and unpacks it into `dst` with the
  // archiver's ID maps.
  base::Result<> TarUntar(const std::string& src, const std::string& dst) const;
  // Unpacks the archive file `src` into `dst` with the archiver's ID maps.
  base::Result<> UntarPath(const std::string& src, const std::string& dst) const;
  // Copies a directory tree into `dst` (created, owned by the mapped root);
  // anything else goes to CopyFileWithTar.
  base::Result<> CopyWithTar(const std::string& src, const std::string& dst) const;
  // Copies one file to `dst`; a `dst` ending in "/" receives the file under
  // its own base name. A directory fails with "Can't copy a directory".
  base::Result<> CopyFileWithTar(const std::string& src, const std::string& dst) const;
};

// Unpacks the archive file `src` into `dst` in this process, with no ID
// mapping.
base::Result<> UntarPath(const std::string& src, const std::string& dst);

// Whether this process runs in a user namespace (the first line of
// "/proc/self/uid_map" is not the identity map 0 0 4294967295). The answer
// is read once and kept, so ask before giving up /proc.
bool RunningInUserNS();

}  // namespace storage::pkg::archive
