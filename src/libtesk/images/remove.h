#pragma once

// Dropping the names of a stored image that match what the user typed, and
// deleting a stored image with the layers only it uses; and the names of the
// two archive transports that loading and saving compare against.

#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/store.h"

namespace libtesk::images {

// The names of the docker-archive and oci-archive transports, taken from
// the transports once, on first use.
const std::string& DockerArchiveTransportName();
const std::string& OCIArchiveTransportName();

// Drops every name of `image` that matches `name` (MatchesReference) by
// giving the image the remaining names, in order, and returns the last name
// dropped; empty, with the store untouched, when none matched. `image`
// itself is not changed. A failure of the store, which leaves the names as
// they were, is returned in "error removing name %q from image %q".
base::Result<std::string> UntagImage(storage::Store& store, const storage::Image& image,
                                     std::string_view name);

// Deletes the image and every layer of it that no other image or container
// uses; returns the image's ID. The store's error, such as an image still
// used by a container, is returned in "could not remove image %q".
base::Result<std::string> RemoveImage(const storage::Image& image, storage::Store& store);

}  // namespace libtesk::images
