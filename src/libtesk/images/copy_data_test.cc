/*
 * Checks how an image-build record is filled from bytes, kept in step across its OCI and Docker
 * forms, encoded, saved and turned into a reference. The InitConfigTest cases put configuration or
 * manifest text straight into a record, run initConfig and read both forms back. ConversionTest
 * calls the OCI-to-Docker step alone, where no defaults have been filled in yet. The fixture cases
 * go through a store to import a seeded image, save the record and build a CopyRef. Expected
 * values are literals or exact JSON text, so a changed default, key order or digest rule shows up
 * here.
 */
#include "libtesk/images/copy_data.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "base/time_json.h"
#include "image/manifest/manifest.h"
#include "libtesk/images/copy_ref.h"
#include "libtesk/images/test_util.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

namespace docker = cmd::molvar::docker;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::Pair;
using ::testing::StartsWith;
using testing_support::ErrorMessage;

// Well formed as a digest, since 'd' is a hex digit and there are 64 of them, so the conversions
// accept it. ConversionTest sets "sha256:short" against it as the rejected case.
const std::string kDiffID = "sha256:" + std::string(64, 'd');

// The time is set by fixupConfig when it was missing: within this test's
// run, in UTC.
void ExpectNowish(const base::Time& t, const base::Time& before) {
  // Both bounds are written as "not less than", so a time equal to either end passes. A clock that
  // returns the same instant twice must not fail the test.
  EXPECT_FALSE(t < before) << base::ToJson(t).value_or("");
  EXPECT_FALSE(base::Time::Now() < t);
}

