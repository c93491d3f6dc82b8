/*
 * Turns a chain of stored layers and two encoded configurations into an image source that can be
 * copied elsewhere. NewImageSource walks the chain from the top layer to the base, stages each
 * layer as a blob file when exporting, and builds the OCI and Docker documents side by side before
 * keeping the pair that was asked for. The resulting source serves its configuration from memory
 * and its layers from files named by digest, so it owns the staging directory until it is closed
 * or destroyed. Order matters throughout: a layer must be fully written before its digest is
 * known, and a configuration must be complete before its manifest can record its digest and size.
 */
#include "libtesk/images/copy_ref.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/scope_guard.h"
#include "base/temp.h"
#include "cmd/molvar/docker/config.h"
#include "cmd/molvar/docker/manifest.h"
#include "image/image/image.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_transport.h"
#include "image/types/oci_image.h"

namespace libtesk::images {

namespace types = image::types;
namespace archive = storage::pkg::archive;
namespace docker = cmd::molvar::docker;
using base::Quote;

namespace {

constexpr std::string_view kOCIManifest = image::manifest::OCIManifestType;
constexpr std::string_view kDockerManifest = image::manifest::Schema2ManifestType;
constexpr std::string_view kDockerConfig = "application/vnd.docker.container.image.v1+json";

// A new directory of our own under TMPDIR (else /tmp), mode 0700: named
// "molvar" and random digits, made by mkdir so that a path someone else
// made (or planted) is never used.
base::Result<std::string> MakeStagingDir() {
  // A TMPDIR that is set but empty counts as unset; otherwise the directory would be made in the
  // file system's root.
  const char* env = std::getenv("TMPDIR");
  std::string root = env != nullptr && *env != '\0' ? env : "/tmp";
  // One generator for each thread, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The remainder is below 10^10, so the name ends in one to ten digits, without leading zeros.
    std::string path = root + "/molvar" + std::to_string(rng() % 10000000000ULL);
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // Only a name already taken is worth another try. A missing root or a lack of permission would
    // fail the same way each time, so it is returned at once.
    if (errno != EEXIST) return base::Error::FromErrno("mkdir " + path);
  }
  return base::Error::Errno(EEXIST, "mkdir " + root + "/molvar*");
}

// For the scope guard and the destructor, which have no way to return an error, so a failure is
// only logged.
void RemoveStagingDir(const std::string& path) {
  if (auto r = base::RemoveAll(path); !r.ok()) {
    base::log::Errorf("error removing {}: {}", Quote(path), r.error().Message());
  }
}

// Whether `digest` is the text of a SHA-256 digest, and so the name of a
// file we may have staged.
bool IsStagedName(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  // The prefix has 7 characters, so only a text of exactly 71 passes. Upper-case hex digits are
  // refused below, as are "/" and ".", which keeps the name within one directory.
  if (!digest.starts_with(kPrefix) || digest.size() != kPrefix.size() + 64) return false;
  for (char c : digest.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Counts what passes.
class CountingWriter final : public base::io::Writer {
 public:
  // Reports the whole chunk as taken, so it never looks like a short write to the MultiWriter it
  // is part of.
  base::Result<size_t> Write(std::string_view data) override {
    n += static_cast<int64_t>(data.size());
    return data.size();
  }
  int64_t n = 0;
};

// A stream whose closing also logs that reading ended.
class LoggedReader final : public base::io::ReadCloser {
 public:
  LoggedReader(std::unique_ptr<base::io::ReadCloser> r, std::string done)
      : r_(std::move(r)), done_(std::move(done)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  // The message is logged whether or not closing succeeded, and the result of the wrapped stream
  // is still what the caller gets.
  base::Result<> Close() override {
    auto r = r_->Close();
    base::log::Debugf("{}", done_);
    return r;
  }

 private:
  std::unique_ptr<base::io::ReadCloser> r_;
  std::string done_;
};

// `blob` and `size` describe the file as written, after compression, and go into the manifest.
// `diffID` is the digest of the uncompressed tar and goes into the configuration's root file
// system.
struct StagedLayer {
  base::digest::Digest blob;
  int64_t size = 0;
  base::digest::Digest diffID;
};

// One layer through one pipeline: the store's diff, decompressed, hashed
// as the tar it is, compressed, and written to "layer" in `dir` while the
// blob is counted and hashed; then renamed to the blob's digest. Every
// stream is closed before this returns, so only one layer's are open at a
// time.
base::Result<StagedLayer> StageLayer(storage::Store& store, const std::string& dir,
                                     const std::string& layer, archive::Compression compression) {
  std::unique_ptr<base::io::ReadCloser> diff =
      TRY_WRAP(store.Diff("", layer, nullptr), "error extracting layer {}", Quote(layer));
  // The guards cover the early error returns. They run in reverse order of declaration, so the
  // decompressed stream is closed before the diff it reads from.
  base::ScopeGuard close_diff([&] { (void)diff->Close(); });
  std::unique_ptr<base::io::ReadCloser> tar =
      TRY_WRAP(archive::DecompressStream(*diff), "error decompressing layer {}", Quote(layer));
  base::ScopeGuard close_tar([&] { (void)tar->Close(); });

  // A fixed name, as the digest is known only at the end. O_EXCL refuses a file that is already
  // there, and the rename below frees the name for the next layer.
  const std::string staging = dir + "/layer";
  base::Fd fd = TRY_WRAP(base::Open(staging, O_WRONLY | O_CREAT | O_EXCL, 0600),
                         "error opening file for layer {}", Quote(layer));
  base::io::FdWriter file(fd.get());
  CountingWriter written;
  base::digest::Digester blob_digest;
  // Sits behind the compressor, so the file, the count and the blob digest all see the same
  // compressed bytes.
  base::io::MultiWriter out({&file, &written, &blob_digest});
  std::unique_ptr<base::io::WriteCloser> compressor =
      TRY_WRAP(archive::CompressStream(out, compression), "error compressing layer {}",
               Quote(layer));

  base::digest::Digester diff_digest;
  int64_t copied = 0;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    size_t n = TRY_WRAP(tar->Read(buf), "error storing layer {} to file", Quote(layer));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    // Hashed before compression, so the diff ID does not depend on the compression chosen.
    diff_digest.Update(chunk);
    copied += static_cast<int64_t>(n);
    TRY_WRAP(compressor->Write(chunk), "error storing layer {} to file", Quote(layer));
  }
  // Closing flushes what the compressor still holds, so it must come before the file is closed and
  // before the count and the blob digest are read. The explicit close of the file lets a late
  // write error be reported.
  TRY_WRAP(compressor->Close(), "error storing layer {} to file", Quote(layer));
  TRY_WRAP(fd.Close(), "error storing layer {} to file", Quote(layer));

  // Each guard is dismissed before its explicit close, so the stream is not closed twice and a
  // failure to close is returned instead of dropped.
  close_tar.Dismiss();
  TRY_WRAP(tar->Close(), "error decompressing layer {}", Quote(layer));
  close_diff.Dismiss();
  TRY_WRAP(diff->Close(), "error extracting layer {}", Quote(layer));

  // Without compression, as many bytes must leave as came in. With compression the two counts
  // normally differ, so there is nothing to compare.
  if (compression == archive::Uncompressed && written.n != copied) {
    return base::Error::Format("inconsistent layer size (copied {}, wrote {})", copied, written.n)
        .Wrapf("error storing layer {} to file", Quote(layer));
  }
  base::log::Debugf("layer {} size is {} bytes", Quote(layer), written.n);
  StagedLayer out_layer{.blob = blob_digest.Sum(), .size = written.n, .diffID = diff_digest.Sum()};
  // Two layers with the same content get the same name. The second rename then replaces the first
  // file with identical bytes, and both manifest entries find it.
  const std::string target = dir + "/" + out_layer.blob.String();
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return base::Error::FromErrno("rename " + staging + " " + target)
        .Wrapf("error storing layer {} to file", Quote(layer));
  }
  return out_layer;
}

void WriteOCIDescriptor(base::JsonWriter& w, std::string_view media_type,
                        const base::digest::Digest& digest, int64_t size) {
  w.BeginObject();
  w.Field("mediaType", media_type);
  w.Field("digest", digest.String());
  w.Field("size", size);
  w.EndObject();
}

// Gathers the values while the layers are staged; the configuration digest and size are filled in
// last. A layer size of -1 means that the layer was not staged.
struct OCIManifest {
  base::digest::Digest configDigest;
  int64_t configSize = 0;
  struct Layer {
    std::string mediaType;
    base::digest::Digest digest;
    int64_t size;
  };
  std::vector<Layer> layers;
  std::map<std::string, std::string> annotations;
};

// The OCI image manifest: no top-level "mediaType", "annotations" only when
// there are some.
base::Result<std::string> EncodeOCIManifest(const OCIManifest& m) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 2);
  w.Key("config");
  WriteOCIDescriptor(w, image::manifest::OCIConfigType, m.configDigest, m.configSize);
  w.Key("layers");
  w.BeginArray();
  // The array is opened and closed even when there are no layers, so the key is always written.
  for (const auto& l : m.layers) WriteOCIDescriptor(w, l.mediaType, l.digest, l.size);
  w.EndArray();
  w.OmitEmpty("annotations", m.annotations);
  w.EndObject();
  return w.Finish();
}

