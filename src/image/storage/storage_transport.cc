/*
 * Turns reference text into a store and a storageReference, keeps the default store and ID maps,
 * and checks policy scopes. ParseReference picks or opens the store from the optional bracketed
 * prefix, then ParseStoreReference parses the name and ID and gives the reference its own copy of
 * the transport bound to that store. The mutex guards the store and both maps. It is not
 * recursive, so code holding it must use the fields directly and not the locking accessors.
 */
#include "image/storage/storage_transport.h"

#include <optional>
#include <utility>

#include "base/digest.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/storage/storage_reference.h"
#include "storage/options.h"

namespace image::storage {
namespace {

namespace reference = docker::reference;

// Splits `text` at the first `sep`: the part before it and, when found, the
// part after it.
std::pair<std::string_view, std::optional<std::string_view>> Cut(std::string_view text, char sep) {
  // "a@b@c" cut at '@' gives "a" and "b@c". "a@" gives "a" and an empty second part, which callers
  // tell apart from a missing one.
  size_t at = text.find(sep);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty string.
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto [head, rest] = Cut(text, sep);
    out.emplace_back(head);
    if (!rest) return out;
    text = *rest;
  }
}

// The ID text as a digest: itself when valid, else "sha256:" and it.
base::Result<base::digest::Digest> ParseID(std::string_view text) {
  base::digest::Digest d{std::string(text)};
  // A text that names its own algorithm passes here. Bare hexadecimal fails and is tried again
  // with "sha256:" in front, and it is the error of that second try that callers see.
  if (d.Validate().ok()) return d;
  base::digest::Digest with_algorithm{"sha256:" + std::string(text)};
  TRY(with_algorithm.Validate());
  return with_algorithm;
}

}  // namespace

StoreTransport& StoreTransportInstance() {
  // Allocated once and not deleted, so the transport stays usable by code that runs during static
  // destruction.
  static auto* transport = new storageTransport();
  return *transport;
}

// Holds the other object's lock while copying, so the store and the maps belong together. The new
// object has a mutex of its own, and the store is shared, not duplicated.
storageTransport::storageTransport(const storageTransport& o) : StoreTransport() {
  std::lock_guard<std::mutex> g(o.mu_);
  store_ = o.store_;
  default_uid_map_ = o.default_uid_map_;
  default_gid_map_ = o.default_gid_map_;
}

void storageTransport::SetStore(std::shared_ptr<::storage::Store> store) {
  std::lock_guard<std::mutex> g(mu_);
  store_ = std::move(store);
}

std::shared_ptr<::storage::Store> storageTransport::store() const {
  std::lock_guard<std::mutex> g(mu_);
  return store_;
}

// The lock stays held while the default store opens, so concurrent first calls end up with one
// store. A failed open leaves store_ empty and the next call tries again.
base::Result<std::shared_ptr<::storage::Store>> storageTransport::GetStore() const {
  std::lock_guard<std::mutex> g(mu_);
  if (store_) return store_;
  ::storage::StoreOptions options = ::storage::DefaultStoreOptions();
  // The maps take effect at opening; changing them later does not alter a store already held.
  options.UIDMap = default_uid_map_;
  options.GIDMap = default_gid_map_;
  store_ = TRY(::storage::GetStore(options));
  return store_;
}

void storageTransport::SetDefaultUIDMap(IDMapList map) {
  std::lock_guard<std::mutex> g(mu_);
  default_uid_map_ = std::move(map);
}

void storageTransport::SetDefaultGIDMap(IDMapList map) {
  std::lock_guard<std::mutex> g(mu_);
  default_gid_map_ = std::move(map);
}

IDMapList storageTransport::DefaultUIDMap() const {
  std::lock_guard<std::mutex> g(mu_);
  return default_uid_map_;
}

IDMapList storageTransport::DefaultGIDMap() const {
  std::lock_guard<std::mutex> g(mu_);
  return default_gid_map_;
}

// "[overlay@/g+/r:a,b]busybox" gives driver overlay, graph root /g, run root /r, options a and b,
// and leaves "busybox" for ParseStoreReference. A store opened from a prefix goes into the
// reference and does not become this transport's default.
base::Result<std::unique_ptr<types::ImageReference>> storageTransport::ParseReference(
    std::string_view text) const {
  if (text.empty()) return base::Error::From(ErrBadStoreReference);
  std::shared_ptr<::storage::Store> store;
  if (text.front() != '[') {
    store = TRY(GetStore());
  } else {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Error::From(ErrBadStoreReference);
    std::string_view spec = text.substr(1, close - 1);
    text.remove_prefix(close + 1);

    std::string driver;
    if (auto [before, after] = Cut(spec, '@'); after) {
      if (before.empty()) return base::Error::From(ErrBadStoreReference);
      driver = std::string(before);
      spec = *after;
    }
    if (spec.empty()) return base::Error::From(ErrBadStoreReference);
    std::vector<std::string> options;
    // The options come off before the roots are split, so a '+' inside an option is not taken for
    // the root separator.
    if (auto [roots, opts] = Cut(spec, ':'); opts) {
      options = SplitAll(*opts, ',');
      spec = roots;
    }
    auto [graph_root, run_root] = Cut(spec, '+');
    // Empty roots pass this check and go to the store as empty strings; only a root that is given
    // must be absolute.
    for (std::string_view root : {graph_root, run_root.value_or("")}) {
      if (!root.empty() && root.front() != '/') return base::Error::From(ErrRootNotAbsolute);
    }
    IDMapList uid_map, gid_map;
    {
      // Copies the maps in a short scope so that the lock is not held while the store opens.
      std::lock_guard<std::mutex> g(mu_);
      uid_map = default_uid_map_;
      gid_map = default_gid_map_;
    }
    store = TRY(::storage::GetStore({
        .RunRoot = std::string(run_root.value_or("")),
        .GraphRoot = std::string(graph_root),
        .GraphDriverName = driver,
        .GraphDriverOptions = std::move(options),
        .UIDMap = std::move(uid_map),
        .GIDMap = std::move(gid_map),
    }));
  }
  return ParseStoreReference(std::move(store), text);
}

