/*
 * Tests the transport without a Docker engine, on a small image built in memory. FakeImage
 * supplies the image, TransferImage copies it into a destination, and the resulting tarball is
 * read back through a source or through tarfile directly. A destination is closed before its
 * output is read. Other cases cover the syntax of references, which files a destination accepts,
 * and the point at which a source first reads its file.
 */
#include "image/docker/archive/archive_transport.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/temp.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/fake_image_source.h"
#include "testing/fake_transport.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/transfer_image.h"

namespace image::docker::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Makes a tar with one file. The size goes into the header, ahead of the content, so it must be
// the content's exact length.
std::string LayerTar(const std::string& name, const std::string& content) {
  base::io::StringWriter out;
  storage::pkg::tar::Writer w(out);
  EXPECT_THAT(w.WriteHeader({.name = name, .size = static_cast<int64_t>(content.size()),
                             .mode = 0644}),
              IsOk());
  EXPECT_THAT(w.Write(content), IsOk());
  // Has to precede Take, as it writes the end of the archive.
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

// A schema-2 image served from memory: two uncompressed layers (so that
// their digests are their DiffIDs) and a configuration.
std::unique_ptr<testing_support::FakeImageSource> FakeImage() {
  // Built from the bottom up: the configuration names the digests of the layers, and the manifest
  // names the digests of all three blobs.
  auto src = std::make_unique<testing_support::FakeImageSource>();
  std::string l1 = LayerTar("a", "alpha");
  std::string l2 = LayerTar("b", "bravo");
  std::string d1 = src->AddBlob(l1).String(), d2 = src->AddBlob(l2).String();
  // The labels and the architecture are read back by WritesAndReadsAnImage, so a change here has
  // to be made there too.
  std::string config = R"({"architecture":"amd64","os":"linux","created":"2024-01-02T03:04:05Z",)"
                       R"("config":{"Labels":{"k":"v"}},"rootfs":{"type":"layers","diff_ids":[")" +
                       d1 + "\",\"" + d2 + "\"]}}";
  std::string dc = src->AddBlob(config).String();
  auto desc = [](std::string_view type, const std::string& d, size_t size) {
    return "{\"mediaType\":\"" + std::string(type) + "\",\"size\":" + std::to_string(size) +
           ",\"digest\":\"" + d + "\"}";
  };
  // The sizes are taken from the blobs themselves, so the manifest stays right when the content of
  // a layer changes.
  src->SetManifest("{\"schemaVersion\":2,\"mediaType\":\"" +
                       std::string(manifest::Schema2ManifestType) + "\",\"config\":" +
                       desc(manifest::Schema2ConfigType, dc, config.size()) + ",\"layers\":[" +
                       desc(manifest::Schema2LayerType, d1, l1.size()) + "," +
                       desc(manifest::Schema2LayerType, d2, l2.size()) + "]}",
                   manifest::Schema2ManifestType);
  return src;
}

