/*
 * Runs the lookup and opening functions on a store filled by testutil::SeedListing. The tests
 * cover which record a typed name reaches, which of the two lookup errors is reported, and what an
 * opened image yields. Error texts are compared closely because the wrapping shows which step
 * failed, and the failure test also checks that no partial result is left.
 */
#include "libtesk/images/lookup.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/quote.h"
#include "image/docker/reference/reference.h"
#include "image/storage/storage_transport.h"
#include "image/transports/transports.h"
#include "libtesk/images/test_util.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

class LookupTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // Seeding dereferences `s_`, so it must not run after the base SetUp has skipped or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    images_ = testutil::SeedListing(*s_);
  }
  // The transport-qualified name of an image opened by its ID.
  std::string QualifiedName(const storage::Image& img) {
    // An image opened by ID has no name in its reference, only the store's description in
    // brackets, then "@" and the ID. The error texts below contain this form exactly.
    return "containers-storage:[vfs@" + store()->GraphRoot() + "+" + store()->RunRoot() + "]@" +
           img.ID;
  }

  testutil::ListingImages images_;
};

// Rows with a stored name or an "@" form are found through the transport; the bare ID and the
// 12-character prefix need the store's own lookup. The first two rows want the same ID because one
// record has both names.
TEST_F(LookupTest, FindImageByWhatUsersType) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"localhost/app:1", images_.app.ID},
      {"localhost/app:2", images_.app.ID},
      {"localhost:5000/app:1", images_.port.ID},
      {"[vfs@" + store()->GraphRoot() + "]localhost/webapp:1", images_.webapp.ID},
      // An ID does not parse as a name; the store finds it as typed.
      {images_.unnamed.ID, images_.unnamed.ID},
      {"@" + images_.unnamed.ID, images_.unnamed.ID},
      {"localhost/webapp:1@" + images_.webapp.ID, images_.webapp.ID},
      // A prefix parses as a name that is not stored; the store finds it.
      {images_.port.ID.substr(0, 12), images_.port.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = FindImage(store(), c.name);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->ID, c.want);
  }
}

TEST_F(LookupTest, FindImageReportsTheFirstWaysError) {
  // Parsed, then not found: the transport's lookup error, not the store's
  // fallback.
  auto r = FindImage(store(), "localhost/app");
  // The name has no tag and is looked up as "latest", which the seeded app image lacks. ErrorIs
  // still finds the cause beneath the added text.
  EXPECT_THAT(r, ErrorIs(storage::ErrImageNotKnown));
  EXPECT_THAT(r, ErrorMessage(StartsWith("unable to locate image \"localhost/app\": ")));
  // Not a name at all: the parser's error.
  r = FindImage(store(), "Upper/Case");
  EXPECT_THAT(r, ErrorMessage("error parsing reference to image \"Upper/Case\": invalid "
                              "reference format: repository name must be lowercase"));
  r = FindImage(store(), "");
  EXPECT_THAT(r, ErrorMessage(StartsWith("error parsing reference to image \"\": ")));
  EXPECT_THAT(r, ErrorIs(image::storage::ErrBadStoreReference));
}

TEST_F(LookupTest, FindImageRefOpensTheImageByItsID) {
  auto img = FindImageRef(store(), "localhost/app:2");
  ASSERT_TRUE(img.ok()) << img.error().Message();
  // The image was asked for by its second tag, yet its reference shows the ID, as FindImageRef
  // opens it that way.
  EXPECT_EQ(image::transports::ImageName((*img)->Reference()), QualifiedName(images_.app));
  auto info = (*img)->Inspect();
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Labels.at("maintainer"), "x=y");
  EXPECT_THAT((*img)->Close(), IsOk());

  // The phrase appears twice because FindImageRef wraps an error that FindImage has already
  // wrapped in the same words.
  EXPECT_THAT(FindImageRef(store(), "localhost/nothing:1"),
              ErrorMessage("unable to locate image \"localhost/nothing:1\": unable to locate "
                           "image \"localhost/nothing:1\": image not known"));
}

TEST_F(LookupTest, InfoAndDigestAndSize) {
  ImageInfoDigestSize got = InfoAndDigestAndSize(store(), images_.webapp);
  ASSERT_THAT(got.status, IsOk());
  ASSERT_TRUE(got.info.has_value());
  EXPECT_EQ(got.info->Created, base::Time::Date(2020, 1, 2, 12));
  auto manifest = store()->ImageBigData(images_.webapp.ID, "manifest");
  ASSERT_TRUE(manifest.ok());
  // The expected digest is computed from the manifest bytes in the store, so the test does not
  // depend on fixed seed data.
  EXPECT_EQ(got.digest, base::digest::FromBytes(*manifest).String());
  auto opened = FindImageRef(store(), images_.webapp.ID);
  ASSERT_TRUE(opened.ok());
  auto size = (*opened)->Size();
  ASSERT_TRUE(size.ok());
  EXPECT_GT(*size, 0);
  EXPECT_EQ(got.size, *size);
}

TEST_F(LookupTest, InfoAndDigestAndSizeFailures) {
  storage::Image gone = images_.webapp;
  // 64 hexadecimal digits are well formed as an ID, so the reference parses and the failure comes
  // from the lookup. The quoted name in the error starts with "@" because the ID is passed on in
  // that form.
  gone.ID = std::string(64, 'e');
  ImageInfoDigestSize got = InfoAndDigestAndSize(store(), gone);
  EXPECT_THAT(got.status, ErrorMessage(StartsWith("error reading image " + base::Quote(gone.ID) +
                                                  ": unable to locate image \"@")));
  EXPECT_FALSE(got.info.has_value());
  EXPECT_EQ(got.digest, "");
  EXPECT_EQ(got.size, -1);

  // The configuration breaks: the inspection fails after size and digest
  // were read, and neither is reported.
  auto keys = store()->ListImageBigData(images_.port.ID);
  ASSERT_TRUE(keys.ok());
  for (const std::string& key : *keys) {
    // A lone "[" is unfinished JSON, so the data is still present but can no longer be parsed.
    if (key.starts_with("sha256:")) ASSERT_OK(store()->SetImageBigData(images_.port.ID, key, "["));
  }
  got = InfoAndDigestAndSize(store(), images_.port);
  // This prefix belongs to the inspection step, the last of the three reads, so the size and
  // manifest reads before it succeeded.
  EXPECT_THAT(got.status, ErrorMessage(StartsWith("error inspecting image " +
                                                  base::Quote(QualifiedName(images_.port)))));
  EXPECT_FALSE(got.info.has_value());
  EXPECT_EQ(got.digest, "");
  EXPECT_EQ(got.size, -1);
}

}  // namespace
}  // namespace libtesk::images
