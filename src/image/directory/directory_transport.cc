/*
 * Turns a path into a dirReference and lets that reference open sources and destinations. The
 * reference carries two forms of the path: the one as written, from which file names are built,
 * and the resolved one, from which the policy namespaces are derived. The file naming helpers at
 * the end are shared by reading and writing, so both sides agree on the layout.
 */
#include "image/directory/directory_transport.h"

#include "base/path.h"
#include "image/directory/explicitfilepath/path.h"
#include "image/directory/internal/directory.h"
#include "image/image/image.h"

namespace image::directory {
namespace {

class dirTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "dir"; }

  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override {
    return NewReference(reference);
  }

  base::Result<> ValidatePolicyConfigurationScope(std::string_view scope) const override {
    if (!scope.starts_with('/')) {
      return base::Error::Format("Invalid scope {}: Must be an absolute path", scope);
    }
    // "/" would mean what the default scope "" means, and could shadow it.
    if (scope == "/") {
      return base::Error::New("Invalid scope \"/\": Use the generic default scope \"\"");
    }
    // The scope is only checked, not rewritten: "/a/../b" is refused with "/b" as the suggestion.
    // "//" passes the test for "/" above and is caught here.
    std::string cleaned = base::CleanPath(scope);
    if (cleaned != scope) {
      return base::Error::Format("Invalid scope {}: Uses non-canonical format, perhaps try {}",
                                 scope, cleaned);
    }
    return base::Ok();
  }
};

}  // namespace

const types::ImageTransport& Transport() {
  // The object is made once, on first use, and not destroyed, so references to it stay valid even
  // while the process shuts down. There being one instance, transports can be compared by address.
  static const auto* transport = new dirTransport();
  return *transport;
}

base::Result<std::unique_ptr<types::ImageReference>> NewReference(std::string_view path) {
  // Resolving comes first, so no reference exists for a path whose parent is missing.
  std::string resolved = TRY(explicitfilepath::ResolvePathToFullyExplicit(path));
  return std::make_unique<internal::dirReference>(std::string(path), std::move(resolved));
}

namespace internal {

// The qualified name is needed: a plain Transport() would call this method again.
const types::ImageTransport& dirReference::Transport() const { return directory::Transport(); }

std::vector<std::string> dirReference::PolicyConfigurationNamespaces() const {
  // "/" is left out: it would mean what the default scope means.
  std::vector<std::string> namespaces;
  std::string path = resolvedPath_;
  for (;;) {
    size_t slash = path.rfind('/');
    // "/srv/images/box" yields "/srv/images" and then "/srv"; the slash at position 0 ends the
    // walk. The path itself is not listed, and "/" yields nothing.
    if (slash == std::string::npos || slash == 0) break;
    path.resize(slash);
    namespaces.push_back(path);
  }
  return namespaces;
}

base::Result<std::unique_ptr<types::Image>> dirReference::NewImage(
    const types::SystemContext* ctx) const {
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  auto img = image::FromSource(src);
  // After a failure the source is still held here and is closed. The error of Close is dropped in
  // favour of the one that explains the failure.
  if (!img) (void)src->Close();
  return img;
}

base::Result<std::unique_ptr<types::ImageSource>> dirReference::NewImageSource(
    const types::SystemContext*) const {
  return newImageSource(*this);
}

base::Result<std::unique_ptr<types::ImageDestination>> dirReference::NewImageDestination(
    const types::SystemContext*) const {
  return newImageDestination(*this);
}

base::Result<> dirReference::DeleteImage(const types::SystemContext*) const {
  return base::Error::New("Deleting images not implemented for dir: images");
}

std::string dirReference::manifestPath() const { return base::JoinPath(path_, "manifest.json"); }

base::Result<std::string> dirReference::layerPath(const base::digest::Digest& digest) const {
  // The hexadecimal part becomes a file name, so validation must come before Hex() is used:
  // "sha256:../x" fails here and does not turn into a path in the parent directory.
  TRY_WRAP(digest.Validate(), "unexpected digest reference {}", digest.String());
  return base::JoinPath(path_, std::string(digest.Hex()) + ".tar");
}

// Indexes start at 0 and file names at 1, so index 0 is "signature-1".
std::string dirReference::signaturePath(size_t index) const {
  return base::JoinPath(path_, "signature-" + std::to_string(index + 1));
}

}  // namespace internal
}  // namespace image::directory
