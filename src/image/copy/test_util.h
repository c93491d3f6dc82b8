/*
 * Lets a test set up an image by hand, pass it to the copy code through an ordinary image
 * reference, and still inspect the fakes afterwards. AddSchema2Image, Tar and Gzip produce the
 * content of a FakeImageSource; a HandingReference then points at that source, or at a
 * destination, and wraps it in a new proxy on each open. The reference and the proxies only borrow
 * what they point at, so the test must keep the fakes alive until the copy has finished. A policy
 * context, for which AcceptAnything is the permissive choice, is the other thing a copy needs.
 */
#pragma once

// Fixtures of the copy tests: references that hand out prepared fake
// sources and destinations, a source whose manifest changes after its
// first fetch, and builders of layer tars and schema-2 images.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json_writer.h"
#include "image/docker/reference/reference.h"
#include "image/manifest/manifest.h"
#include "image/signature/policy_config.h"
#include "image/signature/policy_eval.h"
#include "image/types/types.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/tar/tar.h"
#include "testing/fake_image_source.h"
#include "testing/fake_transport.h"

namespace image::copy::testing {

inline const testing_support::FakeTransport& HandingTransport() {
  // Created on the first call and never deleted, so the reference that Transport() returns stays
  // valid until the process ends.
  static const auto* t = new testing_support::FakeTransport("fake");
  return *t;
}

// Hands a test's source to the copy, which owns and destroys what it
// opens, while the test keeps the object to look at afterwards.
class SourceProxy final : public types::ImageSource {
 public:
  // Destroying the proxy leaves the source alive because only a reference is kept. Close is
  // forwarded like the other calls, so the test's own object sees it.
  explicit SourceProxy(types::ImageSource& s) : s_(s) {}
  const types::ImageReference& Reference() const override { return s_.Reference(); }
  base::Result<> Close() override { return s_.Close(); }
  base::Result<types::ManifestBlob> GetManifest() override { return s_.GetManifest(); }
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& d) override {
    return s_.GetTargetManifest(d);
  }
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    return s_.GetBlob(info);
  }
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override {
    return s_.GetSignatures(ctx);
  }

 private:
  types::ImageSource& s_;
};

// Does for destinations what SourceProxy does for sources. The capability questions, such as
// ShouldCompressLayers and SupportedManifestMIMETypes, are forwarded too, so the copy acts on the
// answers of the test's destination.
class DestinationProxy final : public types::ImageDestination {
 public:
  explicit DestinationProxy(types::ImageDestination& d) : d_(d) {}
  const types::ImageReference& Reference() const override { return d_.Reference(); }
  base::Result<> Close() override { return d_.Close(); }
  std::vector<std::string> SupportedManifestMIMETypes() override {
    return d_.SupportedManifestMIMETypes();
  }
  base::Result<> SupportsSignatures() override { return d_.SupportsSignatures(); }
  bool ShouldCompressLayers() override { return d_.ShouldCompressLayers(); }
  bool AcceptsForeignLayerURLs() override { return d_.AcceptsForeignLayerURLs(); }
  bool MustMatchRuntimeOS() override { return d_.MustMatchRuntimeOS(); }
  base::Result<types::BlobInfo> PutBlob(base::io::Reader& stream,
                                        const types::BlobInfo& info) override {
    return d_.PutBlob(stream, info);
  }
  base::Result<types::BlobPresence> HasBlob(const types::BlobInfo& info) override {
    return d_.HasBlob(info);
  }
  base::Result<types::BlobInfo> ReapplyBlob(const types::BlobInfo& info) override {
    return d_.ReapplyBlob(info);
  }
  base::Result<> PutManifest(std::string_view m) override { return d_.PutManifest(m); }
  base::Result<> PutSignatures(const std::vector<std::string>& s) override {
    return d_.PutSignatures(s);
  }
  base::Result<> Commit() override { return d_.Commit(); }

 private:
  types::ImageDestination& d_;
};

