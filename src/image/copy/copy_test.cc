/*
 * Runs whole copies through copy::Image between a fake source and a recording destination. Most
 * tests build a Copy, describe an image with AddSchema2Image or Schema1, set limits or faults on
 * either end, call Run, and then compare the error text, the recorded calls and the report. A
 * schema 2 image passes through unchanged unless something calls for a change, while a schema 1
 * image sent to a schema-2-only destination forces a conversion that needs DiffIDs. Tests that
 * need special ends or references call Image directly.
 */
#include "image/copy/copy.h"

#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/temp.h"
#include "image/copy/test_util.h"
#include "image/image/image.h"
#include "image/signature/mechanism.h"
#include "image/signature/signature.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::copy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::AcceptAnything;
using testing::AddSchema2Image;
using testing::ChangingSource;
using testing::Gunzip;
using testing::Gzip;
using testing::HandingReference;
using testing::Layer;
using testing::Named;
using testing::Tar;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::FakeImageSource;
using testing_support::IsOk;
using testing_support::RecordingImageDestination;

// Gives the text form that manifests and reports use, so it can be compared with JSON values
// directly.
std::string Sha(std::string_view data) { return base::digest::FromBytes(data).String(); }

// How often the source was asked for the blob with the digest of `data`.
int Fetches(const FakeImageSource& src, std::string_view data) {
  int n = 0;
  for (const types::BlobInfo& b : src.blob_requests()) n += b.Digest.String() == Sha(data);
  return n;
}

// One copy between a fake source and a recording destination.
struct Copy {
  // The endpoints stay owned here and the references get plain pointers, so a test can still
  // inspect both after Image has closed them.
  explicit Copy(docker::reference::NamedPtr src_name = nullptr,
                docker::reference::NamedPtr dest_name = nullptr) {
    src_owned = std::make_unique<FakeImageSource>(src_name);
    dest_owned = std::make_unique<RecordingImageDestination>(dest_name);
    src = src_owned.get();
    dest = dest_owned.get();
    // Each reference has one usable end; the null side cannot be opened.
    src_ref = std::make_unique<HandingReference>("source", src, nullptr);
    dest_ref = std::make_unique<HandingReference>("destination", nullptr, dest);
    // Layers pass byte for byte unless a test turns compression on.
    dest->SetShouldCompressLayers(false);
  }
  // Passes `options` on as it is, null included. `report` fills up only if the caller made it the
  // ReportWriter.
  base::Result<> Run(const Options* options) {
    return Image(*policy, *dest_ref, *src_ref, options);
  }
  base::Result<> Run() {
    Options o{.ReportWriter = &report};
    return Run(&o);
  }
  // Needs a copy that got as far as writing a manifest, since the optional is read without a
  // check.
  nlohmann::json WrittenManifest() const { return nlohmann::json::parse(*dest->manifest()); }

  std::unique_ptr<FakeImageSource> src_owned;
  std::unique_ptr<RecordingImageDestination> dest_owned;
  FakeImageSource* src;
  RecordingImageDestination* dest;
  std::unique_ptr<HandingReference> src_ref, dest_ref;
  // Accepts every image; a test replaces it before Run to have the source refused.
  std::unique_ptr<signature::PolicyContext> policy = AcceptAnything();
  base::io::StringWriter report;
};

// The 3000 bytes in kTar2 put its report line in kB, while the gzipped kTar1 stays in B, so both
// forms of the byte count are covered.
const std::string kTar1 = Tar({{"a.txt", "hello"}});
const std::string kTar2 = Tar({{"b.txt", "world"}, {"c.txt", std::string(3000, 'c')}});

TEST(CopyTest, CopiesBytesUnchangedAndReportsEachStep) {
  Copy c;
  const std::string gz1 = Gzip(kTar1);
  const std::string manifest =
      AddSchema2Image(*c.src, {{.bytes = gz1}, {.bytes = kTar2}}, {Sha(kTar1), Sha(kTar2)});
  ASSERT_THAT(c.Run(), IsOk());

  // Compares bytes rather than parsed JSON, because a manifest that was merely reformatted would
  // have another digest.
  EXPECT_EQ(*c.dest->manifest(), manifest);
  EXPECT_EQ(c.dest->blobs().at(base::digest::Digest(Sha(gz1))), gz1);
  EXPECT_EQ(c.dest->blobs().at(base::digest::Digest(Sha(kTar2))), kTar2);
  EXPECT_TRUE(c.dest->committed());
  EXPECT_TRUE(c.dest->closed());
  EXPECT_TRUE(c.src->closed());
  // Blob streams handed out by the source must all have been released by the end of the copy.
  EXPECT_EQ(c.src->open_streams(), 0);
  // One call is expected although there are no signatures to store.
  EXPECT_EQ(c.dest->put_signatures_calls(), 1);
  // AddSchema2Image makes the configuration itself, so its digest and size are taken from the
  // written manifest.
  const std::string config_digest = c.WrittenManifest()["config"]["digest"];
  const size_t config_size = c.WrittenManifest()["config"]["size"];
  // Not a terminal: each bar is one plain line of its byte count.
  EXPECT_EQ(c.report.str(),
            fmt::format("Getting image source signatures\n"
                        "Copying blob {}\n{} B / {} B\n"
                        "Copying blob {}\n{} kB / {} kB\n"
                        "Copying config {}\n{} B / {} B\n"
                        "Writing manifest to image destination\n"
                        "Storing signatures\n",
                        Sha(gz1), gz1.size(), gz1.size(), Sha(kTar2), kTar2.size() / 1000.0,
                        kTar2.size() / 1000.0, config_digest, config_size, config_size));
}

