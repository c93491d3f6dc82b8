// Interoperation with umoci: layouts it made are read by name, and what we
// write passes its stat and unpacks to the tree our own extraction makes.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "image/manifest/manifest.h"
#include "image/oci/layout/layout.h"
#include "testing/image_copy.h"
#include "testing/matchers.h"
#include "testing/oci_fixtures.h"

namespace image::oci::layout {
namespace {

using testing_support::ImageParts;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Holds a scratch directory that each test fills with its own layout, and helpers to read an image
// by name and to compare unpacked trees.
class UmociLayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees tmp_
    // unset.
    if (!testing_support::HaveUmoci()) GTEST_SKIP() << "umoci is not installed";
    tmp_ = std::move(base::TempDir::Make()).value();
  }

  base::Result<ImageParts> ReadByName(const std::string& layout, const std::string& name) {
    auto ref = TRY(Transport().ParseReference(layout + ":" + name));
    auto src = TRY(ref->NewImageSource(nullptr));
    // The result is kept unchecked until the source is closed, so Close runs even after a failed
    // read. If both fail, the error from Close is the one returned.
    auto parts = testing_support::ReadImage(*src);
    TRY(src->Close());
    return parts;
  }

  // Our extraction of `parts` against umoci's unpacking of `name`.
  void ExpectSameTree(const std::string& layout, const std::string& name,
                      const ImageParts& parts) {
    const std::string bundle = tmp_.Join("bundle-" + name), ours = tmp_.Join("ours-" + name);
    // A failing ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_OK(testing_support::UmociUnpack(layout, name, bundle));
    ASSERT_EQ(::mkdir(ours.c_str(), 0755), 0);
    ASSERT_OK(testing_support::ApplyLayers(parts, ours));
    // The bundle holds the unpacked tree in "rootfs", so only that part is compared with ours.
    auto want = testing_support::DescribeTree(bundle + "/rootfs");
    EXPECT_EQ(testing_support::DescribeTree(ours), want);
  }

  base::TempDir tmp_;
};

TEST_F(UmociLayoutTest, ReadsLayoutsUmociMadeByName) {
  const std::string layout = tmp_.Join("layout");
  auto names = testing_support::MakeUmociLayout(layout, tmp_.path());
  ASSERT_OK(names);
  // The expected number of layers for each name. The lookups below use at(), which throws for a
  // name not listed, so an image added to the fixture needs an entry here. The names are not
  // counts: "two" has three layers.
  const std::map<std::string, size_t> layers = {{"empty", 0}, {"one", 1}, {"two", 3}, {"again", 1}};
  for (const std::string& name : *names) {
    SCOPED_TRACE(name);
    auto parts = ReadByName(layout, name);
    ASSERT_OK(parts);
    EXPECT_EQ(parts->manifest_type, manifest::OCIManifestType);
    EXPECT_EQ(parts->layers.size(), layers.at(name));
    for (const std::string& l : parts->layers) {
      // Layers are delivered as stored, still compressed, so the two leading gzip bytes must be
      // there.
      EXPECT_EQ(l.substr(0, 2), "\x1f\x8b");  // gzip
    }
    ExpectSameTree(layout, name, *parts);

    // The same image is opened a second time through NewImage, whose layer list comes by another
    // route than the source read above and must agree in length.
    auto ref = Transport().ParseReference(layout + ":" + name).value();
    auto img = ref->NewImage(nullptr);
    ASSERT_OK(img);
    EXPECT_EQ((*img)->LayerInfos().size(), layers.at(name));
    EXPECT_OK((*img)->Close());
  }
  auto again = ReadByName(layout, "again");
  auto one = ReadByName(layout, "one");
  ASSERT_OK(again);
  ASSERT_OK(one);
  // Two names with the same content must read back as equal, manifest and layers alike.
  EXPECT_EQ(*again, *one);
}

// Neither the bytes of "oci-layout" nor the order of the index's
// descriptors matter to the reader.
TEST_F(UmociLayoutTest, ReadsWhateverOrderAndLayoutMarker) {
  const std::string layout = tmp_.Join("layout");
  ASSERT_OK(testing_support::MakeUmociLayout(layout, tmp_.path()));
  auto before = ReadByName(layout, "two");
  ASSERT_OK(before);
  auto index = base::ParseJson(base::ReadFile(layout + "/index.json").value());
  ASSERT_OK(index);
  auto& manifests = (*index)["manifests"];
  // Reversing moves the descriptors to other positions, so a reader that went by position and not
  // by name would return another image.
  std::reverse(manifests.begin(), manifests.end());
  ASSERT_OK(base::WriteFile(layout + "/index.json", index->dump(2)));
  // The same JSON as a destination writes, but with different whitespace.
  ASSERT_OK(base::WriteFile(layout + "/oci-layout", "{\n  \"imageLayoutVersion\": \"1.0.0\"\n}\n"));
  auto after = ReadByName(layout, "two");
  ASSERT_OK(after);
  EXPECT_EQ(*after, *before);
}

TEST_F(UmociLayoutTest, UmociReadsWhatWeWrite) {
  const std::string layout = tmp_.Join("layout");
  // The same layer tars are written once compressed and once as they are, so both kinds of layer
  // are put before umoci.
  const ImageParts gz = testing_support::MakeOCIImage(testing_support::SampleLayerTars());
  const ImageParts plain =
      testing_support::MakeOCIImage(testing_support::SampleLayerTars(), /*gzip=*/false);
  // Both passes use one layout, and each write replaces its index. An image must therefore be
  // checked within its own pass: after the "plain" write, "gzip" can no longer be found by name.
  for (const auto& [name, parts] : {std::pair{"gzip", &gz}, std::pair{"plain", &plain}}) {
    SCOPED_TRACE(name);
    auto ref = Transport().ParseReference(layout + ":" + name).value();
    auto dest = ref->NewImageDestination(nullptr);
    ASSERT_OK(dest);
    ASSERT_OK(testing_support::WriteImage(**dest, *parts));
    ASSERT_OK((*dest)->Close());

    auto stat = testing_support::RunTool({testing_support::kUmoci, "stat", "--json", "--image",
                                          layout + ":" + std::string(name)});
    ASSERT_OK(stat);
    auto json = base::ParseJson(*stat);
    ASSERT_OK(json);
    ASSERT_EQ((*json)["history"].size(), parts->layers.size());
    // A diff_id is the digest of the uncompressed tar, so the same value is expected whether or
    // not the layer was compressed.
    EXPECT_EQ((*json)["history"][0]["diff_id"],
              base::digest::FromBytes(testing_support::SampleLayerTars()[0]).String());
    ExpectSameTree(layout, name, *parts);
    // The sample's owners, modes, links and whiteouts all show.
    auto tree = testing_support::DescribeTree(tmp_.Join(std::string("ours-") + name));
    // Times(0) asserts absence. Comparing the two trees would not show it if both kept a path that
    // should be gone.
    EXPECT_THAT(tree, testing::Contains(testing::Pair("srv/data/owned", testing::_)).Times(0));
    EXPECT_THAT(tree, testing::Contains(testing::Pair("etc/old", testing::_)).Times(0));
    EXPECT_EQ(tree.at("etc/motd"), "mode 644 owner 0:0 file changed\n");
    EXPECT_EQ(tree.at("bin/sh"), "mode 777 owner 0:0 symlink to tool");
    EXPECT_EQ(tree.at("tmp"), "mode 1777 owner 0:0 dir");
  }
}

}  // namespace
}  // namespace image::oci::layout
