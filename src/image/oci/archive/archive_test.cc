/*
 * Checks the "oci-archive" transport from parsing a reference to writing, reading and refusing tar
 * files. The fixture binds an empty directory over /var/tmp, where the transport unpacks and
 * builds its layouts, so a listing of /var/tmp shows whether a step left something behind. Its
 * Write and Read helpers take an image through a destination or a source and make that check while
 * it is open and after Close. Later tests feed in broken or hostile archives, make writes fail at
 * different stages, and exchange archives with GNU tar and umoci.
 */
#include "image/oci/archive/archive.h"

#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/temp.h"
#include "image/directory/directory_transport.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/fork_child.h"
#include "testing/hostile_tars.h"
#include "testing/image_copy.h"
#include "testing/matchers.h"
#include "testing/oci_fixtures.h"

namespace image::oci::archive {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::ImageParts;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::RealPath;
using testing_support::SmallImage;

// The names of the archive's entries, in order.
std::vector<std::string> Entries(const std::string& archive) {
  // An unreadable archive counts as an empty one, and a malformed header ends the loop just as the
  // end of the archive does. Callers therefore compare the whole list, where a missing name shows
  // up.
  std::string data = base::ReadFile(archive).value_or("");
  base::io::StringReader in(data);
  storage::pkg::tar::Reader r(in);
  std::vector<std::string> names;
  for (;;) {
    auto h = r.Next();
    if (!h || !h->has_value()) break;
    names.push_back((*h)->name);
  }
  return names;
}

TEST(ArchiveReferenceTest, Syntax) {
  auto tmp = std::move(base::TempDir::Make()).value();
  // The temporary path may itself run through a symlink. The reference repeats the path as it was
  // typed but gives policy the resolved one, so the test needs both forms.
  const std::string real = RealPath(tmp.path());
  // Parsing resolves the directory that holds the archive, so a/b has to exist; c.tar is never
  // created and need not be there.
  ASSERT_EQ(::mkdir(tmp.Join("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("a/b").c_str(), 0755), 0);
  struct Case {
    std::string text, within;
  };
  const std::string t = tmp.path();
  // A missing image and an empty one after the colon come to the same reference, which is written
  // back with the colon. Only the first colon splits, so "app:1.0" stays whole as the image.
  const Case cases[] = {
      {t + "/a/b/c.tar", t + "/a/b/c.tar:"},
      {t + "/a/b/c.tar:", t + "/a/b/c.tar:"},
      {t + "/a/b/c.tar:app:1.0", t + "/a/b/c.tar:app:1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto ref = Transport().ParseReference(c.text);
    ASSERT_OK(ref);
    EXPECT_EQ((*ref)->Transport().Name(), "oci-archive");
    EXPECT_EQ(&(*ref)->Transport(), &Transport());
    EXPECT_EQ((*ref)->StringWithinTransport(), c.within);
    EXPECT_EQ((*ref)->DockerReference(), nullptr);
    EXPECT_EQ((*ref)->PolicyConfigurationIdentity(), real + "/a/b/c.tar");
    std::vector<std::string> want;
    // The namespaces run from the file itself up to the last directory below the root. With real
    // as /tmp/x they are /tmp/x/a/b/c.tar, /tmp/x/a/b, /tmp/x/a, /tmp/x and /tmp, and "/" is left
    // out.
    for (std::string p = real + "/a/b/c.tar"; p != "/"; p = base::PathDir(p)) want.push_back(p);
    EXPECT_EQ((*ref)->PolicyConfigurationNamespaces(), want);
    EXPECT_EQ((*ref)->Clone()->StringWithinTransport(), c.within);
    EXPECT_THAT((*ref)->DeleteImage(nullptr),
                ErrorMessage("Deleting images not implemented for oci-archive: images"));
  }
  // The typed path has no colon of its own: it enters through the symlink, so the check has to be
  // made on the resolved path.
  ASSERT_EQ(::mkdir(tmp.Join("x:y").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("x:y", tmp.Join("plain").c_str()), 0);
  EXPECT_THAT(Transport().ParseReference(t + "/plain/f.tar:img"),
              ErrorMessage("Invalid OCI reference " + t + "/plain/f.tar:img: path " + real +
                           "/x:y/f.tar contains a colon"));
  EXPECT_THAT(Transport().ParseReference(t + "/f.tar:my image"),
              ErrorMessage("Invalid image my image"));
  EXPECT_THAT(Transport().ParseReference(t + "/missing/f.tar"), ErrnoIs(ENOENT));
}

TEST(ArchiveReferenceTest, Scopes) {
  struct Case {
    std::string scope, error;  // empty: valid
  };
  // A scope may name an image after the file, although a reference's own identity is the resolved
  // file alone. The root is refused in favour of the generic default scope, and a trailing slash
  // because the path is not canonical.
  const Case cases[] = {
      {"/a/b.tar", ""},
      {"/a/b.tar:img", ""},
      {"/", "Invalid scope \"/\": Use the generic default scope \"\""},
      {"a/b.tar", "Invalid scope a/b.tar: must be an absolute path"},
      {"/a/b/", "Invalid scope /a/b/: Uses non-canonical path format, perhaps try with path /a/b"},
      {"/a/b.tar:bad image", "Invalid image bad image"},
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

// Each test has a "/var/tmp" of its own (a bind mount in the test
// process's private mount namespace), so that it can tell that every
// temporary directory is gone.
class ArchiveTest : public testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs.
  void SetUp() override {
    if (!testing_support::IsRoot()) {
      GTEST_SKIP() << "needs root to give the test a /var/tmp of its own";
    }
    tmp_ = std::move(base::TempDir::Make()).value();
    var_tmp_ = std::move(base::TempDir::Make()).value();
    ASSERT_EQ(::mount(var_tmp_.path().c_str(), "/var/tmp", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Set only once the mount has succeeded, so that TearDown never detaches a /var/tmp that this
    // fixture did not put there.
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      // A lazy unmount works even while something below still has a file open. It comes before the
      // members are destroyed, so var_tmp_ is no longer mounted when its directory is removed.
      ASSERT_EQ(::umount2("/var/tmp", MNT_DETACH), 0);
    }
  }

  static std::vector<std::string> VarTmp() {
    // A listing that fails yields a made-up name, so that it cannot pass for an empty directory in
    // the IsEmpty checks.
    return base::ReadDirNames("/var/tmp").value_or(std::vector<std::string>{"unreadable"});
  }

  // A reference that does not parse is recorded as a failure and comes back as null. Callers use
  // the result at once, so they pass only text that must parse.
  std::unique_ptr<types::ImageReference> Ref(const std::string& text) {
    auto ref = Transport().ParseReference(text);
    EXPECT_THAT(ref, IsOk());
    return ref ? std::move(*ref) : nullptr;
  }

  // Expects exactly one temporary directory while the destination is open, so no other source or
  // destination may be open during the call. WriteImage has to commit, since Close alone does not
  // pack the archive. A failed ASSERT leaves this helper only, and the calling test goes on.
  void Write(const std::string& text, const ImageParts& parts) {
    auto dest = Ref(text)->NewImageDestination(nullptr);
    ASSERT_OK(dest);
    EXPECT_THAT(VarTmp(), ElementsAre(StartsWith("oci")));
    ASSERT_OK(testing_support::WriteImage(**dest, parts));
    ASSERT_OK((*dest)->Close());
    EXPECT_THAT(VarTmp(), IsEmpty());
  }

  base::Result<ImageParts> Read(const std::string& text) {
    auto src = TRY(Ref(text)->NewImageSource(nullptr));
    EXPECT_THAT(VarTmp(), ElementsAre(StartsWith("oci")));
    // The result is kept unchecked until after Close, so that a failed read still closes the
    // source and has its directory checked. Only a source that does not open returns earlier, at
    // the TRY above.
    auto parts = testing_support::ReadImage(*src);
    TRY(src->Close());
    EXPECT_THAT(VarTmp(), IsEmpty());
    return parts;
  }

  // The tests put their archives in tmp_, apart from var_tmp_, which backs /var/tmp; files made by
  // a test therefore do not disturb the listing that VarTmp returns.
  base::TempDir tmp_, var_tmp_;
  bool mounted_ = false;
};

TEST_F(ArchiveTest, RoundTrip) {
  const std::string archive = tmp_.Join("image.tar");
  const ImageParts parts = SmallImage("round trip");
  Write(archive + ":app", parts);

  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // An archive that did not exist before gets mode 0644; the test that replaces an archive covers
  // the other case.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The list is exact: names are relative to the layout with no "./" in front, directories end in
  // a slash, and the top directory has no entry of its own.
  std::vector<std::string> want = {"blobs/", "blobs/sha256/", "index.json", "oci-layout"};
  for (const std::string* blob : {&parts.manifest, &parts.config, &parts.layers[0]}) {
    want.push_back("blobs/sha256/" + std::string(base::digest::FromBytes(*blob).Hex()));
  }
  std::vector<std::string> entries = Entries(archive);
  // Both lists are sorted because the test fixes which entries there are, not the order in which
  // they were packed.
  std::sort(entries.begin(), entries.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want);

  // The archive holds a single image, so a reference without a name must find the same one as
  // ":app".
  for (const std::string& text : {archive + ":app", archive}) {
    SCOPED_TRACE(text);
    auto back = Read(text);
    ASSERT_OK(back);
    ImageParts expect = parts;
    // The source reports the OCI type for the manifest, so the expected parts are given that type
    // before the comparison.
    expect.manifest_type = manifest::OCIManifestType;
    EXPECT_EQ(*back, expect);
  }

  auto img = Ref(archive)->NewImage(nullptr);
  ASSERT_OK(img);
  EXPECT_THAT((*img)->Inspect(),
              IsOkAndHolds(testing::Field(&types::ImageInspectInfo::Architecture, "amd64")));
  EXPECT_OK((*img)->Close());
  EXPECT_THAT(VarTmp(), IsEmpty());

  // This unpacks the archive again into a directory of its own, which has to be gone by the time
  // the call returns; there is nothing here to close.
  auto d = LoadManifestDescriptor(*Ref(archive));
  ASSERT_OK(d);
  EXPECT_EQ(d->Digest, base::digest::FromBytes(parts.manifest));
  EXPECT_EQ(d->Annotations.at(std::string(layout::AnnotationRefName)), "app");
  EXPECT_THAT(VarTmp(), IsEmpty());

  // A reference of another transport is recognised by its C++ type and refused before anything is
  // unpacked.
  auto dir_ref = directory::NewReference(tmp_.path());
  ASSERT_OK(dir_ref);
  EXPECT_THAT(LoadManifestDescriptor(**dir_ref),
              ErrorMessage("error typecasting, need type ociArchiveReference"));
}

TEST_F(ArchiveTest, WritingReplacesTheWholeArchive) {
  const std::string archive = tmp_.Join("image.tar");
  Write(archive + ":first", SmallImage("first"));
  // 0600 differs from the 0644 of a new archive, so the mode check at the end can tell a kept mode
  // from a fresh one.
  ASSERT_OK(::chmod(archive.c_str(), 0600) == 0 ? base::Ok() : base::Error::FromErrno("chmod"));
  const ImageParts second = SmallImage("second");
  Write(archive + ":second", second);
  // The lookup without a name finds "second" and the one for "first" fails, which shows that the
  // new archive does not carry over the old index.
  auto d = LoadManifestDescriptor(*Ref(archive));
  ASSERT_OK(d);
  EXPECT_EQ(d->Annotations.at(std::string(layout::AnnotationRefName)), "second");
  EXPECT_THAT(Read(archive + ":first"),
              ErrorMessage("no descriptor found for reference \"first\""));
  // The file it replaced kept its mode.
  struct stat st;
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ArchiveTest, NothingIsWrittenBeforeCommit) {
  const std::string archive = tmp_.Join("image.tar");
  // The reference itself parses without an image name; it is opening the destination that fails.
  // By then a temporary directory has been made, and it must be gone again.
  EXPECT_THAT(Ref(archive)->NewImageDestination(nullptr),
              ErrorMessage("cannot save image with empty image.ref.name"));
  EXPECT_THAT(VarTmp(), IsEmpty());

  auto dest = std::move(Ref(archive + ":x")->NewImageDestination(nullptr)).value();
  EXPECT_THAT(dest->SupportedManifestMIMETypes(), ElementsAre(manifest::OCIManifestType));
  EXPECT_THAT(dest->SupportsSignatures(),
              ErrorMessage("Pushing signatures for OCI images is not supported"));
  EXPECT_TRUE(dest->ShouldCompressLayers());
  const ImageParts parts = SmallImage("uncommitted");
  for (const std::string& l : parts.layers) {
    base::io::StringReader r(l);
    // The empty BlobInfo states neither size nor digest, so there is nothing for the stream to be
    // checked against.
    ASSERT_OK(dest->PutBlob(r, {}));
  }
  ASSERT_OK(dest->PutManifest(parts.manifest));
  // Close without Commit discards the image: blobs and manifest lived only in the temporary
  // directory, so no archive appears in tmp_.
  ASSERT_OK(dest->Close());
  EXPECT_THAT(base::ReadDirNames(tmp_.path()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(VarTmp(), IsEmpty());
}

// Every way a source or an image fails to open leaves no directory behind.
TEST_F(ArchiveTest, FailingToOpenLeavesNoTemporaryDirectory) {
  const std::string t = tmp_.path();
  ASSERT_OK(base::WriteFile(t + "/garbage.tar", std::string(2000, 'g')));
  // This one unpacks without error but has no index.json, so it fails one step later than the
  // garbage file, when the layout is opened.
  ASSERT_OK(base::WriteFile(t + "/noindex.tar",
                            testing_support::BuildTar({testing_support::TarFile("oci-layout", "")})));
  Write(t + "/good.tar:app", SmallImage("good"));
  // A layout whose manifest the image model cannot read.
  const std::string bad = tmp_.Join("bad");
  auto bad_ref = layout::NewReference(bad, "bad");
  ASSERT_OK(bad_ref);
  {
    // The layout destination stores this manifest without objecting to its schemaVersion, so the
    // fault surfaces only when an image is built from the source.
    auto dest = std::move((*bad_ref)->NewImageDestination(nullptr)).value();
    ASSERT_OK(dest->PutManifest("{\"schemaVersion\": \"x\"}"));
    ASSERT_OK(dest->Commit());
  }
  ASSERT_OK(testing_support::RunTool({"/usr/bin/tar", "-C", bad, "-cf", t + "/bad.tar", "."}));

  struct Case {
    std::string text;
    testing::Matcher<std::string> message;
  };
  // The cases fail at successive stages: opening the archive, unpacking it, reading the index, and
  // finding the image in it.
  const Case cases[] = {
      {t + "/missing.tar",
       "error creating temp directory: error untarring file \"" + RealPath(t) +
           "/missing.tar\": open " + RealPath(t) + "/missing.tar: no such file or directory"},
      {t + "/garbage.tar", StartsWith("error creating temp directory: error untarring file \"")},
      {t + "/noindex.tar",
       testing::MatchesRegex("open /var/tmp/oci[^/]*/index.json: no such file or directory")},
      {t + "/good.tar:other", "no descriptor found for reference \"other\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(Ref(c.text)->NewImageSource(nullptr), ErrorMessage(c.message));
    EXPECT_THAT(VarTmp(), IsEmpty());
    // NewImage hands on the error of NewImageSource unchanged, so one expected message serves both
    // calls.
    EXPECT_THAT(Ref(c.text)->NewImage(nullptr), ErrorMessage(c.message));
    EXPECT_THAT(VarTmp(), IsEmpty());
  }
  EXPECT_THAT(LoadManifestDescriptor(*Ref(t + "/garbage.tar")),
              ErrorMessage(StartsWith("error creating temp directory: error untarring file \"" +
                                      RealPath(t) + "/garbage.tar\": ")));
  // The same missing index carries a prefix here that NewImageSource does not add, because
  // LoadManifestDescriptor wraps what the layout reports.
  EXPECT_THAT(LoadManifestDescriptor(*Ref(t + "/noindex.tar")),
              ErrorMessage(StartsWith("error loading index: ")));
  EXPECT_THAT(VarTmp(), IsEmpty());
  // The source opens; the image model refuses the manifest, and the source
  // is closed again.
  EXPECT_THAT(Ref(t + "/bad.tar")->NewImage(nullptr), ErrorMessage(HasSubstr("schemaVersion")));
  EXPECT_THAT(VarTmp(), IsEmpty());
}

TEST_F(ArchiveTest, FailedWritesLeaveNoTemporaryDirectory) {
  const ImageParts parts = SmallImage("failing");
  // A wrong size fails PutBlob; the directory goes with Close.
  {
    auto dest = std::move(Ref(tmp_.Join("a.tar:x"))->NewImageDestination(nullptr)).value();
    base::io::StringReader r(parts.layers[0]);
    // The layer is longer than the single byte announced, so the size check fails. The destination
    // stays open after that and still has to be closed.
    EXPECT_THAT(dest->PutBlob(r, {.Size = 1}), ErrorMessage(StartsWith("Size mismatch")));
    ASSERT_OK(dest->Close());
    EXPECT_THAT(VarTmp(), IsEmpty());
  }
  // The archive's directory went away after the reference was made.
  {
    const std::string gone = tmp_.Join("gone");
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    // The path is resolved while the directory exists and is kept in the reference. Opening the
    // destination touches only /var/tmp, so the loss shows up no sooner than when the commit
    // creates the tar file.
    auto ref = Ref(gone + "/a.tar:x");
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    auto dest = std::move(ref->NewImageDestination(nullptr)).value();
    EXPECT_THAT(testing_support::WriteImage(*dest, parts),
                ErrorMessage(StartsWith("error creating tar file \"" + RealPath(tmp_.path()) +
                                        "/gone/a.tar\": ")));
    ASSERT_OK(dest->Close());
    EXPECT_THAT(VarTmp(), IsEmpty());
  }
  // A destination that is destroyed without Close cleans up as well.
  {
    auto dest = std::move(Ref(tmp_.Join("b.tar:x"))->NewImageDestination(nullptr)).value();
    EXPECT_THAT(VarTmp(), ElementsAre(StartsWith("oci")));
  }
  EXPECT_THAT(VarTmp(), IsEmpty());
}

// Drops the capabilities that let root read any file, so that a file of
// mode 0 cannot be read even by its owner.
bool DropFileReadCapabilities() {
  // Version 3 of the interface passes the sets as two 32-bit words, with capabilities 0 to 31 in
  // data[0]; pid 0 means the calling thread. CAP_DAC_OVERRIDE is 1 and CAP_DAC_READ_SEARCH is 2,
  // so the mask below is 2 | 4 = 6.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The current sets are read first so that only these two bits change and the remaining
  // capabilities survive.
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const uint32_t drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // The effective set must stay within the permitted one, so the bits leave both. A thread cannot
  // raise a capability again once it is no longer permitted, which is why the caller does this in
  // a child process.
  data[0].effective &= ~drop;
  data[0].permitted &= ~drop;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// A file that the tar producer cannot read is left out of its stream with
// no more than a log line; Commit must not report that archive as written,
// and the archive that was there stays.
TEST_F(ArchiveTest, CommitRefusesAnArchiveThatLacksAFile) {
  const std::string archive = tmp_.Join("image.tar");
  Write(archive + ":old", SmallImage("old"));
  const std::string before = base::ReadFile(archive).value();
  const ImageParts parts = SmallImage("new");
  // The child reports through its exit code, since a gtest failure recorded there would not reach
  // the parent. Each step has a code of its own from 10 to 19, so the number tells which one went
  // wrong.
  pid_t pid = testing_support::ForkChild([&]() -> int {
    if (!DropFileReadCapabilities()) return 10;
    auto ref = Transport().ParseReference(archive + ":new");
    if (!ref) return 11;
    auto dest = (*ref)->NewImageDestination(nullptr);
    if (!dest) return 12;
    for (const std::string& l : parts.layers) {
      base::io::StringReader r(l);
      if (!(*dest)->PutBlob(r, {})) return 13;
    }
    if (!(*dest)->PutManifest(parts.manifest)) return 14;
    auto names = base::ReadDirNames("/var/tmp");
    // The single name must be the directory of this destination, which lets the child build the
    // path of the stored layer.
    if (!names || names->size() != 1) return 15;
    const std::string layer = "/var/tmp/" + names->front() + "/blobs/sha256/" +
                              std::string(base::digest::FromBytes(parts.layers[0]).Hex());
    // The mode changes after the blobs and the manifest are stored and just before Commit, so the
    // packing is what meets the unreadable file.
    if (::chmod(layer.c_str(), 0) != 0) return 16;
    auto committed = (*dest)->Commit();
    if (committed) return 17;
    if (committed.error().Message().find("is missing from the archive") == std::string::npos) {
      return 18;
    }
    if (!(*dest)->Close()) return 19;
    return 0;
  });
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testing_support::WaitChild(pid), 0);
  EXPECT_THAT(base::ReadFile(archive), IsOkAndHolds(before));
  // The old archive has to be the only file left, so a partly written one beside it would fail the
  // test.
  EXPECT_THAT(base::ReadDirNames(tmp_.path()), IsOkAndHolds(ElementsAre("image.tar")));
  EXPECT_THAT(VarTmp(), IsEmpty());
}

// An archive is outside input: the extraction keeps its entries inside the
// temporary directory, and the source reads nothing that links or special
// files there point at. One case of the corpus each.
class HostileArchiveTest : public ArchiveTest, public testing::WithParamInterface<size_t> {};

// Lies next to the temporary directories: from /var/tmp/ociX the path ../sentinel leads to it, so
// an entry that climbs one level out would reach it.
constexpr char kSentinel[] = "/var/tmp/sentinel";

TEST_P(HostileArchiveTest, StaysInside) {
  const testing_support::HostileCase c = testing_support::HostileCorpus(kSentinel).at(GetParam());
  SCOPED_TRACE(c.name);
  const std::string sentinel = kSentinel;
  ASSERT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
  ASSERT_OK(base::WriteFile(sentinel + "/keep", "original"));
  auto before = testing_support::SnapshotTree(sentinel);
  const std::string archive = tmp_.Join("hostile.tar");
  ASSERT_OK(base::WriteFile(archive, testing_support::BuildTar(c.entries)));
  auto src = Ref(archive)->NewImageSource(nullptr);
  // Cases that need not be refused may open or fail; either way the sentinel and the listing are
  // checked below. The source is closed first because its directory lasts until then.
  if (src) ASSERT_OK((*src)->Close());
  if (c.expect == testing_support::Hostile::kRefused) {
    EXPECT_THAT(src, ErrorMessage(StartsWith("error creating temp directory: ")));
  }
  EXPECT_EQ(testing_support::SnapshotTree(sentinel), before);
  // The sentinel alone may remain, which rules out a leftover directory as well as a stray file
  // written beside it.
  EXPECT_THAT(VarTmp(), ElementsAre("sentinel"));
}

// The range is half open, so n cases give the indices 0 to n-1. The test builds the corpus anew
// from the same sentinel path, which keeps its indices in step with this size.
INSTANTIATE_TEST_SUITE_P(Corpus, HostileArchiveTest,
                         testing::Range(size_t{0}, testing_support::HostileCorpus(kSentinel).size()));

TEST_F(ArchiveTest, LinksAndDevicesInBlobsAreNotRead) {
  ASSERT_OK(base::WriteFile(tmp_.Join("secret"), "secret"));
  const ImageParts parts = SmallImage("links");
  const std::string archive = tmp_.Join("image.tar");
  Write(archive + ":app", parts);
  // The archive again, with two more "blobs" that lead elsewhere.
  std::vector<testing_support::TarEntry> entries;
  {
    std::string data = base::ReadFile(archive).value();
    base::io::StringReader in(data);
    storage::pkg::tar::Reader r(in);
    for (;;) {
      auto h = r.Next();
      // Unlike in Entries, a read error fails the test here, so a damaged archive is not taken for
      // a short one.
      ASSERT_OK(h);
      if (!h->has_value()) break;
      testing_support::TarEntry e{**h, base::io::ReadAll(r).value()};
      entries.push_back(std::move(e));
    }
  }
  // A blob is stored under the digest of its content. The added entries are named after the
  // digests of the words "abs" and "dev", so GetBlob can ask for them although the index does not
  // mention them.
  auto hex = [](std::string_view s) { return std::string(base::digest::FromBytes(s).Hex()); };
  entries.push_back(testing_support::TarSymlink("blobs/sha256/" + hex("abs"), tmp_.Join("secret")));
  testing_support::TarEntry dev = testing_support::TarFile("blobs/sha256/" + hex("dev"), "");
  dev.header.typeflag = storage::pkg::tar::kTypeChar;
  dev.header.devmajor = 1;
  dev.header.devminor = 5;  // /dev/zero
  entries.push_back(dev);
  ASSERT_OK(base::WriteFile(archive, testing_support::BuildTar(entries)));

  auto src = Ref(archive + ":app")->NewImageSource(nullptr);
  ASSERT_OK(src);
  auto back = testing_support::ReadImage(**src);
  ASSERT_OK(back);
  // The added entries must not get in the way of the image itself: its real layers still read back
  // unchanged.
  EXPECT_EQ(back->layers, parts.layers);
  // The extraction refuses relative links that lead out; an absolute one
  // is read as if the directory were "/".
  EXPECT_THAT((*src)->GetBlob({.Digest = base::digest::FromBytes("abs")}), ErrnoIs(ENOENT));
  EXPECT_THAT((*src)->GetBlob({.Digest = base::digest::FromBytes("dev")}),
              ErrorMessage(HasSubstr("is not a regular file")));
  ASSERT_OK((*src)->Close());
  EXPECT_THAT(VarTmp(), IsEmpty());
}

class ArchiveUmociTest : public ArchiveTest {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, so nothing is mounted and TearDown has nothing to
    // undo.
    if (!testing_support::HaveUmoci()) GTEST_SKIP() << "umoci is not installed";
    ArchiveTest::SetUp();
  }
};

TEST_F(ArchiveUmociTest, ReadsGnuTarArchivesOfUmociLayouts) {
  const std::string layout = tmp_.Join("layout");
  auto names = testing_support::MakeUmociLayout(layout, tmp_.path());
  ASSERT_OK(names);
  auto layout_ref = layout::NewReference(layout, "two");
  ASSERT_OK(layout_ref);
  // Reading the layout directly, without any archive, gives the parts that each packed copy is
  // compared with.
  auto src = (*layout_ref)->NewImageSource(nullptr);
  ASSERT_OK(src);
  auto want = testing_support::ReadImage(**src);
  ASSERT_OK(want);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"plain", {"-cf"}},
      {"gzip", {"-czf"}},
      {"bzip2", {"-cjf"}},
      {"xz", {"-cJf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each archive is named .tar whatever its compression, so the name gives no hint and the
    // format has to be recognised from the content.
    const std::string archive = tmp_.Join(c.name + ".tar");
    // The archive path must directly follow the option group that ends in f. Packing "." from
    // inside the layout gives names that start with "./", unlike the archives this package writes.
    std::vector<std::string> args = {"/usr/bin/tar", "-C", layout};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(archive);
    args.push_back(".");
    ASSERT_OK(testing_support::RunTool(args));
    auto back = Read(archive + ":two");
    ASSERT_OK(back);
    EXPECT_EQ(*back, *want);
    // The layout holds more than one named image, and the name in the reference selects the
    // descriptor.
    auto d = LoadManifestDescriptor(*Ref(archive + ":again"));
    ASSERT_OK(d);
    EXPECT_EQ(d->Annotations.at(std::string(layout::AnnotationRefName)), "again");
  }
  EXPECT_THAT(VarTmp(), IsEmpty());
}

TEST_F(ArchiveUmociTest, OursUntarIntoLayoutsUmociReads) {
  const std::string archive = tmp_.Join("image.tar");
  const ImageParts parts = testing_support::MakeOCIImage(testing_support::SampleLayerTars());
  Write(archive + ":sample", parts);
  const std::string layout = tmp_.Join("layout");
  ASSERT_EQ(::mkdir(layout.c_str(), 0755), 0);
  ASSERT_OK(testing_support::RunTool({"/usr/bin/tar", "-C", layout, "-xf", archive}));
  auto stat = testing_support::RunTool(
      {testing_support::kUmoci, "stat", "--json", "--image", layout + ":sample"});
  ASSERT_OK(stat);
  EXPECT_THAT(*stat, HasSubstr(base::digest::FromBytes(parts.layers[1]).String()));
  const std::string bundle = tmp_.Join("bundle"), ours = tmp_.Join("ours");
  ASSERT_OK(testing_support::UmociUnpack(layout, "sample", bundle));
  // The target for our own unpacking is made here, while the bundle directory is left for umoci to
  // create.
  ASSERT_EQ(::mkdir(ours.c_str(), 0755), 0);
  ASSERT_OK(testing_support::ApplyLayers(parts, ours));
  // Both trees come from the same layers, one through the archive and umoci and the other applied
  // directly, so a difference in their description fails the test.
  EXPECT_EQ(testing_support::DescribeTree(ours), testing_support::DescribeTree(bundle + "/rootfs"));
}

}  // namespace
}  // namespace image::oci::archive
