#pragma once

// The interfaces through which the image library moves images, and the
// records that cross them. Every transport implements ImageTransport,
// ImageReference, ImageSource and ImageDestination; the image model
// implements UnparsedImage and Image; the copy pipeline and the image
// services drive them.
//
// Conventions shared by every interface here:
//   - Fallible operations return base::Result; errors are values whose
//     innermost cause callers test (ManifestTypeRejectedError by its
//     detail, see below).
//   - Objects are opened by an ImageReference and owned by the caller as a
//     std::unique_ptr. Close() releases what the object holds (files,
//     temporary copies, connections, tasks) and reports a failure to do so;
//     call it once, on every path. Destroying an object that was not
//     closed releases the same things silently. No operation may be called
//     after Close().
//   - An opened object is used by one thread at a time.
//   - `const SystemContext*` may be null, meaning all defaults; the pointee
//     only has to live for the duration of the call unless a transport
//     says otherwise.
//   - Byte streams handed out (GetBlob) are owned by the caller, who closes
//     them; streams handed in (PutBlob) stay the caller's and are only read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "image/docker/reference/reference.h"
#include "image/types/oci_image.h"

namespace image::types {

class ImageReference;
class ImageSource;
class ImageDestination;
class Image;

// ---- records ----

// Registry credentials given by the caller.
struct DockerAuthConfig {
  std::string Username;
  std::string Password;
};

// Per-operation settings. An empty text means the default.
struct SystemContext {
  // Put in front of every built-in absolute default path (policy file,
  // lookaside configuration directory, registry search list, per-host
  // certificate directory); not of the paths set below.
  std::string RootForImplicitAbsolutePaths;
  // The signature policy file instead of the default.
  std::string SignaturePolicyPath;
  // The directory of the lookaside signature configuration.
  std::string RegistriesDirPath;
  // The registry search list.
  std::string SystemRegistriesConfPath;
  // One directory with the client certificate, key and CA files for every
  // registry, instead of the per-host directories.
  std::string DockerCertPath;
  // The directory of per-registry-host sub-directories, instead of
  // "/etc/docker/certs.d".
  std::string DockerPerHostCertDirPath;
  // Registry TLS certificates are not verified, and a registry that does
  // not answer over HTTPS is tried over plain HTTP.
  bool DockerInsecureSkipTLSVerify = false;
  // Credentials used instead of the credential files and helpers; shared
  // with whoever made them, so that a password filled in later (after a
  // prompt) reaches every context made from the same record.
  std::shared_ptr<const types::DockerAuthConfig> DockerAuthConfig;
  // Sent as "User-Agent" on registry requests when not empty.
  std::string DockerRegistryUserAgent;
  // The registry client does not probe the version-1 API after the
  // version-2 probe failed.
  bool DockerDisableV1Ping = false;
};

// A blob descriptor, passed by value.
struct BlobInfo {
  // The digest of the blob's bytes as stored; empty when not given.
  base::digest::Digest Digest;
  // Size in bytes; -1 when not given.
  int64_t Size = -1;
  // Places from which the blob may be fetched instead of the registry
  // (foreign layers); usually empty.
  std::vector<std::string> URLs;
  // Annotations of the blob's descriptor (OCI); usually empty.
  std::map<std::string, std::string> Annotations;

