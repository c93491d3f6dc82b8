/*
 * Tests Source from the outside: a tarball is written into a temporary directory, a Source is made
 * over it, and manifests, blob bytes, sizes and error texts are compared. The helpers build layer
 * tars, configurations and manifests whose digests agree, since a layer is requested by the
 * SHA-256 of its uncompressed tar. Odd or inconsistent member lists are packed with the project's
 * own tar writer. Other archives come from GNU tar, gzip, xz and Python, which must be present
 * under /usr/bin.
 */
#include "image/docker/tarfile/src.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/matchers.h"

namespace image::docker::tarfile {
namespace {

namespace tar = storage::pkg::tar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrnoIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// A tar of one small file: a layer.
std::string LayerTar(const std::string& file, const std::string& content) {
  base::io::StringWriter out;
  tar::Writer w(out);
  tar::Header h{.name = file, .size = static_cast<int64_t>(content.size()), .mode = 0644};
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns a string.
  EXPECT_THAT(w.WriteHeader(h), IsOk());
  EXPECT_THAT(w.Write(content), IsOk());
  // Close writes the end-of-archive blocks, so it must come before Take or the layer and its
  // digest would lack them.
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

std::string ConfigJSON(const std::vector<std::string>& diff_ids) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("architecture", "amd64");
  w.Field("os", "linux");
  w.Key("rootfs");
  w.BeginObject();
  w.Field("type", "layers");
  // The position in this list matters: Source pairs entry i with entry i of the manifest's Layers.
  // Entries carry the "sha256:" prefix, as Sha256 returns them.
  w.Field("diff_ids", diff_ids);
  w.EndObject();
  w.EndObject();
  return w.Finish().value();
}

// Builds an array of exactly one item, the only count GetManifest accepts; the two-item case below
// spells out its JSON by hand.
std::string ManifestJSON(const std::string& config, const std::vector<std::string>& layers,
                         const std::vector<std::string>& tags = {"example.com/app:v1"}) {
  base::JsonWriter w;
  w.BeginArray();
  w.Value(ManifestItem{.Config = config, .RepoTags = tags, .Layers = layers});
  w.EndArray();
  return w.Finish().value();
}

std::string Sha256(std::string_view data) { return base::digest::FromBytes(data).String(); }

// One member of a tarball written with our own tar writer.
struct Entry {
  std::string name;
  std::string data;
  // With the default type, an Entry given as just a name and data is a regular file.
  char type = tar::kTypeReg;
  // The target of a symbolic or hard link; such entries leave data empty.
  std::string link;
};

// Writes the entries in the order given and does not check them, so a test can repeat a name, use
// a name such as "../x" or leave a member out.
std::string Tarball(const std::vector<Entry>& entries) {
  base::io::StringWriter out;
  tar::Writer w(out);
  for (const Entry& e : entries) {
    // Only a regular entry declares a size. Links and directories declare 0, so the writer expects
    // no content after their headers.
    tar::Header h{.typeflag = e.type,
                  .name = e.name,
                  .linkname = e.link,
                  .size = e.type == tar::kTypeReg ? static_cast<int64_t>(e.data.size()) : 0,
                  .mode = e.type == tar::kTypeDir ? 0755 : 0644};
    EXPECT_THAT(w.WriteHeader(h), IsOk());
    if (h.size > 0) {
      EXPECT_THAT(w.Write(e.data), IsOk());
    }
  }
  EXPECT_THAT(w.Close(), IsOk());
  return out.Take();
}

// Reads the stream to its end and closes it, so it works once per blob; b.size can still be
// compared afterwards. The read result is unwrapped directly, so a blob whose read should fail
// does not belong here.
std::string ReadAllOf(types::BlobStream& b) {
  std::string s = base::io::ReadAll(*b.stream).value();
  EXPECT_THAT(b.stream->Close(), IsOk());
  return s;
}

// Gives each test its own temporary directory, in which Write creates files and Run executes
// tools, so relative names mean the same to both.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base::TempDir::Make().value(); }

  // Returns the full path, ready for a Source. Loops write "t.tar" again for each case, which is
  // fine only because the previous case's Source is already gone: the file must not change under a
  // live one.
  std::string Write(const std::string& name, std::string_view data) {
    std::string path = dir_.Join(name);
    EXPECT_THAT(base::WriteFile(path, data), IsOk());
    return path;
  }

