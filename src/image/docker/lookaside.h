#pragma once

// Lookaside signature storage: signatures kept beside a registry, as one
// file per signature under a storage URL ("file:" to read and write,
// "http:"/"https:" to read), configured per registry namespace by the
// YAML files of a registries directory:
//
//   default-docker:
//     sigstore: https://sigstore.example/signatures
//   docker:
//     registry.example/team:
//       sigstore: https://sigstore.example/team
//       sigstore-staging: file:///var/lib/sigstore-staging
//
// Signature N (from 1) of manifest digest A:H of the repository with path R
// lives at the storage URL's path + "/" R "@" A "=" H "/signature-" N.

#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "image/docker/http.h"
#include "image/docker/reference/reference.h"
#include "image/docker/url.h"
#include "image/types/types.h"

namespace image::docker {

// One namespace entry.
struct registryNamespace {
  std::string SigStore;         // "sigstore": read, and written without staging
  std::string SigStoreStaging;  // "sigstore-staging": written, when set

  // The URL for a direction: when writing, the staging URL if set;
  // otherwise "sigstore" (possibly empty).
  std::string signatureTopLevel(bool write) const;
};

// The merged configuration of a registries directory.
struct registryConfiguration {
  std::optional<registryNamespace> DefaultDocker;   // "default-docker"
  std::map<std::string, registryNamespace> Docker;  // "docker"

  // The storage URL for `ref` and a direction, empty when none: the entry
  // of the reference's policy identity, else of each of its policy
  // namespaces, most specific first, else "default-docker"; an entry
  // without a URL for the direction lets the search go on. Fails only when
  // `ref` has no policy identity (both or neither of tag and digest).
  base::Result<std::string> signatureTopLevel(const reference::Named& ref, bool write) const;
};

// The storage URL of one repository ("/" and the path already appended),
// or none when no storage is configured for the reference and direction.
using signatureStorageBase = std::optional<URL>;

// The configuration directory: the caller's RegistriesDirPath, else
// "/etc/containers/registries.d" under RootForImplicitAbsolutePaths.
std::string registriesDirPath(const types::SystemContext* sys);

// Merges every "*.yaml" file of `dir`, in directory order; a missing
// directory is an empty configuration. A read error is returned as it is,
// a decode error as "Error parsing %s" (the file) with the cause; a
// "default-docker" or "docker" namespace defined by two files fails with
// an error naming both files.
base::Result<registryConfiguration> loadAndMergeConfig(const std::string& dir);

// The storage base for `ref` and a direction, from the configuration of
// registriesDirPath(sys). A URL that does not parse fails with "Invalid
// signature storage URL %s"; a reference path that is not lexically clean
// with "Unexpected path elements in Docker reference %s for signature
// storage".
base::Result<signatureStorageBase> configuredSignatureStorageBase(const types::SystemContext* sys,
                                                                  const reference::Named& ref,
                                                                  bool write);

// The URL of signature `index` + 1 of `manifest_digest` under `base`; none
// when `base` is none.
std::optional<URL> signatureStorageURL(const signatureStorageBase& base,
                                       const base::digest::Digest& manifest_digest, int index);

// One signature read from lookaside storage; `missing` when the storage
// has no such file.
struct lookasideSignature {
  std::string bytes;
  bool missing = false;
};

// Reads one signature. "file:" reads the URL's path; "http:"/"https:" GETs
// the URL through `client` (its TLS settings; no authentication, none of
// the registry API headers) under `ctx`: 404 is missing, another status
// but 200 is "Error reading signature from %s: status %d". Other schemes:
// "Unsupported scheme when reading signature from %s".
base::Result<lookasideSignature> getOneSignature(const base::Context& ctx, const HTTPClient& client,
                                                 const URL& url);

// Writes one signature to a "file:" URL (parents made with mode 0755, the
// file with mode 0644, replacing one that exists). "http:"/"https:" are
// refused: "Writing directly to a %s sigstore %s is not supported.
// Configure a sigstore-staging: location"; other schemes: "Unsupported
// scheme when writing signature to %s".
base::Result<> putOneSignature(const URL& url, std::string_view signature);

// Removes one signature of a "file:" URL; true when there was none. Other
// schemes are refused as by putOneSignature ("Unsupported scheme when
// deleting signature from %s").
base::Result<bool> deleteOneSignature(const URL& url);

}  // namespace image::docker
