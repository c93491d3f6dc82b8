/*
 * Tests PushImage and PullImage end to end, moving images between a store and directories,
 * archives, an OCI layout and a local registry. Push tests seed a three-layer image, push it, and
 * judge the result with standard tools such as tar, gzip, sha256sum and curl, taking the stored
 * layers' diff IDs as the reference value. Load tests build small archives by hand and check what
 * ends up in the store, comparing a snapshot of its names before and after a pull that must fail.
 * Both share one fixture, whose TMPDIR is a subdirectory of its own, so that leftover staging
 * directories can be counted. One test copies a large layer and bounds peak memory.
 */
#include "libtesk/images/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/temp.h"
#include "image/copy/copy.h"
#include "image/manifest/manifest.h"
#include "image/transports/alltransports/alltransports.h"
#include "libtesk/common/common.h"
#include "libtesk/images/copy_ref.h"
#include "libtesk/images/test_util.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/pkg/ioutils/fswriters.h"
#include "testing/matchers.h"
#include "testing/registry.h"

namespace libtesk::images {
namespace {

namespace archive = storage::pkg::archive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;

// Runs a command line through /bin/sh and returns its standard output. A failed run is recorded
// and gives an empty string, so the caller's comparison fails as well.
std::string Sh(const std::string& command) {
  auto out = base::Run({.path = "/bin/sh", .args = {"sh", "-c", command}});
  EXPECT_TRUE(out.ok()) << command << ": " << (out.ok() ? "" : out.error().Message());
  return out.ok() ? out->out : "";
}

// Bare hex digits without "sha256:", the form used in blob file names and printed by sha256sum.
std::string Sha256Hex(std::string_view bytes) {
  return std::string(base::digest::FromBytes(bytes).Hex());
}

// A file that cannot be opened reads as empty, without an error of its own; ParseFile then reports
// it as JSON that does not parse.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ASSERT_OK needs a function returning void. On failure it leaves only this helper: the test is
// marked failed, but the caller goes on.
void WriteFile(const std::string& path, std::string_view bytes) {
  ASSERT_OK(storage::pkg::ioutils::AtomicWriteFile(path, bytes, 0644));
}

base::Json ParseFile(const std::string& path) {
  auto j = base::ParseJson(ReadFile(path));
  EXPECT_TRUE(j.ok()) << path;
  return j.ok() ? *j : base::Json();
}

// A store, a policy that accepts everything, TMPDIR of the test's own.
class CopyTest : public testutil::StoreTest {
 protected:
  // The transports are registered first because names such as "dir:" and "docker-archive:" resolve
  // only through that registry. The check after the base SetUp is needed because a skip or failure
  // there does not end this function.
  void SetUp() override {
    image::transports::alltransports::RegisterAllTransports();
    testutil::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto dir = base::TempDir::Make({}, "copy-test");
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
    // Staging gets a subdirectory of its own, apart from the outputs the tests write into dir_, so
    // a count taken in "tmp" sees only staging directories.
    ASSERT_EQ(::mkdir(dir_.Join("tmp").c_str(), 0700), 0);
    tmpdir_.emplace("TMPDIR", dir_.Join("tmp"));
    // Copying needs a signature policy, and this one accepts unsigned images from any source.
    // PushFailures points at a missing file instead to see the error.
    WriteFile(dir_.Join("policy.json"), R"({"default":[{"type":"insecureAcceptAnything"}]})");
    options_.Store = store();
    options_.SignaturePolicyPath = dir_.Join("policy.json");
    options_.ReportWriter = &report_;
    // Quiet does not silence the writer above on a push: PushToDirUncompressedAndGzip finds the
    // progress text in report_ with Quiet on.
    options_.Quiet = true;
  }

