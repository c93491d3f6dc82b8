/*
 * Tests CopyRef against a store seeded with a three-layer image whose layers are kept
 * gzip-compressed, while the fixture holds the same layers as plain tars to compare with. The
 * tests turn a stored image into a reference through ImportCopyDataFromImage and MakeImageRef,
 * open a source from it, and check the manifest, configuration and layer blobs by recomputing
 * digests over the bytes. TMPDIR points at a directory of the fixture's while a test runs, so the
 * staging directories counted there are the test's own. That count is how cleanup is checked, both
 * after Close and after an opening that fails.
 */
#include "libtesk/images/copy_ref.h"

#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/temp.h"
#include "cmd/molvar/docker/config.h"
#include "cmd/molvar/docker/manifest.h"
#include "image/manifest/manifest.h"
#include "image/types/oci_image.h"
#include "libtesk/images/copy_data.h"
#include "libtesk/images/test_util.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/pkg/archive/compression.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

namespace archive = storage::pkg::archive;
namespace docker = cmd::molvar::docker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Gives the bare 64 hex digits without the "sha256:" prefix, so the result compares directly with
// Digest::Hex() and with the first column of sha256sum.
std::string Sha256Hex(std::string_view bytes) {
  return std::string(base::digest::FromBytes(bytes).Hex());
}

// A read error is recorded as a test failure and yields an empty string, so the caller runs on and
// its own comparison fails too.
std::string Slurp(base::io::Reader& r) {
  auto all = base::io::ReadAll(r);
  EXPECT_TRUE(all.ok());
  return all.ok() ? *all : "";
}

// In a pipeline the shell reports only the last command's status, so a gzip that fails ahead of
// sha256sum shows up as a wrong digest rather than as a failed command.
std::string RunShell(const std::string& command) {
  auto out = base::Run({.path = "/bin/sh", .args = {"sh", "-c", command}});
  EXPECT_TRUE(out.ok()) << command << ": " << out.error().Message();
  return out.ok() ? out->out : "";
}

// A stored image of three layers, base first, its layers stored gzip-
// compressed, and the temporary-files directory pointed at a directory of
// the test's own.
class CopyRefTest : public testutil::StoreTest {
 protected:
  // GoogleTest does not stop a derived SetUp when the base one skips or fails, so this must check
  // for itself before it touches the store.
  void SetUp() override {
    testutil::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto tmp = base::TempDir::Make({}, "copy-ref-tmp");
    ASSERT_TRUE(tmp.ok());
    tmp_ = std::move(*tmp);
    // The old value is copied before setenv runs, because the pointer getenv returns may not
    // survive a change to the variable. The optional keeps an unset TMPDIR apart from one set to
    // an empty string, and TearDown restores either state.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);

    testing_support::SeedImage seed{
        .names = {"localhost/three:1", "localhost/three:2"},
        .layers = {{{"base", "the base layer"}}, {{"middle", "in between"}}, {{"top", "on top"}}},
        .gzip = true,
    };
    seed.config.Created = base::Time::Date(2020, 5, 6, 7, 8, 9);
    seed.config.Architecture = "arm64";
    seed.config.OS = "linux";
    seed.config.Config.Cmd = {"sh"};
    // One history entry per layer, with distinct texts, so that the tests can tell kept history
    // from rebuilt or reordered history.
    seed.config.History = {{.CreatedBy = "one"}, {.CreatedBy = "two"}, {.CreatedBy = "three"}};
    // Rebuilds each layer's tar from the same names and contents as the seed. tars_[i] is
    // therefore the exact byte string that exporting layer i uncompressed must give, with the base
    // at index 0.
    for (const auto& files : seed.layers) {
      std::vector<storage::drivers::drivertest::Entry> entries;
      for (const auto& [name, content] : files) {
        entries.push_back(storage::drivers::drivertest::File(name, content));
      }
      tars_.push_back(storage::drivers::drivertest::MakeTar(entries));
    }
    auto img = s_->Add(seed);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    image_ = *img;
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Builds a reference to the seeded image by the same two steps a push takes, import and then
  // MakeImageRef. A failure is recorded and gives null, so callers assert on the pointer before
  // using it.
  std::unique_ptr<CopyRef> Ref(std::string_view manifest_type,
                               archive::Compression compression = archive::Uncompressed) {
    auto data = ImportCopyDataFromImage(store(), nullptr, image_.ID, "", "");
    EXPECT_TRUE(data.ok()) << data.error().Message();
    if (!data.ok()) return nullptr;
    auto ref = data->MakeImageRef(manifest_type, compression, image_.Names, image_.TopLayer, {});
    EXPECT_TRUE(ref.ok()) << ref.error().Message();
    if (!ref.ok()) return nullptr;
    // MakeImageRef hands back the general interface, but the tests need fields(). The static_cast
    // is unchecked and holds only while MakeImageRef creates a CopyRef; ownership goes straight
    // from release() into the new pointer.
    return std::unique_ptr<CopyRef>(static_cast<CopyRef*>(ref->release()));
  }

  // The layer IDs, base first.
  std::vector<std::string> LayerChain() {
    // Follows Parent from the top layer until it is empty and inserts each ID at the front, which
    // turns the top-down walk into the base-first order of the manifest's layer list.
    std::vector<std::string> out;
    for (std::string id = image_.TopLayer; !id.empty();) {
      auto l = store()->Layer(id);
      EXPECT_TRUE(l.ok());
      if (!l.ok()) break;
      out.insert(out.begin(), l->ID);
      id = l->Parent;
    }
    return out;
  }

  base::TempDir tmp_;
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> old_tmpdir_;
  // The uncompressed tar of each seeded layer, base first.
  std::vector<std::string> tars_;
  storage::Image image_;
};

// The stored layers are gzip-compressed but the reference asks for uncompressed ones, so matching
// the plain tars byte for byte also proves that the export decompresses them.
TEST_F(CopyRefTest, UncompressedSchema2LayersRunBaseToTop) {
  auto ref = Ref(image::manifest::Schema2ManifestType);
  ASSERT_NE(ref, nullptr);
  auto src = ref->NewImageSource(nullptr);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  // The staging directory exists from the opening of the source until its Close, which the last
  // check of this test relies on.
  ASSERT_EQ(testutil::StagingDirs(tmp_.path()).size(), 1u);

  auto m = (*src)->GetManifest();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->mime_type, image::manifest::Schema2ManifestType);
  docker::V2S2Manifest manifest;
  ASSERT_OK(base::FromJson(m->bytes, &manifest));
  EXPECT_EQ(manifest.SchemaVersion, 2);
  EXPECT_EQ(manifest.MediaType, image::manifest::Schema2ManifestType);
  EXPECT_EQ(manifest.Config.MediaType, "application/vnd.docker.container.image.v1+json");
  ASSERT_TRUE(manifest.Layers.has_value());
  ASSERT_EQ(manifest.Layers->size(), 3u);