  // Runs a command in the temporary directory.
  void Run(std::vector<std::string> args) {
    // Copied first because args, whose first element is the program, is moved into the same call.
    std::string path = args[0];
    auto r = base::Run({.path = path, .args = std::move(args), .dir = dir_.path()});
    // A failed ASSERT leaves only this helper, not the calling test, which goes on and fails later
    // for want of the output file.
    ASSERT_THAT(r, IsOk());
  }

  base::TempDir dir_;
};

TEST_F(SourceTest, ReadsAnImageAsTheEngineSavesIt) {
  // The layout of `docker save`, packed by GNU tar: a directory per layer,
  // the configuration beside them, "manifest.json" and "repositories".
  std::string l1 = LayerTar("a.txt", "first layer");
  std::string l2 = LayerTar("b.txt", "second layer, a little longer");
  std::string config = ConfigJSON({Sha256(l1), Sha256(l2)});
  // Drops the seven characters of "sha256:", leaving the bare hex digest as the file name.
  std::string config_name = Sha256(config).substr(7) + ".json";
  ASSERT_EQ(::mkdir(dir_.Join("img").c_str(), 0755), 0);
  for (const auto& [d, layer] : {std::pair{"1111", &l1}, std::pair{"2222", &l2}}) {
    ASSERT_EQ(::mkdir(dir_.Join(std::string("img/") + d).c_str(), 0755), 0);
    Write(std::string("img/") + d + "/layer.tar", *layer);
    Write(std::string("img/") + d + "/VERSION", "1.0");
  }
  Write("img/" + config_name, config);
  Write("img/manifest.json",
        ManifestJSON(config_name, {"1111/layer.tar", "2222/layer.tar"}, {"example.com/app:v1"}));
  Write("img/repositories", R"({"example.com/app":{"v1":"2222"}})");
  // The layer directories are packed ahead of the configuration and manifest.json, so the first
  // lookup has to pass over layer content to reach its member.
  Run({"/usr/bin/tar", "-C", dir_.Join("img"), "-cf", dir_.Join("img.tar"), "1111", "2222",
       config_name, "manifest.json", "repositories"});

  Source src(dir_.Join("img.tar"));
  // Called before GetManifest, so it has to work on a Source that has loaded nothing yet.
  auto items = src.LoadTarManifest();
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_THAT((*items)[0].RepoTags, ElementsAre("example.com/app:v1"));

  auto m = src.GetManifest();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->mime_type, manifest::Schema2ManifestType);
  // Compared as exact bytes, which pins the key order and the absence of spaces as well as the
  // values. Sizes and digests are those of the layer tars, in configuration order.
  EXPECT_EQ(m->bytes,
            "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.docker.distribution.manifest."
            "v2+json\",\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+"
            "json\",\"size\":" +
                std::to_string(config.size()) + ",\"digest\":\"" + Sha256(config) +
                "\"},\"layers\":[{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar."
                "gzip\",\"size\":" +
                std::to_string(l1.size()) + ",\"digest\":\"" + Sha256(l1) +
                "\"},{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\","
                "\"size\":" +
                std::to_string(l2.size()) + ",\"digest\":\"" + Sha256(l2) + "\"}]}");

  auto c = src.GetBlob({.Digest = base::digest::Digest(Sha256(config))});
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->size, static_cast<int64_t>(config.size()));
  EXPECT_EQ(ReadAllOf(*c), config);
  // Every layer, in any order and more than once, reads the same.
  for (const std::string* l : {&l2, &l1, &l2}) {
    // The Size is deliberately wrong: the lookup goes by digest alone, and the returned size must
    // be the real one.
    auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(*l)), .Size = 12345});
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(b->size, static_cast<int64_t>(l->size()));
    EXPECT_EQ(ReadAllOf(*b), *l);
  }
  // Several streams may be open at once.
  auto a = src.GetBlob({.Digest = base::digest::Digest(Sha256(l1))}).value();
  // Both streams are open before either is read, and they are read in the opposite order, which
  // would mix up the contents if they shared a file position.
  auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(l2))}).value();
  EXPECT_EQ(ReadAllOf(b), l2);
  EXPECT_EQ(ReadAllOf(a), l1);

  // A well-formed digest that belongs to neither the configuration nor a layer.
  EXPECT_THAT(src.GetBlob({.Digest = base::digest::Digest("sha256:" + std::string(64, 'e'))}),
              ErrorMessage("Unknown blob sha256:" + std::string(64, 'e')));
  EXPECT_THAT(src.GetSignatures(base::Context::Background()),
              IsOkAndHolds(std::vector<std::string>{}));
}

