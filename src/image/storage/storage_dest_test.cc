#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/digest.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/time_json.h"
#include "image/manifest/manifest.h"
#include "image/storage/storage_image.h"
#include "image/storage/test_util.h"
#include "storage/errors.h"
#include "testing/failing_store.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace image::storage {
namespace {

using base::digest::Digest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testutil::Blob;
using testutil::Described;
using testutil::DigestOf;
using testutil::Gzip;
using testutil::TarOf;

// A stream of `n` bytes of `c` made as it is read, counting what was read.
class Generator final : public base::io::Reader {
 public:
  Generator(int64_t n, char c) : left_(n), c_(c) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, c_);
    left_ -= static_cast<int64_t>(n);
    read_ += static_cast<int64_t>(n);
    return n;
  }
  int64_t read() const { return read_; }

 private:
  int64_t left_;
  int64_t read_ = 0;
  char c_;
};

MATCHER_P2(Presence, present, size, "") { return arg.present == present && arg.size == size; }

class DestinationTest : public testutil::StoreTest {
 protected:
  std::unique_ptr<storageImageDestination> Dest(std::string_view text) {
    auto ref = Ref(text);
    return newImageDestination(*ref);
  }

  base::Result<types::BlobInfo> Put(types::ImageDestination& d, const std::string& bytes,
                                    const types::BlobInfo& info) {
    base::io::StringReader r(bytes);
    auto out = d.PutBlob(r, info);
    if (out.ok()) {
      EXPECT_EQ(r.Remaining(), 0u) << "the stream is read to its end";
    }
    return out;
  }
  base::Result<types::BlobInfo> Put(types::ImageDestination& d, const Blob& b) {
    return Put(d, b.bytes, b.info);
  }

  // The uncompressed diff of a layer.
  std::string LayerTar(const std::string& id) {
    ::storage::DiffOptions plain{.Compression = ::storage::pkg::archive::Uncompressed};
    auto s = store_->Diff("", id, &plain);
    EXPECT_THAT(s, IsOk());
    if (!s.ok()) return "";
    auto all = base::io::ReadAll(**s);
    EXPECT_THAT((*s)->Close(), IsOk());
    return all.value_or("");
  }

  size_t LayerCount() { return store_->Layers().value_or(std::vector<::storage::Layer>{}).size(); }

  const Blob layer1_ = Described(TarOf({{"a", "first layer"}}));
  const Blob layer2_ = Described(Gzip(TarOf({{"b", "second layer"}})));
  const Blob config_ = Described(R"({"architecture":"amd64","os":"linux"})");
};

TEST_F(DestinationTest, LayerIDsChainTheBlobDigests) {
  auto d = Dest("busybox");
  ASSERT_THAT(Put(*d, layer1_), IsOkAndHolds(layer1_.info));
  ASSERT_THAT(Put(*d, layer2_), IsOkAndHolds(layer2_.info));
  const std::string id1 = base::digest::FromBytes("+" + layer1_.info.Digest.String()).Hex().data();
  const std::string id2 =
      base::digest::FromBytes(id1 + "+" + layer2_.info.Digest.String()).Hex().data();
  EXPECT_EQ(layerID("", layer1_.info.Digest.String()), id1);
  EXPECT_THAT(d->metadata().Layers.at(layer1_.info.Digest.String()), ElementsAre(id1));
  EXPECT_THAT(d->metadata().Layers.at(layer2_.info.Digest.String()), ElementsAre(id2));

  auto l2 = ASSERT_OK_AND_GET(store_->Layer(id2));
  EXPECT_EQ(l2.Parent, id1);
  EXPECT_EQ(LayerTar(id1), layer1_.bytes);
  EXPECT_EQ(LayerTar(id2), testutil::Gunzip(layer2_.bytes));
  // The layer record: the digest received, the size the driver applied
  // (the file's content, "second layer"), the bytes read.
  EXPECT_EQ(l2.Metadata, fmt::format(R"({{"digest":"{}","size":12,"compressed-size":{}}})",
                                     layer2_.info.Digest.String(), layer2_.bytes.size()));
}

