#pragma once

// Splitting a tar stream into its header record while passing it on.

#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "storage/pkg/tarsplit/packer.h"

namespace storage::pkg::tarsplit {

// Returns a stream that yields exactly the bytes of `tar` and, as they pass,
// records them in `packer`: for each member a segment with every byte since
// the previous entry up to the end of its header blocks, a file entry with
// its name, content size and the CRC-64 of its content (the content itself
// is not kept), and a segment with any raw bytes after the content; after
// the last member a segment with the end-of-archive blocks and a final
// segment with every byte up to the end of `tar`, written even when empty.
// A PAX sparse member's file entry has the file's real name, the size and
// CRC-64 of the data the member stores, and the regions that data fills;
// a 1.0 sparse map, which the member stores ahead of the data, is part of
// the segment before it.
//
// The stream reports its end only after the final entry is recorded, so a
// consumer that reads to the end leaves a complete record. A damaged tar, a
// repeated member name (ErrDuplicatePath) or a failing packer fails a read
// of the stream; failures are sticky. Entries are recorded as the stream is
// read, by the reading task: no task of its own. `tar` and `packer` must
// outlive the stream; give it a buffered `tar`, since headers are read a
// block at a time.
std::unique_ptr<base::io::Reader> NewInputTarStream(base::io::Reader& tar, Packer& packer);

}  // namespace storage::pkg::tarsplit