  // The configuration is fetched through GetBlob by its digest, just like a layer. Its size and
  // digest are then recomputed from the bytes read, so the manifest's descriptor must describe
  // exactly what is served.
  auto config = (*src)->GetBlob({.Digest = manifest.Config.Digest});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  std::string config_bytes = Slurp(*config->stream);
  ASSERT_OK(config->stream->Close());
  EXPECT_EQ(config->size, static_cast<int64_t>(config_bytes.size()));
  EXPECT_EQ(base::digest::FromBytes(config_bytes), manifest.Config.Digest);
  docker::V2Image v2;
  ASSERT_OK(base::FromJson(config_bytes, &v2));
  ASSERT_TRUE(v2.RootFS.has_value());
  EXPECT_EQ(v2.RootFS->Type, "layers");
  ASSERT_EQ(v2.RootFS->DiffIDs.size(), 3u);

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& layer = (*manifest.Layers)[i];
    EXPECT_EQ(layer.MediaType, kDockerLayerType);
    // Uncompressed: the blob is the tar, so its digest is the diff ID.
    EXPECT_EQ(layer.Digest.Hex(), Sha256Hex(tars_[i]));
    EXPECT_EQ(layer.Size, static_cast<int64_t>(tars_[i].size()));
    // Both lists run base to top, so index i names the same layer in the manifest and in the
    // configuration.
    EXPECT_EQ(v2.RootFS->DiffIDs[i], layer.Digest);
    auto blob = (*src)->GetBlob({.Digest = layer.Digest});
    ASSERT_TRUE(blob.ok()) << blob.error().Message();
    EXPECT_EQ(blob->size, layer.Size);
    EXPECT_EQ(Slurp(*blob->stream), tars_[i]);
    ASSERT_OK(blob->stream->Close());
  }
  // The stored history is kept as it was; only the diff IDs are new.
  ASSERT_EQ(v2.History.size(), 3u);
  EXPECT_EQ(v2.History[0].CreatedBy, "one");
  EXPECT_EQ(v2.History[2].CreatedBy, "three");
  EXPECT_EQ(v2.Architecture, "arm64");

  ASSERT_OK((*src)->Close());
  EXPECT_THAT(testutil::StagingDirs(tmp_.path()), IsEmpty());
}

