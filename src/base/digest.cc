/*
 * Turns bytes, streams and running input into digest texts through OpenSSL's EVP interface, and
 * checks and compares such texts. One-shot, streamed and incremental hashing all end in EncodeHex
 * and Digest::FromParts, so their digits come out in lower case. FromReader is a loop around a
 * Digester, which owns its OpenSSL context through an untyped pointer and casts it back at each
 * use. Read errors go back to the caller, while a failed OpenSSL call ends the process.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/json_reader.h"

namespace base::digest {
namespace {

const EVP_MD* Md(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA256:
      return EVP_sha256();
    case Algorithm::kSHA384:
      return EVP_sha384();
    case Algorithm::kSHA512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

// OpenSSL fails these calls only when it cannot allocate a few hundred
// bytes; nothing sensible can go on then.
[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
  std::abort();
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlgorithmChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '+' || c == '.';
}
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view AlgorithmName(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA256:
      return "sha256";
    case Algorithm::kSHA384:
      return "sha384";
    case Algorithm::kSHA512:
      return "sha512";
  }
  return "";
}

// Compares with AlgorithmName's own texts, so the two mappings cannot drift apart. A new algorithm
// must be added to this list to be recognised.
std::optional<Algorithm> AlgorithmFromName(std::string_view name) {
  for (Algorithm a : {Algorithm::kSHA256, Algorithm::kSHA384, Algorithm::kSHA512}) {
    if (name == AlgorithmName(a)) return a;
  }
  return std::nullopt;
}

size_t HashSize(Algorithm a) {
  switch (a) {
    case Algorithm::kSHA256:
      return 32;
    case Algorithm::kSHA384:
      return 48;
    case Algorithm::kSHA512:
      return 64;
  }
  return 0;
}

Digest Digest::FromParts(Algorithm a, std::string_view hex) {
  std::string s(AlgorithmName(a));
  s += ':';
  s += hex;
  return Digest(std::move(s));
}

Result<Digest> Digest::Parse(std::string_view text) {
  Digest d{std::string(text)};
  TRY(d.Validate());
  return d;
}

// The view points into text_ and is valid only as long as this digest is alive and unchanged.
// Without a colon, find gives npos and substr takes the whole text.
std::string_view Digest::AlgorithmPart() const {
  std::string_view s = text_;
  return s.substr(0, s.find(':'));
}

std::string_view Digest::Hex() const {
  std::string_view s = text_;
  size_t i = s.find(':');
  return i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
}

Result<> Digest::Validate() const {
  std::string_view s = text_;
  size_t i = s.find(':');
  // Rejects a missing colon, an empty name and an empty hash: "sha256", ":ab" and "sha256:".
  if (i == std::string_view::npos || i == 0 || i + 1 == s.size()) {
    return Error::From(ErrDigestInvalidFormat);
  }
  std::string_view alg = s.substr(0, i), hex = s.substr(i + 1);
  for (char c : alg) {
    if (!IsAlgorithmChar(c)) return Error::From(ErrDigestInvalidFormat);
  }
  // The split is at the first colon, so a second one lands in hex and fails here.
  for (char c : hex) {
    if (!IsHexDigit(c)) return Error::From(ErrDigestInvalidFormat);
  }
  std::optional<Algorithm> a = AlgorithmFromName(alg);
  // Format is judged before support: "md5:zz" is a format error, while "md5:ab" gets this far and
  // is unsupported.
  if (!a) return Error::From(ErrDigestUnsupported);
  // Each byte takes two digits, so sha256 needs 2 * 32 = 64 of them.
  if (hex.size() != 2 * HashSize(*a)) return Error::From(ErrDigestInvalidLength);
  return Ok();
}

bool Equivalent(const Digest& a, const Digest& b) {
  std::string_view x = a.String(), y = b.String();
  size_t i = x.find(':');
  // Only texts of equal size with the same prefix, colon included, go on to the case-blind loop. A
  // text without a colon has no hexadecimal part and must match exactly; a differing size or
  // prefix makes the comparison false.
  if (i == std::string_view::npos || x.size() != y.size() ||
      x.substr(0, i + 1) != y.substr(0, i + 1)) {
    return x == y;
  }
  // Starts after the colon. The sizes are equal here, so y[k] stays in bounds.
  for (size_t k = i + 1; k < x.size(); ++k) {
    if (LowerAscii(x[k]) != LowerAscii(y[k])) return false;
  }
  return true;
}

Digester::Digester(Algorithm a) : algorithm_(a), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) Abort("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(Ctx(ctx_), Md(a), nullptr) != 1) Abort("EVP_DigestInit_ex");
}

// Takes over the context and leaves null behind, so it is freed once; EVP_MD_CTX_free ignores
// null. The moved-from digester can be destroyed or assigned to, but not fed or summed.
Digester::Digester(Digester&& o) noexcept : algorithm_(o.algorithm_), ctx_(o.ctx_) {
  o.ctx_ = nullptr;
}

Digester& Digester::operator=(Digester&& o) noexcept {
  // Without this test a self-move would free the running context and end up with null.
  if (this != &o) {
    EVP_MD_CTX_free(Ctx(ctx_));
    algorithm_ = o.algorithm_;
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

Digester::~Digester() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Digester::Update(std::string_view data) {
  if (EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()) != 1) Abort("EVP_DigestUpdate");
}

Result<size_t> Digester::Write(std::string_view data) {
  Update(data);
  return data.size();
}

Digest Digester::Sum() const {
  // Finishing a copy keeps this state open for more bytes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, Ctx(ctx_)) != 1) Abort("EVP_MD_CTX_copy_ex");
  // The buffer fits the largest hash OpenSSL offers; n receives the length really written, 32 for
  // SHA-256.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(copy, md, &n) != 1) Abort("EVP_DigestFinal_ex");
  EVP_MD_CTX_free(copy);
  return Digest::FromParts(algorithm_,
                           EncodeHex(std::string_view(reinterpret_cast<const char*>(md), n)));
}

Digest FromBytes(std::string_view data, Algorithm a) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, Md(a), nullptr) != 1) Abort("EVP_Digest");
  return Digest::FromParts(a, EncodeHex(std::string_view(reinterpret_cast<const char*>(md), n)));
}

Result<Digest> FromReader(io::Reader& r, Algorithm a) {
  Digester d(a);
  // Large reads: a file or pipe then costs few system calls per megabyte,
  // and the hash runs over long contiguous runs.
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t n = TRY(r.Read(buf));
    // Only a read of zero bytes ends the loop; a short read is hashed and the next one follows.
    if (n == 0) break;
    d.Update(std::string_view(buf.data(), n));
  }
  return d.Sum();
}

std::string EncodeHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The cast keeps the shift from seeing a negative char: 0xAB gives 10 and 11, hence "ab".
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

// Stores the string without validating it, so a caller that needs a well-formed digest must call
// Validate. When the value is not a string, out is left untouched.
Result<> UnmarshalJson(const Json& v, std::string_view field, Digest* out) {
  if (!v.is_string()) return JsonTypeMismatch(field, v, "digest.Digest");
  *out = Digest(v.get_ref<const std::string&>());
  return Ok();
}

}  // namespace base::digest