TEST_F(DestinationTest, ImageMetadataRecord) {
  auto d = Dest("busybox:1");
  ASSERT_THAT(Put(*d, layer1_), IsOk());
  ASSERT_THAT(Put(*d, layer2_), IsOk());
  ASSERT_THAT(Put(*d, config_), IsOk());
  ASSERT_THAT(d->PutManifest("manifest bytes"), IsOk());
  ASSERT_THAT(d->Commit(), IsOk());

  const auto& m = d->metadata();
  auto img = ASSERT_OK_AND_GET(store_->Image(m.ID));
  EXPECT_THAT(img.Names, ElementsAre("docker.io/library/busybox:1"));
  auto created = ASSERT_OK_AND_GET(base::ToJson(m.Created));
  const std::string d1 = layer1_.info.Digest.String(), d2 = layer2_.info.Digest.String();
  std::map<std::string, std::string> layers = {
      {d1, fmt::format(R"("{}":["{}"])", d1, m.Layers.at(d1)[0])},
      {d2, fmt::format(R"("{}":["{}"])", d2, m.Layers.at(d2)[0])}};
  EXPECT_EQ(
      img.Metadata,
      fmt::format(R"({{"tag":"docker.io/library/busybox:1","created-time":{},"id":"{}",)"
                  R"("blob-list":[{{"Digest":"{}","Size":{},"URLs":null,"Annotations":null}},)"
                  R"({{"Digest":"{}","Size":{},"URLs":null,"Annotations":null}},)"
                  R"({{"Digest":"{}","Size":{},"URLs":null,"Annotations":null}}],)"
                  R"("layers":{{{},{}}},"signature-sizes":[]}})",
                  created, img.ID, d1, layer1_.bytes.size(), d2, layer2_.bytes.size(),
                  config_.info.Digest.String(), config_.bytes.size(), layers.begin()->second,
                  layers.rbegin()->second));
  // It reads back as it was written.
  storageImageMetadata back;
  ASSERT_THAT(base::FromJson(img.Metadata, &back), IsOk());
  EXPECT_EQ(back.BlobList, m.BlobList);
  EXPECT_EQ(back.Layers, m.Layers);
  EXPECT_EQ(back.Created, m.Created);
  EXPECT_EQ(ASSERT_OK_AND_GET(base::ToJson(back)), img.Metadata);

  EXPECT_THAT(store_->ImageBigData(img.ID, "manifest"), IsOkAndHolds("manifest bytes"));
  EXPECT_THAT(store_->ImageBigData(img.ID, config_.info.Digest.String()),
              IsOkAndHolds(config_.bytes));
  EXPECT_THAT(store_->ImageBigData(img.ID, "signatures"), IsOkAndHolds(""));
}

TEST_F(DestinationTest, SecondWriteMakesNoLayerAndMovesTheName) {
  testutil::TestImage image = testutil::SmallImage();
  ASSERT_THAT(testutil::WriteImage(*Ref("busybox"), image), IsOk());
  const size_t layers = LayerCount();
  auto first = ASSERT_OK_AND_GET(store_->Image("docker.io/library/busybox:latest"));

  testing_support::LogCapture log;
  ASSERT_THAT(testutil::WriteImage(*Ref("busybox"), image), IsOk());
  EXPECT_EQ(LayerCount(), layers);
  EXPECT_THAT(log.Text(), HasSubstr("already present as layer"));
  EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("imported as a filesystem layer")));
  // Without an ID the second write is a second image on the same top layer,
  // and the name moved to it.
  auto second = ASSERT_OK_AND_GET(store_->Image("docker.io/library/busybox:latest"));
  EXPECT_NE(second.ID, first.ID);
  EXPECT_EQ(second.TopLayer, first.TopLayer);
  EXPECT_THAT(store_->Image(first.ID)->Names, IsEmpty());

  // Under a reference with the first image's ID, that image is reused and
  // given the tag.
  ASSERT_THAT(testutil::WriteImage(*Ref("other:2@" + first.ID), image), IsOk());
  EXPECT_THAT(store_->Image(first.ID)->Names, ElementsAre("docker.io/library/other:2"));
  EXPECT_THAT(store_->Images(), IsOkAndHolds(SizeIs(2)));
  // And a tag that another image carries moves too.
  ASSERT_THAT(testutil::WriteImage(*Ref("busybox@" + first.ID), image), IsOk());
  EXPECT_THAT(store_->Image(first.ID)->Names,
              ElementsAre("docker.io/library/other:2", "docker.io/library/busybox:latest"));
  EXPECT_THAT(store_->Image(second.ID)->Names, IsEmpty());
}