base::Result<std::unique_ptr<storageReference>> storageTransport::ParseStoreReference(
    std::shared_ptr<::storage::Store> store, std::string_view text) const {
  if (text.empty()) return base::Error::From(ErrBadStoreReference);
  // A prefix is skipped without being parsed, because the caller has already chosen the store.
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return base::Error::From(ErrBadStoreReference);
    text.remove_prefix(close + 1);
  }
  reference::NamedPtr name;
  std::string id;
  auto [name_text, id_text] = Cut(text, '@');
  // "busybox" has a name only, "@" and an ID has no name, and "busybox@" and an ID has both. The
  // name is skipped only when '@' comes first.
  if (!id_text || !name_text.empty()) name = TRY(reference::ParseNormalizedNamed(name_text));
  if (id_text) id = std::string(TRY(ParseID(*id_text)).Hex());

  std::string ref_text;
  if (name) {
    // Adds the default tag, so "busybox" is kept as docker.io/library/busybox:latest, the form
    // used for store lookups.
    name = reference::TagNameOnly(name);
    ref_text = verboseName(name);
  }
  // The copy pins the store to this reference; a later SetStore on the original transport does not
  // move it.
  storageTransport transport(*this);
  transport.SetStore(std::move(store));
  auto ref = std::make_unique<storageReference>(transport, std::move(ref_text), std::move(id),
                                                std::move(name));
  base::log::Debugf("parsed reference into {}", base::Quote(ref->StringWithinTransport()));
  return ref;
}

// A name takes precedence: its lookup result is returned as it is, and an ID beside it is not
// consulted. Without a name, only a storageReference can supply an ID, hence the cast, and a
// failed ID lookup becomes ErrBadStoreReference.
base::Result<::storage::Image> storageTransport::GetStoreImage(
    ::storage::Store& store, const types::ImageReference& ref) const {
  if (reference::NamedPtr named = ref.DockerReference()) {
    return store.Image(verboseName(named));
  }
  if (auto* sref = dynamic_cast<const storageReference*>(&ref); sref && !sref->id().empty()) {
    if (auto img = store.Image(sref->id()); img.ok()) return img;
  }
  return base::Error::From(ErrBadStoreReference);
}

base::Result<::storage::Image> storageTransport::GetImage(const types::ImageReference& ref) const {
  std::shared_ptr<::storage::Store> store = TRY(GetStore());
  return GetStoreImage(*store, ref);
}

// Accepts "[/g]" or "[overlay@/g]", optionally followed by a name or by a name, "@" and an ID. An
// ID with no name before it is refused.
base::Result<> storageTransport::ValidatePolicyConfigurationScope(std::string_view scope) const {
  if (scope.empty() || scope.front() != '[') return base::Error::From(ErrBadStoreReference);
  size_t close = scope.find(']');
  if (close == std::string_view::npos) return base::Error::From(ErrBadStoreReference);
  std::string_view spec = scope.substr(1, close - 1);
  std::string_view rest = scope.substr(close + 1);

  auto [driver, root] = Cut(spec, '@');
  // Without '@' the whole bracket content is the root. Empty brackets fall through to the other
  // branch, where the missing root gives ErrBadStoreReference.
  if (!root && !spec.empty()) {
    if (spec.front() != '/') return base::Error::From(ErrRootNotAbsolute);
  } else {
    // Only the driver is split off; the root is not split further.
    if (!root || driver.empty() || root->empty()) return base::Error::From(ErrBadStoreReference);
    if (root->front() != '/') return base::Error::From(ErrRootNotAbsolute);
  }
  if (rest.empty()) return base::Ok();

  auto [name, id] = Cut(rest, '@');
  if (!id) {
    TRY(reference::ParseNormalizedNamed(rest));
    return base::Ok();
  }
  if (name.empty() || id->empty()) return base::Error::From(ErrBadStoreReference);
  TRY(reference::ParseNormalizedNamed(name));
  // The prefix is added unconditionally, so unlike in ParseID the ID must be bare hexadecimal:
  // "sha256:ab" would be checked as "sha256:sha256:ab" and fail.
  TRY(base::digest::Digest("sha256:" + std::string(*id)).Validate());
  return base::Ok();
}

// Both parsing and GetStoreImage build their text here, so the name looked up matches the one kept
// in the reference.
std::string verboseName(const docker::reference::NamedPtr& name) {
  reference::NamedPtr tagged = reference::TagNameOnly(name);
  if (auto t = reference::AsTagged(tagged)) return tagged->Name() + ":" + t->Tag();
  return tagged->Name();
}

}  // namespace image::storage