TEST_F(SourceTest, LayerMembersThroughLinksAndCompression) {
  // GNU tar packs a symbolic link as a link member, and gzip and xz
  // members are made by the real tools.
  std::string plain = LayerTar("p.txt", "plain");
  // A long run of one letter shrinks a lot under gzip, so reporting the member's stored length by
  // mistake would show. The 5000 bytes pad to 5120, and with a 512-byte header and 1024 bytes of
  // end blocks the tar is 6656 bytes.
  std::string zipped = LayerTar("z.txt", std::string(5000, 'z'));
  std::string linked = LayerTar("l.txt", "reached through a link");
  std::string xz = LayerTar("x.txt", "xz");
  Write("plain.tar", plain);
  Write("zipped.tar", zipped);
  Write("linked.tar", linked);
  Write("x.tar", xz);
  // gzip replaces zipped.tar with zipped.tar.gz, and xz below does likewise with x.tar, so the
  // manifest and the tar command use the new names. The digests were taken from the strings in
  // memory and stay those of the uncompressed tars.
  Run({"/usr/bin/gzip", "-n", "zipped.tar"});
  Run({"/usr/bin/xz", "x.tar"});
  ASSERT_EQ(::mkdir(dir_.Join("sub").c_str(), 0755), 0);
  // The link is resolved from its own directory: "sub/../linked.tar" cleans to "linked.tar", which
  // is packed as a member of its own.
  ASSERT_EQ(::symlink("../linked.tar", dir_.Join("sub/layer.tar").c_str()), 0);
  ASSERT_EQ(::symlink("sub/layer.tar", dir_.Join("link-to-link").c_str()), 0);
  // The DiffIDs must be in the same order as the four layer names in the manifest below.
  std::string config = ConfigJSON({Sha256(plain), Sha256(zipped), Sha256(linked), Sha256(xz)});
  Write("config.json", config);
  Write("manifest.json",
        ManifestJSON("config.json", {"plain.tar", "zipped.tar.gz", "sub/layer.tar", "x.tar.xz"}));
  Run({"/usr/bin/tar", "-cf", "img.tar", "manifest.json", "config.json", "plain.tar",
       "zipped.tar.gz", "linked.tar", "sub", "x.tar.xz", "link-to-link"});

  Source src(dir_.Join("img.tar"));
  auto m = src.GetManifest();
  ASSERT_THAT(m, IsOk());
  // Each layer's size is the length of the stream GetBlob returns: the
  // gzip member's uncompressed length, the link target's length, and
  // unknown for the xz member, which cannot be decompressed.
  schema2Manifest parsed;
  ASSERT_THAT(base::FromJson(m->bytes, &parsed), IsOk());
  ASSERT_EQ(parsed.Layers.size(), 4u);
  EXPECT_EQ(parsed.Layers[0].Size, static_cast<int64_t>(plain.size()));
  EXPECT_EQ(parsed.Layers[1].Size, static_cast<int64_t>(zipped.size()));
  EXPECT_EQ(parsed.Layers[2].Size, static_cast<int64_t>(linked.size()));
  // GetManifest succeeds all the same; an unmeasurable layer does not fail the whole image.
  EXPECT_EQ(parsed.Layers[3].Size, -1);

  for (const std::string* l : {&plain, &zipped, &linked}) {
    auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(*l))});
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(b->size, static_cast<int64_t>(l->size()));
    EXPECT_EQ(ReadAllOf(*b), *l);
  }
  // The layer is known and its format is recognised, so the failure comes from starting the
  // decompressor and carries that prefix, not "Unknown blob".
  EXPECT_THAT(src.GetBlob({.Digest = base::digest::Digest(Sha256(xz))}),
              ErrorMessage("Decompressing blob " + Sha256(xz) +
                           " stream: Decompressing xz streams is not supported"));
}

