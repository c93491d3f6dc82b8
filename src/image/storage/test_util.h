#pragma once

// Test-only helpers of the store transport's tests: layer tars, a real
// store in temporary roots per test, and images written through a
// destination.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/temp.h"
#include "image/storage/storage_image.h"
#include "image/storage/storage_reference.h"
#include "image/storage/storage_transport.h"
#include "storage/store.h"

namespace image::storage::testutil {

// A tar of regular files (name, content), in order, with fixed times and
// modes; `dirs` are written first as directories.
std::string TarOf(const std::vector<std::pair<std::string, std::string>>& files,
                  const std::vector<std::string>& dirs = {});
std::string Gzip(std::string_view data);
std::string Gunzip(std::string_view data);
base::digest::Digest DigestOf(std::string_view data);

// One blob of an image to write.
struct Blob {
  std::string bytes;
  // The digest and size given to PutBlob; computed when left empty / -1
  // and `describe` is set.
  types::BlobInfo info;
};
inline Blob Described(std::string bytes) {
  Blob b{.bytes = std::move(bytes)};
  b.info = {.Digest = base::digest::FromBytes(b.bytes),
            .Size = static_cast<int64_t>(b.bytes.size())};
  return b;
}

// An image: layer blobs base first, a configuration, signatures; its
// manifest is a schema-2 manifest over them.
struct TestImage {
  std::vector<Blob> layers;
  Blob config;
  std::vector<std::string> signatures;
  std::string manifest;  // made by Finish()
  void Finish();
};
// Two small layers (the second gzip-compressed), a configuration, two
// signatures. `seed` varies the contents.
TestImage SmallImage(int seed = 0);

// The manifest of a schema-2 image over `config` and `layers`.
std::string Schema2Manifest(const types::BlobInfo& config,
                            const std::vector<types::BlobInfo>& layers,
                            const std::vector<std::string>& layer_types);

// Writes `image` through a destination of `ref`: the layers, the
// configuration, the manifest, the signatures, Commit, Close.
base::Result<> WriteImage(const types::ImageReference& ref, const TestImage& image);

// A store in temporary roots with the given driver, and a transport of its
// own over it (the process-wide transport is left alone).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Open("vfs"); }
  void TearDown() override;
  // Opens a store of `driver` in a new temporary directory below `parent`
  // (TMPDIR or /tmp when empty).
  void Open(const std::string& driver, const std::string& parent = {});

  // A reference parsed against the store; fails the test on error.
  std::unique_ptr<storageReference> Ref(std::string_view text);

  std::string graph_root() const { return dir_.Join("graph"); }
  std::string run_root() const { return dir_.Join("run"); }

  base::TempDir dir_;
  std::shared_ptr<::storage::Store> store_;
  storageTransport transport_;
};

// Registers the entry points of the helper processes of the crash test;
// called from the test main before the re-exec check.
void RegisterHelperEntryPoints();

}  // namespace image::storage::testutil
