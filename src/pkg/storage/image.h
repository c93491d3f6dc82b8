#pragma once

// The image service: the image side of the container server (and of the
// runtime daemon that shares this code) over one store. It lists images
// with their sizes, reports one image, checks whether an image can be
// pulled, pulls images into the store under the default signature policy,
// removes images, expands short names against configured registries, and
// hands out its store.
//
//   auto images = TRY(pkg::storage::GetImageService(store, "docker://",
//                                                   {"myreg:5000"}, {"quay.io"}));
//   auto ref = TRY(images->PullImage(&sys, "busybox", nullptr));
//   auto all = TRY(images->ListImages(&sys, ""));
//
// Registries reached without TLS verification are those named among the
// insecure registries (by their exact "host[:port]" text) and those whose
// addresses fall into an insecure network range; 127.0.0.0/8 is always
// among the ranges. A registry whose host cannot be resolved is secure.
//
// Errors of the store, the store transport, the signature policy and the
// copy are returned unchanged; the service adds no context. The service is
// read-only after construction and may be shared by the threads of one
// process; the store takes its own locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "image/copy/copy.h"
#include "image/docker/proxy.h"
#include "image/types/types.h"
#include "storage/store.h"

namespace pkg::storage {

// What ListImages and ImageStatus report for one image.
struct ImageResult {
  // The store record's full ID.
  std::string ID;
  // The store record's names, in its order.
  std::vector<std::string> Names;
  // Bytes, as the opened image measures itself; absent when that fails.
  std::optional<uint64_t> Size;

  friend bool operator==(const ImageResult&, const ImageResult&) = default;
};

class ImageServer {
 public:
  ImageServer() = default;
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;
  virtual ~ImageServer() = default;

  // Whether `imageName` (transport-qualified, or behind the default
  // transport) can be read: opens its source and parses its manifest, and
  // copies nothing. A registry that is not secure is read without TLS
  // verification. `options` may be null (empty options); they are only
  // read.
  virtual base::Result<bool> CanPull(const std::string& imageName,
                                     const image::copy::Options* options) = 0;
  // The store every operation works on.
  virtual std::shared_ptr<::storage::Store> GetStore() = 0;
  // The image that `nameOrID` names (see ListImages for the forms). The
  // store transport's lookup error is returned when no stored image has it.
  virtual base::Result<ImageResult> ImageStatus(const image::types::SystemContext* sys,
                                                const std::string& nameOrID) = 0;
  // Every stored image, in catalogue order, or with a `filter` only the
  // image it names: a transport-qualified name, an image ID, or a store
  // name such as "name:tag", tried in that order. A filter that names no
  // stored image gives an empty list and no error. The first image that
  // cannot be opened ends an unfiltered listing with its error.
  virtual base::Result<std::vector<ImageResult>> ListImages(const image::types::SystemContext* sys,
                                                            const std::string& filter) = 0;
  // Copies `imageName` into the store under the default signature policy
  // of `sys` and returns the store reference it was written to: the source's
  // registry name (with its tag and digest) when it has one, else the name
  // as given. `options` may be null (empty options); they are only read:
  // the switch that turns TLS verification off for a registry that is not
  // secure is set in a copy of them and of their source context.
  virtual base::Result<std::unique_ptr<image::types::ImageReference>> PullImage(
      const image::types::SystemContext* sys, const std::string& imageName,
      const image::copy::Options* options) = 0;
  // Deletes what `nameOrID` names (forms as for ListImages) through its
  // reference: for a stored image, the image and the layers nothing else
  // uses.
  virtual base::Result<> RemoveImage(const image::types::SystemContext* sys,
                                     const std::string& nameOrID) = 0;
  // The names to try for `imageName`: the name alone when it is fully
  // qualified (its first "/"-separated part is a host name), else one name
  // per configured registry, in order, made of the registry and the
  // normalised repository path (tag and digest dropped). Fails with the
  // name parser's error, or with "no registries configured while trying to
  // pull an unqualified image".
  virtual base::Result<std::vector<std::string>> ResolveNames(const std::string& imageName) = 0;
};

// Resolves a host name to IP address texts; fails when the lookup fails.
using HostResolver =
    std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// The system's resolver (getaddrinfo, every address family).
base::Result<std::vector<std::string>> LookupHost(const std::string& host);

// Builds the image service. With no `store`, opens the default store
// (its error is returned). `registries` keeps its order with later repeats
// dropped; each insecure registry is an insecure network range when it
// parses as a CIDR block, else a registry name. `resolver` replaces the
// system resolver (tests); empty means LookupHost.
base::Result<std::unique_ptr<ImageServer>> GetImageService(
    std::shared_ptr<::storage::Store> store, std::string defaultTransport,
    std::vector<std::string> insecureRegistries, std::vector<std::string> registries,
    HostResolver resolver = {});

// Whether `name` is a host name by this package's test: not empty, no "/",
// and holding "." or ":" or equal to "localhost".
bool isValidHostname(const std::string& name);

// An insecure registry given by name.
struct indexInfo {
  std::string name;
  bool secure = false;
};

// The one implementation. Exposed for the container server, which holds
// it as an ImageServer, and for tests of its configuration.
class imageService final : public ImageServer {
 public:
  imageService(std::shared_ptr<::storage::Store> store, std::string defaultTransport,
               std::vector<image::docker::IPNet> insecureRegistryCIDRs,
               std::map<std::string, indexInfo> indexConfigs, std::vector<std::string> registries,
               HostResolver resolver);

