#pragma once

// In-memory image sources and destinations for tests of code that reads or
// writes images through the library's interfaces (the image model, file
// and store transports, the copy pipeline), without any transport.
//
//   auto src = std::make_unique<testing_support::FakeImageSource>(named);
//   src->SetManifest(manifest, image::manifest::Schema2ManifestType);
//   src->AddBlob(config);                  // found again by its SHA-256
//   testing_support::FakeImageSource* fake = src.get();
//   auto img = image::image::FromSource(src);
//   ... fake->manifest_reads() ...
//
// Both answer Reference() with a reference of the transport "fake" whose
// text is the registry name given (or "source"/"destination" without one)
// and whose DockerReference() is that name. Used from one thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "image/docker/reference/reference.h"
#include "image/types/types.h"

namespace testing_support {

class FakeImageSource final : public image::types::ImageSource {
 public:
  explicit FakeImageSource(image::docker::reference::NamedPtr docker_reference = nullptr);
  ~FakeImageSource() override;

  // What GetManifest returns.
  void SetManifest(std::string bytes, std::string_view mime_type);
  // A manifest GetTargetManifest returns for `digest`; by default under the
  // SHA-256 of its bytes. Returns the digest.
  base::digest::Digest AddTargetManifest(std::string bytes, std::string_view mime_type);
  void AddTargetManifest(const base::digest::Digest& digest, std::string bytes,
                         std::string_view mime_type);
  // A blob GetBlob returns for `digest`; by default under the SHA-256 of its
  // bytes. Returns the digest.
  base::digest::Digest AddBlob(std::string bytes);
  void AddBlob(const base::digest::Digest& digest, std::string bytes);
  void SetSignatures(std::vector<std::string> signatures) { signatures_ = std::move(signatures); }

  // Makes the operation fail with `e` until cleared with std::nullopt.
  void FailManifest(std::optional<base::Error> e) { manifest_error_ = std::move(e); }
  void FailBlobs(std::optional<base::Error> e) { blob_error_ = std::move(e); }
  void FailSignatures(std::optional<base::Error> e) { signatures_error_ = std::move(e); }

  const image::types::ImageReference& Reference() const override { return *ref_; }
  // Fails with "source closed twice" when called again; every other
  // operation fails with "source is closed" after it.
  base::Result<> Close() override;
  base::Result<image::types::ManifestBlob> GetManifest() override;
  // An unknown digest fails with "manifest DIGEST not known".
  base::Result<image::types::ManifestBlob> GetTargetManifest(
      const base::digest::Digest& digest) override;
  // A stream over the blob with `info.Digest`, with its size; an unknown
  // digest fails with "blob DIGEST not known".
  base::Result<image::types::BlobStream> GetBlob(const image::types::BlobInfo& info) override;
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override;

  // How often each operation was called (failed calls included).
  int manifest_reads() const { return manifest_reads_; }
  int target_manifest_reads() const { return target_manifest_reads_; }
  int signature_reads() const { return signature_reads_; }
  // The BlobInfo of every GetBlob call, in order.
  const std::vector<image::types::BlobInfo>& blob_requests() const { return blob_requests_; }
  bool closed() const { return closed_; }
  // Streams handed out by GetBlob and not yet closed.
  int open_streams() const { return *open_streams_; }

 private:
  struct Manifest {
    std::string bytes;
    std::string mime_type;
  };
  base::Result<> CheckOpen() const;

  std::unique_ptr<image::types::ImageReference> ref_;
  Manifest manifest_;
  std::map<base::digest::Digest, Manifest> targets_;
  std::map<base::digest::Digest, std::string> blobs_;
  std::vector<std::string> signatures_;
  std::optional<base::Error> manifest_error_, blob_error_, signatures_error_;
  int manifest_reads_ = 0, target_manifest_reads_ = 0, signature_reads_ = 0;
  std::vector<image::types::BlobInfo> blob_requests_;
  std::shared_ptr<int> open_streams_ = std::make_shared<int>(0);
  bool closed_ = false;
};

// A destination that keeps every blob, the manifest and the signatures in
// memory and records each call.
class RecordingImageDestination final : public image::types::ImageDestination {
 public:
  explicit RecordingImageDestination(
      image::docker::reference::NamedPtr docker_reference = nullptr);
  ~RecordingImageDestination() override;

