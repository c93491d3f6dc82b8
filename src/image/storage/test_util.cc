/*
 * Builds small images in memory, writes them through a destination, and gives each test a
 * throwaway store to hold them. The tar and gzip helpers make layer bytes, TestImage::Finish
 * derives the configuration and manifest from them, and WriteImage sends the result. Finish has to
 * run after the last change to the layers, or the manifest won't describe them. Helpers that
 * return a value record failures with ADD_FAILURE and carry on, since a fatal assertion can't be
 * used there.
 */
#include "image/storage/test_util.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/io.h"
#include "base/json_writer.h"
#include "image/manifest/manifest.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/tar/tar.h"

namespace image::storage::testutil {

namespace tar = ::storage::pkg::tar;

// The fixed times and modes make equal input give equal bytes, so digests are repeatable.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& dirs) {
  base::io::StringWriter out;
  tar::Writer w(out);
  for (const std::string& d : dirs) {
    tar::Header h{.typeflag = tar::kTypeDir, .name = d + "/", .mode = 0755};
    h.mod_time = {.sec = 1500000000};
    if (!w.WriteHeader(h).ok()) ADD_FAILURE() << "tar header " << d;
  }
  for (const auto& [name, content] : files) {
    tar::Header h{.name = name, .size = static_cast<int64_t>(content.size()), .mode = 0644};
    h.mod_time = {.sec = 1500000000};
    if (!w.WriteHeader(h).ok() || !w.Write(content).ok()) ADD_FAILURE() << "tar entry " << name;
  }
  // Close writes the blocks that end the archive, so the bytes are taken only afterwards.
  if (!w.Close().ok()) ADD_FAILURE() << "tar close";
  return out.Take();
}

std::string Gzip(std::string_view data) {
  base::io::StringWriter out;
  auto w = ::storage::pkg::archive::CompressStream(out, ::storage::pkg::archive::Gzip);
  // Closing flushes the remaining compressed data and the gzip trailer; without it the output
  // would be cut short.
  if (!w.ok() || !(*w)->Write(data).ok() || !(*w)->Close().ok()) ADD_FAILURE() << "gzip";
  return out.Take();
}

std::string Gunzip(std::string_view data) {
  base::io::StringReader in(data);
  auto r = ::storage::pkg::archive::DecompressStream(in);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Message();
    return "";
  }
  auto all = base::io::ReadAll(**r);
  (void)(*r)->Close();
  if (!all.ok()) ADD_FAILURE() << all.error().Message();
  return all.value_or("");
}

base::digest::Digest DigestOf(std::string_view data) { return base::digest::FromBytes(data); }

// `layer_types` is read by the index of `layers`, so it needs at least as many entries.
std::string Schema2Manifest(const types::BlobInfo& config,
                            const std::vector<types::BlobInfo>& layers,
                            const std::vector<std::string>& layer_types) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 2);
  w.Field("mediaType", manifest::Schema2ManifestType);
  w.Key("config");
  w.BeginObject();
  w.Field("mediaType", manifest::Schema2ConfigType);
  w.Field("size", config.Size);
  w.Field("digest", config.Digest);
  w.EndObject();
  w.Key("layers");
  w.BeginArray();
  for (size_t i = 0; i < layers.size(); ++i) {
    w.BeginObject();
    w.Field("mediaType", layer_types[i]);
    w.Field("size", layers[i].Size);
    w.Field("digest", layers[i].Digest);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Finish().value_or("");
}

