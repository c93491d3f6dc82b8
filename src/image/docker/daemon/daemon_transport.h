#pragma once

// The transport "docker-daemon": images in the local Docker engine, spoken
// to over "unix:///var/run/docker.sock" with API version 1.22.
//
// References are an image ID ("sha256:" and 64 hexadecimal digits) or a
// name with a tag or a digest ("busybox:latest", "app@sha256:..."); no
// default tag is added. A source asks the engine to save the image and
// keeps the tarball in a temporary file in "/var/tmp" until Close. A
// destination (a name with a tag only) streams a Docker tarball into the
// engine's image load while the blobs are written, through a task of its
// own: each write waits until the engine has taken the bytes; Commit ends
// the stream and returns the load's outcome, including a failure the
// engine reports in its answer's body; Close before Commit aborts the
// load. The SystemContext is ignored.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace image::docker::daemon {

// The process-wide "docker-daemon" transport.
const types::ImageTransport& Transport();

// The reference for the text after "docker-daemon:". Errors: "Invalid
// docker-daemon: reference %s: only digest algorithm %s accepted" (a
// digest of another algorithm); "Invalid docker-daemon: reference %s: The
// %s repository name is reserved for (non-shortened) digest references";
// the name parser's errors; NewReference's.
base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text);

// A reference by image ID (`id` a "sha256:" digest text) or by name (with
// a tag or a digest, not both); exactly one of them. Errors: "docker-daemon:
// reference must not have an image ID and a reference string specified at
// the same time"; "docker-daemon: reference %s has neither a tag nor a
// digest"; "docker-daemon: references with both a tag and digest are
// currently not supported".
base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string id,
                                                                  reference::NamedPtr name);

}  // namespace image::docker::daemon
