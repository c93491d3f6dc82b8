/*
 * Builds a runtime around one opened store and pulls images into it. NewRuntime copies the
 * defaults, applies the options, opens the store and only then sets valid_, the flag that makes
 * WithStorageConfig refuse and that GetConfig and Shutdown check under lock_. PullImage turns the
 * source into a list of destination names, loads the signature policy, and then copies once per
 * name.
 */
#include "libtesk/runtime.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/scope_guard.h"
#include "image/copy/copy.h"
#include "image/docker/archive/archive_transport.h"
#include "image/docker/tarfile/src.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "libtesk/common/common.h"

namespace libtesk {
namespace {

using base::Error;
using base::Result;

// An Error converts to a Result of whatever value type, so this one helper serves all the
// placeholders below.
Error NotImplemented() { return Error::From(ErrNotImplemented); }

}  // namespace

const RuntimeConfig& DefaultRuntimeConfig() {
  // Never freed, so the reference holds until the process ends.
  static const RuntimeConfig* const config = new RuntimeConfig();
  return *config;
}

Result<std::unique_ptr<Runtime>> NewRuntime(std::vector<RuntimeOption> options) {
  // The constructor is private and open to this friend function, which std::make_unique is not.
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->config_ = std::make_unique<RuntimeConfig>(DefaultRuntimeConfig());
  for (const RuntimeOption& option : options) {
    TRY_WRAP(option(*rt), "error configuring runtime");
  }
  // Opened last: nothing after it can fail, so a failed construction never
  // leaves a store behind.
  rt->store_ = TRY(storage::GetStore(rt->config_->StorageConfig));
  rt->imageContext_ = std::make_shared<image::types::SystemContext>();
  // PullImage hands this context to DefaultPolicy, which is how the configured path reaches the
  // policy loader.
  rt->imageContext_->SignaturePolicyPath = rt->config_->SignaturePolicyPath;
  rt->apparmorEnabled_ = false;
  rt->seccompEnabled_ = false;
  // Set last: options run while it is still false, and from here on WithStorageConfig is refused.
  rt->valid_ = true;
  return rt;
}

RuntimeOption WithStorageConfig(storage::StoreOptions config) {
  // The settings are captured by value and copied out on each call, so the option can outlive the
  // caller's struct and configure more than one runtime.
  return [config = std::move(config)](Runtime& rt) -> Result<> {
    if (rt.valid_) return Error::From(ErrRuntimeFinalized);
    storage::StoreOptions& to = rt.config_->StorageConfig;
    to.RunRoot = config.RunRoot;
    to.GraphRoot = config.GraphRoot;
    to.GraphDriverName = config.GraphDriverName;
    to.GraphDriverOptions = config.GraphDriverOptions;
    to.UIDMap = config.UIDMap;
    to.GIDMap = config.GIDMap;
    return base::Ok();
  };
}

std::optional<RuntimeConfig> Runtime::GetConfig() const {
  // Shared, so readers do not block one another; the copy is made before the lock is released.
  std::shared_lock lock(lock_);
  if (!valid_) return std::nullopt;
  return *config_;
}

Result<> Runtime::Shutdown(bool force) {
  // Held across the store's shutdown, so GetConfig waits for the outcome and two calls cannot both
  // pass the check.
  std::unique_lock lock(lock_);
  if (!valid_) return Error::New("runtime has already been shut down");
  // The layers still mounted are the store's business; only its verdict
  // matters here.
  storage::ShutdownResult shut = store_->Shutdown(force);
  // A store error returns here with valid_ still true, so Shutdown can be tried again.
  TRY(std::move(shut.result));
  valid_ = false;
  return base::Ok();
}

Result<> Runtime::PullImage(const std::string& imageName, bool /*allTags*/,
                            base::io::Writer* reportWriter) {
  namespace alltransports = image::transports::alltransports;
  std::unique_ptr<image::types::ImageReference> src;
  if (auto parsed = alltransports::ParseImageName(imageName); parsed.ok()) {
    src = std::move(*parsed);
  } else {
    const std::string docker_name = "docker://" + imageName;
    src = TRY_WRAP(alltransports::ParseImageName(docker_name), "error parsing image name {}",
                   base::Quote(docker_name));
  }

  // Chosen by the parsed reference rather than by the text before a colon,
  // so that a name after the archive path ("docker-archive:/x.tar:app:1")
  // does not pass for the path.
  std::vector<std::string> names;
  // Declared before the guard, so the vector still exists when the guard closes its images on
  // whichever return is taken.
  std::vector<std::unique_ptr<image::types::Image>> opened;
  base::ScopeGuard close_opened([&] {
    for (auto& img : opened) (void)img->Close();
  });
  const std::string transport = src->Transport().Name();
  if (transport == "docker-archive") {
    std::optional<std::string> path = image::docker::archive::ReferencePath(*src);
    if (!path) return Error::New("Internal error: a docker-archive reference without a path");
    image::docker::tarfile::Source tarball(*path);
    auto items = TRY_WRAP(tarball.LoadTarManifest(), "error retrieving manifest.json");
    for (const image::docker::tarfile::ManifestItem& item : items) {
      // Only the first tag counts: an item tagged "a:1" and "a:2" is stored as "a:1".
      if (!item.RepoTags.empty()) {
        names.push_back(item.RepoTags[0]);
        continue;
      }
      // Without a tag the name comes from the configuration digest: "@" and the hex part, without
      // the algorithm.
      opened.push_back(TRY(src->NewImage(imageContext_.get())));
      base::digest::Digest digest = opened.back()->ConfigInfo().Digest;
      // Checked before Hex() is used, so an empty or malformed digest becomes an error instead of
      // a bad name.
      TRY_WRAP(digest.Validate(), "error getting config info");
      names.push_back(fmt::format("@{}", digest.Hex()));
    }
  } else if (transport == "oci") {
    return Error::New("oci not supported");
  } else {
    names.push_back(imageName);
  }

  std::shared_ptr<const image::signature::Policy> policy =
      TRY(image::signature::DefaultPolicy(imageContext_.get()));
  std::unique_ptr<image::signature::PolicyContext> policy_context =
      TRY(image::signature::NewPolicyContext(std::move(policy)));
  // Declared after policy_context, so it runs while the context still exists. Its result is
  // dropped because the copies decide what is returned.
  base::ScopeGuard destroy([&] { (void)policy_context->Destroy(); });

  image::copy::Options options =
      common::GetCopyOptions(reportWriter, "", nullptr, nullptr, common::SigningOptions{});
  for (const std::string& name : names) {
    auto dest =
        TRY_WRAP(image::storage::StoreTransportInstance().ParseStoreReference(store_, name),
                 "error parsing dest reference name");
    // A failure returns at once, and nothing here removes the images copied in earlier rounds.
    TRY_WRAP(image::copy::Image(*policy_context, *dest, *src, &options), "error loading image {}",
             base::Quote(name));
  }
  return base::Ok();
}

// From here on the arguments are ignored and neither the store nor valid_ is looked at, so the
// answer is the same before and after Shutdown.
Result<ctr::Container> Runtime::NewContainer(const specs::Spec&, std::vector<CtrCreateOption>) {
  return NotImplemented();
}
Result<> Runtime::RemoveContainer(const ctr::Container&, bool) { return NotImplemented(); }
Result<ctr::Container> Runtime::GetContainer(const std::string&) { return NotImplemented(); }
Result<ctr::Container> Runtime::LookupContainer(const std::string&) { return NotImplemented(); }
Result<std::vector<ctr::Container>> Runtime::GetContainers(std::vector<ContainerFilter>) {
  return NotImplemented();
}
Result<pod::Pod> Runtime::NewPod() { return NotImplemented(); }
Result<> Runtime::RemovePod(const pod::Pod&, bool) { return NotImplemented(); }
Result<pod::Pod> Runtime::GetPod(const std::string&) { return NotImplemented(); }
Result<pod::Pod> Runtime::LookupPod(const std::string&) { return NotImplemented(); }
Result<std::vector<pod::Pod>> Runtime::GetPods(std::vector<PodFilter>) {
  return NotImplemented();
}
Result<> Runtime::TagImage(const storage::Image&, const std::string&) { return NotImplemented(); }
Result<> Runtime::UntagImage(const storage::Image&, const std::string&) {
  return NotImplemented();
}
Result<> Runtime::RemoveImage(const storage::Image&) { return NotImplemented(); }
Result<storage::Image> Runtime::GetImage(const std::string&) { return NotImplemented(); }
Result<std::vector<storage::Image>> Runtime::GetImages(std::vector<ImageFilter>) {
  return NotImplemented();
}
Result<storage::Image> Runtime::ImportImage(const std::string&) { return NotImplemented(); }

}  // namespace libtesk
