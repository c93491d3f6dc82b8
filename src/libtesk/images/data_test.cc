/*
 * Checks the inspect record from its helpers up to the finished JSON. The first two tests feed
 * ParseImageNames and annotations plain strings; the DataTest cases seed images into a store and
 * compare what GetData returns with values taken from the store or the seed. One case wraps the
 * store so that a chosen call fails, which shows that each step adds its own context to the error.
 * The last case needs root and the overlay driver and is skipped otherwise.
 */
#include "libtesk/images/data.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "image/manifest/manifest.h"
#include "libtesk/images/lookup.h"
#include "libtesk/images/test_util.h"
#include "storage/drivers/drivertest/tree.h"
#include "testing/failing_store.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;

// 64 hexadecimal digits, the length a sha256 digest must have for a reference to parse.
const std::string kHex = std::string(32, 'a') + std::string(32, 'b');

TEST(ParseImageNamesTest, TagsAndDigestsOfQualifiedNames) {
  ImageNames n = ParseImageNames({
      "localhost/app:1",
      "localhost/app@sha256:" + kHex,
      "localhost/app",
      "app:1",  // not qualified
      "docker.io/library/busybox:latest",
      "localhost/app:2@sha256:" + kHex,
      "Not A Name",
  });
  // Of the seven names, three end up here and two in Digests, each in input order. "app:1" and
  // "Not A Name" are dropped without affecting their neighbours.
  EXPECT_THAT(n.Tags, Optional(ElementsAre("localhost/app:1", "localhost/app:latest",
                                           "docker.io/library/busybox:latest")));
  EXPECT_THAT(n.Digests, Optional(ElementsAre("localhost/app@sha256:" + kHex,
                                              "localhost/app:2@sha256:" + kHex)));
  // With digests alone, Tags must be absent, not an empty list, since the two are written
  // differently in JSON.
  n = ParseImageNames({"localhost/app@sha256:" + kHex});
  EXPECT_EQ(n.Tags, std::nullopt);
  n = ParseImageNames({"app", ""});
  EXPECT_EQ(n.Tags, std::nullopt);
  EXPECT_EQ(n.Digests, std::nullopt);
}

TEST(AnnotationsTest, OnlyOfOCIManifests) {
  const std::string oci =
      R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
      R"("size":1,"digest":"sha256:)" + kHex + R"("},"layers":[],)"
      R"("annotations":{"org.opencontainers.image.title":"t","b":"2"}})";
  // The result is a sorted map, so "b" comes first although the manifest lists it second.
  EXPECT_THAT(annotations(oci, image::manifest::OCIManifestType),
              ElementsAre(Pair("b", "2"), Pair("org.opencontainers.image.title", "t")));
  // The same bytes under another media type give nothing, which shows that the type passed in
  // decides and not the content.
  EXPECT_THAT(annotations(oci, image::manifest::Schema2ManifestType), IsEmpty());
  EXPECT_THAT(annotations(oci, ""), IsEmpty());
  EXPECT_THAT(annotations("{not json", image::manifest::OCIManifestType), IsEmpty());
  // Valid JSON, but the annotation's value is a number where a string is needed.
  EXPECT_THAT(annotations(R"({"annotations":{"a":1}})", image::manifest::OCIManifestType),
              IsEmpty());
  EXPECT_THAT(annotations(R"({"schemaVersion":2})", image::manifest::OCIManifestType), IsEmpty());
}

class DataTest : public testutil::StoreTest {
 protected:
  // A seed with distinct values in nearly all fields, so a mix-up shows in the JSON. The two
  // history entries differ to prove that the last one is used, the author has angle brackets to
  // exercise escaping, and the 890000000 nanoseconds must print as ".89".
  testing_support::SeedImage Detailed() {
    testing_support::SeedImage seed{
        .names = {"localhost/app:1", "localhost/app@sha256:" + kHex},
        .layers = {{{"etc/os-release", "ID=test\n"}}},
    };
    seed.config.Created = base::Time::Date(2021, 3, 4, 5, 6, 7, 890000000);
    seed.config.Author = "me <me@example.com>";
    seed.config.Architecture = "arm64";
    seed.config.OS = "linux";
    seed.config.Config.User = "app";
    seed.config.Config.Env = {"PATH=/bin"};
    seed.config.Config.Cmd = {"sh"};
    seed.config.Config.ExposedPorts = {{"80/tcp", {}}};
    seed.config.Config.Labels = {{"a", "1"}};
    seed.config.History = {{.CreatedBy = "first", .Comment = "one"},
                           {.CreatedBy = "/bin/sh -c #(nop) CMD [\"sh\"]", .Comment = "last"}};
    return seed;
  }
};

