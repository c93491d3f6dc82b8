/*
 * Tests the tarball writer by what ends up in its output. Most tests put small blobs into a
 * Destination over a string and look at the bytes or at the returned record; others write a file
 * and let the system's tar, Python's tarfile or this library's own Source read it. The helpers at
 * the top build the inputs: Info pairs data with its digest, Schema2 describes the same data as a
 * manifest, and ReadMembers takes an archive apart again. Since digests serve as member names, the
 * same strings supply both the input and the expected names.
 */
#include "image/docker/tarfile/dest.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/docker/reference/reference.h"
#include "image/docker/tarfile/src.h"
#include "image/manifest/manifest.h"
#include "storage/pkg/tar/tar.h"
#include "testing/matchers.h"

namespace image::docker::tarfile {
namespace {

namespace tar = storage::pkg::tar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Normalizing fills in the default registry and path, so "busybox:1.36" gives the tag
// "docker.io/library/busybox:1.36". The text must carry a tag, because the callers dereference the
// result at once.
reference::NamedTaggedPtr Tagged(std::string_view text) {
  return reference::AsNamedTagged(reference::ParseNormalizedNamed(text).value());
}

struct Member {
  tar::Header h;
  std::string data;
};

std::vector<Member> ReadMembers(std::string_view tarball) {
  base::io::StringReader in(tarball);
  tar::Reader r(in);
  std::vector<Member> out;
  for (;;) {
    auto h = r.Next();
    EXPECT_THAT(h, IsOk());
    // A header without a value is the end of the archive. An error also ends the loop, after the
    // check above has recorded it, so the caller then sees the members read so far.
    if (!h.ok() || !h->has_value()) return out;
    // The tar reader ends at the current member's content, so ReadAll gets this member's data and
    // not the rest of the archive.
    out.push_back({**h, base::io::ReadAll(r).value()});
  }
}

auto Presence(bool present, int64_t size) {
  return ::testing::AllOf(::testing::Field(&types::BlobPresence::present, present),
                          ::testing::Field(&types::BlobPresence::size, size));
}

// The default -2 stands for "use the length of data". It cannot be -1, which PutBlob takes as an
// unknown size and which tests pass on purpose.
types::BlobInfo Info(std::string_view data, int64_t size = -2) {
  return {.Digest = base::digest::FromBytes(data),
          .Size = size == -2 ? static_cast<int64_t>(data.size()) : size};
}

// An empty media_type leaves the field out altogether. The text has no spaces and a fixed field
// order, which matters where a test compares it byte for byte with a manifest read back.
std::string Schema2(const std::string& config, const std::vector<std::string>& layers,
                    std::string_view media_type = manifest::Schema2ManifestType) {
  std::string m = "{\"schemaVersion\":2,";
  if (!media_type.empty()) m += "\"mediaType\":\"" + std::string(media_type) + "\",";
  m += "\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\","
       "\"size\":" + std::to_string(config.size()) + ",\"digest\":\"" +
       base::digest::FromBytes(config).String() + "\"},\"layers\":[";
  for (size_t i = 0; i < layers.size(); ++i) {
    if (i > 0) m += ",";
    m += "{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\",\"size\":" +
         std::to_string(layers[i].size()) + ",\"digest\":\"" +
         base::digest::FromBytes(layers[i]).String() + "\"}";
  }
  return m + "]}";
}

// A stream that counts what was taken from it.
class CountingReader final : public base::io::Reader {
 public:
  explicit CountingReader(std::string data) : data_(std::move(data)), r_(data_) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(r_.Read(buf));
    read_ += n;
    return n;
  }
  size_t read() const { return read_; }