TEST(CopyTest, WithoutOptionsSignaturesAreCarriedAndNothingIsReported) {
  Copy c;
  AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
  c.src->SetSignatures({"sig-1", "sig-2"});
  c.dest->SetShouldCompressLayers(true);  // but signatures forbid any change
  ASSERT_THAT(c.Run(nullptr), IsOk());
  EXPECT_THAT(c.dest->signatures(), ElementsAre("sig-1", "sig-2"));
  // A layer compressed on the way would have been announced with an empty digest, so the source
  // digest here shows that it passed unchanged.
  EXPECT_EQ(c.dest->put_blob_calls()[0].Digest.String(), Sha(kTar1));
  EXPECT_EQ(c.dest->blobs().count(base::digest::Digest(Sha(kTar1))), 1u);
}

TEST(CopyTest, SignaturesTheDestinationCannotStoreFailBeforeAnyBlobMoves) {
  Copy c;
  AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
  c.src->SetSignatures({"sig"});
  c.dest->FailSupportsSignatures(base::Error::New("no signatures here"));
  EXPECT_THAT(c.Run(), ErrorMessage("Can not copy signatures: no signatures here"));
  EXPECT_TRUE(c.dest->put_blob_calls().empty());
  // Not even a read has begun: support for signatures is settled before any blob is requested.
  EXPECT_TRUE(c.src->blob_requests().empty());
  EXPECT_FALSE(c.dest->committed());
  EXPECT_TRUE(c.dest->closed());
  EXPECT_THAT(c.report.str(), HasSubstr("Checking if image destination supports signatures\n"));

  Copy removed;
  AddSchema2Image(*removed.src, {{.bytes = kTar1}}, {Sha(kTar1)});
  removed.src->SetSignatures({"sig"});
  removed.dest->FailSupportsSignatures(base::Error::New("no signatures here"));
  // With the signatures dropped, the destination's lack of support no longer matters, and the same
  // image copies.
  Options o{.RemoveSignatures = true, .ReportWriter = &removed.report};
  ASSERT_THAT(removed.Run(&o), IsOk());
  EXPECT_EQ(removed.src->signature_reads(), 0);
  EXPECT_EQ(removed.dest->put_signatures_calls(), 1);
  EXPECT_TRUE(removed.dest->signatures().empty());
  // Neither the line about reading signatures nor the one about checking support comes first, as
  // both steps are skipped.
  EXPECT_THAT(removed.report.str(), StartsWith("Copying blob "));
}

TEST(CopyTest, UncompressedLayersAreCompressedOnTheFlyAndTheManifestFollows) {
  Copy c;
  const std::string gz1 = Gzip(kTar1);
  AddSchema2Image(*c.src, {{.bytes = gz1}, {.bytes = kTar2}}, {Sha(kTar1), Sha(kTar2)});
  c.dest->SetShouldCompressLayers(true);
  ASSERT_THAT(c.Run(), IsOk());

  // The gzip layer went as it was; the tar went as a new gzip stream
  // without a digest or size to check.
  ASSERT_EQ(c.dest->put_blob_calls().size(), 3u);
  EXPECT_EQ(c.dest->put_blob_calls()[0].Digest.String(), Sha(gz1));
  EXPECT_TRUE(c.dest->put_blob_calls()[1].Digest.empty());
  // A size of -1 stands for unknown: the gzip stream is still being made when PutBlob starts.
  EXPECT_EQ(c.dest->put_blob_calls()[1].Size, -1);
  nlohmann::json m = c.WrittenManifest();
  EXPECT_EQ(m["layers"][0]["digest"], Sha(gz1));
  // The new digest can come only from the written manifest, and looking it up among the stored
  // blobs ties the two together.
  const std::string new_digest = m["layers"][1]["digest"];
  EXPECT_NE(new_digest, Sha(kTar2));
  const std::string& stored = c.dest->blobs().at(base::digest::Digest(new_digest));
  EXPECT_EQ(m["layers"][1]["size"], stored.size());
  EXPECT_EQ(Gunzip(stored), kTar2);
  // The configuration is never compressed.
  EXPECT_EQ(c.dest->put_blob_calls()[2].Digest.String(), m["config"]["digest"]);
}