TEST_F(DestinationTest, BlobsWithoutDigestOrSize) {
  auto d = Dest("busybox");
  const Blob layer{.bytes = layer1_.bytes};
  auto got = ASSERT_OK_AND_GET(Put(*d, layer));
  EXPECT_EQ(got.Digest, layer1_.info.Digest);
  EXPECT_EQ(got.Size, static_cast<int64_t>(layer1_.bytes.size()));
  const auto& ids = d->metadata().Layers.at(got.Digest.String());
  ASSERT_THAT(ids, SizeIs(1));
  EXPECT_NE(ids[0], layerID("", got.Digest.String()));  // random
  EXPECT_EQ(LayerTar(ids[0]), layer1_.bytes);

  auto data = ASSERT_OK_AND_GET(Put(*d, config_.bytes, {}));
  EXPECT_EQ(data, config_.info);
  EXPECT_THAT(d->HasBlob(config_.info),
              IsOkAndHolds(::testing::Field(&types::BlobPresence::present, true)));
}

TEST_F(DestinationTest, WhatBecomesALayer) {
  struct Case {
    std::string name, bytes;
    bool layer;
  };
  const std::string tar = TarOf({{"x", "y"}});
  const Case cases[] = {
      {"empty", "", false},
      {"short text", "{}", false},
      // 511 bytes of a tar hold no whole header.
      {"tar cut short", tar.substr(0, 511), false},
      {"tar", tar, true},
      {"gzip", Gzip(tar), true},
      {"bzip2 signature", "BZh" + std::string(100, 'x'), true},
      {"xz signature", std::string("\xfd\x37\x7a\x58\x5a\x00", 6) + "rest", true},
      {"gzip signature", std::string("\x1f\x8b\x08", 3) + "not really", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dest("busybox");
    const size_t before = LayerCount();
    auto got = Put(*d, Described(c.bytes));
    if (c.name.ends_with("signature")) {
      // Taken as a layer, which the store cannot apply: its error, and no
      // layer left behind.
      EXPECT_FALSE(got.ok());
      EXPECT_EQ(LayerCount(), before);
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(d->metadata().Layers.size(), c.layer ? 1u : 0u);
    EXPECT_EQ(LayerCount(), before + (c.layer ? 1 : 0));
  }
}

TEST_F(DestinationTest, EnforcedSizeAndDigest) {
  struct Case {
    std::string name;
    Blob blob;
    const base::Sentinel* error;
  };
  Blob short_size = layer1_;
  short_size.info.Size -= 1;
  Blob wrong_digest = layer1_;
  wrong_digest.info.Digest = DigestOf("something else");
  Blob data_size = config_;
  data_size.info.Size += 1;
  Blob data_digest = config_;
  data_digest.info.Digest = DigestOf("something else");
  Blob invalid = layer1_;
  invalid.info.Digest = Digest("sha256:not-hex");
  const Case cases[] = {
      {"layer size", short_size, &ErrBlobSizeDiffers},
      {"layer digest", wrong_digest, &ErrBlobDigestDiffers},
      {"data size", data_size, &ErrBlobSizeDiffers},
      {"data digest", data_digest, &ErrBlobDigestDiffers},
      {"invalid digest is not compared", invalid, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dest("busybox");
    const size_t before = LayerCount();
    if (c.error == nullptr) {
      auto got = ASSERT_OK_AND_GET(Put(*d, c.blob));
      EXPECT_EQ(got.Digest, c.blob.info.Digest);  // recorded as given
      EXPECT_EQ(LayerCount(), before + 1);
      continue;
    }
    EXPECT_THAT(Put(*d, c.blob), ErrorIs(*c.error));
    // Nothing made by this call is left, and nothing recorded.
    EXPECT_EQ(LayerCount(), before);
    EXPECT_THAT(d->metadata().BlobList, IsEmpty());
    EXPECT_THAT(d->HasBlob(c.blob.info),
                IsOkAndHolds(::testing::Field(&types::BlobPresence::present, false)));
  }
}

TEST_F(DestinationTest, RefusedLayerThatCannotBeDeletedSaysSo) {
  auto failing = std::make_shared<testing_support::FailingStore>(store_);
  failing->fail = [](std::string_view op, const std::string&) -> std::optional<base::Error> {
    if (op == "DeleteLayer") return base::Error::New("injected");
    return std::nullopt;
  };
  auto ref = ASSERT_OK_AND_GET(transport_.ParseStoreReference(failing, "busybox"));
  auto d = newImageDestination(*ref);
  Blob wrong = layer1_;
  wrong.info.Digest = DigestOf("other");
  auto got = Put(*d, wrong);
  EXPECT_THAT(got, ErrorIs(ErrBlobDigestDiffers));
  EXPECT_THAT(got, ErrorMessage(HasSubstr("could not be deleted (injected)")));
}

TEST_F(DestinationTest, HasBlobAndReapplyBlob) {
  auto d = Dest("busybox");
  EXPECT_THAT(d->HasBlob({}), ErrorMessage("Can not check for a blob with unknown digest"));
  // The store holds the layer already, but this destination did not store it.
  ASSERT_THAT(Put(*Dest("other"), layer1_), IsOk());
  EXPECT_THAT(d->HasBlob(layer1_.info), IsOkAndHolds(Presence(false, -1)));

  ASSERT_THAT(Put(*d, layer1_), IsOk());
  EXPECT_THAT(d->HasBlob({.Digest = layer1_.info.Digest}),
              IsOkAndHolds(Presence(true, static_cast<int64_t>(layer1_.bytes.size()))));
  // Reapplying stacks a layer made from the last one's diff on the top.
  auto again = ASSERT_OK_AND_GET(d->ReapplyBlob(layer1_.info));
  EXPECT_EQ(again, layer1_.info);
  const auto& ids = d->metadata().Layers.at(layer1_.info.Digest.String());
  ASSERT_THAT(ids, SizeIs(2));
  EXPECT_EQ(ids[1], layerID(ids[0], layer1_.info.Digest.String()));
  EXPECT_EQ(store_->Layer(ids[1])->Parent, ids[0]);
  EXPECT_EQ(LayerTar(ids[1]), layer1_.bytes);
  EXPECT_THAT(d->metadata().BlobList, SizeIs(2));

  // Never enforced: a size that the diff does not match is recorded.
  types::BlobInfo odd = layer1_.info;
  odd.Size = 3;
  EXPECT_THAT(d->ReapplyBlob(odd), IsOkAndHolds(odd));

  // Data before Commit: the image does not exist yet.
  ASSERT_THAT(Put(*d, config_), IsOk());
  EXPECT_THAT(d->ReapplyBlob(config_.info), ErrorIs(::storage::ErrImageNotKnown));
  EXPECT_THAT(d->ReapplyBlob({.Digest = Digest("nope")}),
              ErrorIs(base::digest::ErrDigestInvalidFormat));
}

TEST_F(DestinationTest, CommitOutcomes) {
  // No layer: the store has nothing to put the image on.
  {
    auto d = Dest("busybox");
    ASSERT_THAT(Put(*d, config_), IsOk());
    auto r = d->Commit();
    EXPECT_THAT(r, ErrorIs(::storage::ErrLayerNotKnown));
    EXPECT_THAT(r, ErrorMessage("error creating image \"\": layer not known"));
  }
  // An ID of an image on another top layer fails, and that image stays.
  auto other = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  const std::string id(64, 'd');
  ASSERT_THAT(store_->CreateImage(id, {"keep"}, other.ID, "", nullptr), IsOk());
  auto d = Dest("busybox@" + id);
  ASSERT_THAT(Put(*d, layer1_), IsOk());
  auto r = d->Commit();
  EXPECT_THAT(r, ErrorIs(::storage::ErrIDInUse));
  EXPECT_THAT(r, ErrorMessage("image with ID \"" + id +
                              "\" already exists, but uses a different top layer: "
                              "that ID is already in use"));
  EXPECT_THAT(store_->Image(id)->Names, ElementsAre("keep"));
}

TEST_F(DestinationTest, FailedCommitStepDeletesTheImage) {
  struct Case {
    std::string op, id;  // the store call that fails and its identifier
  };
  const Case cases[] = {
      {"SetImageBigData", "sha256:"},  // a data blob (prefix matched below)
      {"SetImageBigData", "manifest"},
      {"SetImageBigData", "signatures"},
      {"SetMetadata", ""},
      {"SetNames", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.id);
    // An older image keeps the tag when the new one fails.
    auto old_layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
    auto old_image = ASSERT_OK_AND_GET(
        store_->CreateImage("", {"docker.io/library/busybox:latest"}, old_layer.ID, "", nullptr));

    auto failing = std::make_shared<testing_support::FailingStore>(store_);
    bool armed = false;
    failing->fail = [&](std::string_view op, const std::string& id) -> std::optional<base::Error> {
      if (op == "CreateImage") armed = true;
      // Only the steps after the image exists (a layer's metadata is
      // set before).
      if (armed && op == c.op && id.starts_with(c.id)) return base::Error::New("injected");
      return std::nullopt;
    };
    auto ref = ASSERT_OK_AND_GET(transport_.ParseStoreReference(failing, "busybox"));
    auto d = newImageDestination(*ref);
    ASSERT_THAT(Put(*d, layer1_), IsOk());
    ASSERT_THAT(Put(*d, config_), IsOk());
    ASSERT_THAT(d->PutSignatures({"sig"}), IsOk());
    const size_t images = store_->Images()->size();
    EXPECT_THAT(d->Commit(), ErrorMessage("injected"));
    EXPECT_EQ(store_->Images()->size(), images) << "the new image is gone";
    EXPECT_THAT(store_->Image("docker.io/library/busybox:latest"),
                IsOkAndHolds(::testing::Field(&::storage::Image::ID, old_image.ID)));
    // Its layer went with it, as nothing else uses it.
    EXPECT_THAT(store_->Layer(d->metadata().Layers.begin()->second[0]),
                ErrorIs(::storage::ErrLayerNotKnown));
    ASSERT_THAT(store_->DeleteImage(old_image.ID, true), IsOk());
  }
}

TEST_F(DestinationTest, DataBlobsAreBoundedInMemory) {
  auto d = Dest("busybox");
  // Nearly the whole allowance is taken; one byte too many is refused
  // without reading much further, and what fits still does.
  Generator big(kMaxDataBlobBytes - 10, 'x');
  ASSERT_THAT(d->PutBlob(big, {}), IsOk());
  Generator over(1 << 30, 'y');
  auto refused = d->PutBlob(over, {});
  EXPECT_THAT(refused, ErrorIs(ErrDataBlobTooLarge));
  EXPECT_LE(over.read(), 64 << 10);
  Generator fits(10, 'z');
  EXPECT_THAT(d->PutBlob(fits, {}), IsOk());
  EXPECT_THAT(d->metadata().BlobList, SizeIs(2));
}

TEST_F(DestinationTest, InvalidDigestTextsStayDataItemKeys) {
  // Each key ends up as one file of the image's data directory: the key
  // itself, or "=" and its base64 form.
  const std::vector<std::string> keys = {"../x", "..", "\xff\xfe", "???", "a/b", "."};
  auto d = Dest("busybox");
  ASSERT_THAT(Put(*d, layer1_), IsOk());
  for (const std::string& key : keys) {
    ASSERT_THAT(Put(*d, "data of " + key, {.Digest = Digest(key)}), IsOk()) << key;
  }
  ASSERT_THAT(d->Commit(), IsOk());
  const std::string id = d->metadata().ID;
  for (const std::string& key : keys) {
    EXPECT_THAT(store_->ImageBigData(id, key), IsOkAndHolds("data of " + key)) << key;
  }
  // Nothing but the image's own directory and the catalogue files under
  // the images directory, and only plain files in the image's directory.
  const std::string images = graph_root() + "/vfs-images";
  std::set<std::string> top, data;
  for (auto [dir, out] : {std::pair{images, &top}, std::pair{images + "/" + id, &data}}) {
    DIR* dp = ::opendir(dir.c_str());
    ASSERT_NE(dp, nullptr) << dir;
    while (dirent* e = ::readdir(dp)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      out->insert(n);
      if (out == &data) {
        EXPECT_EQ(e->d_type, DT_REG) << n;
      }
    }
    ::closedir(dp);
  }
  EXPECT_EQ(top, (std::set<std::string>{id, "images.json", "images.lock"}));
  EXPECT_EQ(data.size(), keys.size() + 2);  // with "manifest", "signatures"
}

// Leftovers of a process killed between the store's apply and the digest
// check: a layer under the blob's ID with other content.
class ExistingLayerTest : public DestinationTest {
 protected:
  // Makes the layer that a blob with `digest` on no parent would get,
  // filled with `tar` and recorded as made from `record_digest`.
  std::string Leftover(const Digest& digest, const std::string& tar,
                       const std::string& record_digest) {
    const std::string id = layerID("", digest.String());
    base::io::StringReader r(tar);
    EXPECT_THAT(store_->PutLayer(id, "", {}, "", true, &r), IsOk());
    if (!record_digest.empty()) {
      EXPECT_THAT(
          store_->SetMetadata(
              id, fmt::format(R"({{"digest":"{}","size":1,"compressed-size":1}})", record_digest)),
          IsOk());
    }
    return id;
  }
  const std::string bad_tar_ = TarOf({{"a", "what a killed copy left"}});
};

TEST_F(ExistingLayerTest, UnusedMismatchIsReplaced) {
  for (bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with record" : "without record");
    const std::string id =
        Leftover(layer1_.info.Digest, bad_tar_, with_record ? DigestOf(bad_tar_).String() : "");
    auto d = Dest("busybox");
    ASSERT_THAT(Put(*d, layer1_), IsOk());
    EXPECT_THAT(d->metadata().Layers.at(layer1_.info.Digest.String()), ElementsAre(id));
    EXPECT_EQ(LayerTar(id), layer1_.bytes);
    auto l = ASSERT_OK_AND_GET(store_->Layer(id));
    EXPECT_THAT(l.Metadata, HasSubstr(layer1_.info.Digest.String()));
    ASSERT_THAT(store_->DeleteLayer(id), IsOk());
  }
}

TEST_F(ExistingLayerTest, MismatchInUseFailsTheCopy) {
  const std::string id = Leftover(layer1_.info.Digest, bad_tar_, DigestOf(bad_tar_).String());
  ASSERT_THAT(store_->CreateImage("", {"user"}, id, "", nullptr), IsOk());
  auto d = Dest("busybox");
  auto got = Put(*d, layer1_);
  EXPECT_THAT(got, ErrorIs(ErrLayerContentMismatch));
  EXPECT_THAT(got, ErrorMessage(HasSubstr("is in use and cannot be replaced")));
  EXPECT_EQ(LayerTar(id), bad_tar_);  // left as it was
}

TEST_F(ExistingLayerTest, MatchingLayersAreReused) {
  // Recorded as made from this blob; made by a process that ended before
  // recording (the store's digests say so).
  for (bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with record" : "without record");
    const std::string id = Leftover(layer1_.info.Digest, layer1_.bytes,
                                    with_record ? layer1_.info.Digest.String() : "");
    const auto before = ASSERT_OK_AND_GET(store_->Layer(id));
    auto d = Dest("busybox");
    ASSERT_THAT(Put(*d, layer1_), IsOk());
    EXPECT_EQ(store_->Layer(id)->Created, before.Created);  // not made again
    ASSERT_THAT(store_->DeleteLayer(id), IsOk());
  }
}

TEST_F(ExistingLayerTest, LayerMadeThroughReapplyIsReused) {
  // A gzip blob whose bytes the store's own compression would not give
  // back (a header time set), written twice in a row: the second layer is
  // made from the first one's diff and records that diff's digest.
  std::string gz = Gzip(TarOf({{"r", "repeated layer"}}));
  gz[4] = '\x01';
  const Blob twice = Described(gz);
  auto first = Dest("busybox");
  ASSERT_THAT(Put(*first, twice), IsOk());
  ASSERT_THAT(first->ReapplyBlob(twice.info), IsOk());
  const auto ids = first->metadata().Layers.at(twice.info.Digest.String());
  ASSERT_THAT(ids, SizeIs(2));
  auto second_layer = ASSERT_OK_AND_GET(store_->Layer(ids[1]));
  ASSERT_THAT(second_layer.Metadata, ::testing::Not(HasSubstr(twice.info.Digest.String())));
  ASSERT_THAT(store_->CreateImage("", {"user"}, ids[1], "", nullptr), IsOk());

  // Another copy sends the blob itself for the second layer: the layer has
  // the content of one applied from exactly this blob, so it is used.
  auto d = Dest("busybox");
  ASSERT_THAT(Put(*d, twice), IsOk());
  ASSERT_THAT(Put(*d, twice), IsOk());
  EXPECT_EQ(d->metadata().Layers.at(twice.info.Digest.String()), ids);
  // And reapplying again finds it too.
  auto e = Dest("busybox");
  ASSERT_THAT(Put(*e, twice), IsOk());
  ASSERT_THAT(e->ReapplyBlob(twice.info), IsOk());
  EXPECT_EQ(e->metadata().Layers.at(twice.info.Digest.String()), ids);
}

}  // namespace
}  // namespace image::storage
