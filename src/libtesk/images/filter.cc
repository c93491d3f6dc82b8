/*
 * Turns a filter string into FilterParams and applies them to the store's image list, one row per
 * image name. ParseFilter resolves "before" and "since" to creation times while it parses, so the
 * later matching only compares times. GetImagesMatchingFilter reads the image list again, inspects
 * the images in parallel when a filter is given, and tests each name against the filter and the
 * name argument. MatchesReference is the name test that the lookup, the filter and the name
 * argument share.
 */
#include "libtesk/images/filter.h"

#include <optional>

#include "libtesk/images/lookup.h"

namespace libtesk::images {

namespace types = image::types;

namespace {

// The repository and, when there is one, the tag of a name or pattern.
struct NameParts {
  std::string_view repository;
  std::optional<std::string_view> tag;
};

// A colon left of the last slash belongs to a registry port, so "host:5000/app" has no tag, while
// "host:5000/app:1" splits at its last colon. A trailing colon gives a present but empty tag,
// which is not the same as no tag.
NameParts SplitTag(std::string_view s) {
  size_t colon = s.rfind(':');
  size_t slash = s.rfind('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return {s, std::nullopt};
  }
  return {s.substr(0, colon), s.substr(colon + 1)};
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The ID of `images` that `value` is, or is a prefix of, when only one ID
// is; empty otherwise. Records of one image listed twice count once.
std::string_view IDNamedBy(const std::vector<storage::Image>& images, std::string_view value) {
  // Every ID starts with the empty string, so without this check an empty value would name the
  // image of a one-image list.
  if (value.empty()) return {};
  std::string_view found;
  for (const storage::Image& img : images) {
    if (!img.ID.starts_with(value)) continue;
    if (!found.empty() && found != img.ID) return {};
    found = img.ID;
  }
  return found;
}

// Opening an image is mostly parsing: a few threads share the work.
constexpr size_t kInspectReaders = 8;

bool IsFilterKey(std::string_view key) {
  return key == "dangling" || key == "label" || key == "before" || key == "since" ||
         key == "reference";
}

}  // namespace

bool MatchesReference(std::string_view name, std::string_view pattern) {
  // An empty pattern would split into an empty repository without a tag, which the checks below
  // would accept for every name.
  if (pattern.empty()) return false;
  NameParts n = SplitTag(name);
  NameParts p = SplitTag(pattern);
  if (p.tag && n.tag != p.tag) return false;
  // ":tag" names that tag of any repository.
  if (p.repository.empty()) return true;
  if (n.repository == p.repository) return true;
  // The size comparison comes first so that the index below cannot wrap. For "team/app" and "app"
  // the index is 8 - 3 - 1 = 4, the slash; for "webapp" it is 6 - 3 - 1 = 2, a "b", so the match
  // fails.
  return n.repository.size() > p.repository.size() && n.repository.ends_with(p.repository) &&
         n.repository[n.repository.size() - p.repository.size() - 1] == '/';
}

base::Result<storage::Image> findImageInSlice(const std::vector<storage::Image>& images,
                                              std::string_view value) {
  // The ID is settled over the whole list first, but the loop takes the first record that fits
  // either way: an earlier record's name wins over a later record's ID.
  std::string_view id = IDNamedBy(images, value);
  for (const storage::Image& img : images) {
    if (!id.empty() && img.ID == id) return img;
    for (const std::string& n : img.Names) {
      if (MatchesReference(n, value)) return img;
    }
  }
  return base::Error::New("could not find image");
}

base::Result<FilterParams> ParseFilter(const std::shared_ptr<storage::Store>& store,
                                       std::string_view filter) {
  std::vector<storage::Image> images = TRY(store->Images());
  FilterParams params;
  for (;;) {
    // Without a comma the term is the whole rest. A trailing comma, as in "label=a,", leaves an
    // empty term for another round, which fails as an invalid key.
    size_t comma = filter.find(',');
    std::string_view term = filter.substr(0, comma);
    size_t eq = term.find('=');
    std::string_view key_as_written = term.substr(0, eq);
    std::string_view key = TrimSpace(key_as_written);
    // The missing "=" must be caught here: npos + 1 wraps to 0, and the value would become the
    // whole term.
    if (!IsFilterKey(key) || eq == std::string_view::npos) {
      return base::Error::Format("invalid filter: '{}'", key_as_written);
    }
    std::string_view value = term.substr(eq + 1);
    if (key == "dangling") {
      if (value != "true" && value != "false") {
        return base::Error::Format("invalid filter: '{}=[{}]'", key_as_written, value);
      }
      params.dangling = std::string(value);
    } else if (key == "label") {
      params.label = std::string(value);
    } else if (key == "before" || key == "since") {
      auto found = findImageInSlice(images, value);
      if (!found.ok()) {
        if (key == "before") return base::Error::Format("no such id: {}", value);
        return base::Error::Format("no such id: {}``", value);
      }
      types::ImageInspectInfo info = TRY(getImageInspectInfo(store, *found));
      (key == "before" ? params.beforeImage : params.sinceImage) = info.Created;
    } else {
      params.referencePattern = std::string(value);
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  return params;
}

bool matchesLabel(const types::ImageInspectInfo& info, std::string_view label) {
  size_t eq = label.find('=');
  auto it = info.Labels.find(std::string(label.substr(0, eq)));
  if (it == info.Labels.end()) return false;
  return eq == std::string_view::npos || it->second == label.substr(eq + 1);
}

bool matchesFilter(const base::Result<types::ImageInspectInfo>& info, std::string_view name,
                   const FilterParams& filter) {
  if (!info.ok()) return false;
  if (filter.dangling == "true" && name != kNoneName) return false;
  if (filter.dangling == "false" && name == kNoneName) return false;
  if (!filter.label.empty() && !matchesLabel(*info, filter.label)) return false;
  // Both time bounds are strict, so the image that supplied the time fails its own filter, as does
  // another created at the same instant.
  if (!filter.beforeImage.IsZero() && !(info->Created < filter.beforeImage)) return false;
  if (!filter.sinceImage.IsZero() && !(info->Created > filter.sinceImage)) return false;
  if (!filter.referencePattern.empty() && !MatchesReference(name, filter.referencePattern)) {
    return false;
  }
  return true;
}

base::Result<std::vector<storage::Image>> GetImagesMatchingFilter(
    const std::shared_ptr<storage::Store>& store, const FilterParams* filter,
    std::string_view name_argument) {
  std::vector<storage::Image> images = TRY(store->Images());
  std::vector<storage::Image> out;
  static const auto* const kUnnamed = new std::vector<std::string>{std::string(kNoneName)};
  // A filter needs every image's inspect information: read under one round
  // of the store's locks, several images at a time.
  std::vector<std::optional<base::Result<types::ImageInspectInfo>>> infos(images.size());
  if (filter != nullptr) {
    // The vector already has its full size and each call fills only its own slot, so the readers
    // need no lock of their own for the results.
    store->ReadBatchEach(images.size(), kInspectReaders, [&](size_t i) {
      infos[i].emplace(getImageInspectInfo(store, images[i]));
    });
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const storage::Image& img = images[i];
    const std::vector<std::string>& names = img.Names.empty() ? *kUnnamed : img.Names;
    for (const std::string& name : names) {
      bool take;
      if (filter == nullptr) {
        take = name_argument.empty();
      } else {
        take = matchesFilter(*infos[i], name, *filter);
      }
      // The filter and the name argument are alternatives: a name the filter rejects is still
      // listed when it matches the argument. An empty argument matches nothing, which leaves the
      // decision to the filter.
      if (!take && !MatchesReference(name, name_argument)) continue;
      storage::Image& row = out.emplace_back(img);
      // The names are replaced in the copy because the loop may still be walking the original
      // record's list.
      row.Names = {name};
    }
  }
  return out;
}

}  // namespace libtesk::images