// Schema 1 lists the base layer last and may list a blob more than once
// (empty layers); the copy to a schema-2-only destination converts it.
std::string Schema1(const std::vector<std::string>& blobs_newest_first) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("schemaVersion", 1);
  w.Field("name", "library/busybox");
  w.Field("tag", "latest");
  w.Field("architecture", "amd64");
  w.Key("fsLayers");
  w.BeginArray();
  for (const std::string& b : blobs_newest_first) {
    w.BeginObject();
    w.Field("blobSum", b);
    w.EndObject();
  }
  w.EndArray();
  w.Key("history");
  w.BeginArray();
  const size_t n = blobs_newest_first.size();
  // Ids count down so that each entry names the next one as its parent. With three blobs they are
  // 'c', 'b' and 'a', each repeated 64 times; 'c' has parent 'b', 'b' has parent 'a', and the last
  // entry, the base, has none. More than 26 blobs would run past the letters.
  for (size_t i = 0; i < n; ++i) {
    std::string id(64, static_cast<char>('a' + (n - 1 - i)));
    std::string v1 = R"({"id":")" + id + '"';
    // The condition also keeps n - 2 - i from wrapping around, which it would do for the last
    // entry.
    if (i + 1 < n) v1 += R"(,"parent":")" + std::string(64, static_cast<char>('a' + (n - 2 - i))) + '"';
    v1 += R"(,"created":"2020-01-01T00:00:00Z","os":"linux"})";
    w.BeginObject();
    // Schema 1 stores each history record as JSON text inside a string, so `v1` is written as a
    // string value and not as a nested object.
    w.Field("v1Compatibility", v1);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return *w.Finish();
}

TEST(CopyTest, Schema1IsConvertedWithEachDiffIDComputedOnce) {
  Copy c;
  const std::string gz1 = Gzip(kTar1), gz2 = Gzip(kTar2);
  c.src->AddBlob(gz1);
  c.src->AddBlob(gz2);
  // Base gz1, then gz2, then gz1 again.
  c.src->SetManifest(Schema1({Sha(gz1), Sha(gz2), Sha(gz1)}), manifest::Schema1ManifestType);
  // Schema 2 as the only accepted type forces the conversion. Its configuration lists DiffIDs,
  // which this source manifest does not give, so they must be computed from the layer streams.
  c.dest->SetSupportedManifestMIMETypes({std::string(manifest::Schema2ManifestType)});
  ASSERT_THAT(c.Run(), IsOk());

  // Each blob was fetched once: the repeat is reused with its kept DiffID.
  ASSERT_EQ(c.src->blob_requests().size(), 2u);
  EXPECT_THAT(c.report.str(), HasSubstr("Skipping fetch of repeat blob " + Sha(gz1) + "\n"));
  nlohmann::json m = c.WrittenManifest();
  EXPECT_EQ(m["mediaType"], manifest::Schema2ManifestType);
  ASSERT_EQ(m["layers"].size(), 3u);
  EXPECT_EQ(m["layers"][0]["digest"], Sha(gz1));
  // The schema 1 manifest above gives no sizes, so the copy has to supply them, for the repeated
  // layer as well as the fetched one.
  EXPECT_EQ(m["layers"][0]["size"], gz1.size());
  EXPECT_EQ(m["layers"][2]["size"], gz1.size());
  nlohmann::json config =
      nlohmann::json::parse(c.dest->blobs().at(base::digest::Digest(m["config"]["digest"])));
  // These are digests of the unpacked tars, although the blobs copied are gzip.
  EXPECT_EQ(config["rootfs"]["diff_ids"],
            nlohmann::json::array({Sha(kTar1), Sha(kTar2), Sha(kTar1)}));
  // No configuration blob in the source manifest, but the converted one has.
  EXPECT_THAT(c.report.str(), HasSubstr("Copying config "));
}

TEST(CopyTest, AHeldBlobIsStreamedAgainWhenItsDiffIDIsNeeded) {
  Copy c;
  const std::string gz1 = Gzip(kTar1);
  c.src->AddBlob(gz1);
  // Holding the blob would normally spare the fetch. Here the conversion needs the DiffID, which
  // takes the layer's content, so one request is still expected.
  c.dest->AddBlob(base::digest::Digest(Sha(gz1)), gz1);
  c.src->SetManifest(Schema1({Sha(gz1)}), manifest::Schema1ManifestType);
  c.dest->SetSupportedManifestMIMETypes({std::string(manifest::Schema2ManifestType)});
  ASSERT_THAT(c.Run(), IsOk());
  EXPECT_THAT(c.report.str(), HasSubstr("Copying blob " + Sha(gz1) + "\n"));
  EXPECT_EQ(c.src->blob_requests().size(), 1u);
}

TEST(CopyTest, AnXzLayerNeedingADiffIDFailsWithTheClosedPipe) {
  Copy c;
  // Only the signature has to be right for the layer to be taken for xz. The long filler keeps the
  // layer stream going after the DiffID side has given up.
  const std::string xz = std::string("\xFD\x37\x7A\x58\x5A\x00", 6) + std::string(100000, 'x');
  c.src->AddBlob(xz);
  c.src->SetManifest(Schema1({Sha(xz)}), manifest::Schema1ManifestType);
  c.dest->SetSupportedManifestMIMETypes({std::string(manifest::Schema2ManifestType)});
  auto r = c.Run();
  // The DiffID side cannot unpack xz and stops reading, so the side feeding it meets a closed
  // pipe. That error ends the copy, not the message about xz.
  EXPECT_THAT(r, ErrorIs(base::io::ErrClosedPipe));
  EXPECT_THAT(r, ErrorMessage(StartsWith("Error writing blob: ")));
  EXPECT_FALSE(c.dest->committed());
}

