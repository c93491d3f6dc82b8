#pragma once

// Moving whole images through the library's interfaces without the copy
// pipeline, for the transports' round-trip tests: a destination is driven
// in the pipeline's order and a source is read back blob by blob.
//
//   auto parts = testing_support::MakeOCIImage({BuildTar({...})});
//   ASSERT_OK(testing_support::WriteImage(*dest, parts));
//   auto back = testing_support::ReadImage(*src);   // compare with parts

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/types/types.h"

namespace testing_support {

// An image's bytes as the copy pipeline moves them.
struct ImageParts {
  std::string manifest;
  // The type the source reported (filled by ReadImage only).
  std::string manifest_type;
  // Empty for a manifest without a configuration.
  std::string config;
  std::vector<std::string> layers;  // as stored, base layer first
  std::vector<std::string> signatures;

  friend bool operator==(const ImageParts&, const ImageParts&) = default;
};

// PutBlob of every layer (with its size, without a digest), then of the
// configuration when there is one, PutManifest, PutSignatures (also of an
// empty list) and Commit; the first failure is returned. Each PutBlob's
// answer must be the SHA-256 and size of what was put.
base::Result<> WriteImage(image::types::ImageDestination& dest, const ImageParts& parts);

// GetManifest, then GetBlob of the configuration and of each layer that the
// manifest's "config" and "layers" descriptors name (schema 2 and OCI),
// each checked against its descriptor's digest and size and against the
// size the source reports, and GetSignatures.
base::Result<ImageParts> ReadImage(image::types::ImageSource& src);

// An OCI image of `layer_tars` (uncompressed tars, base first): each layer
// gzip-compressed when `gzip`, a configuration for amd64/linux whose
// "diff_ids" are the tars' SHA-256s, and the manifest over both.
ImageParts MakeOCIImage(const std::vector<std::string>& layer_tars, bool gzip = true);

// An OCI image of one gzip layer holding "etc/motd" with `motd` in it.
ImageParts SmallImage(std::string_view motd);

// The gzip form of `data`.
std::string Gzip(std::string_view data);

// The absolute, link-free form of an existing path ("" when it has none).
std::string RealPath(const std::string& path);

// Runs the program `args[0]` (a path) with the rest as its arguments and
// gives its standard output; a failure carries its standard error text in
// the message.
base::Result<std::string> RunTool(std::vector<std::string> args);

// Every entry below `root` (not `root` itself) by its relative path, with
// its type, permission bits, owner and content or link target, so that
// two trees compare as two maps.
std::map<std::string, std::string> DescribeTree(const std::string& root);

}  // namespace testing_support
