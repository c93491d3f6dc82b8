/*
 * Copies an image's layers one after another and records the resulting blob infos, and DiffIDs
 * where needed, in manifestUpdates. For each layer copyLayer either reuses a blob the destination
 * already has or streams it from the source. When a DiffID must be computed, copyLayerFromStream
 * also feeds the original bytes through a pipe to a separate task, whose result comes back in a
 * DiffIDQueue. The pipe has to be closed before anyone waits for that task, because the task reads
 * until the end of the stream.
 */
#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/copy/internal/copier.h"
#include "storage/pkg/promise/promise.h"

namespace image::copy::internal {

using base::Error;
using base::Result;
using types::BlobInfo;

// Position counts: the same digests in another order differ. Sizes and URLs are not compared.
bool layerDigestsDiffer(const std::vector<BlobInfo>& a, const std::vector<BlobInfo>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Digest != b[i].Digest) return true;
  }
  return false;
}

// Waiting on the future first guarantees that the task has finished writing the slot before it is
// read here. Call it once: the future is used up and the result is moved out.
diffIDResult DiffIDQueue::Take() {
  (void)task_.get();
  return std::move(*result_);
}

Result<> imageCopier::copyLayers() {
  std::vector<BlobInfo> srcInfos = src->LayerInfos();
  std::vector<BlobInfo> destInfos;
  std::vector<base::digest::Digest> diffIDs;
  destInfos.reserve(srcInfos.size());
  for (const BlobInfo& srcLayer : srcInfos) {
    copiedLayer copied;
    if (dest->AcceptsForeignLayerURLs() && !srcLayer.URLs.empty()) {
      // The destination's readers fetch a foreign layer from its URLs.
      if (diffIDsAreNeeded) return Error::New("getting DiffID for foreign layers is unimplemented");
      copied.info = srcLayer;
      Report(*reportWriter,
             fmt::format("Skipping foreign layer {} copy to {}\n",
                         base::Quote(srcLayer.Digest.String()), dest->Reference().Transport().Name()));
    } else {
      copied = TRY(copyLayer(srcLayer));
    }
    destInfos.push_back(std::move(copied.info));
    // Pushed for every layer, even when empty, so that index i names the same layer in both lists.
    diffIDs.push_back(std::move(copied.diffID));
  }
  // Copied, not moved, because destInfos is still compared and perhaps moved below.
  manifestUpdates.InformationOnly.LayerInfos = destInfos;
  if (diffIDsAreNeeded) manifestUpdates.InformationOnly.LayerDiffIDs = std::move(diffIDs);
  // Requested only when a digest changed, so a copy that altered no layer asks for no new layer
  // list.
  if (layerDigestsDiffer(srcInfos, destInfos)) manifestUpdates.LayerInfos = std::move(destInfos);
  return base::Ok();
}

Result<imageCopier::copiedLayer> imageCopier::copyLayer(const BlobInfo& srcInfo) {
  const std::string& digest = srcInfo.Digest.String();
  types::BlobPresence has =
      TRY_WRAP(dest->HasBlob(srcInfo), "Error checking for blob {} at destination", digest);
  auto cached = cachedDiffIDs.find(srcInfo.Digest);
  // An empty digest in the cache counts as not known.
  const bool haveDiffID = cached != cachedDiffIDs.end() && !cached->second.empty();
  const bool diffIDIsNeeded = diffIDsAreNeeded && !haveDiffID;
  base::digest::Digest knownDiffID = haveDiffID ? cached->second : base::digest::Digest();

  // A blob that is already present is still fetched when its DiffID is missing, since that can
  // only be computed from the content.
  if (has.present && !diffIDIsNeeded) {
    // A size of -1 means the source does not know it, so there is nothing to compare.
    if (srcInfo.Size != -1 && srcInfo.Size != has.size) {
      return Error::Format("Error: blob {} is already present, but with size {} instead of {}",
                           digest, has.size, srcInfo.Size);
    }
    BlobInfo info = srcInfo;
    info.Size = has.size;
    BlobInfo reapplied =
        TRY_WRAP(dest->ReapplyBlob(info), "Error reapplying blob {} at destination", digest);
    Report(*reportWriter, fmt::format("Skipping fetch of repeat blob {}\n", digest));
    return copiedLayer{std::move(reapplied), knownDiffID};
  }

  Report(*reportWriter, fmt::format("Copying blob {}\n", digest));
  types::BlobStream blob = TRY_WRAP(rawSource->GetBlob(srcInfo), "Error reading blob {}", digest);
  auto close_stream = base::ScopeGuard([&] { (void)blob.stream->Close(); });
  // The size comes from the opened stream, not from srcInfo, whose size may be unknown.
  streamedLayer streamed = TRY(copyLayerFromStream(
      *blob.stream, BlobInfo{.Digest = srcInfo.Digest, .Size = blob.size}, diffIDIsNeeded));
  if (diffIDIsNeeded) {
    // The pipe was closed when copyLayerFromStream returned, so the task can reach its end and
    // this wait finishes.
    diffIDResult result = streamed.diffIDQueue->Take();
    if (result.err) return result.err->Wrap("Error computing layer DiffID");
    base::log::Debugf("Computed DiffID {} for layer {}", result.digest.String(), digest);
    // Remembered so that a later layer with the same digest can take the reuse path above.
    cachedDiffIDs[srcInfo.Digest] = result.digest;
    knownDiffID = result.digest;
  }
  return copiedLayer{std::move(streamed.info), knownDiffID};
}

