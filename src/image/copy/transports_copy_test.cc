// The copy pipeline over the real local transports, named as users name
// them: every pair of dir, oci, oci-archive, docker-archive and
// containers-storage (vfs, and overlay as root), and what each destination
// keeps of a blob that fails its digest check.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <tuple>

#include "base/digest.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/copy/test_util.h"
#include "image/copy/transports_test_util.h"
#include "image/docker/tarfile/src.h"
#include "storage/store.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"

namespace image::copy::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing_support::ErrorMessage;
using testing_support::ImageParts;

std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }
std::string Hex(std::string_view data) { return Sha(data).substr(7); }

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {"<no directory " + dir + ">"};
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.insert(n);
  }
  ::closedir(d);
  return out;
}

void SkipUnlessRunnable(const Kind& k) {
  if (k.driver == "overlay" && ::geteuid() != 0) GTEST_SKIP() << "overlay mounts need root";
}

class TransportPairTest : public ::testing::TestWithParam<std::tuple<Kind, Kind>> {
 protected:
  void SetUp() override { dir_ = base::TempDir::Make({}, "copy-e2e").value(); }
  void TearDown() override { ShutdownStores(Place(dir_.path())); }
  base::TempDir dir_;
};

TEST_P(TransportPairTest, CopiesTheImageAsItIs) {
  const auto& [from, to] = GetParam();
  SkipUnlessRunnable(from);
  SkipUnlessRunnable(to);
  Place place(dir_.path());
  // The source image, put there by a copy of the seed image.
  const ImageParts seed = SeedImage();
  std::string seeded = ASSERT_OK_AND_GET(CopyFromParts(seed, place.Name(from, "src", false)));
  ExpectCopied(from, place, "src", seed, seeded);
  const ImageParts source = ASSERT_OK_AND_GET(ReadBack(place.Name(from, "src", true)));

  std::string report =
      ASSERT_OK_AND_GET(CopyImage(place.Name(to, "dest", false), place.Name(from, "src", true)));
  ExpectCopied(to, place, "dest", source, report);
}

INSTANTIATE_TEST_SUITE_P(
    Local, TransportPairTest,
    ::testing::Combine(::testing::ValuesIn(LocalKinds()), ::testing::ValuesIn(LocalKinds())),
    [](const auto& info) {
      return std::get<0>(info.param).name + "_to_" + std::get<1>(info.param).name;
    });

class FailedBlobTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { dir_ = base::TempDir::Make({}, "copy-e2e").value(); }
  void TearDown() override { ShutdownStores(Place(dir_.path())); }
  base::TempDir dir_;
};

// The second layer's bytes are not those its digest names: the copy fails
// at that blob, and the destination keeps the first layer as its transport
// keeps a blob that arrived, but nothing of the second.
TEST_P(FailedBlobTest, KeepsNothingOfTheBlobThatFailed) {
  const Kind& kind = GetParam();
  SkipUnlessRunnable(kind);
  Place place(dir_.path());
  const ImageParts seed = SeedImage();
  const std::string other = testing::Tar({{"data/big", std::string(70000, 'x')}});
  testing_support::FakeImageSource src;
  src.SetManifest(seed.manifest, seed.manifest_type);
  src.AddBlob(seed.config);
  src.AddBlob(seed.layers[0]);
  src.AddBlob(base::digest::Digest(Sha(seed.layers[1])), other);
  testing::HandingReference src_ref("corrupt", &src, nullptr);
  const std::string name = place.Name(kind, "dest", false);
  auto dest_ref = ASSERT_OK_AND_GET(Parse(name));

  EXPECT_THAT(Image(*testing::AcceptAnything(), *dest_ref, src_ref, nullptr),
              ErrorMessage(AllOf(StartsWith("Error writing blob: "),
                                 HasSubstr("Digest did not match, expected " +
                                           Sha(seed.layers[1]) + ", got " + Sha(other)))));

  if (kind.name == "dir") {
    EXPECT_THAT(Entries(dir_.Join("dest.dir")), UnorderedElementsAre(Hex(seed.layers[0]) + ".tar"));
  } else if (kind.name == "oci") {
    EXPECT_THAT(Entries(dir_.Join("dest.oci/blobs/sha256")),
                UnorderedElementsAre(Hex(seed.layers[0])));
  } else if (kind.name == "oci_archive") {
    // The archive is written only by a successful Commit.
    EXPECT_NE(::access(dir_.Join("dest.oci.tar").c_str(), F_OK), 0);
  } else if (kind.name == "docker_archive") {
    // The file stays as far as it was written: the first layer, and at
    // most the member that failed, but no index, so it is no image.
    auto tar = ASSERT_OK_AND_GET(ReadTar(place.ArchivePath("dest")));
    ASSERT_FALSE(tar.names.empty());
    EXPECT_EQ(tar.names[0], Sha(seed.layers[0]));
    EXPECT_FALSE(tar.data.contains("manifest.json"));
    EXPECT_LE(tar.names.size(), 2u);
    docker::tarfile::Source back(place.ArchivePath("dest"));
    EXPECT_THAT(back.GetManifest(), ErrorMessage(HasSubstr("manifest.json")));
  } else {
    // The store keeps the layer made of the first blob (a later pull finds
    // it) and none of the second.
    auto store = ASSERT_OK_AND_GET(::storage::GetStore({.RunRoot = place.RunRoot(kind),
                                                        .GraphRoot = place.GraphRoot(kind),
                                                        .GraphDriverName = kind.driver}));
    EXPECT_EQ(ASSERT_OK_AND_GET(store->Layers()).size(), 1u);
    EXPECT_TRUE(ASSERT_OK_AND_GET(store->Images()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Local, FailedBlobTest, ::testing::ValuesIn(LocalKinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace image::copy::e2e
