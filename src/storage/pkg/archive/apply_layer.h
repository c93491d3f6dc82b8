#pragma once

// Applying one layer (a change set in the aufs naming convention) onto a
// directory that holds the merged layers below it.

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/archive/archive.h"

namespace storage::pkg::archive {

// Applies the uncompressed layer tar `layer` onto `dest`: entries ".wh.NAME"
// delete NAME, ".wh..wh..opq" clears its directory of everything this call
// has not unpacked (keeping the directories that lead to what it unpacked),
// hard links into ".wh..wh.plnk" become copies of the files kept there, and
// other top-level ".wh..wh." entries are skipped. Reads only `UIDMaps`,
// `GIDMaps` and `InUserNS` of `options`, which may be null. Returns the sum
// of the size fields of every header read; 0 with the first error, after
// which what was applied stays. The hard-link scratch directory is made in
// TMPDIR (else "/tmp") and removed on return; when TMPDIR lies inside
// `dest`, opaque markers leave it alone.
base::Result<int64_t> UnpackLayer(const std::string& dest, base::io::Reader& layer,
                                  const TarOptions* options);

}  // namespace storage::pkg::archive
