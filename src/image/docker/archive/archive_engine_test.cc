// docker-archive files against a real Docker engine: what `docker save`
// writes reads as an image, and what the transport writes `docker load`
// takes, with its tag and its layers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/temp.h"
#include "image/docker/archive/archive_transport.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/docker_engine.h"
#include "testing/fake_image_source.h"
#include "testing/matchers.h"
#include "testing/transfer_image.h"

namespace image::docker::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing_support::IsOk;

// Builds a tar with a single file in memory. The time stamp is fixed, so the same name and content
// give the same bytes and thus the same digest. The checks are EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::string LayerTar(const std::string& name, const std::string& content) {
  base::io::StringWriter out;
  storage::pkg::tar::Writer w(out);
  EXPECT_THAT(w.WriteHeader({.name = name,
                             .size = static_cast<int64_t>(content.size()),
                             .mode = 0644,
                             .mod_time = {1700000000, 0}}),
              IsOk());
  EXPECT_THAT(w.Write(content), IsOk());
  // Close writes the end of the archive, so it has to come before Take; otherwise the layer and
  // its digest would cover an unfinished tar.
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

// What `docker image inspect` says of an image.
struct Inspected {
  std::string id;
  std::vector<std::string> repo_tags;
  std::vector<std::string> layers;  // RootFS.Layers: DiffIDs
};

// Runs `docker image inspect` for one name. The command prints an array with an entry for each
// name asked about, so anything but exactly one entry is an error.
base::Result<Inspected> Inspect(const testing_support::DockerEngine& engine,
                                const std::string& name) {
  base::RunOutput out = TRY(engine.Docker({"image", "inspect", name}));
  base::Json j = TRY(base::ParseJson(out.out));
  if (!j.is_array() || j.size() != 1) return base::Error::New("unexpected inspect output");
  Inspected in;
  TRY(base::ReadField(j[0], "Id", &in.id));
  TRY(base::ReadField(j[0], "RepoTags", &in.repo_tags));
  // Without "RootFS" the layers stay empty and the call still succeeds; the callers then fail on
  // their own check of the layers.
  if (const base::Json* rootfs = base::FindMember(j[0], "RootFS")) {
    TRY(base::ReadField(*rootfs, "Layers", &in.layers));
  }
  return in;
}