TEST_F(SourceTest, MemberLookupEdgeCases) {
  std::string layer = LayerTar("f", "data");
  std::string config = ConfigJSON({Sha256(layer)});
  // Builds a tarball whose manifest names the single layer "d/layer.tar"; a case supplies only the
  // members that decide what that name leads to.
  auto layer_at = [&](const std::vector<Entry>& layer_entries) {
    std::vector<Entry> all = {{"manifest.json", ManifestJSON("c.json", {"d/layer.tar"})},
                              {"c.json", config}};
    all.insert(all.end(), layer_entries.begin(), layer_entries.end());
    return Write("t.tar", Tarball(all));
  };
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    // When set, even to an empty string, the blob must open and match; only nullopt selects the
    // error check.
    std::optional<std::string> want_content;  // else the error below
    std::string want_error;
  };
  // The link cases follow from joining the directory "d" with the target and cleaning the result:
  // "/real" gives "d/real", "l2" gives "d/l2", and "../../x" gives "../x". The last is refused
  // although a member of that name is packed, which shows that the path itself is the reason.
  const Case cases[] = {
      {"absolute link target joins the member's directory",
       {{"d/real", layer}, {"d/layer.tar", "", tar::kTypeSymlink, "/real"}},
       layer},
      {"a link to a link is not followed twice",
       {{"real", layer},
        {"d/l2", "", tar::kTypeSymlink, "../real"},
        {"d/layer.tar", "", tar::kTypeSymlink, "l2"}},
       std::nullopt,
       "Error reading tar archive component d/l2: not a regular file"},
      {"a link that climbs above the root is not found",
       {{"../x", layer}, {"d/layer.tar", "", tar::kTypeSymlink, "../../x"}},
       std::nullopt,
       "no such file or directory"},
      {"a link to a missing member is not found",
       {{"d/layer.tar", "", tar::kTypeSymlink, "gone"}},
       std::nullopt,
       "no such file or directory"},
      {"a directory is not a layer",
       {{"d/layer.tar", "", tar::kTypeDir}},
       std::nullopt,
       "Error reading tar archive component d/layer.tar: not a regular file"},
      {"the first of two members of one name wins",
       {{"d/layer.tar", layer}, {"d/layer.tar", "later"}},
       layer},
      // Its own, empty, content (which then fails a digest check).
      {"a hard link yields its own content",
       {{"real", layer}, {"d/layer.tar", "", tar::kTypeLink, "real"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = layer_at(c.entries);
    Source src(path);
    // The request is by the layer's digest in all cases, even where the member holds other bytes.
    // Source does not verify content, so the hard link opens and yields a blob of length 0.
    auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(layer))});
    if (c.want_content) {
      ASSERT_THAT(b, IsOk());
      EXPECT_EQ(b->size, static_cast<int64_t>(c.want_content->size()));
      EXPECT_EQ(ReadAllOf(*b), *c.want_content);
    } else {
      EXPECT_THAT(b, ErrorMessage(HasSubstr(c.want_error)));
    }
    // The manifest is made whether or not the layer can be read.
    EXPECT_THAT(src.GetManifest(), IsOk());
  }

  // A missing member is the file system's not-found error.
  Source missing(Write("m.tar", Tarball({{"c.json", config}})));
  // The added message prefix must not hide the errno, since callers may test for it.
  EXPECT_THAT(missing.LoadTarManifest(), ErrnoIs(ENOENT));
  EXPECT_THAT(missing.LoadTarManifest(),
              ErrorMessage("Error loading tar component manifest.json: no such file or directory"));
  // Making a Source over an absent file succeeds; the error appears at the first read.
  Source nofile(dir_.Join("absent.tar"));
  EXPECT_THAT(nofile.GetManifest(), ErrnoIs(ENOENT));
}