// Each text must either fail with the given message or give a reference whose every accessor
// agrees with the text.
TEST(ArchiveReferenceTest, Parsing) {
  struct Case {
    std::string text;
    std::string want_path_within;  // StringWithinTransport; empty when an error is expected
    // The start of the expected message, as the rest may depend on the name parser; empty when the
    // text must parse.
    std::string want_error;
  };
  const Case cases[] = {
      {"", "", "docker-archive reference  isn't of the form <path>[:<reference>]"},
      {"/srv/a.tar", "/srv/a.tar", ""},
      {"/srv/a.tar:busybox", "/srv/a.tar:docker.io/library/busybox:latest", ""},
      {"rel.tar:example.com:5000/team/app:v1", "rel.tar:example.com:5000/team/app:v1", ""},
      {":busybox:1", ":docker.io/library/busybox:1", ""},
      {"/a.tar:", "", "docker-archive parsing reference: "},
      {"/a.tar:UPPER", "", "docker-archive parsing reference: "},
      {"/a.tar:busybox@sha256:" + std::string(64, 'a'), "",
       "docker-archive doesn't support digest references: /a.tar:busybox@sha256:"},
      {"/a.tar:busybox:1@sha256:" + std::string(64, 'a'), "",
       "docker-archive doesn't support digest references: /a.tar:busybox:1@sha256:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Transport().ParseReference(c.text);
    if (!c.want_error.empty()) {
      EXPECT_THAT(ref, ErrorMessage(StartsWith(c.want_error)));
      // A failed parse holds no reference, so the checks below do not apply.
      continue;
    }
    ASSERT_THAT(ref, IsOk());
    EXPECT_EQ((*ref)->StringWithinTransport(), c.want_path_within);
    // The path ends at the first colon, whatever the name after it holds.
    EXPECT_EQ(ReferencePath(**ref), c.text.substr(0, c.text.find(':')));
    // Compares addresses: the reference must return the one process-wide transport, not an equal
    // copy.
    EXPECT_EQ(&(*ref)->Transport(), &Transport());
    EXPECT_EQ((*ref)->PolicyConfigurationIdentity(), "");
    EXPECT_THAT((*ref)->PolicyConfigurationNamespaces(), ::testing::IsEmpty());
    // The text within the transport reads back to an equal reference.
    auto again = ParseReference((*ref)->StringWithinTransport());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ((*again)->StringWithinTransport(), c.want_path_within);
    // Texts that fail have left the loop by now, so a colon in the text means that there is a
    // name.
    auto named = (*ref)->DockerReference();
    EXPECT_EQ(named != nullptr, c.text.find(':') != std::string::npos);
    EXPECT_EQ((*ref)->Clone()->StringWithinTransport(), c.want_path_within);
  }
  EXPECT_EQ(Transport().Name(), "docker-archive");
  // The path is one that a docker-archive reference could have, which shows that the type of the
  // reference decides and not its text.
  testing_support::FakeTransport other("other");
  EXPECT_EQ(ReferencePath(testing_support::FakeReference(other, "/srv/a.tar")), std::nullopt);
  EXPECT_THAT(Transport().ValidatePolicyConfigurationScope("/x"),
              ErrorMessage("docker-archive: does not support any scopes except the default \"\" "
                           "one"));
  EXPECT_THAT(ParseReference("/x").value()->DeleteImage(nullptr),
              ErrorMessage("Deleting images not implemented for docker-archive: images"));
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::TempDir::Make().value(); }
  // Only for texts that parse, since value() is called without a check; failures to parse are
  // covered by the table above.
  std::unique_ptr<types::ImageReference> Ref(const std::string& text) {
    return ParseReference(text).value();
  }
  base::TempDir dir_;
};

TEST_F(ArchiveTest, WritesAndReadsAnImage) {
  std::string path = dir_.Join("img.tar");
  auto dest = Ref(path + ":example.com/app:v1")->NewImageDestination(nullptr);
  ASSERT_THAT(dest, IsOk());
  // The reference that Ref returned is already gone, so the destination must answer from its own
  // clone.
  EXPECT_EQ((*dest)->Reference().StringWithinTransport(), path + ":example.com/app:v1");
  EXPECT_FALSE((*dest)->MustMatchRuntimeOS());
  auto fake = FakeImage();
  ASSERT_THAT(testing_support::TransferImage(*fake, **dest), IsOk());
  ASSERT_THAT((*dest)->Close(), IsOk());
  // The mask can be read only by setting it, so it is set to 0 and put back at once. The tarball
  // already exists and is not affected.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask takes bits away from the mode asked for: 022 leaves 0644, while 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);

  // The name of a source plays no part, but it is warned about.
  testing_support::LogCapture log;
  // The tarball holds no "other:tag", yet the image opens. The warning comes during this call, so
  // the capture has to be in place before it.
  auto img = Ref(path + ":other:tag")->NewImage(nullptr);
  ASSERT_THAT(img, IsOk());
  EXPECT_THAT(log.Text(),
              HasSubstr("docker-archive: references are not supported for sources (ignoring)"));
  auto info = (*img)->Inspect();
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Labels.at("k"), "v");
  ASSERT_EQ(info->Layers.size(), 2u);
  auto config = (*img)->ConfigBlob();
  ASSERT_THAT(config, IsOk());
  EXPECT_THAT(*config, HasSubstr("\"diff_ids\""));
  ASSERT_THAT((*img)->Close(), IsOk());

  // Reads the tarball below the transport to see the tag that was written; it must be the
  // destination's name, not the one given to the source above.
  tarfile::Source tar(path);
  auto items = tar.LoadTarManifest();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT((*items)[0].RepoTags, ElementsAre("example.com/app:v1"));

  auto src = Ref(path)->NewImageSource(nullptr);
  ASSERT_THAT(src, IsOk());
  // The digest can be anything, as the call is refused without looking at it.
  EXPECT_THAT((*src)->GetTargetManifest(base::digest::FromBytes("x")),
              ErrorMessage("Manifest lists are not supported by \"docker-archive:\""));
  EXPECT_THAT((*src)->GetSignatures(base::Context::Background()),
              testing_support::IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT((*src)->Close(), IsOk());
}

