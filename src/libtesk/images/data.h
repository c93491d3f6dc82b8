#pragma once

// The image inspect record: everything `molvar inspect` shows of a stored
// image, gathered from the store, the opened image and the graph driver.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/types/oci_image.h"
#include "libtesk/driver/driver.h"
#include "storage/store.h"

namespace libtesk::images {

// JSON keys are the field names, in this order, all always written; an
// absent list or time is null.
struct Data {
  std::string ID;
  // "name:tag" names; absent when there are none.
  std::optional<std::vector<std::string>> Tags;
  // "name@digest" names (a tag they carry kept); absent when there are none.
  std::optional<std::vector<std::string>> Digests;
  // "sha256:" and the hexadecimal SHA-256 of the manifest; empty for an
  // empty manifest.
  std::string Digest;
  // Of the last history entry of the configuration.
  std::string Comment;
  std::optional<base::Time> Created;
  // Never filled.
  std::string Container;
  std::string Author;
  // The configuration's execution settings; each member left out when empty.
  image::types::OCIImageConfig Config;
  std::string Architecture;
  std::string OS;
  // Those of an OCI manifest; empty, never absent, otherwise.
  std::map<std::string, std::string> Annotations;
  // Of the last history entry of the configuration.
  std::string CreatedBy;
  // The top layer's own changes.
  uint64_t Size = 0;
  // Size plus the opened image's size (which counts every layer, the top
  // one included, and the image's data items and signatures).
  uint64_t VirtualSize = 0;
  driver::Data GraphDriver;
  image::types::OCIRootFS RootFS;
};
void WriteJson(base::JsonWriter& w, const Data& v);

// The inspect record of the image `name` names (name, reference or ID, as
// FindImage takes it). Each step's failure ends it, around the cause:
// "error reading image %q" (not found: the argument; not opened: the ID),
// "error reading name of storage driver", "error asking storage driver %q
// for metadata", "error reading information about layer %q", "error
// determining size of layer %q", "error determining size of image %q" (the
// transport-qualified name), "error reading manifest for image %q" and
// "error reading image configuration for %q" (the ID).
base::Result<Data> GetData(const std::shared_ptr<storage::Store>& store, std::string_view name);

struct ImageNames {
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<std::string>> Digests;
};

// Splits stored names into tagged and digested ones, in order. Only fully
// qualified names count (others are passed over): one with a digest goes to
// Digests as it is, any other gets "latest" when it has no tag and goes to
// Tags. A list stays absent when nothing went into it.
ImageNames ParseImageNames(const std::vector<std::string>& names);

// The annotations of an OCI image manifest; empty for any other media type
// and for a manifest that does not decode.
std::map<std::string, std::string> annotations(std::string_view manifest,
                                               std::string_view media_type);

}  // namespace libtesk::images