void TestImage::Finish() {
  std::vector<types::BlobInfo> infos;
  std::vector<std::string> kinds;
  std::vector<std::string> diff_ids;
  for (const Blob& l : layers) {
    // Digest and size are computed from the bytes, not copied from the blob's `info`, so a test
    // can hand PutBlob something else while the manifest stays correct.
    infos.push_back({.Digest = DigestOf(l.bytes), .Size = static_cast<int64_t>(l.bytes.size())});
    // Gzip data starts with the bytes 1f 8b; anything else is described as a plain tar.
    bool gz = l.bytes.size() >= 2 && l.bytes[0] == '\x1f' && l.bytes[1] == '\x8b';
    kinds.emplace_back(gz ? std::string(manifest::Schema2LayerType)
                          : "application/vnd.docker.image.rootfs.diff.tar");
    // A diff ID is the digest of the uncompressed tar, so for a plain layer it equals the blob
    // digest.
    diff_ids.push_back(DigestOf(gz ? Gunzip(l.bytes) : l.bytes).String());
  }
  // A configuration that is already there is kept, including one from an earlier Finish, whose
  // diff IDs then still describe the earlier layers. A caller's own configuration must have `info`
  // filled in, because the manifest uses it as it is.
  if (config.bytes.empty()) {
    base::JsonWriter w;
    w.BeginObject();
    w.Field("architecture", "amd64");
    w.Field("os", "linux");
    w.Key("rootfs");
    w.BeginObject();
    w.Field("type", "layers");
    w.Field("diff_ids", diff_ids);
    w.EndObject();
    w.EndObject();
    config = Described(w.Finish().value_or(""));
  }
  manifest = Schema2Manifest(config.info, infos, kinds);
}

TestImage SmallImage(int seed) {
  TestImage img;
  // The fill letter repeats every 26 seeds (0 and 26 both give 'a'), but the host name holds the
  // seed itself, so the layers still differ.
  img.layers.push_back(Described(TarOf({{"etc/hostname", fmt::format("host-{}\n", seed)},
                                        {"bin/tool", std::string(3000, 'a' + seed % 26)}},
                                       {"etc", "bin"})));
  img.layers.push_back(Described(Gzip(TarOf({{"etc/motd", fmt::format("hello {}\n", seed)}}))));
  img.signatures = {"first signature", fmt::format("second-{}", seed)};
  img.Finish();
  return img;
}

base::Result<> WriteImage(const types::ImageReference& ref, const TestImage& image) {
  auto dest = TRY(ref.NewImageDestination(nullptr));
  for (const Blob& l : image.layers) {
    // Reading uses up a reader, so each blob gets a new one.
    base::io::StringReader r(l.bytes);
    TRY(dest->PutBlob(r, l.info));
  }
  base::io::StringReader c(image.config.bytes);
  TRY(dest->PutBlob(c, image.config.info));
  TRY(dest->PutManifest(image.manifest));
  TRY(dest->PutSignatures(image.signatures));
  TRY(dest->Commit());
  return dest->Close();
}

// ASSERT and GTEST_SKIP leave only this function. A test that calls Open from its own body must
// check for a skip or failure before using `store_`.
void StoreTest::Open(const std::string& driver, const std::string& parent) {
  if (driver == "overlay" && ::geteuid() != 0) GTEST_SKIP() << "overlay needs root";
  auto dir = base::TempDir::Make(parent, "image-storage-test");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  // The directory must be set before the store is opened, because run_root() and graph_root() are
  // paths below it.
  dir_ = std::move(*dir);
  auto store = ::storage::GetStore(
      {.RunRoot = run_root(), .GraphRoot = graph_root(), .GraphDriverName = driver});
  if (!store.ok() && ::storage::drivers::IsDriverNotSupported(store.error())) {
    GTEST_SKIP() << driver << " not supported here: " << store.error().Message();
  }
  ASSERT_TRUE(store.ok()) << store.error().Message();
  store_ = *store;
  transport_.SetStore(store_);
}

// This also runs after a skipped or failed SetUp, so both the store and the directory may be
// missing. Leftover mounts are undone while the directory still exists.
void StoreTest::TearDown() {
  if (store_) (void)store_->Shutdown(true);
  if (!dir_.path().empty()) ::storage::drivers::drivertest::UnmountUnder(dir_.path());
}

// Returns null after a failed parse, so callers that go on must not dereference the result
// unchecked.
std::unique_ptr<storageReference> StoreTest::Ref(std::string_view text) {
  auto ref = transport_.ParseStoreReference(store_, text);
  EXPECT_TRUE(ref.ok()) << text << ": " << ref.error().Message();
  return ref.ok() ? std::move(*ref) : nullptr;
}

}  // namespace image::storage::testutil
