/*
 * Tests the "dir" transport on real files below a temporary directory. They cover how references
 * are parsed and named, which policy scopes are valid, and how a whole image survives being
 * written and read back. Several tests hold a source and a destination of the same directory at
 * once and alternate between them, which works because neither keeps contents between calls.
 * Others plant files by hand to see which names are read, kept or removed.
 */
#include "image/directory/directory_transport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/temp.h"
#include "image/manifest/manifest.h"
#include "image/transports/transports.h"
#include "testing/hostile_tars.h"
#include "testing/image_copy.h"
#include "testing/matchers.h"

namespace image::directory {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::ImageParts;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::RealPath;

class DirTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::move(base::TempDir::Make()).value();
    // The temporary directory may itself be reached through a symbolic link, so expected policy
    // identities are built on its real path.
    real_ = RealPath(tmp_.path());
    ASSERT_EQ(::mkdir(tmp_.Join("real").c_str(), 0755), 0);
    // The link's target is relative and is resolved from the directory that holds the link, so it
    // leads to the "real" beside it.
    ASSERT_EQ(::symlink("real", tmp_.Join("link").c_str()), 0);
  }

  std::unique_ptr<types::ImageReference> Ref(const std::string& path) {
    auto ref = Transport().ParseReference(path);
    // ASSERT macros cannot be used in a function that returns a value. A failure is recorded here
    // and nullptr returned, and the callers stop on that with ASSERT_NE.
    EXPECT_THAT(ref, IsOk());
    return ref ? std::move(*ref) : nullptr;
  }

  base::TempDir tmp_;
  std::string real_;
};

TEST_F(DirTransportTest, ReferenceKeepsThePathAsWritten) {
  // The path contains both a symbolic link and a "." element, so the written and the resolved form
  // are sure to differ.
  const std::string written = tmp_.Join("link/./img");
  auto ref = Ref(written);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(&ref->Transport(), &Transport());
  EXPECT_EQ(ref->Transport().Name(), "dir");
  EXPECT_EQ(ref->StringWithinTransport(), written);
  EXPECT_EQ(transports::ImageName(*ref), "dir:" + written);
  EXPECT_EQ(ref->DockerReference(), nullptr);
  // The image directory does not exist yet; its parent is resolved.
  EXPECT_EQ(ref->PolicyConfigurationIdentity(), real_ + "/real/img");
  std::vector<std::string> want;
  // The expected list starts at the image's parent and climbs until "/" is reached, which is left
  // out.
  for (std::string p = real_ + "/real"; p != "/" && !p.empty(); p = base::PathDir(p)) {
    want.push_back(p);
  }
  EXPECT_EQ(ref->PolicyConfigurationNamespaces(), want);
  auto clone = ref->Clone();
  EXPECT_EQ(clone->StringWithinTransport(), written);
  EXPECT_EQ(clone->PolicyConfigurationIdentity(), ref->PolicyConfigurationIdentity());

  // Only the last element may be missing; here the parent is missing too, so resolving fails.
  EXPECT_THAT(Transport().ParseReference(tmp_.Join("missing/img")), ErrnoIs(ENOENT));
  EXPECT_THAT(ref->DeleteImage(nullptr),
              ErrorMessage("Deleting images not implemented for dir: images"));
}

TEST_F(DirTransportTest, NamespacesOfAShortPath) {
  auto ref = NewReference("/tmp");
  ASSERT_OK(ref);
  // /tmp may be a symbolic link on some systems, so the expectation is derived from the resolved
  // identity. Where it is a plain directory the list is empty.
  const std::string id = (*ref)->PolicyConfigurationIdentity();
  std::vector<std::string> want;
  for (std::string p = base::PathDir(id); p != "/"; p = base::PathDir(p)) want.push_back(p);
  EXPECT_EQ((*ref)->PolicyConfigurationNamespaces(), want);
  auto root = NewReference("/");
  ASSERT_OK(root);
  // The only slash of "/" is at position 0, where the walk stops at once.
  EXPECT_THAT((*root)->PolicyConfigurationNamespaces(), IsEmpty());
}

