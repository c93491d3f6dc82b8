/*
 * Runs the reference functions over tables of inputs and expected results, one row per rule of the
 * grammar or of normalisation. Rows for Parse and ParseNormalizedNamed go through the shared
 * Check, which tests either the failure message or the printed text, each part of the name and a
 * second parse of that text. The later tests start from names made by MustParse and change,
 * shorten or retag them, then ask the results which kinds they answer. A small Named defined near
 * the end exercises the paths for values the package did not make. The tests share nothing but
 * constant strings, so they can run in any order.
 */
#include "image/docker/reference/reference.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/matchers.h"

namespace image::docker::reference {
namespace {

using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;

// A std::string rather than the string_view it comes from, so that the tables can build
// expectations with "+".
const std::string kD(DefaultRegistryDomain);
// Sixteen digits written four times, 64 in all: the length a sha256 digest needs, and also the
// length that ParseNormalizedNamed refuses as a bare name.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay below kHex64, because namespace-scope strings in one source file are initialised in
// the order they are written.
const std::string kSha = "sha256:" + kHex64;

// What a parsed reference looks like; a non-empty `error` is the expected
// failure message instead.
struct Want {
  std::string input;
  // Rows that set this stop here; the remaining fields are then left empty and are not looked at.
  std::string error;
  std::string string;  // String()
  // Empty means the part must be absent. That is unambiguous for a tag, since "foo:" does not
  // parse and so no parsed tag is empty.
  std::string domain, path, tag, digest;
  // Empty means the short form is not checked for this row.
  std::string familiar;  // FamiliarString()
};

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this function alone, so
// the caller's loop still goes on to the next row.
void Check(const Want& w, const base::Result<NamedPtr>& r) {
  // Long inputs, such as the 255-character names, are cut to 80 characters to keep failure output
  // readable.
  SCOPED_TRACE(w.input.size() > 80 ? w.input.substr(0, 80) + "..." : w.input);
  if (!w.error.empty()) {
    EXPECT_THAT(r, ErrorMessage(w.error));
    return;
  }
  ASSERT_THAT(r, IsOk());
  const NamedPtr& n = *r;
  EXPECT_EQ(n->String(), w.string);
  EXPECT_EQ(Domain(*n), w.domain);
  EXPECT_EQ(Path(*n), w.path);
  // Name has no leading "/" when the domain is empty: "foo_bar/baz" stays as it is, while domain
  // "foo" and path "bar" give "foo/bar".
  EXPECT_EQ(n->Name(), w.domain.empty() ? w.path : w.domain + "/" + w.path);
  auto tagged = AsTagged(n);
  EXPECT_EQ(tagged ? tagged->Tag() : "", w.tag);
  // A parsed value that has a tag must also answer as a name with a tag, so the two casts have to
  // agree; the digest casts below follow the same rule.
  EXPECT_EQ(tagged != nullptr, AsNamedTagged(n) != nullptr);
  auto digested = AsDigested(n);
  EXPECT_EQ(digested ? digested->Digest().String() : "", w.digest);
  EXPECT_EQ(digested != nullptr, AsCanonical(n) != nullptr);
  if (!w.familiar.empty()) {
    EXPECT_EQ(FamiliarString(*n), w.familiar);
  }
  // Every reference prints as a text that parses back to the same.
  auto again = Parse(n->String());
  // Fatal, because the next lines dereference the result.
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ((*again)->String(), n->String());
  // Equal text does not prove an equal split, so the domain is compared too: "a_b.c/d" must come
  // back with an empty domain both times.
  EXPECT_EQ(Domain(**again), w.domain);
}

// The first component counts as a domain in "localhost/foo" and "reg.x/foo", but "localhostx/foo"
// goes under the default domain. Upper case is refused in the repository part alone, so
// "Reg.x/foo" and "foo:TAG" pass while "foo/Bar:tag" fails. Empty text gives the general format
// error here, unlike in Parse.
TEST(ReferenceTest, ParseNormalizedNamed) {
  const Want cases[] = {
      {"ubuntu", "", kD + "/library/ubuntu", kD, "library/ubuntu", "", "", "ubuntu"},
      {"ubuntu:22.04", "", kD + "/library/ubuntu:22.04", kD, "library/ubuntu", "22.04", "",
       "ubuntu:22.04"},
      {"foo/bar", "", kD + "/foo/bar", kD, "foo/bar", "", "", "foo/bar"},
      {"library/foo/bar", "", kD + "/library/foo/bar", kD, "library/foo/bar", "", "",
       "library/foo/bar"},
      {"library/foo", "", kD + "/library/foo", kD, "library/foo", "", "", "foo"},
      {kD + "/library/foo", "", kD + "/library/foo", kD, "library/foo", "", "", "foo"},
      {"localhost/foo", "", "localhost/foo", "localhost", "foo", "", "", "localhost/foo"},
      {"localhost:5000/foo:1", "", "localhost:5000/foo:1", "localhost:5000", "foo", "1", "",
       "localhost:5000/foo:1"},
      {"reg.x/foo", "", "reg.x/foo", "reg.x", "foo", "", "", "reg.x/foo"},
      {"reg.x/library/foo", "", "reg.x/library/foo", "reg.x", "library/foo", "", "",
       "reg.x/library/foo"},
      {"Reg.x/foo", "", "Reg.x/foo", "Reg.x", "foo", "", "", "Reg.x/foo"},
      {"localhostx/foo", "", kD + "/localhostx/foo", kD, "localhostx/foo", "", "",
       "localhostx/foo"},
      {std::string(LegacyRegistryDomain) + "/foo", "", kD + "/library/foo", kD, "library/foo", "",
       "", "foo"},
      {std::string(LegacyRegistryDomain) + "/a/b", "", kD + "/a/b", kD, "a/b", "", "", "a/b"},
      {"foo:TAG", "", kD + "/library/foo:TAG", kD, "library/foo", "TAG", "", "foo:TAG"},
      {"foo@" + kSha, "", kD + "/library/foo@" + kSha, kD, "library/foo", "", kSha, "foo@" + kSha},
      {"foo:1@" + kSha, "", kD + "/library/foo:1@" + kSha, kD, "library/foo", "1", kSha,
       "foo:1@" + kSha},
      {"ab_c-d__e---f/g.h", "", kD + "/ab_c-d__e---f/g.h", kD, "ab_c-d__e---f/g.h", "", "", ""},
      // Split off as a domain for its ".", but no domain by the grammar.
      {"a_b.c/d", "", "a_b.c/d", "", "a_b.c/d", "", "", "a_b.c/d"},
      {"Foo", "invalid reference format: repository name must be lowercase"},
      {"foo/Bar:tag", "invalid reference format: repository name must be lowercase"},
      {"reg.x/Foo", "invalid reference format: repository name must be lowercase"},
      {kHex64,
       "invalid repository name (" + kHex64 + "), cannot specify 64-byte hexadecimal strings"},
      // 63 digits, or one upper-case digit, are names like any other.
      {kHex64.substr(1), "", kD + "/library/" + kHex64.substr(1), kD, "library/" + kHex64.substr(1),
       "", "", kHex64.substr(1)},
      {"A" + kHex64.substr(1), "invalid reference format: repository name must be lowercase"},
      {"", "invalid reference format"},
      {"foo bar", "invalid reference format"},
      {"foo:", "invalid reference format"},
      {"foo@sha256:abc", "invalid reference format"},
      {"foo@sha256:" + kHex64.substr(0, 40), "invalid checksum digest length"},
      {"foo@md5:" + kHex64.substr(0, 32), "unsupported digest algorithm"},
      {"/foo", "invalid reference format"},
      {"foo//bar", "invalid reference format"},
  };
  for (const Want& w : cases) Check(w, ParseNormalizedNamed(w.input));
}

// Without normalisation "foo/bar" has domain "foo", and a colon is read by what follows it:
// "foo:5000" has a tag, "foo:5000/bar" a port. Digests fail in two stages: 31 digits do not fit
// the grammar, while 32 fit it and are then refused for their length.
TEST(ReferenceTest, Parse) {
  // Exactly at the limit: 2 characters for "a/" plus 253 make 255. Adding a full tag must still
  // pass, as the tag is not counted, and one more "b" must fail.
  const std::string name255 = "a/" + std::string(253, 'b');
  // The longest tag that parses, 1 + 127 = 128 characters; a row below adds one more and expects a
  // format error.
  const std::string tag128 = "t" + std::string(127, 'x');
  const Want cases[] = {
      {"foo/bar", "", "foo/bar", "foo", "bar", "", "", "foo/bar"},
      {"foo_bar/baz", "", "foo_bar/baz", "", "foo_bar/baz", "", "", ""},
      {"foo:5000", "", "foo:5000", "", "foo", "5000", "", ""},
      {"foo:5000/bar", "", "foo:5000/bar", "foo:5000", "bar", "", "", ""},
      {"foo", "", "foo", "", "foo", "", "", "foo"},
      {kD + "/library/foo:1", "", kD + "/library/foo:1", kD, "library/foo", "1", "", "foo:1"},
      {"a.b/c/d/e:v1.0-rc_1", "", "a.b/c/d/e:v1.0-rc_1", "a.b", "c/d/e", "v1.0-rc_1", "", ""},
      {"x@sha512:" + kHex64 + kHex64, "", "x@sha512:" + kHex64 + kHex64, "", "x", "",
       "sha512:" + kHex64 + kHex64, ""},
      // Upper-case digits are accepted and kept as written.
      {"x@sha256:" + std::string(64, 'F'), "", "x@sha256:" + std::string(64, 'F'), "", "x", "",
       "sha256:" + std::string(64, 'F'), ""},
      {name255, "", name255, "a", std::string(253, 'b'), "", "", ""},
      {name255 + ":" + tag128, "", name255 + ":" + tag128, "a", std::string(253, 'b'), tag128, "",
       ""},
      {name255 + "b", "repository name must not be more than 255 characters"},
      {"a:" + tag128 + "x", "invalid reference format"},
      {"", "repository name must have at least one component"},
      {"Foo", "repository name must be lowercase"},
      {"foo/Bar", "repository name must be lowercase"},
      // Only the Kelvin sign and the dotted capital I lower-case to ASCII.
      {"\u212Aoo", "repository name must be lowercase"},
      {"\u0130x", "repository name must be lowercase"},
      {"\u00C9x", "invalid reference format"},
      {"foo bar", "invalid reference format"},
      {"\xff", "invalid reference format"},
      {"foo@sha256:" + kHex64.substr(0, 31), "invalid reference format"},
      {"foo@sha256:" + kHex64.substr(0, 32), "invalid checksum digest length"},
      {"foo@sha256:" + kHex64.substr(0, 63), "invalid checksum digest length"},
      {"foo@sha256:" + kHex64 + "0", "invalid checksum digest length"},
      {"foo@sha257:" + kHex64, "unsupported digest algorithm"},
      {"foo@SHA256:" + kHex64, "unsupported digest algorithm"},
      {"foo@a+b.c-d_e:" + kHex64.substr(0, 32), "unsupported digest algorithm"},
      {"foo-/bar", "invalid reference format"},
      {"-foo", "invalid reference format"},
  };
  for (const Want& w : cases) Check(w, Parse(w.input));
}

// Ties failures to the named error values, where the tables compare message text.
TEST(ReferenceTest, ErrorsAreTheFixedValues) {
  EXPECT_THAT(Parse(""), ErrorIs(ErrNameEmpty));
  EXPECT_THAT(Parse("A"), ErrorIs(ErrNameContainsUppercase));
  EXPECT_THAT(Parse("a b"), ErrorIs(ErrReferenceInvalidFormat));
  // One character over the limit of 255.
  EXPECT_THAT(Parse(std::string(256, 'a')), ErrorIs(ErrNameTooLong));
  // Dropping the first digit leaves 63, which fits the grammar but not the length of a sha256
  // digest.
  EXPECT_THAT(Parse("a@sha256:" + kHex64.substr(1)), ErrorIs(base::digest::ErrDigestInvalidLength));
  EXPECT_THAT(Parse("a@sha1:" + kHex64), ErrorIs(base::digest::ErrDigestUnsupported));
  EXPECT_THAT(ParseNamed("ubuntu"), ErrorIs(ErrNameNotCanonical));
}

// The length limit is reported only for text that fits the grammar: a megabyte of "a" is too long,
// but the same text with a space at the end has an invalid format. A matcher that backtracks would
// show up here as a very long run.
TEST(ReferenceTest, HugeAndRepetitiveNamesFailCleanlyAndQuickly) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::string mb(1 << 20, 'a');
  std::string slashes;
  // Makes 400,000 characters ending in "/", which is invalid as it stands; with one more "a" it
  // becomes 200,001 well-formed components and fails for its length instead.
  for (int i = 0; i < 200000; ++i) slashes += "a/";
  const Case cases[] = {
      {mb, "repository name must not be more than 255 characters"},
      {mb + ":tag", "repository name must not be more than 255 characters"},
      {mb + "A", "invalid reference format: repository name must be lowercase"},
      {mb + " ", "invalid reference format"},
      {slashes + "a", "repository name must not be more than 255 characters"},
      {slashes, "invalid reference format"},
      {std::string(1 << 20, '-'), "invalid reference format"},
      {"a@sha256:" + std::string(1 << 20, 'f'), "invalid checksum digest length"},
      {std::string(1 << 20, '/'), "invalid reference format"},
      {std::string(1 << 20, ':'), "invalid reference format"},
  };
  // Started after the inputs are built, so that their construction is not timed.
  auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_THAT(ParseNormalizedNamed(c.input), ErrorMessage(c.error));
  }
  // Generous: linear matching takes milliseconds here, a quadratic one
  // minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A name passes when normalising it changes nothing. "docker.io/ubuntu" has a domain but still
// gains "library/", so it prints differently and is refused; "localhost/foo" is already complete.
TEST(ReferenceTest, ParseNamedAcceptsOnlyCanonicalNames) {
  struct Case {
    std::string input;
    bool ok;
  };
  const Case cases[] = {
      {"ubuntu", false},
      {"library/ubuntu", false},
      {kD + "/ubuntu", false},
      {kD + "/library/ubuntu", true},
      {kD + "/library/ubuntu:1@" + kSha, true},
      {"localhost/foo", true},
      {"reg.x/foo:tag", true},
      {std::string(LegacyRegistryDomain) + "/library/ubuntu", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = ParseNamed(c.input);
    if (c.ok) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ((*r)->String(), c.input);
    } else {
      EXPECT_THAT(r, ErrorIs(ErrNameNotCanonical));
    }
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
// test continues with a null pointer, so callers that dereference it at once rely on their input
// being valid.
NamedPtr MustParse(std::string_view s) {
  auto r = ParseNormalizedNamed(s);
  EXPECT_THAT(r, IsOk());
  return r.ok() ? *r : nullptr;
}

TEST(ReferenceTest, WithTagAndWithDigest) {
  // Differs from kSha, so a row can tell a replaced digest from a kept one.
  const std::string other = "sha256:" + std::string(64, 'e');
  struct Case {
    std::string input;
    std::string tag, digest;  // applied when non-empty, tag first
    std::string want;         // String(), or the error
    // Both false marks a row that must fail, with `want` as its message; a successful call gives
    // at least one of the two kinds.
    bool tagged, canonical;
  };
  const Case cases[] = {
      {"foo", "1", "", kD + "/library/foo:1", true, false},
      {"foo:1", "2", "", kD + "/library/foo:2", true, false},
      {"foo@" + kSha, "1", "", kD + "/library/foo:1@" + kSha, true, true},
      {"foo:1@" + kSha, "2", "", kD + "/library/foo:2@" + kSha, true, true},
      {"foo", "", kSha, kD + "/library/foo@" + kSha, false, true},
      {"foo:1", "", kSha, kD + "/library/foo:1@" + kSha, true, true},
      {"foo@" + kSha, "", other, kD + "/library/foo@" + other, false, true},
      {"foo:1@" + kSha, "", other, kD + "/library/foo:1@" + other, true, true},
      {"foo", "", "sha256:" + std::string(32, 'a'),
       kD + "/library/foo@sha256:" + std::string(32, 'a'), false, true},  // the grammar only
      {"foo", "", "md5:" + std::string(32, 'a'), kD + "/library/foo@md5:" + std::string(32, 'a'),
       false, true},
      {"foo", std::string(128, 'a'), "", kD + "/library/foo:" + std::string(128, 'a'), true, false},
      {"foo", std::string(129, 'a'), "", "invalid tag format"},
      {"foo", ".a", "", "invalid tag format"},
      {"foo", "a b", "", "invalid tag format"},
      {"foo", "", "sha256:" + std::string(31, 'a'), "invalid digest format"},
      {"foo", "", "sha256" + kHex64, "invalid digest format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.tag + c.digest);
    NamedPtr n = MustParse(c.input);
    ASSERT_NE(n, nullptr);
    // One call is made per row: a non-empty tag selects WithTag, otherwise WithDigest runs. Both
    // results are converted to the same type so that one set of checks serves them.
    base::Result<NamedPtr> r = c.tag.empty() ? base::Result<NamedPtr>(WithDigest(*n, c.digest))
                                             : base::Result<NamedPtr>(WithTag(*n, c.tag));
    // No row expects success with neither kind, so this test is enough to pick out the failures.
    if (!c.tagged && !c.canonical) {
      EXPECT_THAT(r, ErrorMessage(c.want));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ((*r)->String(), c.want);
    EXPECT_EQ(AsNamedTagged(*r) != nullptr, c.tagged);
    EXPECT_EQ(AsCanonical(*r) != nullptr, c.canonical);
    // Changing the tag or digest must leave the two parts of the name as they were, not merely
    // print the same text.
    EXPECT_EQ(Domain(**r), kD);
    EXPECT_EQ(Path(**r), "library/foo");
  }
  EXPECT_THAT(WithTag(*MustParse("foo"), "-"), ErrorIs(ErrTagInvalidFormat));
  EXPECT_THAT(WithDigest(*MustParse("foo"), "x"), ErrorIs(ErrDigestInvalidFormat));
}

// A digest alone is enough to keep "latest" away: "foo@" with a digest comes back unchanged.
TEST(ReferenceTest, TagNameOnly) {
  EXPECT_EQ(TagNameOnly(MustParse("foo"))->String(), kD + "/library/foo:latest");
  EXPECT_NE(AsNamedTagged(TagNameOnly(MustParse("foo"))), nullptr);
  // The first element is spelled as a std::string so that all three have one type, which the
  // braced list needs in a range-for.
  for (std::string s : {std::string("foo:1"), "foo@" + kSha, "foo:1@" + kSha}) {
    SCOPED_TRACE(s);
    NamedPtr n = MustParse(s);
    // Compares pointers, not text: the very same object must come back.
    EXPECT_EQ(TagNameOnly(n), n);
  }
}

// "library/" is dropped only from a two-component path on the default domain, so "library/foo/bar"
// and "reg.x/library/foo" keep it. The cast to NormalizedNamed is to a reference and would throw
// if a parsed value did not answer that kind.
TEST(ReferenceTest, FamiliarForms) {
  struct Case {
    std::string input, name, string;
  };
  const Case cases[] = {
      {"ubuntu", "ubuntu", "ubuntu"},
      {"ubuntu:1@" + kSha, "ubuntu", "ubuntu:1@" + kSha},
      {"foo/bar:1", "foo/bar", "foo/bar:1"},
      {"library/foo/bar", "library/foo/bar", "library/foo/bar"},
      {"reg.x/library/foo", "reg.x/library/foo", "reg.x/library/foo"},
      {"localhost:5000/foo@" + kSha, "localhost:5000/foo", "localhost:5000/foo@" + kSha},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    NamedPtr n = MustParse(c.input);
    EXPECT_EQ(FamiliarName(*n), c.name);
    EXPECT_EQ(FamiliarString(*n), c.string);
    // The familiar form keeps the kind.
    auto f = dynamic_cast<const internal::NormalizedNamed&>(*n).Familiar();
    // Compares presence only; the text of the tag and digest is already covered by FamiliarString
    // above.
    EXPECT_EQ(AsTagged(f) != nullptr, AsTagged(n) != nullptr);
    EXPECT_EQ(AsDigested(f) != nullptr, AsDigested(n) != nullptr);
  }
}

// A Named of some other implementation: only Name and String.
class OtherNamed final : public Named {
 public:
  explicit OtherNamed(std::string n) : n_(std::move(n)) {}
  std::string Name() const override { return n_; }
  // The suffix makes String differ from Name, so a test can see which of the two a function
  // returned.
  std::string String() const override { return n_ + ":x"; }

 private:
  std::string n_;
};

// "reg.x:5000/a/b" fits the name grammar and is split at its first "/", while "Not A Name" does
// not fit and becomes all path.
TEST(ReferenceTest, OtherImplementations) {
  OtherNamed split("reg.x:5000/a/b");
  EXPECT_EQ(Domain(split), "reg.x:5000");
  EXPECT_EQ(Path(split), "a/b");
  EXPECT_EQ(FamiliarName(split), "reg.x:5000/a/b");
  EXPECT_EQ(FamiliarString(split), "reg.x:5000/a/b:x");
  OtherNamed odd("Not A Name");
  EXPECT_EQ(Domain(odd), "");
  EXPECT_EQ(Path(odd), "Not A Name");
  // Succeeds although the name itself would not parse: WithTag checks the tag and takes the name
  // as given.
  auto tagged = WithTag(odd, "t");
  ASSERT_THAT(tagged, IsOk());
  EXPECT_EQ((*tagged)->String(), "Not A Name:t");
  EXPECT_EQ(Domain(**tagged), "");
  auto canonical = WithDigest(split, kSha);
  ASSERT_THAT(canonical, IsOk());
  EXPECT_EQ((*canonical)->String(), "reg.x:5000/a/b@" + kSha);
  EXPECT_EQ(Domain(**canonical), "");  // a whole Name is taken as the path
}

}  // namespace
}  // namespace image::docker::reference