TEST(ArchiveEngineTest, ASavedImageReadsAsAnImage) {
  DOCKER_ENGINE_OR_SKIP(engine);
  std::string id = ASSERT_OK_AND_GET(engine->ImportImage(
      "test/archive-saved:v1", {{"hello.txt", "hello from the engine\n"}, {"etc/motd", "hi\n"}}));
  Inspected want = ASSERT_OK_AND_GET(Inspect(*engine, "test/archive-saved:v1"));
  ASSERT_EQ(want.id, id);
  // Both imported files are expected in one layer, not one layer each.
  ASSERT_EQ(want.layers.size(), 1u);

  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("saved.tar");
  ASSERT_THAT(engine->Docker({"save", "-o", path, "test/archive-saved:v1"}), IsOk());

  // The parsed reference need not outlive this line: the source behind the image keeps its own
  // clone.
  auto img = ASSERT_OK_AND_GET(ASSERT_OK_AND_GET(ParseReference(path))->NewImage(nullptr));
  // The configuration is the engine's image ID, the layers its DiffIDs.
  EXPECT_EQ(img->ConfigInfo().Digest.String(), id);
  std::vector<std::string> layers;
  for (const types::BlobInfo& l : img->LayerInfos()) layers.push_back(l.Digest.String());
  EXPECT_THAT(layers, ElementsAreArray(want.layers));
  auto info = ASSERT_OK_AND_GET(img->Inspect());
  EXPECT_EQ(info.Os, "linux");

  auto src = ASSERT_OK_AND_GET(ASSERT_OK_AND_GET(ParseReference(path))->NewImageSource(nullptr));
  for (const types::BlobInfo& l : img->LayerInfos()) {
    auto blob = ASSERT_OK_AND_GET(src->GetBlob(l));
    std::string bytes = ASSERT_OK_AND_GET(base::io::ReadAll(*blob.stream));
    ASSERT_THAT(blob.stream->Close(), IsOk());
    // The digest is a DiffID, as compared above, so this holds only if the blob comes out
    // uncompressed. The two checks after it tie the stream's size and the size in the layer list
    // to the bytes really read.
    EXPECT_EQ(base::digest::FromBytes(bytes), l.Digest);
    EXPECT_EQ(blob.size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(l.Size, blob.size);
  }
  ASSERT_THAT(img->Close(), IsOk());

  // The tag is looked up in the tarball's own manifest, since the transport's source does not hand
  // it out.
  tarfile::Source tar(path);
  auto items = ASSERT_OK_AND_GET(tar.LoadTarManifest());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_THAT(items[0].RepoTags, ElementsAre("test/archive-saved:v1"));
}

// Goes the whole way round: an image from memory is written by the transport, loaded by the
// engine, inspected, saved again and read back.
TEST(ArchiveEngineTest, TheEngineLoadsWhatWeWrite) {
  DOCKER_ENGINE_OR_SKIP(engine);
  // Two uncompressed layers, so that their digests are their DiffIDs.
  testing_support::FakeImageSource fake;
  std::string l1 = LayerTar("one.txt", "first layer\n");
  std::string l2 = LayerTar("two.txt", "second layer\n");
  // The order d1, d2 must be the same in "diff_ids", in the manifest's layers and in the checks
  // below.
  std::string d1 = fake.AddBlob(l1).String(), d2 = fake.AddBlob(l2).String();
  // The two raw literals join into one before the first "+". The result ends in
  // "diff_ids":["D1","D2"]}} with the two digests in place of D1 and D2.
  std::string config =
      R"({"architecture":"amd64","os":"linux","config":{"Cmd":["/two.txt"]},)"
      R"("rootfs":{"type":"layers","diff_ids":[")" + d1 + "\",\"" + d2 + "\"]}}";
  // The configuration names the layers by digest, so it can be added only after them; the manifest
  // in turn needs this digest.
  std::string dc = fake.AddBlob(config).String();
  // Makes one descriptor: type T, digest "sha256:ab" and size 5 give
  // {"mediaType":"T","size":5,"digest":"sha256:ab"}. Nothing is escaped, so the arguments must not
  // hold quotes.
  auto desc = [](std::string_view type, const std::string& d, size_t size) {
    return "{\"mediaType\":\"" + std::string(type) + "\",\"size\":" + std::to_string(size) +
           ",\"digest\":\"" + d + "\"}";
  };
  fake.SetManifest("{\"schemaVersion\":2,\"mediaType\":\"" +
                       std::string(manifest::Schema2ManifestType) + "\",\"config\":" +
                       desc(manifest::Schema2ConfigType, dc, config.size()) + ",\"layers\":[" +
                       desc(manifest::Schema2LayerType, d1, l1.size()) + "," +
                       desc(manifest::Schema2LayerType, d2, l2.size()) + "]}",
                   manifest::Schema2ManifestType);

  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("ours.tar");
  auto ref = ASSERT_OK_AND_GET(ParseReference(path + ":example.com/team/copy:v2"));
  auto dest = ASSERT_OK_AND_GET(ref->NewImageDestination(nullptr));
  ASSERT_THAT(testing_support::TransferImage(fake, *dest), IsOk());
  // Closed before the engine opens the file, so that an error on closing shows here and not as a
  // failed load.
  ASSERT_THAT(dest->Close(), IsOk());

  ASSERT_THAT(engine->Docker({"load", "-i", path}), IsOk());
  Inspected loaded = ASSERT_OK_AND_GET(Inspect(*engine, "example.com/team/copy:v2"));
  EXPECT_THAT(loaded.repo_tags, ElementsAre("example.com/team/copy:v2"));
  EXPECT_THAT(loaded.layers, ElementsAre(d1, d2));
  // The engine's ID is the digest of the configuration, so equality means that the configuration
  // arrived unchanged.
  EXPECT_EQ(loaded.id, dc);

  // And back: the engine's save of it has our layers, byte for byte.
  std::string saved = dir.Join("saved.tar");
  ASSERT_THAT(engine->Docker({"save", "-o", saved, "example.com/team/copy:v2"}), IsOk());
  auto src = ASSERT_OK_AND_GET(ASSERT_OK_AND_GET(ParseReference(saved))->NewImageSource(nullptr));
  // The pairs hold pointers, which spares copying the layers. Each blob is asked for by digest
  // alone, without a size.
  for (const auto& [digest, bytes] : {std::pair{d1, &l1}, std::pair{d2, &l2}}) {
    auto blob = ASSERT_OK_AND_GET(src->GetBlob({.Digest = base::digest::Digest(digest)}));
    EXPECT_EQ(ASSERT_OK_AND_GET(base::io::ReadAll(*blob.stream)), *bytes);
    ASSERT_THAT(blob.stream->Close(), IsOk());
  }
}

}  // namespace
}  // namespace image::docker::archive
