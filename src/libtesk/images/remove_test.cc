/*
 * Untagging and image removal run against a seeded vfs store, and the names, images and layers
 * left in it are read back to check the effect. The fixture opens a store for each test and fills
 * it; tests pass the seeded records in and ask store() for the current state. One test puts a
 * failing wrapper in front of the store to reach the error path.
 */
#include "libtesk/images/remove.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libtesk/images/test_util.h"
#include "testing/failing_store.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOkAndHolds;

TEST(TransportNamesTest, TheArchiveTransportsNames) {
  EXPECT_EQ(DockerArchiveTransportName(), "docker-archive");
  EXPECT_EQ(OCIArchiveTransportName(), "oci-archive");
}

class UntagTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the seeding would dereference a null s_.
    if (IsSkipped() || HasFatalFailure()) return;
    images_ = testutil::SeedListing(*s_);
  }
  // Reads the names from the store, since untagging does not update the list in `img`. A failed
  // read fails the test and gives an empty list.
  std::vector<std::string> NamesOf(const storage::Image& img) {
    auto names = store()->Names(img.ID);
    EXPECT_TRUE(names.ok()) << names.error().Message();
    return names.ok() ? *names : std::vector<std::string>{};
  }

  testutil::ListingImages images_;
};

TEST_F(UntagTest, DropsTheNamesThatMatch) {
  struct Case {
    const storage::Image* image;
    std::string name;
    std::string dropped;
    std::vector<std::string> left;
  } cases[] = {
      {&images_.app, "app:1", "localhost/app:1", {"localhost/app:2"}},
      {&images_.webapp, "app", "", {"localhost/webapp:1"}},
      {&images_.webapp, "app:1", "", {"localhost/webapp:1"}},
      {&images_.port, "localhost:5000/app:2", "", {"localhost:5000/app:1"}},
      {&images_.port, "localhost:5000/app", "localhost:5000/app:1", {}},
      {&images_.unnamed, "", "", {}},
  };
  // The rows share one store, so each sees the changes of those before it: the fourth leaves
  // "localhost:5000/app:1" in place for the fifth to drop by its name without a tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(UntagImage(*store(), *c.image, c.name), IsOkAndHolds(c.dropped));
    EXPECT_THAT(NamesOf(*c.image), ElementsAreArray(c.left));
  }
  // The record handed in still lists what it had.
  EXPECT_THAT(images_.app.Names, ElementsAre("localhost/app:1", "localhost/app:2"));
}

TEST_F(UntagTest, AllMatchingNamesGoAndTheLastIsReturned) {
  // Both tags match the bare name, and UntagImage overwrites its result at each match, so the
  // second one is returned.
  EXPECT_THAT(UntagImage(*store(), images_.app, "app"),
              IsOkAndHolds(std::string("localhost/app:2")));
  EXPECT_THAT(NamesOf(images_.app), IsEmpty());
  EXPECT_THAT(NamesOf(images_.webapp), ElementsAre("localhost/webapp:1"));
}

TEST_F(UntagTest, AFailedNameChangeKeepsTheNames) {
  testing_support::FailingStore failing(store());
  failing.fail = [](std::string_view op, const std::string&) -> std::optional<base::Error> {
    if (op == "SetNames") return base::Error::From(storage::ErrImageUsedByContainer);
    return std::nullopt;
  };
  auto r = UntagImage(failing, images_.app, "localhost/app:2");
  EXPECT_THAT(r, ErrorMessage("error removing name \"localhost/app:2\" from image \"" +
                              images_.app.ID + "\": image is in use by a container"));
  EXPECT_THAT(r, ErrorIs(storage::ErrImageUsedByContainer));
  // Read through the real store rather than the wrapper, to show what is actually held.
  EXPECT_THAT(NamesOf(images_.app), ElementsAre("localhost/app:1", "localhost/app:2"));
}

TEST_F(UntagTest, RemoveImageDeletesItsOwnLayers) {
  // The container keeps the image in use, so the first removal fails; it has to be deleted before
  // the next one can succeed.
  auto c = store()->CreateContainer("", {"ctr"}, images_.webapp.ID, "", "", nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = RemoveImage(images_.webapp, *store());
  EXPECT_THAT(r, ErrorIs(storage::ErrImageUsedByContainer));
  EXPECT_THAT(r, ErrorMessage(testing::StartsWith("could not remove image \"" +
                                                  images_.webapp.ID + "\": ")));
  ASSERT_OK(store()->DeleteContainer(c->ID));

  EXPECT_THAT(RemoveImage(images_.webapp, *store()), IsOkAndHolds(images_.webapp.ID));
  EXPECT_THAT(store()->Image(images_.webapp.ID), ErrorIs(storage::ErrImageNotKnown));
  EXPECT_THAT(store()->Layer(images_.webapp.TopLayer), ErrorIs(storage::ErrLayerNotKnown));
  // Removing an image that is already gone is an error, not a silent success.
  EXPECT_THAT(RemoveImage(images_.webapp, *store()),
              ErrorMessage(testing::StartsWith("could not remove image")));
  // The other images keep theirs.
  EXPECT_OK(store()->Layer(images_.app.TopLayer));
}

}  // namespace
}  // namespace libtesk::images