  friend bool operator==(const BlobInfo&, const BlobInfo&) = default;
};

// Facts that a manifest update may need; they request no change.
struct ManifestUpdateInformation {
  // The destination being written (not owned); a conversion may store
  // extra blobs there.
  ImageDestination* Destination = nullptr;
  // The layer descriptors as stored in the destination.
  std::vector<BlobInfo> LayerInfos;
  // The digests of the uncompressed layers, in layer order; filled only
  // when UpdatedImageNeedsLayerDiffIDs said so.
  std::vector<base::digest::Digest> LayerDiffIDs;
};

// What Image::UpdatedImage is to change; an empty field changes nothing.
struct ManifestUpdateOptions {
  // The new layer descriptors, one per layer in the image's order.
  std::optional<std::vector<BlobInfo>> LayerInfos;
  // The registry reference to write into manifests that carry one.
  docker::reference::NamedPtr EmbeddedDockerReference;
  // The manifest media type to convert to; empty keeps the type.
  std::string ManifestMIMEType;
  ManifestUpdateInformation InformationOnly;
};

// What Image::Inspect reports.
struct ImageInspectInfo {
  std::string Tag;
  base::Time Created;
  std::string DockerVersion;
  std::map<std::string, std::string> Labels;
  std::string Architecture;
  std::string Os;
  // Layer digests, base layer first.
  std::vector<base::digest::Digest> Layers;
};

// A progress report of a blob copy.
struct ProgressProperties {
  BlobInfo Artifact;    // the blob being copied
  uint64_t Offset = 0;  // bytes of it copied so far
};

// A manifest's bytes and media type; the type is empty when the source
// cannot tell it.
struct ManifestBlob {
  std::string bytes;
  std::string mime_type;
};

// A blob's byte stream, owned by the caller, who closes it, and its size
// (-1 when the source cannot tell).
struct BlobStream {
  std::unique_ptr<base::io::ReadCloser> stream;
  int64_t size = -1;
};

// The answer of ImageDestination::HasBlob.
struct BlobPresence {
  bool present = false;
  int64_t size = -1;  // -1 when not present
};

// The detail by which callers recognise a destination's refusal of a
// manifest type, upon which the copy pipeline tries another type. The
// error's message is exactly Err's message.
struct ManifestTypeRejectedError {
  base::Error Err;
};
// The error a destination returns when it refuses a manifest's type; its
// message and its innermost cause are those of `err`.
base::Error NewManifestTypeRejectedError(base::Error err);
// The detail, when `e` (or an error it was wrapped in) is such a refusal.
const ManifestTypeRejectedError* AsManifestTypeRejected(const base::Error& e);

// ---- interfaces ----

// One transport: a process-wide object, registered by name
// (image/transports) and never destroyed.
class ImageTransport {
 public:
  ImageTransport() = default;
  ImageTransport(const ImageTransport&) = delete;
  ImageTransport& operator=(const ImageTransport&) = delete;
  virtual ~ImageTransport() = default;

  // The transport's name (no ":"), the prefix of transport-qualified names.
  virtual std::string Name() const = 0;
  // A reference for the text that follows "name:".
  virtual base::Result<std::unique_ptr<ImageReference>> ParseReference(
      std::string_view reference) const = 0;
  // Ok when `scope` is a valid scope for this transport in the signature
  // policy file, else an error saying why. Never given the empty scope.
  virtual base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const = 0;
};

// A parsed reference within one transport: an immutable value that owns
// nothing opened. Clone() copies it.
class ImageReference {
 public:
  ImageReference() = default;
  ImageReference(const ImageReference&) = delete;
  ImageReference& operator=(const ImageReference&) = delete;
  virtual ~ImageReference() = default;

  virtual std::unique_ptr<ImageReference> Clone() const = 0;

  // The transport, which outlives every reference.
  virtual const ImageTransport& Transport() const = 0;
  // The reference's text without the transport prefix; the transport's
  // ParseReference of it gives an equivalent reference.
  virtual std::string StringWithinTransport() const = 0;
  // The registry-style name the image is known under in this transport, or
  // null when the transport has none (directories, OCI layouts).
  virtual docker::reference::NamedPtr DockerReference() const = 0;
  // The most specific policy scope naming exactly this image.
  virtual std::string PolicyConfigurationIdentity() const = 0;
  // The wider scopes containing the image, most specific first; never the
  // transport-wide default scope.
  virtual std::vector<std::string> PolicyConfigurationNamespaces() const = 0;

  // Opens the image and parses its manifest.
  virtual base::Result<std::unique_ptr<Image>> NewImage(const SystemContext* ctx) const = 0;
  virtual base::Result<std::unique_ptr<ImageSource>> NewImageSource(
      const SystemContext* ctx) const = 0;
  virtual base::Result<std::unique_ptr<ImageDestination>> NewImageDestination(
      const SystemContext* ctx) const = 0;
  // Removes the image from the transport's storage; a transport that
  // cannot refuses with an error naming itself.
  virtual base::Result<> DeleteImage(const SystemContext* ctx) const = 0;
};

// An opened image for reading.
class ImageSource {
 public:
  ImageSource() = default;
  ImageSource(const ImageSource&) = delete;
  ImageSource& operator=(const ImageSource&) = delete;
  virtual ~ImageSource() = default;

  // The reference it was opened for; lives as long as the source.
  virtual const ImageReference& Reference() const = 0;
  virtual base::Result<> Close() = 0;
  // The manifest bytes and media type.
  virtual base::Result<ManifestBlob> GetManifest() = 0;
  // The manifest with `digest`, for a source whose manifest is a list; each
  // transport tells whether it can.
  virtual base::Result<ManifestBlob> GetTargetManifest(const base::digest::Digest& digest) = 0;
  // The blob with `info.Digest` (the other fields may help a transport).
  virtual base::Result<BlobStream> GetBlob(const BlobInfo& info) = 0;
  // The image's signatures in stored order; none gives an empty list.
  virtual base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) = 0;
};