TEST(DirTransportScopeTest, ValidatePolicyConfigurationScope) {
  struct Case {
    std::string scope, error;  // empty: valid
  };
  // The relative scopes show that the check for a leading slash comes before the one for canonical
  // form: "./a" is reported as not absolute. "//" is not equal to "/" and so gets the message
  // about its form.
  const Case cases[] = {
      {"/a", ""},
      {"/a/b/c", ""},
      {"/does/not/need/to/exist", ""},
      {"a/b", "Invalid scope a/b: Must be an absolute path"},
      {"./a", "Invalid scope ./a: Must be an absolute path"},
      {"/", "Invalid scope \"/\": Use the generic default scope \"\""},
      {"/a/./b", "Invalid scope /a/./b: Uses non-canonical format, perhaps try /a/b"},
      {"/a//b", "Invalid scope /a//b: Uses non-canonical format, perhaps try /a/b"},
      {"/a/b/", "Invalid scope /a/b/: Uses non-canonical format, perhaps try /a/b"},
      {"/a/../b", "Invalid scope /a/../b: Uses non-canonical format, perhaps try /b"},
      {"//", "Invalid scope //: Uses non-canonical format, perhaps try /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    if (c.error.empty()) {
      EXPECT_THAT(Transport().ValidatePolicyConfigurationScope(c.scope), IsOk());
    } else {
      EXPECT_THAT(Transport().ValidatePolicyConfigurationScope(c.scope), ErrorMessage(c.error));
    }
  }
}

// Manifest bytes with odd spacing and key order, which must come back as
// they were, and blobs that are not what the manifest says they are typed.
ImageParts OddImage() {
  ImageParts parts = testing_support::MakeOCIImage(
      {testing_support::BuildTar({testing_support::TarFile("etc/hostname", "box\n")}),
       testing_support::BuildTar({testing_support::TarFile("bin/sh", "#!\n", 0755)})});
  // Position 1 is just behind the opening brace, where white space leaves the JSON valid but
  // changes its bytes and so its digest.
  parts.manifest.insert(1, "\n  ");
  parts.manifest += "\n";
  // The second signature starts with a NUL byte, so its length of 10 is given explicitly; without
  // it the string would end up empty. The third is empty on purpose: it must still get a file and
  // come back as an entry of the list.
  parts.signatures = {"first signature", std::string("\0\x01\x02 binary", 10), ""};
  return parts;
}

TEST_F(DirTransportTest, RoundTripKeepsEveryByte) {
  // Everything is written and listed through the symbolic link, which shows that files are opened
  // under the path as written.
  const std::string dir = tmp_.Join("link");
  auto ref = Ref(dir);
  ASSERT_NE(ref, nullptr);
  const ImageParts parts = OddImage();
  {
    auto dest = ref->NewImageDestination(nullptr);
    ASSERT_OK(dest);
    EXPECT_THAT((*dest)->SupportedManifestMIMETypes(), IsEmpty());
    EXPECT_THAT((*dest)->SupportsSignatures(), IsOk());
    EXPECT_FALSE((*dest)->ShouldCompressLayers());
    EXPECT_FALSE((*dest)->AcceptsForeignLayerURLs());
    EXPECT_FALSE((*dest)->MustMatchRuntimeOS());
    ASSERT_OK(testing_support::WriteImage(**dest, parts));
    EXPECT_OK((*dest)->Close());
  }
  std::vector<std::string> files = {"manifest.json", "signature-1", "signature-2", "signature-3"};
  for (const std::string& blob : parts.layers) {
    files.push_back(std::string(base::digest::FromBytes(blob).Hex()) + ".tar");
  }
  // The configuration is stored like a layer, with the same ".tar" ending, although it is no tar
  // file.
  files.push_back(std::string(base::digest::FromBytes(parts.config).Hex()) + ".tar");
  // The match is exact apart from order, so a leftover temporary file would fail it.
  EXPECT_THAT(base::ReadDirNames(dir), IsOkAndHolds(UnorderedElementsAreArray(files)));
  EXPECT_THAT(base::ReadFile(dir + "/manifest.json"), IsOkAndHolds(parts.manifest));
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0);
    if (f.ends_with(".tar")) {
      // PutBlobFile sets this mode with fchmod, so it is exact whatever the umask of the test run.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
  }

  auto src = ref->NewImageSource(nullptr);
  ASSERT_OK(src);
  EXPECT_EQ(&(*src)->Reference().Transport(), &Transport());
  auto back = testing_support::ReadImage(**src);
  ASSERT_OK(back);
  EXPECT_EQ(back->manifest_type, manifest::OCIManifestType);
  ImageParts want = parts;
  // The type is not stored with the image. It was checked on its own above and is copied here so
  // that the comparison covers the remaining parts.
  want.manifest_type = back->manifest_type;
  EXPECT_EQ(*back, want);
  // Even the digest of the manifest that is stored there is refused.
  EXPECT_THAT((*src)->GetTargetManifest(base::digest::FromBytes(parts.manifest)),
              ErrorMessage("Getting target manifest not supported by \"dir:\""));
  EXPECT_OK((*src)->Close());

  // The image model reads it too.
  auto img = ref->NewImage(nullptr);
  ASSERT_OK(img);
  // The architecture and the layers show that the configuration blob and the manifest were found
  // and parsed, in spite of the odd spacing.
  auto info = (*img)->Inspect();
  ASSERT_OK(info);
  EXPECT_EQ(info->Architecture, "amd64");
  EXPECT_EQ(info->Layers.size(), 2u);
  EXPECT_OK((*img)->Close());
}