// Serves one finished manifest with its configuration and the staged layers. It is the sole owner
// of the directory at `path_`.
class copySource final : public types::ImageSource {
 public:
  copySource(std::string path, const CopyRef& ref, std::string config, std::string manifest,
             std::string manifest_type)
      : path_(std::move(path)),
        ref_(ref.Clone()),
        config_(std::move(config)),
        configDigest_(base::digest::FromBytes(config_)),
        manifest_(std::move(manifest)),
        manifestType_(std::move(manifest_type)) {}
  // Covers a source that is dropped without Close. After Close the path is empty and nothing is
  // left to do.
  ~copySource() override {
    if (!path_.empty()) RemoveStagingDir(path_);
  }

  const types::ImageReference& Reference() const override { return *ref_; }

  base::Result<> Close() override {
    // The path is cleared before the removal is tried, so a second Close returns success and the
    // destructor does not try again, even when the removal failed.
    std::string path = std::exchange(path_, {});
    if (path.empty()) return base::Ok();
    if (auto r = base::RemoveAll(path); !r.ok()) {
      base::log::Errorf("error removing {}: {}", Quote(path), r.error().Message());
      return r;
    }
    return base::Ok();
  }

  base::Result<types::ManifestBlob> GetManifest() override {
    return types::ManifestBlob{.bytes = manifest_, .mime_type = manifestType_};
  }