TEST(CopyTest, HeldBlobs) {
  {
    SCOPED_TRACE("held with another size: fails before anything is read");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    // Stores five bytes under the digest of kTar1, which gives the "size 5" in the message. The
    // size in the manifest is enough to notice this without fetching the blob.
    c.dest->AddBlob(base::digest::Digest(Sha(kTar1)), "short");
    EXPECT_THAT(c.Run(), ErrorMessage(fmt::format(
                             "Error: blob {} is already present, but with size 5 instead of {}",
                             Sha(kTar1), kTar1.size())));
    EXPECT_TRUE(c.src->blob_requests().empty());
  }
  {
    SCOPED_TRACE("held with the same size: reused");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.dest->AddBlob(base::digest::Digest(Sha(kTar1)), kTar1);
    ASSERT_THAT(c.Run(), IsOk());
    // Counts requests for this layer alone, leaving out other blobs such as the configuration.
    EXPECT_EQ(Fetches(*c.src, kTar1), 0);
    EXPECT_THAT(c.report.str(), HasSubstr("Skipping fetch of repeat blob " + Sha(kTar1) + "\n"));
  }
}

TEST(CopyTest, ForeignLayersAreLeftToTheirURLsWhereTheDestinationAllows) {
  // The first layer has the foreign type and a URL to fetch it from; the second is ordinary and
  // has to be copied in either case.
  const std::vector<Layer> layers = {
      {.bytes = kTar1,
       .media_type = std::string(manifest::Schema2ForeignLayerType),
       .urls = {"https://example.com/layer"}},
      {.bytes = kTar2}};
  Copy c;
  const std::string manifest = AddSchema2Image(*c.src, layers, {Sha(kTar1), Sha(kTar2)});
  c.dest->SetAcceptsForeignLayerURLs(true);
  ASSERT_THAT(c.Run(), IsOk());
  // The skipped layer keeps its entry and URL, so the manifest is still the source's, byte for
  // byte.
  EXPECT_EQ(*c.dest->manifest(), manifest);
  EXPECT_EQ(Fetches(*c.src, kTar1), 0);
  EXPECT_EQ(Fetches(*c.src, kTar2), 1);
  EXPECT_THAT(c.report.str(),
              HasSubstr(fmt::format("Skipping foreign layer \"{}\" copy to fake\n", Sha(kTar1))));

  Copy refused;
  AddSchema2Image(*refused.src, layers, {Sha(kTar1), Sha(kTar2)});
  ASSERT_THAT(refused.Run(), IsOk());
  // This destination was not set to accept foreign URLs, so the layer is fetched like an ordinary
  // one.
  EXPECT_EQ(Fetches(*refused.src, kTar1), 1);
}

TEST(CopyTest, MustMatchRuntimeOS) {
  // Only the exact text "windows" together with must_match is refused. The last two rows pin down
  // that a missing OS passes and that the comparison is case-sensitive.
  struct Case {
    std::string os;
    bool must_match;
    std::string error;  // empty: copies
  } cases[] = {
      {"windows", true, R"(image operating system "windows" cannot be used on "linux")"},
      {"windows", false, ""},
      {"linux", true, ""},
      {"", true, ""},
      {"Windows", true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.os + (k.must_match ? " must match" : ""));
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)}, k.os);
    c.dest->SetMustMatchRuntimeOS(k.must_match);
    if (k.error.empty()) {
      EXPECT_THAT(c.Run(), IsOk());
    } else {
      EXPECT_THAT(c.Run(), ErrorMessage(k.error));
      // The check precedes the layer copy, so a refused image leaves no blobs behind.
      EXPECT_TRUE(c.dest->put_blob_calls().empty());
    }
  }
}

TEST(CopyTest, AManifestListIsRefusedAfterThePolicy) {
  Copy c;
  // Serves only to build a valid single image manifest; its blobs are not added to c.src.
  FakeImageSource target_holder;
  const std::string inner = AddSchema2Image(target_holder, {{.bytes = kTar1}}, {Sha(kTar1)});
  // Stored under its own digest, so that the single entry of the list points at something the
  // source can serve.
  base::digest::Digest inner_digest = c.src->AddTargetManifest(inner, manifest::Schema2ManifestType);
  // The doubled braces are fmt escapes for literal ones. Size and digest come from `inner`, so the
  // entry matches the manifest it names.
  const std::string list = fmt::format(
      R"({{"schemaVersion":2,"mediaType":"{}","manifests":[{{"mediaType":"{}","size":{},"digest":"{}","platform":{{"architecture":"amd64","os":"linux"}}}}]}})",
      manifest::ManifestListType, manifest::Schema2ManifestType, inner.size(),
      inner_digest.String());
  c.src->SetManifest(list, manifest::ManifestListType);
  EXPECT_THAT(c.Run(), ErrorMessage("can not copy fake:source: manifest contains multiple images"));
  EXPECT_TRUE(c.dest->put_blob_calls().empty());
}

