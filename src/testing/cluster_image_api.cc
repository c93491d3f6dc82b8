/*
 * Answers HTTP requests for image streams, stream images and signatures from tables held in
 * memory. The server calls Handle for each request; it checks the credentials, then either runs
 * the override or passes the request to Route, which matches the method and path segments and
 * builds the JSON reply. Tests fill the tables through the setters and read back what was posted,
 * and mu_ guards all of that against the server's side. Start stores the options before the server
 * runs, so Handle reads them without the lock.
 */
#include "testing/cluster_image_api.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace testing_support {
namespace {

// Ends in a slash so that what Route cuts off leaves the resource name as the first segment.
constexpr std::string_view kPrefix = "/velapi/v1/";

HTTPServerResponse JSONResponse(int status, std::string body) {
  return {.status = status,
          .headers = {{"Content-Type", "application/json"}},
          .body = std::move(body)};
}

// `code` goes into both the HTTP status and the body, so the two cannot disagree.
HTTPServerResponse Failure(int code, std::string_view reason, std::string_view message) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("kind", "Status");
  w.Field("apiVersion", "v1");
  w.Field("status", "Failure");
  w.Field("message", message);
  w.Field("reason", reason);
  w.Field("code", code);
  w.EndObject();
  return JSONResponse(code, w.Finish().value_or("{}"));
}

// Keeps empty pieces: "a//b" gives "a", "", "b", and an empty string gives one empty piece. The
// result therefore has at least one element, and a trailing slash in a path adds a segment, which
// stops the routes from matching.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// Shared by the reply to a post and the image lookup. The signature holds raw bytes, so they are
// encoded here and nowhere earlier.
void WriteSignature(base::JsonWriter& w, const ClusterImageAPI::Signature& s) {
  w.BeginObject();
  w.Field("kind", "ImageSignature");
  w.Field("apiVersion", "v1");
  w.Key("metadata");
  w.BeginObject();
  w.Field("name", s.name);
  w.EndObject();
  w.Field("type", s.type);
  w.Field("content", base::EncodeBase64(s.content));
  w.EndObject();
}

}  // namespace

// Unlike Failure, this leaves out "reason" and takes the status text from the caller. It returns
// the body alone; the HTTP status has to be set separately.
std::string StatusJSON(std::string_view status, std::string_view message, int code) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("kind", "Status");
  w.Field("apiVersion", "v1");
  w.Field("status", status);
  w.Field("message", message);
  w.Field("code", code);
  w.EndObject();
  return w.Finish().value_or("{}");
}

base::Result<std::unique_ptr<ClusterImageAPI>> ClusterImageAPI::Start(
    ClusterImageAPIOptions options) {
  std::unique_ptr<ClusterImageAPI> api(new ClusterImageAPI());
  api->options_ = std::move(options);
  std::optional<HTTPServerTLS> tls;
  if (api->options_.ca != nullptr) {
    TestCertificate cert = TRY(api->options_.ca->IssueServer("cluster-api"));
    tls = HTTPServerTLS{.cert_path = cert.cert_path, .key_path = cert.key_path};
  }
  // The handler keeps a plain pointer to the object. That works because the object stays at its
  // heap address when the unique_ptr is returned, and because server_, the last member, is
  // destroyed before the tables and the mutex.
  api->server_ = TRY(ScriptedHTTPServer::Start(
      [p = api.get()](const HTTPServerRequest& r) { return p->Handle(r); }, tls));
  return api;
}

void ClusterImageAPI::SetStream(const std::string& ns, const std::string& stream,
                                std::vector<Tag> tags) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces the whole tag list. The key "ns/app" must have the form that Route builds from the
  // path.
  streams_[ns + "/" + stream] = std::move(tags);
}

void ClusterImageAPI::SetImage(const std::string& image, std::vector<Signature> signatures) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces earlier signatures, posted ones included. An empty list still makes the image known,
  // so lookups find it.
  images_[image] = std::move(signatures);
}

