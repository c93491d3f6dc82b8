/*
 * Turns image names into references and lists, inspects, removes, probes and pulls images against
 * a local store. Calls about stored images go through getRef, which tries several readings of a
 * name. CanPull and PullImage go through prepareImage, which may add the default transport and
 * switches off TLS verification for registries that isSecureIndex calls insecure, using the tables
 * built by GetImageService. ResolveNames contacts nothing: it only expands a short name into one
 * candidate per configured registry.
 */
#include "pkg/storage/image.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "base/path.h"
#include "base/scope_guard.h"
#include "image/docker/reference/reference.h"
#include "image/image/image.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/alltransports/alltransports.h"
#include "pkg/storage/internal/name_grammar.h"
#include "storage/errors.h"

namespace pkg::storage {
namespace {

using base::Error;
using base::Result;
using image::types::ImageReference;
using image::types::SystemContext;

namespace reference = image::docker::reference;

image::storage::StoreTransport& StoreTransport() {
  return image::storage::StoreTransportInstance();
}

// The opened image's size; absent when it cannot be measured.
std::optional<uint64_t> imageSize(image::types::Image& img) {
  auto size = img.Size();
  // A negative size counts as unmeasured; the cast below would turn -1 into a huge unsigned
  // number.
  if (!size.ok() || *size < 0) return std::nullopt;
  return static_cast<uint64_t>(*size);
}

}  // namespace

// Returns numeric IPv4 and IPv6 addresses as text, without repeats and in the order getaddrinfo
// gave them.
Result<std::vector<std::string>> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno; other codes have their own text.
    return Error::Format("lookup {}: {}", host, rc == EAI_SYSTEM ? ::strerror(errno)
                                                                 : ::gai_strerror(rc));
  }
  std::vector<std::string> out;
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    const void* addr = nullptr;
    if (a->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    } else if (a->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    // Entries of other families, or that cannot be printed, are skipped without failing the
    // lookup, so a successful result may still be empty.
    if (addr == nullptr || ::inet_ntop(a->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::unique_ptr<ImageServer>> GetImageService(std::shared_ptr<::storage::Store> store,
                                                     std::string defaultTransport,
                                                     std::vector<std::string> insecureRegistries,
                                                     std::vector<std::string> registries,
                                                     HostResolver resolver) {
  // A null store stands for the default one; failing to open it is the only error this function
  // returns.
  if (store == nullptr) store = TRY(::storage::GetStore(::storage::DefaultStoreOptions()));

  // Drops repeats but keeps first positions, because ResolveNames offers its candidates in this
  // order: a, b, a becomes a, b.
  std::vector<std::string> unique;
  for (std::string& r : registries) {
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  }

  // The daemon reaches loopback registries without verification too; both
  // must agree on which registries those are.
  insecureRegistries.push_back("127.0.0.0/8");
  std::vector<image::docker::IPNet> cidrs;
  std::map<std::string, indexInfo> index;
  for (const std::string& r : insecureRegistries) {
    if (auto net = image::docker::IPNet::ParseCIDR(r)) {
      cidrs.push_back(*net);
    } else {
      index[r] = indexInfo{.name = r, .secure = false};
    }
  }
  if (!resolver) resolver = LookupHost;
  return std::make_unique<imageService>(std::move(store), std::move(defaultTransport),
                                        std::move(cidrs), std::move(index), std::move(unique),
                                        std::move(resolver));
}

// Looks for signs that a leading name component is a registry and not part of a path: "myreg:5000"
// and "localhost" pass, "library" does not.
bool isValidHostname(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos &&
         (name.find('.') != std::string::npos || name.find(':') != std::string::npos ||
          name == "localhost");
}

imageService::imageService(std::shared_ptr<::storage::Store> store, std::string defaultTransport,
                           std::vector<image::docker::IPNet> insecureRegistryCIDRs,
                           std::map<std::string, indexInfo> indexConfigs,
                           std::vector<std::string> registries, HostResolver resolver)
    : store_(std::move(store)),
      defaultTransport_(std::move(defaultTransport)),
      insecureRegistryCIDRs_(std::move(insecureRegistryCIDRs)),
      indexConfigs_(std::move(indexConfigs)),
      registries_(std::move(registries)),
      resolver_(std::move(resolver)) {}

// Tries a full name with transport first, then a stored image's ID, then a name in the store. When
// all three fail, the caller gets the error of the first attempt.
Result<std::unique_ptr<ImageReference>> imageService::getRef(const std::string& name) const {
  auto ref = image::transports::alltransports::ParseImageName(name);
  if (ref.ok()) return std::move(*ref);
  // The leading "@" makes the store transport read the rest as an image ID.
  if (auto by_id = StoreTransport().ParseStoreReference(store_, "@" + name); by_id.ok()) {
    return std::unique_ptr<ImageReference>(std::move(*by_id));
  }
  if (auto by_name = StoreTransport().ParseStoreReference(store_, name); by_name.ok()) {
    return std::unique_ptr<ImageReference>(std::move(*by_name));
  }
  return std::move(ref).error();
}

// Opens the image only to measure it; ID and names come from the store record. Failing to open is
// an error, while failing to measure just leaves the size absent.
Result<ImageResult> imageService::openResult(const SystemContext* sys, const ImageReference& ref,
                                             const ::storage::Image& record) const {
  auto img = TRY(ref.NewImage(sys));
  std::optional<uint64_t> size = imageSize(*img);
  (void)img->Close();
  return ImageResult{.ID = record.ID, .Names = record.Names, .Size = size};
}

Result<std::vector<ImageResult>> imageService::ListImages(const SystemContext* sys,
                                                          const std::string& filter) {
  std::vector<ImageResult> results;
  // The filter is a single name or ID, not a pattern, so it gives at most one result.
  if (!filter.empty()) {
    auto ref = TRY(getRef(filter));
    auto record = StoreTransport().GetStoreImage(*store_, *ref);
    // A failed record lookup counts as no match here and gives an empty list; ImageStatus returns
    // the same failure as an error.
    if (!record.ok()) return results;
    results.push_back(TRY(openResult(sys, *ref, *record)));
    return results;
  }
  std::vector<::storage::Image> images = TRY(store_->Images());
  results.reserve(images.size());
  for (const ::storage::Image& record : images) {
    // Refers to the image by ID, which works even when the record has no names. The first image
    // that fails to open fails the whole listing.
    auto ref = TRY(StoreTransport().ParseStoreReference(store_, "@" + record.ID));
    results.push_back(TRY(openResult(sys, *ref, record)));
  }
  return results;
}

Result<ImageResult> imageService::ImageStatus(const SystemContext* sys,
                                              const std::string& nameOrID) {
  auto ref = TRY(getRef(nameOrID));
  ::storage::Image record = TRY(StoreTransport().GetStoreImage(*store_, *ref));
  return openResult(sys, *ref, record);
}

Result<> imageService::RemoveImage(const SystemContext* sys, const std::string& nameOrID) {
  auto ref = TRY(getRef(nameOrID));
  // The deletion is carried out by whichever transport getRef settled on for the name.
  return ref->DeleteImage(sys);
}

bool imageService::isSecureIndex(const std::string& registry) const {
  // The exact text first: an entry "myreg:5000" is about that port only.
  if (auto it = indexConfigs_.find(registry); it != indexConfigs_.end()) {
    return it->second.secure;
  }
  std::string host = registry;
  std::string h, port;
  // Without a port to split off, the whole text remains the host.
  if (image::docker::SplitHostPort(registry, &h, &port)) host = h;

  std::vector<std::string> addresses;
  // When the lookup fails, a literal IP address can still be compared with the ranges. Any other
  // name is left with no addresses and counts as secure, so verification stays on.
  if (auto looked = resolver_(host); looked.ok()) {
    addresses = std::move(*looked);
  } else if (image::docker::IsIPAddress(host)) {
    addresses.push_back(host);
  }
  for (const std::string& address : addresses) {
    for (const image::docker::IPNet& net : insecureRegistryCIDRs_) {
      // One matching address is enough, even when the host has others outside the ranges.
      if (net.Contains(address)) return false;
    }
  }
  return true;
}

Result<imageService::preparedImage> imageService::prepareImage(
    const std::string& imageName, const image::copy::Options* options) const {
  // Checked first, since the default transport would otherwise be put in front of an empty name.
  if (imageName.empty()) return Error::From(::storage::ErrNotAnImage);

  auto parsed = image::transports::alltransports::ParseImageName(imageName);
  if (!parsed.ok()) {
    if (defaultTransport_.empty()) return std::move(parsed).error();
    // The configured transport carries its own separator ("docker://").
    auto with_default =
        image::transports::alltransports::ParseImageName(defaultTransport_ + imageName);
    if (!with_default.ok()) return std::move(parsed).error();
    parsed = std::move(with_default);
  }

  preparedImage prepared{.ref = std::move(*parsed), .options = {}};
  if (options != nullptr) prepared.options = *options;
  // The caller's options, and the context they share, stay as they were:
  // a record reused for the next registry must not inherit the switch.
  const std::shared_ptr<SystemContext>& given = prepared.options.SourceCtx;
  // `given` refers to the very pointer assigned here; its context is copied before the assignment
  // replaces it. Afterwards SourceCtx is never null, which the code below and CanPull rely on.
  prepared.options.SourceCtx =
      std::make_shared<SystemContext>(given != nullptr ? *given : SystemContext{});

  // A reference without a docker name has no registry to check. The switch is only turned on here,
  // so a value the caller had already set stays.
  if (reference::NamedPtr named = prepared.ref->DockerReference()) {
    if (!isSecureIndex(reference::Domain(*named))) {
      prepared.options.SourceCtx->DockerInsecureSkipTLSVerify = true;
    }
  }
  return prepared;
}

// Opens the source and builds an image from it without copying anything. The answer is true or an
// error, never false.
Result<bool> imageService::CanPull(const std::string& imageName,
                                   const image::copy::Options* options) {
  preparedImage prepared = TRY(prepareImage(imageName, options));
  std::unique_ptr<image::types::ImageSource> src =
      TRY(prepared.ref->NewImageSource(prepared.options.SourceCtx.get()));
  auto img = image::image::FromSource(src);
  // On failure the source is still held here and must be closed; on success the image is closed
  // instead.
  if (!img.ok()) {
    (void)src->Close();
    return std::move(img).error();
  }
  (void)(*img)->Close();
  return true;
}

Result<std::unique_ptr<ImageReference>> imageService::PullImage(
    const SystemContext* sys, const std::string& imageName, const image::copy::Options* options) {
  // `sys` only selects the signature policy; the copy takes its source settings from the prepared
  // options.
  std::shared_ptr<const image::signature::Policy> policy =
      TRY(image::signature::DefaultPolicy(sys));
  std::unique_ptr<image::signature::PolicyContext> policy_context =
      TRY(image::signature::NewPolicyContext(std::move(policy)));
  // Covers each later return, including those inside TRY. Being declared after `policy_context`,
  // it runs before that pointer is released.
  base::ScopeGuard destroy([&] { (void)policy_context->Destroy(); });

  preparedImage prepared = TRY(prepareImage(imageName, options));

  std::string dest_name = imageName;
  if (reference::NamedPtr named = prepared.ref->DockerReference()) {
    dest_name = named->Name();
    if (auto tagged = reference::AsTagged(named)) dest_name += fmt::format(":{}", tagged->Tag());
    if (auto digested = reference::AsDigested(named)) {
      dest_name += fmt::format("@{}", digested->Digest().String());
    }
  }
  auto dest = TRY(StoreTransport().ParseStoreReference(store_, dest_name));

  TRY(image::copy::Image(*policy_context, *dest, *prepared.ref, &prepared.options));
  return std::unique_ptr<ImageReference>(std::move(dest));
}

Result<std::vector<std::string>> imageService::ResolveNames(const std::string& imageName) {
  // Parsing comes first, so a malformed name fails even when it already carries a registry.
  reference::NamedPtr normalized = TRY(reference::ParseNormalizedNamed(imageName));
  size_t slash = imageName.find('/');
  // A name that starts with a registry is returned exactly as written, and the configured
  // registries play no part.
  if (slash != std::string::npos && isValidHostname(imageName.substr(0, slash))) {
    return std::vector<std::string>{imageName};
  }
  if (registries_.empty()) {
    return Error::New("no registries configured while trying to pull an unqualified image");
  }
  std::string path = internal::splitName(normalized->Name()).path;
  std::vector<std::string> names;
  names.reserve(registries_.size());
  // Registries r1 and r2 with the path "app" give "r1/app" and "r2/app", in configured order.
  for (const std::string& registry : registries_) names.push_back(base::JoinPath(registry, path));
  return names;
}

}  // namespace pkg::storage