TEST(CopyTest, APolicyRefusalFailsTheCopy) {
  Copy c;
  AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
  c.policy = testing::PolicyContextOf(R"({"default":[{"type":"reject"}]})");
  EXPECT_THAT(c.Run(), ErrorMessage(StartsWith("Source image rejected: ")));
  // The policy decides before any layer is read, and both ends are closed although nothing was
  // copied.
  EXPECT_TRUE(c.src->blob_requests().empty());
  EXPECT_TRUE(c.src->closed());
  EXPECT_TRUE(c.dest->closed());
  EXPECT_FALSE(c.dest->committed());
}

TEST(CopyTest, OpeningFailuresNameTheReference) {
  Copy c;
  HandingReference no_dest("nowhere", nullptr, nullptr);
  // The destination is opened first, so this call fails before it gets to the source.
  EXPECT_THAT(Image(*c.policy, no_dest, *c.src_ref, nullptr),
              ErrorMessage("Error initializing destination fake:nowhere: no destination to hand out"));
  HandingReference no_src("nothing", nullptr, nullptr);
  EXPECT_THAT(Image(*c.policy, *c.dest_ref, no_src, nullptr),
              ErrorMessage("Error initializing source fake:nothing: no source to hand out"));
  // By the time the source fails to open, the destination is already open, so it has to be closed
  // on that path too.
  EXPECT_TRUE(c.dest->closed());
}