// A reference of the transport "fake" that opens the test's source or
// destination (either may be null), through proxies.
class HandingReference final : public types::ImageReference {
 public:
  // Neither pointer is owned: both objects must outlive this reference and the proxies opened from
  // it.
  HandingReference(std::string text, types::ImageSource* src, types::ImageDestination* dest)
      : text_(std::move(text)), src_(src), dest_(dest) {}
  // There is no copy to be had: a caller that clones this reference gets a null pointer, so the
  // original has to stay alive while it is in use.
  std::unique_ptr<types::ImageReference> Clone() const override { return nullptr; }
  const types::ImageTransport& Transport() const override { return HandingTransport(); }
  std::string StringWithinTransport() const override { return text_; }
  docker::reference::NamedPtr DockerReference() const override { return nullptr; }
  // The bare text is the one policy scope of this reference, since no wider namespaces are offered
  // below. AcceptAnything still covers it through its default entry.
  std::string PolicyConfigurationIdentity() const override { return text_; }
  std::vector<std::string> PolicyConfigurationNamespaces() const override { return {}; }
  base::Result<std::unique_ptr<types::Image>> NewImage(const types::SystemContext*) const override {
    return base::Error::New("not here");
  }
  base::Result<std::unique_ptr<types::ImageSource>> NewImageSource(
      const types::SystemContext*) const override {
    // A missing source becomes an ordinary error instead of a null dereference. Opening twice
    // gives two proxies over the same source, which therefore share its state and counters.
    if (!src_) return base::Error::New("no source to hand out");
    return std::make_unique<SourceProxy>(*src_);
  }
  base::Result<std::unique_ptr<types::ImageDestination>> NewImageDestination(
      const types::SystemContext*) const override {
    if (!dest_) return base::Error::New("no destination to hand out");
    return std::make_unique<DestinationProxy>(*dest_);
  }
  base::Result<> DeleteImage(const types::SystemContext*) const override {
    return base::Error::New("not here");
  }

 private:
  std::string text_;
  types::ImageSource* src_;
  types::ImageDestination* dest_;
};

// Passes everything to a FakeImageSource, except that every manifest fetch
// after the first returns `later`, and Close can fail.
class ChangingSource final : public types::ImageSource {
 public:
  ChangingSource(std::unique_ptr<testing_support::FakeImageSource> inner, std::string later)
      : inner_(std::move(inner)), later_(std::move(later)) {}
  testing_support::FakeImageSource& inner() { return *inner_; }
  void FailClose(base::Error e) { close_error_ = std::move(e); }
  int closes() const { return closes_; }

  const types::ImageReference& Reference() const override { return inner_->Reference(); }
  base::Result<> Close() override {
    // Counted before anything can fail, so unsuccessful closes are included. The inner source is
    // closed even when FailClose has set an error, and an error from the inner source takes
    // precedence over that one.
    ++closes_;
    TRY(inner_->Close());
    if (close_error_) return *close_error_;
    return base::Ok();
  }
  base::Result<types::ManifestBlob> GetManifest() override {
    // The inner fetch has to come first, because the counter is compared after it: at 1 the bytes
    // pass unchanged, at 2 they are replaced. Only the bytes change, so the MIME type remains the
    // one the inner source gave.
    types::ManifestBlob m = TRY(inner_->GetManifest());
    if (inner_->manifest_reads() > 1) m.bytes = later_;
    return m;
  }
  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest& d) override {
    return inner_->GetTargetManifest(d);
  }
  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    return inner_->GetBlob(info);
  }
  base::Result<std::vector<std::string>> GetSignatures(const base::Context& ctx) override {
    return inner_->GetSignatures(ctx);
  }

 private:
  std::unique_ptr<testing_support::FakeImageSource> inner_;
  std::string later_;
  std::optional<base::Error> close_error_;
  int closes_ = 0;
};

// A tar of regular files, name to content, in name order.
inline std::string Tar(const std::map<std::string, std::string>& files) {
  base::io::StringWriter out;
  storage::pkg::tar::Writer tw(out);
  // The map iterates in name order, and mode and time are fixed, so equal input gives equal bytes
  // and a digest that tests can compute again.
  for (const auto& [name, content] : files) {
    storage::pkg::tar::Header h;
    h.name = name;
    // A tar header precedes its content and must state the exact length: "seeded\n" gives 7.
    h.size = static_cast<int64_t>(content.size());
    h.mode = 0644;
    h.mod_time = {1500000000, 0};
    if (!tw.WriteHeader(h) || !tw.Write(content)) std::abort();
  }
  // Close writes the end of the archive, so it must precede Take.
  if (!tw.Close()) std::abort();
  return out.Take();
}

