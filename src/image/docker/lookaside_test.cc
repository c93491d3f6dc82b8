/*
 * Checks the lookaside code against temporary directories and a local scripted HTTP server. The
 * fixture points a SystemContext at its own registries.d, so its tests write YAML with Put and
 * look at the storage URL that Base returns, without depending on the machine's configuration. The
 * tests outside the fixture start from a parsed base URL, derive signature URLs from kDigest and
 * an index, and follow these through reading, writing and deleting.
 */
#include "image/docker/lookaside.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/temp.h"
#include "testing/matchers.h"
#include "testing/scripted_http_server.h"

namespace image::docker {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// Well formed, with the 64 hex digits that sha256 needs. No manifest has to match it, because the
// digest only serves to build paths.
const base::digest::Digest kDigest("sha256:" + std::string(64, 'e'));

// Parsing normalises short names: busybox:latest gets the path library/busybox, which the expected
// URLs contain. A string that does not parse is a mistake in the test itself, hence the bare
// value().
reference::NamedPtr Ref(const std::string& s) { return reference::ParseNormalizedNamed(s).value(); }

class LookasideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = base::TempDir::Make().value();
    dir_ = tmp_.Join("registries.d");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    sys_.RegistriesDirPath = dir_;
  }
  // Writing a name again replaces the file, which MalformedFilesAndURLs relies on to reuse
  // bad.yaml.
  void Put(const std::string& name, const std::string& yaml) {
    ASSERT_THAT(base::WriteFile(dir_ + "/" + name, yaml), IsOk());
  }
  // Gives "" both when no storage is configured and when the lookup fails, but a failure is also
  // recorded by the EXPECT, so a test that wants "" cannot pass because of an error.
  std::string Base(const std::string& ref, bool write) {
    auto b = configuredSignatureStorageBase(&sys_, *Ref(ref), write);
    EXPECT_THAT(b, IsOk());
    return b.ok() && b->has_value() ? (*b)->String() : "";
  }
  base::TempDir tmp_;
  std::string dir_;
  types::SystemContext sys_;
};

TEST_F(LookasideTest, NoDirectoryMeansNoStorage) {
  // This path is never created, unlike the empty directory that SetUp makes, so the lookup has to
  // cope with a failed open.
  sys_.RegistriesDirPath = tmp_.Join("none");
  EXPECT_EQ(Base("busybox:latest", false), "");
  auto merged = loadAndMergeConfig(tmp_.Join("none"));
  ASSERT_THAT(merged, IsOk());
  EXPECT_FALSE(merged->DefaultDocker.has_value());
  EXPECT_TRUE(merged->Docker.empty());
}