TEST(CopyTest, CloseFailuresStandInFrontOfAFailedCopyOnly) {
  // `want` is a prefix of the error. The source is closed first and the destination last, so the
  // destination's text stands outermost when both closes fail. After a policy refusal there is no
  // parsed image yet, hence the label "unparsed" instead of "source".
  struct Case {
    std::string name;
    bool policy_rejects, blob_fails, source_close_fails, dest_close_fails;
    std::string want;  // empty: the copy succeeds
  } cases[] = {
      {"dest after a failed copy", false, true, false, true,
       " (dest: dest close): Error writing blob: put failed"},
      {"both after a failed copy", false, true, true, true,
       " (dest: dest close):  (source: source close): Error writing blob: put failed"},
      {"unparsed after a refusal", true, false, true, false,
       " (unparsed: source close): Source image rejected: "},
      {"after a successful copy", false, false, true, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto inner = std::make_unique<FakeImageSource>();
    AddSchema2Image(*inner, {{.bytes = kTar1}}, {Sha(kTar1)});
    // Wraps the fake because this test needs a Close that can fail and a count of the closes.
    ChangingSource changing(std::move(inner), "");
    ChangingSource* src = &changing;
    if (k.source_close_fails) src->FailClose(base::Error::New("source close"));
    RecordingImageDestination d;
    RecordingImageDestination* dest = &d;
    if (k.blob_fails) dest->FailPutBlob(base::Error::New("put failed"));
    if (k.dest_close_fails) dest->FailClose(base::Error::New("dest close"));
    HandingReference src_ref("source", src, nullptr);
    HandingReference dest_ref("destination", nullptr, dest);
    auto policy = k.policy_rejects ? testing::PolicyContextOf(R"({"default":[{"type":"reject"}]})")
                                   : AcceptAnything();
    auto r = Image(*policy, dest_ref, src_ref, nullptr);
    if (k.want.empty()) {
      EXPECT_THAT(r, IsOk());
      EXPECT_TRUE(dest->committed());
    } else {
      EXPECT_THAT(r, ErrorMessage(StartsWith(k.want)));
    }
    // One close is expected on each path, whether it goes through the parsed image or through the
    // unparsed one.
    EXPECT_EQ(src->closes(), 1);
    EXPECT_TRUE(dest->closed());
  }
}

TEST(CopyTest, LaterFailuresLeaveTheDestinationUncommitted) {
  {
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    // Signatures are stored after the manifest and before Commit, so the destination has its
    // content but must stay uncommitted.
    c.dest->FailPutSignatures(base::Error::New("disk full"));
    EXPECT_THAT(c.Run(), ErrorMessage("Error writing signatures: disk full"));
    EXPECT_FALSE(c.dest->committed());
  }
  {
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.dest->FailCommit(base::Error::New("rename failed"));
    EXPECT_THAT(c.Run(), ErrorMessage("Error committing the finished image: rename failed"));
  }
  {
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    // The accepting policy does not trip over this failure; it surfaces when the copy reads the
    // signatures, as the prefix shows.
    c.src->FailSignatures(base::Error::New("lookaside down"));
    EXPECT_THAT(c.Run(), ErrorMessage("Error reading signatures: lookaside down"));
  }
}

TEST(CopyTest, ABlobNotMatchingItsDigestFailsTheCopy) {
  Copy c;
  AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
  // The manifest promises kTar1; the source serves other bytes under it.
  c.src->AddBlob(base::digest::Digest(Sha(kTar1)), kTar2);
  // The message says "writing", not "reading": kTar2 outlasts the look at its first bytes, so its
  // end, where the digests are compared, is reached while the destination is reading.
  EXPECT_THAT(c.Run(), ErrorMessage(fmt::format(
                           "Error writing blob: Digest did not match, expected {}, got {}",
                           Sha(kTar1), Sha(kTar2))));
  EXPECT_TRUE(c.dest->blobs().empty());
  EXPECT_FALSE(c.dest->committed());
}

// The manifest is written as the destination refuses types.
TEST(CopyTest, ManifestTypeFallback) {
  const std::string s2(manifest::Schema2ManifestType), oci(manifest::OCIManifestType),
      s1(manifest::Schema1ManifestType);
  // Makes a check that refuses the listed types, guessing the type from the manifest bytes
  // themselves. The inner lambda captures the list by value because it outlives this call.
  auto reject = [](std::vector<std::string> types) {
    return [types](std::string_view m) -> base::Result<> {
      std::string t = manifest::GuessMIMEType(m);
      for (const std::string& r : types) {
        if (t == r) return types::NewManifestTypeRejectedError(base::Error::New("refused " + t));
      }
      return base::Ok();
    };
  };
  {
    SCOPED_TRACE("the next candidate is taken");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    // The image is schema 2 already, so that type is tried first without conversion, and OCI
    // remains as the fallback.
    c.dest->SetSupportedManifestMIMETypes({s2, oci});
    c.dest->SetPutManifestCheck(reject({s2}));
    ASSERT_THAT(c.Run(), IsOk());
    EXPECT_EQ(manifest::GuessMIMEType(*c.dest->manifest()), oci);
    // The refused attempt is recorded too, so two calls mean one refusal and one success.
    EXPECT_EQ(c.dest->put_manifest_calls().size(), 2u);
    // The configuration is copied again for the second attempt.
    std::string r = c.report.str();
    // The first and last occurrence differ only if the line was reported at least twice.
    EXPECT_NE(r.find("Copying config"), r.rfind("Copying config"));
    EXPECT_TRUE(c.dest->committed());
  }
  {
    SCOPED_TRACE("every candidate refused");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.dest->SetSupportedManifestMIMETypes({s2, oci});
    c.dest->SetPutManifestCheck(reject({s2, oci}));
    // Attempts are listed in the order tried, each as the type followed by its error in
    // parentheses.
    EXPECT_THAT(c.Run(),
                ErrorMessage(fmt::format(
                    "Uploading manifest failed, attempted the following formats: "
                    "{}(Error writing manifest: refused {}), {}(Error writing manifest: refused {})",
                    s2, s2, oci, oci)));
    EXPECT_FALSE(c.dest->committed());
    EXPECT_TRUE(c.dest->closed());
  }
  {
    SCOPED_TRACE("a failure that is no type refusal is returned at once");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.dest->SetSupportedManifestMIMETypes({s2, oci});
    // A plain error is not a refusal of the type, so OCI is not tried even though the destination
    // supports it.
    c.dest->SetPutManifestCheck(
        [](std::string_view) -> base::Result<> { return base::Error::New("network down"); });
    EXPECT_THAT(c.Run(), ErrorMessage("Error writing manifest: network down"));
    EXPECT_EQ(c.dest->put_manifest_calls().size(), 1u);
  }
  {
    SCOPED_TRACE("a later candidate that needs DiffIDs not computed");
    Copy c;
    const std::string gz1 = Gzip(kTar1);
    c.src->AddBlob(gz1);
    c.src->SetManifest(Schema1({Sha(gz1)}), manifest::Schema1ManifestType);
    // Schema 1 matches the source and needs no DiffIDs, so none are computed during the layer
    // copy. When it is refused, schema 2 would need them, and that attempt fails before a second
    // manifest is put.
    c.dest->SetSupportedManifestMIMETypes({s1, s2});
    c.dest->SetPutManifestCheck(reject({s1}));
    EXPECT_THAT(c.Run(),
                ErrorMessage(fmt::format(
                    "Uploading manifest failed, attempted the following formats: "
                    "{}(Error writing manifest: refused {}), {}(Can not convert image to {}, "
                    "preparing DiffIDs for this case is not supported)",
                    s1, s1, s2, s2)));
  }
}

// The policy judges the manifest as first fetched, and that manifest is the
// one copied, even when the source would give another one later.
TEST(CopyTest, TheImageCopiedIsTheOneThePolicyJudged) {
  auto home = testing_support::GpgHome::Make();
  ASSERT_THAT(home, IsOk());
  auto key = home->GenerateKey({});
  ASSERT_THAT(key, IsOk());
  auto pub = home->ExportPublicKey(key->fingerprint);
  ASSERT_THAT(pub, IsOk());
  auto dir = base::TempDir::Make();
  ASSERT_THAT(dir, IsOk());
  // The policy names its key by file path, so the exported public key has to be on disk first.
  const std::string key_path = dir->path() + "/key.gpg";
  ASSERT_THAT(base::WriteFile(key_path, *pub, 0644), IsOk());

  // The name must agree with the reference signed below, "docker.io/library/busybox:latest", or
  // the policy would refuse the signature.
  auto inner = std::make_unique<FakeImageSource>(Named("busybox:latest"));
  const std::string judged = AddSchema2Image(*inner, {{.bytes = kTar1}}, {Sha(kTar1)});
  auto mech = signature::newGPGSigningMechanismInDirectory(home->path());
  ASSERT_THAT(mech, IsOk());
  auto sig = signature::SignDockerManifest(judged, "docker.io/library/busybox:latest", **mech,
                                           key->fingerprint);
  ASSERT_THAT(sig, IsOk());
  inner->SetSignatures({*sig});
  // Ownership moves into `changing` on the next line, so this pointer is how the fake is reached
  // from then on.
  FakeImageSource* fake = inner.get();
  // The second argument is the manifest that `changing` gives out later. Building it also makes it
  // the current manifest of `fake`, which is why the judged one is set again right after.
  ChangingSource changing(std::move(inner),
                          AddSchema2Image(*fake, {{.bytes = kTar2}}, {Sha(kTar2)}));
  fake->SetManifest(judged, manifest::Schema2ManifestType);
  RecordingImageDestination d;
  RecordingImageDestination* dest = &d;
  HandingReference src_ref("source", &changing, nullptr);
  HandingReference dest_ref("destination", nullptr, dest);
  auto policy = testing::PolicyContextOf(fmt::format(
      R"({{"default":[{{"type":"signedBy","keyType":"GPGKeys","keyPath":"{}"}}]}})", key_path));

  ASSERT_THAT(Image(*policy, dest_ref, src_ref, nullptr), IsOk());
  // A single read serves both the policy and the copy. A second read would have returned the other
  // manifest.
  EXPECT_EQ(fake->manifest_reads(), 1);
  EXPECT_EQ(*dest->manifest(), judged);
  EXPECT_THAT(dest->signatures(), ElementsAre(*sig));
  EXPECT_EQ(Fetches(*fake, kTar1), 1);
  // The source does hold kTar2, so following the later manifest would have succeeded unnoticed
  // without this check.
  EXPECT_EQ(Fetches(*fake, kTar2), 0);
}

TEST(CopyTest, SigningAddsASignatureOverTheBytesWritten) {
  auto home = testing_support::GpgHome::Make();
  ASSERT_THAT(home, IsOk());
  auto key = home->GenerateKey({});
  ASSERT_THAT(key, IsOk());
  // The copy opens its signing mechanism without naming a directory, so GnuPG finds the generated
  // key through this variable. It stays set for the rest of the process.
  ASSERT_EQ(::setenv("GNUPGHOME", home->path().c_str(), 1), 0);
  auto mech = signature::newGPGSigningMechanismInDirectory(home->path());
  ASSERT_THAT(mech, IsOk());
  // Returns the manifest digest inside a verified signature. If verification fails it returns the
  // error text instead, so the comparison fails with the cause in view.
  auto signed_digest = [&](const std::string& sig) {
    auto contents = (*mech)->Verify(sig);
    if (!contents) return contents.error().Message();
    return nlohmann::json::parse(contents->contents)["critical"]["image"]["docker-manifest-digest"]
        .get<std::string>();
  };
  {
    SCOPED_TRACE("with the source's signatures: appended, manifest unchanged");
    // The destination needs a registry name, since that is the identity the new signature is made
    // for.
    Copy c(nullptr, Named("registry.example/app:1"));
    const std::string manifest = AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.src->SetSignatures({"old"});
    // Compression is wanted, but the carried signature forbids changing the manifest, so the layer
    // goes through as it is.
    c.dest->SetShouldCompressLayers(true);
    Options o{.SignBy = key->fingerprint, .ReportWriter = &c.report};
    ASSERT_THAT(c.Run(&o), IsOk());
    EXPECT_EQ(*c.dest->manifest(), manifest);
    ASSERT_EQ(c.dest->signatures().size(), 2u);
    EXPECT_EQ(c.dest->signatures()[0], "old");
    EXPECT_EQ(signed_digest(c.dest->signatures()[1]), Sha(manifest));
    EXPECT_THAT(c.report.str(),
                HasSubstr("Writing manifest to image destination\nSigning manifest\nStoring signatures\n"));
  }
  {
    SCOPED_TRACE("signatures removed: the converted manifest is signed");
    Copy c(nullptr, Named("registry.example/app:1"));
    const std::string manifest = AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    c.src->SetSignatures({"old"});
    c.dest->SetShouldCompressLayers(true);
    Options o{.RemoveSignatures = true, .SignBy = key->fingerprint};
    ASSERT_THAT(c.Run(&o), IsOk());
    // With "old" dropped, the layer may be compressed, which changes the manifest. The new
    // signature must then cover the rewritten bytes and not the source's.
    EXPECT_NE(*c.dest->manifest(), manifest);
    ASSERT_EQ(c.dest->signatures().size(), 1u);
    EXPECT_EQ(signed_digest(c.dest->signatures()[0]), Sha(*c.dest->manifest()));
  }
  {
    SCOPED_TRACE("a destination without a registry name");
    Copy c;
    AddSchema2Image(*c.src, {{.bytes = kTar1}}, {Sha(kTar1)});
    Options o{.SignBy = key->fingerprint};
    EXPECT_THAT(c.Run(&o), ErrorMessage("Cannot determine canonical Docker reference for "
                                        "destination fake:destination"));
    // Signing comes after the manifest is written, so the manifest is there, but no signatures
    // were stored and nothing was committed.
    EXPECT_TRUE(c.dest->manifest().has_value());
    EXPECT_EQ(c.dest->put_signatures_calls(), 0);
    EXPECT_FALSE(c.dest->committed());
  }
}

TEST(CopyTest, ASignedSchema1ImageIsNotRewrittenForAnotherName) {
  // A schema 1 manifest carries a repository name, "library/busybox" here. Another destination
  // name calls for a rewrite, which the carried signature forbids.
  Copy c(nullptr, Named("registry.example/other:1"));
  const std::string gz1 = Gzip(kTar1);
  c.src->AddBlob(gz1);
  c.src->SetManifest(Schema1({Sha(gz1)}), manifest::Schema1ManifestType);
  c.src->SetSignatures({"sig"});
  EXPECT_THAT(c.Run(),
              ErrorMessage("Copying a schema1 image with an embedded Docker reference to "
                           "fake:registry.example/other:1 (Docker reference "
                           "registry.example/other:1) would invalidate existing signatures. "
                           "Explicitly enable signature removal to proceed anyway"));
  // The conflict is found while planning, before a layer is fetched.
  EXPECT_TRUE(c.src->blob_requests().empty());

  Copy removed(nullptr, Named("registry.example/other:1"));
  removed.src->AddBlob(gz1);
  removed.src->SetManifest(Schema1({Sha(gz1)}), manifest::Schema1ManifestType);
  Options o{.RemoveSignatures = true};
  ASSERT_THAT(removed.Run(&o), IsOk());
  // The embedded name is the repository path alone, without registry host or tag.
  EXPECT_EQ(removed.WrittenManifest()["name"], "other");
}

TEST(CopyTest, ProgressReportsFollowTheInterval) {
  Copy c;
  const std::string big = Tar({{"big", std::string(1 << 20, 'b')}});
  AddSchema2Image(*c.src, {{.bytes = big}}, {Sha(big)});
  ProgressQueue queue;
  std::vector<types::ProgressProperties> got;
  // Put waits for a taker, so the queue has to be drained on another thread while the copy runs.
  std::thread reader([&] {
    while (auto p = queue.Take()) got.push_back(*p);
  });
  // The smallest positive interval, so that reports come as often as possible; zero would turn
  // them off.
  Options o{.ProgressInterval = 1, .Progress = &queue};
  // EXPECT and not ASSERT: returning here would destroy a joinable thread, which ends the process.
  // Close makes the reader's loop stop, and the join makes `got` readable from this thread.
  EXPECT_THAT(c.Run(&o), IsOk());
  queue.Close();
  reader.join();
  std::vector<uint64_t> offsets;
  for (const types::ProgressProperties& p : got) {
    // Other blobs, such as the configuration, can report too and start again from their own
    // offsets, so only the layer's reports are compared.
    if (p.Artifact.Digest.String() == Sha(big)) offsets.push_back(p.Offset);
  }
  ASSERT_FALSE(offsets.empty());
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  // An upper bound only, since the last report need not fall on the end of the blob.
  EXPECT_LE(offsets.back(), big.size());

  Copy slow;
  AddSchema2Image(*slow.src, {{.bytes = big}}, {Sha(big)});
  ProgressQueue unread;  // nobody reads it: a report would hang the copy
  // An hour does not pass during this copy, so no report comes due and Put is not called.
  Options hour{.ProgressInterval = base::kHour, .Progress = &unread};
  EXPECT_THAT(slow.Run(&hour), IsOk());
}

// A destination that stops reading early must not leave the compression or
// DiffID task waiting on a pipe: the copy ends, and the DiffID still covers
// the whole layer.
TEST(CopyTest, ADestinationThatStopsEarlyNeverDeadlocksTheTasks) {
  // At 4 MiB the layer is far larger than the 4096 bytes the destination reads, so the tasks still
  // have data to pass on when it stops.
  const std::string big = Tar({{"big", std::string(4 << 20, 'z')}});
  auto run = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = run->get_future();
  // Captures copies, so the thread does not depend on locals of the test while it may be stuck.
  std::thread copier([run, big] {
    Copy c;
    c.src->AddBlob(big);
    c.src->SetManifest(Schema1({Sha(big)}), manifest::Schema1ManifestType);
    c.dest->SetSupportedManifestMIMETypes({std::string(manifest::Schema2ManifestType)});
    // Together with the conversion this has both tasks at work on the one layer: one compresses it
    // while the other computes its DiffID.
    c.dest->SetShouldCompressLayers(true);
    c.dest->StopPutBlobAfter(4096);
    auto r = c.Run();
    // A failed copy still fulfils the promise, so the wait below ends and the comparison shows the
    // error text.
    if (!r) return run->set_value("copy failed: " + r.error().Message());
    nlohmann::json m = c.WrittenManifest();
    nlohmann::json config =
        nlohmann::json::parse(c.dest->blobs().at(base::digest::Digest(m["config"]["digest"])));
    run->set_value(config["rootfs"]["diff_ids"][0].get<std::string>());
  });
  // Waits with a limit because a plain get() would hang along with the copy.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the copy did not end";
    std::_Exit(1);  // a deadlocked thread cannot be joined
  }
  // Joined, not detached: a thread still ending when the process exits
  // loses its OpenSSL thread state to the library's exit-time cleanup.
  copier.join();
  // The layer is an uncompressed tar, so its DiffID is the digest of `big` itself. A DiffID made
  // from just the part the destination read would differ.
  EXPECT_EQ(done.get(), Sha(big));
}

}  // namespace
}  // namespace image::copy
