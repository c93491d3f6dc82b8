/*
 * Names are removed by writing the image's remaining names back to the store as a whole list, and
 * images by a committed delete. Matching uses the record the caller passes in, not a fresh read of
 * the store. Store errors come back wrapped with the quoted image ID.
 */
#include "libtesk/images/remove.h"

#include <vector>

#include "base/quote.h"
#include "image/docker/archive/archive_transport.h"
#include "image/oci/archive/archive.h"
#include "libtesk/images/filter.h"

namespace libtesk::images {

const std::string& DockerArchiveTransportName() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const std::string* const name =
      new std::string(image::docker::archive::Transport().Name());
  return *name;
}

const std::string& OCIArchiveTransportName() {
  static const std::string* const name = new std::string(image::oci::archive::Transport().Name());
  return *name;
}

base::Result<std::string> UntagImage(storage::Store& store, const storage::Image& image,
                                     std::string_view name) {
  std::vector<std::string> kept;
  std::string dropped;
  for (const std::string& n : image.Names) {
    if (MatchesReference(n, name)) {
      dropped = n;
    } else {
      kept.push_back(n);
    }
  }
  // Equal sizes mean nothing matched, which also covers an image without names; returning here
  // avoids a needless write.
  if (kept.size() == image.Names.size()) return std::string();
  TRY_WRAP(store.SetNames(image.ID, kept), "error removing name {} from image {}",
           base::Quote(dropped), base::Quote(image.ID));
  return dropped;
}

base::Result<std::string> RemoveImage(const storage::Image& image, storage::Store& store) {
  TRY_WRAP(store.DeleteImage(image.ID, /*commit=*/true), "could not remove image {}",
           base::Quote(image.ID));
  return image.ID;
}

}  // namespace libtesk::images
