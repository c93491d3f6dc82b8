/*
 * Turns "dir:image" text into references to OCI layout directories and finds manifests in them.
 * ParseReference splits the text, NewReference resolves and validates it, and the resulting
 * reference creates images, sources and destinations. Reads go through LayoutFiles, which opens
 * files either by plain path or beneath a held directory descriptor, depending on FileAccess.
 * chooseManifest uses it to load "index.json" and map the image name to a descriptor.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/quote.h"
#include "image/directory/explicitfilepath/path.h"
#include "image/image/image.h"
#include "image/manifest/manifest.h"
#include "image/oci/layout/internal/layout.h"
#include "image/oci/layout/layout.h"

namespace image::oci::layout {
namespace {

// ASCII only and independent of the locale, unlike std::isalnum.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One component: an alphanumeric run, then any number of separators each
// followed by a run. After a run the choice is never ambiguous: "--" can
// only be the two-dash separator, since a run must follow a separator.
bool ValidComponent(std::string_view c) {
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < c.size() && IsAlnum(c[i])) ++i;
    // An empty run means a separator at the start, at the end, or after another separator: "-a",
    // "a-" and "a.-b" all end here. "v1.0--rc" passes, with the runs "v1", "0" and "rc".
    if (i == start) return false;
    if (i == c.size()) return true;
    // This must be tested before the single characters. Otherwise "a--b" would use up one dash and
    // then fail on the second, where a run is expected.
    if (c.substr(i, 2) == "--") {
      i += 2;
    } else if (std::string_view("-._:@+").find(c[i]) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
  }
}

class ociTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "oci"; }

  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override {
    auto [dir, image] = SplitReference(reference);
    return NewReference(dir, image);
  }

  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    return ValidatePolicyScope(scope);
  }
};

}  // namespace

// Both halves are views into `reference` and live no longer than its text. "/a:b:c" gives "/a" and
// "b:c"; "/a" and "/a:" both give an empty image.
std::pair<std::string_view, std::string_view> SplitReference(std::string_view reference) {
  size_t colon = reference.find(':');
  if (colon == std::string_view::npos) return {reference, {}};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

bool ValidImageName(std::string_view image) {
  if (image.empty()) return false;
  size_t i = 0;
  for (;;) {
    size_t slash = image.find('/', i);
    // For "a/b" the pieces are "a" and "b". "a//b" and "a/" each produce an empty piece, which
    // ValidComponent refuses. On the last piece the count is npos, which takes the rest of the
    // text.
    if (!ValidComponent(image.substr(i, slash == std::string_view::npos ? slash : slash - i))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

base::Result<std::string> ResolveReferencePath(std::string_view path, std::string_view image) {
  // The colon check works on the resolved path, so a colon that comes in only through resolving is
  // caught as well.
  std::string resolved = TRY(directory::explicitfilepath::ResolvePathToFullyExplicit(path));
  // The reference text is split at its first colon, so a colon in the
  // path would not survive StringWithinTransport and ParseReference.
  if (resolved.find(':') != std::string::npos) {
    return base::Error::Format("Invalid OCI reference {}:{}: path {} contains a colon", path,
                               image, resolved);
  }
  // An empty image is allowed at this point: reading then takes the sole image of the index, while
  // NewImageDestination refuses it.
  if (!image.empty() && !ValidImageName(image)) {
    return base::Error::Format("Invalid image {}", image);
  }
  return resolved;
}

base::Result<> ValidatePolicyScope(std::string_view scope) {
  std::string_view dir = scope;
  if (size_t colon = scope.find(':'); colon != std::string_view::npos) {
    dir = scope.substr(0, colon);
    std::string_view image = scope.substr(colon + 1);
    // A colon with nothing after it is refused too, since the empty name is not valid; a scope for
    // the whole directory has no colon.
    if (!ValidImageName(image)) return base::Error::Format("Invalid image {}", image);
  }
  if (!dir.starts_with('/')) {
    return base::Error::Format("Invalid scope {}: must be an absolute path", scope);
  }
  // "/" would mean what the default scope "" means, and could shadow it.
  if (scope == "/") {
    return base::Error::New("Invalid scope \"/\": Use the generic default scope \"\"");
  }
  // A path in another spelling is refused, not rewritten: "/a/./b" fails, and the message offers
  // "/a/b".
  std::string cleaned = base::CleanPath(dir);
  if (cleaned != dir) {
    return base::Error::Format(
        "Invalid scope {}: Uses non-canonical path format, perhaps try with path {}", scope,
        cleaned);
  }
  return base::Ok();
}

std::vector<std::string> PathNamespaces(std::string_view resolved) {
  // "/" is left out: it would mean what the default scope means.
  std::vector<std::string> namespaces;
  std::string path(resolved);
  // Goes from the most specific path to the least: "/a/b" gives "/a/b" and then "/a". Cutting "/a"
  // at its slash leaves an empty string, which has no slash and ends the loop.
  for (;;) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") break;
    namespaces.push_back(path);
    path.resize(slash);
  }
  return namespaces;
}

const types::ImageTransport& Transport() {
  // Created on first use and never freed, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const auto* transport = new ociTransport();
  return *transport;
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view dir,
                                                                  std::string_view image) {
  std::string resolved = TRY(ResolveReferencePath(dir, image));
  // Both spellings are kept: the layout's files are opened through the directory as given, not
  // through the resolved path.
  return std::make_unique<internal::ociReference>(std::string(dir), std::move(resolved),
                                                  std::string(image));
}

base::Result<Descriptor> LoadManifestDescriptor(const types::ImageReference& ref,
                                                FileAccess access) {
  // A reference of another transport gives a null pointer here, which becomes an error and not an
  // exception.
  const auto* oci = dynamic_cast<const internal::ociReference*>(&ref);
  if (oci == nullptr) return base::Error::New("error typecasting, need type ociRef");
  internal::LayoutFiles files = TRY(internal::LayoutFiles::Open(oci->dir(), access));
  return internal::chooseManifest(*oci, files);
}

base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(const types::ImageReference& ref,
                                                                 const types::SystemContext*,
                                                                 FileAccess access) {
  const auto* oci = dynamic_cast<const internal::ociReference*>(&ref);
  if (oci == nullptr) return base::Error::New("error typecasting, need type ociRef");
  // Unlike the method of the same name on the reference, which uses kFollow, this lets the caller
  // choose the file access.
  return internal::newImageSource(*oci, access);
}

namespace internal {

const types::ImageTransport& ociReference::Transport() const { return layout::Transport(); }

base::Result<std::unique_ptr<types::Image>> ociReference::NewImage(
    const types::SystemContext* ctx) const {
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  auto img = image::FromSource(src);
  // On failure the source is still held here and has to be closed. The result of Close is dropped
  // so that the caller gets the error from FromSource.
  if (!img) (void)src->Close();
  return img;
}

base::Result<std::unique_ptr<types::ImageSource>> ociReference::NewImageSource(
    const types::SystemContext*) const {
  return newImageSource(*this, FileAccess::kFollow);
}

base::Result<std::unique_ptr<types::ImageDestination>> ociReference::NewImageDestination(
    const types::SystemContext*) const {
  // The name is what PutManifest writes into the descriptor's annotation, and what chooseManifest
  // later looks for.
  if (image_.empty()) return base::Error::New("cannot save image with empty image.ref.name");
  return newImageDestination(*this);
}

base::Result<> ociReference::DeleteImage(const types::SystemContext*) const {
  return base::Error::New("Deleting images not implemented for oci: images");
}

std::string ociReference::indexPath() const { return base::JoinPath(dir_, "index.json"); }
std::string ociReference::ociLayoutPath() const { return base::JoinPath(dir_, "oci-layout"); }

base::Result<std::string> blobRelativePath(const base::digest::Digest& digest) {
  // The digest must be validated before its parts become path elements. A valid sha256 digest
  // gives "blobs/sha256/" followed by its hex. The result is relative, so it can be joined to a
  // directory or looked up beneath an open root.
  TRY_WRAP(digest.Validate(), "unexpected digest reference {}", digest.String());
  return "blobs/" + std::string(digest.AlgorithmPart()) + "/" + std::string(digest.Hex());
}

base::Result<LayoutFiles> LayoutFiles::Open(const std::string& dir, FileAccess access) {
  // The empty Fd is what later tells OpenFile to use plain paths. Nothing is opened yet, so a
  // missing directory shows only at the first read.
  if (access == FileAccess::kFollow) return LayoutFiles(dir, base::Fd());
  const std::string path = dir.empty() ? "." : dir;
  // O_PATH is enough, as the descriptor serves only as the starting point for lookups; O_DIRECTORY
  // makes anything but a directory fail here.
  base::Fd root = TRY(base::Open(path, O_PATH | O_DIRECTORY));
  return LayoutFiles(dir, std::move(root));
}

base::Result<base::Fd> LayoutFiles::OpenFile(const std::string& rel) const {
  const std::string path = base::JoinPath(dir_, rel);
  if (!root_) return base::Open(path, O_RDONLY);
  auto in_root = [&](int flags) -> base::Result<base::Fd> {
    auto fd = base::OpenInRoot(root_.get(), rel, flags);
    // The errno is kept, but the message names the full path instead of the relative one.
    if (!fd) return base::Error::Errno(fd.error().Errno(), "open " + path);
    return fd;
  };
  // Looked at before it is opened, so that no device or pipe is opened.
  base::Fd file = TRY(in_root(O_PATH));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return base::Error::FromErrno("stat " + path);
  // Opening a pipe for reading could block until a writer comes, and opening a device can have
  // effects of its own.
  if (!S_ISREG(st.st_mode)) return base::Error::Format("{} is not a regular file", path);
  return in_root(O_RDONLY);
}

base::Result<std::string> LayoutFiles::ReadFile(const std::string& rel) const {
  base::Fd fd = TRY(OpenFile(rel));
  return base::ReadAll(fd.get());
}

base::Result<Descriptor> chooseManifest(const ociReference& ref, const LayoutFiles& files) {
  std::string text = TRY(files.ReadFile("index.json"));
  Index index;
  TRY(base::FromJson(text, &index));
  if (!ref.image().empty()) {
    for (const Descriptor& d : index.Manifests) {
      // Descriptors of other media types are passed over even if their name matches. Among the
      // rest the first match wins.
      if (d.MediaType != manifest::OCIManifestType) continue;
      auto name = d.Annotations.find(std::string(AnnotationRefName));
      if (name != d.Annotations.end() && name->second == ref.image()) return d;
    }
    return base::Error::Format("no descriptor found for reference {}", base::Quote(ref.image()));
  }
  // Without a name the choice must be unique. An empty index is refused here too, so front() below
  // has an element to return.
  if (index.Manifests.size() != 1) {
    return base::Error::New("more than one image in oci, choose an image");
  }
  return index.Manifests.front();
}

}  // namespace internal
}  // namespace image::oci::layout