  // A stored image of three layers, stored gzip-compressed.
  storage::Image AddThreeLayers(bool oci) {
    // The name depends on the manifest type, so one store can hold an image of each kind and a
    // test can push either by name.
    testing_support::SeedImage seed{
        .names = {oci ? "localhost/oci:1" : "localhost/three:1"},
        .layers = {{{"base", "the base layer"}}, {{"middle", "in between"}}, {{"top", "on top"}}},
        .oci = oci,
        .gzip = true,
    };
    seed.config.Created = base::Time::Date(2020, 5, 6);
    seed.config.Architecture = "amd64";
    seed.config.OS = "linux";
    // Cleared because a test may call this twice; tars_ then describes the last image added, and
    // its indices stay 0 to 2 from base to top.
    tars_.clear();
    for (const auto& files : seed.layers) {
      tars_.push_back(storage::drivers::drivertest::MakeTar(
          {storage::drivers::drivertest::File(files[0].first, files[0].second)}));
    }
    auto img = s_->Add(seed);
    EXPECT_TRUE(img.ok()) << img.error().Message();
    // A failed add is recorded and gives an empty image, whose empty TopLayer makes StoredDiffIDs
    // return no IDs.
    return img.ok() ? *img : storage::Image{};
  }

  // Each layer's Diff stream, decompressed, through sha256sum: the diff IDs.
  std::vector<std::string> StoredDiffIDs(const storage::Image& img) {
    std::vector<std::string> ids;
    // Walks from the top layer down through Parent, putting each result at the front so that the
    // list comes out base first, like the layers of a manifest.
    for (std::string id = img.TopLayer; !id.empty();) {
      auto l = store()->Layer(id);
      EXPECT_TRUE(l.ok());
      if (!l.ok()) break;
      auto diff = store()->Diff("", l->ID, nullptr);
      EXPECT_TRUE(diff.ok());
      auto bytes = base::io::ReadAll(**diff);
      EXPECT_OK((*diff)->Close());
      // The same scratch file serves every layer; each round replaces it before hashing.
      const std::string file = dir_.Join("diff");
      WriteFile(file, *bytes);
      // With -f and -c together gzip passes input that is not compressed through unchanged, so
      // this works whether or not Diff returns the layer in its stored gzip form.
      ids.insert(ids.begin(), Sh("gzip -dcf < " + file + " | sha256sum").substr(0, 64));
      id = l->Parent;
    }
    return ids;
  }