void ClusterImageAPI::SetImplicitImages(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  implicit_images_ = on;
}

void ClusterImageAPI::SetOverride(HTTPHandler handler, bool skip_auth) {
  std::lock_guard<std::mutex> l(mu_);
  // An empty handler turns the override off again, and requests go back to the tables.
  override_ = std::move(handler);
  override_skips_auth_ = skip_auth;
}

std::vector<ClusterImageAPI::Signature> ClusterImageAPI::Signatures(
    const std::string& image) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = images_.find(image);
  // A copy, so the caller can use it while requests go on. An unknown image looks the same as one
  // without signatures.
  return it == images_.end() ? std::vector<Signature>{} : it->second;
}

std::vector<std::string> ClusterImageAPI::PostedSignatureBodies() const {
  std::lock_guard<std::mutex> l(mu_);
  return posted_;
}

HTTPServerResponse ClusterImageAPI::Handle(const HTTPServerRequest& req) {
  HTTPHandler override;
  bool skip_auth;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copied out so that the handler runs without mu_. It may then call the setters or Signatures
    // of this object, which would deadlock if the lock were still held.
    override = override_;
    skip_auth = override_skips_auth_;
  }
  if (!(override && skip_auth)) {
    std::string auth = req.Header("Authorization");
    // With neither a token nor a username set, everyone passes. With both set, either one is
    // enough.
    bool ok = options_.token.empty() && options_.username.empty();
    if (!options_.token.empty() && auth == "Bearer " + options_.token) ok = true;
    if (!options_.username.empty()) {
      auto basic = ParseBasicAuth(auth);
      if (basic && basic->first == options_.username && basic->second == options_.password) {
        ok = true;
      }
    }
    if (!ok) return Failure(401, "Unauthorized", "Unauthorized");
  }
  if (override) return override(req);
  // Route reads and changes the tables without locking, so it must be called with mu_ held.
  std::lock_guard<std::mutex> l(mu_);
  return Route(req);
}

