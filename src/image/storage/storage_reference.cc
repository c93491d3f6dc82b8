/*
 * Implements references that name an image in a store by name, ID or both: printing them, listing
 * their policy scopes and resolving them to the store's image record. The printed forms join a
 * store prefix to a shared tail, so the transport text and the policy identity differ only in the
 * prefix. Resolving writes the found ID into the object, so const operations do it on a copy. The
 * source, destination and image factories receive the reference itself.
 */
#include "image/storage/storage_reference.h"

#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "image/storage/storage_image.h"

namespace image::storage {
namespace {

namespace reference = docker::reference;

std::string JoinOptions(const std::vector<std::string>& options) {
  std::string out;
  for (const std::string& o : options) {
    if (!out.empty()) out += ',';
    out += o;
  }
  return out;
}

}  // namespace

storageReference::storageReference(const storageTransport& transport, std::string reference,
                                   std::string id, docker::reference::NamedPtr name)
    : transport_(transport),
      reference_(std::move(reference)),
      id_(std::move(id)),
      name_(std::move(name)) {}

// Copying transport_ takes the other transport's lock and shares its store, so both references
// work on the same store object.
storageReference::storageReference(const storageReference& o)
    : types::ImageReference(),
      transport_(o.transport_),
      reference_(o.reference_),
      id_(o.id_),
      name_(o.name_) {}

std::unique_ptr<types::ImageReference> storageReference::Clone() const {
  return std::make_unique<storageReference>(*this);
}

// For driver "overlay", roots /g and /r and options a and b this gives "[overlay@/g+/r:a,b]";
// without a store it gives an empty string.
std::string storageReference::storePrefix() const {
  std::shared_ptr<::storage::Store> s = store();
  if (!s) return "";
  std::string out = "[" + s->GraphDriverName() + "@" + s->GraphRoot() + "+" + s->RunRoot();
  if (!s->GraphOptions().empty()) out += ":" + JoinOptions(s->GraphOptions());
  return out + "]";
}

// Leaves out the run root and the options, so a policy scope does not change when only those
// differ.
std::string storageReference::policyPrefix() const {
  std::shared_ptr<::storage::Store> s = store();
  if (!s) return "";
  return "[" + s->GraphDriverName() + "@" + s->GraphRoot() + "]";
}

std::string storageReference::tail() const {
  // An empty name implies an ID, as a reference has at least one of the two.
  if (reference_.empty()) return "@" + id_;
  if (!id_.empty()) return reference_ + "@" + id_;
  return reference_;
}

std::string storageReference::StringWithinTransport() const { return storePrefix() + tail(); }

std::string storageReference::PolicyConfigurationIdentity() const {
  return policyPrefix() + tail();
}

// For busybox with an ID this lists, after the store prefix, docker.io/library/busybox:latest,
// docker.io/library/busybox, docker.io/library and docker.io, then the bare prefix and the graph
// root alone. The order runs from most to least specific and must stay so for a caller that takes
// the first match.
std::vector<std::string> storageReference::PolicyConfigurationNamespaces() const {
  const std::string prefix = policyPrefix();
  std::vector<std::string> out;
  if (name_) {
    if (!id_.empty()) out.push_back(prefix + reference_);
    std::vector<std::string> components;
    const std::string full = name_->Name();
    std::string_view rest = full;
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
      components.emplace_back(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    components.emplace_back(rest);
    for (size_t k = components.size(); k >= 1; --k) {
      std::string joined;
      for (size_t i = 0; i < k; ++i) {
        if (i > 0) joined += '/';
        joined += components[i];
      }
      out.push_back(prefix + joined);
    }
  }
  out.push_back(prefix);
  std::shared_ptr<::storage::Store> s = store();
  out.push_back("[" + (s ? s->GraphRoot() : std::string()) + "]");
  return out;
}

base::Result<::storage::Image> storageReference::resolveImage() {
  std::shared_ptr<::storage::Store> s = store();
  if (!s) return base::Error::New("Internal error: a store reference without a store");
  // A failed name lookup is not returned here; it leaves the ID empty and ends as ErrNotAnImage
  // below.
  if (id_.empty()) {
    if (auto img = s->Image(reference_); img.ok()) id_ = img->ID;
  }
  if (id_.empty()) {
    base::log::Errorf("reference {} does not resolve to an image ID",
                      base::Quote(StringWithinTransport()));
    return base::Error::From(ErrNotAnImage);
  }
  ::storage::Image img = TRY_WRAP(s->Image(id_), "error reading image {}", base::Quote(id_));
  // The record was read by ID, so the name still has to be checked against it. This also covers a
  // name-only reference whose name moved to another image between the two reads.
  if (!reference_.empty()) {
    bool named = false;
    for (const std::string& n : img.Names) named = named || n == reference_;
    if (!named) {
      base::log::Errorf("no image matching reference {} found",
                        base::Quote(StringWithinTransport()));
      return base::Error::From(ErrNotAnImage);
    }
  }
  return img;
}

base::Result<> storageReference::DeleteImage(const types::SystemContext*) const {
  // resolveImage fills in the ID, which this const method may not do to itself.
  storageReference copy(*this);
  ::storage::Image img = TRY(copy.resolveImage());
  // Deletion goes by the resolved ID, not the name, so it hits the very image that was checked
  // above.
  std::vector<std::string> layers = TRY(store()->DeleteImage(img.ID, true));
  base::log::Debugf("deleted image {}", base::Quote(img.ID));
  for (const std::string& layer : layers) base::log::Debugf("deleted layer {}", base::Quote(layer));
  return base::Ok();
}

base::Result<std::unique_ptr<types::ImageSource>> storageReference::NewImageSource(
    const types::SystemContext*) const {
  return newImageSource(*this);
}

base::Result<std::unique_ptr<types::ImageDestination>> storageReference::NewImageDestination(
    const types::SystemContext*) const {
  return newImageDestination(*this);
}

base::Result<std::unique_ptr<types::Image>> storageReference::NewImage(
    const types::SystemContext*) const {
  return newImage(*this);
}

}  // namespace image::storage
