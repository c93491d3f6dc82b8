/*
 * Stores an image on a registry piece by piece: each blob through a session of POST, PATCH and
 * PUT, then the manifest, then its signatures. The client sends the requests, while the code here
 * builds the paths, judges the status codes and turns refusals into errors. Blob data flows from
 * the caller's stream through a chain of readers that hashes, counts and length-checks it as the
 * client pulls it. The calls share one piece of state, the manifest digest: PutManifest sets it
 * and both signature writers refuse to work without it, so signatures must come after the
 * manifest.
 */
#include "image/docker/docker_image_dest.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "image/docker/docker_image_src.h"
#include "image/docker/errcode.h"
#include "image/docker/lookaside.h"
#include "image/manifest/manifest.h"

namespace image::docker {
namespace {

const base::Context& Background() { return base::Context::Background(); }

constexpr char kOctetStream[] = "application/octet-stream";

// A reply as debug lines show it: status and URL, no header values (they
// may carry cookies).
std::string DescribeResponse(const HTTPResponse& resp) {
  return fmt::format("HTTPResponse{{status: {}, url: {}}}", base::Quote(resp.status),
                     base::Quote(resp.url.Redacted()));
}

// The reply's "Location", resolved against the URL that answered.
base::Result<URL> ResponseLocation(const HTTPResponse& resp) {
  std::string location = resp.header.Get("Location");
  // An empty value counts as missing, because an empty reference would resolve to the answering
  // URL itself and the upload would go on there.
  if (location.empty()) {
    return base::Error::New("http: no Location header in response").Wrap("Error determining upload URL");
  }
  // Relative locations are allowed: "u1?_state=b" answered by ".../uploads/u1?_state=a" becomes
  // ".../uploads/u1?_state=b".
  auto url = resp.url.ResolveReference(location);
  if (!url.ok()) return url.error().Wrap("Error determining upload URL");
  return *url;
}

// The upload body of a blob of a given size: a stream that ends early or
// goes on past the size fails the read, which ends the upload, rather than
// sending a body of another length than announced.
class SizedReader final : public base::io::Reader {
 public:
  // Keeps a reference to `r`, which must outlive this reader. A negative size means unknown and
  // turns both length checks off.
  SizedReader(base::io::Reader& r, int64_t size) : r_(r), size_(size) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = TRY(r_.Read(buf));
    // Counted before the checks, so a read that crosses the limit fails as a whole: with size 3
    // and a first read of 10 bytes, none of the 10 are handed on.
    read_ += static_cast<int64_t>(n);
    if (size_ < 0) return n;
    if (read_ > size_) {
      return base::Error::Format("blob stream is longer than its size {}", size_);
    }
    // A read of 0 bytes means the end only if the buffer had room. With size 30 and 10 bytes
    // delivered it becomes an error; at exactly 30 it passes as the normal end.
    if (n == 0 && !buf.empty() && read_ < size_) {
      return base::Error::From(base::io::ErrUnexpectedEOF)
          .Wrapf("blob stream ended after {} of its {} bytes", read_, size_);
    }
    return n;
  }

 private:
  base::io::Reader& r_;
  int64_t size_;
  int64_t read_ = 0;
};

void Release(HTTPResponse& resp) {
  (void)base::io::Drain(*resp.body);
  (void)resp.body->Close();
}

}  // namespace

RandomRead SystemRandom(std::span<unsigned char> buf) {
  RandomRead r;
  while (r.n < buf.size()) {
    // getrandom may fill less than was asked for, so the loop goes on behind the bytes already
    // written.
    ssize_t n = ::getrandom(buf.data() + r.n, buf.size() - r.n, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = base::Error::FromErrno("getrandom");
      break;
    }
    r.n += static_cast<size_t>(n);
  }
  return r;
}

bool isManifestInvalidError(const base::Error& err) {
  std::optional<std::string> code = FirstErrorCode(err);
  // An error that carries no registry error code gives no value here and so counts as no refusal.
  return code && (*code == ErrorCodeManifestInvalid || *code == ErrorCodeTagInvalid);
}

dockerImageDestination::dockerImageDestination(std::unique_ptr<dockerReference> ref,
                                               std::unique_ptr<dockerClient> c)
    : ref_(std::move(ref)), c_(std::move(c)), random_(SystemRandom) {}