  base::TempDir dir_;
  // Declared after dir_, so it is destroyed before the directory that TMPDIR points into.
  std::optional<testing_support::ScopedEnv> tmpdir_;
  // Holds a pointer to report_, which lives as long as the fixture. Tests that need other settings
  // for a single call copy this first.
  CopyOptions options_;
  base::io::StringWriter report_;
  // The plain tar of each layer of the last image added, base first.
  std::vector<std::string> tars_;
};

// The same image is pushed twice, and only the blobs may differ: the diff IDs in the configuration
// must be the same with and without compression.
TEST_F(CopyTest, PushToDirUncompressedAndGzip) {
  storage::Image img = AddThreeLayers(false);
  const std::vector<std::string> diff_ids = StoredDiffIDs(img);
  ASSERT_EQ(diff_ids.size(), 3u);
  // Checks the reference values themselves against tars built independently of the store, before
  // the pushed output is measured by them.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(diff_ids[i], Sha256Hex(tars_[i]));

  for (archive::Compression c : {archive::Uncompressed, archive::Gzip}) {
    SCOPED_TRACE(c);
    const std::string out = dir_.Join(c == archive::Gzip ? "gz" : "plain");
    options_.Compression = c;
    ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
    ASSERT_OK(PushImage("localhost/three:1", "dir:" + out, options_));
    base::Json manifest = ParseFile(out + "/manifest.json");
    // Stored as schema 2, pushed as schema 2.
    EXPECT_EQ(manifest["mediaType"], image::manifest::Schema2ManifestType);
    const base::Json& layers = manifest["layers"];
    ASSERT_EQ(layers.size(), 3u);
    // The directory holds each blob as its hex digest plus ".tar", the configuration included
    // although it is JSON. substr(7) drops the seven characters of "sha256:".
    base::Json config =
        ParseFile(out + "/" + manifest["config"]["digest"].get<std::string>().substr(7) + ".tar");
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const std::string hex = layers[i]["digest"].get<std::string>().substr(7);
      const std::string blob = out + "/" + hex + ".tar";
      // The file name must be the digest of the file's content, which shows that the blob arrived
      // whole.
      EXPECT_EQ(Sh("sha256sum < " + blob).substr(0, 64), hex);
      EXPECT_EQ(config["rootfs"]["diff_ids"][i], "sha256:" + diff_ids[i]);
      if (c == archive::Uncompressed) {
        // Without compression the blob is the tar, so its digest and the diff ID are the same;
        // with gzip only the decompressed stream matches.
        EXPECT_EQ(hex, diff_ids[i]);
        EXPECT_EQ(layers[i]["size"].get<int64_t>(), static_cast<int64_t>(tars_[i].size()));
        EXPECT_EQ(layers[i]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar");
        // Each layer holds one file, so the listing is one name and a newline, and it also shows
        // that the order is base to top.
        EXPECT_EQ(Sh("tar -tf " + blob), i == 0 ? "base\n" : i == 1 ? "middle\n" : "top\n");
      } else {
        EXPECT_EQ(Sh("gzip -dc < " + blob + " | sha256sum").substr(0, 64), diff_ids[i]);
        EXPECT_EQ(layers[i]["mediaType"], "application/vnd.docker.image.rootfs.diff.tar.gzip");
      }
    }
    EXPECT_THAT(report_.str(), HasSubstr("Writing manifest to image destination"));
    EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
  }
}

TEST_F(CopyTest, PushOCIToDockerArchiveOCILayoutAndOCIArchive) {
  storage::Image img = AddThreeLayers(true);
  const std::vector<std::string> diff_ids = StoredDiffIDs(img);
  // A docker-archive takes schema 2 only: the pipeline's fallback from OCI.
  const std::string tarball = dir_.Join("out.tar");
  // The source is given as the first 12 digits of the image ID, so this also covers finding an
  // image by a shortened ID.
  ASSERT_OK(PushImage(img.ID.substr(0, 12), "docker-archive:" + tarball + ":localhost/saved:2",
                      options_));
  const std::string x = dir_.Join("x");
  ASSERT_EQ(::mkdir(x.c_str(), 0700), 0);
  Sh("tar -xf " + tarball + " -C " + x);
  base::Json manifest = ParseFile(x + "/manifest.json");
  ASSERT_EQ(manifest.size(), 1u);
  EXPECT_EQ(manifest[0]["RepoTags"][0], "localhost/saved:2");
  ASSERT_EQ(manifest[0]["Layers"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // The archive's layers are hashed as they are, without gzip, so they must have been written
    // uncompressed for the result to equal the diff ID.
    EXPECT_EQ(Sh("sha256sum < " + x + "/" + manifest[0]["Layers"][i].get<std::string>())
                  .substr(0, 64),
              diff_ids[i]);
  }

  // An OCI layout directory.
  const std::string layout = dir_.Join("layout");
  ASSERT_OK(PushImage("localhost/oci:1", "oci:" + layout + ":latest", options_));
  // A layout is reached through index.json, which names the manifest by digest; the manifest is
  // then a file under blobs/sha256 with that hex name.
  base::Json layout_index = ParseFile(layout + "/index.json");
  ASSERT_EQ(layout_index["manifests"].size(), 1u);
  EXPECT_EQ(layout_index["manifests"][0]["mediaType"], image::manifest::OCIManifestType);
  const std::string layout_hex = layout_index["manifests"][0]["digest"].get<std::string>().substr(7);
  EXPECT_EQ(Sh("sha256sum < " + layout + "/blobs/sha256/" + layout_hex).substr(0, 64), layout_hex);

  const std::string oci = dir_.Join("out-oci.tar");
  ASSERT_OK(PushImage("localhost/oci:1", "oci-archive:" + oci + ":1", options_));
  const std::string y = dir_.Join("y");
  ASSERT_EQ(::mkdir(y.c_str(), 0700), 0);
  Sh("tar -xf " + oci + " -C " + y);
  base::Json index = ParseFile(y + "/index.json");
  ASSERT_EQ(index["manifests"].size(), 1u);
  // The text after the path's colon becomes the reference name annotation. LoadTest shows the
  // other side, where pulling an OCI archive needs that annotation.
  EXPECT_EQ(index["manifests"][0]["annotations"]["org.opencontainers.image.ref.name"], "1");
  const std::string m_hex = index["manifests"][0]["digest"].get<std::string>().substr(7);
  // Kept as text as well as parsed, because the next check is about the exact start of the bytes.
  const std::string m_text = ReadFile(y + "/blobs/sha256/" + m_hex);
  // Stored as OCI, pushed as OCI, with no top-level media type.
  EXPECT_EQ(index["manifests"][0]["mediaType"], image::manifest::OCIManifestType);
  EXPECT_THAT(m_text, StartsWith(R"({"schemaVersion":2,"config":)"));
  base::Json m = *base::ParseJson(m_text);
  ASSERT_EQ(m["layers"].size(), 3u);
  // The layout asks for compressed layers: the pipeline gzips them.
  const std::string top = y + "/blobs/sha256/" + m["layers"][2]["digest"].get<std::string>().substr(7);
  // Index 2 is the top layer. The -f makes the check hold for a plain blob too, so it tests the
  // content and not the compression.
  EXPECT_EQ(Sh("gzip -dcf < " + top + " | sha256sum").substr(0, 64), diff_ids[2]);
  EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
}

TEST_F(CopyTest, PushToARegistryKeepsTheManifestType) {
  // The registry keeps its data under the fixture's directory and is reached over plain HTTP.
  auto reg = testing_support::Registry::Start(dir_.Join("registry"), {});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  // Both images are in the store at once under different names, and each case pushes one of them
  // to a repository of its own.
  AddThreeLayers(false);
  AddThreeLayers(true);
  // Plain HTTP needs verification off.
  options_.DockerInsecureSkipTLSVerify = true;
  struct Case {
    std::string source, repo, type;
  } cases[] = {
      {"localhost/three:1", "three", std::string(image::manifest::Schema2ManifestType)},
      {"localhost/oci:1", "oci", std::string(image::manifest::OCIManifestType)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_OK(PushImage(c.source, "docker://" + (*reg)->host() + "/" + c.repo + ":1", options_));
    // "-D -" prints the response headers while the body goes to /dev/null. The Accept header names
    // only the expected type, and the Content-Type that comes back must be that same type.
    const std::string headers = Sh("curl -sS -D - -o /dev/null -H 'Accept: " + c.type + "' " +
                                   (*reg)->url() + "/v2/" + c.repo + "/manifests/1");
    EXPECT_THAT(headers, HasSubstr("Content-Type: " + c.type));
  }
  EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
}

// Walks through the failures roughly in the order a push can meet them: missing names, an unknown
// transport, the policy, the image lookup, and last the opening of the source.
TEST_F(CopyTest, PushFailures) {
  storage::Image img = AddThreeLayers(false);
  const std::string out = "dir:" + dir_.Join("out");
  auto r = PushImage("", out, options_);
  EXPECT_THAT(r, ErrorMessage(StartsWith("source and destination image names must be specified")));
  // The kind of failure is carried as an errno besides the message, so callers can test for EINVAL
  // without reading text.
  EXPECT_THAT(r, ErrnoIs(EINVAL));
  EXPECT_THAT(PushImage("localhost/three:1", "", options_),
              ErrorMessage(StartsWith("source and destination image names must be specified")));
  EXPECT_THAT(PushImage("localhost/three:1", "nope:x", options_),
              ErrorMessage(StartsWith("error getting destination imageReference for \"nope:x\"")));
  // A copy, so that the later cases still run with the working policy.
  CopyOptions no_policy = options_;
  no_policy.SignaturePolicyPath = dir_.Join("missing.json");
  EXPECT_THAT(PushImage("localhost/three:1", out, no_policy),
              ErrorMessage(StartsWith("Could not get default policy context for signature policy "
                                      "path " + base::Quote(no_policy.SignaturePolicyPath))));
  EXPECT_THAT(PushImage("localhost/none:1", out, options_),
              ErrorMessage(StartsWith(
                  "error locating image \"localhost/none:1\" for importing settings: ")));
  // Neither format can be written as a layer. The failure comes while the source is opened, after
  // staging may have begun, hence the check for leftovers in each round.
  for (archive::Compression c : {archive::Bzip2, archive::Xz}) {
    SCOPED_TRACE(c);
    CopyOptions o = options_;
    o.Compression = c;
    EXPECT_THAT(PushImage("localhost/three:1", out, o),
                ErrorMessage(StartsWith("Error copying image to the remote destination: ")));
    EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
  }

  // A stored schema-1 manifest cannot be rebuilt.
  const std::string schema1 =
      R"({"schemaVersion":1,"name":"localhost/three","tag":"1","architecture":"amd64",)"
      R"("fsLayers":[{"blobSum":"sha256:)" + std::string(64, 'a') + R"("}],)"
      R"("history":[{"v1Compatibility":"{\"id\":\")" + std::string(64, 'b') +
      R"(\",\"docker_version\":\"1.0\"}"}]})";
  // Overwrites the manifest of the image used above, so this has to stay the last case: from here
  // on the image cannot be pushed.
  ASSERT_OK(store()->SetImageBigData(img.ID, "manifest", schema1));
  r = PushImage("localhost/three:1", out, options_);
  EXPECT_THAT(r, ErrorMessage(StartsWith("Error copying image to the remote destination: "
                                         "Error initializing source ")));
  // The type attempted is read from the replaced manifest, and CopyRef, which writes only OCI and
  // schema 2, refuses it.
  EXPECT_THAT(r, ErrorMessage(HasSubstr(
                     "no supported manifest types (attempted to use "
                     "\"application/vnd.docker.distribution.manifest.v1+json\"")));
  EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
}

// Memory does not grow with the layer: a 256 MB layer (the benchmark
// pushes 1 GB; the suite spares the shared disk) stays far below 64 MB.
TEST_F(CopyTest, PushingALargeLayerToDirKeepsMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizers add shadow memory and hold back freed blocks, so the peak would not reflect the
  // copy itself.
  GTEST_SKIP() << "peak memory is measured only in builds without sanitizers";
#endif
  // 256 << 20 is 268435456 bytes, four times the memory limit checked below, so holding the whole
  // layer in memory would fail the test.
  constexpr int64_t kBytes = int64_t{256} << 20;
  auto layer = store()->CreateLayer("", "", {}, "", false);
  ASSERT_TRUE(layer.ok()) << layer.error().Message();
  auto mnt = store()->Mount(layer->ID, "");
  ASSERT_TRUE(mnt.ok()) << mnt.error().Message();
  {
    // The content is written in 256 chunks of 1 MiB, so that preparing the layer does not itself
    // need the memory under test.
    std::string chunk(1 << 20, '\0');
    // 7919 % 26 is 15, so the letters step by 15: a, p, e, and so on.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + (i * 7919) % 26);
    // The enclosing block closes the stream, and so flushes it, before the layer is unmounted.
    std::ofstream out(*mnt + "/big", std::ios::binary);
    for (int64_t n = 0; n < kBytes; n += static_cast<int64_t>(chunk.size())) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ASSERT_TRUE(out.good());
  }
  ASSERT_OK(store()->Unmount(layer->ID));
  // The layer belongs to no stored image, so the reference is filled in by hand with minimal
  // configurations. Compression keeps its default, Uncompressed, so the blob written is the plain
  // tar.
  CopyRef ref({
      .store = store(),
      .layerID = layer->ID,
      .oconfig = R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers"}})",
      .dconfig = R"({"architecture":"amd64","os":"linux"})",
      .preferredManifestType = std::string(image::manifest::OCIManifestType),
  });
  const std::string out = dir_.Join("big-out");
  ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
  auto dest = image::transports::alltransports::ParseImageName("dir:" + out);
  ASSERT_TRUE(dest.ok());
  auto pc = common::GetPolicyContext(options_.SignaturePolicyPath);
  ASSERT_TRUE(pc.ok());
  image::copy::Options o = common::GetCopyOptions(nullptr, options_.SignaturePolicyPath, nullptr,
                                                  nullptr, {});
  // The peak from here on alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Calls the copy directly, since PushImage would need a stored image to look up.
  ASSERT_OK(image::copy::Image(**pc, **dest, ref, &o));
  // Stays -1 if the status file has no peak entry, and the check for a value above zero then fails
  // rather than passing on a missing number.
  long peak_kb = -1;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // "VmHWM:" is six characters long, and stol skips the blanks after it and stops before the
      // unit. A line "VmHWM:   2048 kB" gives 2048.
      if (line.starts_with("VmHWM:")) peak_kb = std::stol(line.substr(6));
    }
  }
  (void)(*pc)->Destroy();
  RecordProperty("peak_resident_kb", std::to_string(peak_kb));
  EXPECT_GT(peak_kb, 0);
  // The status file counts in kB, so the limit is 65536.
  EXPECT_LT(peak_kb, 64 * 1024);
  base::Json manifest = ParseFile(out + "/manifest.json");
  ASSERT_EQ(manifest["layers"].size(), 1u);
  // Strictly larger than the content, because a tar adds a header and end blocks around the file.
  EXPECT_GT(manifest["layers"][0]["size"].get<int64_t>(), kBytes);
  EXPECT_THAT(testutil::StagingDirs(dir_.Join("tmp")), IsEmpty());
}