TEST_F(LookasideTest, MostSpecificEntryWinsPerDirection) {
  // The entries differ in which URLs they have: the domain only "sigstore", team/app only staging,
  // team/both the two of them, and team/app:v1 a tag of its own. The unknown key at the end must
  // be ignored rather than refused.
  Put("a.yaml", R"(
default-docker:
  sigstore: https://default.example/sigs
docker:
  reg.example:
    sigstore: https://domain.example/sigs
  reg.example/team/app:
    sigstore-staging: file:///staging/app
  reg.example/team/both:
    sigstore: https://read.example/both
    sigstore-staging: file:///write/both
  reg.example/team/app:v1:
    sigstore: https://tag.example/v1
unknown-key: 1
)");
  // A second file with a namespace of its own shows that files are merged. The port is part of the
  // namespace name.
  Put("b.yaml", R"(
docker:
  other.example:5000:
    sigstore: file:///var/sigs/
)");
  // Not valid YAML, so every case below would fail if this file were read.
  Put("ignored.yml", "this: [is not read");
  struct Case {
    std::string ref;
    bool write;
    std::string want;
  };
  const Case cases[] = {
      // The identity (with tag) is looked up first.
      {"reg.example/team/app:v1", false, "https://tag.example/v1/team/app"},
      // Only a staging URL: writing uses it, reading falls through.
      {"reg.example/team/app:v2", true, "file:///staging/app/team/app"},
      {"reg.example/team/app:v2", false, "https://domain.example/sigs/team/app"},
      {"reg.example/team/both:x", false, "https://read.example/both/team/both"},
      {"reg.example/team/both:x", true, "file:///write/both/team/both"},
      // Other repositories of the domain use the domain's entry.
      {"reg.example/elsewhere:x", true, "https://domain.example/sigs/elsewhere"},
      {"busybox:latest", false, "https://default.example/sigs/library/busybox"},
      // A URL path ending in "/" gives a doubled "/".
      {"other.example:5000/a/b@" + kDigest.String(), false, "file:///var/sigs//a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref + (c.write ? " write" : " read"));
    EXPECT_EQ(Base(c.ref, c.write), c.want);
  }
}

TEST_F(LookasideTest, DuplicateDefinitionsNameBothFiles) {
  // Defines both kinds of entry, so that this one file can clash with either version of two.yaml.
  Put("one.yaml",
      "default-docker:\n  sigstore: file:///a\ndocker:\n  reg.example/x:\n    sigstore: "
      "file:///b\n");
  Put("two.yaml", "docker:\n  reg.example/x:\n    sigstore: file:///c\n");
  std::string one = dir_ + "/one.yaml", two = dir_ + "/two.yaml";
  // Files are merged in directory order, so either may come first.
  auto r = loadAndMergeConfig(dir_);
  EXPECT_THAT(
      r, ErrorMessage(AnyOf("Error parsing signature storage configuration: \"docker\" namespace "
                            "\"reg.example/x\" defined both in \"" +
                                one + "\" and \"" + two + "\"",
                            "Error parsing signature storage configuration: \"docker\" namespace "
                            "\"reg.example/x\" defined both in \"" +
                                two + "\" and \"" + one + "\"")));
  // The new content no longer mentions reg.example/x, so "default-docker" is the only clash left.
  ASSERT_THAT(base::WriteFile(two, "default-docker:\n  sigstore: file:///d\n"), IsOk());
  EXPECT_THAT(
      loadAndMergeConfig(dir_),
      ErrorMessage(AnyOf("Error parsing signature storage configuration: \"default-docker\" "
                         "defined both in \"" +
                             one + "\" and \"" + two + "\"",
                         "Error parsing signature storage configuration: \"default-docker\" "
                         "defined both in \"" +
                             two + "\" and \"" + one + "\"")));
  // No client base can be made then either.
  EXPECT_THAT(configuredSignatureStorageBase(&sys_, *Ref("busybox:latest"), false),
              ErrorMessage(HasSubstr("defined both in")));
}

TEST_F(LookasideTest, MalformedFilesAndURLs) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // The first row fails in the YAML parser and the next two on the kind of a node. The last
  // decodes without error and fails only when its URL is parsed, so the loop calls
  // configuredSignatureStorageBase, which goes through all these stages.
  const Case cases[] = {
      {"docker: [unclosed", "Error parsing " + dir_ + "/bad.yaml: yaml: line 1"},
      {"docker:\n  reg.example:\n    sigstore: [a, b]\n", "cannot unmarshal !!seq into string"},
      {"- a\n- b\n", "cannot unmarshal !!seq into registryConfiguration"},
      {"default-docker:\n  sigstore: \"https://bad host/\"\n",
       "Invalid signature storage URL https://bad host/: parse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Put("bad.yaml", c.yaml);
    // default-docker is unset in most rows, yet busybox still gets the error: a bad file fails
    // lookups for references it does not mention.
    EXPECT_THAT(configuredSignatureStorageBase(&sys_, *Ref("busybox:latest"), false),
                ErrorMessage(HasSubstr(c.error)));
  }
  // Empty files, null entries and scalars of other kinds are fine.
  Put("bad.yaml", "docker:\n  reg.example:\n  num.example:\n    sigstore: 5\n");
  auto merged = loadAndMergeConfig(dir_);
  ASSERT_THAT(merged, IsOk());
  // The null entry is kept with empty URLs, not dropped; at() would throw if the key were absent.
  EXPECT_EQ(merged->Docker.at("reg.example").SigStore, "");
  // The scalar's source text is taken as it stands, so the number 5 arrives as "5".
  EXPECT_EQ(merged->Docker.at("num.example").SigStore, "5");
}

// A name of another implementation, whose path the grammar does not
// vouch for.
class OddName : public reference::NamedTagged {
 public:
  // The path a/../b cleans to b, and that difference is what configuredSignatureStorageBase
  // refuses.
  std::string Name() const override { return "reg.example/a/../b"; }
  std::string Tag() const override { return "t"; }
  // The error message quotes this form, so the tag shows up in the expected text although only the
  // path is checked.
  std::string String() const override { return Name() + ":t"; }
};

TEST_F(LookasideTest, RefusesUncleanReferencePaths) {
  // An entry that applies is needed here: without a URL the function returns none before it looks
  // at the path.
  Put("a.yaml", "default-docker:\n  sigstore: file:///sigs\n");
  EXPECT_THAT(configuredSignatureStorageBase(&sys_, OddName(), true),
              ErrorMessage("Unexpected path elements in Docker reference reg.example/a/../b:t for "
                           "signature storage"));
}

TEST(LookasideURLTest, SignatureLocations) {
  // The repository path is already included, as it is in a base made by
  // configuredSignatureStorageBase.
  auto base = URL::Parse("file:///var/sigs/library/busybox").value();
  // Indexes count from 0 and file names from 1, so 0 gives signature-1 and the 2 below gives
  // signature-3.
  auto url = signatureStorageURL(base, kDigest, 0);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Path(),
            "/var/sigs/library/busybox@sha256=" + std::string(64, 'e') + "/signature-1");
  EXPECT_EQ(signatureStorageURL(base, kDigest, 2)->String(),
            "file:///var/sigs/library/busybox@sha256=" + std::string(64, 'e') + "/signature-3");
  EXPECT_FALSE(signatureStorageURL(std::nullopt, kDigest, 0).has_value());
  EXPECT_EQ(registriesDirPath(nullptr), "/etc/containers/registries.d");
  // Without an explicit RegistriesDirPath the root is put in front of the default path.
  types::SystemContext root{.RootForImplicitAbsolutePaths = "/r"};
  EXPECT_EQ(registriesDirPath(&root), "/r/etc/containers/registries.d");
}