TEST_F(DataTest, SchemaTwoImage) {
  auto seeded = s_->Add(Detailed());
  ASSERT_TRUE(seeded.ok()) << seeded.error().Message();
  const std::string manifest = s_->last_manifest();
  auto data = GetData(store(), "localhost/app:1");
  ASSERT_TRUE(data.ok()) << data.error().Message();

  // The expected sizes come from separate calls on the store and on a second opening of the image,
  // so no byte counts are fixed here. The seed has one layer, hence the empty parent given to
  // DiffSize.
  auto top = store()->Layer(seeded->TopLayer);
  ASSERT_TRUE(top.ok());
  auto layer_size = store()->DiffSize("", top->ID);
  ASSERT_TRUE(layer_size.ok());
  auto opened = FindImageRef(store(), seeded->ID);
  ASSERT_TRUE(opened.ok());
  auto image_size = (*opened)->Size();
  ASSERT_TRUE(image_size.ok());
  // The image's own size counts the layer once more.
  EXPECT_GE(*image_size, *layer_size);
  EXPECT_GT(*layer_size, 0);

  // The diff ID is the digest of the layer's tar, rebuilt here from the same path and content as
  // in Detailed. It matches only while both produce identical bytes.
  const std::string diff_id = base::digest::FromBytes(
      storage::drivers::drivertest::MakeTar({storage::drivers::drivertest::File(
          "etc/os-release", "ID=test\n")})).String();
  // Doubled braces are literal ones for fmt; single braces are the named arguments. The whole
  // string is compared, so key order, the null driver data and the members left out of Config are
  // checked too.
  const std::string want = fmt::format(
      R"({{"ID":"{id}","Tags":["localhost/app:1"],"Digests":["localhost/app@sha256:{hex}"],)"
      R"("Digest":"{digest}","Comment":"last","Created":"2021-03-04T05:06:07.89Z",)"
      R"("Container":"","Author":"me \u003cme@example.com\u003e",)"
      R"("Config":{{"User":"app","ExposedPorts":{{"80/tcp":{{}}}},"Env":["PATH=/bin"],)"
      R"("Cmd":["sh"],"Labels":{{"a":"1"}}}},"Architecture":"arm64","OS":"linux",)"
      R"("Annotations":{{}},"CreatedBy":"/bin/sh -c #(nop) CMD [\"sh\"]",)"
      R"("Size":{size},"VirtualSize":{vsize},"GraphDriver":{{"Name":"vfs","Data":null}},)"
      R"("RootFS":{{"type":"layers","diff_ids":["{diff_id}"]}}}})",
      fmt::arg("id", seeded->ID), fmt::arg("hex", kHex),
      fmt::arg("digest", base::digest::FromBytes(manifest).String()),
      fmt::arg("size", *layer_size), fmt::arg("vsize", *layer_size + *image_size),
      fmt::arg("diff_id", diff_id));
  // A failed encoding turns into an empty string and shows up as a mismatch.
  EXPECT_EQ(base::ToJson(*data).value_or(""), want);
}

TEST_F(DataTest, NamesWithoutTagsAndImagesWithoutNamesOrHistory) {
  testing_support::SeedImage seed{.names = {"localhost/app"}};
  seed.config.Created = base::Time::Date(2021, 1, 1);
  auto tagless = s_->Add(seed);
  ASSERT_TRUE(tagless.ok()) << tagless.error().Message();
  auto data = GetData(store(), tagless->ID);
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_THAT(data->Tags, Optional(ElementsAre("localhost/app:latest")));
  EXPECT_EQ(data->Digests, std::nullopt);

  seed.names = {};
  // Another creation time gives the second image a configuration that differs from the first
  // one's.
  seed.config.Created = base::Time::Date(2021, 1, 2);
  auto unnamed = s_->Add(seed);
  ASSERT_TRUE(unnamed.ok()) << unnamed.error().Message();
  // The first ten characters of the ID are enough to find the image, while the record must still
  // hold the full ID.
  data = GetData(store(), unnamed->ID.substr(0, 10));
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->ID, unnamed->ID);
  EXPECT_EQ(data->Comment, "");
  EXPECT_EQ(data->CreatedBy, "");
  auto json = base::ToJson(*data);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, StartsWith(R"({"ID":")" + unnamed->ID + R"(","Tags":null,"Digests":null,)"));
  EXPECT_THAT(*json, testing::HasSubstr(R"("Comment":"","Created":"2021-01-02T00:00:00Z",)"));
}

TEST_F(DataTest, OCIManifestAnnotations) {
  testing_support::SeedImage seed{
      .names = {"localhost/oci:1"},
      .oci = true,
      .annotations = {{"org.opencontainers.image.version", "1.0"}},
  };
  auto img = s_->Add(seed);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  auto data = GetData(store(), "localhost/oci:1");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  // The annotation has to pass through the stored manifest and its media type, not just through
  // the parser as in AnnotationsTest.
  EXPECT_THAT(data->Annotations, ElementsAre(Pair("org.opencontainers.image.version", "1.0")));
  // A configuration without a creation time has none.
  EXPECT_EQ(data->Created, std::nullopt);
  EXPECT_THAT(base::ToJson(*data).value_or(""), testing::HasSubstr(R"("Created":null,)"));
}