// A Docker tarball made with tar: one image of one layer per item.
class LoadTest : public CopyTest {
 protected:
  // The tarball's path; `tags` per item (an empty list: untagged).
  std::string DockerArchive(const std::string& name, std::vector<std::vector<std::string>> tags) {
    // Writes manifest.json, one layer and one configuration into a directory and packs them with
    // tar. All items share that layer and configuration and differ only in their tags.
    const std::string d = dir_.Join(name + ".d");
    EXPECT_EQ(::mkdir(d.c_str(), 0700), 0);
    // The archive's name goes into the file content, so archives with different names have
    // different layers and configurations, and therefore different image IDs in the store.
    layer_ = storage::drivers::drivertest::MakeTar(
        {storage::drivers::drivertest::File("hello", "hello from " + name)});
    WriteFile(d + "/layer.tar", layer_);
    config_ = R"({"architecture":"amd64","os":"linux","created":"2021-01-01T00:00:00Z",)"
              R"("config":{},"rootfs":{"type":"layers","diff_ids":["sha256:)" +
              Sha256Hex(layer_) + R"("]}})";
    // The configuration is named by its own digest, the same digest an untagged image is later
    // stored under.
    WriteFile(d + "/" + Sha256Hex(config_) + ".json", config_);
    std::string manifest = "[";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i) manifest += ",";
      manifest += R"({"Config":")" + Sha256Hex(config_) + R"(.json","RepoTags":[)";
      for (size_t j = 0; j < tags[i].size(); ++j) {
        // The comma goes before every tag but the first: two tags a and b give "a","b", and an
        // empty list leaves RepoTags as [].
        manifest += (j ? ",\"" : "\"") + tags[i][j] + "\"";
      }
      manifest += R"(],"Layers":["layer.tar"]})";
    }
    WriteFile(d + "/manifest.json", manifest + "]");
    const std::string tarball = dir_.Join(name + ".tar");
    Sh("tar -cf " + tarball + " -C " + d + " manifest.json layer.tar " + Sha256Hex(config_) +
       ".json");
    return tarball;
  }

  // A snapshot for comparing the store before and after a failed pull. Each image is shown as 12
  // digits of its ID, "=", and its first name, or "-" when it has none.
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    auto images = store()->Images();
    EXPECT_TRUE(images.ok());
    for (const auto& img : *images) {
      names.push_back(img.ID.substr(0, 12) + "=" +
                      (img.Names.empty() ? std::string("-") : img.Names[0]));
    }
    return names;
  }

  // The layer and configuration of the archive made last; each call to DockerArchive replaces
  // them.
  std::string layer_, config_;
};