base::Result<std::unique_ptr<dockerImageDestination>> dockerImageDestination::newImageDestination(
    const types::SystemContext* sys, const dockerReference& ref) {
  std::unique_ptr<dockerClient> c = TRY(newDockerClient(sys, ref.ref(), true, "pull,push"));
  // The constructor is private, so make_unique cannot reach it. The reference is cloned, which
  // lets the caller's one go away first.
  return std::unique_ptr<dockerImageDestination>(
      new dockerImageDestination(ref.clone(), std::move(c)));
}

std::vector<std::string> dockerImageDestination::SupportedManifestMIMETypes() {
  return {std::string(manifest::OCIManifestType), std::string(manifest::Schema2ManifestType),
          std::string(manifest::Schema1SignedManifestType),
          std::string(manifest::Schema1ManifestType)};
}

base::Result<> dockerImageDestination::SupportsSignatures() {
  // The ping has to come first, since supportsSignatures reports what its reply announced. If it
  // fails, that error is returned even where lookaside storage is configured.
  TRY(c_->detectProperties(Background()));
  if (c_->signatureBase() || c_->supportsSignatures()) return base::Ok();
  return base::Error::New(
      "X-Registry-Supports-Signatures extension not supported, and lookaside is not configured");
}

base::Result<types::BlobPresence> dockerImageDestination::HasBlob(const types::BlobInfo& info) {
  if (info.Digest.empty()) {
    return base::Error::New("\"Can not check for a blob with unknown digest");
  }
  std::string repo = reference::Path(ref_->ref());
  std::string path = fmt::format("/v2/{}/blobs/{}", repo, info.Digest.String());
  base::log::Debugf("Checking {}", path);
  HTTPResponse resp = TRY(c_->makeRequest(Background(), "HEAD", path, {}, nullptr));
  (void)resp.body->Close();
  switch (resp.status_code) {
    case 200:
      base::log::Debugf("... already exists");
      return types::BlobPresence{.present = true, .size = getBlobSize(resp)};
    case 401:
      base::log::Debugf("... not authorized");
      return base::Error::Format("not authorized to read from destination repository {}", repo);
    case 404:
      base::log::Debugf("... not present");
      return types::BlobPresence{.present = false, .size = -1};
    default:
      return base::Error::Format("failed to read from destination repository {}: {}", repo,
                                 StatusText(resp.status_code));
  }
}

