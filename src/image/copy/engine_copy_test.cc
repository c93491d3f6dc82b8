// The copy pipeline between the real Docker engine ("docker-daemon:") and
// every local transport, both ways, and a blob that fails its digest check
// on its way into the engine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/copy/test_util.h"
#include "image/copy/transports_test_util.h"
#include "testing/docker_engine.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"

namespace image::copy::e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::ImageParts;

std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }

// One engine for all pairs: starting one takes longer than the copies.
TEST(EngineCopyTest, EveryLocalTransportToAndFromTheEngine) {
  DOCKER_ENGINE_OR_SKIP(engine);
  auto dir = base::TempDir::Make({}, "copy-engine").value();
  Place place(dir.path());
  const Kind& daemon = DaemonKind();
  const ImageParts seed = SeedImage();

  std::string seeded = ASSERT_OK_AND_GET(CopyFromParts(seed, place.Name(daemon, "src", false)));
  ExpectCopied(daemon, place, "src", seed, seeded, engine.get());
  // What the engine saves: the layers uncompressed, named by DiffID.
  const ImageParts saved = ASSERT_OK_AND_GET(ReadBack(place.Name(daemon, "src", true)));

  for (const Kind& kind : LocalKinds()) {
    if (kind.driver == "overlay" && ::geteuid() != 0) continue;
    {
      SCOPED_TRACE("docker-daemon to " + kind.name);
      const std::string name = "from-engine-" + kind.name;
      std::string report = ASSERT_OK_AND_GET(
          CopyImage(place.Name(kind, name, false), place.Name(daemon, "src", true)));
      ExpectCopied(kind, place, name, saved, report, engine.get());
    }
    {
      SCOPED_TRACE(kind.name + " to docker-daemon");
      const std::string src = "to-engine-src-" + kind.name;
      ASSERT_OK_AND_GET(CopyFromParts(seed, place.Name(kind, src, false)));
      const ImageParts from = ASSERT_OK_AND_GET(ReadBack(place.Name(kind, src, true)));
      const std::string name = "to-engine-" + kind.name;
      std::string report = ASSERT_OK_AND_GET(
          CopyImage(place.Name(daemon, name, false), place.Name(kind, src, true)));
      ExpectCopied(daemon, place, name, from, report, engine.get());
    }
  }
  {
    SCOPED_TRACE("docker-daemon to docker-daemon");
    std::string report = ASSERT_OK_AND_GET(
        CopyImage(place.Name(daemon, "engine-copy", false), place.Name(daemon, "src", true)));
    ExpectCopied(daemon, place, "engine-copy", saved, report, engine.get());
  }

  // A blob whose bytes are not those of its digest aborts the load: the
  // engine has no image of that name afterwards.
  testing_support::FakeImageSource corrupt;
  corrupt.SetManifest(seed.manifest, seed.manifest_type);
  corrupt.AddBlob(seed.config);
  corrupt.AddBlob(seed.layers[0]);
  const std::string other = testing::Tar({{"data/big", std::string(70000, 'x')}});
  corrupt.AddBlob(base::digest::Digest(Sha(seed.layers[1])), other);
  testing::HandingReference corrupt_ref("corrupt", &corrupt, nullptr);
  auto dest_ref = ASSERT_OK_AND_GET(
      Parse(place.Name(daemon, "corrupt", false)));
  EXPECT_THAT(Image(*testing::AcceptAnything(), *dest_ref, corrupt_ref, nullptr),
              ErrorMessage(AllOf(StartsWith("Error writing blob: "),
                                 HasSubstr("Digest did not match, expected " +
                                           Sha(seed.layers[1]) + ", got " + Sha(other)))));
  EXPECT_THAT(Inspect(*engine, RepoTag("corrupt")), ErrorMessage(HasSubstr("No such image")));
  ShutdownStores(place);
}

}  // namespace
}  // namespace image::copy::e2e
