/*
 * Adds a JWS signature to a JSON object as one more member, and gets the signed bytes back out of
 * such an object. Signing leaves the text up to the end of the last member untouched and records
 * that length, with the tail it cut off, in the protected header. Reading joins the first
 * formatLength bytes to that tail. Each signing makes its own P-256 key, puts the public half in
 * the header and frees the key on return. JoseEncode and JoseDecode serve the two directions and
 * have to stay inverse to each other.
 */
#include "image/manifest/internal/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cmath>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace image::manifest::internal {
namespace {

using base::Error;
using base::Json;
using base::Ok;
using base::Result;

// ---- base64url without padding, as JOSE writes it ----

std::string JoseEncode(std::string_view b) {
  // "a" encodes to "YQ==" and leaves as "YQ". The character "=" is outside the base64 alphabet, so
  // the loop can strip nothing but padding.
  std::string s = base::EncodeBase64URL(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Line feeds and spaces are dropped before the length is taken, since the padding to restore
// depends on the count of real characters: "YQ" has 2 and becomes "YQ==". A remainder of 1 is
// refused because 6 bits cannot make a byte.
Result<std::string> JoseDecode(std::string_view in) {
  std::string s;
  for (char c : in) {
    if (c != '\n' && c != ' ') s += c;
  }
  switch (s.size() % 4) {
    case 0:
      break;
    case 2:
      s += "==";
      break;
    case 3:
      s += "=";
      break;
    default:
      return Error::New("illegal base64 data at input byte");
  }
  return base::DecodeBase64URL(s);
}

// ---- OpenSSL ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// "context: OpenSSL's reason", and OpenSSL's error queue emptied.
Error OpenSSLError(std::string_view context) {
  // This takes the oldest queued error; the rest are cleared so that a later failure does not
  // report them as its own.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error::New(std::string(context));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::Format("{}: {}", context, buf);
}

constexpr size_t kP256Octets = 32;

// Writes the number big-endian with leading zeros up to 32 bytes. A value below 2^248 would
// otherwise come out shorter and break the fixed width that JWK coordinates and ES256 signatures
// need. A number that does not fit is an error.
Result<std::string> PadBignum(const BIGNUM* n) {
  std::string out(kP256Octets, '\0');
  if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), kP256Octets) < 0) {
    return OpenSSLError("encoding an EC coordinate");
  }
  return out;
}

// The key's fingerprint: SHA-256 of the DER SubjectPublicKeyInfo, its
// first 30 bytes (240 bits, no padding needed) in base32, in groups of
// four joined by ":".
Result<std::string> KeyID(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null `der` OpenSSL allocates the buffer, which is then ours to free.
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return OpenSSLError("encoding the public key");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  int ok = EVP_Digest(der, static_cast<size_t>(len), md, &md_len, EVP_sha256(), nullptr);
  // Freed before the result is checked, so both outcomes release it.
  OPENSSL_free(der);
  if (ok != 1) return OpenSSLError("hashing the public key");
  std::string_view hash(reinterpret_cast<const char*>(md), 30);
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string b32;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : hash) {
    // Bits queue up in `acc` and leave five at a time from the top: the first byte gives one
    // character and keeps 3 bits, the second makes 11, gives two and keeps 1. At most 12 bits are
    // pending, so what the shift pushes out of the 32 is already used. 30 bytes give 48 characters
    // with no bits left over.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      b32 += kBase32[(acc >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  std::string id;
  // 48 characters make 12 groups and 11 colons, 59 characters in all.
  for (size_t i = 0; i < b32.size(); i += 4) {
    if (!id.empty()) id += ':';
    id += b32.substr(i, 4);
  }
  return id;
}

// A new P-256 key, with its public coordinates and key ID.
struct Key {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  std::string x, y, kid;
};

Result<Key> NewKey() {
  Key k;
  k.pkey.reset(EVP_EC_gen("P-256"));
  if (!k.pkey) return OpenSSLError("generating an ECDSA P-256 key");
  // Null pointers make OpenSSL allocate the numbers. They are plain pointers until both reads have
  // succeeded, so the failure path frees `x` by hand; BN_free accepts null.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(k.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    return OpenSSLError("reading the public key");
  }
  std::unique_ptr<BIGNUM, BnFree> own_x(x), own_y(y);
  k.x = TRY(PadBignum(x));
  k.y = TRY(PadBignum(y));
  k.kid = TRY(KeyID(k.pkey.get()));
  return k;
}

