#pragma once

// A real store in temporary roots, seeded with images written through the
// store transport's destination, for tests of the image services.
//
//   auto s = testing_support::ImageStore::Open("vfs");   // skips if unsupported
//   storage::Image img = s->Add({.names = {"localhost/app:1"}});

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/temp.h"
#include "image/types/oci_image.h"
#include "storage/store.h"

namespace testing_support {

// One image to write. Its configuration gets the root file system of its
// layers; everything else of it is as given.
struct SeedImage {
  // The names the image ends up with; none for an unnamed image.
  std::vector<std::string> names;
  // The files (name, content) of each layer, base first.
  std::vector<std::vector<std::pair<std::string, std::string>>> layers = {{{"file", "content"}}};
  image::types::OCIImage config;
  // An OCI manifest and configuration instead of Docker schema 2.
  bool oci = false;
  // The OCI manifest's annotations.
  std::map<std::string, std::string> annotations;
  // Layer blobs gzip-compressed (the configuration keeps the tars' digests).
  bool gzip = false;
};

class ImageStore {
 public:
  // A fresh store on `driver` below a new temporary directory in `parent`
  // (empty: TMPDIR or /tmp); null with `*reason` set when the driver cannot
  // run here.
  static base::Result<std::unique_ptr<ImageStore>> Open(const std::string& driver,
                                                        std::string* reason,
                                                        const std::string& parent = {});
  // Shuts the store down (with force) and unmounts what is left below it.
  ~ImageStore();

  const std::shared_ptr<storage::Store>& store() const { return store_; }
  const std::string& root() const { return dir_.path(); }

  // Writes the image through a store destination and gives it its names.
  // Returns its record as the store has it afterwards.
  base::Result<storage::Image> Add(const SeedImage& image);

  // The manifest and configuration bytes the last Add wrote.
  const std::string& last_manifest() const { return last_manifest_; }
  const std::string& last_config() const { return last_config_; }

 private:
  ImageStore() = default;

  base::TempDir dir_;
  std::shared_ptr<storage::Store> store_;
  int seeded_ = 0;
  std::string last_manifest_, last_config_;
};

}  // namespace testing_support
