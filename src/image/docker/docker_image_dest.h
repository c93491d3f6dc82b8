#pragma once

// The registry image destination: blobs uploaded with the blob-upload
// protocol of the Docker Registry HTTP API v2, the manifest put under the
// reference's tag or digest, signatures written to lookaside storage or
// through the registry signature extension.
//
// Everything is stored the moment it is put; Commit and Close do nothing,
// so a copy that fails half-way leaves what it uploaded on the registry.
// Every request runs under a context that never cancels.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "image/docker/docker_client.h"
#include "image/docker/docker_transport.h"
#include "image/types/types.h"

namespace image::docker {

// What a RandomSource did: the bytes it wrote at the front of the buffer,
// and, when it stopped short, why (none: it ran dry).
struct RandomRead {
  size_t n = 0;
  std::optional<base::Error> err;
};
// Fills a buffer with random bytes.
using RandomSource = std::function<RandomRead(std::span<unsigned char>)>;
// The system's cryptographic random source (getrandom), the default
// source of signature names.
RandomRead SystemRandom(std::span<unsigned char> buf);

// Counts the bytes written to it.
class sizeCounter final : public base::io::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    size += static_cast<int64_t>(data.size());
    return data.size();
  }
  int64_t size = 0;
};

class dockerImageDestination final : public types::ImageDestination {
 public:
  // A destination of `ref`; its client is made with the writing lookaside
  // location and the actions "pull,push".
  static base::Result<std::unique_ptr<dockerImageDestination>> newImageDestination(
      const types::SystemContext* sys, const dockerReference& ref);

  const types::ImageReference& Reference() const override { return *ref_; }
  base::Result<> Close() override { return base::Ok(); }
  // OCI, schema 2, signed schema 1, schema 1.
  std::vector<std::string> SupportedManifestMIMETypes() override;
  // Pings; ok with lookaside storage or the signature extension, else
  // "X-Registry-Supports-Signatures extension not supported, and lookaside
  // is not configured".
  base::Result<> SupportsSignatures() override;
  bool ShouldCompressLayers() override { return true; }
  bool AcceptsForeignLayerURLs() override { return true; }
  bool MustMatchRuntimeOS() override { return false; }

  // HEAD of the blob: 200 is present with "Content-Length" as its size,
  // 404 absent; 401 fails with "not authorized to read from destination
  // repository %s", others with "failed to read from destination
  // repository %s: %v" (the status's reason phrase).
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override;
  // Uploads `stream` unless the registry has `info.Digest` already (then
  // the stream is not read): POST, PATCH with the data, PUT with
  // "digest=" of what was sent. The upload fails, and is not completed on
  // the registry, when the PATCH is not accepted (status 202), or when the
  // bytes sent do not match the given digest or size. Returns the digest
  // and size sent.
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override;
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override { return info; }
  // PUTs the manifest under the tag or digest; the manifest's digest is
  // kept for PutSignatures even when the upload fails. A reply whose first
  // registry error is MANIFEST_INVALID or TAG_INVALID gives a
  // ManifestTypeRejectedError.
  base::Result<> PutManifest(std::string_view manifest) override;
  // Writes the signatures of the manifest last put: to lookaside storage
  // (replacing the whole stored set), or through the signature extension
  // (adding those not yet there, under random names). An empty list sends
  // nothing.
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override;
  base::Result<> Commit() override { return base::Ok(); }

  const dockerReference& ref() const { return *ref_; }
  dockerClient& client() { return *c_; }
  // The digest of the manifest last given to PutManifest; empty before.
  const base::digest::Digest& manifestDigest() const { return manifestDigest_; }
  // Replaces the source of signature names (tests).
  void SetRandomSourceForTesting(RandomSource random) { random_ = std::move(random); }

 private:
  dockerImageDestination(std::unique_ptr<dockerReference> ref, std::unique_ptr<dockerClient> c);

  base::Result<> putSignaturesToLookaside(const std::vector<std::string>& signatures);
  base::Result<> putSignaturesToExtension(const std::vector<std::string>& signatures);

  std::unique_ptr<dockerReference> ref_;
  std::unique_ptr<dockerClient> c_;
  base::digest::Digest manifestDigest_;
  RandomSource random_;
};

// Whether a registry error's first entry has the code MANIFEST_INVALID or
// TAG_INVALID: the registry refuses the manifest's type or form.
bool isManifestInvalidError(const base::Error& err);

}  // namespace image::docker