base::Result<types::BlobInfo> dockerImageDestination::PutBlob(base::io::Reader& stream,
                                                              const types::BlobInfo& info) {
  // HasBlob refuses an empty digest, so a blob whose digest is not known yet goes straight to the
  // upload.
  if (!info.Digest.empty()) {
    types::BlobPresence presence = TRY(HasBlob(info));
    // The size is the registry's, not the caller's: an info with size -1 comes back with the
    // length from the HEAD reply.
    if (presence.present) return types::BlobInfo{.Digest = info.Digest, .Size = presence.size};
  }

  std::string upload_path = fmt::format("/v2/{}/blobs/uploads/", reference::Path(ref_->ref()));
  base::log::Debugf("Uploading {}", upload_path);
  HTTPResponse start = TRY(c_->makeRequest(Background(), "POST", upload_path, {}, nullptr));
  if (start.status_code != 202) {
    base::log::Debugf("Error initiating layer upload, response {}", DescribeResponse(start));
    Release(start);
    return base::Error::Format("Error initiating layer upload to {}, status {}", upload_path,
                               start.status_code);
  }
  URL upload_url = TRY(ResponseLocation(start));
  Release(start);

  base::digest::Digester digester;
  // A given digest of another algorithm is checked in its own.
  std::optional<base::digest::Digester> given_digester;
  // The first digester covers SHA-256, which the PUT needs in every case; a second one runs beside
  // it only for a digest given in another algorithm.
  if (auto a = info.Digest.algorithm(); a && *a != base::digest::Algorithm::kSHA256) {
    given_digester.emplace(*a);
  }
  sizeCounter counter;
  std::vector<base::io::Writer*> sinks = {&digester, &counter};
  if (given_digester) sinks.push_back(&*given_digester);
  base::io::MultiWriter sink(std::move(sinks));
  base::io::TeeReader tee(stream, sink);
  // The length check sits outermost: a read goes to the tee, which takes the data from `stream`
  // and copies it to the digesters and the counter, and only then is the total compared with the
  // size.
  SizedReader body(tee, info.Size);

  const HeaderMap octet_stream = {{"Content-Type", {kOctetStream}}};
  auto patch = c_->makeRequestToResolvedURL(Background(), "PATCH", upload_url, octet_stream, &body,
                                            info.Size, true);
  // A failed length check in `body` also ends up here, as the error of the request that was
  // reading it.
  if (!patch.ok()) {
    base::log::Debugf("Error uploading layer chunked, response <nil>");
    return patch.error();
  }
  // Read the reply to its end: the upload may still be running until then.
  std::string patch_body = TRY(base::io::ReadAll(*patch->body));
  (void)patch->body->Close();
  // A refused or failed chunk must not be followed by a PUT that the
  // registry could complete from whatever it did receive.
  if (patch->status_code != 202) {
    base::log::Debugf("Error uploading layer chunked, response {}", DescribeResponse(*patch));
    // The body has been read already, so the error is built from the saved text instead of from
    // the reply.
    return ParseHTTPErrorResponse(patch->status_code, patch->status, patch_body)
        .Wrapf("Error uploading layer chunked to {}, status {}", upload_url.Redacted(),
               patch->status_code);
  }
  // Whatever the stream still holds was not sent.
  TRY(base::io::Drain(body));
  // Taken after the drain, so it covers the whole stream. Had the registry answered 202 with some
  // data unsent, this digest would differ from that of the part it holds.
  base::digest::Digest computed = digester.Sum();
  if (info.Size >= 0 && counter.size != info.Size) {
    return base::Error::Format("Error uploading layer to {}: {} bytes read, expected {}",
                               upload_url.Redacted(), counter.size, info.Size);
  }
  if (!info.Digest.empty()) {
    // A sha512 digest is compared with the sha512 sum of the same bytes. The PUT and the returned
    // info still carry the SHA-256 digest, so the caller may get back another digest than it gave.
    base::digest::Digest sent = given_digester ? given_digester->Sum() : computed;
    if (!base::digest::Equivalent(sent, info.Digest)) {
      return base::Error::Format("Error uploading layer to {}: the data read has digest {}, expected {}",
                                 upload_url.Redacted(), sent.String(), info.Digest.String());
    }
  }

  // The PATCH reply's location is used, not the POST's, because the registry may keep upload state
  // in it that changes with each request.
  URL final_url = TRY(ResponseLocation(*patch));
  QueryValues query = ParseQuery(final_url.raw_query);
  // Set in the parsed query so that the registry's own parameters survive: "_state=b&keep=x+y"
  // becomes "_state=b&digest=sha256%3A...&keep=x+y". A "digest" already there is replaced.
  query["digest"] = {computed.String()};
  final_url.raw_query = EncodeQuery(query);
  final_url.force_query = false;

  HTTPResponse put = TRY(c_->makeRequestToResolvedURL(Background(), "PUT", final_url, octet_stream,
                                                      nullptr, -1, true));
  if (put.status_code != 201) {
    base::log::Debugf("Error uploading layer, response {}", DescribeResponse(put));
    Release(put);
    return base::Error::Format("Error uploading layer to {}, status {}", final_url.Redacted(),
                               put.status_code);
  }
  Release(put);
  base::log::Debugf("Upload of layer {} complete", computed.String());
  // The counted size is returned because info.Size may be -1.
  return types::BlobInfo{.Digest = computed, .Size = counter.size};
}

base::Result<> dockerImageDestination::PutManifest(std::string_view manifest) {
  // Kept before anything is sent: signatures are keyed by it.
  manifestDigest_ = TRY(manifest::Digest(manifest));
  std::string ref_or_digest = TRY(ref_->tagOrDigest());
  std::string path =
      fmt::format("/v2/{}/manifests/{}", reference::Path(ref_->ref()), ref_or_digest);
  HeaderMap headers;
  if (std::string mime = manifest::GuessMIMEType(manifest); !mime.empty()) {
    headers["Content-Type"] = {mime};
  }
  base::io::StringReader body(manifest);
  HTTPResponse resp = TRY(c_->makeRequest(Background(), "PUT", path, headers, &body));
  if (resp.status_code == 201) {
    Release(resp);
    return base::Ok();
  }
  base::Error err = HandleErrorResponse(resp);
  (void)resp.body->Close();
  base::Error wrapped = err.Wrapf("Error uploading manifest to {}", path);
  // The code is looked up in the unwrapped error, while the caller gets the text with the path
  // either way. The separate type lets it tell a refused manifest type from other failures.
  if (isManifestInvalidError(err)) return types::NewManifestTypeRejectedError(wrapped);
  return wrapped;
}

