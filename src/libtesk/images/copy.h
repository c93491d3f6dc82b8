#pragma once

// Whole images between the store and the other transports: PullImage
// copies an image named in any transport into the store (`molvar load` of
// Docker tarballs and OCI archives), PushImage copies a stored image,
// rebuilt from its layers, to a destination named in any transport
// (`molvar push` and `save`).
//
//   images::CopyOptions options;
//   options.Store = store;
//   options.ReportWriter = &out;
//   TRY(images::PushImage("localhost/app:1", "dir:/tmp/app", options));

#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "libtesk/common/common.h"
#include "storage/pkg/archive/compression.h"
#include "storage/store.h"

namespace libtesk::images {

// The settings of one push or pull; through the two embedded records also
// their fields and GetSystemContext. Fields an operation does not read have
// no effect on it.
struct CopyOptions : common::DockerRegistryOptions, common::SigningOptions {
  // Of the layers PushImage writes: Uncompressed or Gzip.
  storage::pkg::archive::Compression Compression = storage::pkg::archive::Uncompressed;
  // The signature policy file; empty: the policy loader's default file.
  std::string SignaturePolicyPath;
  // Where PushImage's copy reports; null: nowhere.
  base::io::Writer* ReportWriter = nullptr;
  std::shared_ptr<storage::Store> Store;
  // PullImage reports nothing (else it reports on standard output).
  bool Quiet = false;
};

// Copies the stored image `source` (name, ID or ID prefix) to `destination`
// ("transport:reference"), rebuilt from its layers in the manifest format
// it is stored in (schema 2 stays schema 2; OCI or anything unguessable
// becomes OCI). The source side has no registry settings; the destination
// gets the options' credentials, certificate directory and TLS switch;
// signatures are removed or added as the signing options say. Errors, in
// order: "source and destination image names must be specified" (EINVAL),
// "error getting destination imageReference for %q", "Could not get
// default policy context for signature policy path %q", "error locating
// image %q for importing settings", the build data's, "error copying
// layers and metadata", "Error copying image to the remote destination".
base::Result<> PushImage(const std::string& source, const std::string& destination,
                         const CopyOptions& options);

// Copies the image `name` ("transport:reference", else a registry name
// behind "docker://") into the options' store. A docker-archive tarball is
// stored under its item's first tag, an untagged item by its
// configuration's digest as the image ID; an oci-archive needs its
// "org.opencontainers.image.ref.name" annotation as the name; anything
// else is stored under its own name. Copied under the options' signature
// policy, with no registry settings, reporting on standard output unless
// Quiet. `allTags` has no effect. Errors: "error parsing image name %q:
// %v", "error retrieving manifest.json: %v", "error loading manifest for
// %q", "error, archive doesn't have a name annotation. Cannot store image
// with no name", the policy's, "error parsing dest reference name: %v",
// "error loading image %q: %v"; the first failed copy ends it.
base::Result<> PullImage(const std::string& name, bool allTags, const CopyOptions& options);

}  // namespace libtesk::images
