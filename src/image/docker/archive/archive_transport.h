#pragma once

// The transport "docker-archive": one image in a Docker image tarball file
// (image/docker/tarfile), as `docker save` writes it and `docker load`
// reads it.
//
// References are "PATH" or "PATH:NAME", split at the first ":" (so a path
// cannot hold one, while the name may carry a registry port and a tag).
// NAME is the repository tag a destination writes into the tarball; a bare
// name gets the tag "latest"; digests are refused. Sources ignore the name
// and read whatever the tarball holds. The path is used as written.
//
// A destination opens (or creates, 0644) the file without truncating it
// and refuses a regular file that is not empty, so that an existing image
// is never overwritten; named pipes and devices (standard output) are
// fine. Close without Commit leaves the file as far as it was written; the
// file is never removed.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::docker::archive {

// The process-wide "docker-archive" transport.
const types::ImageTransport& Transport();

// The reference for the text after "docker-archive:". Errors:
// "docker-archive reference %s isn't of the form <path>[:<reference>]"
// (empty text); "docker-archive parsing reference" in front of a name that
// does not parse; "docker-archive doesn't support digest references: %s".
base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text);

// A reference to `path` with an optional destination name.
std::unique_ptr<types::ImageReference> NewReference(std::string path,
                                                    reference::NamedTaggedPtr name);

// The tarball path of a docker-archive reference; none for a reference of
// another transport.
std::optional<std::string> ReferencePath(const types::ImageReference& ref);

}  // namespace image::docker::archive
