// The docker-daemon transport against a real Docker engine: images saved
// from it and loaded into it, aborted loads and broken tarballs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "image/docker/daemon/client.h"
#include "image/docker/daemon/daemon_transport.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/docker_engine.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"
#include "testing/transfer_image.h"

namespace image::docker::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// The fields of an image that the tests compare, as the engine itself reports them rather than as
// the transport sees them.
struct Inspected {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> layers;
};

// Asks the engine through the docker command, so the check does not depend on the transport under
// test. A failed command is passed on as the error, and the abort and failure tests match that
// error against "No such image".
base::Result<Inspected> Inspect(const testing_support::DockerEngine& engine,
                                const std::string& name) {
  base::RunOutput out = TRY(engine.Docker({"image", "inspect", name}));
  base::Json j = TRY(base::ParseJson(out.out));
  // Inspect answers with an array holding one element per name asked for, so one name must give
  // exactly one element before j[0] is read.
  if (!j.is_array() || j.size() != 1) return base::Error::New("unexpected inspect output");
  Inspected in;
  TRY(base::ReadField(j[0], "Id", &in.id));
  TRY(base::ReadField(j[0], "RepoTags", &in.repo_tags));
  // Without a RootFS member the layers stay empty and no error is returned; a comparison with a
  // list of real layers then fails in the test.
  if (const base::Json* rootfs = base::FindMember(j[0], "RootFS")) {
    TRY(base::ReadField(*rootfs, "Layers", &in.layers));
  }
  return in;
}

// For texts known to be valid: value() needs a successful parse, so a bad reference is a mistake
// in the test, not a case it covers.
std::unique_ptr<types::ImageReference> Ref(const std::string& text) {
  return ParseReference(text).value();
}

TEST(DaemonEngineTest, SavesAndLoadsThroughTheEngine) {
  DOCKER_ENGINE_OR_SKIP(engine);
  std::string id = ASSERT_OK_AND_GET(engine->ImportImage(
      "test/daemon-src:v1", {{"bin/hello", "#!/bin/sh\necho hello\n"}, {"README", "readme\n"}}));
  // Taken before any transfer, so it is the yardstick for the saved image and for the copy loaded
  // back.
  Inspected want = ASSERT_OK_AND_GET(Inspect(*engine, "test/daemon-src:v1"));

  // By name and by ID.
  for (std::string text : {std::string("test/daemon-src:v1"), id}) {
    SCOPED_TRACE(text);
    auto img = ASSERT_OK_AND_GET(Ref(text)->NewImage(nullptr));
    // The engine's image ID is the digest of the image's config, so a save by name and a save by
    // ID must both lead to a config with this digest.
    EXPECT_EQ(img->ConfigInfo().Digest.String(), id);
    std::vector<std::string> layers;
    for (const types::BlobInfo& l : img->LayerInfos()) layers.push_back(l.Digest.String());
    // The engine lists digests of uncompressed layers. They can equal the digests from the saved
    // image because the tarball's layers are described by their uncompressed content, and the
    // order must match too.
    EXPECT_THAT(layers, ElementsAreArray(want.layers));
    ASSERT_THAT(img->Close(), IsOk());
  }

  // From the engine into the engine under another name.
  auto src = ASSERT_OK_AND_GET(Ref("test/daemon-src:v1")->NewImageSource(nullptr));
  // The repository and tag both differ from the source's, so finding this name afterwards proves
  // that the load created it.
  auto dest = ASSERT_OK_AND_GET(Ref("example.com/team/daemon-copy:v2")->NewImageDestination(nullptr));
  ASSERT_THAT(testing_support::TransferImage(*src, *dest), IsOk());
  ASSERT_THAT(dest->Close(), IsOk());
  ASSERT_THAT(src->Close(), IsOk());
  Inspected copy = ASSERT_OK_AND_GET(Inspect(*engine, "example.com/team/daemon-copy:v2"));
  // The ID is derived from the config's bytes, so an equal ID shows that the config passed through
  // unchanged. The engine therefore keeps one image with two names, which is why the tags below
  // include the source's; their order is not fixed.
  EXPECT_EQ(copy.id, id);
  EXPECT_THAT(copy.repo_tags, ::testing::UnorderedElementsAre("example.com/team/daemon-copy:v2",
                                                               "test/daemon-src:v1"));
  EXPECT_THAT(copy.layers, ElementsAreArray(want.layers));

  // The engine is asked for the tarball while the source is being made, so an unknown image fails
  // here and not at the first read.
  EXPECT_THAT(Ref("test/not-there:v1")->NewImageSource(nullptr),
              ErrorMessage(StartsWith("Error loading image from docker engine: Error response "
                                      "from daemon: ")));
}