TEST_F(ArchiveTest, DestinationFiles) {
  // Without a name there is nothing to write into "RepoTags".
  EXPECT_THAT(Ref(dir_.Join("a.tar"))->NewImageDestination(nullptr),
              ErrorMessage("docker-archive: destination reference not supplied (must be of form "
                           "<path>:<reference:tag>)"));
  // An existing image is never modified.
  std::string full = dir_.Join("full.tar");
  ASSERT_THAT(base::WriteFile(full, "existing"), IsOk());
  EXPECT_THAT(Ref(full + ":a:b")->NewImageDestination(nullptr),
              ErrorMessage("docker-archive doesn't support modifying existing images"));
  // The file had been opened for writing by the time it was refused, so this shows that the open
  // did not truncate it.
  EXPECT_EQ(base::ReadFile(full).value(), "existing");
  // An empty file is written.
  std::string empty = dir_.Join("empty.tar");
  // Size 0 is the limit of the check on existing files: the file is there, but it holds no image
  // that could be lost.
  ASSERT_THAT(base::WriteFile(empty, ""), IsOk());
  auto d = Ref(empty + ":a:b")->NewImageDestination(nullptr);
  ASSERT_THAT(d, IsOk());
  auto fake = FakeImage();
  ASSERT_THAT(testing_support::TransferImage(*fake, **d), IsOk());
  ASSERT_THAT((*d)->Close(), IsOk());
  EXPECT_THAT(Ref(empty)->NewImage(nullptr), IsOk());
  // An empty path cannot be opened.
  EXPECT_THAT(Ref(":a:b")->NewImageDestination(nullptr),
              ErrorMessage(StartsWith("error opening file \"\": ")));
  // Opening creates a missing file, but not the directories above it.
  EXPECT_THAT(Ref(dir_.Join("no/such/dir.tar") + ":a:b")->NewImageDestination(nullptr),
              ErrorMessage(StartsWith("error opening file \"" + dir_.Join("no/such/dir.tar") +
                                      "\": ")));
}

// A pipe cannot seek and is no regular file, so this shows that the tarball is written strictly
// forward and that the size check lets a pipe pass.
TEST_F(ArchiveTest, WritesIntoANamedPipe) {
  std::string fifo = dir_.Join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // Reading needs its own thread: opening one end of a pipe blocks until the other end is opened,
  // and a writer stalls once the pipe is full.
  std::thread reader([&] {
    base::Fd r = base::Open(fifo, O_RDONLY).value();
    received = base::ReadAll(r.get()).value();
  });
  // Returns only after the thread has opened its end.
  auto d = Ref(fifo + ":a:b")->NewImageDestination(nullptr);
  ASSERT_THAT(d, IsOk());
  auto fake = FakeImage();
  EXPECT_THAT(testing_support::TransferImage(*fake, **d), IsOk());
  // The reader sees the end of the data only when the writing end is closed, so without this the
  // join below would wait forever.
  EXPECT_THAT((*d)->Close(), IsOk());
  // The thread fills `received`, which may be read only after the join.
  reader.join();
  // What went through the pipe cannot be read a second time, so it is stored in a regular file for
  // the source.
  std::string copy = dir_.Join("copy.tar");
  ASSERT_THAT(base::WriteFile(copy, received), IsOk());
  auto img = Ref(copy)->NewImage(nullptr);
  ASSERT_THAT(img, IsOk());
  EXPECT_EQ((*img)->LayerInfos().size(), 2u);
}

// Opening a source on a missing file succeeds, and the error appears at the first read. NewImage
// fails at once because it needs the manifest to build the image.
TEST_F(ArchiveTest, ASourceReadsNothingUntilAsked) {
  auto src = Ref(dir_.Join("missing.tar"))->NewImageSource(nullptr);
  ASSERT_THAT(src, IsOk());
  EXPECT_THAT((*src)->GetManifest(), testing_support::ErrnoIs(ENOENT));
  EXPECT_THAT(Ref(dir_.Join("missing.tar"))->NewImage(nullptr), testing_support::ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace image::docker::archive