// With gzip the blob digest and the diff ID part ways: the manifest names the compressed bytes,
// while the configuration must go on naming the tar inside them.
TEST_F(CopyRefTest, GzipOCILayersKeepTheTarsDiffIDs) {
  auto ref = Ref(image::manifest::OCIManifestType, archive::Gzip);
  ASSERT_NE(ref, nullptr);
  auto src = ref->NewImageSource(nullptr);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  auto m = (*src)->GetManifest();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->mime_type, image::manifest::OCIManifestType);
  // No top-level media type and, without annotations, no "annotations".
  EXPECT_THAT(m->bytes, StartsWith(R"({"schemaVersion":2,"config":{"mediaType":")" +
                                   std::string(image::manifest::OCIConfigType) +
                                   R"(","digest":"sha256:)"));
  EXPECT_THAT(m->bytes, Not(HasSubstr("annotations")));
  // Read as plain JSON and not through a manifest type, so the checks see the field names and
  // values as written.
  auto json = base::ParseJson(m->bytes);
  ASSERT_TRUE(json.ok());
  const base::Json& layers = (*json)["layers"];
  ASSERT_EQ(layers.size(), 3u);

  std::string config_digest = (*json)["config"]["digest"].get<std::string>();
  auto config = (*src)->GetBlob({.Digest = base::digest::Digest(config_digest)});
  ASSERT_TRUE(config.ok());
  image::types::OCIImage oci;
  ASSERT_OK(base::FromJson(Slurp(*config->stream), &oci));
  ASSERT_TRUE(oci.RootFS.DiffIDs.has_value());
  ASSERT_EQ(oci.RootFS.DiffIDs->size(), 3u);

  // Taken while the source is open, since Close removes the directory; at(0) throws if there is
  // none.
  const std::string staging = tmp_.Join(testutil::StagingDirs(tmp_.path()).at(0));
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const base::Json& layer = layers[i];
    EXPECT_EQ(layer["mediaType"].get<std::string>(), image::manifest::OCILayerGzipType);
    const std::string digest = layer["digest"].get<std::string>();
    // A staged file is named by the whole digest text, "sha256:" included, so the string from the
    // manifest is appended unchanged.
    const std::string file = staging + "/" + digest;
    // The blob is what was written; gzip -d of it is the layer's tar.
    EXPECT_EQ(RunShell("sha256sum < " + file).substr(0, 64), base::digest::Digest(digest).Hex());
    // sha256sum prints 64 hex digits followed by the input's name, and substr(0, 64) keeps the
    // digits.
    EXPECT_EQ(RunShell("gzip -dc < " + file + " | sha256sum").substr(0, 64), Sha256Hex(tars_[i]));
    EXPECT_EQ((*oci.RootFS.DiffIDs)[i].Hex(), Sha256Hex(tars_[i]));
    // The output of stat ends in a newline, where stoll stops parsing.
    EXPECT_EQ(layer["size"].get<int64_t>(),
              std::stoll(RunShell("stat -c %s " + file)));
  }
  ASSERT_OK((*src)->Close());
  EXPECT_THAT(testutil::StagingDirs(tmp_.path()), IsEmpty());
}

