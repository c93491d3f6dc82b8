#pragma once

// Images and layouts for the OCI transports' tests against umoci: layer
// tars that exercise extraction, layouts made by umoci itself, and our own
// application of an image's layers to compare with umoci's unpacking.

#include <string>
#include <vector>

#include "base/error.h"
#include "testing/image_copy.h"

namespace testing_support {

inline constexpr char kUmoci[] = "/usr/bin/umoci";

// Whether umoci is installed (tests that need it skip themselves when not).
bool HaveUmoci();

// Two layer tars: the first with directories, files of several modes and
// owners, a symbolic link and a hard link; the second changes a file,
// deletes one with a whiteout and makes a directory opaque.
std::vector<std::string> SampleLayerTars();

// Makes an OCI layout at `layout` with umoci (using `scratch` for its
// source files): "one" with one gzip layer, "two" with three layers (the
// last a whiteout), "empty" with none, and "again", a second name for
// "one". Returns the names.
base::Result<std::vector<std::string>> MakeUmociLayout(const std::string& layout,
                                                       const std::string& scratch);

// Applies the layers of `parts`, base first and decompressed as needed, to
// the directory `dest` with our own layer extraction (whiteouts honoured).
base::Result<> ApplyLayers(const ImageParts& parts, const std::string& dest);

// `umoci unpack` of `layout`:`name` into the bundle `bundle`; the tree is
// below `bundle`/rootfs.
base::Result<> UmociUnpack(const std::string& layout, const std::string& name,
                           const std::string& bundle);

}  // namespace testing_support
