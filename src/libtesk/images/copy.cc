/*
 * Moves whole images between a store and any other transport. PushImage parses the destination,
 * loads the signature policy, finds the stored image, imports its configuration and manifest as
 * CopyData and copies from the reference that CopyData builds. PullImage goes the other way: it
 * parses the source, works out the names to store under from the kind of transport, then runs one
 * copy for each name. Both hold a policy context that must outlive the copies and is destroyed on
 * every return.
 */
#include "libtesk/images/copy.h"

#include <cerrno>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/copy/copy.h"
#include "image/docker/archive/archive_transport.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "image/oci/archive/archive.h"
#include "image/oci/layout/layout.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "image/transports/transports.h"
#include "libtesk/images/copy_data.h"
#include "libtesk/images/lookup.h"
#include "libtesk/images/remove.h"

namespace libtesk::images {

namespace types = image::types;
using base::Quote;

namespace {

// Destroys a policy context on every way out.
struct DestroyOnReturn {
  image::signature::PolicyContext& pc;
  // A destructor has no way to report a failure, so the result is dropped.
  ~DestroyOnReturn() { (void)pc.Destroy(); }
};

}  // namespace

base::Result<> PushImage(const std::string& source, const std::string& destination,
                         const CopyOptions& options) {
  if (source.empty() || destination.empty()) {
    return base::Error::Errno(EINVAL).Wrap("source and destination image names must be specified");
  }
  // The destination is parsed before the policy and the store are touched, so a malformed one
  // costs nothing more.
  std::unique_ptr<types::ImageReference> dest =
      TRY_WRAP(image::transports::alltransports::ParseImageName(destination),
               "error getting destination imageReference for {}", Quote(destination));
  std::unique_ptr<image::signature::PolicyContext> pc =
      TRY_WRAP(common::GetPolicyContext(options.SignaturePolicyPath),
               "Could not get default policy context for signature policy path {}",
               Quote(options.SignaturePolicyPath));
  // The guard keeps a reference, so it must be declared after pc: locals are destroyed in reverse
  // order, and Destroy has to run while the context still exists.
  DestroyOnReturn destroy{*pc};
  storage::Image img = TRY_WRAP(FindImage(options.Store, source),
                                "error locating image {} for importing settings", Quote(source));
  types::SystemContext ctx;
  ctx.SignaturePolicyPath = options.SignaturePolicyPath;
  // No container is involved, hence the two empty strings. The lookup's img.ID is passed, not
  // source, which may be just a name or an ID prefix.
  CopyData data = TRY(ImportCopyDataFromImage(options.Store, &ctx, img.ID, "", ""));
  // The stored format is kept: schema 2 stays schema 2, anything else is
  // written as OCI (and schema 1 cannot be opened).
  std::string manifest_type = image::manifest::GuessMIMEType(data.Manifest);
  // An empty manifest_type is turned into OCI by MakeImageRef, and the empty last argument makes
  // it use the current time.
  std::unique_ptr<types::ImageReference> src =
      TRY_WRAP(data.MakeImageRef(manifest_type, options.Compression, img.Names, img.TopLayer, {}),
               "error copying layers and metadata");
  // The null stands for the source's registry settings; &options, seen as its
  // DockerRegistryOptions base, supplies the destination's.
  image::copy::Options copy_options = common::GetCopyOptions(
      options.ReportWriter, options.SignaturePolicyPath, nullptr, &options,
      static_cast<const common::SigningOptions&>(options));
  TRY_WRAP(image::copy::Image(*pc, *dest, *src, &copy_options),
           "Error copying image to the remote destination");
  return base::Ok();
}

base::Result<> PullImage(const std::string& name, bool, const CopyOptions& options) {
  types::SystemContext ctx;
  ctx.SignaturePolicyPath = options.SignaturePolicyPath;
  base::io::FdWriter stdout_writer(STDOUT_FILENO);
  base::io::Writer* report = options.Quiet ? nullptr : &stdout_writer;

  auto parsed = image::transports::alltransports::ParseImageName(name);
  if (!parsed.ok()) {
    const std::string with_default = "docker://" + name;
    parsed = image::transports::alltransports::ParseImageName(with_default);
    if (!parsed.ok()) {
      return parsed.error().Wrapf("error parsing image name {}", Quote(with_default));
    }
  }
  std::unique_ptr<types::ImageReference> src = std::move(*parsed);

  std::vector<std::string> names;
  // Images opened for untagged items stay open until the copies are done.
  std::vector<std::unique_ptr<types::Image>> opened;
  // Declared after opened, so it runs before the vector lets go of the images, on error returns as
  // well.
  base::ScopeGuard close_opened([&] {
    for (auto& img : opened) (void)img->Close();
  });
  const std::string transport = src->Transport().Name();
  if (transport == DockerArchiveTransportName()) {
    // The path the transport parsed, not a split of the name's text: a
    // destination name after the path has colons of its own.
    std::optional<std::string> path = image::docker::archive::ReferencePath(*src);
    image::docker::tarfile::Source tarball(path.value_or(""));
    auto items = tarball.LoadTarManifest();
    if (!items.ok()) {
      return items.error().Wrap("error retrieving manifest.json");
    }
    for (const auto& item : *items) {
      if (!item.RepoTags.empty()) {
        // Only the first tag counts: an item tagged a:1 and a:2 adds just a:1.
        names.push_back(item.RepoTags.front());
        continue;
      }
      std::unique_ptr<types::Image> img = TRY(src->NewImage(&ctx));
      // Handing the image to opened before its digest is checked lets the guard close it even if
      // Validate fails.
      types::Image& ref = *opened.emplace_back(std::move(img));
      base::digest::Digest digest = ref.ConfigInfo().Digest;
      TRY_WRAP(digest.Validate(), "error getting config info");
      // The "@" form names an image by ID in a store reference, so a digest sha256:ab12... gives
      // "@ab12...". Validate comes first because Hex needs a well-formed digest.
      names.push_back("@" + std::string(digest.Hex()));
    }
  } else if (transport == OCIArchiveTransportName()) {
    image::oci::layout::Descriptor desc =
        TRY_WRAP(image::oci::archive::LoadManifestDescriptor(*src), "error loading manifest for {}",
                 Quote(image::transports::ImageName(*src)));
    auto it = desc.Annotations.find(std::string(image::oci::layout::AnnotationRefName));
    if (it == desc.Annotations.end() || it->second.empty()) {
      return base::Error::New(
          "error, archive doesn't have a name annotation. Cannot store image with no name");
    }
    names.push_back(it->second);
  } else {
    names.push_back(name);
  }

  // The options' policy path takes effect here through ctx, which is why GetCopyOptions below gets
  // an empty one.
  std::shared_ptr<const image::signature::Policy> policy =
      TRY(image::signature::DefaultPolicy(&ctx));
  std::unique_ptr<image::signature::PolicyContext> pc =
      TRY(image::signature::NewPolicyContext(std::move(policy)));
  DestroyOnReturn destroy{*pc};
  image::copy::Options copy_options = common::GetCopyOptions(report, "", nullptr, nullptr, {});
  // A failure stops the loop but does not undo earlier copies, so images already stored remain.
  // With no names the call succeeds without copying.
  for (const std::string& dest_name : names) {
    auto dest = image::storage::StoreTransportInstance().ParseStoreReference(options.Store,
                                                                             dest_name);
    if (!dest.ok()) {
      return dest.error().Wrap("error parsing dest reference name");
    }
    if (auto r = image::copy::Image(*pc, **dest, *src, &copy_options); !r.ok()) {
      return r.error().Wrapf("error loading image {}", Quote(dest_name));
    }
  }
  return base::Ok();
}

}  // namespace libtesk::images