TEST_F(DataTest, EachStepsErrorInItsContext) {
  auto img = s_->Add(Detailed());
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_THAT(GetData(store(), "localhost/nothing:1"),
              ErrorMessage("error reading image \"localhost/nothing:1\": unable to locate image "
                           "\"localhost/nothing:1\": image not known"));

  // Each operation fails at its last call but `later` (the calls of
  // GetData's own steps, which come after the image's opening).
  auto failing = std::make_shared<testing_support::FailingStore>(store());
  // The hook below captures these two by reference, so assigning them later steers a store that is
  // already in use.
  std::string failing_op;
  int calls_left = -1;
  failing->fail = [&](std::string_view op, const std::string&) -> std::optional<base::Error> {
    // Only calls of the chosen operation count down, because the || stops at the first mismatch.
    // With calls_left at 3, the first two matching calls pass, the third reaches 0 and fails, and
    // later ones go negative and pass.
    if (op != failing_op || --calls_left != 0) return std::nullopt;
    return base::Error::From(storage::ErrLayerNotKnown);
  };
  // Counts how often an operation is called in a run that succeeds. Clearing failing_op keeps the
  // hook quiet meanwhile, and the space after the name stops "Layer" from also counting operations
  // whose names merely begin with it.
  auto count_calls = [&](std::string_view op) {
    failing->calls.clear();
    failing_op.clear();
    EXPECT_TRUE(GetData(failing, "localhost/app:1").ok());
    int n = 0;
    for (const std::string& call : failing->calls) n += call.starts_with(std::string(op) + " ");
    return n;
  };
  const std::string top = base::Quote(img->TopLayer);
  // GetData reaches GraphDriver twice in its own steps, first for the name and then for the
  // metadata, so the name is the last call but one. If a run made five such calls, `later` 1 would
  // fail the fourth and 0 the fifth.
  struct Case {
    std::string op;
    int later;
    std::string context;
  } cases[] = {
      {"GraphDriver", 1, "error reading name of storage driver"},
      {"GraphDriver", 0, "error asking storage driver \"vfs\" for metadata"},
      {"Layer", 0, "error reading information about layer " + top},
      {"DiffSize", 0, "error determining size of layer " + top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    calls_left = count_calls(c.op) - c.later;
    // From 0 the countdown would go straight to -1 and nothing would fail.
    ASSERT_GT(calls_left, 0);
    // Set only after count_calls, which clears it and needs a run without failures.
    failing_op = c.op;
    auto r = GetData(failing, "localhost/app:1");
    EXPECT_THAT(r, ErrorMessage(c.context + ": layer not known"));
    EXPECT_THAT(r, ErrorIs(storage::ErrLayerNotKnown));
  }

  // A configuration that no longer matches its digest is found only when
  // it is read, after the image was opened.
  auto keys = store()->ListImageBigData(img->ID);
  ASSERT_TRUE(keys.ok());
  for (const std::string& key : *keys) {
    if (key.starts_with("sha256:")) ASSERT_OK(store()->SetImageBigData(img->ID, key, "{}"));
  }
  EXPECT_THAT(GetData(store(), "localhost/app:1"),
              ErrorMessage(StartsWith("error reading image configuration for " +
                                      base::Quote(img->ID) + ": ")));
}

TEST_F(DataTest, OverlayDescribesTheTopLayer) {
  SKIP_UNLESS_ROOT();
  std::string reason;
  auto overlay = testing_support::ImageStore::Open("overlay", &reason);
  ASSERT_TRUE(overlay.ok()) << overlay.error().Message();
  // Open can succeed and still yield null, with the explanation in `reason`; that skips the test,
  // while an error fails it.
  if (*overlay == nullptr) GTEST_SKIP() << reason;
  // Two layers, so that the top one has a parent and the driver a lower directory to report.
  testing_support::SeedImage seed{
      .names = {"localhost/two:1"},
      .layers = {{{"a", "1"}}, {{"b", "2"}}},
  };
  auto img = (*overlay)->Add(seed);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  auto data = GetData((*overlay)->store(), "localhost/two:1");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->GraphDriver.Name, "overlay");
  const std::string dir = (*overlay)->store()->GraphRoot() + "/overlay/" + img->TopLayer;
  // The pairs are in key order, as the map sorts them. LowerDir is compared by its beginning only,
  // since the lower layer's ID is not at hand here.
  EXPECT_THAT(data->GraphDriver.Data,
              Optional(ElementsAre(Pair("LowerDir", StartsWith((*overlay)->store()->GraphRoot())),
                                   Pair("MergedDir", dir + "/merged"),
                                   Pair("UpperDir", dir + "/diff"),
                                   Pair("WorkDir", dir + "/work"))));
  // The top layer's own changes: one small file.
  EXPECT_GT(data->Size, 0u);
  // Holds because VirtualSize adds the opened image's size, which is more than zero, to Size.
  EXPECT_LT(data->Size, data->VirtualSize);
}

}  // namespace
}  // namespace libtesk::images