  base::Result<bool> CanPull(const std::string& imageName,
                             const image::copy::Options* options) override;
  std::shared_ptr<::storage::Store> GetStore() override { return store_; }
  base::Result<ImageResult> ImageStatus(const image::types::SystemContext* sys,
                                        const std::string& nameOrID) override;
  base::Result<std::vector<ImageResult>> ListImages(const image::types::SystemContext* sys,
                                                    const std::string& filter) override;
  base::Result<std::unique_ptr<image::types::ImageReference>> PullImage(
      const image::types::SystemContext* sys, const std::string& imageName,
      const image::copy::Options* options) override;
  base::Result<> RemoveImage(const image::types::SystemContext* sys,
                             const std::string& nameOrID) override;
  base::Result<std::vector<std::string>> ResolveNames(const std::string& imageName) override;

  // Whether `registry` (a domain as an image name has it, port included)
  // is reached with TLS verification: false for a registry named among the
  // insecure ones and for one with an address in an insecure range.
  bool isSecureIndex(const std::string& registry) const;

  const std::string& defaultTransport() const { return defaultTransport_; }
  const std::vector<image::docker::IPNet>& insecureRegistryCIDRs() const {
    return insecureRegistryCIDRs_;
  }
  const std::map<std::string, indexInfo>& indexConfigs() const { return indexConfigs_; }
  const std::vector<std::string>& registries() const { return registries_; }

 private:
  // The reference a pull reads from, and the options to copy with: the
  // caller's, with a source context of their own whose TLS switch is off
  // for a registry that is not secure.
  struct preparedImage {
    std::unique_ptr<image::types::ImageReference> ref;
    image::copy::Options options;
  };
  base::Result<preparedImage> prepareImage(const std::string& imageName,
                                           const image::copy::Options* options) const;
  base::Result<std::unique_ptr<image::types::ImageReference>> getRef(
      const std::string& name) const;
  base::Result<ImageResult> openResult(const image::types::SystemContext* sys,
                                       const image::types::ImageReference& ref,
                                       const ::storage::Image& record) const;

  std::shared_ptr<::storage::Store> store_;
  std::string defaultTransport_;
  std::vector<image::docker::IPNet> insecureRegistryCIDRs_;
  std::map<std::string, indexInfo> indexConfigs_;
  std::vector<std::string> registries_;
  HostResolver resolver_;
};

}  // namespace pkg::storage