TEST(LookasideStorageTest, FileReadWriteDelete) {
  auto tmp = base::TempDir::Make().value();
  // Neither "sigs" nor anything below it exists yet, so the first read meets a missing path and
  // the first write has to create all the directories.
  URL base = URL::Parse("file://" + tmp.Join("sigs") + "/library/busybox").value();
  URL one = *signatureStorageURL(base, kDigest, 0);
  URL two = *signatureStorageURL(base, kDigest, 1);
  // Needed only as an argument; reads of "file:" URLs do not use it.
  HTTPClient client;
  auto missing = getOneSignature(base::Context::Background(), client, one);
  ASSERT_THAT(missing, IsOk());
  EXPECT_TRUE(missing->missing);

  ASSERT_THAT(putOneSignature(one, "first"), IsOk());
  // Writing again must neither fail on the existing file nor append to it, which the comparison
  // with "replaced" below confirms.
  ASSERT_THAT(putOneSignature(one, "replaced"), IsOk());
  auto got = getOneSignature(base::Context::Background(), client, one);
  ASSERT_THAT(got, IsOk());
  EXPECT_FALSE(got->missing);
  EXPECT_EQ(got->bytes, "replaced");
  struct stat st;
  ASSERT_EQ(::stat(one.Path().c_str(), &st), 0);
  // The umask can only be read by setting it, so it is zeroed and put back at once. The expected
  // mode follows from it: 0644 under a umask of 022, but 0600 under 077.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  ASSERT_EQ(::stat(base::PathDir(one.Path()).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // True means that there was nothing to remove: signature 2 was never written, while signature 1
  // was and so gives false.
  EXPECT_THAT(deleteOneSignature(two), testing_support::IsOkAndHolds(true));
  EXPECT_THAT(deleteOneSignature(one), testing_support::IsOkAndHolds(false));
  // The file is gone but its directory remains, and the mkdir that follows depends on that.
  EXPECT_TRUE(getOneSignature(base::Context::Background(), client, one)->missing);

  // A directory where the signature should be is an error, not "missing".
  ASSERT_EQ(::mkdir(one.Path().c_str(), 0755), 0);
  EXPECT_THAT(getOneSignature(base::Context::Background(), client, one),
              testing_support::ErrnoIs(EISDIR));
}

TEST(LookasideStorageTest, HTTPStoresAreReadOnly) {
  auto server =
      testing_support::ScriptedHTTPServer::Start([](const testing_support::HTTPServerRequest& r) {
        // The reply depends on the end of the path alone, so indexes 0, 1 and 2 meet a found
        // signature, a missing one and a server error.
        if (r.path.ends_with("/signature-1"))
          return testing_support::HTTPServerResponse{.body = "sig"};
        if (r.path.ends_with("/signature-2"))
          return testing_support::HTTPServerResponse{.status = 404};
        return testing_support::HTTPServerResponse{.status = 500};
      }).value();
  URL base = URL::Parse(server->URL("/sigs/library/busybox")).value();
  HTTPClient client;
  const base::Context& ctx = base::Context::Background();
  auto one = getOneSignature(ctx, client, *signatureStorageURL(base, kDigest, 0));
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->bytes, "sig");
  EXPECT_TRUE(getOneSignature(ctx, client, *signatureStorageURL(base, kDigest, 1))->missing);
  // Kept in a variable because the refusal messages further down quote the same URL.
  URL three = *signatureStorageURL(base, kDigest, 2);
  // The message is built with Redacted(), which for this URL gives the same text as String().
  EXPECT_THAT(getOneSignature(ctx, client, three),
              ErrorMessage("Error reading signature from " + three.String() + ": status 500"));
  // No registry API headers and no credentials go to the store.
  for (const auto& r : server->Requests()) {
    EXPECT_FALSE(r.HasHeader("Docker-Distribution-API-Version"));
    EXPECT_FALSE(r.HasHeader("Authorization"));
  }
  std::string refused = "Writing directly to a http sigstore " + three.String() +
                        " is not supported. Configure a sigstore-staging: location";
  EXPECT_THAT(putOneSignature(three, "x"), ErrorMessage(refused));
  EXPECT_THAT(deleteOneSignature(three), ErrorMessage(refused));
  // Still just the three reads: the refused write and delete are decided by the scheme, before
  // anything is sent.
  EXPECT_EQ(server->Requests().size(), 3u);

  // Nothing has to answer at this address, since an unknown scheme is turned down without a
  // connection.
  URL ftp = URL::Parse("ftp://x/y").value();
  EXPECT_THAT(getOneSignature(ctx, client, ftp),
              ErrorMessage("Unsupported scheme when reading signature from ftp://x/y"));
  EXPECT_THAT(putOneSignature(ftp, "x"),
              ErrorMessage("Unsupported scheme when writing signature to ftp://x/y"));
  EXPECT_THAT(deleteOneSignature(ftp),
              ErrorMessage("Unsupported scheme when deleting signature from ftp://x/y"));
}

}  // namespace
}  // namespace image::docker
