/*
 * Opens an image store for each test, fills it with four small images, and lists staging
 * directories. SetUp has to succeed before the store can be handed to SeedListing. An image that
 * cannot be added fails the test and leaves an empty record in the result.
 */
#include "libtesk/images/test_util.h"

#include <dirent.h>

namespace libtesk::images::testutil {

ListingImages SeedListing(testing_support::ImageStore& s) {
  auto add = [&](testing_support::SeedImage seed, int day) {
    seed.config.Created = base::Time::Date(2020, 1, day, 12);
    seed.config.Architecture = "amd64";
    seed.config.OS = "linux";
    // The day goes into the file's name and content, so the images do not share a layer and
    // removing one leaves the others' layers alone.
    seed.layers = {{{"file-" + std::to_string(day), "content " + std::to_string(day)}}};
    auto img = s.Add(seed);
    EXPECT_TRUE(img.ok()) << img.error().Message();
    return img.ok() ? *img : storage::Image{};
  };
  ListingImages out;
  testing_support::SeedImage app{.names = {"localhost/app:1", "localhost/app:2"}};
  app.config.Config.Labels = {{"maintainer", "x=y"}};
  out.app = add(app, 1);
  out.webapp = add({.names = {"localhost/webapp:1"}}, 2);
  out.port = add({.names = {"localhost:5000/app:1"}}, 3);
  out.unnamed = add({}, 4);
  return out;
}

std::vector<std::string> StagingDirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one without matches.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("molvar")) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

void StoreTest::SetUp() {
  std::string reason;
  auto s = testing_support::ImageStore::Open("vfs", &reason);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // A null store without an error skips the test, with `reason` as the message.
  if (*s == nullptr) GTEST_SKIP() << reason;
  s_ = std::move(*s);
}

}  // namespace libtesk::images::testutil