 private:
  // Must stay declared before r_, which is constructed from it; members are initialized in the
  // order of their declaration.
  std::string data_;
  base::io::StringReader r_;
  size_t read_ = 0;
};

TEST(DestinationTest, WritesBlobsThenTheManifest) {
  const std::string config = R"({"rootfs":{"type":"layers","diff_ids":[]}})";
  const std::string l1 = std::string(1000, 'a');
  const std::string l2 = "second layer";
  base::io::StringWriter out;
  // Destination builds its tag string in the constructor, so the result of Tagged need not outlive
  // this statement.
  Destination dest(out, *Tagged("busybox:1.36"));
  EXPECT_THAT(dest.SupportedManifestMIMETypes(), ElementsAre(manifest::Schema2ManifestType));
  EXPECT_FALSE(dest.ShouldCompressLayers());
  EXPECT_FALSE(dest.AcceptsForeignLayerURLs());
  EXPECT_FALSE(dest.MustMatchRuntimeOS());
  for (const std::string* b : {&config, &l1, &l2}) {
    // The temporary reader lives to the end of the full expression, which covers the whole PutBlob
    // call.
    auto stored = dest.PutBlob(*std::make_unique<base::io::StringReader>(*b), Info(*b));
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(*stored, (types::BlobInfo{.Digest = base::digest::FromBytes(*b),
                                        .Size = static_cast<int64_t>(b->size())}));
  }
  EXPECT_THAT(dest.HasBlob(Info(l1)), IsOkAndHolds(Presence(true, 1000)));
  EXPECT_THAT(dest.HasBlob(Info("other")), IsOkAndHolds(Presence(false, -1)));
  EXPECT_THAT(dest.ReapplyBlob(Info(l2)), IsOkAndHolds(Info(l2)));
  ASSERT_THAT(dest.PutManifest(Schema2(config, {l1, l2})), IsOk());
  ASSERT_THAT(dest.PutSignatures({}), IsOk());
  ASSERT_THAT(dest.Commit(), IsOk());

  std::vector<Member> members = ReadMembers(out.str());
  // The config, two layers and manifest.json.
  ASSERT_EQ(members.size(), 4u);
  std::vector<std::string> names;
  for (const Member& m : members) {
    names.push_back(m.h.name);
    SCOPED_TRACE(m.h.name);
    EXPECT_EQ(m.h.typeflag, tar::kTypeReg);
    // The mode keeps its file type bits, 0100000 for a regular file, in front of the permissions
    // 0444.
    EXPECT_EQ(m.h.mode, 0100444);
    EXPECT_EQ(m.h.uid, 0);
    EXPECT_EQ(m.h.gid, 0);
    EXPECT_EQ(m.h.uname, "");
    EXPECT_EQ(m.h.gname, "");
    EXPECT_EQ(m.h.mod_time, (tar::Time{0, 0}));
    EXPECT_EQ(m.h.size, static_cast<int64_t>(m.data.size()));
    EXPECT_EQ(m.h.format, tar::Format::kUSTAR);
  }
  // Members stand in the order of the calls, so the config, put first here, comes before the
  // layers.
  EXPECT_THAT(names, ElementsAre(base::digest::FromBytes(config).String(),
                                 base::digest::FromBytes(l1).String(),
                                 base::digest::FromBytes(l2).String(), "manifest.json"));
  EXPECT_EQ(members[1].data, l1);
  EXPECT_EQ(members[3].data, "[{\"Config\":\"" + base::digest::FromBytes(config).String() +
                                 "\",\"RepoTags\":[\"docker.io/library/busybox:1.36\"],"
                                 "\"Layers\":[\"" +
                                 base::digest::FromBytes(l1).String() + "\",\"" +
                                 base::digest::FromBytes(l2).String() + "\"]}]");
  // The archive ends with its two zero blocks.
  EXPECT_EQ(out.str().size() % 512, 0u);
  EXPECT_EQ(out.str().substr(out.str().size() - 1024), std::string(1024, '\0'));
}

TEST(DestinationTest, PeersReadWhatItWrites) {
  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("out.tar");
  base::Fd file = base::Open(path, O_WRONLY | O_CREAT, 0644).value();
  base::io::FdWriter w(file.get());
  Destination dest(w, *Tagged("example.com:5000/team/app:v2"));
  const std::string config = R"({"rootfs":{"type":"layers","diff_ids":[]}})";
  // A SHA-512 digest text is longer than a name field and has no "/" to
  // split at, so it goes into an extended record.
  const std::string blob = "blob";
  base::digest::Digest long_name = base::digest::FromBytes(blob, base::digest::Algorithm::kSHA512);
  // The returned digest is expected in SHA-512 as well: a valid digest from the caller decides the
  // algorithm used to compute it.
  ASSERT_THAT(dest.PutBlob(*std::make_unique<base::io::StringReader>(blob),
                           {.Digest = long_name, .Size = 4}),
              IsOkAndHolds(types::BlobInfo{.Digest = long_name, .Size = 4}));
  ASSERT_THAT(dest.PutBlob(*std::make_unique<base::io::StringReader>(config), Info(config)), IsOk());
  ASSERT_THAT(dest.PutManifest(Schema2(config, {})), IsOk());
  ASSERT_THAT(dest.Commit(), IsOk());
  // The file is complete and closed before other programs open it by its path.
  ASSERT_THAT(file.Close(), IsOk());

  auto listing = base::Run({.path = "/usr/bin/tar", .args = {"tar", "-tvf", path}});
  ASSERT_THAT(listing, IsOk());
  // Size 4 is the length of "blob", and the date is modification time 0. The full name shows that
  // tar took it from the extended record.
  EXPECT_THAT(listing->out, HasSubstr("-r--r--r-- 0/0               4 1970-01-01 00:00 " +
                                      long_name.String() + "\n"));
  EXPECT_THAT(listing->out, HasSubstr(" manifest.json\n"));
  auto manifest = base::Run({.path = "/usr/bin/tar", .args = {"tar", "-xOf", path, "manifest.json"}});
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(manifest->out, "[{\"Config\":\"" + base::digest::FromBytes(config).String() +
                               "\",\"RepoTags\":[\"example.com:5000/team/app:v2\"],\"Layers\":[]}]");
  auto py = base::Run(
      {.path = "/usr/bin/python3",
       .args = {"python3", "-c",
                "import sys, tarfile\n"
                "t = tarfile.open(sys.argv[1])\n"
                "print(' '.join('%o:%d:%d' % (m.mode, m.mtime, len(m.name)) for m in t))\n",
                path}});
  ASSERT_THAT(py, IsOk());
  // The name lengths are 7 + 128 for "sha512:" and its hex digits, 7 + 64 for "sha256:" and its
  // digits, and 13 for "manifest.json". The extended record does not appear as a member of its
  // own.
  EXPECT_EQ(py->out, "100444:0:135 100444:0:71 100444:0:13\n");
}

TEST(DestinationTest, BlobsOfUnknownSizeAreSpooledAndRemoved) {
  const std::string blob(200000, 'u');
  base::io::StringWriter known, unknown;
  // The same blob with a known size gives the bytes that the spooled one is compared with below.
  Destination a(known, *Tagged("a:b"));
  ASSERT_THAT(a.PutBlob(*std::make_unique<base::io::StringReader>(blob), Info(blob)), IsOk());

  // The stream is read while the spool file is open: find it among this
  // process's descriptors then.
  class Spotter final : public base::io::Reader {
   public:
    explicit Spotter(std::string_view data) : r_(data) {}
    base::Result<size_t> Read(std::span<char> buf) override {
      // Looks through the descriptors until the spool file is found, and then just passes reads
      // on.
      if (spool_.empty()) {
        DIR* d = ::opendir("/proc/self/fd");
        while (dirent* e = ::readdir(d)) {
          char target[4096];
          std::string link = std::string("/proc/self/fd/") + e->d_name;
          ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
          // "." and ".." are no symbolic links, so readlink fails on them and they are passed
          // over.
          if (n <= 0) continue;
          // readlink does not terminate its result with a zero byte, so the length has to be
          // given.
          std::string t(target, static_cast<size_t>(n));
          if (t.starts_with("/var/tmp/docker-tarfile-blob")) spool_ = t;
        }
        ::closedir(d);
      }
      return r_.Read(buf);
    }
    std::string spool_;

   private:
    base::io::StringReader r_;
  } spotter(blob);
  Destination b(unknown, *Tagged("a:b"));
  auto stored = b.PutBlob(spotter, Info(blob, -1));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->Size, static_cast<int64_t>(blob.size()));
  // Spooling must leave no trace in the archive: the header has the counted size of 200000, just
  // as if the caller had given it.
  EXPECT_EQ(unknown.str(), known.str());
  ASSERT_THAT(spotter.spool_, StartsWith("/var/tmp/docker-tarfile-blob"));
  // After PutBlob has returned, the path seen during the copy no longer exists.
  EXPECT_NE(::access(spotter.spool_.c_str(), F_OK), 0);
}