TEST_F(DirTransportTest, NewImageOfAMissingManifestFails) {
  auto ref = Ref(tmp_.Join("real"));
  ASSERT_NE(ref, nullptr);
  // The directory exists but is empty. Making the source opens no file, so the error comes from
  // reading the manifest.
  EXPECT_THAT(ref->NewImage(nullptr), ErrnoIs(ENOENT));
}

TEST_F(DirTransportTest, PutBlobNeverCreatesTheDirectory) {
  // The parent "real" exists, so the reference and the destination can both be made; the failure
  // has to come from PutBlob.
  auto ref = Ref(tmp_.Join("real/missing"));
  ASSERT_NE(ref, nullptr);
  auto dest = ref->NewImageDestination(nullptr);
  ASSERT_OK(dest);
  base::io::StringReader r("x");
  EXPECT_THAT((*dest)->PutBlob(r, {}), ErrnoIs(ENOENT));
  EXPECT_THAT(base::ReadDirNames(tmp_.Join("real")), IsOkAndHolds(IsEmpty()));
}

TEST_F(DirTransportTest, PutBlobChecksTheSizeOnly) {
  auto ref = Ref(tmp_.Join("real"));
  ASSERT_NE(ref, nullptr);
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  const std::string blob = "blob";
  const base::digest::Digest digest = base::digest::FromBytes(blob);
  // The given digest is not compared: the caller does that.
  base::io::StringReader r1(blob);
  // The digest handed in belongs to other bytes, and -1 turns the size check off. The result names
  // what was really stored.
  EXPECT_THAT(dest->PutBlob(r1, {.Digest = base::digest::FromBytes("other"), .Size = -1}),
              IsOkAndHolds(types::BlobInfo{.Digest = digest, .Size = 4}));
  base::io::StringReader r2(blob);
  EXPECT_THAT(dest->PutBlob(r2, {.Size = 5}),
              ErrorMessage("Size mismatch when copying " + digest.String() +
                           ", expected 5, got 4"));
  // The failed second copy left no temporary file and did not disturb the blob of the first.
  EXPECT_THAT(base::ReadDirNames(tmp_.Join("real")),
              IsOkAndHolds(ElementsAre(std::string(digest.Hex()) + ".tar")));
  // Only the digest is given; the size of 4 comes from the file.
  EXPECT_THAT(dest->HasBlob({.Digest = digest}),
              IsOkAndHolds(testing::FieldsAre(true, 4)));
  EXPECT_THAT(dest->ReapplyBlob({.Digest = digest, .Size = 4}),
              IsOkAndHolds(types::BlobInfo{.Digest = digest, .Size = 4}));
}

TEST_F(DirTransportTest, MissingBlobs) {
  auto ref = Ref(tmp_.Join("real"));
  ASSERT_NE(ref, nullptr);
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  // A source of an empty directory is no error, since nothing is opened until a method asks for
  // it.
  auto src = std::move(ref->NewImageSource(nullptr)).value();
  const base::digest::Digest missing = base::digest::FromBytes("missing");
  // Asking whether a blob exists treats absence as an answer, while fetching the same blob below
  // treats it as an error.
  EXPECT_THAT(dest->HasBlob({.Digest = missing}), IsOkAndHolds(testing::FieldsAre(false, -1)));
  EXPECT_THAT(dest->HasBlob({}),
              ErrorMessage("\"Can not check for a blob with unknown digest"));
  EXPECT_THAT(src->GetBlob({.Digest = missing}), ErrnoIs(ENOENT));
}