TEST_F(LoadTest, DockerArchiveItems) {
  const std::string tagged = DockerArchive("tagged", {{"localhost/app:1", "localhost/app:2"}});
  ASSERT_OK(PullImage("docker-archive:" + tagged, false, options_));
  auto img = store()->Image("localhost/app:1");
  ASSERT_TRUE(img.ok()) << img.error().Message();
  // The item carries two tags, but only the first becomes a name of the stored image.
  EXPECT_THAT(img->Names, ElementsAre("localhost/app:1"));

  // Untagged: nameless, under the configuration's digest as its ID.
  const std::string untagged = DockerArchive("untagged", {{}});
  ASSERT_OK(PullImage("docker-archive:" + untagged, false, options_));
  // config_ now belongs to the untagged archive, since the call just above replaced it.
  auto by_id = store()->Image(Sha256Hex(config_));
  ASSERT_TRUE(by_id.ok()) << by_id.error().Message();
  EXPECT_THAT(by_id->Names, IsEmpty());

  // A destination name after the path is not part of the path.
  const std::string named = DockerArchive("named", {{"localhost/named:1"}});
  ASSERT_OK(PullImage("docker-archive:" + named + ":localhost/other:7", false, options_));
  // The image is stored under the tag inside the tarball and not under the name given after the
  // path.
  EXPECT_OK(store()->Image("localhost/named:1"));
}

