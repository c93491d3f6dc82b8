/*
 * Parses, builds and prints image references of the form name, ":" tag, "@" digest. The grammar is
 * put together from small expression builders and compiled once; Parse checks a text against it,
 * cuts out the parts by hand and gives them to Make, which picks the class by which parts are
 * present. ParseNormalizedNamed first expands a short name to its full form and then calls Parse,
 * while the Familiar methods go the other way. Callers learn whether a reference has a tag or a
 * digest through dynamic_cast, so its class must agree with its parts. References keep their parts
 * unchanged once built, and WithTag and WithDigest make new ones.
 */
#include "image/docker/reference/reference.h"

#include <locale.h>
#include <re2/re2.h>
#include <wctype.h>

#include <array>
#include <initializer_list>

#include "base/quote.h"

namespace image::docker::reference {
namespace {

using base::Error;
using base::Result;

// ---- the grammar ----

// Builders of expression texts. Go-style quoting: only the characters that
// are special in an expression are escaped.
std::string literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The dot in a domain becomes "\." and matches only itself, while "/" and ":" have no special
    // meaning and stay as they are.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
std::string expression(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}
// The group does not capture, so submatch numbers count the capture() calls alone. SplitName
// depends on those numbers.
std::string group(std::initializer_list<std::string_view> parts) {
  return "(?:" + expression(parts) + ")";
}
std::string optional(std::initializer_list<std::string_view> parts) { return group(parts) + "?"; }
// One or more times; wrapped in optional() it means zero or more.
std::string repeated(std::initializer_list<std::string_view> parts) { return group(parts) + "+"; }
// Formatted: GCC 12 warns of an overlapping copy in `"(" + text`, which
// cannot overlap (GCC bug 105329).
std::string capture(std::initializer_list<std::string_view> parts) {
  return fmt::format("({})", expression(parts));
}
std::string anchored(std::initializer_list<std::string_view> parts) {
  return fmt::format("^{}$", expression(parts));
}

struct Grammar {
  RE2 reference;      // groups: name, tag, digest (matched without them)
  RE2 anchored_name;  // groups: domain, path
  RE2 anchored_tag;
  RE2 anchored_digest;
  RE2 anchored_identifier;
};

// A separator must stand between two alphanumeric runs: "a.b", "a__b" and "a--b" fit, while "a_",
// "a..b" and "a___b" do not. Upper case is not allowed here, unlike in a domain.
std::string NameComponent() {
  const std::string alpha_numeric = "[a-z0-9]+";
  const std::string separator = "(?:[._]|__|[-]*)";
  return expression({alpha_numeric, optional({repeated({separator, alpha_numeric})})});
}

// A component may hold hyphens but not start or end with one. The port is part of the domain, so
// "localhost:5000" is a single domain.
std::string DomainExpr() {
  const std::string component = "(?:[a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9-]*[a-zA-Z0-9])";
  return expression({component, optional({repeated({literal("."), component})}),
                     optional({literal(":"), "[0-9]+"})});
}

// One word character and up to 127 more characters, so 1 to 128 in all; a tag cannot start with
// "." or "-".
constexpr std::string_view kTag = R"([\w][\w.-]{0,127})";
// This checks the shape alone: an algorithm name, a colon and at least 32 hexadecimal digits.
// Parse also calls Validate on the digest.
constexpr std::string_view kDigest =
    "[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*[:][[:xdigit:]]{32,}";

RE2::Options GrammarOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Room for the DFA on long inputs, so that a megabyte of text is still
  // matched in one linear pass.
  o.set_max_mem(64 << 20);
  return o;
}

const Grammar& G() {
  // Initialisation of a local static runs once even when several threads arrive together. The
  // object is never deleted, so it stays usable while other statics are destroyed at exit.
  static const Grammar* g = [] {
    const std::string component = NameComponent();
    const std::string domain = DomainExpr();
    const std::string name = expression({optional({domain, literal("/")}), component,
                                         optional({repeated({literal("/"), component})})});
    const RE2::Options o = GrammarOptions();
    return new Grammar{
        .reference = RE2(anchored({capture({name}), optional({literal(":"), capture({kTag})}),
                                   optional({literal("@"), capture({kDigest})})}),
                         o),
        .anchored_name =
            RE2(anchored({optional({capture({domain}), literal("/")}),
                          capture({component, optional({repeated({literal("/"), component})})})}),
                o),
        .anchored_tag = RE2(anchored({kTag}), o),
        .anchored_digest = RE2(anchored({kDigest}), o),
        .anchored_identifier = RE2(anchored({"([a-f0-9]{64})"}), o),
    };
  }();
  return *g;
}

// Both ends are anchored, so the whole text must match. Asking for no submatches spares RE2 the
// work of locating them.
bool Matches(const RE2& re, std::string_view s) {
  return re.Match(s, 0, s.size(), RE2::ANCHOR_BOTH, nullptr, 0);
}

// ---- lower-casing as the system does it: rune by rune, Unicode simple
// mappings, invalid UTF-8 bytes becoming U+FFFD ----

locale_t Utf8Locale() {
  // newlocale gives null when the locale is not installed; ToLower then changes ASCII letters
  // only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // ASCII is handled without decoding or the locale, which covers ordinary references.
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
      ++i;
      continue;
    }
    auto [r, n] = base::DecodeRune(s.substr(i));
    char32_t lower = r;
    if (locale_t loc = Utf8Locale(); loc != static_cast<locale_t>(nullptr)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    }
    base::AppendRune(out, lower);
    // Advances by the bytes that were read, which may differ from the number written, since a
    // lower-case letter can have another encoded length.
    i += n;
  }
  return out;
}

