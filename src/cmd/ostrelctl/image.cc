/*
 * Holds the `image` commands and `runtimeversion`. Actions obtain an ImageService or
 * RuntimeService client through WithClient and call one of the public functions, which send a
 * single request and hand back the reply. Unlike Version, which appends finished text, the image
 * functions return the raw response, and the actions decide what to print. Pull and remove print
 * nothing on success.
 */
#include <fmt/format.h>

#include "cmd/ostrelctl/commands.h"
#include "cmd/ostrelctl/connection.h"

namespace cmd::ostrelctl {
namespace {

using runtime::ImageService;
using runtime::RuntimeService;

// The CRI API version `runtimeversion` announces.
constexpr char kCriVersion[] = "v1alpha1";

// Leaves the size to the callers, which treat zero differently: ListAction omits it and
// StatusAction prints "Size: 0".
void AppendImage(std::string& out, const runtime::Image& image) {
  out += fmt::format("ID: {}\n", image.id());
  for (const std::string& t : image.repo_tags()) out += fmt::format("Tag: {}\n", t);
  for (const std::string& d : image.repo_digests()) out += fmt::format("Digest: {}\n", d);
}

base::Result<> PullAction(const cli::Context& ctx) {
  return WithClient<ImageService>(ctx, [&](ImageClient& client) -> base::Result<> {
    // The image is the first plain argument. With none given an empty name is sent, and the daemon
    // decides what to do with it. The reply is dropped.
    TRY_WRAP(PullImage(client, ctx.Arg(0)), "pulling image failed");
    return base::Ok();
  });
}

base::Result<> ListAction(const cli::Context& ctx) {
  return WithClient<ImageService>(ctx, [&](ImageClient& client) -> base::Result<> {
    runtime::ListImagesResponse r =
        TRY_WRAP(ListImages(client, ctx.Arg(0)), "listing images failed");
    bool quiet = ctx.Bool("quiet");
    std::string out;
    for (const runtime::Image& image : r.images()) {
      if (quiet) {
        out += image.id() + "\n";
        continue;
      }
      AppendImage(out, image);
      // Zero is taken as "not reported" and gets no line. No blank line separates the images, so
      // each block is told apart by its "ID:" line.
      if (image.size() != 0) out += fmt::format("Size: {}\n", image.size());
    }
    return PrintOut(out);
  });
}

base::Result<> StatusAction(const cli::Context& ctx) {
  return WithClient<ImageService>(ctx, [&](ImageClient& client) -> base::Result<> {
    runtime::ImageStatusResponse r =
        TRY_WRAP(ImageStatus(client, ctx.String("id")), "image status request failed");
    // The daemon reports an unknown image with a successful reply that has no image in it, so
    // absence has to be turned into an error here.
    if (!r.has_image()) return base::Error::New("no such image present");
    std::string out;
    AppendImage(out, r.image());
    out += fmt::format("Size: {}\n", r.image().size());
    return PrintOut(out);
  });
}

base::Result<> RemoveAction(const cli::Context& ctx) {
  return WithClient<ImageService>(ctx, [&](ImageClient& client) -> base::Result<> {
    TRY_WRAP(RemoveImage(client, ctx.String("id")), "removing the image failed");
    return base::Ok();
  });
}

base::Result<> VersionAction(const cli::Context& ctx) {
  return WithClient<RuntimeService>(ctx, [&](RuntimeClient& client) -> base::Result<> {
    std::string out;
    // The version sent is the one this client announces; the text printed comes from the daemon's
    // reply.
    TRY_WRAP(Version(client, kCriVersion, &out), "Getting the runtime version failed");
    return PrintOut(out);
  });
}

// Wraps the name in the message the requests expect. Assigning the result marks the field as
// present even for an empty name.
runtime::ImageSpec Spec(const std::string& image) {
  runtime::ImageSpec spec;
  spec.set_image(image);
  return spec;
}

}  // namespace

base::Result<runtime::PullImageResponse> PullImage(ImageClient& client, const std::string& image) {
  runtime::PullImageRequest req;
  *req.mutable_image() = Spec(image);
  runtime::PullImageResponse r;
  grpc::ClientContext call;
  TRY(Check(client.PullImage(&call, req, &r)));
  return r;
}

// The filter and its image are present even when `image` is empty, so listing everything and
// listing one image differ only in the name.
base::Result<runtime::ListImagesResponse> ListImages(ImageClient& client,
                                                     const std::string& image) {
  runtime::ListImagesRequest req;
  *req.mutable_filter()->mutable_image() = Spec(image);
  runtime::ListImagesResponse r;
  grpc::ClientContext call;
  TRY(Check(client.ListImages(&call, req, &r)));
  return r;
}

// Lets an empty name through to the daemon, unlike RemoveImage.
base::Result<runtime::ImageStatusResponse> ImageStatus(ImageClient& client,
                                                       const std::string& image) {
  runtime::ImageStatusRequest req;
  *req.mutable_image() = Spec(image);
  runtime::ImageStatusResponse r;
  grpc::ClientContext call;
  TRY(Check(client.ImageStatus(&call, req, &r)));
  return r;
}

base::Result<runtime::RemoveImageResponse> RemoveImage(ImageClient& client,
                                                       const std::string& image) {
  // A removal with no name is refused here, before anything is sent.
  if (image.empty()) return base::Error::From(ErrEmptyID);
  runtime::RemoveImageRequest req;
  *req.mutable_image() = Spec(image);
  runtime::RemoveImageResponse r;
  grpc::ClientContext call;
  TRY(Check(client.RemoveImage(&call, req, &r)));
  return r;
}

// Appends one line with all four fields; empty ones still show their label.
base::Result<> Version(RuntimeClient& client, const std::string& version, std::string* out) {
  runtime::VersionRequest req;
  req.set_version(version);
  runtime::VersionResponse r;
  grpc::ClientContext call;
  TRY(Check(client.Version(&call, req, &r)));
  *out += fmt::format(
      "VersionResponse: Version: {}, RuntimeName: {}, RuntimeVersion: {}, RuntimeApiVersion: {}\n",
      r.version(), r.runtime_name(), r.runtime_version(), r.runtime_api_version());
  return base::Ok();
}

// `pull` and `list` take the image as a plain argument, while `status` and `remove` take it
// through --id. An empty --id fails locally for `remove` alone.
cli::Command imageCommand() {
  return cli::Command{.name = "image",
                      .subcommands = {
                          {.name = "pull", .usage = "pull an image", .action = PullAction},
                          {.name = "list",
                           .usage = "list images",
                           .flags = {{.name = "quiet",
                                      .kind = cli::FlagKind::kBool,
                                      .usage = "list only image IDs"}},
                           .action = ListAction},
                          {.name = "status",
                           .usage = "return the status of an image",
                           .flags = {{.name = "id", .usage = "id of the image"}},
                           .action = StatusAction},
                          {.name = "remove",
                           .usage = "remove an image",
                           .flags = {{.name = "id", .usage = "id of the image"}},
                           .action = RemoveAction},
                      }};
}

// A top-level command without options or subcommands of its own.
cli::Command runtimeVersionCommand() {
  return cli::Command{.name = "runtimeversion",
                      .usage = "get runtime version information",
                      .action = VersionAction};
}

}  // namespace cmd::ostrelctl
