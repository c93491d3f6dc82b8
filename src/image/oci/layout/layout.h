#pragma once

// The transport "oci": images in an OCI image layout directory.
//
//   oci-layout             {"imageLayoutVersion": "1.0.0"}
//   index.json             the image index: one descriptor per manifest
//   blobs/ALG/HEX          every blob, manifests included
//
// One layout may hold several images; a reference ("oci:/srv/layout:app")
// picks one by its descriptor's "org.opencontainers.image.ref.name"
// annotation. Files are opened under the directory as written; its fully
// explicit form serves only the signature policy. Nothing is locked: two
// destinations committing to one layout overwrite each other's index.
//
// A destination writes blobs and manifests at once and keeps the index in
// memory until Commit, which writes "oci-layout" and an "index.json" that
// holds only the manifests put through that destination (blobs of earlier
// entries stay). A destination closed without Commit leaves the index
// alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "image/types/types.h"

namespace image::oci::layout {

// The annotation that names an image within a layout.
inline constexpr std::string_view AnnotationRefName = "org.opencontainers.image.ref.name";

// ---- the index records of the OCI image format ----

// Written {"architecture","os",os.version,os.features,variant}, the last
// three left out when empty.
struct Platform {
  std::string Architecture;
  std::string OS;
  std::string OSVersion;                // "os.version"
  std::vector<std::string> OSFeatures;  // "os.features"
  std::string Variant;

  friend bool operator==(const Platform&, const Platform&) = default;
};

// Written {mediaType,"digest","size",urls,annotations,platform}, the keys
// in lower case left out when empty.
struct Descriptor {
  std::string MediaType;
  base::digest::Digest Digest;
  int64_t Size = 0;
  std::vector<std::string> URLs;
  std::map<std::string, std::string> Annotations;
  std::optional<layout::Platform> Platform;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Written {"schemaVersion","manifests",annotations}; "manifests" is [] when
// empty, annotations are left out when empty.
struct Index {
  int SchemaVersion = 0;
  std::vector<Descriptor> Manifests;
  std::map<std::string, std::string> Annotations;

  friend bool operator==(const Index&, const Index&) = default;
};

void WriteJson(base::JsonWriter& w, const Platform& v);
void WriteJson(base::JsonWriter& w, const Descriptor& v);
void WriteJson(base::JsonWriter& w, const Index& v);
base::Result<> ReadJson(const base::Json& v, Platform* out);
base::Result<> ReadJson(const base::Json& v, Descriptor* out);
base::Result<> ReadJson(const base::Json& v, Index* out);

// ---- the transport ----

// The process-wide "oci" transport. Its ParseReference splits the text at
// the first ":" into the directory and the image name (empty without a
// colon) and gives NewReference of them.
const types::ImageTransport& Transport();

// A reference to the image `image` (may be empty) of the layout `dir`,
// which need not exist while its parent does. Fails with the errors of
// ResolvePathToFullyExplicit, with "Invalid OCI reference DIR:IMAGE: path
// RESOLVED contains a colon", or with "Invalid image IMAGE" for a name that
// ValidImageName refuses.
base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view dir,
                                                                  std::string_view image);

// How a source opens the files of its layout.
enum class FileAccess {
  // At the paths the layout names, following symbolic links.
  kFollow,
  // Only regular files below the layout directory, resolved as if it were
  // "/" (symbolic links and ".." never lead out of it): for a layout that
  // outside input made, such as an unpacked archive.
  kContained,
};

// The index entry a source of `ref` reads: "index.json" is read (its open
// and JSON errors returned unchanged); with an image name, the first
// descriptor of the type OCIManifestType whose AnnotationRefName is that
// name ("no descriptor found for reference \"NAME\"" when none is);
// without one, the only descriptor, of any type ("more than one image in
// oci, choose an image" for any other count). A reference that is not an
// "oci" one fails with "error typecasting, need type ociRef".
base::Result<Descriptor> LoadManifestDescriptor(const types::ImageReference& ref,
                                                FileAccess access = FileAccess::kFollow);

// The source that ref.NewImageSource opens, with the given file access.
// Opening chooses the manifest as LoadManifestDescriptor does; the manifest
// is read with the descriptor's media type, GetTargetManifest reads any
// blob as an OCIManifestType manifest, and there are no signatures.
base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(const types::ImageReference& ref,
                                                                 const types::SystemContext* ctx,
                                                                 FileAccess access);

// ---- naming rules shared with the "oci-archive" transport ----

// A reference text split at its first ":" into the path and the image name
// (empty without a colon).
std::pair<std::string_view, std::string_view> SplitReference(std::string_view reference);

// Whether `image` is "/"-separated components, each a run of ASCII letters
// and digits followed by any number of (one of "-._:@+", or "--", then such
// a run).
bool ValidImageName(std::string_view image);

// The checks of NewReference: the fully explicit form of `path`, or the
// error, whose messages name `path` and `image` as NewReference's do.
base::Result<std::string> ResolveReferencePath(std::string_view path, std::string_view image);

// A policy scope "/abs/path" or "/abs/path:image". Fails with "Invalid
// image IMAGE", "Invalid scope SCOPE: must be an absolute path", "Invalid
// scope \"/\": Use the generic default scope \"\"" or "Invalid scope SCOPE:
// Uses non-canonical path format, perhaps try with path CLEAN".
base::Result<> ValidatePolicyScope(std::string_view scope);

// `resolved` itself, then each directory above it, nearest first, never
// "/".
std::vector<std::string> PathNamespaces(std::string_view resolved);

}  // namespace image::oci::layout
