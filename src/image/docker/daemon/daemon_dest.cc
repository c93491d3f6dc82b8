#include <future>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "image/docker/daemon/internal/daemon.h"
#include "image/docker/tarfile/dest.h"

namespace image::docker::daemon::internal {
namespace {

// Sends the tarball read from `reader` to the engine's image load and
// settles the load's outcome, which goes into `status`.
void imageLoadTask(const base::Context& ctx, Client client,
                        std::unique_ptr<base::io::PipeReader> reader,
                        std::promise<base::Result<>> status) {
  base::Result<> result = base::Ok();
  std::unique_ptr<base::io::ReadCloser> body;
  auto resp = client.ImageLoad(ctx, *reader, true);
  if (!resp.ok()) {
    result = resp.error().Wrap("Error saving image to docker engine");
  } else {
    body = std::move(resp->Body);
    // The engine answers a tarball it cannot load with status 200 and an
    // error message in the body.
    base::Result<> checked = base::Ok();
    if (resp->JSON) {
      checked = CheckJSONMessages(*body);
    } else if (auto drained = base::io::Drain(*body); !drained.ok()) {
      checked = drained.error();
    }
    if (!checked.ok()) result = checked.error().Wrap("Error saving image to docker engine");
  }
  if (body) (void)body->Close();
  // A writer blocked on the pipe, or writing later, gets the load's error.
  if (result.ok()) {
    (void)reader->Close();
  } else {
    reader->CloseWithError(result.error());
  }
  base::log::Debugf("docker-daemon: sending done, status {}",
                    result.ok() ? std::string("<nil>") : result.error().Message());
  status.set_value(std::move(result));
}

class daemonImageDestination final : public types::ImageDestination {
 public:
  daemonImageDestination(const daemonReference& ref, const Client& client,
                         std::unique_ptr<base::io::PipeReader> reader,
                         std::unique_ptr<base::io::PipeWriter> writer)
      : ref_(ref.Clone()),
        writer_(std::move(writer)),
        dest_(*writer_, *reference::AsNamedTagged(ref.DockerReference())) {
    std::promise<base::Result<>> status;
    statusChannel_ = status.get_future();
    task_ = std::thread(imageLoadTask, std::cref(ctx_), client, std::move(reader),
                        std::move(status));
  }

  // A destination dropped without Close aborts the load like Close does,
  // and waits for the task, which must not outlive the pipe and context.
  ~daemonImageDestination() override {
    (void)Close();
    if (task_.joinable()) task_.join();
  }

  const types::ImageReference& Reference() const override { return *ref_; }

  // Aborts the load unless Commit handed the stream over; never fails and
  // does not wait for the load task.
  base::Result<> Close() override {
    if (!committed_) {
      base::log::Debugf("docker-daemon: Closing tar stream to abort loading");
      writer_->CloseWithError(base::Error::New(
          "Aborting upload, daemonImageDestination closed without a previous .Commit()"));
    }
    ctx_.Cancel();
    return base::Ok();
  }

  std::vector<std::string> SupportedManifestMIMETypes() override {
    return dest_.SupportedManifestMIMETypes();
  }
  base::Result<> SupportsSignatures() override { return dest_.SupportsSignatures(); }
  bool ShouldCompressLayers() override { return dest_.ShouldCompressLayers(); }
  bool AcceptsForeignLayerURLs() override { return dest_.AcceptsForeignLayerURLs(); }
  // Images go into the engine of this host, to be run here.
  bool MustMatchRuntimeOS() override { return true; }
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    return dest_.PutBlob(stream, info);
  }
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    return dest_.HasBlob(info);
  }
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override {
    return dest_.ReapplyBlob(info);
  }
  base::Result<> PutManifest(std::string_view manifest) override {
    return dest_.PutManifest(manifest);
  }
  base::Result<> PutSignatures(const std::vector<std::string>& signatures) override {
    return dest_.PutSignatures(signatures);
  }

  // Ends the stream and waits for the engine's outcome of the load.
  base::Result<> Commit() override {
    base::log::Debugf("docker-daemon: Closing tar stream");
    TRY(dest_.Commit());
    TRY(writer_->Close());
    committed_ = true;
    base::log::Debugf("docker-daemon: Waiting for status");
    if (!statusChannel_.valid()) return base::Error::New("Internal error: Commit called twice");
    return statusChannel_.get();
  }

 private:
  std::unique_ptr<types::ImageReference> ref_;
  base::Context ctx_;  // the load task's; cancelled by Close
  std::unique_ptr<base::io::PipeWriter> writer_;
  tarfile::Destination dest_;
  std::future<base::Result<>> statusChannel_;
  bool committed_ = false;
  std::thread task_;  // last: started when everything it uses exists
};

}  // namespace

base::Result<std::unique_ptr<types::ImageDestination>> newImageDestination(
    const daemonReference& ref, const Client& client) {
  if (!reference::AsNamedTagged(ref.DockerReference())) {
    return base::Error::Format(
        "Invalid destination docker-daemon:{}: a destination must be a name:tag",
        ref.StringWithinTransport());
  }
  auto [reader, writer] = base::io::NewPipe();
  return std::unique_ptr<types::ImageDestination>(std::make_unique<daemonImageDestination>(
      ref, client, std::move(reader), std::move(writer)));
}

}  // namespace image::docker::daemon::internal
