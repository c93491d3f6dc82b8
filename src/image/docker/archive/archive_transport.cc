/*
 * Connects the transport interface to the Docker tarball reader and writer in tarfile. Parsing
 * yields a reference made of a path and an optional tagged name, and the reference opens sources
 * and destinations. A source is given only the path and forwards its reads; a destination opens
 * the file at once, owns the descriptor and forwards its writes through it. What is decided here
 * is the syntax of references, when a name is required and which files may be written. For a
 * destination, Commit has to come before Close, since Close only closes the descriptor.
 */
#include "image/docker/archive/archive_transport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/docker/tarfile/dest.h"
#include "image/docker/tarfile/src.h"
#include "image/image/image.h"

namespace image::docker::archive {
namespace {

// Holds no state, so the one instance behind Transport() serves every reference.
class archiveTransport final : public types::ImageTransport {
 public:
  std::string Name() const override { return "docker-archive"; }
  base::Result<std::unique_ptr<types::ImageReference>> ParseReference(
      std::string_view reference) const override {
    // The qualifier is needed: a plain ParseReference would find this member and call itself
    // without end.
    return archive::ParseReference(reference);
  }
  // References of this transport have an empty policy identity and no namespaces, so no scope
  // could ever match one; each is refused.
  base::Result<> ValidatePolicyConfigurationScope(std::string_view) const override {
    return base::Error::New(
        "docker-archive: does not support any scopes except the default \"\" one");
  }
};

// A null destinationRef_ means that no name was given. Sources accept that, while
// NewImageDestination refuses it.
class archiveReference final : public types::ImageReference {
 public:
  archiveReference(std::string path, reference::NamedTaggedPtr ref)
      : destinationRef_(std::move(ref)), path_(std::move(path)) {}

  std::unique_ptr<types::ImageReference> Clone() const override {
    return std::make_unique<archiveReference>(path_, destinationRef_);
  }
  const types::ImageTransport& Transport() const override { return archive::Transport(); }
  // Gives text that ParseReference reads back, provided the path has no ":". The name is in its
  // full form: "/srv/a.tar:busybox" comes back as "/srv/a.tar:docker.io/library/busybox:latest".
  std::string StringWithinTransport() const override {
    if (!destinationRef_) return path_;
    return path_ + ":" + destinationRef_->String();
  }
  reference::NamedPtr DockerReference() const override { return destinationRef_; }
  std::string PolicyConfigurationIdentity() const override { return ""; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }

  base::Result<std::unique_ptr<types::Image>> NewImage(
      const types::SystemContext* ctx) const override {
    // Going through NewImageSource means that a name in the reference is warned about here too.
    std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
    return image::FromSource(src);
  }
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext* ctx) const override;
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext* ctx) const override;
  base::Result<> DeleteImage(const types::SystemContext*) const override {
    return base::Error::New("Deleting images not implemented for docker-archive: images");
  }

  const std::string& path() const { return path_; }
  const reference::NamedTaggedPtr& destinationRef() const { return destinationRef_; }

 private:
  reference::NamedTaggedPtr destinationRef_;
  std::string path_;
};

// Keeps a clone of the reference, so the caller's may be destroyed first. Close has nothing to do.
class archiveImageSource final : public types::ImageSource {
 public:
  explicit archiveImageSource(const archiveReference& ref)
      : ref_(ref.Clone()), src_(ref.path()) {}

  const types::ImageReference& Reference() const override { return *ref_; }
  base::Result<> Close() override { return base::Ok(); }
  base::Result<types::ManifestBlob> GetManifest() override { return src_.GetManifest(); }
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest&) override {
    return base::Error::New("Manifest lists are not supported by \"docker-archive:\"");
  }
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    return src_.GetBlob(info);
  }
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override {
    return src_.GetSignatures(ctx);
  }

 private:
  std::unique_ptr<types::ImageReference> ref_;
  tarfile::Source src_;
};

// The reference must have a name, because the constructor dereferences it; NewImageDestination
// checks this beforehand.
class archiveImageDestination final : public types::ImageDestination {
 public:
  archiveImageDestination(const archiveReference& ref, base::Fd file)
      : ref_(ref.Clone()),
        file_(std::move(file)),
        writer_(file_.get()),
        dest_(writer_, *ref.destinationRef()) {}

