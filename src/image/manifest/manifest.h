#pragma once

// Manifest media types, telling a manifest's type from its bytes, the
// digest by which registries and signatures identify a manifest, and the
// signed form of schema-1 manifests.

#include <array>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"

namespace image::manifest {

// Docker schema-1 manifest, unsigned and signed.
inline constexpr std::string_view Schema1ManifestType =
    "application/vnd.docker.distribution.manifest.v1+json";
inline constexpr std::string_view Schema1SignedManifestType =
    "application/vnd.docker.distribution.manifest.v1+prettyjws";
// Docker schema-2 manifest and manifest list.
inline constexpr std::string_view Schema2ManifestType =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr std::string_view ManifestListType =
    "application/vnd.docker.distribution.manifest.list.v2+json";
// Schema-2 configuration and layers.
inline constexpr std::string_view Schema2ConfigType =
    "application/vnd.docker.container.image.v1+json";
inline constexpr std::string_view Schema2LayerType =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";
inline constexpr std::string_view Schema2ForeignLayerType =
    "application/vnd.docker.image.rootfs.foreign.diff.tar.gzip";
// OCI manifest, index, configuration and layers.
inline constexpr std::string_view OCIManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::string_view OCIIndexType = "application/vnd.oci.image.index.v1+json";
inline constexpr std::string_view OCIConfigType = "application/vnd.oci.image.config.v1+json";
inline constexpr std::string_view OCILayerType = "application/vnd.oci.image.layer.v1.tar";
inline constexpr std::string_view OCILayerGzipType = "application/vnd.oci.image.layer.v1.tar+gzip";
inline constexpr std::string_view OCINondistributableLayerType =
    "application/vnd.oci.image.layer.nondistributable.v1.tar";

// The manifest types a registry source asks for, in this order.
inline constexpr std::array<std::string_view, 4> RequestedManifestTypes = {
    OCIManifestType, Schema2ManifestType, Schema1SignedManifestType, Schema1ManifestType};

// The manifest's media type, or empty when it cannot be told; never fails.
// Decided by "mediaType" (Schema2ManifestType and ManifestListType only),
// then "schemaVersion": 1 is schema 1, signed when "signatures" is present
// and not null; 2 is an OCI manifest when its config's media type is
// OCIConfigType and it has layers, an OCI index when its first "manifests"
// entry is an OCI manifest, else schema 2. Text that is not JSON, or a key
// of the wrong type, gives empty.
std::string GuessMIMEType(std::string_view manifest);

// The SHA-256 digest of the manifest: of the payload of a signed schema-1
// manifest (the text as it was before it was signed, rebuilt from the
// signature's "formatLength" and "formatTail"), else of the bytes
// themselves. Fails only for a signed schema-1 manifest whose signatures
// cannot be read.
base::Result<base::digest::Digest> Digest(std::string_view manifest);

// Whether Digest(manifest) names the same content as `expected`: the same
// algorithm exactly, the hexadecimal digits regardless of letter case (a
// reference keeps its digest as written, digesters give lower case). A
// digest of another algorithm never matches. Digest's error is returned.
base::Result<bool> MatchesDigest(std::string_view manifest, const base::digest::Digest& expected);

// The schema-1 manifest in signed form: signed with an ECDSA P-256 key made
// for the call and then dropped ("ES256", the public key in the header as
// "jwk"), the signature added as a "signatures" member whose protected
// header records how to rebuild the unsigned text. Digest() of the result
// equals Digest() of the input. The input must be a JSON object with at
// least one member.
base::Result<std::string> AddDummyV2S1Signature(std::string_view manifest);

}  // namespace image::manifest
