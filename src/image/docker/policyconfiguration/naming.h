#pragma once

// Signature-policy identities and namespaces of registry-style names,
// shared by every registry-backed transport and the lookaside signature
// configuration.

#include <string>
#include <vector>

#include "base/error.h"
#include "image/docker/reference/reference.h"

namespace image::docker::policyconfiguration {

// The most specific policy scope of `ref`: the full name (domain "/"
// path) with ":" tag, or with "@" digest. A name with both fails with
// "Unexpected Docker reference %s with both a name and a digest", one with
// neither with "Internal inconsistency: Docker reference %s with neither a
// tag nor a digest" (%s: the familiar form).
base::Result<std::string> DockerReferenceIdentity(const reference::Named& ref);

// The wider scopes of `ref`, most specific first: the full name without
// tag and digest, then each parent path, down to the bare domain (with its
// port).
std::vector<std::string> DockerReferenceNamespaces(const reference::Named& ref);

}  // namespace image::docker::policyconfiguration