  const types::ImageReference& Reference() const override { return *ref_; }
  // Does not commit: a caller that skips Commit gets no error from here.
  base::Result<> Close() override { return file_.Close(); }
  std::vector<std::string> SupportedManifestMIMETypes() override {
    return dest_.SupportedManifestMIMETypes();
  }
  base::Result<> SupportsSignatures() override { return dest_.SupportsSignatures(); }
  bool ShouldCompressLayers() override { return dest_.ShouldCompressLayers(); }
  bool AcceptsForeignLayerURLs() override { return dest_.AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() override { return dest_.MustMatchRuntimeOS(); }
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
  base::Result<> Commit() override { return dest_.Commit(); }

 private:
  std::unique_ptr<types::ImageReference> ref_;
  // The order of these three members matters. They are initialized from top to bottom, and writer_
  // needs the open descriptor while dest_ needs writer_; destruction runs the other way, so the
  // descriptor goes last.
  base::Fd file_;
  base::io::FdWriter writer_;  // does not own file_
  tarfile::Destination dest_;
};

// Does not touch the file, so a missing tarball is reported by the first read and not here.
base::Result<std::unique_ptr<types::ImageSource>> archiveReference::NewImageSource(
    const types::SystemContext*) const {
  if (destinationRef_) {
    base::log::Warnf("docker-archive: references are not supported for sources (ignoring)");
  }
  return std::unique_ptr<types::ImageSource>(std::make_unique<archiveImageSource>(*this));
}

base::Result<std::unique_ptr<types::ImageDestination>> archiveReference::NewImageDestination(
    const types::SystemContext*) const {
  // Checked before the open, which would otherwise leave a new empty file behind for a reference
  // that is refused anyway.
  if (!destinationRef_) {
    return base::Error::New(
        "docker-archive: destination reference not supplied (must be of form "
        "<path>:<reference:tag>)");
  }
  // Not truncated: an existing image is refused below rather than lost.
  auto file = base::Open(path_, O_WRONLY | O_CREAT, 0644);
  if (!file.ok()) return file.error().Wrapf("error opening file {}", base::Quote(path_));
  // Examines the open descriptor and not the path, so the file checked is the very one that will
  // be written.
  struct stat st;
  if (::fstat(file->get(), &st) != 0) {
    return base::Error::FromErrno().Wrapf("error statting file {}", base::Quote(path_));
  }
  // The size counts only for regular files; a pipe or a device passes whatever it reports. A file
  // of 0 bytes is accepted, one of 8 bytes is refused.
  if (S_ISREG(st.st_mode) && st.st_size != 0) {
    return base::Error::New("docker-archive doesn't support modifying existing images");
  }
  return std::unique_ptr<types::ImageDestination>(
      std::make_unique<archiveImageDestination>(*this, std::move(*file)));
}

}  // namespace

// Never deleted, so references can still use it while static objects are destroyed at exit.
const types::ImageTransport& Transport() {
  static const auto* t = new archiveTransport();
  return *t;
}

base::Result<std::unique_ptr<types::ImageReference>> ParseReference(std::string_view text) {
  if (text.empty()) {
    return base::Error::Format(
        "docker-archive reference {} isn't of the form <path>[:<reference>]", text);
  }
  // "rel.tar:example.com:5000/team/app:v1" splits into "rel.tar" and
  // "example.com:5000/team/app:v1". With "/a.tar:" the name is empty and fails to parse. With
  // ":busybox:1" the path is empty, which is accepted here and fails only when the file is opened.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return NewReference(std::string(text), nullptr);
  reference::NamedPtr named = TRY_WRAP(reference::ParseNormalizedNamed(text.substr(colon + 1)),
                                       "docker-archive parsing reference");
  // "busybox" becomes "busybox:latest", while a name with a digest gets no tag. The digest needs
  // its own check below, because "busybox:1@sha256:..." has a tag as well and would pass as
  // tagged.
  named = reference::TagNameOnly(std::move(named));
  reference::NamedTaggedPtr tagged = reference::AsNamedTagged(named);
  if (reference::AsCanonical(named) || !tagged) {
    return base::Error::Format("docker-archive doesn't support digest references: {}", text);
  }
  return NewReference(std::string(text.substr(0, colon)), std::move(tagged));
}

// Takes the path unchecked; a null name makes a reference without one.
std::unique_ptr<types::ImageReference> NewReference(std::string path,
                                                    reference::NamedTaggedPtr name) {
  return std::make_unique<archiveReference>(std::move(path), std::move(name));
}

// The reference class is private to this file, so callers elsewhere cannot do this cast
// themselves.
std::optional<std::string> ReferencePath(const types::ImageReference& ref) {
  auto* archive_ref = dynamic_cast<const archiveReference*>(&ref);
  if (archive_ref == nullptr) return std::nullopt;
  return archive_ref->path();
}

}  // namespace image::docker::archive