// An opened place to write one image, complete only after Commit(). The
// order of use: any number of PutBlob, HasBlob and ReapplyBlob calls, then
// PutManifest, PutSignatures, Commit and Close. What becomes of blobs of a
// destination closed without Commit is told by each transport.
class ImageDestination {
 public:
  ImageDestination() = default;
  ImageDestination(const ImageDestination&) = delete;
  ImageDestination& operator=(const ImageDestination&) = delete;
  virtual ~ImageDestination() = default;

  // The reference it was opened for; lives as long as the destination.
  virtual const ImageReference& Reference() const = 0;
  virtual base::Result<> Close() = 0;
  // The manifest media types accepted, preferred first; empty means any.
  virtual std::vector<std::string> SupportedManifestMIMETypes() = 0;
  // Ok when signatures can be stored, else an error saying why not.
  virtual base::Result<> SupportsSignatures() = 0;
  // Whether uncompressed layer blobs are to be compressed before PutBlob.
  virtual bool ShouldCompressLayers() = 0;
  // Whether a layer that carries URLs may be left uncopied.
  virtual bool AcceptsForeignLayerURLs() = 0;
  // Whether the image's operating system must equal the running system's.
  virtual bool MustMatchRuntimeOS() = 0;
  // Reads `stream` to its end and stores it as one blob. `info.Digest` may
  // be empty and `info.Size` -1; a given size the stream does not match
  // fails. Returns the digest and size as stored.
  virtual base::Result<BlobInfo> PutBlob(base::io::Reader& stream, const BlobInfo& info) = 0;
  // Whether a blob with `info.Digest` is stored already, and its size. A
  // missing blob is {false, -1} and no error; an empty digest is an error.
  virtual base::Result<BlobPresence> HasBlob(const BlobInfo& info) = 0;
  // After HasBlob said yes: makes the stored blob part of this image and
  // returns the descriptor to record for it.
  virtual base::Result<BlobInfo> ReapplyBlob(const BlobInfo& info) = 0;
  // Stores the manifest; a refused manifest type is an error made by
  // NewManifestTypeRejectedError.
  virtual base::Result<> PutManifest(std::string_view manifest) = 0;
  // Stores the signatures in their order.
  virtual base::Result<> PutSignatures(const std::vector<std::string>& signatures) = 0;
  // Makes the written image complete and visible.
  virtual base::Result<> Commit() = 0;
};

// An image whose manifest and signatures are read, once, but not parsed.
class UnparsedImage {
 public:
  UnparsedImage() = default;
  UnparsedImage(const UnparsedImage&) = delete;
  UnparsedImage& operator=(const UnparsedImage&) = delete;
  virtual ~UnparsedImage() = default;

  virtual const ImageReference& Reference() const = 0;
  virtual base::Result<> Close() = 0;
  virtual base::Result<ManifestBlob> Manifest() = 0;
  virtual base::Result<std::vector<std::string>> Signatures(const base::Context& ctx) = 0;
};

// A parsed image.
class Image : public UnparsedImage {
 public:
  // The configuration blob's descriptor; an empty digest when the
  // manifest has none (schema 1).
  virtual BlobInfo ConfigInfo() = 0;
  // The configuration blob's bytes; empty, and no error, for schema 1.
  virtual base::Result<std::string> ConfigBlob() = 0;
  // The configuration as the OCI image configuration record.
  virtual base::Result<OCIImage> OCIConfig() = 0;
  // Every layer blob, base layer first.
  virtual std::vector<BlobInfo> LayerInfos() = 0;
  // Whether the manifest carries a registry reference of its own that
  // differs from `name`.
  virtual bool EmbeddedDockerReferenceConflicts(const docker::reference::Named& name) = 0;
  virtual base::Result<ImageInspectInfo> Inspect() = 0;
  // Whether the manifest is a manifest list.
  virtual bool IsMultiImage() = 0;
  // The image's size in bytes, or -1 when it cannot be told.
  virtual base::Result<int64_t> Size() = 0;
  // Whether UpdatedImage(options) needs options.InformationOnly.LayerDiffIDs.
  virtual bool UpdatedImageNeedsLayerDiffIDs(const ManifestUpdateOptions& options) = 0;
  // A new image, kept in memory, whose manifest carries the requested
  // changes; this image is not changed. The result may read through this
  // image's source, so it must not outlive this image.
  virtual base::Result<std::unique_ptr<Image>> UpdatedImage(
      const ManifestUpdateOptions& options) = 0;
};

}  // namespace image::types