TEST_F(CopyRefTest, FailedOpeningsLeaveNoStagingDirectory) {
  // This is the base layer's ID, since LayerChain runs base first. Layers are exported in that
  // order, so the base is the one named when compression fails.
  const std::string top = base::Quote(LayerChain().front());
  // The cases fail at different points: the manifest type is refused before any layer is read,
  // bzip2 has no layer media type, and xz fails when the first layer is to be compressed.
  struct Case {
    std::string type;
    archive::Compression compression;
    std::string error;
  } cases[] = {
      {std::string(image::manifest::Schema1SignedManifestType), archive::Uncompressed,
       "no supported manifest types (attempted to use \"" +
           std::string(image::manifest::Schema1SignedManifestType) +
           "\", only know \"application/vnd.oci.image.manifest.v1+json\" and "
           "\"application/vnd.docker.distribution.manifest.v2+json\")"},
      {std::string(image::manifest::OCIManifestType), archive::Bzip2,
       "media type for bzip2-compressed layers is not defined"},
      {std::string(image::manifest::OCIManifestType), archive::Xz,
       "error compressing layer " + top + ": Unsupported compression format tar.xz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto ref = Ref(c.type, c.compression);
    // Making the reference succeeds even for a type or compression that cannot be written; the
    // error comes only when the source is opened.
    ASSERT_NE(ref, nullptr);
    EXPECT_THAT(ref->NewImageSource(nullptr), ErrorMessage(c.error));
    EXPECT_THAT(testutil::StagingDirs(tmp_.path()), IsEmpty());
  }
}

TEST_F(CopyRefTest, AFullDiskFailsTheLayerAndRemovesTheDirectory) {
  // Mounting a tmpfs needs root.
  SKIP_UNLESS_ROOT();
  // A layer larger than a small tmpfs of its own.
  testing_support::SeedImage big{.names = {"localhost/big:1"}};
  // 256 KiB of content against a 64 KiB filesystem, so the staged tar cannot fit even before its
  // headers and padding are counted.
  std::string noise(256 * 1024, '\0');
  // A fixed arithmetic pattern, so every run writes the same bytes. For i = 1 it is 2654435761 >>
  // 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  big.layers = {{{"noise", noise}}};
  auto img = s_->Add(big);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  const std::string mnt = tmp_.Join("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // Detaches the mount on every way out of the test, failed assertions included. It is declared
  // before the reference and the source, so it runs after they are destroyed and before the
  // fixture's directory goes; MNT_DETACH succeeds even if something still holds the mount.
  struct Unmount {
    std::string p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  ::setenv("TMPDIR", mnt.c_str(), 1);

  auto data = ImportCopyDataFromImage(store(), nullptr, img->ID, "", "");
  ASSERT_TRUE(data.ok());
  // An empty manifest type selects OCI here, as WhatTheReferenceAnswers checks.
  auto ref = data->MakeImageRef("", archive::Uncompressed, img->Names, img->TopLayer, {});
  ASSERT_TRUE(ref.ok());
  auto src = (*ref)->NewImageSource(nullptr);
  EXPECT_THAT(src, ErrorMessage(StartsWith("error storing layer " + base::Quote(img->TopLayer) +
                                           " to file: ")));
  // The errno must survive the wrapping in the layer message, so that callers can tell a full disk
  // from other failures.
  EXPECT_THAT(src, testing_support::ErrnoIs(ENOSPC));
  EXPECT_THAT(testutil::StagingDirs(mnt), IsEmpty());
}

TEST_F(CopyRefTest, BlobsOnlyByTheirDigestText) {
  auto ref = Ref(image::manifest::OCIManifestType);
  ASSERT_NE(ref, nullptr);
  auto src = ref->NewImageSource(nullptr);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  // The path is noted while the source is open so that its absence can be checked after Close.
  const std::string staging = tmp_.Join(testutil::StagingDirs(tmp_.path()).at(0));
  // Something beside the staging directory that a crafted digest could
  // name.
  ASSERT_OK(storage::pkg::ioutils::AtomicWriteFile(tmp_.Join("secret"), "x", 0600));
  // A well-formed digest that names no blob, two texts with a parent-directory step, a bare word,
  // uppercase hex and an empty text. A blob is served only when the text is that of one the source
  // wrote.
  for (const std::string& digest :
       {"sha256:" + std::string(64, '0'), std::string("sha256:../secret"), std::string("../secret"),
        std::string("layer"), "sha256:" + std::string(64, 'A'), std::string()}) {
    SCOPED_TRACE(digest);
    auto blob = (*src)->GetBlob({.Digest = base::digest::Digest(digest)});
    EXPECT_FALSE(blob.ok());
  }
  EXPECT_THAT((*src)->GetTargetManifest(base::digest::Digest("sha256:" + std::string(64, '1'))),
              ErrorMessage("TODO"));
  // No signatures is an empty list and not an error.
  auto sigs = (*src)->GetSignatures(base::Context::Background());
  ASSERT_TRUE(sigs.ok());
  EXPECT_THAT(*sigs, IsEmpty());
  // Compared by address: the reference held by the source and the one it came from must give the
  // same transport object.
  EXPECT_EQ(&(*src)->Reference().Transport(), &ref->Transport());
  ASSERT_OK((*src)->Close());
  EXPECT_EQ(::access(staging.c_str(), F_OK), -1);
}

TEST_F(CopyRefTest, WhatTheReferenceAnswers) {
  auto ref = Ref("");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->fields().preferredManifestType, image::manifest::OCIManifestType);
  EXPECT_EQ(ref->Transport().Name(), "containers-storage");
  EXPECT_EQ(ref->StringWithinTransport(), "localhost/three:1");
  ASSERT_NE(ref->DockerReference(), nullptr);
  EXPECT_EQ(ref->DockerReference()->String(), "localhost/three:1");
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), "");
  EXPECT_THAT(ref->PolicyConfigurationNamespaces(), IsEmpty());
  EXPECT_THAT(ref->NewImageDestination(nullptr), ErrorMessage("can't write to a container"));
  EXPECT_THAT(ref->DeleteImage(nullptr), IsOk());
  // DeleteImage reports success, yet the image must still be found in the store.
  EXPECT_OK(store()->Image(image_.ID));

  // The parsed image owns the source: closing it removes the directory.
  auto img = ref->NewImage(nullptr);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(testutil::StagingDirs(tmp_.path()).size(), 1u);
  EXPECT_EQ((*img)->LayerInfos().size(), 3u);
  ASSERT_OK((*img)->Close());
  EXPECT_THAT(testutil::StagingDirs(tmp_.path()), IsEmpty());

  // Without names there is no name.
  CopyRef::Fields f = ref->fields();
  // StringWithinTransport answers with the raw first name while DockerReference answers with the
  // parsed one, so a name that does not parse still appears in the first and is null in the
  // second.
  f.names = {"not canonical"};
  f.name = nullptr;
  CopyRef unnamed(f);
  EXPECT_EQ(unnamed.StringWithinTransport(), "not canonical");
  EXPECT_EQ(unnamed.DockerReference(), nullptr);
  f.names = {};
  EXPECT_EQ(CopyRef(f).StringWithinTransport(), "");
}