// A digest is checked before it becomes a file name, so no text of a
// manifest or caller can name a file outside the directory.
TEST_F(DirTransportTest, DigestsThatAreNoDigestsNameNoFile) {
  const std::string inside = tmp_.Join("real/img");
  ASSERT_EQ(::mkdir(inside.c_str(), 0755), 0);
  // From inside "img", the text "../x" with ".tar" added would lead to this file. It exists so
  // that a missing check would show as a successful read and not as ENOENT.
  ASSERT_OK(base::WriteFile(tmp_.Join("real/x.tar"), "outside"));
  // This is the name that an empty hexadecimal part would give.
  ASSERT_OK(base::WriteFile(inside + "/.tar", "no hex"));
  auto ref = Ref(inside);
  ASSERT_NE(ref, nullptr);
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  auto src = std::move(ref->NewImageSource(nullptr)).value();
  // The texts fail in different ways: path elements in place of digits, no colon, nothing after
  // the colon, another algorithm, and two of the right length of 64 with a character that is no
  // hexadecimal digit.
  for (const std::string& text : std::vector<std::string>{"sha256:../x", "sha256:../../real/x", "../x", "nocolon", "sha256:",
                           "md5:d41d8cd98f00b204e9800998ecf8427e",
                           "sha256:" + std::string(63, 'a') + "/",
                           "sha256:" + std::string(64, 'g')}) {
    SCOPED_TRACE(text);
    base::digest::Digest d(text);
    // The prefix with the digest text comes from layerPath. What follows the colon is the
    // validator's own wording and is left open.
    EXPECT_THAT(src->GetBlob({.Digest = d}),
                ErrorMessage(testing::StartsWith("unexpected digest reference " + text + ": ")));
    EXPECT_THAT(dest->HasBlob({.Digest = d}),
                ErrorMessage(testing::StartsWith("unexpected digest reference " + text + ": ")));
  }
}

TEST_F(DirTransportTest, Signatures) {
  const std::string dir = tmp_.Join("real");
  auto ref = Ref(dir);
  ASSERT_NE(ref, nullptr);
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  auto src = std::move(ref->NewImageSource(nullptr)).value();
  const base::Context& ctx = base::Context::Background();
  // An image without signatures gives an empty list, not an error.
  EXPECT_THAT(src->GetSignatures(ctx), IsOkAndHolds(IsEmpty()));

  // Only the run from signature-1 on counts.
  ASSERT_OK(base::WriteFile(dir + "/signature-1", "one"));
  // Number 2 is missing, so reading stops before this file is reached.
  ASSERT_OK(base::WriteFile(dir + "/signature-3", "three"));
  EXPECT_THAT(src->GetSignatures(ctx), IsOkAndHolds(ElementsAre("one")));

  // A shorter list removes what an earlier, longer one left.
  ASSERT_OK(dest->PutSignatures({"a", "b", "c", "d"}));
  EXPECT_THAT(src->GetSignatures(ctx), IsOkAndHolds(ElementsAre("a", "b", "c", "d")));
  // The leading zero makes this a foreign name, which PutSignatures must leave alone.
  ASSERT_OK(base::WriteFile(dir + "/signature-01", "not a signature name"));
  // Number 9 is removed although 5 to 8 do not exist: the clean-up goes by the directory listing
  // and does not count upwards until a gap.
  ASSERT_OK(base::WriteFile(dir + "/signature-9", "beyond a gap"));
  ASSERT_OK(dest->PutSignatures({"new"}));
  EXPECT_THAT(src->GetSignatures(ctx), IsOkAndHolds(ElementsAre("new")));
  EXPECT_THAT(base::ReadDirNames(dir), IsOkAndHolds(ElementsAre("signature-01", "signature-1")));
  // An empty list is the way to remove the signatures altogether; here it deletes signature-1.
  ASSERT_OK(dest->PutSignatures({}));
  EXPECT_THAT(src->GetSignatures(ctx), IsOkAndHolds(IsEmpty()));

  // A signature that cannot be read is an error, not the end of the list.
  ASSERT_EQ(::mkdir((dir + "/signature-1").c_str(), 0755), 0);
  EXPECT_THAT(src->GetSignatures(ctx), ErrnoIs(EISDIR));
  // Writing meets the same obstacle: the directory cannot be opened as a file to write to.
  EXPECT_THAT(dest->PutSignatures({"x"}), ErrnoIs(EISDIR));
}

TEST_F(DirTransportTest, ManifestTypeIsGuessed) {
  const std::string dir = tmp_.Join("real");
  auto ref = Ref(dir);
  ASSERT_NE(ref, nullptr);
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  auto src = std::move(ref->NewImageSource(nullptr)).value();
  // The source is made before there is a manifest and used again after each write, so it has to
  // read the file anew every time.
  EXPECT_THAT(src->GetManifest(), ErrnoIs(ENOENT));
  const std::string schema2 =
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})";
  ASSERT_OK(dest->PutManifest(schema2));
  auto m = src->GetManifest();
  ASSERT_OK(m);
  EXPECT_EQ(m->bytes, schema2);
  EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
  // The second manifest is much shorter than the first, so the exact comparison below also shows
  // that nothing of the old text remains behind it.
  ASSERT_OK(dest->PutManifest("not json"));
  m = src->GetManifest();
  ASSERT_OK(m);
  EXPECT_EQ(m->bytes, "not json");
  // Bytes that cannot be recognized are still returned, with an empty type, and the caller has to
  // deal with them.
  EXPECT_EQ(m->mime_type, "");
}

}  // namespace
}  // namespace image::directory
