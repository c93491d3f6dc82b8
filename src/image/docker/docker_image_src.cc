/*
 * Reads one image from a registry through a single client: manifests and tag lists are read whole
 * into memory, while blob bodies are handed on as streams. The reference's own manifest goes
 * through cachedManifest_, which GetManifest and the signature lookups share, so whichever needs
 * it first makes the request. Signature reading detects the client's properties before it chooses
 * a place to read from, and it needs the manifest's sha256 digest to find anything there. The
 * header helpers turn malformed values into an empty string or -1 instead of an error, so a bad
 * header alone does not stop a download.
 */
#include "image/docker/docker_image_src.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "base/json_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/docker/errcode.h"
#include "image/docker/lookaside.h"
#include "image/manifest/manifest.h"

namespace image::docker {
namespace {

const base::Context& Background() { return base::Context::Background(); }

// The separators and token octets of media types (RFC 2045).
bool IsTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
// The cast makes octets from 0x80 up compare as large numbers whether or not char is signed, so
// non-ASCII text is refused along with controls, space and DEL.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits off the leading run of token octets.
std::pair<std::string_view, std::string_view> ConsumeToken(std::string_view v) {
  // Stopping at once is not an error here: the token is then empty and the rest is all of v, which
  // callers test for.
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token, or a quoted string whose backslashes make the next octet
// literal. An unterminated quoted string gives nothing.
std::pair<std::string, std::string_view> ConsumeValue(std::string_view v) {
  // Failure is an empty value with v handed back whole. A quoted empty string also has an empty
  // value, but its rest starts after the closing quote, so the two can be told apart.
  if (v.empty()) return {"", v};
  if (v.front() != '"') {
    auto [token, rest] = ConsumeToken(v);
    return {std::string(token), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {out, v.substr(i + 1)};
    // A backslash escapes only a separator; before anything else it is
    // taken as a literal backslash.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      // Skipping the backslash keeps an escaped quote from ending the string: "esc\"aped" in
      // quotes yields esc"aped.
      ++i;
      out += v[i];
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    out += c;
  }
  return {"", v};
}

// One ";" name "=" value parameter; an empty name when there is none.
struct MediaParam {
  std::string name, value;
  std::string_view rest;
};
// Works on a trimmed copy of the view and returns the untouched v on every failure, so the caller
// can still see what stopped the parse. For "; a=1; b=2" it gives a, 1 and the rest "; b=2".
MediaParam ConsumeMediaParam(std::string_view v) {
  std::string_view rest = TrimLeftSpace(v);
  if (!rest.starts_with(';')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [name, after_name] = ConsumeToken(rest);
  if (name.empty()) return {"", "", v};
  rest = TrimLeftSpace(after_name);
  if (!rest.starts_with('=')) return {"", "", v};
  rest = TrimLeftSpace(rest.substr(1));
  auto [value, after_value] = ConsumeValue(rest);
  // An empty value counts as missing only if nothing was consumed, so a="" is accepted while "a="
  // is refused.
  if (value.empty() && after_value == rest) return {"", "", v};
  // Names are lowered so that "A=1; a=2" is caught as a duplicate; values keep their case.
  return {Lower(name), std::move(value), after_value};
}

// The reader of a tag-list reply.
struct tagsList {
  std::vector<std::string> Tags;
};
base::Result<> ReadJson(const base::Json& v, tagsList* l) { return base::ReadField(v, "tags", &l->Tags); }

}  // namespace

std::string simplifyContentType(std::string_view content_type) {
  if (content_type.empty()) return "";
  std::string_view base = content_type.substr(0, content_type.find(';'));
  // The token views below point into this string, so it has to stay alive and unchanged while they
  // are used.
  std::string media_type = Lower(TrimSpace(base));
  // type "/" subtype, both tokens.
  auto [type, after_type] = ConsumeToken(media_type);
  if (type.empty()) return "";
  // A lone type without a slash is accepted, so "text" stays "text", but "text/" fails for want of
  // a subtype.
  if (!after_type.empty()) {
    if (!after_type.starts_with('/')) return "";
    auto [subtype, after_subtype] = ConsumeToken(after_type.substr(1));
    if (subtype.empty() || !after_subtype.empty()) return "";
  }
  // Parameters that do not parse make the whole value unreadable.
  std::map<std::string, std::string> params;
  // base is still untrimmed, so its size is the exact offset of the first ";", or the end when
  // there are no parameters.
  std::string_view v = content_type.substr(base.size());
  while (!v.empty()) {
    v = TrimLeftSpace(v);
    if (v.empty()) break;
    MediaParam p = ConsumeMediaParam(v);
    if (p.name.empty()) {
      if (TrimSpace(p.rest) == ";") break;  // a trailing ";" is allowed
      return "";
    }
    // emplace refuses a name already present, so a repeated parameter empties the result even if
    // both values agree.
    if (!params.emplace(p.name, p.value).second) return "";
    // A parsed parameter takes at least ";", a name and "=", so v shrinks on each pass and the
    // loop ends.
    v = p.rest;
  }
  return media_type;
}

int64_t getBlobSize(const HTTPResponse& resp) {
  std::string v = resp.header.Get("Content-Length");
  std::string_view digits = v;
  // std::from_chars does not accept a leading plus, so it is removed first and "+7" reads as 7.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t size = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // The end check refuses trailing text such as "12a", and ec reports overflow as well as a
  // missing number. Leading blanks are not skipped, so " 1" gives -1 too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || size < 0) {
    return -1;
  }
  return size;
}

base::Result<std::vector<std::string>> decodeTagList(std::string_view body) {
  tagsList list;
  TRY(base::FromJson(body, &list));
  return std::move(list.Tags);
}

base::Result<std::unique_ptr<dockerImageSource>> dockerImageSource::newImageSource(
    const types::SystemContext* sys, const dockerReference& ref) {
  std::unique_ptr<dockerClient> c = TRY(newDockerClient(sys, ref.ref(), false, "pull"));
  // The constructor is private, which rules out std::make_unique. The source owns a clone of the
  // reference, so the caller's ref need not outlive it.
  return std::unique_ptr<dockerImageSource>(new dockerImageSource(ref.clone(), std::move(c)));
}

base::Result<types::ManifestBlob> dockerImageSource::fetchManifest(const base::Context& ctx,
                                                                   std::string_view tag_or_digest) {
  // A tag and a digest fill the same path slot: ns/app with tag v1 becomes
  // /v2/ns/app/manifests/v1.
  std::string path = fmt::format("/v2/{}/manifests/{}", reference::Path(ref_->ref()), tag_or_digest);
  HeaderMap headers;
  for (std::string_view t : manifest::RequestedManifestTypes) headers["Accept"].emplace_back(t);
  HTTPResponse resp = TRY(c_->makeRequest(ctx, "GET", path, headers, nullptr));
  if (resp.status_code != 200) return HandleErrorResponse(resp);
  types::ManifestBlob blob;
  blob.bytes = TRY(base::io::ReadAll(*resp.body));
  blob.mime_type = simplifyContentType(resp.header.Get("Content-Type"));
  return blob;
}

base::Result<> dockerImageSource::ensureManifestIsLoaded(const base::Context& ctx) {
  if (cachedManifest_) return base::Ok();
  std::string tag_or_digest = TRY(ref_->tagOrDigest());
  // TRY returns before the assignment when the fetch fails, so the cache stays empty and the next
  // call asks again.
  cachedManifest_ = TRY(fetchManifest(ctx, tag_or_digest));
  return base::Ok();
}

base::Result<types::ManifestBlob> dockerImageSource::GetManifest() {
  TRY(ensureManifestIsLoaded(Background()));
  // Hands out a copy, so a caller that changes its blob leaves the cached bytes, and the digest
  // computed from them, intact.
  return *cachedManifest_;
}

base::Result<types::ManifestBlob> dockerImageSource::GetTargetManifest(
    const base::digest::Digest& digest) {
  return fetchManifest(Background(), digest.String());
}

base::Result<types::BlobStream> dockerImageSource::GetBlob(const types::BlobInfo& info) {
  // URLs take over completely: if all of them fail, the registry is not tried as a fallback.
  if (!info.URLs.empty()) return getExternalBlob(info.URLs);
  std::string path =
      fmt::format("/v2/{}/blobs/{}", reference::Path(ref_->ref()), info.Digest.String());
  base::log::Debugf("Downloading {}", path);
  HTTPResponse resp = TRY(c_->makeRequest(Background(), "GET", path, {}, nullptr,
                                          /*exact_content_length=*/true));
  if (resp.status_code != 200) {
    return base::Error::Format("Invalid status code returned when fetching blob {}",
                               resp.status_code);
  }
  int64_t size = getBlobSize(resp);
  return types::BlobStream{.stream = std::move(resp.body), .size = size};
}

base::Result<types::BlobStream> dockerImageSource::getExternalBlob(
    const std::vector<std::string>& urls) {
  // Keeps only the latest failure, which is what the caller gets when no URL succeeds.
  std::optional<base::Error> err;
  for (const std::string& text : urls) {
    auto url = URL::Parse(text);
    if (!url.ok()) {
      err = url.error();
      continue;
    }
    // The registry's credentials are for the registry alone.
    auto resp = c_->makeRequestToResolvedURL(Background(), "GET", *url, {}, nullptr, -1,
                                             /*authenticate=*/false,
                                             /*exact_content_length=*/true);
    if (!resp.ok()) {
      err = resp.error();
      continue;
    }
    if (resp->status_code != 200) {
      err = base::Error::Format("error fetching external blob from {}: {}", base::Quote(text),
                                resp->status_code);
      base::log::Debugf("{}", err->Message());
      (void)resp->body->Close();
      continue;
    }
    int64_t size = getBlobSize(*resp);
    return types::BlobStream{.stream = std::move(resp->body), .size = size};
  }
  // Only an empty list gets here without an error, and GetBlob does not call this function with
  // one.
  if (!err) return base::Error::New("Internal error: no URL to fetch an external blob from");
  return *err;
}

base::Result<base::digest::Digest> dockerImageSource::manifestDigest(const base::Context& ctx) {
  if (auto digested = reference::AsDigested(ref_->DockerReference())) {
    base::digest::Digest d = digested->Digest();
    // A sha256 reference already names the key for signatures, which saves the manifest request.
    // Other algorithms fall through to a digest computed from the manifest bytes.
    if (d.AlgorithmPart() == "sha256") return d;
  }
  TRY(ensureManifestIsLoaded(ctx));
  return manifest::Digest(cachedManifest_->bytes);
}

base::Result<std::vector<std::string>> dockerImageSource::GetSignatures(const base::Context& ctx) {
  // Must come before the two questions below, which depend on what the client has learned by then.
  TRY(c_->detectProperties(ctx));
  // A configured lookaside base decides the matter even if it holds no signatures; the extension
  // is not consulted afterwards.
  if (c_->signatureBase()) return getSignaturesFromLookaside(ctx);
  if (c_->supportsSignatures()) return getSignaturesFromAPIExtension(ctx);
  return std::vector<std::string>{};
}

base::Result<std::vector<std::string>> dockerImageSource::getSignaturesFromLookaside(
    const base::Context& ctx) {
  base::digest::Digest digest = TRY(manifestDigest(ctx));
  std::vector<std::string> signatures;
  // Counts from 0 although the stored names start at signature-1. Only a missing signature ends
  // the loop normally; a read error drops those collected so far and fails the call.
  for (int i = 0;; ++i) {
    std::optional<URL> url = signatureStorageURL(c_->signatureBase(), digest, i);
    if (!url) {
      return base::Error::New("Internal error: signatureStorageURL with non-nil base returned nil");
    }
    lookasideSignature sig = TRY(c_->getOneSignature(ctx, *url));
    if (sig.missing) break;
    signatures.push_back(std::move(sig.bytes));
  }
  return signatures;
}

base::Result<std::vector<std::string>> dockerImageSource::getSignaturesFromAPIExtension(
    const base::Context& ctx) {
  base::digest::Digest digest = TRY(manifestDigest(ctx));
  extensionSignatureList list = TRY(c_->getExtensionsSignatures(ctx, ref_->ref(), digest));
  std::vector<std::string> signatures;
  for (extensionSignature& s : list.Signatures) {
    // Entries of another version or type are skipped silently, so an unfamiliar signature does not
    // spoil the rest.
    if (s.SchemaVersion != 2 || s.Type != "tessal") continue;
    signatures.push_back(std::move(s.Content));
  }
  return signatures;
}

base::Result<std::vector<std::string>> dockerImageSource::GetRepositoryTags() {
  std::string path = fmt::format("/v2/{}/tags/list", reference::Path(ref_->ref()));
  HTTPResponse resp = TRY(c_->makeRequest(Background(), "GET", path, {}, nullptr));
  if (resp.status_code != 200) {
    return base::Error::Format("Invalid status code returned when fetching tags list {}",
                               resp.status_code);
  }
  std::string body = TRY(base::io::ReadAll(*resp.body));
  return decodeTagList(body);
}

}  // namespace image::docker
