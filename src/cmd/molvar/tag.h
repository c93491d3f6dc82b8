#pragma once

// `molvar tag` and `molvar rmi`: adding names to a stored image, and
// removing names and images.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/molvar/cli.h"
#include "storage/images.h"
#include "storage/store.h"

namespace cmd::molvar {

base::Result<> tagCmd(cli::Context& c);
base::Result<> rmiCmd(cli::Context& c);

// Sets the image's names followed by the expanded `tags`; the store moves a
// name that another image had to this one. Errors: expandedTags', and the
// store's in "error adding names (%v) to image %q".
base::Result<> addImageNames(storage::Store& store, const storage::Image& image,
                             const std::vector<std::string>& tags);

// Each name parsed without normalisation: a tagged one as it is, any other
// with ":latest". A name that does not parse, or one with a digest but no
// tag (":latest" after a digest would not parse again), fails with "error
// parsing tag %q".
base::Result<std::vector<std::string>> expandedTags(const std::vector<std::string>& tags);

// The IDs of every store container made from the image, whatever its
// state, in store order.
base::Result<std::vector<std::string>> runningContainers(const storage::Image& image,
                                                         storage::Store& store);
// Deletes the containers in order; the first failure is returned in "could
// not remove container %q".
base::Result<> removeContainers(const std::vector<std::string>& ids, storage::Store& store);

}  // namespace cmd::molvar
