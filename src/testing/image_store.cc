/*
 * Builds a container store in a fresh temporary directory and fills it with small images made from
 * lists of files. Open has to return a non-null store before Add can run; Add turns a seed into
 * layer tars, a configuration and a manifest, then sends the blobs, the manifest and a commit
 * through the store transport's destination. Digests tie the parts together: the configuration
 * lists the uncompressed tars, the manifest lists the bytes as stored. The destructor shuts the
 * store down first and unmounts leftovers after.
 */
#include "testing/image_store.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/registration/register.h"
#include "storage/pkg/archive/compression.h"

namespace testing_support {

namespace types = image::types;
namespace manifest = image::manifest;
using storage::drivers::drivertest::Entry;

namespace {

struct Blob {
  std::string bytes;
  base::digest::Digest digest;
};

Blob MakeBlob(std::string bytes) {
  base::digest::Digest d = base::digest::FromBytes(bytes);
  return {std::move(bytes), std::move(d)};
}

void WriteDescriptor(base::JsonWriter& w, std::string_view media_type, const Blob& b) {
  w.BeginObject();
  w.Field("mediaType", media_type);
  w.Field("size", static_cast<int64_t>(b.bytes.size()));
  w.Field("digest", b.digest.String());
  w.EndObject();
}

}  // namespace

base::Result<std::unique_ptr<ImageStore>> ImageStore::Open(const std::string& driver,
                                                           std::string* reason,
                                                           const std::string& parent) {
  storage::drivers::registration::RegisterBuiltinDrivers();
  std::unique_ptr<ImageStore> s(new ImageStore());
  s->dir_ = TRY(base::TempDir::Make(parent, "image-store"));
  auto store = storage::GetStore({.RunRoot = s->dir_.Join("run"),
                                  .GraphRoot = s->dir_.Join("graph"),
                                  .GraphDriverName = driver});
  // An unsupported driver counts as success with a null pointer, so that a test can skip; other
  // store errors leave through the TRY below.
  if (!store.ok() && storage::drivers::IsDriverNotSupported(store.error())) {
    *reason = driver + " not supported here: " + store.error().Message();
    return std::unique_ptr<ImageStore>();
  }
  s->store_ = TRY(std::move(store));
  return s;
}

ImageStore::~ImageStore() {
  if (store_) (void)store_->Shutdown(true);
  // Runs after Shutdown but before dir_ itself is destroyed, since members go after this body. The
  // path is empty when Open could not make the directory, and then there is nothing to unmount.
  if (!dir_.path().empty()) storage::drivers::drivertest::UnmountUnder(dir_.path());
}

base::Result<storage::Image> ImageStore::Add(const SeedImage& seed) {
  std::vector<Blob> layers;
  types::OCIImage config = seed.config;
  config.RootFS.Type = "layers";
  // emplace drops diff IDs given in the seed and makes the list present, so an image without
  // layers gets an empty list, not an absent one.
  config.RootFS.DiffIDs.emplace();
  for (const auto& files : seed.layers) {
    std::vector<Entry> entries;
    for (const auto& [name, content] : files) {
      entries.push_back(storage::drivers::drivertest::File(name, content));
    }
    std::string tar = storage::drivers::drivertest::MakeTar(entries);
    // Taken before compression: a diff ID is the digest of the plain tar, while the blob's digest,
    // made below, covers the gzip bytes. Without gzip the two are equal.
    config.RootFS.DiffIDs->push_back(base::digest::FromBytes(tar));
    if (seed.gzip) {
      base::io::StringWriter out;
      auto gz = TRY(storage::pkg::archive::CompressStream(out, storage::pkg::archive::Gzip));
      TRY(gz->Write(tar));
      // Close writes the end of the gzip stream, so it has to come before Take.
      TRY(gz->Close());
      tar = out.Take();
    }
    layers.push_back(MakeBlob(std::move(tar)));
  }
  Blob config_blob = MakeBlob(TRY(base::ToJson(config)));

  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 2);
  if (!seed.oci) w.Field("mediaType", manifest::Schema2ManifestType);
  w.Key("config");
  WriteDescriptor(w, seed.oci ? manifest::OCIConfigType : manifest::Schema2ConfigType,
                  config_blob);
  w.Key("layers");
  w.BeginArray();
  for (const Blob& l : layers) {
    WriteDescriptor(w,
                    seed.oci ? (seed.gzip ? manifest::OCILayerGzipType : manifest::OCILayerType)
                             : manifest::Schema2LayerType,
                    l);
  }
  w.EndArray();
  if (seed.oci) w.OmitEmpty("annotations", seed.annotations);
  w.EndObject();
  std::string manifest_bytes = TRY(w.Finish());

  // Written under a name of its own, then given the names asked for.
  const std::string seed_name = fmt::format("localhost/seed-{}:tmp", seeded_++);
  auto ref = TRY(image::storage::StoreTransportInstance().ParseStoreReference(store_, seed_name));
  auto dest = TRY(ref->NewImageDestination(nullptr));
  for (const Blob& l : layers) {
    base::io::StringReader r(l.bytes);
    TRY(dest->PutBlob(r, {.Digest = l.digest, .Size = static_cast<int64_t>(l.bytes.size())}));
  }
  {
    base::io::StringReader r(config_blob.bytes);
    TRY(dest->PutBlob(r, {.Digest = config_blob.digest,
                          .Size = static_cast<int64_t>(config_blob.bytes.size())}));
  }
  TRY(dest->PutManifest(manifest_bytes));
  TRY(dest->Commit());
  TRY(dest->Close());
  storage::Image img = TRY(store_->Image(seed_name));
  // The temporary name gives way to the seed's names, so from here on the image is looked up by
  // ID, and read again for an up-to-date record.
  TRY(store_->SetNames(img.ID, seed.names));
  last_manifest_ = std::move(manifest_bytes);
  last_config_ = std::move(config_blob.bytes);
  return store_->Image(img.ID);
}

}  // namespace testing_support