// ---- the kinds ----

struct Repo {
  // Empty for a name without a domain, which includes the familiar form of a name in the default
  // registry.
  std::string domain;
  std::string path;

  std::string Name() const { return domain.empty() ? path : domain + "/" + path; }
  // Shortens names of the default registry and leaves others unchanged.
  // "docker.io/library/busybox" becomes "busybox" and "docker.io/ns/app" becomes "ns/app", but
  // "docker.io/library/a/b" keeps "library/a/b", since its path has three components.
  Repo Familiar() const {
    if (domain != DefaultRegistryDomain) return *this;
    Repo r{"", path};
    // A path of exactly two components whose first is "library".
    constexpr std::string_view kLibrary = "library/";
    if (std::string_view(path).starts_with(kLibrary) &&
        path.find('/', kLibrary.size()) == std::string::npos) {
      r.path = path.substr(kLibrary.size());
    }
    return r;
  }
};

// The parts every kind shares.
class RepoBase : public virtual internal::NamedRepository,
                 public virtual internal::NormalizedNamed {
 public:
  explicit RepoBase(Repo repo) : repo_(std::move(repo)) {}
  std::string Name() const override { return repo_.Name(); }
  std::string Domain() const override { return repo_.domain; }
  std::string Path() const override { return repo_.path; }

 protected:
  Repo repo_;
};

// The kind with neither tag nor digest, so casts to Tagged or Canonical give null.
class Repository final : public RepoBase {
 public:
  explicit Repository(Repo repo) : RepoBase(std::move(repo)) {}
  std::string String() const override { return Name(); }
  NamedPtr Familiar() const override { return std::make_shared<Repository>(repo_.Familiar()); }
};

// This class reaches Named both through RepoBase and through NamedTagged. Virtual inheritance
// leaves a single Named inside the object, without which the conversion to NamedPtr would be
// ambiguous.
class TaggedReference final : public RepoBase, public virtual NamedTagged {
 public:
  TaggedReference(Repo repo, std::string tag) : RepoBase(std::move(repo)), tag_(std::move(tag)) {}
  std::string String() const override { return Name() + ":" + tag_; }
  std::string Tag() const override { return tag_; }
  // The result is of the same kind and keeps the tag; the name alone gets shorter. The other kinds
  // follow the same rule with their own parts.
  NamedPtr Familiar() const override {
    return std::make_shared<TaggedReference>(repo_.Familiar(), tag_);
  }

 private:
  std::string tag_;
};

class CanonicalReference final : public RepoBase, public virtual Canonical {
 public:
  CanonicalReference(Repo repo, base::digest::Digest digest)
      : RepoBase(std::move(repo)), digest_(std::move(digest)) {}
  std::string String() const override { return Name() + "@" + digest_.String(); }
  base::digest::Digest Digest() const override { return digest_; }
  NamedPtr Familiar() const override {
    return std::make_shared<CanonicalReference>(repo_.Familiar(), digest_);
  }

 private:
  base::digest::Digest digest_;
};