// ES256: ECDSA over the SHA-256 of `data`, as R and S of 32 bytes each.
Result<std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return OpenSSLError("preparing to sign");
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call, without a buffer, asks for the largest size the signature can take.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
    return OpenSSLError("signing");
  }
  std::vector<unsigned char> der(len);
  // `len` now becomes the real size, which varies because DER integers have no fixed length; the
  // decoder below must get `len` and not the size of the buffer.
  if (EVP_DigestSign(ctx.get(), der.data(), &len, in, data.size()) != 1) {
    return OpenSSLError("signing");
  }
  // The decoder advances the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return OpenSSLError("decoding the signature");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  // `r` and `s` still belong to `sig`, which has to live until both are padded.
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // JOSE wants the two numbers side by side, 64 bytes in all, where OpenSSL gives a DER sequence.
  return TRY(PadBignum(r)) + TRY(PadBignum(s));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The indentation of a pretty-printed object: what stands between "{\n"
// and the first key's quote.
std::string DetectIndent(std::string_view content) {
  // For {\n   "a": 1\n} the quote is at 5, so the three spaces from position 2 are the result.
  // Content on one line gives an empty string, which the signer takes as compact style.
  if (content.size() > 2 && content[0] == '{' && content[1] == '\n') {
    size_t quote = content.find('"', 1);
    if (quote != std::string_view::npos) return std::string(content.substr(2, quote - 2));
  }
  return "";
}

// ---- the signatures as read back ----

struct ParsedHeader {
  Json jwk;
  std::string alg;
  std::vector<std::string> x5c;
};
Result<> ReadJson(const Json& v, ParsedHeader* h) {
  TRY(base::ReadField(v, "jwk", &h->jwk));
  TRY(base::ReadField(v, "alg", &h->alg));
  TRY(base::ReadField(v, "x5c", &h->x5c));
  return Ok();
}

// The payload is rebuilt from protected_header alone; the other members are read so that a block
// of the wrong shape fails.
struct ParsedSignature {
  ParsedHeader header;
  std::string signature;
  std::string protected_header;
};
Result<> ReadJson(const Json& v, ParsedSignature* s) {
  TRY(base::ReadField(v, "header", &s->header));
  TRY(base::ReadField(v, "signature", &s->signature));
  TRY(base::ReadField(v, "protected", &s->protected_header));
  return Ok();
}

// The format length of a protected header, checked against the content it
// is to cut: a length outside it would read past the content.
Result<size_t> FormatLength(const Json* v, size_t content_size) {
  if (v == nullptr || !v->is_number()) return Error::New("unable to parse format length");
  // The check runs on the double, so it covers whole and fractional numbers before any cast: with
  // 13 bytes of content, 13.7 passes as 13, while 14 and -0.5 are refused.
  double f = v->get<double>();
  // Fractions are cut off, as the signer's reader does.
  if (!(f >= 0) || std::trunc(f) > static_cast<double>(content_size)) {
    return Error::New("invalid format length");
  }
  // Integers are fetched in their own type, since a double is exact only up to 2^53.
  if (v->is_number_unsigned()) return static_cast<size_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return static_cast<size_t>(v->get<int64_t>());
  return static_cast<size_t>(std::trunc(f));
}

}  // namespace

