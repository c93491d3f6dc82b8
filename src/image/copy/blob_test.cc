/*
 * Exercises the steps below a whole-image copy: the reader that checks digests, the choice between
 * passing a blob through and gzipping it, the extra consumer of the source stream, and helpers for
 * DiffIDs, layer comparison and progress reports. The blob cases build a Blob, adjust its
 * recording destination, call Copy, and then compare the exact error text or what the destination
 * recorded. Bytes and promised digest are passed separately, so a mismatch is provoked by
 * promising the digest of other bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image/copy/internal/copier.h"
#include "image/copy/test_util.h"
#include "storage/pkg/units/units.h"
#include "testing/matchers.h"

namespace image::copy::internal {
namespace {

using ::testing::HasSubstr;
using copy::testing::Gunzip;
using copy::testing::Gzip;
using copy::testing::Tar;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::RecordingImageDestination;

base::digest::Digest Sha(std::string_view data) { return base::digest::FromBytes(data); }

// An imageCopier with just the members that these blob copies need. `ic` holds the addresses of
// its siblings `dest` and `report`, so a copied or moved Blob would still write to the old one.
struct Blob {
  Blob() {
    ic.dest = &dest;
    ic.reportWriter = &report;
    ic.canModifyManifest = true;
  }
  // Copies `bytes` promised as `digest`, with a sink for the whole source
  // stream when `sink` is given.
  base::Result<types::BlobInfo> Copy(std::string_view bytes, base::digest::Digest digest,
                                     bool canCompress, base::io::StringWriter* sink = nullptr) {
    base::io::StringReader in(bytes);
    // Stays empty without a sink, which means that nobody but the destination needs the source
    // bytes.
    OriginalLayerCopyWriterFunc get;
    if (sink != nullptr) {
      get = [sink, this](pkg::compression::DecompressorFunc d) -> base::io::Writer* {
        decompressor_seen = d;
        return sink;
      };
    }
    // The promised size is the true length of `bytes`, so a caller can make the digest wrong but
    // not the size.
    return ic.copyBlobFromStream(
        in, types::BlobInfo{.Digest = std::move(digest), .Size = static_cast<int64_t>(bytes.size())},
        get, canCompress);
  }
  RecordingImageDestination dest;
  base::io::StringWriter report;
  imageCopier ic;
  // Stays null unless Copy got a sink and the copier asked for its writer.
  pkg::compression::DecompressorFunc decompressor_seen = nullptr;
};

// Far longer than the 10 bytes after which some destinations below stop, so that an early stop
// leaves a real remainder.
const std::string kTar = Tar({{"file", std::string(5000, 'f')}});

TEST(DigestingReaderTest, RefusesDigestsItCannotCheck) {
  base::io::StringReader in("x");
  // The first digest has a known algorithm with a malformed value, the second has no algorithm at
  // all, and the third is well formed but of an algorithm that is not supported, which adds a
  // reason to the message.
  struct Case {
    std::string digest, error;
  } cases[] = {
      {"sha256:xyz", "Invalid digest specification sha256:xyz"},
      {"nonsense", "Invalid digest specification nonsense"},
      {"sha1:" + std::string(40, 'a'),
       "Invalid digest specification sha1:" + std::string(40, 'a') +
           ": unsupported digest algorithm sha1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.digest);
    EXPECT_THAT(newDigestingReader(in, base::digest::Digest(k.digest)), ErrorMessage(k.error));
  }
  Blob b;
  EXPECT_THAT(b.Copy("x", base::digest::Digest("sha256:xyz"), false),
              ErrorMessage("Error preparing to verify blob sha256:xyz: Invalid digest "
                           "specification sha256:xyz"));
}

TEST(DigestingReaderTest, ChecksEveryAlgorithmAtTheEnd) {
  for (auto a : {base::digest::Algorithm::kSHA256, base::digest::Algorithm::kSHA384,
                 base::digest::Algorithm::kSHA512}) {
    SCOPED_TRACE(base::digest::AlgorithmName(a));
    base::io::StringReader good(kTar);
    auto r = newDigestingReader(good, base::digest::FromBytes(kTar, a));
    ASSERT_THAT(r, IsOk());
    EXPECT_THAT(base::io::ReadAll(**r), IsOk());
    EXPECT_FALSE((*r)->validationFailed());

    // The first kTar.size() bytes are the promised ones, so the extra byte can be noticed only
    // when the stream has ended.
    const std::string longer = kTar + "!";
    base::io::StringReader bad(longer);
    auto w = newDigestingReader(bad, base::digest::FromBytes(kTar, a));
    ASSERT_THAT(w, IsOk());
    EXPECT_THAT(base::io::ReadAll(**w),
                ErrorMessage(fmt::format("Digest did not match, expected {}, got {}",
                                         base::digest::FromBytes(kTar, a).String(),
                                         base::digest::FromBytes(kTar + "!", a).String())));
    EXPECT_TRUE((*w)->validationFailed());
  }
}

TEST(CopyBlobTest, AShortBlobNotMatchingFailsInCompressionDetection) {
  Blob b;
  // Looking for a compression format at the start of the stream already uses up these four bytes.
  // The end, and with it the mismatch, is reached there, so the error says "reading" and PutBlob
  // is not called.
  EXPECT_THAT(b.Copy("tiny", Sha("other"), false),
              ErrorMessage(fmt::format("Error reading blob {}: Digest did not match, expected {}, "
                                       "got {}",
                                       Sha("other").String(), Sha("other").String(),
                                       Sha("tiny").String())));
  EXPECT_TRUE(b.dest.put_blob_calls().empty());
}

TEST(CopyBlobTest, CompressionOnTheFly) {
  // `compressed` is the expected outcome: true only for input not recognised as compressed, with
  // both flags set. The bzip2 and xz rows are a format signature plus filler, since nothing here
  // unpacks them. The xz signature needs its explicit length of 6 because it ends in a zero byte.
  struct Case {
    std::string name;
    std::string bytes;
    bool canCompress, destWants, compressed;
  } cases[] = {
      {"uncompressed, allowed, wanted", kTar, true, true, true},
      {"uncompressed, not allowed", kTar, false, true, false},
      {"uncompressed, not wanted", kTar, true, false, false},
      {"gzip", Gzip(kTar), true, true, false},
      {"bzip2", "BZh91AY&SY" + std::string(100, 'b'), true, true, false},
      {"xz", std::string("\xFD\x37\x7A\x58\x5A\x00", 6) + std::string(100, 'x'), true, true, false},
      {"empty", "", true, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Blob b;
    b.dest.SetShouldCompressLayers(k.destWants);
    auto r = b.Copy(k.bytes, Sha(k.bytes), k.canCompress);
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(b.dest.put_blob_calls().size(), 1u);
    const types::BlobInfo& given = b.dest.put_blob_calls()[0];
    // The lookup uses the returned digest, so it throws if the copier reports a digest under which
    // nothing was stored.
    const std::string& stored = b.dest.blobs().at(r->Digest);
    EXPECT_EQ(r->Size, static_cast<int64_t>(stored.size()));
    if (k.compressed) {
      // The digest and size of a gzip stream are not known before it is made, so the destination
      // gets an empty BlobInfo and the result carries the values of what was stored.
      EXPECT_EQ(given, types::BlobInfo{});
      EXPECT_EQ(Gunzip(stored), k.bytes);
      EXPECT_NE(r->Digest, Sha(k.bytes));
    } else {
      EXPECT_EQ(given.Digest, Sha(k.bytes));
      EXPECT_EQ(stored, k.bytes);
      EXPECT_EQ(r->Digest, Sha(k.bytes));
    }
  }
}

TEST(CopyBlobTest, TheSinkSeesTheWholeSourceStreamEvenWhenTheDestinationStopsEarly) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed on the fly" : "as it is");
    Blob b;
    b.dest.SetShouldCompressLayers(compress);
    b.dest.StopPutBlobAfter(10);
    base::io::StringWriter sink;
    // Already gzip, so it passes unchanged in both rounds; `compress` makes a difference only for
    // kTar further down.
    const std::string gz = Gzip(kTar);
    ASSERT_THAT(b.Copy(gz, Sha(gz), true, &sink), IsOk());
    EXPECT_EQ(sink.str(), gz);
    EXPECT_NE(b.decompressor_seen, nullptr);

    // And the digest is checked while the rest is read.
    Blob bad;
    bad.dest.SetShouldCompressLayers(compress);
    bad.dest.StopPutBlobAfter(10);
    base::io::StringWriter bad_sink;
    // The destination stops long before the end of kTar, so the mismatch turns up while the
    // remainder is read for the sink, with the same text in both rounds.
    EXPECT_THAT(bad.Copy(kTar, Sha("other"), true, &bad_sink),
                ErrorMessage(fmt::format("Error reading input blob {}: Digest did not match, "
                                         "expected {}, got {}",
                                         Sha("other").String(), Sha("other").String(),
                                         Sha(kTar).String())));
  }
  // Without a sink, what the destination did not read is not checked.
  Blob unchecked;
  unchecked.dest.StopPutBlobAfter(10);
  unchecked.dest.SetShouldCompressLayers(false);
  EXPECT_THAT(unchecked.Copy(kTar, Sha("other"), true), IsOk());
}

TEST(CopyBlobTest, DestinationsThatHideFaults) {
  {
    Blob b;
    b.dest.SetShouldCompressLayers(false);
    // The destination swallows the read error and PutBlob looks successful, yet the copy must
    // still fail.
    b.dest.IgnoreReadErrors(true);
    EXPECT_THAT(b.Copy(kTar, Sha("other"), false),
                ErrorMessage(fmt::format("Internal error writing blob {}, digest verification "
                                         "failed but was ignored",
                                         Sha("other").String())));
  }
  {
    Blob b;
    b.dest.SetShouldCompressLayers(false);
    // For a blob passed through unchanged, the digest that the destination returns has to equal
    // the promised one.
    b.dest.ReportDigest(Sha("elsewhere"));
    EXPECT_THAT(b.Copy(kTar, Sha(kTar), false),
                ErrorMessage(fmt::format("Internal error writing blob {}, blob with digest {} "
                                         "saved with digest {}",
                                         Sha(kTar).String(), Sha(kTar).String(),
                                         Sha("elsewhere").String())));
  }
  {
    Blob b;
    b.dest.SetShouldCompressLayers(false);
    b.dest.FailPutBlob(base::Error::New("disk full"));
    EXPECT_THAT(b.Copy(kTar, Sha(kTar), true), ErrorMessage("Error writing blob: disk full"));
    // The bar's line is ended on failure too.
    EXPECT_EQ(b.report.str(),
              "0 B / " + storage::pkg::units::HumanSize(static_cast<double>(kTar.size())) + "\n");
  }
}

TEST(ComputeDiffIDTest, DigestsTheUncompressedStream) {
  base::io::StringReader plain(kTar);
  // A null decompressor hashes the stream as it is; the gzip case below unpacks first and so gives
  // the same digest.
  EXPECT_THAT(computeDiffID(plain, nullptr), testing_support::IsOkAndHolds(Sha(kTar)));
  const std::string gz = Gzip(kTar);
  base::io::StringReader compressed(gz);
  EXPECT_THAT(computeDiffID(compressed, pkg::compression::GzipDecompressor),
              testing_support::IsOkAndHolds(Sha(kTar)));
  base::io::StringReader xz("\xFD\x37\x7A\x58\x5A\x00");
  EXPECT_THAT(computeDiffID(xz, pkg::compression::XzDecompressor),
              ErrorMessage("Decompressing xz streams is not supported"));
}

TEST(LayerDigestsDifferTest, ComparesDigestsOnly) {
  types::BlobInfo a{.Digest = Sha("a"), .Size = 1}, b{.Digest = Sha("b"), .Size = 1};
  types::BlobInfo a_other_size{.Digest = Sha("a"), .Size = 7, .URLs = {"u"}};
  EXPECT_FALSE(layerDigestsDiffer({a, b}, {a_other_size, b}));
  // Position counts: the same two digests in another order are a difference, and so is another
  // length.
  EXPECT_TRUE(layerDigestsDiffer({a, b}, {b, a}));
  EXPECT_TRUE(layerDigestsDiffer({a}, {a, b}));
  EXPECT_FALSE(layerDigestsDiffer({}, {}));
}

// Put returns only after the report was taken, so the Close that follows cannot overtake it. The
// second Take yields nothing whether it was already waiting or starts after Close.
TEST(ProgressQueueTest, PutWaitsForATakeAndCloseEndsBoth) {
  ProgressQueue q;
  std::thread taker([&] {
    auto p = q.Take();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Offset, 7u);
    EXPECT_FALSE(q.Take().has_value());
  });
  EXPECT_TRUE(q.Put({.Offset = 7}));
  q.Close();
  taker.join();
  // Nobody is taking any more, so this would hang if a closed queue still made Put wait.
  EXPECT_FALSE(q.Put({.Offset = 8}));
}

}  // namespace
}  // namespace image::copy::internal
