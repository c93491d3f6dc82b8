#pragma once

// The store most tests of this package look at: four images with five
// names, written through the store transport on vfs.
//   app      "localhost/app:1", "localhost/app:2"; label maintainer=x=y
//   webapp   "localhost/webapp:1"
//   port     "localhost:5000/app:1"
//   unnamed  no names
// created in that order, a day apart.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/store.h"
#include "testing/image_store.h"

namespace libtesk::images::testutil {

struct ListingImages {
  storage::Image app, webapp, port, unnamed;
};

// The "molvar*" entries of `dir`: the staging directories of push sources.
std::vector<std::string> StagingDirs(const std::string& dir);

// Seeds the four images into `s`; fails the test on error.
ListingImages SeedListing(testing_support::ImageStore& s);

// A fresh store per test on vfs.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  const std::shared_ptr<storage::Store>& store() { return s_->store(); }

  std::unique_ptr<testing_support::ImageStore> s_;
};

}  // namespace libtesk::images::testutil