TEST(InitConfigTest, DockerConfigurationWithDockerVersion) {
  // The two command lists differ on purpose, "run" in "config" and the "#(nop) build" line in
  // "container_config", so the checks can tell which set of settings won. The fraction ".5" must
  // come back as 500000000 nanoseconds.
  const std::string config =
      R"({"created":"2019-01-02T03:04:05.5Z","docker_version":"18.09.1","author":"a",)"
      R"("architecture":"s390x","os":"linux",)"
      R"("config":{"User":"u","Env":["A=1"],"Cmd":["run"],"WorkingDir":"/w",)"
      R"("ExposedPorts":{"80/tcp":{}},"Labels":{"l":"v"},"StopSignal":"SIGINT"},)"
      R"("container_config":{"Cmd":["/bin/sh","-c","#(nop) build"]},)"
      R"("rootfs":{"type":"layers","diff_ids":[")" + kDiffID + R"("]},)"
      R"("history":[{"created":"2019-01-02T03:04:05Z","created_by":"build"}]})";
  // Only Config is set, so the store stays null and there is no manifest; initConfig has to manage
  // with the bytes alone.
  CopyData data{.Config = config};
  data.initConfig();
  // The image-level settings replace the container's; both name them.
  EXPECT_EQ(data.Docker.DockerVersion, "");
  ASSERT_TRUE(data.Docker.Config.has_value());
  EXPECT_EQ(*data.Docker.Config, data.Docker.ContainerConfig);
  EXPECT_EQ(data.Docker.ContainerConfig.Cmd, docker::StrSlice({"run"}));
  EXPECT_EQ(data.Docker.ContainerConfig.StopSignal, "SIGINT");
  EXPECT_EQ(data.Docker.Created, base::Time::Date(2019, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(data.Docker.Architecture, "s390x");
  // The OCI form is converted from it, without the stop signal.
  EXPECT_EQ(data.OCIv1.Created, base::Time::Date(2019, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(data.OCIv1.Author, "a");
  EXPECT_EQ(data.Architecture(), "s390x");
  EXPECT_EQ(data.OS(), "linux");
  EXPECT_EQ(data.WorkDir(), "/w");
  EXPECT_EQ(data.OCIv1.Config.User, "u");
  EXPECT_THAT(data.OCIv1.Config.Env, ElementsAre("A=1"));
  EXPECT_THAT(data.OCIv1.Config.Cmd, ElementsAre("run"));
  EXPECT_THAT(data.OCIv1.Config.ExposedPorts, ElementsAre(Pair("80/tcp", testing::_)));
  EXPECT_THAT(data.OCIv1.Config.Labels, ElementsAre(Pair("l", "v")));
  EXPECT_EQ(data.OCIv1.Config.StopSignal, "");
  EXPECT_EQ(data.OCIv1.RootFS.Type, "layers");
  // The diff ID list is optional in the OCI form, so the matcher asks both that it is present and
  // that it holds this one digest.
  EXPECT_THAT(data.OCIv1.RootFS.DiffIDs, Optional(ElementsAre(base::digest::Digest(kDiffID))));
  ASSERT_EQ(data.OCIv1.History.size(), 1u);
  EXPECT_EQ(data.OCIv1.History[0].CreatedBy, "build");
}

TEST(InitConfigTest, OCIConfigurationIsReadAsBothForms) {
  const std::string config =
      R"({"created":"2020-02-03T04:05:06Z","architecture":"amd64","os":"linux",)"
      R"("config":{"Cmd":["sh"],"StopSignal":"SIGQUIT"},)"
      R"("rootfs":{"type":"layers","diff_ids":[")" + kDiffID + R"("]}})";
  // The digest and size given for the configuration do not describe the bytes above. The decoding
  // expected below therefore cannot depend on them matching.
  const std::string manifest =
      R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
      R"("digest":")" + kDiffID + R"(","size":1},"layers":[],"annotations":{"k":"v"}})";
  CopyData data{.Config = config, .Manifest = manifest};
  data.initConfig();
  // The signal reaches both forms, although converting one form to the other drops it, as the
  // tests before and after this one show. It can only survive when each form is decoded from the
  // same bytes.
  EXPECT_EQ(data.OCIv1.Config.StopSignal, "SIGQUIT");
  EXPECT_EQ(data.Docker.ContainerConfig.StopSignal, "SIGQUIT");
  EXPECT_EQ(data.Docker.Config->StopSignal, "SIGQUIT");
  EXPECT_EQ(data.Docker.Created, base::Time::Date(2020, 2, 3, 4, 5, 6));
  ASSERT_TRUE(data.Docker.RootFS.has_value());
  EXPECT_THAT(data.Docker.RootFS->DiffIDs, ElementsAre(base::digest::Digest(kDiffID)));
  // No working directory: the default, in both.
  EXPECT_EQ(data.WorkDir(), "/");
  EXPECT_EQ(data.Docker.Config->WorkingDir, "/");
  EXPECT_EQ(data.Docker.ContainerConfig.WorkingDir, "/");
  EXPECT_THAT(data.ImageAnnotations, ElementsAre(Pair("k", "v")));
  // A copy, not the record's own map.
  auto copy = data.Annotations();
  copy["other"] = "x";
  EXPECT_EQ(data.ImageAnnotations.size(), 1u);
}

TEST(InitConfigTest, UndecodableConfigurationsGiveTheDefaults) {
  // Taken once before the loop, so it is a valid lower bound for the creation times of all three
  // records.
  const base::Time before = base::Time::Now();
  // Three different failures: text that is not JSON, a known key with a value of the wrong type,
  // and an array that is both cut off and not an object.
  for (const std::string config : {"not json", R"({"architecture":7})", R"([1,2])"}) {
    SCOPED_TRACE(config);
    CopyData data{.Config = config};
    data.initConfig();
    EXPECT_EQ(data.OS(), "linux");
    EXPECT_EQ(data.Architecture(), "amd64");
    EXPECT_EQ(data.WorkDir(), "/");
    EXPECT_EQ(data.Docker.OS, "linux");
    EXPECT_EQ(data.Docker.Architecture, "amd64");
    // Creation time is optional in the OCI form but a plain value in the Docker form, so only this
    // one needs a presence check before it is read.
    ASSERT_TRUE(data.OCIv1.Created.has_value());
    ExpectNowish(*data.OCIv1.Created, before);
    ExpectNowish(data.Docker.Created, before);
  }
  // A read that fails part-way keeps what it filled in before.
  CopyData partial{.Config = R"({"author":"kept","architecture":"mips","os":7})"};
  partial.initConfig();
  // Keys are read in the order of the text, so the author and "mips" are stored before the number
  // under "os" stops the reading. Only the system then falls back to its default, "linux".
  EXPECT_EQ(partial.OCIv1.Author, "kept");
  EXPECT_EQ(partial.Architecture(), "mips");
  EXPECT_EQ(partial.OS(), "linux");
  EXPECT_EQ(partial.Docker.Author, "kept");
}

// Makes the JSON text of one schema-1 history entry. `cmd` goes in unquoted, so it must already be
// JSON, either an array or "null". There is never a "docker_version", which is what the failing
// case further down relies on.
std::string V1Compat(const std::string& id, const std::string& created, const std::string& cmd,
                     bool throwaway = false) {
  std::string out = R"({"id":")" + id + R"(","created":")" + created +
                    R"(","container_config":{"Cmd":)" + cmd + "}";
  // Written only when true, so the entries without it also cover the missing key. It comes out as
  // EmptyLayer in the converted history.
  if (throwaway) out += R"(,"throwaway":true)";
  return out + "}";
}

TEST(InitConfigTest, SchemaOneHistoryComesOutOldestFirst) {
  // The top layer's entry first, as schema 1 lists them, with the image's
  // whole configuration.
  std::string top = R"({"id":"c","parent":"b","created":"2018-03-03T00:00:00Z",)"
                    R"("docker_version":"1.13","architecture":"arm","os":"linux",)"
                    R"("author":"me","config":{"Cmd":["top"]},)"
                    R"("container_config":{"Cmd":["/bin/sh","-c","#(nop) CMD [\"top\"]"]}})";
  docker::V2S1Manifest m;
  m.SchemaVersion = 1;
  m.History = std::vector<docker::V2S1History>{
      {top},
      {V1Compat("b", "2018-02-02T00:00:00Z", R"(["/bin/sh","-c","make"])", true)},
      {V1Compat("a", "2018-01-01T00:00:00Z", "null")},
  };
  // Config stays empty, which is what makes initConfig turn to the manifest. Encoding `m` first
  // also takes the test through the decoding of the manifest.
  CopyData data{.Manifest = *base::ToJson(m)};
  data.initConfig();
  EXPECT_EQ(data.Architecture(), "arm");
  ASSERT_EQ(data.OCIv1.History.size(), 3u);
  // The order is reversed: "a", listed last, becomes entry 0, "b" stays at 1 and "c", listed
  // first, becomes entry 2.
  EXPECT_EQ(data.OCIv1.History[0].Created, base::Time::Date(2018, 1, 1));
  // A null command gives an empty text, not "[]".
  EXPECT_EQ(data.OCIv1.History[0].CreatedBy, "");
  // The words of the command are joined by single spaces inside one pair of brackets, without
  // quoting them. In the entry for "c" the quotes around "top" belong to the word itself and are
  // kept.
  EXPECT_EQ(data.OCIv1.History[1].CreatedBy, "[/bin/sh -c make]");
  EXPECT_TRUE(data.OCIv1.History[1].EmptyLayer);
  EXPECT_EQ(data.OCIv1.History[2].CreatedBy, "[/bin/sh -c #(nop) CMD [\"top\"]]");
  EXPECT_EQ(data.OCIv1.History[2].Created, base::Time::Date(2018, 3, 3));
  EXPECT_EQ(data.OCIv1.RootFS.Type, "layers");
  // The list is present but empty, as the schema-1 entries above name no diff IDs.
  EXPECT_THAT(data.OCIv1.RootFS.DiffIDs, Optional(IsEmpty()));
  EXPECT_THAT(data.OCIv1.Config.Cmd, ElementsAre("top"));
  EXPECT_EQ(data.Docker.History.size(), 3u);
  EXPECT_EQ(data.Docker.DockerVersion, "");

  // Without history, or without "docker_version", only the defaults.
  EXPECT_THAT(makeDockerV2S1Image({}),
              ErrorMessage("error parsing image configuration from manifest"));
  // A copy, so that `m` keeps its own first entry. Replacing entry 0 is enough to cause the
  // failure, because that is the entry the configuration is taken from.
  docker::V2S1Manifest no_version = m;
  (*no_version.History)[0].V1Compatibility = V1Compat("c", "2018-03-03T00:00:00Z", "null");
  EXPECT_THAT(makeDockerV2S1Image(no_version),
              ErrorMessage("error parsing image configuration from history"));
  // An empty history list counts the same as none. initConfig returns nothing, so the failure
  // shows only as an empty history and default values.
  CopyData empty{.Manifest = R"({"schemaVersion":1,"history":[]})"};
  empty.initConfig();
  EXPECT_THAT(empty.OCIv1.History, IsEmpty());
  EXPECT_EQ(empty.Architecture(), "amd64");
}

TEST(ConversionTest, OCIToDockerChecksDiffIDs) {
  image::types::OCIImage o;
  o.RootFS = {.Type = "layers", .DiffIDs = std::vector<base::digest::Digest>{
                                    base::digest::Digest(kDiffID)}};
  o.Config.Volumes = {{"/data", {}}};
  o.Config.StopSignal = "SIGTERM";
  auto d = makeDockerV2S2Image(o);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // An unset OCI creation time becomes the zero time. The conversion fills in no current time;
  // that is left to fixupConfig.
  EXPECT_TRUE(d->Created.IsZero());
  EXPECT_EQ(d->ContainerConfig.StopSignal, "");
  ASSERT_TRUE(d->ContainerConfig.Volumes.has_value());
  EXPECT_EQ(d->ContainerConfig.Volumes->count("/data"), 1u);
  EXPECT_EQ(d->Config, d->ContainerConfig);
  o.RootFS.DiffIDs->push_back(base::digest::Digest("sha256:short"));
  // One malformed digest fails the whole conversion, even though the one before it is valid.
  EXPECT_FALSE(makeDockerV2S2Image(o).ok());
  // Any other root file-system type gives an empty one.
  o.RootFS.Type = "other";
  // The malformed digest is still in the list, so success here shows that diff IDs are not
  // examined for other types.
  auto other = makeDockerV2S2Image(o);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other->RootFS.has_value());
  EXPECT_EQ(other->RootFS->Type, "");
  EXPECT_THAT(other->RootFS->DiffIDs, IsEmpty());
}

TEST(CopyDataTest, SettersChangeBothForms) {
  CopyData data;
  // Needed before the setters: with no input it still leaves Docker.Config filled, and the checks
  // below read through it.
  data.initConfig();
  data.SetOS("freebsd");
  data.SetArchitecture("riscv64");
  data.SetWorkDir("/srv");
  EXPECT_EQ(data.Docker.OS, "freebsd");
  EXPECT_EQ(data.Docker.Architecture, "riscv64");
  EXPECT_EQ(data.Docker.Config->WorkingDir, "/srv");
  EXPECT_EQ(data.Docker.ContainerConfig.WorkingDir, "/srv");
  // The accessors read the OCI form.
  data.Docker.OS = "other";
  // The direct write to Docker.OS went round SetOS, so the OCI form still has the value given to
  // the setter.
  EXPECT_EQ(data.OS(), "freebsd");
  EXPECT_EQ(data.WorkDir(), "/srv");
}

TEST(CopyDataTest, JsonKeysAndBase64) {
  // initConfig is deliberately not run, so no defaults appear. The "docker" object below has no
  // "config" key, while "container_config" is written in full with its empty and null values.
  CopyData data{.Type = "molvar 0.0.1", .FromImageID = "abc"};
  data.OCIv1.Architecture = "amd64";
  data.OCIv1.OS = "linux";
  data.OCIv1.RootFS = {.Type = "layers", .DiffIDs = std::vector<base::digest::Digest>{}};
  data.Docker.Created = base::Time::Date(2021, 1, 1);
  EXPECT_EQ(base::ToJson(data).value_or(""),
            R"({"type":"molvar 0.0.1","image-id":"abc",)"
            R"("ociv1":{"architecture":"amd64","os":"linux","config":{},)"
            R"("rootfs":{"type":"layers","diff_ids":[]}},)"
            R"("docker":{"created":"2021-01-01T00:00:00Z","container_config":{"Hostname":"",)"
            R"("Domainname":"","User":"","AttachStdin":false,"AttachStdout":false,)"
            R"("AttachStderr":false,"Tty":false,"OpenStdin":false,"StdinOnce":false,)"
            R"("Env":null,"Cmd":null,"Image":"","Volumes":null,"WorkingDir":"",)"
            R"("Entrypoint":null,"OnBuild":null,"Labels":null}}})");
  data.FromImage = "localhost/app:1";
  // The length is passed because the text starts with a zero byte. The bytes 00 FF 7B split into
  // the six-bit values 0, 15, 61 and 59, which are "AP97" in Base64; the single byte "m" needs
  // padding and gives "bQ==".
  data.Config = std::string("\x00\xff{", 3);
  data.Manifest = "m";
  data.Container = "c";
  data.ContainerID = "cid";
  data.MountPoint = "/mnt";
  // Inserted as "z", "a" but expected as "a", "z", since the map is sorted by key.
  data.ImageAnnotations = {{"z", "1"}, {"a", "2"}};
  data.ImageCreatedBy = "me";
  EXPECT_THAT(base::ToJson(data).value_or(""),
              StartsWith(R"({"type":"molvar 0.0.1","image":"localhost/app:1","image-id":"abc",)"
                         R"("config":"AP97","manifest":"bQ==","container-name":"c",)"
                         R"("container-id":"cid","mountpoint":"/mnt",)"
                         R"("annotations":{"a":"2","z":"1"},"created-by":"me","ociv1":{)"));
}

class CopyDataStoreTest : public testutil::StoreTest {};

TEST_F(CopyDataStoreTest, ImportAndSave) {
  testing_support::SeedImage seed{.names = {"localhost/app:1"}};
  seed.config.Created = base::Time::Date(2021, 6, 7);
  seed.config.Architecture = "arm64";
  seed.config.OS = "linux";
  auto img = s_->Add(seed);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  auto data = ImportCopyDataFromImage(store(), nullptr, img->ID, "ctr", "");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->Type, "molvar 0.0.1");
  EXPECT_EQ(data->FromImage, "localhost/app:1");
  EXPECT_EQ(data->FromImageID, img->ID);
  EXPECT_EQ(data->Config, s_->last_config());
  EXPECT_EQ(data->Manifest, s_->last_manifest());
  EXPECT_EQ(data->Container, "ctr");
  EXPECT_EQ(data->Architecture(), "arm64");
  EXPECT_EQ(data->OCIv1.Created, base::Time::Date(2021, 6, 7));
  EXPECT_THAT(data->ImageAnnotations, IsEmpty());

  // Saved into a container's directory, mode 0600.
  auto ctr = store()->CreateContainer("", {"ctr"}, img->ID, "", "", nullptr);
  ASSERT_TRUE(ctr.ok()) << ctr.error().Message();
  // Save finds its directory through ContainerID, and the import above was given an empty one, so
  // it must be set first.
  data->ContainerID = ctr->ID;
  ASSERT_OK(data->Save());
  auto dir = store()->ContainerDirectory(ctr->ID);
  ASSERT_TRUE(dir.ok());
  const std::string file = *dir + "/molvar.json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file-type bits and keeps the permission, set-ID and sticky bits, so a
  // stray special bit would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The fallback "-" keeps a failed encoding from comparing equal to an empty file.
  EXPECT_EQ(text.str(), base::ToJson(*data).value_or("-"));
  EXPECT_THAT(text.str(), StartsWith(R"({"type":"molvar 0.0.1","image":"localhost/app:1",)"
                                     R"("image-id":")" + img->ID + R"(","config":")" +
                                     base::EncodeBase64(s_->last_config()) + R"(","manifest":")" +
                                     base::EncodeBase64(s_->last_manifest()) +
                                     R"(","container-name":"ctr","container-id":")" + ctr->ID +
                                     R"(","ociv1":{"created":"2021-06-07T00:00:00Z",)"));
  data->ContainerID = "no such container";
  EXPECT_FALSE(data->Save().ok());
}

TEST_F(CopyDataStoreTest, ImportWithoutAnImageAndErrors) {
  const base::Time before = base::Time::Now();
  auto data = ImportCopyDataFromImage(store(), nullptr, "", "", "");
  ASSERT_TRUE(data.ok()) << data.error().Message();
  EXPECT_EQ(data->Config, "");
  EXPECT_EQ(data->Manifest, "");
  EXPECT_EQ(data->FromImage, "");
  EXPECT_EQ(data->OS(), "linux");
  ExpectNowish(data->Docker.Created, before);
  const std::string json = base::ToJson(*data).value_or("");
  // The pattern includes the opening quote of a string value, because the "docker" object has a
  // "config" key of its own that holds an object.
  EXPECT_EQ(json.find(R"("config":")"), std::string::npos);
  EXPECT_EQ(json.find(R"("manifest")"), std::string::npos);

  // The message shows "@" in front of the given text: the import adds it to mark the name as an
  // ID.
  EXPECT_THAT(ImportCopyDataFromImage(store(), nullptr, "not an id", "", ""),
              ErrorMessage(StartsWith("no such image \"@not an id\": ")));
  // Sixty-four hex digits have the form of an ID, so this one gets past the parsing and fails only
  // when the image is opened.
  EXPECT_THAT(ImportCopyDataFromImage(store(), nullptr, std::string(64, 'e'), "", ""),
              ErrorMessage(StartsWith("error instantiating image: ")));
}

TEST_F(CopyDataStoreTest, MakeImageRef) {
  auto data = ImportCopyDataFromImage(store(), nullptr, "", "", "");
  ASSERT_TRUE(data.ok());
  data->ImageCreatedBy = "me";
  data->ImageAnnotations = {{"a", "b"}};
  auto ref = data->MakeImageRef("", storage::pkg::archive::Gzip,
                                {"localhost/app:1", "localhost/app:2"}, "top", {});
  ASSERT_TRUE(ref.ok()) << ref.error().Message();
  // The cast is unchecked and relies on MakeImageRef returning a CopyRef. `f` refers into that
  // object.
  const auto& f = static_cast<const CopyRef&>(**ref).fields();
  EXPECT_EQ(f.preferredManifestType, image::manifest::OCIManifestType);
  EXPECT_EQ(f.compression, storage::pkg::archive::Gzip);
  ASSERT_NE(f.name, nullptr);
  EXPECT_EQ(f.name->String(), "localhost/app:1");
  EXPECT_THAT(f.names, ElementsAre("localhost/app:1", "localhost/app:2"));
  EXPECT_EQ(f.layerID, "top");
  EXPECT_FALSE(f.addHistory);
  // Exporting makes the reference's source write real layer blobs instead of naming layers by
  // their store IDs.
  EXPECT_TRUE(f.exporting);
  EXPECT_EQ(f.createdBy, "me");
  EXPECT_THAT(f.annotations, ElementsAre(Pair("a", "b")));
  EXPECT_EQ(f.oconfig, base::ToJson(data->OCIv1).value_or(""));
  EXPECT_EQ(f.dconfig, base::ToJson(data->Docker).value_or(""));

  // Assigning to `ref` destroys the first CopyRef, so `f` must not be used from here on.
  ref = data->MakeImageRef(image::manifest::Schema2ManifestType, storage::pkg::archive::Uncompressed,
                           {"app:1"}, "top", base::Time::Date(2020, 1, 1));
  ASSERT_TRUE(ref.ok());
  const auto& g = static_cast<const CopyRef&>(**ref).fields();
  EXPECT_EQ(g.preferredManifestType, image::manifest::Schema2ManifestType);
  // "app:1" names no registry host and so is not canonical. No parsed name is kept, but the text
  // still appears in `names`.
  EXPECT_EQ(g.name, nullptr);
  EXPECT_THAT(g.names, ElementsAre("app:1"));
  EXPECT_EQ(g.created, base::Time::Date(2020, 1, 1));
}

}  // namespace
}  // namespace libtesk::images