base::Result<> dockerImageDestination::PutSignatures(const std::vector<std::string>& signatures) {
  // Comes before the ping, so an empty list needs neither a reachable registry nor a manifest, and
  // leaves signatures stored earlier in place.
  if (signatures.empty()) return base::Ok();
  TRY(c_->detectProperties(Background()));
  // Lookaside storage wins when the registry offers the extension as well.
  if (c_->signatureBase()) return putSignaturesToLookaside(signatures);
  if (c_->supportsSignatures()) return putSignaturesToExtension(signatures);
  return base::Error::New(
      "X-Registry-Supports-Signatures extension not supported, and lookaside is not configured");
}

base::Result<> dockerImageDestination::putSignaturesToLookaside(
    const std::vector<std::string>& signatures) {
  if (manifestDigest_.empty()) {
    return base::Error::New("Unknown manifest digest, can't add signatures");
  }
  auto url_of = [&](int i) -> base::Result<URL> {
    std::optional<URL> url = signatureStorageURL(c_->signatureBase(), manifestDigest_, i);
    if (!url) {
      return base::Error::New("Internal error: signatureStorageURL with non-nil base returned nil");
    }
    return *url;
  };
  int n = static_cast<int>(signatures.size());
  for (int i = 0; i < n; ++i) {
    URL url = TRY(url_of(i));
    TRY(c_->putOneSignature(url, signatures[i]));
  }
  // What a previous, longer set left beyond ours goes.
  for (int i = n;; ++i) {
    // With four signatures stored and two new ones, i = 2 and i = 3 are deleted and i = 4 is
    // missing, which ends the loop. This relies on a stored set having no gaps: entries behind a
    // gap would stay.
    URL url = TRY(url_of(i));
    bool missing = TRY(c_->deleteOneSignature(url));
    if (missing) break;
  }
  return base::Ok();
}

base::Result<> dockerImageDestination::putSignaturesToExtension(
    const std::vector<std::string>& signatures) {
  if (manifestDigest_.empty()) {
    return base::Error::New("Unknown manifest digest, can't add signatures");
  }
  extensionSignatureList existing =
      TRY(c_->getExtensionsSignatures(Background(), ref_->ref(), manifestDigest_));
  std::set<std::string> names;
  // Names of every version and type are collected, since a new entry must not take the name of one
  // that the check below ignores.
  for (const extensionSignature& e : existing.Signatures) names.insert(e.Name);
  std::string path = fmt::format("/extensions/v2/{}/signatures/{}", reference::Path(ref_->ref()),
                                 manifestDigest_.String());

  for (const std::string& signature : signatures) {
    bool present = std::any_of(
        existing.Signatures.begin(), existing.Signatures.end(), [&](const extensionSignature& e) {
          return e.SchemaVersion == 2 && e.Type == "tessal" && e.Content == signature;
        });
    if (present) continue;

    std::string name;
    do {
      std::array<unsigned char, 16> bytes{};
      RandomRead r = random_(bytes);
      // A short fill without an error is a failure too; otherwise the rest of the name would be
      // the zeros the array started with.
      if (r.err || r.n < bytes.size()) {
        base::Error cause = r.err ? *r.err : base::Error::From(base::io::ErrUnexpectedEOF);
        return cause.Wrapf("Error generating random signature len {}", r.n);
      }
      // 16 random bytes give 32 hex digits after the "@".
      name = fmt::format("{}@{}", manifestDigest_.String(),
                         base::digest::EncodeHex(std::string_view(
                             reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    } while (names.contains(name));

    extensionSignature record{.SchemaVersion = 2, .Name = name, .Type = "tessal",
                              .Content = signature};
    std::string json = TRY(base::ToJson(record));
    base::io::StringReader body(json);
    HTTPResponse resp = TRY(c_->makeRequest(Background(), "PUT", path, {}, &body));
    if (resp.status_code != 201) {
      if (auto text = base::io::ReadAll(*resp.body); text.ok()) {
        base::log::Debugf("Error body {}", *text);
      }
      (void)resp.body->Close();
      base::log::Debugf("Error uploading signature, status {}, {}", resp.status_code,
                        DescribeResponse(resp));
      // Signatures sent before this one stay on the registry. A repeated call finds them by
      // content and skips them.
      return base::Error::Format("Error uploading signature to {}, status {}", path,
                                 resp.status_code);
    }
    Release(resp);
  }
  return base::Ok();
}

}  // namespace image::docker
