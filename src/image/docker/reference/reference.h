#pragma once

// Registry-style image names: domain "/" path, optionally ":" tag and
// "@" digest, parsed, validated, normalised and printed.
//
//   auto named = TRY(reference::ParseNormalizedNamed("ubuntu:22.04"));
//   named->String();                         // "docker.io/library/ubuntu:22.04"
//   reference::FamiliarString(*named);       // "ubuntu:22.04"
//   if (auto tagged = reference::AsTagged(named)) tagged->Tag();  // "22.04"
//
// The kinds of reference are interfaces, so that a caller asks a value what
// it answers (a tag, a digest) the way it would ask any polymorphic value.
// Every value is immutable, and values are passed around and kept in
// records as shared pointers to const; none is ever changed after it is
// made, so sharing one is as good as copying it.
//
// Every function is free of side effects and safe to call from any thread.
// The regular expressions are compiled once, on first use.

#include <memory>
#include <string>
#include <string_view>

#include "base/digest.h"
#include "base/error.h"

namespace image::docker::reference {

// The domain given to names that normalisation finds without one.
inline constexpr std::string_view DefaultRegistryDomain = "docker.io";
// The former index domain of the same registry; normalisation replaces it.
inline constexpr std::string_view LegacyRegistryDomain = "index.docker.io";
// The longest accepted name (domain and path; tag and digest not counted).
inline constexpr size_t NameTotalLengthMax = 255;

inline constexpr base::Sentinel ErrReferenceInvalidFormat{"invalid reference format"};
inline constexpr base::Sentinel ErrTagInvalidFormat{"invalid tag format"};
inline constexpr base::Sentinel ErrDigestInvalidFormat{"invalid digest format"};
inline constexpr base::Sentinel ErrNameContainsUppercase{"repository name must be lowercase"};
inline constexpr base::Sentinel ErrNameEmpty{"repository name must have at least one component"};
inline constexpr base::Sentinel ErrNameTooLong{
    "repository name must not be more than 255 characters"};
inline constexpr base::Sentinel ErrNameNotCanonical{"repository name must be canonical"};

// Any parsed reference.
class Reference {
 public:
  Reference() = default;
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;
  virtual ~Reference() = default;
  // The full text: name, then ":" tag and "@" digest when present.
  virtual std::string String() const = 0;
};

// A reference with a repository name.
class Named : public virtual Reference {
 public:
  // Domain "/" path; the path alone when the domain is empty.
  virtual std::string Name() const = 0;
};

// A reference with a tag.
class Tagged : public virtual Reference {
 public:
  virtual std::string Tag() const = 0;
};

class NamedTagged : public virtual Named, public virtual Tagged {};

// A reference with a digest.
class Digested : public virtual Reference {
 public:
  // The digest exactly as it was parsed or given.
  virtual base::digest::Digest Digest() const = 0;
};

// A name with a digest.
class Canonical : public virtual Named, public virtual Digested {};

using ReferencePtr = std::shared_ptr<const Reference>;
using NamedPtr = std::shared_ptr<const Named>;
using NamedTaggedPtr = std::shared_ptr<const NamedTagged>;
using CanonicalPtr = std::shared_ptr<const Canonical>;

// What a value answers, or null: the same object seen as another kind.
inline std::shared_ptr<const Tagged> AsTagged(const ReferencePtr& r) {
  return std::dynamic_pointer_cast<const Tagged>(r);
}
inline NamedTaggedPtr AsNamedTagged(const ReferencePtr& r) {
  return std::dynamic_pointer_cast<const NamedTagged>(r);
}
inline std::shared_ptr<const Digested> AsDigested(const ReferencePtr& r) {
  return std::dynamic_pointer_cast<const Digested>(r);
}
inline CanonicalPtr AsCanonical(const ReferencePtr& r) {
  return std::dynamic_pointer_cast<const Canonical>(r);
}

namespace internal {
// Answered by every kind this package makes: the two parts of the name.
class NamedRepository : public virtual Named {
 public:
  virtual std::string Domain() const = 0;
  virtual std::string Path() const = 0;
};
// Answered by every kind this package makes: the short form of the name.
class NormalizedNamed : public virtual Named {
 public:
  // The same kind, tag and digest, with the domain dropped when it is
  // DefaultRegistryDomain and then a "library/" prefix dropped from a
  // two-component path.
  virtual NamedPtr Familiar() const = 0;
};
}  // namespace internal

// Parses without normalisation. Errors: ErrNameEmpty (empty text),
// ErrNameContainsUppercase (the text fits the grammar only once lower-
// cased), ErrReferenceInvalidFormat, ErrNameTooLong, and the digest
// validation errors of base::digest (ErrDigestUnsupported,
// ErrDigestInvalidLength) for a digest part. A name of two or more
// components takes its first component as the domain whenever it fits the
// domain grammar ("foo/bar" has domain "foo").
base::Result<NamedPtr> Parse(std::string_view s);

// Normalises and parses a name as users type it: a missing domain becomes
// DefaultRegistryDomain, LegacyRegistryDomain becomes it too, and a
// one-component path on it gets "library/". Besides Parse's errors: a text
// of exactly 64 lowercase hexadecimal digits, and a repository part that
// changes when lower-cased, fail with messages of their own.
base::Result<NamedPtr> ParseNormalizedNamed(std::string_view s);

// ParseNormalizedNamed, whose result must print as exactly `s`, else
// ErrNameNotCanonical: only fully qualified names pass.
base::Result<NamedPtr> ParseNamed(std::string_view s);

// The name with `tag` in place of any tag it had, keeping its digest.
// ErrTagInvalidFormat when `tag` does not fit the tag grammar.
base::Result<NamedTaggedPtr> WithTag(const Named& name, std::string_view tag);

// The name with `digest` in place of any digest it had, keeping its tag.
// ErrDigestInvalidFormat when `digest` does not fit the digest grammar
// (neither its algorithm nor its length is checked here).
base::Result<CanonicalPtr> WithDigest(const Named& name, std::string_view digest);

// `name` with the tag "latest" when it has neither tag nor digest; `name`
// itself otherwise.
NamedPtr TagNameOnly(NamedPtr name);

// The short forms of a name and of a whole reference, as users type them;
// a value of another implementation gives its Name or String unchanged.
std::string FamiliarName(const Named& named);
std::string FamiliarString(const Reference& ref);

// The domain (possibly empty) and the path of a name. For values of other
// implementations the name is split by the name grammar; when it does not
// fit, the domain is empty and the path is the whole name.
std::string Domain(const Named& named);
std::string Path(const Named& named);

}  // namespace image::docker::reference
