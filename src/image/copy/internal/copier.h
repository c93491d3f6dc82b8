#pragma once

// The inner steps of one image copy, shared by the files of package copy
// and its tests: the copier state, the blob stream chain, the layer loop
// with its DiffID task, and the manifest type choice.

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "image/copy/copy.h"
#include "image/copy/internal/progress_bar.h"
#include "image/pkg/compression/compression.h"
#include "image/types/types.h"

namespace image::copy::internal {

// Given the decompressor detected for a layer stream (or null), returns the
// sink that must receive the whole source stream.
using OriginalLayerCopyWriterFunc =
    std::function<base::io::Writer*(pkg::compression::DecompressorFunc)>;

// What the DiffID task of one layer delivers.
struct diffIDResult {
  base::digest::Digest digest;  // empty on failure
  std::optional<base::Error> err;
};

// The receiving side of one layer's DiffID queue, which holds exactly one
// result. Destroying it waits for the task, which ends once its pipe is
// closed.
class DiffIDQueue {
 public:
  DiffIDQueue(std::future<base::Result<>> task, std::shared_ptr<diffIDResult> result)
      : task_(std::move(task)), result_(std::move(result)) {}
  // Waits for the task and takes its result.
  diffIDResult Take();

 private:
  std::future<base::Result<>> task_;
  std::shared_ptr<diffIDResult> result_;
};

// The state of one copy, used by the task that runs it.
struct imageCopier {
  std::map<base::digest::Digest, base::digest::Digest> cachedDiffIDs;
  types::ManifestUpdateOptions manifestUpdates;
  types::ImageDestination* dest = nullptr;
  types::Image* src = nullptr;
  types::ImageSource* rawSource = nullptr;
  bool diffIDsAreNeeded = false;
  bool canModifyManifest = false;
  base::io::Writer* reportWriter = nullptr;
  base::Duration progressInterval = 0;
  ProgressQueue* progress = nullptr;

  // Streams one blob through the digest check, compression detection, the
  // progress bar, the optional source-stream sink, on-the-fly compression
  // and progress reports into the destination; returns the stored info.
  base::Result<types::BlobInfo> copyBlobFromStream(
      base::io::Reader& stream, const types::BlobInfo& info,
      const OriginalLayerCopyWriterFunc& getOriginalLayerCopyWriter, bool canCompress);
  // Copies `img`'s configuration blob, if it has one, uncompressed.
  base::Result<> copyConfig(types::Image& img);

  // Copies every layer of src, base first, and records the stored infos
  // (and DiffIDs when needed) in manifestUpdates.
  base::Result<> copyLayers();
  struct copiedLayer {
    types::BlobInfo info;
    base::digest::Digest diffID;
  };
  base::Result<copiedLayer> copyLayer(const types::BlobInfo& srcInfo);
  struct streamedLayer {
    types::BlobInfo info;
    std::unique_ptr<DiffIDQueue> diffIDQueue;  // null unless the DiffID is needed
  };
  base::Result<streamedLayer> copyLayerFromStream(base::io::Reader& stream,
                                                  const types::BlobInfo& srcInfo,
                                                  bool diffIDIsNeeded);

  // Builds (converting when manifestUpdates asks for it), copies the
  // configuration, and writes the manifest; returns the bytes written.
  base::Result<std::string> copyUpdatedConfigAndManifest();
};

// Passes `source` through and checks at its end that it had `expectedDigest`.
class digestingReader final : public base::io::Reader {
 public:
  base::Result<size_t> Read(std::span<char> buf) override;
  bool validationFailed() const { return validationFailed_; }

 private:
  friend base::Result<std::unique_ptr<digestingReader>> newDigestingReader(
      base::io::Reader& source, const base::digest::Digest& expectedDigest);
  digestingReader(base::io::Reader& source, base::digest::Digest expected,
                  base::digest::Algorithm a)
      : source_(source), digester_(a), expectedDigest_(std::move(expected)) {}

  base::io::Reader& source_;
  base::digest::Digester digester_;
  base::digest::Digest expectedDigest_;
  bool validationFailed_ = false;
};

// Fails with "Invalid digest specification %s" for a malformed digest and
// "Invalid digest specification %s: unsupported digest algorithm %s" for
// one of an unavailable algorithm.
base::Result<std::unique_ptr<digestingReader>> newDigestingReader(
    base::io::Reader& source, const base::digest::Digest& expectedDigest);

// Passes `source` through and puts a report on `channel` whenever more
// than `interval` passed since the last one.
class progressReader final : public base::io::Reader {
 public:
  progressReader(base::io::Reader& source, ProgressQueue& channel, base::Duration interval,
                 types::BlobInfo artifact)
      : source_(source),
        channel_(channel),
        interval_(interval),
        artifact_(std::move(artifact)),
        lastTime_(std::chrono::steady_clock::now()) {}
  base::Result<size_t> Read(std::span<char> buf) override;

 private:
  base::io::Reader& source_;
  ProgressQueue& channel_;
  base::Duration interval_;
  types::BlobInfo artifact_;
  std::chrono::steady_clock::time_point lastTime_;
  uint64_t offset_ = 0;
};

// The SHA-256 digest of `stream`, decompressed first when `decompressor` is
// given.
base::Result<base::digest::Digest> computeDiffID(base::io::Reader& stream,
                                                 pkg::compression::DecompressorFunc decompressor);

// True when the lists differ in length or in a digest at some position.
bool layerDigestsDiffer(const std::vector<types::BlobInfo>& a,
                        const std::vector<types::BlobInfo>& b);

// A set of texts that keeps the order of first insertion.
class orderedSet {
 public:
  void append(const std::string& s) {
    if (included_.insert(s).second) list_.push_back(s);
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
  std::set<std::string> included_;
};

struct manifestConversion {
  std::string preferredType;
  std::vector<std::string> otherCandidates;
};

// Chooses the manifest type to write first and the others to try, and sets
// manifestUpdates.ManifestMIMEType when the first one is a conversion.
base::Result<manifestConversion> determineManifestConversion(
    types::ManifestUpdateOptions& manifestUpdates, types::Image& src,
    const std::vector<std::string>& destSupportedManifestMIMETypes, bool canModifyManifest);

// Asks for the destination's registry name in a manifest that embeds
// another one; refuses when that would invalidate signatures.
base::Result<> updateEmbeddedDockerReference(types::ManifestUpdateOptions& manifestUpdates,
                                             types::ImageDestination& dest, types::Image& src,
                                             bool canModifyManifest);

// Refuses a "windows" image for a destination that must match the running
// (Linux) system.
base::Result<> checkImageDestinationForCurrentRuntimeOS(types::Image& src,
                                                        types::ImageDestination& dest);

// Signs `manifest` for the destination's registry name with `keyIdentity`.
base::Result<std::string> createSignature(types::ImageDestination& dest,
                                          std::string_view manifest,
                                          std::string_view keyIdentity,
                                          base::io::Writer& reportWriter);

// Writes `text` to `w`, ignoring failures: report lines never fail a copy.
void Report(base::io::Writer& w, std::string_view text);

}  // namespace image::copy::internal