TEST(DestinationTest, RefusedBlobs) {
  const std::string blob = "0123456789";
  // A failed write leaves the member unfinished, so each gets its own
  // destination.
  auto put = [&](const types::BlobInfo& info) {
    base::io::StringWriter out;
    Destination dest(out, *Tagged("a:b"));
    base::io::StringReader r(blob);
    return dest.PutBlob(r, info);
  };
  base::io::StringWriter out;
  Destination dest(out, *Tagged("a:b"));
  EXPECT_THAT(put({}), ErrorMessage("Can not stream a blob with unknown digest to docker tarfile"));
  EXPECT_THAT(dest.HasBlob({}), ErrorMessage("Can not check for a blob with unknown digest"));
  // The header announced 11 bytes and the stream ended after 10, which shows when sendFile
  // compares the counts.
  EXPECT_THAT(put(Info(blob, 11)),
              ErrorMessage("Size mismatch when copying " + Info(blob).Digest.String() +
                           ", expected 11, got 10"));
  // Here the tenth byte is one too many for the tar writer, so its own error comes out and the
  // count is never compared.
  EXPECT_THAT(put(Info(blob, 9)), ErrorIs(tar::ErrWriteTooLong));

  base::io::StringWriter out2;
  Destination fresh(out2, *Tagged("a:b"));
  base::io::StringReader r(blob);
  // "other bytes" is 11 characters long, so the size of the real blob, 10, is given here. That way
  // the digest is the one thing wrong and the size check passes.
  types::BlobInfo wrong = Info("other bytes", 10);
  EXPECT_THAT(fresh.PutBlob(r, wrong), ErrorIs(ErrBlobDigestDiffers));
  // A mismatched blob is not recorded. Its member is complete all the same, with 10 bytes as
  // announced, so fresh can take further blobs.
  EXPECT_THAT(fresh.HasBlob(wrong), IsOkAndHolds(Presence(false, -1)));
  // Upper-case digits name the same digest.
  std::string upper = Info(blob).Digest.String();
  // Starts at 7 to leave the prefix "sha256:" in lower case and change the hex digits alone.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  base::io::StringReader r2(blob);
  EXPECT_THAT(fresh.PutBlob(r2, {.Digest = base::digest::Digest(upper), .Size = 10}), IsOk());

  // Names that are no clean relative path.
  for (std::string name : {"../etc/passwd", "/abs", "a//b", "a/./b", "a/", ".", "x/../../y"}) {
    SCOPED_TRACE(name);
    base::io::StringReader rr(blob);
    // The name is checked before a header is written, so a refusal leaves fresh usable for the
    // next name.
    EXPECT_THAT(fresh.PutBlob(rr, {.Digest = base::digest::Digest(name), .Size = 10}),
                ErrorMessage(HasSubstr("not a clean relative path")));
  }
  // A text that is no valid digest still names its member, unchecked.
  base::io::StringReader r3(blob);
  // Three digits are too few for SHA-256, so Validate fails and no comparison takes place.
  EXPECT_THAT(fresh.PutBlob(r3, {.Digest = base::digest::Digest("sha256:abc"), .Size = 10}),
              IsOk());
}