TEST_F(CopyRefTest, AnnotationsHistoryAndLayerIDsWithoutExporting) {
  auto ref = Ref(image::manifest::OCIManifestType);
  ASSERT_NE(ref, nullptr);
  // A copy of the fields is altered and given to a new CopyRef, because fields() allows only
  // reading.
  CopyRef::Fields f = ref->fields();
  f.annotations = {{"org.opencontainers.image.title", "three"}};
  f.addHistory = true;
  f.created = base::Time::Date(2022, 2, 2);
  f.createdBy = "molvar push";
  f.exporting = false;
  // The temporary CopyRef is gone at the end of this statement while the source is used to the end
  // of the test, so a source must not depend on the reference that opened it.
  auto src = CopyRef(f).NewImageSource(nullptr);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  auto m = (*src)->GetManifest();
  ASSERT_TRUE(m.ok());
  EXPECT_THAT(m->bytes, HasSubstr(R"("annotations":{"org.opencontainers.image.title":"three"})"));
  auto json = base::ParseJson(m->bytes);
  ASSERT_TRUE(json.ok());
  const std::vector<std::string> chain = LayerChain();
  const base::Json& layers = (*json)["layers"];
  ASSERT_EQ(layers.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layers[i]["digest"].get<std::string>(), "sha256:" + chain[i]);
    // With nothing exported no blob is measured, and -1 stands for an unknown size.
    EXPECT_EQ(layers[i]["size"].get<int64_t>(), -1);
  }
  auto config = (*src)->GetBlob(
      {.Digest = base::digest::Digest((*json)["config"]["digest"].get<std::string>())});
  ASSERT_TRUE(config.ok());
  image::types::OCIImage oci;
  ASSERT_OK(base::FromJson(Slurp(*config->stream), &oci));
  // The diff IDs are replaced (here by the layer IDs), the history kept
  // and one entry added.
  ASSERT_TRUE(oci.RootFS.DiffIDs.has_value());
  ASSERT_EQ(oci.RootFS.DiffIDs->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*oci.RootFS.DiffIDs)[i].String(), "sha256:" + chain[i]);
  // Three stored entries plus the one that addHistory appends, which comes last and carries the
  // given time and creator.
  ASSERT_EQ(oci.History.size(), 4u);
  EXPECT_EQ(oci.History[0].CreatedBy, "one");
  EXPECT_EQ(oci.History.back().CreatedBy, "molvar push");
  EXPECT_EQ(oci.History.back().Created, base::Time::Date(2022, 2, 2));
  // Nothing was staged.
  const std::string staging = tmp_.Join(testutil::StagingDirs(tmp_.path()).at(0));
  std::vector<std::string> files;
  DIR* d = ::opendir(staging.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    // Passes over "." and "..", which readdir also returns; staged files begin with the digest's
    // algorithm and so are never passed over.
    if (e->d_name[0] != '.') files.push_back(e->d_name);
  }
  ::closedir(d);
  EXPECT_THAT(files, IsEmpty());
  ASSERT_OK((*src)->Close());
}

}  // namespace
}  // namespace libtesk::images