TEST_F(SourceTest, InconsistentTarballs) {
  std::string l1 = LayerTar("1", "one");
  std::string l2 = LayerTar("2", "two");
  std::string both = ConfigJSON({Sha256(l1), Sha256(l2)});
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  };
  // Each case passes the checks that come before the one it aims at. For example, the shared
  // member case lists two layers for two DiffIDs, so the count agrees and only the repeated path
  // can fail. Expected texts ending in ": " leave out the decoder's own message, which follows.
  const std::vector<Case> cases = {
      {"two items",
       {{"manifest.json", "[{\"Config\":\"c\",\"Layers\":[]},{\"Config\":\"c\",\"Layers\":[]}]"},
        {"c", ConfigJSON({})}},
       "Unexpected tar manifest.json: expected 1 item, got 2"},
      {"manifest not JSON",
       {{"manifest.json", "{not json"}},
       "Error decoding tar manifest.json: "},
      {"missing configuration",
       {{"manifest.json", ManifestJSON("c", {})}},
       "Error loading tar component c: no such file or directory"},
      {"configuration not JSON",
       {{"manifest.json", ManifestJSON("c", {})}, {"c", "]"}},
       "Error decoding tar config c: "},
      {"layer count",
       {{"manifest.json", ManifestJSON("c", {"1"})}, {"c", both}, {"1", l1}},
       "Inconsistent layer count: 1 in manifest, 2 in config"},
      {"one member for two DiffIDs",
       {{"manifest.json", ManifestJSON("c", {"1", "1"})}, {"c", both}, {"1", l1}},
       "Layer tarfile 1 used for two different DiffID values"},
      {"missing layer",
       {{"manifest.json", ManifestJSON("c", {"1", "2"})}, {"c", both}, {"1", l1}},
       "Some layer tarfiles are missing in the tarball"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(Write("t.tar", Tarball(c.entries)));
    EXPECT_THAT(src.GetManifest(), ErrorMessage(HasSubstr(c.want)));
    // The load failed just above and nothing was cached, so GetBlob runs it again and must report
    // the same cause instead of "Unknown blob".
    EXPECT_THAT(src.GetBlob({.Digest = base::digest::Digest(Sha256(l1))}),
                ErrorMessage(HasSubstr(c.want)));
  }

  // LoadTarManifest takes every item, uncounted.
  Source two(Write("two.tar", Tarball(cases[0].entries)));
  auto items = two.LoadTarManifest();
  ASSERT_THAT(items, IsOk());
  EXPECT_EQ(items->size(), 2u);

  // One DiffID listed twice reads its first member for both positions and
  // appears twice in the manifest.
  std::string twice = ConfigJSON({Sha256(l1), Sha256(l1)});
  Source dup(Write("dup.tar", Tarball({{"manifest.json", ManifestJSON("c", {"1", "other"})},
                                       {"c", twice},
                                       {"1", l1}})));
  auto m = dup.GetManifest();
  // The load succeeds although no member is called "other": a path paired with a DiffID already
  // seen is skipped before the check for missing members.
  ASSERT_THAT(m, IsOk());
  schema2Manifest parsed;
  ASSERT_THAT(base::FromJson(m->bytes, &parsed), IsOk());
  ASSERT_EQ(parsed.Layers.size(), 2u);
  EXPECT_EQ(parsed.Layers[0].Digest, parsed.Layers[1].Digest);
  auto b = dup.GetBlob({.Digest = base::digest::Digest(Sha256(l1))});
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(ReadAllOf(*b), l1);

  // A configuration without "rootfs" and no layers is an image without
  // layers: "layers" is [] in the manifest.
  Source empty(Write("e.tar", Tarball({{"manifest.json", ManifestJSON("c", {})}, {"c", "{}"}})));
  auto em = empty.GetManifest();
  // Zero layers against zero DiffIDs passes the count check, so the load goes through.
  ASSERT_THAT(em, IsOk());
  EXPECT_THAT(em->bytes, HasSubstr("\"layers\":[]"));
}

TEST_F(SourceTest, TruncatedTarballs) {
  std::string l1 = LayerTar("1", std::string(3000, '1'));
  std::string config = ConfigJSON({Sha256(l1)});
  std::string whole =
      Tarball({{"manifest.json", ManifestJSON("c", {"1"})}, {"c", config}, {"1", l1}});
  // Cut inside the layer's content: the scan passes over it with a seek and
  // notices; reading it fails too.
  size_t layer_data = whole.size() - 1024 - ((l1.size() + 511) / 512) * 512;
  // Keeps the layer's header and 100 bytes of its content.
  Source cut(Write("cut.tar", whole.substr(0, layer_data + 100)));
  EXPECT_THAT(cut.GetManifest(), testing_support::ErrorIs(base::io::ErrUnexpectedEOF));
  // Without its end-of-archive blocks and last block the layer member
  // still has all of its data, padded, so the tarball reads.
  Source no_end(Write("no_end.tar", whole.substr(0, whole.size() - 1024)));
  // The file now ends exactly where the next header would start, and the scan takes that as the
  // end of the archive.
  EXPECT_THAT(no_end.GetManifest(), IsOk());
  // "manifest.json" comes first: it reads even when the rest is cut off.
  Source front(Write("front.tar", whole.substr(0, 1024 + 200)));
  // The first 1024 bytes are the header of manifest.json and its one block of content; the other
  // 200 are a piece of the next header. The lookup stops at the member it wants and never reaches
  // that piece.
  EXPECT_THAT(front.LoadTarManifest(), IsOk());
}