TEST(DestinationTest, ABlobWrittenBeforeIsNotReadAgain) {
  base::io::StringWriter out;
  Destination dest(out, *Tagged("a:b"));
  CountingReader first("payload");
  ASSERT_THAT(dest.PutBlob(first, Info("payload")), IsOk());
  size_t written = out.str().size();
  CountingReader again("payload");
  // The lookup comes before the spooling, so the unknown size does not matter and the record
  // answers with 7.
  EXPECT_THAT(dest.PutBlob(again, {.Digest = Info("payload").Digest, .Size = -1}),
              IsOkAndHolds(types::BlobInfo{.Digest = Info("payload").Digest, .Size = 7}));
  EXPECT_EQ(again.read(), 0u);
  EXPECT_EQ(out.str().size(), written);
}

TEST(DestinationTest, ManifestsAndSignatures) {
  base::io::StringWriter out;
  Destination dest(out, *Tagged("a:b"));
  const std::string config = "{}";
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;
  };
  // The first three decode well and fail on the version or the media type; the last two fail in
  // decoding, where a string stands in place of the number 2 or the object never ends.
  const Case cases[] = {
      {"schema 1", R"({"schemaVersion":1,"name":"a","tag":"b","fsLayers":[]})",
       "Unsupported manifest type, need a Docker schema 2 manifest"},
      {"OCI", Schema2(config, {}, manifest::OCIManifestType),
       "Unsupported manifest type, need a Docker schema 2 manifest"},
      {"schema 2 without mediaType", Schema2(config, {}, ""),
       "Unsupported manifest type, need a Docker schema 2 manifest"},
      {"not JSON", "{", "Error parsing manifest: "},
      {"wrong type", R"({"schemaVersion":"2"})", "Error parsing manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the beginning only, since the decoder's own message follows the prefix.
    EXPECT_THAT(dest.PutManifest(c.manifest), ErrorMessage(StartsWith(c.want)));
  }
  // The checks come before any header is written, so one destination serves all the cases and its
  // output is still empty.
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(dest.SupportsSignatures(),
              ErrorMessage("Storing signatures for docker tar files is not supported"));
  EXPECT_THAT(dest.PutSignatures({"sig"}),
              ErrorMessage("Storing signatures for docker tar files is not supported"));
}