Result<std::string> SignPrettyWithNewKey(std::string_view content, std::string_view signature_key) {
  // The parsed value serves as a check and is then left alone; the work below is on the text,
  // because writing the value out again could change the bytes to be signed.
  Json parsed = TRY(base::ParseJson(content));
  // An object without members would become "{," followed by the
  // signatures: no JSON at all.
  if (!parsed.is_object() || parsed.empty()) return Error::New("invalid json content");
  size_t close = content.size();
  while (close > 0 && IsSpace(content[close - 1])) --close;
  // `close` is one past the final "}"; the payload runs up to the last
  // byte of the last member.
  size_t length = close - 1;
  while (length > 0 && IsSpace(content[length - 1])) --length;
  // The tail holds everything after the last member, white space behind the brace included. For
  // {\n   "a": 1\n} of 13 bytes, `length` is 11 and the tail is "\n}", and the two together are
  // the content again.
  std::string_view tail = content.substr(length);

  Key key = TRY(NewKey());
  base::JsonWriter ph;
  ph.BeginObject();
  ph.Field("formatLength", static_cast<int64_t>(length));
  ph.Field("formatTail", JoseEncode(tail));
  ph.Field("time", base::Time::Now().UTC().FormatRFC3339());
  ph.EndObject();
  std::string protected_header = JoseEncode(TRY(ph.Finish()));
  // The signature covers the encoded protected header, a dot and the encoded whole content. The
  // content is not stored a second time, as a reader can rebuild it.
  std::string signature =
      JoseEncode(TRY(SignES256(key.pkey.get(), protected_header + "." + JoseEncode(content))));

  std::string indent = DetectIndent(content);
  // The new member follows the style of the content: indented content gets an indented array,
  // compact content a compact one.
  base::JsonWriter w =
      indent.empty() ? base::JsonWriter() : base::JsonWriter::Indented(indent, indent);
  w.BeginArray();
  w.BeginObject();
  w.Key("header");
  w.BeginObject();
  w.Key("jwk");
  w.BeginObject();
  w.Field("crv", "P-256");
  w.Field("kid", key.kid);
  w.Field("kty", "EC");
  w.Field("x", JoseEncode(key.x));
  w.Field("y", JoseEncode(key.y));
  w.EndObject();
  w.Field("alg", "ES256");
  w.EndObject();
  w.Field("signature", signature);
  w.Field("protected", protected_header);
  w.EndObject();
  w.EndArray();
  std::string signatures = TRY(w.Finish());

  // The original bytes up to `length` are copied unchanged, which PrettySignaturePayload depends
  // on. `signature_key` goes between quotes as it stands, so it must need no JSON escaping.
  std::string out(content.substr(0, length));
  out += ',';
  if (!indent.empty()) {
    out += '\n';
    out += indent;
    out += '"';
    out += signature_key;
    out += "\": ";
    out += signatures;
    out += '\n';
  } else {
    out += '"';
    out += signature_key;
    out += "\":";
    out += signatures;
  }
  out += '}';
  return out;
}

// Gives back the content as it was before signing. The signature values are not verified here, so
// a result tells what the blocks say was signed and no more.
Result<std::string> PrettySignaturePayload(std::string_view content,
                                           std::string_view signature_key) {
  auto members = base::RawObjectMembers(content);
  if (!members) return members.error().Wrap("error unmarshalling content");
  const base::RawJson* raw = nullptr;
  for (const auto& [k, v] : *members) {
    if (k == signature_key) raw = &v;  // the last one wins
  }
  if (raw == nullptr) return Error::New("missing signature key");
  std::vector<ParsedSignature> blocks;
  if (auto r = base::FromJson(raw->text, &blocks); !r) {
    return r.error().Wrap("error unmarshalling signatures");
  }
  // Without a signature there is no record of what was signed.
  if (blocks.empty()) return Error::New("no signatures");

  size_t length = 0;
  std::string tail;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto decoded = JoseDecode(blocks[i].protected_header);
    if (!decoded) return decoded.error().Wrap("base64 decode error");
    auto header = base::ParseJson(*decoded);
    if (!header) return header.error().Wrap("error unmarshalling protected header");
    // A null header gets past this test, but has no members and so fails at the format length.
    if (!header->is_object() && !header->is_null()) {
      return base::JsonTypeMismatch("", *header, "map")
          .Wrap("error unmarshalling protected header");
    }
    // Keys are matched exactly here.
    auto member = [&](const char* key) -> const Json* {
      if (!header->is_object()) return nullptr;
      auto it = header->find(key);
      return it == header->end() ? nullptr : &*it;
    };
    size_t l = TRY(FormatLength(member("formatLength"), content.size()));
    const Json* ft = member("formatTail");
    if (ft == nullptr || !ft->is_string()) return Error::New("unable to parse format tail");
    std::string t = TRY(JoseDecode(ft->get<std::string>()));
    // The first block sets the cut and later ones must repeat it, since there is one payload for
    // all. The index decides, not an empty value, because a length of 0 is allowed.
    if (i == 0) {
      length = l;
      tail = std::move(t);
    } else if (l != length || t != tail) {
      return Error::New("inconsistent format length or tail among signatures");
    }
  }
  // FormatLength has bounded `length` by the content's size, so the cut stays inside. With 11 and
  // "\n}" the added member falls away and the closing brace returns.
  std::string payload(content.substr(0, length));
  payload += tail;
  return payload;
}

}  // namespace image::manifest::internal