  base::Result<types::ManifestBlob> GetTargetManifest(const base::digest::Digest&) override {
    return base::Error::New("TODO");
  }

  base::Result<std::vector<std::string>> GetSignatures(const base::Context&) override {
    return std::vector<std::string>{};
  }

  base::Result<types::BlobStream> GetBlob(const types::BlobInfo& info) override {
    // Compared first because the configuration is held in memory and has no file in the staging
    // directory.
    if (info.Digest == configDigest_) {
      base::log::Debugf("start reading config");
      return types::BlobStream{
          .stream = std::make_unique<LoggedReader>(
              std::make_unique<base::io::OwnedStringReader>(config_), "finished reading config"),
          .size = static_cast<int64_t>(config_.size()),
      };
    }
    const std::string& digest = info.Digest.String();
    const std::string file = path_ + "/" + digest;
    // Only a digest text can name a staged blob; anything else (a path
    // with "/" or "..") is simply not here.
    auto fd = IsStagedName(digest) ? base::Open(file, O_RDONLY)
                                   : base::Result<base::Fd>(base::Error::Errno(ENOENT, "open " + file));
    if (!fd.ok()) {
      base::log::Debugf("error reading layer {}: {}", Quote(digest), fd.error().Message());
      return fd.error();
    }
    // Stays -1, for unknown, when fstat fails. The blob can still be read, so that is only a
    // warning.
    int64_t size = -1;
    struct stat st;
    if (::fstat(fd->get(), &st) == 0) {
      size = st.st_size;
    } else {
      base::log::Warnf("error reading size of layer {}: {}", Quote(digest),
                       base::Error::FromErrno("fstat " + file).Message());
    }
    base::log::Debugf("reading layer {}", Quote(digest));
    // Release hands the descriptor to the reader, which closes it. Being already open, it stays
    // readable even if the staging directory is removed meanwhile.
    return types::BlobStream{
        .stream = std::make_unique<LoggedReader>(
            std::make_unique<base::io::FdReader>(fd->Release(), /*own=*/true),
            fmt::format("finished reading layer {}", Quote(digest))),
        .size = size,
    };
  }