TEST_F(LoadTest, TwoItemsStoreNothing) {
  const auto before = StoredNames();
  const std::string tagged = DockerArchive("two", {{"localhost/a:1"}, {"localhost/b:1"}});
  // The first item is tagged, so its name is known and the failure is reported as loading that
  // image.
  EXPECT_THAT(PullImage("docker-archive:" + tagged, false, options_),
              ErrorMessage("error loading image \"localhost/a:1\": Error initializing image from "
                           "source docker-archive:" + tagged +
                           ": Unexpected tar manifest.json: expected 1 item, got 2"));
  // The first item has no tag, so there is no name to report and the message is the bare count
  // error.
  const std::string untagged = DockerArchive("two-untagged", {{}, {"localhost/b:1"}});
  EXPECT_THAT(PullImage("docker-archive:" + untagged, false, options_),
              ErrorMessage("Unexpected tar manifest.json: expected 1 item, got 2"));
  EXPECT_EQ(StoredNames(), before);
  EXPECT_THAT(PullImage("docker-archive:" + dir_.Join("missing.tar"), false, options_),
              ErrorMessage(StartsWith("error retrieving manifest.json: ")));
}

TEST_F(LoadTest, OCIArchivesNeedTheirNameAnnotation) {
  const std::string layout = dir_.Join("layout");
  ASSERT_EQ(::mkdir(layout.c_str(), 0700), 0);
  Sh("mkdir -p " + layout + "/blobs/sha256");
  // The parts are built from the inside out, because each names the one before by digest: the
  // configuration holds the layer's digest, the manifest holds both of theirs, and the index holds
  // the manifest's.
  const std::string layer = storage::drivers::drivertest::MakeTar(
      {storage::drivers::drivertest::File("oci-file", "from an OCI archive")});
  const std::string config =
      R"({"architecture":"amd64","os":"linux","config":{},"rootfs":{"type":"layers",)"
      R"("diff_ids":["sha256:)" + Sha256Hex(layer) + R"("]}})";
  const std::string manifest =
      R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.oci.image.config.v1+json",)"
      R"("digest":"sha256:)" + Sha256Hex(config) + R"(","size":)" +
      std::to_string(config.size()) +
      R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:)" +
      Sha256Hex(layer) + R"(","size":)" + std::to_string(layer.size()) + "}]}";
  // Every blob sits under its own digest, the manifest included, which is how the index finds it.
  for (const std::string* blob : {&layer, &config, &manifest}) {
    WriteFile(layout + "/blobs/sha256/" + Sha256Hex(*blob), *blob);
  }
  WriteFile(layout + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  // The argument is spliced in right after the size field, so a non-empty one has to begin with
  // its own comma.
  auto index = [&](const std::string& annotations) {
    return R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
           R"("digest":"sha256:)" + Sha256Hex(manifest) + R"(","size":)" +
           std::to_string(manifest.size()) + annotations + "}]}";
  };
  // An empty error marks a case that must succeed, and only then is the stored name looked up. A
  // missing annotation and an empty one are refused with the same message.
  struct Case {
    std::string annotations, error, stored;
  } cases[] = {
      {"", "error, archive doesn't have a name annotation. Cannot store image with no name", ""},
      {R"(,"annotations":{"org.opencontainers.image.ref.name":""})",
       "error, archive doesn't have a name annotation. Cannot store image with no name", ""},
      {R"(,"annotations":{"org.opencontainers.image.ref.name":"localhost/oci-loaded:3"})", "",
       "localhost/oci-loaded:3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotations);
    WriteFile(layout + "/index.json", index(c.annotations));
    // Only index.json changes between cases, and each gets a tarball of its own.
    const std::string tarball = dir_.Join("oci-" + std::to_string(n++) + ".tar");
    Sh("tar -cf " + tarball + " -C " + layout + " oci-layout index.json blobs");
    // Taken afresh for each case, so a refused archive is compared with the store as it was just
    // before.
    const auto before = StoredNames();
    auto r = PullImage("oci-archive:" + tarball, false, options_);
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_OK(store()->Image(c.stored));
    } else {
      EXPECT_THAT(r, ErrorMessage(c.error));
      EXPECT_EQ(StoredNames(), before);
    }
  }
}