Result<imageCopier::streamedLayer> imageCopier::copyLayerFromStream(base::io::Reader& stream,
                                                                    const BlobInfo& srcInfo,
                                                                    bool diffIDIsNeeded) {
  // Stands as the pipe's closing error only if the copy below is left by an
  // exception; replaced by its outcome otherwise.
  Result<BlobInfo> result = Error::New("Internal error: unexpected panic in copyLayer");
  std::unique_ptr<base::io::PipeWriter> pipeWriter;
  std::unique_ptr<DiffIDQueue> queue;
  OriginalLayerCopyWriterFunc recorder;
  if (diffIDIsNeeded) {
    auto [reader, writer] = base::io::NewPipe();
    pipeWriter = std::move(writer);
    // The reader is shared because both this function object and the task hold it; the task may
    // still be reading when one of them lets go.
    recorder = [&, reader = std::shared_ptr<base::io::PipeReader>(std::move(reader))](
                   pkg::compression::DecompressorFunc decompressor) -> base::io::Writer* {
      // Filled with an error beforehand, so a task that ends without storing a result is reported
      // as failed.
      auto slot = std::make_shared<diffIDResult>(diffIDResult{
          .err = Error::New("Internal error: the DiffID task ended unexpectedly")});
      std::future<Result<>> task = storage::pkg::promise::Start([reader, decompressor, slot] {
        Result<base::digest::Digest> d = computeDiffID(*reader, decompressor);
        // Closed before the result is delivered, so that a copy still
        // writing into the pipe fails rather than waits.
        (void)reader->Close();
        *slot = d ? diffIDResult{.digest = *d} : diffIDResult{.err = d.error()};
        return base::Ok();
      });
      queue = std::make_unique<DiffIDQueue>(std::move(task), slot);
      return pipeWriter.get();
    };
  }
  // Declared after `queue`, so the pipe is closed before the queue's
  // destructor waits for the task.
  auto close_pipe = base::ScopeGuard([&] {
    if (!pipeWriter) return;
    // A plain close means end of data to the task. After a failed copy the error is passed on
    // instead, so that a truncated layer is not digested as if it were whole.
    if (result) {
      (void)pipeWriter->Close();
    } else {
      pipeWriter->CloseWithError(result.error());
    }
  });
  result = copyBlobFromStream(stream, srcInfo, recorder, canModifyManifest);
  if (!result) return result.error();
  return streamedLayer{*result, std::move(queue)};
}

Result<base::digest::Digest> computeDiffID(base::io::Reader& stream,
                                           pkg::compression::DecompressorFunc decompressor) {
  // A DiffID is the digest of the uncompressed layer, so without a decompressor the stream is
  // digested as it is.
  if (decompressor == nullptr) return base::digest::FromReader(stream);
  std::unique_ptr<base::io::ReadCloser> plain = TRY(decompressor(stream));
  Result<base::digest::Digest> d = base::digest::FromReader(*plain);
  (void)plain->Close();
  return d;
}

}  // namespace image::copy::internal