TEST(DestinationTest, SourceReadsItBack) {
  // The layer is an uncompressed tar, as the copy pipeline hands it over,
  // so that its digest is its DiffID.
  base::io::StringWriter layer_out;
  tar::Writer lw(layer_out);
  ASSERT_THAT(lw.WriteHeader({.name = "hello", .size = 5, .mode = 0644}), IsOk());
  ASSERT_THAT(lw.Write("hello"), IsOk());
  ASSERT_THAT(lw.Close(), IsOk());
  std::string layer = layer_out.Take();
  // The source is given the layer's own digest as its DiffID, which ties the config to the layer
  // bytes.
  std::string config = "{\"rootfs\":{\"type\":\"layers\",\"diff_ids\":[\"" +
                       base::digest::FromBytes(layer).String() + "\"]}}";
  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("img.tar");
  {
    // Lives in an inner scope that ends before Source opens the path.
    base::Fd file = base::Open(path, O_WRONLY | O_CREAT, 0644).value();
    base::io::FdWriter w(file.get());
    Destination dest(w, *Tagged("app:1"));
    // The config is put after the layer here, so reading back cannot depend on the config being
    // the first member.
    for (const std::string* b : {&layer, &config}) {
      base::io::StringReader r(*b);
      ASSERT_THAT(dest.PutBlob(r, Info(*b)), IsOk());
    }
    ASSERT_THAT(dest.PutManifest(Schema2(config, {layer})), IsOk());
    ASSERT_THAT(dest.Commit(), IsOk());
  }
  Source src(path);
  auto m = src.GetManifest();
  ASSERT_THAT(m, IsOk());
  // The tarball's manifest.json holds digests but no sizes or media types, so the source has to
  // work those out to arrive at the same bytes.
  EXPECT_EQ(m->bytes, Schema2(config, {layer}));
  auto b = src.GetBlob(Info(layer));
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(base::io::ReadAll(*b->stream).value(), layer);
  auto items = src.LoadTarManifest();
  ASSERT_THAT(items, IsOk());
  EXPECT_THAT((*items)[0].RepoTags, ElementsAre("docker.io/library/app:1"));
}

}  // namespace
}  // namespace image::docker::tarfile