TEST_F(LoadTest, ReportsOnStandardOutputUnlessQuiet) {
  const std::string tarball = DockerArchive("quiet", {{"localhost/quiet:1"}});
  const std::string out = dir_.Join("stdout");
  // Runs one pull with standard output redirected to a file and returns what was written there.
  // The redirection works on the descriptor, so it catches output written through stdio as well as
  // directly.
  auto capture = [&](bool quiet) {
    CopyOptions o = options_;
    o.Quiet = quiet;
    // The report writer is not PullImage's to use.
    base::io::StringWriter ignored;
    o.ReportWriter = &ignored;
    // Empties the stdio buffer while the descriptor still leads to the old output; otherwise
    // earlier text would end up in the file.
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    // O_TRUNC starts each capture with an empty file, so the second call does not see the first
    // one's output.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    auto r = PullImage("docker-archive:" + tarball, true, o);
    // Buffered text has to reach the file before the old descriptor is put back, or it would go to
    // the real standard output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Checked only after standard output is restored, so that a failure message is shown and not
    // captured.
    EXPECT_OK(r);
    EXPECT_EQ(ignored.str(), "");
    return ReadFile(out);
  };
  EXPECT_EQ(capture(true), "");
  EXPECT_THAT(capture(false), HasSubstr("Writing manifest to image destination"));
}

TEST_F(LoadTest, NamesThatDoNotParse) {
  EXPECT_THAT(PullImage("Upper Case", false, options_),
              ErrorMessage(StartsWith("error parsing image name \"docker://Upper Case\": ")));
  // No x.tar is ever created in this test: the bad name must be refused while parsing, before the
  // tarball is opened.
  EXPECT_THAT(PullImage("docker-archive:" + dir_.Join("x.tar") + ":Bad Name", false, options_),
              ErrorMessage(StartsWith("error parsing image name ")));
}

}  // namespace
}  // namespace libtesk::images
