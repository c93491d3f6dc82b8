/*
 * Tests hashing against known digests of "abc" and of empty input, then checks that incremental
 * and streamed sums equal the one-shot FromBytes. Two small readers play awkward sources, one that
 * trickles and one that fails. The remaining tests cover validation, splitting a text at its
 * colon, comparison and the JSON form.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "testing/matchers.h"

namespace base::digest {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

constexpr std::string_view kAbc256 =
    "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kAbc384 =
    "sha384:"
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134"
    "c825a7";
constexpr std::string_view kAbc512 =
    "sha512:"
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
    "eebbd454d4423643ce80e2a9ac94fa54ca49f";
constexpr std::string_view kEmpty256 =
    "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Yields its text one byte per read, as a slow pipe may.
class TrickleReader final : public io::Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit TrickleReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Zero tells FromReader that the input has ended. The test for an empty buffer also guards the
    // write to buf[0].
    if (s_.empty() || buf.empty()) return size_t{0};
    buf[0] = s_[0];
    s_.remove_prefix(1);
    return size_t{1};
  }

 private:
  std::string_view s_;
};

// Fails on the first read, to show that FromReader passes the error on.
class FailingReader final : public io::Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return Error::From(io::ErrUnexpectedEOF); }
};

TEST(DigestTest, KnownHashesOfEveryAlgorithm) {
  EXPECT_EQ(FromBytes("abc").String(), kAbc256);
  EXPECT_EQ(FromBytes("abc", Algorithm::kSHA384).String(), kAbc384);
  EXPECT_EQ(FromBytes("abc", Algorithm::kSHA512).String(), kAbc512);
  EXPECT_EQ(FromBytes("").String(), kEmpty256);
  // The parts of each digest must agree with the lookup functions; SHA-384, for instance, gives 2
  // * 48 = 96 digits.
  for (Algorithm a : {Algorithm::kSHA256, Algorithm::kSHA384, Algorithm::kSHA512}) {
    Digest d = FromBytes("abc", a);
    EXPECT_EQ(d.Hex().size(), 2 * HashSize(a));
    EXPECT_EQ(d.AlgorithmPart(), AlgorithmName(a));
    EXPECT_EQ(d.algorithm(), a);
    EXPECT_THAT(d.Validate(), IsOk());
  }
}

TEST(DigestTest, DigesterSumsWhatWasFedAndCanGoOn) {
  Digester d;
  // Before any input, the sum is that of zero bytes.
  EXPECT_EQ(d.Sum().String(), kEmpty256);
  d.Update("a");
  ASSERT_THAT(d.Write("b"), IsOkAndHolds(1u));
  d.Update("");
  EXPECT_EQ(d.Sum(), FromBytes("ab"));
  d.Update("c");
  EXPECT_EQ(d.Sum().String(), kAbc256);
  EXPECT_EQ(d.Sum().String(), kAbc256);  // Sum does not end the state

  // The move carries the running state along: "abc" went in before it and "d" goes in after.
  Digester moved = std::move(d);
  moved.Update("d");
  EXPECT_EQ(moved.Sum(), FromBytes("abcd"));
}

TEST(DigestTest, FromReaderTakesEveryByteAndReturnsReadErrors) {
  // Three megabytes take at least three reads into FromReader's buffer of one megabyte.
  std::string big(3 << 20, 'x');
  // 4093 does not divide the buffer size, so the marks fall at different offsets in each block.
  // With nothing but 'x', swapped or repeated blocks of equal size would go unnoticed.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i);
  io::StringReader r(big);
  EXPECT_THAT(FromReader(r, Algorithm::kSHA512), IsOkAndHolds(FromBytes(big, Algorithm::kSHA512)));
  // Three reads of one byte each show that a short read is not taken for the end.
  TrickleReader t("abc");
  EXPECT_THAT(FromReader(t), IsOkAndHolds(Digest(std::string(kAbc256))));
  FailingReader f;
  EXPECT_THAT(FromReader(f), ErrorIs(io::ErrUnexpectedEOF));
}

TEST(DigestTest, Validate) {
  const std::string h64(64, 'a'), h96(96, 'F'), h128(128, '0');
  struct Case {
    std::string text;
    const Sentinel* err;  // null: valid
  };
  // The failing cases follow the order of Validate's checks: format, algorithm, length. "SHA256:"
  // has a valid form but no matching name, and 63 digits after "sha256:" fail only at the last
  // step.
  const Case cases[] = {
      {"sha256:" + h64, nullptr},
      {"sha384:" + h96, nullptr},  // upper-case digits are accepted
      {"sha512:" + h128, nullptr},
      {"sha256:" + std::string(32, 'a') + std::string(32, 'B'), nullptr},
      {"", &ErrDigestInvalidFormat},
      {"sha256", &ErrDigestInvalidFormat},
      {"sha256:", &ErrDigestInvalidFormat},
      {":" + h64, &ErrDigestInvalidFormat},
      {"sha256:" + h64.substr(1) + "g", &ErrDigestInvalidFormat},
      {"sha 256:" + h64, &ErrDigestInvalidFormat},
      {"sha256:" + h64 + ":", &ErrDigestInvalidFormat},
      {"SHA256:" + h64, &ErrDigestUnsupported},
      {"md5:" + std::string(32, 'a'), &ErrDigestUnsupported},
      {"sha256:" + h64.substr(1), &ErrDigestInvalidLength},
      {"sha512:" + h64, &ErrDigestInvalidLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.err == nullptr) {
      EXPECT_THAT(Digest(c.text).Validate(), IsOk());
      // Parse must agree with Validate and keep the text as given, upper-case digits included.
      EXPECT_THAT(Digest::Parse(c.text), IsOkAndHolds(Digest(c.text)));
    } else {
      EXPECT_THAT(Digest(c.text).Validate(), ErrorIs(*c.err));
      EXPECT_THAT(Digest::Parse(c.text), ErrorIs(*c.err));
    }
  }
}

TEST(DigestTest, PartsOfTextsWithoutColon) {
  Digest d("abc");
  EXPECT_EQ(d.AlgorithmPart(), "abc");
  EXPECT_EQ(d.Hex(), "");
  EXPECT_EQ(d.algorithm(), std::nullopt);
  // Only the first colon splits the text; the second stays in the part after it.
  EXPECT_EQ(Digest("sha384:x:y").Hex(), "x:y");
}

TEST(DigestTest, EquivalentIgnoresTheCaseOfDigitsOnly) {
  Digest lower{std::string(kAbc256)};
  std::string upper_text(kAbc256);
  // Index 7 is the first digit after "sha256:", so the algorithm name stays in lower case.
  for (size_t i = 7; i < upper_text.size(); ++i)
    upper_text[i] = static_cast<char>(std::toupper(upper_text[i]));
  Digest upper(upper_text);
  // Operator == compares the texts exactly, so the two differ here although they are equivalent.
  EXPECT_NE(lower, upper);
  EXPECT_TRUE(Equivalent(lower, upper));
  EXPECT_TRUE(Equivalent(lower, lower));
  EXPECT_FALSE(Equivalent(lower, FromBytes("abd")));
  // The same digits under an upper-case name are not equivalent, since the prefix must match
  // exactly.
  EXPECT_FALSE(Equivalent(Digest("SHA256:" + std::string(kAbc256.substr(7))), lower));
  EXPECT_FALSE(Equivalent(FromBytes("abc", Algorithm::kSHA512), lower));
  EXPECT_TRUE(Equivalent(Digest("x"), Digest("x")));
  // Without a colon nothing counts as digits, so letter case matters.
  EXPECT_FALSE(Equivalent(Digest("x"), Digest("X")));
}

// A minimal object with one digest field, so that the test reaches UnmarshalJson through the field
// reader.
struct WithDigest {
  Digest d;
};
Result<> ReadJson(const Json& v, WithDigest* w) { return ReadField(v, "d", &w->d); }

TEST(DigestTest, JsonIsAString) {
  JsonWriter w;
  w.BeginObject();
  w.Field("d", FromBytes("abc"));
  // The empty digest is left out, so "e" does not appear in the expected text.
  w.OmitEmpty("e", Digest());
  w.EndObject();
  // Doubled braces are fmt's escape for single ones.
  EXPECT_THAT(w.Finish(), IsOkAndHolds(fmt::format("{{\"d\":\"{}\"}}", kAbc256)));

  WithDigest got;
  ASSERT_THAT(FromJson(fmt::format("{{\"d\":\"{}\"}}", kAbc256), &got), IsOk());
  EXPECT_EQ(got.d.String(), kAbc256);
  // A number is no digest text; the type error must name the field it was found in.
  auto bad = FromJson("{\"d\":5}", &got);
  ASSERT_FALSE(bad.ok());
  ASSERT_NE(bad.error().As<JsonTypeError>(), nullptr);
  EXPECT_EQ(bad.error().As<JsonTypeError>()->field, "d");
}

}  // namespace
}  // namespace base::digest