 private:
  std::string path_;
  std::unique_ptr<types::ImageReference> ref_;
  // Must stay declared before `configDigest_`, whose initialiser hashes this member: members are
  // initialised in order of declaration, and the constructor's parameter has been moved from by
  // then.
  std::string config_;
  base::digest::Digest configDigest_;
  std::string manifest_;
  std::string manifestType_;
};

}  // namespace

// Gives the copy its own set of fields, which lets a source keep a valid Reference() after the
// original reference is gone.
std::unique_ptr<types::ImageReference> CopyRef::Clone() const {
  return std::make_unique<CopyRef>(f_);
}

const types::ImageTransport& CopyRef::Transport() const {
  return image::storage::StoreTransportInstance();
}

std::string CopyRef::StringWithinTransport() const {
  return f_.names.empty() ? std::string() : f_.names.front();
}

base::Result<std::unique_ptr<types::Image>> CopyRef::NewImage(
    const types::SystemContext* ctx) const {
  // Runs the whole staging, so opening an image this way costs as much as preparing it for a copy.
  std::unique_ptr<types::ImageSource> src = TRY(NewImageSource(ctx));
  auto img = image::image::FromSource(src);
  // A source still held here after a failure has not been taken over, so it is closed, which also
  // removes its staging directory.
  if (!img.ok() && src != nullptr) (void)src->Close();
  return img;
}

base::Result<std::unique_ptr<types::ImageDestination>> CopyRef::NewImageDestination(
    const types::SystemContext*) const {
  return base::Error::New("can't write to a container");
}

// Succeeds without touching the store, so the layers and the container stay as they are.
base::Result<> CopyRef::DeleteImage(const types::SystemContext*) const { return base::Ok(); }