inline std::string Gzip(std::string_view data) {
  base::io::StringWriter out;
  auto gz = storage::pkg::archive::CompressStream(out, storage::pkg::archive::Gzip);
  // Close flushes what the compressor still holds and writes the gzip trailer; taking the output
  // earlier would give a truncated stream.
  if (!gz || !(*gz)->Write(data) || !(*gz)->Close()) std::abort();
  return out.Take();
}

// Failures come back as a text in angle brackets, so a comparison with the expected content fails
// and shows the reason.
inline std::string Gunzip(std::string_view data) {
  base::io::StringReader in(data);
  auto r = storage::pkg::archive::DecompressStream(in);
  if (!r) return "<not compressed: " + r.error().Message() + ">";
  auto all = base::io::ReadAll(**r);
  (void)(*r)->Close();
  return all ? *all : "<damaged: " + all.error().Message() + ">";
}

struct Layer {
  std::string bytes;
  // Copied into the manifest as given and not checked against the bytes.
  std::string media_type = std::string(manifest::Schema2LayerType);
  std::vector<std::string> urls;
};

// A schema-2 image: the configuration (with the DiffIDs given, in layer
// order) and a manifest over it and the layers, all added to `src`.
inline std::string AddSchema2Image(testing_support::FakeImageSource& src,
                                   const std::vector<Layer>& layers,
                                   const std::vector<std::string>& diff_ids,
                                   std::string_view os = "linux") {
  // The configuration is finished first because the manifest quotes its size and digest. The
  // DiffIDs are written as passed, so the caller has to supply the digests of the uncompressed
  // layers.
  base::JsonWriter c;
  c.BeginObject();
  c.Field("architecture", "amd64");
  c.Field("os", os);
  c.Key("rootfs");
  c.BeginObject();
  c.Field("type", "layers");
  c.Field("diff_ids", diff_ids);
  c.EndObject();
  c.EndObject();
  std::string config = *c.Finish();
  base::digest::Digest config_digest = src.AddBlob(config);

  base::JsonWriter m;
  m.BeginObject();
  m.Field("schemaVersion", 2);
  m.Field("mediaType", manifest::Schema2ManifestType);
  m.Key("config");
  m.BeginObject();
  m.Field("mediaType", manifest::Schema2ConfigType);
  m.Field("size", static_cast<int64_t>(config.size()));
  m.Field("digest", config_digest.String());
  m.EndObject();
  m.Key("layers");
  m.BeginArray();
  for (const Layer& l : layers) {
    // Size and digest are taken from the same bytes that the source will serve, so each descriptor
    // matches its blob.
    base::digest::Digest d = src.AddBlob(l.bytes);
    m.BeginObject();
    m.Field("mediaType", l.media_type);
    m.Field("size", static_cast<int64_t>(l.bytes.size()));
    m.Field("digest", d.String());
    // The field is left out, not written as an empty list, for a layer without URLs.
    if (!l.urls.empty()) m.Field("urls", l.urls);
    m.EndObject();
  }
  m.EndArray();
  m.EndObject();
  std::string text = *m.Finish();
  // The source serves exactly the text that is returned, so a test can compare a copied manifest
  // byte for byte.
  src.SetManifest(text, manifest::Schema2ManifestType);
  return text;
}

inline std::unique_ptr<signature::PolicyContext> PolicyContextOf(std::string_view json) {
  auto policy = signature::NewPolicyFromBytes(json);
  if (!policy) std::abort();
  auto pc = signature::NewPolicyContext(std::shared_ptr<const signature::Policy>(std::move(*policy)));
  if (!pc) std::abort();
  return std::move(*pc);
}

// Accepts unsigned images. When the result is dereferenced directly in a call's arguments, the
// context lives until that call has returned.
inline std::unique_ptr<signature::PolicyContext> AcceptAnything() {
  return PolicyContextOf(R"({"default":[{"type":"insecureAcceptAnything"}]})");
}

// Short names are completed: "busybox" becomes "docker.io/library/busybox". A name that does not
// parse aborts the test program.
inline docker::reference::NamedPtr Named(std::string_view s) {
  auto n = docker::reference::ParseNormalizedNamed(s);
  if (!n) std::abort();
  return *n;
}

}  // namespace image::copy::testing
