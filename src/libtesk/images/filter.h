#pragma once

// The image-list filter of `molvar images` and the name-against-pattern
// match that listing, the before/since lookup and untagging share.
//
//   auto filter = TRY(images::ParseFilter(store, "dangling=false,label=a=b"));
//   std::vector<storage::Image> rows =
//       TRY(images::GetImagesMatchingFilter(store, &filter, ""));
//
// Nothing here writes to the store.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace libtesk::images {

// The one name under which an image without names is listed and filtered.
inline constexpr std::string_view kNoneName = "<none>";

// One parsed filter; a later term with a key overwrites an earlier one.
struct FilterParams {
  // "true", "false", or empty when not given.
  std::string dangling;
  // "key=value" or a bare key; empty when not given.
  std::string label;
  // The creation time of the image named by "before"; zero when not given.
  base::Time beforeImage;
  // The creation time of the image named by "since"; zero when not given.
  base::Time sinceImage;
  // The pattern given with "reference"; empty when not given.
  std::string referencePattern;
};

// Parses "key=value,key=value". Each term is split at its first "=": the
// key with blanks around it trimmed, the value as written. Keys:
//   dangling   exactly "true" or "false", else "invalid filter: 'KEY=[VALUE]'";
//   label      kept as written;
//   before     the named image's creation time; "no such id: VALUE" when
//              no image is named;
//   since      the same; "no such id: VALUE``" (two backquotes);
//   reference  kept as written.
// Any other key, and a known key without "=", fails with
// "invalid filter: 'KEY'" (so "" fails as "invalid filter: ''"). The image
// list is read once, before parsing; its error, and the inspect error of
// a before/since image, are returned unchanged.
base::Result<FilterParams> ParseFilter(const std::shared_ptr<storage::Store>& store,
                                       std::string_view filter);

// The images to list: one copy of a record per name taken, whose name list
// is that name alone ("<none>" for an image without names), in store
// order, then name order. A name is taken when there is neither filter nor
// name argument, when `filter` is given and the name passes it, or when it
// matches the name argument (MatchesReference). The store's error is
// returned unchanged; an image whose inspect information cannot be read
// passes no filter. Never absent: an empty list when nothing is taken.
base::Result<std::vector<storage::Image>> GetImagesMatchingFilter(
    const std::shared_ptr<storage::Store>& store, const FilterParams* filter,
    std::string_view name_argument);

// Whether the image name `name` matches `pattern`. The tag of either is
// what follows the last ":" after the last "/" ("host:5000/app:1" has the
// repository "host:5000/app" and the tag "1"). The pattern's repository
// matches when it equals the name's or ends it right after a "/" (so "app"
// matches "team/app:1" but not "webapp:1"); a pattern with a tag needs the
// name to have the same tag, and its repository may be empty (":latest"
// matches every name tagged latest). An empty pattern matches nothing.
bool MatchesReference(std::string_view name, std::string_view pattern);

// --- Steps of the above, exposed for their tests ---

// The first record of `images` that `value` names: by its full ID or by an
// ID prefix that only one ID of the list has (an empty value names no ID),
// else by a name matching `value` (MatchesReference). "could not find image"
// otherwise.
base::Result<storage::Image> findImageInSlice(const std::vector<storage::Image>& images,
                                              std::string_view value);

// Whether an image, under its name `name`, passes `filter`; `info` is the
// image's inspect information, or its reading error (which passes nothing).
bool matchesFilter(const base::Result<image::types::ImageInspectInfo>& info,
                   std::string_view name, const FilterParams& filter);

// Whether the labels hold the label term: "key=value" needs that key with
// exactly that value; a bare key needs the key with any value.
bool matchesLabel(const image::types::ImageInspectInfo& info, std::string_view label);

}  // namespace libtesk::images