// A name with both a tag and a digest.
class FullReference final : public RepoBase, public virtual NamedTagged, public virtual Canonical {
 public:
  FullReference(Repo repo, std::string tag, base::digest::Digest digest)
      : RepoBase(std::move(repo)), tag_(std::move(tag)), digest_(std::move(digest)) {}
  std::string String() const override { return Name() + ":" + tag_ + "@" + digest_.String(); }
  std::string Tag() const override { return tag_; }
  base::digest::Digest Digest() const override { return digest_; }
  NamedPtr Familiar() const override {
    return std::make_shared<FullReference>(repo_.Familiar(), tag_, digest_);
  }

 private:
  std::string tag_;
  base::digest::Digest digest_;
};

// An empty tag or digest means that the part is absent. Both are tested first, because the single
// tests below would otherwise match and drop the other part.
NamedPtr Make(Repo repo, std::string tag, base::digest::Digest digest) {
  if (!tag.empty() && !digest.empty()) {
    return std::make_shared<FullReference>(std::move(repo), std::move(tag), std::move(digest));
  }
  if (!tag.empty()) return std::make_shared<TaggedReference>(std::move(repo), std::move(tag));
  if (!digest.empty()) {
    return std::make_shared<CanonicalReference>(std::move(repo), std::move(digest));
  }
  return std::make_shared<Repository>(std::move(repo));
}

// Splits a name by the name grammar; the whole text as the path when it
// does not fit.
Repo SplitName(std::string_view name) {
  // m[0] is the whole name, m[1] the domain and m[2] the path; m[1] is empty when the name has no
  // domain. For "a/b" the grammar takes "a" as the domain, as it tries the optional domain first.
  re2::StringPiece m[3];
  if (!G().anchored_name.Match(name, 0, name.size(), RE2::ANCHOR_BOTH, m, 3)) {
    return Repo{"", std::string(name)};
  }
  return Repo{std::string(m[1].data(), m[1].size()), std::string(m[2].data(), m[2].size())};
}

// A reference that carries its parts is asked for them, so the split made at parsing is kept. For
// another kind of Named the whole name becomes the path.
Repo RepoOf(const Named& name) {
  if (auto* r = dynamic_cast<const internal::NamedRepository*>(&name)) {
    return Repo{r->Domain(), r->Path()};
  }
  return Repo{"", name.Name()};
}

}  // namespace

Result<NamedPtr> Parse(std::string_view s) {
  const Grammar& g = G();
  // A match without submatches runs on the DFA, in one fast pass even over
  // a megabyte; the parts are then found by hand.
  if (!Matches(g.reference, s)) {
    // The order picks the most telling error: an empty text first, then one that would fit if it
    // were in lower case, then everything else.
    if (s.empty()) return Error::From(ErrNameEmpty);
    if (Matches(g.reference, ToLower(s))) return Error::From(ErrNameContainsUppercase);
    return Error::From(ErrReferenceInvalidFormat);
  }
  // In a text that fits the grammar, "@" can only start the digest, and a
  // ":" after the last "/" of what precedes it can only start the tag (a
  // port is always followed by a "/").
  size_t at = s.find('@');
  std::string_view before = s.substr(0, at);
  std::string_view name = before, tag;
  // In "localhost:5000/a:1" the last colon is at 16 and the last slash at 14, so "1" is the tag.
  // In "localhost:5000/a" the last colon is at 9, before the slash, so it belongs to the port.
  size_t colon = before.rfind(':'), slash = before.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    name = before.substr(0, colon);
    tag = before.substr(colon + 1);
  }
  // The limit covers domain and path together; tag and digest are already cut off.
  if (name.size() > NameTotalLengthMax) return Error::From(ErrNameTooLong);
  Repo repo = SplitName(name);
  base::digest::Digest digest;
  if (at != std::string_view::npos) {
    digest = base::digest::Digest(std::string(s.substr(at + 1)));
    // The grammar admits any algorithm name of the right shape, so a text that matched can still
    // fail here. TRY returns that error to the caller.
    TRY(digest.Validate());
  }
  return Make(std::move(repo), std::string(tag), std::move(digest));
}