  // What SupportedManifestMIMETypes returns (empty by default: any).
  void SetSupportedManifestMIMETypes(std::vector<std::string> types) {
    supported_types_ = std::move(types);
  }
  // Makes PutBlob fail with `e` until cleared.
  void FailPutBlob(std::optional<base::Error> e) { put_blob_error_ = std::move(e); }
  // Makes PutBlob report `d` as the stored digest instead of the real one.
  void ReportDigest(std::optional<base::digest::Digest> d) { reported_digest_ = std::move(d); }
  // Makes PutBlob stop after reading at most `n` bytes and report success:
  // the given digest and size when the info has a digest, else those of the
  // bytes read. Only the bytes read are stored.
  void StopPutBlobAfter(std::optional<size_t> n) { stop_after_ = n; }
  // Makes PutBlob read to the end but ignore a read error there, as a
  // destination that swallows a failed digest check would.
  void IgnoreReadErrors(bool on) { ignore_read_errors_ = on; }
  // A blob the destination holds already.
  void AddBlob(const base::digest::Digest& digest, std::string bytes) {
    blobs_[digest] = std::move(bytes);
  }
  // Answers of the capability queries (defaults: true, true, false, false).
  void SetShouldCompressLayers(bool v) { should_compress_ = v; }
  void SetAcceptsForeignLayerURLs(bool v) { accepts_foreign_ = v; }
  void SetMustMatchRuntimeOS(bool v) { must_match_os_ = v; }
  void FailSupportsSignatures(std::optional<base::Error> e) { supports_signatures_error_ = std::move(e); }
  // Called by PutManifest first; an error refuses the manifest (make a type
  // refusal with image::types::NewManifestTypeRejectedError).
  void SetPutManifestCheck(std::function<base::Result<>(std::string_view manifest)> check) {
    put_manifest_check_ = std::move(check);
  }
  void FailPutSignatures(std::optional<base::Error> e) { put_signatures_error_ = std::move(e); }
  void FailCommit(std::optional<base::Error> e) { commit_error_ = std::move(e); }
  // Close still marks the destination closed, then fails with `e`.
  void FailClose(std::optional<base::Error> e) { close_error_ = std::move(e); }

  const image::types::ImageReference& Reference() const override { return *ref_; }
  base::Result<> Close() override;
  std::vector<std::string> SupportedManifestMIMETypes() override { return supported_types_; }
  base::Result<> SupportsSignatures() override;
  bool ShouldCompressLayers() override { return should_compress_; }
  bool AcceptsForeignLayerURLs() override { return accepts_foreign_; }
  bool MustMatchRuntimeOS() override { return must_match_os_; }
  // Reads the whole stream and stores it under its SHA-256 digest; a given
  // size other than the stream's fails with "blob size mismatch". Returns
  // that digest (or the ReportDigest one) and the size.
  base::Result<image::types::BlobInfo> PutBlob(base::io::Reader& stream,
                                               const image::types::BlobInfo& info) override;
  base::Result<image::types::BlobPresence> HasBlob(const image::types::BlobInfo& info) override;
  base::Result<image::types::BlobInfo> ReapplyBlob(const image::types::BlobInfo& info) override;
  base::Result<> PutManifest(std::string_view manifest) override;
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override;
  base::Result<> Commit() override;

  // The BlobInfo of every PutBlob call as given, in order.
  const std::vector<image::types::BlobInfo>& put_blob_calls() const { return put_blob_calls_; }
  // Stored blobs by digest.
  const std::map<base::digest::Digest, std::string>& blobs() const { return blobs_; }
  const std::optional<std::string>& manifest() const { return manifest_; }
  // Every manifest PutManifest was given, refused ones included.
  const std::vector<std::string>& put_manifest_calls() const { return put_manifest_calls_; }
  const std::vector<std::string>& signatures() const { return signatures_; }
  int put_signatures_calls() const { return put_signatures_calls_; }
  bool committed() const { return committed_; }
  bool closed() const { return closed_; }

 private:
  std::unique_ptr<image::types::ImageReference> ref_;
  std::vector<std::string> supported_types_;
  std::optional<base::Error> put_blob_error_, supports_signatures_error_, put_signatures_error_,
      commit_error_, close_error_;
  std::optional<base::digest::Digest> reported_digest_;
  std::optional<size_t> stop_after_;
  bool ignore_read_errors_ = false;
  bool should_compress_ = true, accepts_foreign_ = false, must_match_os_ = false;
  std::function<base::Result<>(std::string_view)> put_manifest_check_;
  std::vector<std::string> put_manifest_calls_;
  int put_signatures_calls_ = 0;
  std::vector<image::types::BlobInfo> put_blob_calls_;
  std::map<base::digest::Digest, std::string> blobs_;
  std::optional<std::string> manifest_;
  std::vector<std::string> signatures_;
  bool committed_ = false;
  bool closed_ = false;
};

}  // namespace testing_support
