#pragma once

// Content digests: texts of an algorithm name, ":" and hexadecimal digits
// ("sha256:9f86d0..."), and SHA-256, SHA-384 and SHA-512 digesters over
// bytes and streams.
//
//   base::digest::Digester d;              // SHA-256
//   TRY(base::io::Copy(d, blob));
//   base::digest::Digest got = d.Sum();    // "sha256:" + 64 lowercase digits
//   if (!base::digest::Equivalent(got, want)) ...
//
// A Digest holds its text as it was given; only Validate() judges it.

#include <compare>
#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace base {
using Json = nlohmann::ordered_json;  // as in base/json_reader.h
}  // namespace base

namespace base::digest {

inline constexpr Sentinel ErrDigestInvalidFormat{"invalid checksum digest format"};
inline constexpr Sentinel ErrDigestInvalidLength{"invalid checksum digest length"};
inline constexpr Sentinel ErrDigestUnsupported{"unsupported digest algorithm"};

// The algorithms whose hashes are available.
enum class Algorithm { kSHA256, kSHA384, kSHA512 };
inline constexpr Algorithm kCanonical = Algorithm::kSHA256;

// "sha256", "sha384", "sha512".
std::string_view AlgorithmName(Algorithm a);
// The algorithm of exactly that name (lower case), or none.
std::optional<Algorithm> AlgorithmFromName(std::string_view name);
// The size of the algorithm's hash in bytes: 32, 48 or 64.
size_t HashSize(Algorithm a);

// A digest text. Conversions to text are explicit (String()) except the
// one to std::string_view, which lets the JSON writer write it as a string.
class Digest {
 public:
  Digest() = default;
  explicit Digest(std::string text) : text_(std::move(text)) {}
  // "algorithm:hex", without checks.
  static Digest FromParts(Algorithm a, std::string_view hex);
  // The text when it is a valid digest (see Validate), else Validate's error.
  static Result<Digest> Parse(std::string_view text);

  const std::string& String() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT
  bool empty() const { return text_.empty(); }

  // The part before the first ":" (the whole text when there is none) and
  // the part after it (empty when there is none). Neither is checked.
  std::string_view AlgorithmPart() const;
  std::string_view Hex() const;
  // The algorithm when the name before ":" is one of the available ones.
  std::optional<Algorithm> algorithm() const { return AlgorithmFromName(AlgorithmPart()); }

  // Checks the text: an algorithm name of letters, digits and "-_+.", ":",
  // and at least one hexadecimal digit of either case, else
  // ErrDigestInvalidFormat; then an available algorithm (exact, lower case),
  // else ErrDigestUnsupported; then exactly twice the hash size in digits,
  // else ErrDigestInvalidLength.
  Result<> Validate() const;

  friend auto operator<=>(const Digest&, const Digest&) = default;
  friend bool operator==(const Digest&, const Digest&) = default;

 private:
  std::string text_;
};

// Whether two digest texts name the same content: the algorithm part equal
// exactly and the hexadecimal part equal regardless of letter case, since
// digest texts may carry upper-case digits as written while digesters
// always give lower case.
bool Equivalent(const Digest& a, const Digest& b);

// A running hash, fed as a Writer or through Update. Sum() can be called at
// any time and leaves the state as it is.
class Digester final : public io::Writer {
 public:
  explicit Digester(Algorithm a = kCanonical);
  Digester(Digester&& o) noexcept;
  Digester& operator=(Digester&& o) noexcept;
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;
  ~Digester() override;

  void Update(std::string_view data);
  // Takes all of `data`; never fails.
  Result<size_t> Write(std::string_view data) override;
  // The digest of everything fed so far, with lowercase digits.
  Digest Sum() const;
  Algorithm algorithm() const { return algorithm_; }

 private:
  Algorithm algorithm_;
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// The digest of `data`.
Digest FromBytes(std::string_view data, Algorithm a = kCanonical);
// The digest of everything `r` yields until its end; a read error is
// returned as it is.
Result<Digest> FromReader(io::Reader& r, Algorithm a = kCanonical);

// The lowercase hexadecimal form of bytes.
std::string EncodeHex(std::string_view bytes);

// JSON: a digest is written and read as a string (the reading hook of
// base/json_reader.h).
Result<> UnmarshalJson(const Json& v, std::string_view field, Digest* out);

}  // namespace base::digest

template <>
struct std::hash<base::digest::Digest> {
  size_t operator()(const base::digest::Digest& d) const noexcept {
    return std::hash<std::string>()(d.String());
  }
};