HTTPServerResponse ClusterImageAPI::Route(const HTTPServerRequest& req) {
  if (!req.path.starts_with(kPrefix)) return Failure(404, "NotFound", "the server could not find the requested resource");
  // "/velapi/v1/namespaces/ns/imagestreams/app" becomes "namespaces", "ns", "imagestreams", "app":
  // the namespace is parts[1] and the name parts[3].
  std::vector<std::string> parts = Split(std::string_view(req.path).substr(kPrefix.size()), '/');

  if (req.method == "POST" && parts.size() == 1 && parts[0] == "imagesignatures") {
    // Recorded before the body is checked, so a test also sees posts that are refused below. Posts
    // that failed authentication or went to an override do not get here.
    posted_.push_back(req.body);
    auto v = base::ParseJson(req.body);
    if (!v.ok() || !v->is_object()) return Failure(400, "BadRequest", "invalid JSON body");
    const base::Json* meta = base::FindMember(*v, "metadata");
    const base::Json* name = meta != nullptr ? base::FindMember(*meta, "name") : nullptr;
    const base::Json* type = base::FindMember(*v, "type");
    const base::Json* content = base::FindMember(*v, "content");
    if (name == nullptr || !name->is_string() || type == nullptr || !type->is_string() ||
        content == nullptr || !content->is_string()) {
      return Failure(422, "Invalid", "ImageSignature is invalid");
    }
    std::string sig_name = name->get<std::string>();
    // The first '@' divides the name: "sha256:ab@s1" belongs to image "sha256:ab".
    size_t at = sig_name.find('@');
    if (at == std::string::npos) {
      return Failure(422, "Invalid", "imagesignature name must be IMAGE@SUFFIX");
    }
    std::string image = sig_name.substr(0, at);
    auto it = images_.find(image);
    if (it == images_.end()) {
      if (!implicit_images_) {
        return Failure(404, "NotFound", fmt::format("images.image \"{}\" not found", image));
      }
      it = images_.emplace(image, std::vector<Signature>{}).first;
    }
    // The name is the identity of a signature. A second post of it gets 409 and leaves the stored
    // one as it was, even if the content differs.
    for (const Signature& s : it->second) {
      if (s.name == sig_name) {
        return Failure(409, "AlreadyExists",
                       fmt::format("imagesignatures \"{}\" already exists", sig_name));
      }
    }
    auto bytes = base::DecodeBase64(content->get<std::string>());
    if (!bytes.ok()) return Failure(422, "Invalid", "content is not base64");
    Signature s{sig_name, type->get<std::string>(), *bytes};
    it->second.push_back(s);
    base::JsonWriter w;
    WriteSignature(w, s);
    return JSONResponse(201, w.Finish().value_or("{}"));
  }

  if (req.method == "GET" && parts.size() == 4 && parts[0] == "namespaces" &&
      parts[2] == "imagestreams") {
    auto it = streams_.find(parts[1] + "/" + parts[3]);
    if (it == streams_.end()) {
      return Failure(404, "NotFound",
                     fmt::format("imagestreams.image \"{}\" not found", parts[3]));
    }
    base::JsonWriter w;
    w.BeginObject();
    w.Field("kind", "ImageStream");
    w.Field("apiVersion", "v1");
    w.Key("metadata");
    w.BeginObject();
    w.Field("name", parts[3]);
    w.Field("namespace", parts[1]);
    w.EndObject();
    w.Key("status");
    w.BeginObject();
    w.Field("dockerImageRepository", host() + "/" + parts[1] + "/" + parts[3]);
    w.Key("tags");
    w.BeginArray();
    for (const Tag& t : it->second) {
      w.BeginObject();
      w.Field("tag", t.tag);
      w.Key("items");
      // A tag without events is written as "items": null, not as an empty array.
      if (t.items.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const TagEvent& e : t.items) {
          w.BeginObject();
          w.Field("created", "2024-01-02T03:04:05Z");
          w.Field("dockerImageReference", e.docker_image_reference);
          w.Field("image", e.image);
          w.Field("generation", 1);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    w.EndObject();
    return JSONResponse(200, w.Finish().value_or("{}"));
  }

  if (req.method == "GET" && parts.size() == 4 && parts[0] == "namespaces" &&
      parts[2] == "imagestreamimages") {
    size_t at = parts[3].find('@');
    // "app@sha256:ab" looks up "sha256:ab". Without an '@', or with nothing after it, the image is
    // empty and the answer is 404. The stream name before the '@' is not checked against streams_.
    std::string image = at == std::string::npos ? "" : parts[3].substr(at + 1);
    auto it = images_.find(image);
    if (image.empty() || (it == images_.end() && !implicit_images_)) {
      return Failure(404, "NotFound",
                     fmt::format("imagestreamimages.image \"{}\" not found", parts[3]));
    }
    base::JsonWriter w;
    w.BeginObject();
    w.Field("kind", "ImageStreamImage");
    w.Field("apiVersion", "v1");
    w.Key("metadata");
    w.BeginObject();
    w.Field("name", parts[3]);
    w.Field("namespace", parts[1]);
    w.EndObject();
    w.Key("image");
    w.BeginObject();
    w.Key("metadata");
    w.BeginObject();
    w.Field("name", image);
    w.EndObject();
    w.Field("dockerImageReference", host() + "/" + parts[1] + "/" + parts[3]);
    // `it` may be the end iterator here when implicit images are on. Without signatures the member
    // is left out altogether.
    if (it != images_.end() && !it->second.empty()) {
      w.Key("signatures");
      w.BeginArray();
      for (const Signature& s : it->second) WriteSignature(w, s);
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
    return JSONResponse(200, w.Finish().value_or("{}"));
  }
  // A known path with an unsupported method also ends here, so it gets 404 too.
  return Failure(404, "NotFound", "the server could not find the requested resource");
}

}  // namespace testing_support