TEST_F(SourceTest, SparseLayerMembers) {
  // GNU tar stores a file with holes as a sparse member; the layer is the
  // whole file, holes as zeros.
  std::string layer(3 << 20, '\0');
  // The expected content is 3145728 bytes of zeros except for five bytes at the front and three at
  // the end.
  layer.replace(0, 5, "start");
  layer.replace(layer.size() - 3, 3, "end");
  std::string path = Write("layer.bin", layer.substr(0, 5));
  {
    // Writing three bytes at offset 3145725 extends the five-byte file and leaves a hole between
    // them. The inner scope ends the descriptor's life before tar reads the file.
    base::Fd f = base::Open(path, O_WRONLY).value();
    ASSERT_EQ(::pwrite(f.get(), "end", 3, static_cast<off_t>(layer.size() - 3)), 3);
  }
  Write("config.json", ConfigJSON({Sha256(layer)}));
  Write("manifest.json", ManifestJSON("config.json", {"layer.bin"}));
  // The two formats keep the map of data regions in different places: 1.0 puts it in front of the
  // member's stored data, 0.1 in the extended header.
  for (std::string version : {"1.0", "0.1"}) {
    SCOPED_TRACE(version);
    std::string out = "sparse-" + version + ".tar";
    // config.json is packed after the sparse member, so finding it requires skipping the stored
    // length and not the 3 MiB the header reports as the real size.
    Run({"/usr/bin/tar", "--sparse", "--sparse-version=" + version, "--format=pax", "-cf", out,
         "manifest.json", "layer.bin", "config.json"});
    struct stat st;
    ASSERT_EQ(::stat(dir_.Join(out).c_str(), &st), 0);
    // The file is 3 MiB with its holes, so an archive under 1 MiB proves that they were left out.
    // Without this check the test could pass on an ordinary member.
    ASSERT_LT(st.st_size, 1 << 20) << "the member was not stored sparse";
    Source src(dir_.Join(out));
    auto m = src.GetManifest();
    ASSERT_THAT(m, IsOk());
    // The trailing comma stops a longer number that merely begins with these digits from matching.
    EXPECT_THAT(m->bytes, HasSubstr("\"size\":" + std::to_string(layer.size()) + ","));
    auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(layer))});
    ASSERT_THAT(b, IsOk());
    EXPECT_EQ(b->size, static_cast<int64_t>(layer.size()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 3 MiB strings.
    EXPECT_TRUE(ReadAllOf(*b) == layer);
  }
}

TEST_F(SourceTest, PythonTarfileMembers) {
  // Python's tarfile in PAX form: names longer than a header holds, and a
  // symbolic link with a long target.
  std::string layer = LayerTar("f", "python");
  std::string config = ConfigJSON({Sha256(layer)});
  // At 120 characters the directory alone exceeds the 100-byte name field of a tar header, so the
  // full names and the link target have to come from PAX records.
  std::string long_dir(120, 'd');
  Write("layer.bin", layer);
  Write("config.json", config);
  // These are the names inside the archive, set by arcname in the script, not those of the files
  // on disk.
  Write("manifest.json", ManifestJSON(long_dir + "/config.json", {"links/" + long_dir + "-layer"}));
  // The link is added as a bare TarInfo, so no such link has to exist on disk. Its target, joined
  // to "links", cleans to the long directory followed by "/layer.tar", the name under which
  // layer.bin is packed.
  std::string script =
      "import sys, tarfile\n"
      "d = '" + long_dir + "'\n"
      "with tarfile.open('py.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
      "    t.add('manifest.json')\n"
      "    t.add('config.json', arcname=d + '/config.json')\n"
      "    t.add('layer.bin', arcname=d + '/layer.tar')\n"
      "    i = tarfile.TarInfo('links/' + d + '-layer')\n"
      "    i.type = tarfile.SYMTYPE\n"
      "    i.linkname = '../' + d + '/layer.tar'\n"
      "    t.addfile(i)\n";
  Write("make.py", script);
  Run({"/usr/bin/python3", "make.py"});
  Source src(dir_.Join("py.tar"));
  // GetBlob is the first call on this Source, so it has to load the manifest and configuration by
  // itself.
  auto b = src.GetBlob({.Digest = base::digest::Digest(Sha256(layer))});
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(b->size, static_cast<int64_t>(layer.size()));
  EXPECT_EQ(ReadAllOf(*b), layer);
}

}  // namespace
}  // namespace image::docker::tarfile