Result<NamedPtr> ParseNormalizedNamed(std::string_view s) {
  // Such a text would otherwise pass as a repository name, though it looks like a full identifier.
  // The size is compared first, so that most inputs skip the expression.
  if (s.size() == 64 && Matches(G().anchored_identifier, s)) {
    return Error::Format("invalid repository name ({}), cannot specify 64-byte hexadecimal strings",
                         s);
  }
  std::string_view domain = DefaultRegistryDomain, remainder = s;
  if (size_t i = s.find('/'); i != std::string_view::npos) {
    std::string_view first = s.substr(0, i);
    // The first component counts as a domain only with a dot, a colon or the name "localhost". So
    // "ns/app" becomes "docker.io/ns/app", while "localhost/app" keeps its domain.
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      domain = first;
      remainder = s.substr(i + 1);
    }
  }
  // This must come before the "library/" step, so that a one-component name under the legacy
  // domain gets the prefix as well.
  if (domain == LegacyRegistryDomain) domain = DefaultRegistryDomain;
  std::string text(domain);
  text += '/';
  if (domain == DefaultRegistryDomain && remainder.find('/') == std::string_view::npos) {
    text += "library/";
  }
  text += remainder;
  // Cutting at the first colon leaves a tag out of the lower-case check, so "busybox:RC1" is
  // accepted. The domain is not part of the remainder and is not checked either.
  std::string_view remote = remainder.substr(0, remainder.find(':'));
  // Tested before Parse so that upper case in the path gets its own message. Invalid UTF-8 also
  // ends up here, because ToLower replaces it and the texts then differ.
  if (ToLower(remote) != remote) {
    return Error::New("invalid reference format: repository name must be lowercase");
  }
  return Parse(text);
}

Result<NamedPtr> ParseNamed(std::string_view s) {
  NamedPtr named = TRY(ParseNormalizedNamed(s));
  // Accepts only texts that are already in full form: "busybox" prints as
  // "docker.io/library/busybox" after parsing and is refused.
  if (named->String() != s) return Error::From(ErrNameNotCanonical);
  return named;
}

Result<NamedTaggedPtr> WithTag(const Named& name, std::string_view tag) {
  if (!Matches(G().anchored_tag, tag)) return Error::From(ErrTagInvalidFormat);
  Repo repo = RepoOf(name);
  // An existing digest is carried over, while an existing tag is replaced by the new one.
  if (auto* c = dynamic_cast<const Canonical*>(&name)) {
    return NamedTaggedPtr(
        std::make_shared<FullReference>(std::move(repo), std::string(tag), c->Digest()));
  }
  return NamedTaggedPtr(std::make_shared<TaggedReference>(std::move(repo), std::string(tag)));
}

Result<CanonicalPtr> WithDigest(const Named& name, std::string_view digest) {
  if (!Matches(G().anchored_digest, digest)) return Error::From(ErrDigestInvalidFormat);
  Repo repo = RepoOf(name);
  base::digest::Digest d{std::string(digest)};
  // The mirror image of WithTag: a tag stays and an earlier digest is replaced.
  if (auto* t = dynamic_cast<const Tagged*>(&name)) {
    return CanonicalPtr(std::make_shared<FullReference>(std::move(repo), t->Tag(), std::move(d)));
  }
  return CanonicalPtr(std::make_shared<CanonicalReference>(std::move(repo), std::move(d)));
}

NamedPtr TagNameOnly(NamedPtr name) {
  // A digest already fixes the image, so "latest" is added only to a bare name: "busybox" becomes
  // "busybox:latest", and "busybox:1" is returned as the same object.
  if (AsNamedTagged(name) || AsCanonical(name)) return name;
  auto tagged = WithTag(*name, "latest");
  // "latest" always fits the tag grammar.
  return tagged.ok() ? NamedPtr(*tagged) : name;
}

// Gives the short name without tag or digest: "docker.io/library/busybox:1" gives "busybox".
// FamiliarString keeps them and gives "busybox:1".
std::string FamiliarName(const Named& named) {
  if (auto* n = dynamic_cast<const internal::NormalizedNamed*>(&named)) {
    return n->Familiar()->Name();
  }
  return named.Name();
}

std::string FamiliarString(const Reference& ref) {
  if (auto* n = dynamic_cast<const internal::NormalizedNamed*>(&ref)) {
    return n->Familiar()->String();
  }
  return ref.String();
}

// Prefers the stored domain and splits the printed name only for kinds that do not carry their
// parts. The result is empty when the name has no domain or does not fit the grammar.
std::string Domain(const Named& named) {
  if (auto* r = dynamic_cast<const internal::NamedRepository*>(&named)) return r->Domain();
  return SplitName(named.Name()).domain;
}

std::string Path(const Named& named) {
  if (auto* r = dynamic_cast<const internal::NamedRepository*>(&named)) return r->Path();
  // For a name that does not fit the grammar this is the whole name.
  return SplitName(named.Name()).path;
}

}  // namespace image::docker::reference