base::Result<std::unique_ptr<types::ImageSource>> CopyRef::NewImageSource(
    const types::SystemContext*) const {
  // Checked before a layer is looked up or a directory made. An empty type is refused too;
  // MakeImageRef has already turned that into the OCI type.
  const std::string& manifest_type = f_.preferredManifestType;
  if (manifest_type != kOCIManifest && manifest_type != kDockerManifest) {
    return base::Error::Format(
        "no supported manifest types (attempted to use {}, only know {} and {})",
        Quote(manifest_type), Quote(kOCIManifest), Quote(kDockerManifest));
  }

  // Base layer first.
  std::vector<std::string> layers;
  // Follows the parents until one is empty, putting each layer in front. For a top layer "c" over
  // "b" over "a" the list grows from [c] to [b, c] to [a, b, c]. An empty `layerID` gives an empty
  // list.
  for (std::string id = f_.layerID; !id.empty();) {
    storage::Layer layer = TRY_WRAP(f_.store->Layer(id), "unable to read layer {}", Quote(id));
    layers.insert(layers.begin(), layer.ID);
    id = layer.Parent;
  }
  // The list is put together only when debug messages are on.
  if (base::log::Enabled(base::log::Level::kDebug)) {
    std::string list;
    for (const auto& l : layers) list += (list.empty() ? "" : " ") + Quote(l);
    base::log::Debugf("layer list: [{}]", list);
  }

  std::string path = TRY(MakeStagingDir());
  base::log::Debugf("using {} to hold temporary data", Quote(path));
  // Until it is dismissed, an error return below removes the directory with whatever has been
  // staged so far.
  base::ScopeGuard remove_dir([&] { RemoveStagingDir(path); });

  types::OCIImage oimage;
  TRY(base::FromJson(f_.oconfig, &oimage));
  docker::V2Image dimage;
  TRY(base::FromJson(f_.dconfig, &dimage));

  OCIManifest omanifest{.annotations = f_.annotations};
  docker::V2S2Manifest dmanifest;
  dmanifest.SchemaVersion = 2;
  dmanifest.MediaType = std::string(kDockerManifest);
  dmanifest.Config.MediaType = std::string(kDockerConfig);
  // The layer list is optional and must exist before the loop adds to it; with no layers it stays
  // present and empty.
  dmanifest.Layers.emplace();
  // Diff IDs that came with the decoded configurations are dropped here, in both forms, and
  // rebuilt from the layers in the loop. The decoded history is kept.
  oimage.RootFS = {.Type = "layers", .DiffIDs = std::vector<base::digest::Digest>{}};
  dimage.RootFS = docker::V2S2RootFS{.Type = "layers"};

  for (const std::string& layer : layers) {
    std::string_view omedia = image::manifest::OCILayerType;
    std::string_view dmedia = kDockerLayerType;
    switch (f_.compression) {
      case archive::Uncompressed:
        break;
      case archive::Gzip:
        base::log::Debugf("compressing layer {} with gzip", Quote(layer));
        omedia = image::manifest::OCILayerGzipType;
        dmedia = kDockerGzipLayerType;
        break;
      case archive::Bzip2:
        return base::Error::New("media type for bzip2-compressed layers is not defined");
      default:
        base::log::Debugf("compressing layer {} with unknown compressor(?)", Quote(layer));
        break;
    }
    // Nothing is staged in this case. The layer's store ID, with "sha256:" in front, stands for
    // both the blob digest and the diff ID, so an ID "ab12..." is listed as "sha256:ab12...".
    if (!f_.exporting) {
      base::digest::Digest d("sha256:" + layer);
      omanifest.layers.push_back({std::string(omedia), d, -1});
      dmanifest.Layers->push_back({.MediaType = std::string(dmedia), .Size = -1, .Digest = d});
      oimage.RootFS.DiffIDs->push_back(d);
      dimage.RootFS->DiffIDs.push_back(d);
      continue;
    }
    StagedLayer staged = TRY(StageLayer(*f_.store, path, layer, f_.compression));
    // The manifests get the digest and size of the compressed blob and the configurations get the
    // diff ID. All four lists grow together, so position i means the same layer in each.
    omanifest.layers.push_back({std::string(omedia), staged.blob, staged.size});
    dmanifest.Layers->push_back(
        {.MediaType = std::string(dmedia), .Size = staged.size, .Digest = staged.blob});
    oimage.RootFS.DiffIDs->push_back(staged.diffID);
    dimage.RootFS->DiffIDs.push_back(staged.diffID);
  }

  // Both forms get one more entry with the same time and creator, but each takes the author from
  // its own configuration.
  if (f_.addHistory) {
    oimage.History.push_back(
        {.Created = f_.created, .CreatedBy = f_.createdBy, .Author = oimage.Author});
    dimage.History.push_back(
        {.Created = f_.created, .Author = dimage.Author, .CreatedBy = f_.createdBy});
  }

  // Encoded only now that the diff IDs and history are complete. The digest is taken over these
  // exact bytes, which copySource then keeps and hashes again, so the manifest's configuration
  // digest is the one GetBlob recognises.
  std::string oconfig = TRY(base::ToJson(oimage));
  omanifest.configDigest = base::digest::FromBytes(oconfig);
  omanifest.configSize = static_cast<int64_t>(oconfig.size());
  std::string omanifest_bytes = TRY(EncodeOCIManifest(omanifest));
  std::string dconfig = TRY(base::ToJson(dimage));
  dmanifest.Config.Digest = base::digest::FromBytes(dconfig);
  dmanifest.Config.Size = static_cast<int64_t>(dconfig.size());
  std::string dmanifest_bytes = TRY(base::ToJson(dmanifest));
  base::log::Debugf("OCIv1 config = {}", oconfig);
  base::log::Debugf("OCIv1 manifest = {}", omanifest_bytes);
  base::log::Debugf("Docker v2s2 config = {}", dconfig);
  base::log::Debugf("Docker v2s2 manifest = {}", dmanifest_bytes);

  // From here the directory belongs to the copySource made below; a guard still active would
  // delete the blobs on return.
  remove_dir.Dismiss();
  if (manifest_type == kOCIManifest) {
    return std::make_unique<copySource>(std::move(path), *this, std::move(oconfig),
                                        std::move(omanifest_bytes), manifest_type);
  }
  // Only the Docker type can reach this point, as the check at the top let through just the two.
  return std::make_unique<copySource>(std::move(path), *this, std::move(dconfig),
                                      std::move(dmanifest_bytes), manifest_type);
}

}  // namespace libtesk::images
