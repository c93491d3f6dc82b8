/*
 * Exercises the "oci" transport against real directories: reference parsing and policy scopes
 * first, then writing, choosing and reading images, and at last layouts with hostile digests or
 * links. The fixture gives each test a fresh temporary directory. Most layouts are made by Write,
 * which goes through a destination, while WriteIndex lays down an index by hand where a test needs
 * entries a destination would not produce. Results are checked both through a source and by
 * looking at the files on disk, so file names, modes and the exact JSON text are part of what is
 * held fixed.
 */
#include "image/oci/layout/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/temp.h"
#include "image/directory/directory_transport.h"
#include "image/manifest/manifest.h"
#include "testing/hostile_tars.h"
#include "testing/image_copy.h"
#include "testing/matchers.h"

namespace image::oci::layout {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::ImageParts;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::RealPath;

// Only the first layer depends on `text`; the second is built from the same input each time.
// Different texts thus give images that can be told apart by their manifests.
ImageParts TwoLayerImage(std::string_view text) {
  return testing_support::MakeOCIImage(
      {testing_support::BuildTar({testing_support::TarFile("etc/motd", std::string(text))}),
       testing_support::BuildTar({testing_support::TarFile("bin/tool", "#!/bin/sh\n", 0755)})});
}

// The path comes from the digest of `bytes` alone, whether or not such a file exists. Tests use
// this to put something else at a blob's place, such as a link or a pipe under the digest of a
// short label.
std::string BlobFile(const std::string& layout, std::string_view bytes) {
  return layout + "/blobs/sha256/" + std::string(base::digest::FromBytes(bytes).Hex());
}

// Paths exist in two forms here: tmp_.path() as written, which references print back, and real_
// with links resolved, which policy identities and the colon error use. Mixing them up passes only
// where the temporary directory has no link in its path.
class LayoutTest : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::move(base::TempDir::Make()).value();
    real_ = RealPath(tmp_.path());
  }

  // Uses EXPECT and a null result because the ASSERT macros work only in functions that return
  // void. A caller that dereferences the result without a check relies on the text being valid.
  std::unique_ptr<types::ImageReference> Ref(const std::string& text) {
    auto ref = Transport().ParseReference(text);
    EXPECT_THAT(ref, IsOk());
    return ref ? std::move(*ref) : nullptr;
  }

  // Writes `parts` through a destination of `text`.
  void Write(const std::string& text, const ImageParts& parts) {
    auto ref = Ref(text);
    ASSERT_NE(ref, nullptr);
    auto dest = ref->NewImageDestination(nullptr);
    ASSERT_OK(dest);
    // WriteImage must have committed by the time it returns, since Close alone leaves the index as
    // it was.
    ASSERT_OK(testing_support::WriteImage(**dest, parts));
    ASSERT_OK((*dest)->Close());
  }

  // An index.json of hand-made descriptors.
  void WriteIndex(const std::string& layout, const std::vector<Descriptor>& manifests) {
    // The mkdir calls run from parent to child and must each succeed, so `layout` may not exist
    // yet and a second call for the same one fails. No "oci-layout" file is written; the sources
    // opened on these layouts do without it.
    Index index{.SchemaVersion = 2, .Manifests = manifests};
    ASSERT_EQ(::mkdir(layout.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((layout + "/blobs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((layout + "/blobs/sha256").c_str(), 0755), 0);
    ASSERT_OK(base::WriteFile(layout + "/index.json", base::ToJson(index).value()));
  }

  base::TempDir tmp_;
  std::string real_;
};

// No "layout" directory is ever made here: a reference needs only the parent to exist. In the
// fourth case the second colon belongs to the name, so the image is "a/b:1.0".
TEST_F(LayoutTest, ReferenceSyntax) {
  struct Case {
    std::string text, dir, image;
  };
  const std::string t = tmp_.path();
  const Case cases[] = {
      {t + "/layout:myimage", t + "/layout", "myimage"},
      {t + "/layout", t + "/layout", ""},
      {t + "/layout:", t + "/layout", ""},
      {t + "/layout:a/b:1.0", t + "/layout", "a/b:1.0"},
      {t + "/layout:x--y", t + "/layout", "x--y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Ref(c.text);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->Transport().Name(), "oci");
    // The colon is printed even for an empty name, so "DIR/layout" comes back as "DIR/layout:".
    // The reparse below shows that this longer form is stable and means the same reference.
    EXPECT_EQ(ref->StringWithinTransport(), c.dir + ":" + c.image);
    EXPECT_EQ(ref->DockerReference(), nullptr);
    EXPECT_EQ(ref->PolicyConfigurationIdentity(), real_ + "/layout");
    auto again = Transport().ParseReference(ref->StringWithinTransport());
    ASSERT_OK(again);
    EXPECT_EQ((*again)->StringWithinTransport(), ref->StringWithinTransport());
    EXPECT_EQ(ref->Clone()->StringWithinTransport(), ref->StringWithinTransport());
  }
  auto ref = Ref(t + "/layout:x");
  ASSERT_NE(ref, nullptr);
  std::vector<std::string> want;
  // Climbs from the layout to just below the root: "/tmp/x/layout" would give "/tmp/x/layout",
  // "/tmp/x" and "/tmp". The order matters, as the lists are compared element by element.
  for (std::string p = real_ + "/layout"; p != "/"; p = base::PathDir(p)) want.push_back(p);
  EXPECT_EQ(ref->PolicyConfigurationNamespaces(), want);
  EXPECT_THAT(PathNamespaces("/"), IsEmpty());
  EXPECT_THAT(PathNamespaces("/a/b"), ElementsAre("/a/b", "/a"));
  EXPECT_THAT(ref->DeleteImage(nullptr),
              ErrorMessage("Deleting images not implemented for oci: images"));
}

TEST_F(LayoutTest, ReferenceFailures) {
  const std::string t = tmp_.path();
  // The part before the first colon resolves, through a link, to a path
  // with a colon in it.
  ASSERT_EQ(::mkdir(tmp_.Join("with:colon").c_str(), 0755), 0);
  // A colon typed in the text would be taken as the separator, making "/with:colon" the directory
  // "/with" and the image "colon". Only a link can bring such a path in. Its target is relative,
  // so it resolves beside the link itself.
  ASSERT_EQ(::symlink("with:colon", tmp_.Join("plain").c_str()), 0);
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {t + "/plain:img", "Invalid OCI reference " + t + "/plain:img: path " + real_ +
                             "/with:colon contains a colon"},
      {t + "/layout:my image", "Invalid image my image"},
      {t + "/layout:-x", "Invalid image -x"},
      {t + "/layout:a//b", "Invalid image a//b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(Transport().ParseReference(c.text), ErrorMessage(c.error));
  }
  // Here the parent is missing too, which resolving the path cannot get past; "/layout" in the
  // cases above is also absent, but its parent exists.
  EXPECT_THAT(Transport().ParseReference(t + "/missing/layout:x"), ErrnoIs(ENOENT));
}

TEST(ImageNameTest, Pattern) {
  // "x--y" is a run, the double dash, then a run; "a.b_c-d:e@f+g" uses each of the single
  // separators once.
  for (std::string_view ok : {"a", "A9", "a/b", "a/b:1.0", "x--y", "a.b_c-d:e@f+g", "a/b/c",
                              "latest", "sha256@abc"}) {
    EXPECT_TRUE(ValidImageName(ok)) << ok;
  }
  // Each of these breaks one rule: "a---b" has a dash left over after "--", "a_-b" has two
  // separators that are not "--", and in "a:/b" the first component ends with a separator. "a\n"
  // makes sure that a trailing newline is not overlooked, as some pattern matchers do at the end
  // of a text.
  for (std::string_view bad : {"", "-a", "a-", "a b", "a/", "/a", "a//b", "a---b", "a..b",
                               "a:/b", "ä", "a\n", "a_-b"}) {
    EXPECT_FALSE(ValidImageName(bad)) << bad;
  }
}

// Scopes are stricter than references: "/tmp/layout:" is a valid reference with an empty name, but
// as a scope its empty name is refused, leaving the message to end in a space. The root is refused
// only when it stands alone, so "/:img" passes. For a path that is not canonical, the suggestion
// holds the cleaned path without the image name.
TEST(LayoutScopeTest, ValidatePolicyConfigurationScope) {
  struct Case {
    std::string scope, error;  // empty: valid
  };
  const Case cases[] = {
      {"/tmp/layout", ""},
      {"/tmp/layout:myimage", ""},
      {"/:img", ""},
      {"/tmp/layout:my image", "Invalid image my image"},
      {"/tmp/layout:", "Invalid image "},
      {"tmp/layout", "Invalid scope tmp/layout: must be an absolute path"},
      {"tmp/layout:img", "Invalid scope tmp/layout:img: must be an absolute path"},
      {"/", "Invalid scope \"/\": Use the generic default scope \"\""},
      {"/tmp//layout",
       "Invalid scope /tmp//layout: Uses non-canonical path format, perhaps try with path "
       "/tmp/layout"},
      {"/tmp/layout/:img",
       "Invalid scope /tmp/layout/:img: Uses non-canonical path format, perhaps try with path "
       "/tmp/layout"},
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

TEST_F(LayoutTest, RoundTripWritesTheLayoutFiles) {
  // The layout directory and its parent do not exist before: PutBlob
  // makes them.
  const std::string layout = tmp_.Join("new");
  const ImageParts parts = TwoLayerImage("hello");
  // The image name is "app:1.0", colon included, as the index annotation below shows.
  Write(layout + ":app:1.0", parts);

  EXPECT_THAT(base::ReadFile(layout + "/oci-layout"),
              IsOkAndHolds("{\"imageLayoutVersion\": \"1.0.0\"}"));
  // 31 counts the braces, the 20 characters of the quoted key, the colon, one space and the 7 of
  // the quoted version, so no newline may follow.
  EXPECT_EQ(base::ReadFile(layout + "/oci-layout")->size(), 31u);
  const base::digest::Digest m = base::digest::FromBytes(parts.manifest);
  // The text is compared whole: no spaces, keys in the order of WriteJson, and neither "urls" nor
  // index annotations, because both are empty.
  EXPECT_THAT(base::ReadFile(layout + "/index.json"),
              IsOkAndHolds("{\"schemaVersion\":2,\"manifests\":[{\"mediaType\":\"application/"
                           "vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
                           m.String() + "\",\"size\":" + std::to_string(parts.manifest.size()) +
                           ",\"annotations\":{\"org.opencontainers.image.ref.name\":\"app:1.0\"},"
                           "\"platform\":{\"architecture\":\"amd64\",\"os\":\"linux\"}}]}"));
  EXPECT_THAT(base::ReadDirNames(layout),
              IsOkAndHolds(ElementsAre("blobs", "index.json", "oci-layout")));
  EXPECT_THAT(base::ReadDirNames(layout + "/blobs"), IsOkAndHolds(ElementsAre("sha256")));
  // One file per layer, plus the config and the manifest: 2 + 2 = 4. A temporary file left behind
  // by a write would raise the count.
  EXPECT_THAT(base::ReadDirNames(layout + "/blobs/sha256"),
              IsOkAndHolds(testing::SizeIs(parts.layers.size() + 2)));
  for (const std::string* blob : {&parts.manifest, &parts.config, &parts.layers[0]}) {
    struct stat st;
    ASSERT_EQ(::stat(BlobFile(layout, *blob).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  for (const std::string& dir : {layout, layout + "/blobs", layout + "/blobs/sha256"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask 0022 takes no bit from 0755, so the value expected is plain 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u) << dir;
  }

  auto ref = Ref(layout + ":app:1.0");
  auto src = ref->NewImageSource(nullptr);
  ASSERT_OK(src);
  auto back = testing_support::ReadImage(**src);
  ASSERT_OK(back);
  // The source reports the media type found in the descriptor, so the expected record needs it set
  // before the two are compared as a whole.
  ImageParts want = parts;
  want.manifest_type = manifest::OCIManifestType;
  EXPECT_EQ(*back, want);
  // The config is not a manifest, yet it comes back with the manifest type: the type is fixed and
  // not worked out from the content.
  EXPECT_THAT((*src)->GetTargetManifest(base::digest::FromBytes(parts.config)),
              IsOkAndHolds(testing::FieldsAre(parts.config, manifest::OCIManifestType)));
  EXPECT_OK((*src)->Close());

  auto img = ref->NewImage(nullptr);
  ASSERT_OK(img);
  EXPECT_THAT((*img)->Inspect(), IsOkAndHolds(testing::Field(&types::ImageInspectInfo::Os, "linux")));
  EXPECT_OK((*img)->Close());

  auto d = LoadManifestDescriptor(*ref);
  ASSERT_OK(d);
  EXPECT_EQ(d->Digest, m);
  EXPECT_EQ(d->Annotations.at(std::string(AnnotationRefName)), "app:1.0");
}

// Blob files are 0644 whatever the mask; "index.json" and "oci-layout" are
// made under it.
TEST_F(LayoutTest, LayoutFilesFollowTheFileCreationMask) {
  const std::string layout = tmp_.Join("layout");
  const ImageParts parts = TwoLayerImage("masked");
  // The mask belongs to the whole process, so it is put back before anything is checked. A failed
  // ASSERT inside Write returns only from Write, which means the restoring call still runs.
  const mode_t old_mask = ::umask(027);
  Write(layout + ":app", parts);
  ::umask(old_mask);
  // A file that cannot be examined gives 0, which equals none of the expected modes and so fails
  // the comparison.
  auto mode = [](const std::string& path) -> mode_t {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  // 0666 & ~027 is 0640: the group loses its write bit and others lose everything.
  EXPECT_EQ(mode(layout + "/index.json"), 0640u);
  EXPECT_EQ(mode(layout + "/oci-layout"), 0640u);
  for (const std::string* blob : {&parts.manifest, &parts.config, &parts.layers[0]}) {
    EXPECT_EQ(mode(BlobFile(layout, *blob)), 0644u);
  }
}

TEST_F(LayoutTest, CommitKeepsOnlyThisDestinationsManifests) {
  const std::string layout = tmp_.Join("layout");
  const ImageParts first = TwoLayerImage("first"), second = TwoLayerImage("second");
  Write(layout + ":first", first);
  Write(layout + ":second", second);
  // Kept as text as well as parsed, to be compared later with the file while another destination
  // is still uncommitted.
  auto index = base::ReadFile(layout + "/index.json");
  ASSERT_OK(index);
  Index read;
  ASSERT_OK(base::FromJson(*index, &read));
  ASSERT_EQ(read.Manifests.size(), 1u);
  EXPECT_EQ(read.Manifests[0].Annotations.at(std::string(AnnotationRefName)), "second");
  // The blobs of "first" are still there, but with its entry gone from the index no name leads to
  // them.
  EXPECT_THAT(Ref(layout + ":first")->NewImageSource(nullptr),
              ErrorMessage("no descriptor found for reference \"first\""));
  // The first image's blobs stay.
  EXPECT_THAT(base::ReadFile(BlobFile(layout, first.manifest)), IsOkAndHolds(first.manifest));

  // Two manifests through one destination are both listed, in order.
  auto ref = Ref(layout + ":both");
  auto dest = std::move(ref->NewImageDestination(nullptr)).value();
  ASSERT_OK(dest->PutManifest(first.manifest));
  ASSERT_OK(dest->PutManifest(second.manifest));
  // Nothing reaches the index before Commit, nor when closed without it.
  EXPECT_THAT(base::ReadFile(layout + "/index.json"), IsOkAndHolds(*index));
  ASSERT_OK(dest->Commit());
  // Emptied first, so that nothing left from the earlier read can satisfy the checks below.
  read = {};
  ASSERT_OK(base::FromJson(base::ReadFile(layout + "/index.json").value(), &read));
  ASSERT_EQ(read.Manifests.size(), 2u);
  EXPECT_EQ(read.Manifests[0].Digest, base::digest::FromBytes(first.manifest));
  EXPECT_EQ(read.Manifests[1].Digest, base::digest::FromBytes(second.manifest));
}

TEST_F(LayoutTest, DestinationClosedWithoutCommitLeavesTheIndex) {
  const std::string layout = tmp_.Join("layout");
  Write(layout + ":kept", TwoLayerImage("kept"));
  const std::string index = base::ReadFile(layout + "/index.json").value();
  // Takes the layout that already holds "kept" through a different image name, then does
  // everything but Commit.
  auto dest = std::move(Ref(layout + ":other")->NewImageDestination(nullptr)).value();
  const ImageParts other = TwoLayerImage("other");
  for (const std::string& l : other.layers) {
    base::io::StringReader r(l);
    // An empty BlobInfo makes no claim about digest or size, so there is nothing for the bytes to
    // disagree with.
    ASSERT_OK(dest->PutBlob(r, {}));
  }
  ASSERT_OK(dest->PutManifest(other.manifest));
  ASSERT_OK(dest->Close());
  // Blobs and manifests are on disk as soon as they are put, so closing leaves the new manifest's
  // file in place while the index text has not changed by a byte.
  EXPECT_THAT(base::ReadFile(layout + "/index.json"), IsOkAndHolds(index));
  EXPECT_THAT(base::ReadFile(BlobFile(layout, other.manifest)), IsOkAndHolds(other.manifest));
}

TEST_F(LayoutTest, DestinationSettings) {
  const std::string layout = tmp_.Join("layout");
  // No image name: refused before any file is touched.
  EXPECT_THAT(Ref(layout)->NewImageDestination(nullptr),
              ErrorMessage("cannot save image with empty image.ref.name"));
  EXPECT_THAT(base::ReadDirNames(tmp_.path()), IsOkAndHolds(IsEmpty()));

  auto dest = std::move(Ref(layout + ":x")->NewImageDestination(nullptr)).value();
  // Creating the destination also touches nothing; directories appear with the first blob.
  EXPECT_THAT(base::ReadDirNames(tmp_.path()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(dest->SupportedManifestMIMETypes(), ElementsAre(manifest::OCIManifestType));
  EXPECT_THAT(dest->SupportsSignatures(),
              ErrorMessage("Pushing signatures for OCI images is not supported"));
  EXPECT_THAT(dest->PutSignatures({"sig"}),
              ErrorMessage("Pushing signatures for OCI images is not supported"));
  // An empty list is accepted, so a caller may pass on the signatures of an unsigned image without
  // a special case.
  EXPECT_THAT(dest->PutSignatures({}), IsOk());
  EXPECT_TRUE(dest->ShouldCompressLayers());
  EXPECT_FALSE(dest->AcceptsForeignLayerURLs());
  EXPECT_FALSE(dest->MustMatchRuntimeOS());

  const base::digest::Digest d = base::digest::FromBytes("blob");
  // The layout directory does not exist yet. That counts as an absent blob, with size -1, and not
  // as an error.
  EXPECT_THAT(dest->HasBlob({.Digest = d}), IsOkAndHolds(testing::FieldsAre(false, -1)));
  EXPECT_THAT(dest->HasBlob({}), ErrorMessage("\"Can not check for a blob with unknown digest"));
  base::io::StringReader r("blob");
  // The digest passed in belongs to other bytes and is not held against the content: the result
  // carries the digest computed from "blob". The size does match, at 4 bytes.
  EXPECT_THAT(dest->PutBlob(r, {.Digest = base::digest::FromBytes("other"), .Size = 4}),
              IsOkAndHolds(types::BlobInfo{.Digest = d, .Size = 4}));
  EXPECT_THAT(dest->HasBlob({.Digest = d}), IsOkAndHolds(testing::FieldsAre(true, 4)));
  EXPECT_THAT(dest->ReapplyBlob({.Digest = d, .Size = 4}),
              IsOkAndHolds(types::BlobInfo{.Digest = d, .Size = 4}));
}

TEST_F(LayoutTest, PutBlobFailuresLeaveNoTemporaryFile) {
  const std::string layout = tmp_.Join("layout");
  auto dest = std::move(Ref(layout + ":x")->NewImageDestination(nullptr)).value();
  const std::string blob = "blob";
  base::io::StringReader r1(blob);
  // "blob" has 4 bytes against the 3 announced. The error names the digest of what was read, so it
  // comes only after the copy. By then the layout directory has been made, and the check below
  // wants it empty.
  EXPECT_THAT(dest->PutBlob(r1, {.Size = 3}),
              ErrorMessage("Size mismatch when copying " + base::digest::FromBytes(blob).String() +
                           ", expected 3, got 4"));
  EXPECT_THAT(base::ReadDirNames(layout), IsOkAndHolds(IsEmpty()));
  // "blobs" that is no directory makes the blob's directory impossible.
  ASSERT_OK(base::WriteFile(layout + "/blobs", ""));
  // A second reader is needed because the first was used up by the failed attempt.
  base::io::StringReader r2(blob);
  EXPECT_THAT(dest->PutBlob(r2, {}), ErrnoIs(ENOTDIR));
  // A manifest is stored below "blobs" just as a blob is, so the same obstacle stops it with the
  // same error.
  EXPECT_THAT(dest->PutManifest("{}"), ErrnoIs(ENOTDIR));
  EXPECT_THAT(base::ReadDirNames(layout), IsOkAndHolds(ElementsAre("blobs")));
}

TEST_F(LayoutTest, ChoosingTheManifest) {
  const std::string layout = tmp_.Join("layout");
  const std::string oci(manifest::OCIManifestType);
  // The digest is taken from `content`, so BlobFile with the same string finds the file of that
  // descriptor. An empty `name` leaves the annotation out altogether instead of setting it to an
  // empty text.
  auto desc = [&](std::string_view content, std::string type, std::string name) {
    Descriptor d{.MediaType = std::move(type), .Digest = base::digest::FromBytes(content),
                 .Size = static_cast<int64_t>(content.size())};
    if (!name.empty()) d.Annotations[std::string(AnnotationRefName)] = name;
    return d;
  };
  // Three entries share the name "dup". The first is an index, so "one" has to win over both the
  // entry before it and the one after it.
  WriteIndex(layout, {desc("list", std::string(manifest::OCIIndexType), "dup"),
                      desc("one", oci, "dup"), desc("two", oci, "dup"), desc("three", oci, "")});
  for (std::string_view content : {"list", "one", "two", "three"}) {
    ASSERT_OK(base::WriteFile(BlobFile(layout, content), std::string(content)));
  }
  // A descriptor of another type is skipped; the first of the right type
  // with the name wins.
  auto src = Ref(layout + ":dup")->NewImageSource(nullptr);
  ASSERT_OK(src);
  EXPECT_THAT((*src)->GetManifest(), IsOkAndHolds(testing::FieldsAre("one", oci)));
  EXPECT_THAT((*src)->GetSignatures(base::Context::Background()), IsOkAndHolds(IsEmpty()));
  // Names are compared with case: "dUp" is not "dup".
  EXPECT_THAT(Ref(layout + ":dUp")->NewImageSource(nullptr),
              ErrorMessage("no descriptor found for reference \"dUp\""));
  // With four entries and no name there is no single choice, though just one of them lacks a name.
  EXPECT_THAT(Ref(layout)->NewImageSource(nullptr),
              ErrorMessage("more than one image in oci, choose an image"));

  // Without a name the only entry is taken, whatever its type.
  const std::string single = tmp_.Join("single");
  WriteIndex(single, {desc("list", std::string(manifest::OCIIndexType), "")});
  ASSERT_OK(base::WriteFile(BlobFile(single, "list"), "list"));
  auto d = LoadManifestDescriptor(*Ref(single));
  ASSERT_OK(d);
  EXPECT_EQ(d->MediaType, manifest::OCIIndexType);
  // The type reported is the descriptor's own, here that of an index, and is not forced to the
  // manifest type.
  EXPECT_THAT(Ref(single)->NewImageSource(nullptr).value()->GetManifest(),
              IsOkAndHolds(testing::FieldsAre("list", manifest::OCIIndexType)));

  const std::string empty = tmp_.Join("empty");
  WriteIndex(empty, {});
  // The count must be exactly one, so an empty index gives the same message as one with too many
  // entries.
  EXPECT_THAT(LoadManifestDescriptor(*Ref(empty)),
              ErrorMessage("more than one image in oci, choose an image"));
  EXPECT_THAT(LoadManifestDescriptor(*Ref(tmp_.Join("none"))), ErrnoIs(ENOENT));
  ASSERT_OK(base::WriteFile(empty + "/index.json", "{\"manifests\": 5}"));
  EXPECT_THAT(LoadManifestDescriptor(*Ref(empty)),
              ErrorMessage("cannot unmarshal number into field \"manifests\" of type list"));

  // The path is a good layout; the call fails only because the reference belongs to another
  // transport.
  auto dir_ref = directory::NewReference(layout);
  ASSERT_OK(dir_ref);
  EXPECT_THAT(LoadManifestDescriptor(**dir_ref), ErrorMessage("error typecasting, need type ociRef"));
}

TEST_F(LayoutTest, IndexAnnotationsAndUnknownKeysAreAccepted) {
  const std::string layout = tmp_.Join("layout");
  // Called for the directories it makes; its index is overwritten below.
  WriteIndex(layout, {});
  const std::string m = "manifest";
  ASSERT_OK(base::WriteFile(BlobFile(layout, m), m));
  // The key "MediaType" is capitalized on purpose. Only an entry of the manifest type can be
  // chosen by name, so the lookup of "n" succeeds only if the key is matched without regard to
  // case. The size is 8, the length of "manifest".
  ASSERT_OK(base::WriteFile(
      layout + "/index.json",
      "{\"schemaVersion\": 2, \"annotations\": {\"a\": \"b\"}, \"extra\": [1],\n"
      " \"manifests\": [{\"MediaType\": \"application/vnd.oci.image.manifest.v1+json\","
      " \"size\": 8, \"digest\": \"" + base::digest::FromBytes(m).String() +
      "\", \"annotations\": {\"org.opencontainers.image.ref.name\": \"n\"},"
      " \"platform\": {\"os\": \"linux\", \"architecture\": \"arm64\", \"variant\": \"v8\"}}]}"));
  auto d = LoadManifestDescriptor(*Ref(layout + ":n"));
  ASSERT_OK(d);
  EXPECT_EQ(d->Size, 8);
  ASSERT_TRUE(d->Platform.has_value());
  EXPECT_EQ(d->Platform->Variant, "v8");
  // The input had "os" before "architecture"; the output follows the writer's order and drops the
  // two empty fields.
  EXPECT_THAT(base::ToJson(*d->Platform),
              IsOkAndHolds("{\"architecture\":\"arm64\",\"os\":\"linux\",\"variant\":\"v8\"}"));
}

// Digests from a caller or from "index.json" are checked before they become
// paths.
TEST_F(LayoutTest, DigestsThatAreNoDigestsNameNoFile) {
  const std::string layout = tmp_.Join("layout");
  // From "blobs/sha256" three steps up lead to the temporary directory, so "../../../x" would
  // reach exactly this file if the digest were joined to the path unchecked.
  ASSERT_OK(base::WriteFile(tmp_.Join("x"), "outside"));
  WriteIndex(layout, {Descriptor{.MediaType = std::string(manifest::OCIManifestType),
                                 .Digest = base::digest::Digest("sha256:../../../x"),
                                 .Size = 7}});
  auto src = Ref(layout)->NewImageSource(nullptr);
  // Opening succeeds because the digest is copied from the index as it is; the check comes when a
  // path is built from it.
  ASSERT_OK(src);
  EXPECT_THAT((*src)->GetManifest(),
              ErrorMessage(testing::StartsWith("unexpected digest reference sha256:../../../x: ")));
  auto dest = std::move(Ref(layout + ":x")->NewImageDestination(nullptr)).value();
  // The last two are near misses: 63 digits and a slash have the right length for sha256 but a
  // wrong character, and 64 digits are half of what sha512 needs. The md5 text is well formed, but
  // its algorithm is not accepted.
  for (const std::string& text : std::vector<std::string>{
           "sha256:../../../x", "../x", "nocolon", "sha256:", "md5:d41d8cd98f00b204e9800998ecf8427e",
           "sha256:" + std::string(63, 'a') + "/", "sha512:" + std::string(64, 'a')}) {
    SCOPED_TRACE(text);
    base::digest::Digest d(text);
    auto starts = testing::StartsWith("unexpected digest reference " + text + ": ");
    EXPECT_THAT((*src)->GetBlob({.Digest = d}), ErrorMessage(starts));
    EXPECT_THAT((*src)->GetTargetManifest(d), ErrorMessage(starts));
    EXPECT_THAT(dest->HasBlob({.Digest = d}), ErrorMessage(starts));
  }
}

// What an unpacked archive may hold: links that lead out of the layout,
// and files that are no regular files. Followed access reads them; the
// contained access never reads what lies outside.
TEST_F(LayoutTest, ContainedAccessStaysInsideTheLayout) {
  const std::string layout = tmp_.Join("layout");
  const ImageParts parts = TwoLayerImage("contained");
  Write(layout + ":img", parts);
  ASSERT_OK(base::WriteFile(tmp_.Join("secret"), "secret"));
  // These are digests of labels, used only as file names; what lies at those paths does not hash
  // to them.
  const base::digest::Digest abs = base::digest::FromBytes("abs"), rel = base::digest::FromBytes("rel"),
                             fifo = base::digest::FromBytes("fifo"),
                             dir = base::digest::FromBytes("dir");
  ASSERT_EQ(::symlink(tmp_.Join("secret").c_str(), BlobFile(layout, "abs").c_str()), 0);
  // A link is resolved from its own directory, so three steps up from "blobs/sha256" reach the
  // file beside the layout.
  ASSERT_EQ(::symlink("../../../secret", BlobFile(layout, "rel").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here. The
  // contained access must therefore report the pipe without hanging on it.
  ASSERT_EQ(::mkfifo(BlobFile(layout, "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(BlobFile(layout, "dir").c_str(), 0755), 0);
  // A link that stays inside is fine either way.
  const base::digest::Digest inner = base::digest::FromBytes("inner");
  // The target is the bare file name of the config blob, which lies in the same directory, so
  // resolving it never leaves the layout.
  ASSERT_EQ(::symlink(std::string(base::digest::FromBytes(parts.config).Hex()).c_str(),
                      BlobFile(layout, "inner").c_str()),
            0);

  auto ref = Ref(layout + ":img");
  auto followed = std::move(ref->NewImageSource(nullptr)).value();
  auto blob = followed->GetBlob({.Digest = abs});
  ASSERT_OK(blob);
  EXPECT_THAT(base::io::ReadAll(*blob->stream), IsOkAndHolds("secret"));

  auto contained = NewImageSource(*ref, nullptr, FileAccess::kContained);
  ASSERT_OK(contained);
  auto back = testing_support::ReadImage(**contained);
  ASSERT_OK(back);
  EXPECT_EQ(back->layers, parts.layers);
  // The layout counts as "/", so the absolute target is looked up below it and is not there. For
  // the relative link, ".." stops at the top, leaving "/secret" inside the layout, which is
  // missing too. Hence both give ENOENT and not a refusal.
  EXPECT_THAT((*contained)->GetBlob({.Digest = abs}), ErrnoIs(ENOENT));
  EXPECT_THAT((*contained)->GetBlob({.Digest = rel}), ErrnoIs(ENOENT));
  EXPECT_THAT((*contained)->GetBlob({.Digest = fifo}),
              ErrorMessage(testing::HasSubstr("is not a regular file")));
  EXPECT_THAT((*contained)->GetBlob({.Digest = dir}),
              ErrorMessage(testing::HasSubstr("is not a regular file")));
  auto in = (*contained)->GetBlob({.Digest = inner});
  ASSERT_OK(in);
  EXPECT_THAT(base::io::ReadAll(*in->stream), IsOkAndHolds(parts.config));

  // "index.json" itself is read the same way.
  ASSERT_OK(base::WriteFile(tmp_.Join("index.json"), base::ReadFile(layout + "/index.json").value()));
  // The content was copied out above before this removal; the link then puts the same valid index
  // outside the layout, so the two accesses differ only in whether they may reach it.
  ASSERT_EQ(::unlink((layout + "/index.json").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Join("index.json").c_str(), (layout + "/index.json").c_str()), 0);
  EXPECT_OK(LoadManifestDescriptor(*ref));
  EXPECT_THAT(LoadManifestDescriptor(*ref, FileAccess::kContained), ErrnoIs(ENOENT));
}

}  // namespace
}  // namespace image::oci::layout