// Sends one real layer but neither config, manifest nor Commit, then checks that closing leaves no
// image behind.
TEST(DaemonEngineTest, CloseBeforeCommitAbortsTheLoad) {
  DOCKER_ENGINE_OR_SKIP(engine);
  ASSERT_OK_AND_GET(engine->ImportImage("test/abort-src:v1", {{"f", "content\n"}}));
  auto src = ASSERT_OK_AND_GET(Ref("test/abort-src:v1")->NewImageSource(nullptr));
  auto manifest = ASSERT_OK_AND_GET(src->GetManifest());
  base::Json m = ASSERT_OK_AND_GET(base::ParseJson(manifest.bytes));

  auto dest = ASSERT_OK_AND_GET(Ref("test/aborted:v1")->NewImageDestination(nullptr));
  // The digest comes from the manifest and the size is still unknown; it is filled in from the
  // opened blob before the layer is handed to PutBlob.
  types::BlobInfo layer{.Digest = base::digest::Digest(m["layers"][0]["digest"].get<std::string>())};
  auto blob = ASSERT_OK_AND_GET(src->GetBlob(layer));
  layer.Size = blob.size;
  ASSERT_THAT(dest->PutBlob(*blob.stream, layer), IsOk());
  ASSERT_THAT(blob.stream->Close(), IsOk());
  // Giving up a load is a normal use of Close, so the abort itself must not come back as an error.
  EXPECT_THAT(dest->Close(), IsOk());
  dest.reset();  // waits for the load task
  EXPECT_THAT(Inspect(*engine, "test/aborted:v1"), ErrorMessage(HasSubstr("No such image")));
  ASSERT_THAT(src->Close(), IsOk());
}

// Breaks a load in two ways: a tarball cut in half and sent by the client directly, then a
// complete stream from the transport whose manifest names an absent layer.
TEST(DaemonEngineTest, BrokenTarballsFailTheLoad) {
  DOCKER_ENGINE_OR_SKIP(engine);
  ASSERT_OK_AND_GET(engine->ImportImage("test/broken-src:v1", {{"f", std::string(5000, 'f')}}));
  auto dir = base::TempDir::Make().value();
  std::string saved = dir.Join("saved.tar");
  ASSERT_THAT(engine->Docker({"save", "-o", saved, "test/broken-src:v1"}), IsOk());
  std::string whole = ASSERT_OK_AND_GET(base::ReadFile(saved));

  // A truncated tarball: the engine answers with success and reports the
  // failure in the body, which the load's outcome must be.
  Client client = ASSERT_OK_AND_GET(Client::New());
  // The reader looks into whole without owning it, so whole has to outlive the load.
  base::io::StringReader truncated(std::string_view(whole).substr(0, whole.size() / 2));
  auto resp = ASSERT_OK_AND_GET(client.ImageLoad(base::Context::Background(), truncated, true));
  EXPECT_TRUE(resp.JSON);
  // The wording is the engine's and may vary, so any non-empty message will do.
  EXPECT_THAT(CheckJSONMessages(*resp.Body), ErrorMessage(::testing::Not(::testing::IsEmpty())));
  ASSERT_THAT(resp.Body->Close(), IsOk());

  // Through the transport: a manifest whose layer was never sent.
  std::string layer = "a layer the engine never sees";
  // The same digest serves as diff ID in the config and as layer digest in the manifest, because
  // the layer counts as uncompressed.
  std::string layer_digest = base::digest::FromBytes(layer).String();
  std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers",)"
                       R"("diff_ids":[")" + layer_digest + "\"]}}";
  std::string config_digest = base::digest::FromBytes(config).String();
  auto dest = ASSERT_OK_AND_GET(Ref("test/broken:v1")->NewImageDestination(nullptr));
  base::io::StringReader config_reader(config);
  ASSERT_THAT(dest->PutBlob(config_reader, {.Digest = base::digest::Digest(config_digest),
                                            .Size = static_cast<int64_t>(config.size())}),
              IsOk());
  // The missing layer is not noticed here: the manifest is accepted, and the failure shows when
  // Commit collects the engine's answer.
  ASSERT_THAT(dest->PutManifest(
                  "{\"schemaVersion\":2,\"mediaType\":\"" +
                  std::string(manifest::Schema2ManifestType) + "\",\"config\":{\"mediaType\":\"" +
                  std::string(manifest::Schema2ConfigType) + "\",\"size\":" +
                  std::to_string(config.size()) + ",\"digest\":\"" + config_digest +
                  "\"},\"layers\":[{\"mediaType\":\"" + std::string(manifest::Schema2LayerType) +
                  "\",\"size\":" + std::to_string(layer.size()) + ",\"digest\":\"" +
                  layer_digest + "\"}]}"),
              IsOk());
  // The engine's own words, from the body of its answer.
  EXPECT_THAT(dest->Commit(),
              ErrorMessage(::testing::AllOf(StartsWith("Error saving image to docker engine: "),
                                            HasSubstr("no such file or directory"))));
  // Commit has already delivered the load's error, so Close does not report it a second time.
  EXPECT_THAT(dest->Close(), IsOk());
  EXPECT_THAT(Inspect(*engine, "test/broken:v1"), ErrorMessage(HasSubstr("No such image")));
}

}  // namespace
}  // namespace image::docker::daemon
