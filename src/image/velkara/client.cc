/*
 * Turns the cluster's client configuration into a connection, sends single HTTP requests over it,
 * and converts API objects to and from JSON. newVelkaraClient loads the settings and copies the
 * server address, HTTP client and credentials into a velkaraClient. Requests then go through
 * doRequest, which adds headers, reads the whole body and sorts the answer into a body or an
 * error. getImage builds on it: path, request, then the ReadJson overloads, which nest in the way
 * the JSON objects do. doRequest leaves the stored address and credentials unchanged, so one
 * client can serve several requests in turn.
 */
#include "image/velkara/client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/io.h"
#include "base/log.h"
#include "image/docker/reference/reference.h"
#include "image/velkara/client_config.h"
#include "image/velkara/rest.h"
#include "image/version/version.h"

namespace image::velkara {
namespace {

// Decodes by way of a temporary, so `out` is assigned after both the read and the decoding have
// succeeded; on an error it keeps its old value.
base::Result<> ReadBase64Field(const base::Json& v, std::string_view key, std::string* out) {
  std::string text;
  TRY(base::ReadField(v, key, &text));
  *out = TRY(base::DecodeBase64(text));
  return base::Ok();
}

}  // namespace

// Fields are stored one at a time and the first error ends the read, so after a failure `s` may be
// partly filled. The same holds for the other readers that take several fields.
base::Result<> ReadJson(const base::Json& v, status* s) {
  TRY(base::ReadField(v, "status", &s->Status));
  TRY(base::ReadField(v, "message", &s->Message));
  TRY(base::ReadField(v, "code", &s->Code));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, tagEvent* e) {
  TRY(base::ReadField(v, "dockerImageReference", &e->DockerImageReference));
  TRY(base::ReadField(v, "image", &e->Image));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, namedTagEventList* l) {
  TRY(base::ReadField(v, "tag", &l->Tag));
  TRY(base::ReadField(v, "items", &l->Items));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, imageStreamStatus* s) {
  TRY(base::ReadField(v, "dockerImageRepository", &s->DockerImageRepository));
  TRY(base::ReadField(v, "tags", &s->Tags));
  return base::Ok();
}

// Just the "status" part of the stream is kept; other keys of the object are not looked at.
base::Result<> ReadJson(const base::Json& v, imageStream* s) {
  return base::ReadField(v, "status", &s->Status);
}

base::Result<> ReadJson(const base::Json& v, objectMeta* m) {
  TRY(base::ReadField(v, "name", &m->Name));
  TRY(base::ReadField(v, "generateName", &m->GenerateName));
  TRY(base::ReadField(v, "namespace", &m->Namespace));
  TRY(base::ReadField(v, "selfLink", &m->SelfLink));
  TRY(base::ReadField(v, "resourceVersion", &m->ResourceVersion));
  TRY(base::ReadField(v, "generation", &m->Generation));
  TRY(base::ReadField(v, "deletionGracePeriodSeconds", &m->DeletionGracePeriodSeconds));
  TRY(base::ReadField(v, "labels", &m->Labels));
  TRY(base::ReadField(v, "annotations", &m->Annotations));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, imageSignature* s) {
  TRY(base::ReadField(v, "kind", &s->Kind));
  TRY(base::ReadField(v, "apiVersion", &s->APIVersion));
  TRY(base::ReadField(v, "metadata", &s->Metadata));
  TRY(base::ReadField(v, "type", &s->Type));
  // The signature bytes travel as base64 and are decoded here, so Content holds raw bytes.
  // WriteJson encodes them again; the two must stay in step.
  TRY(ReadBase64Field(v, "content", &s->Content));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, apiImage* i) {
  TRY(base::ReadField(v, "metadata", &i->Metadata));
  TRY(base::ReadField(v, "dockerImageReference", &i->DockerImageReference));
  TRY(base::ReadField(v, "dockerImageMetadataVersion", &i->DockerImageMetadataVersion));
  TRY(base::ReadField(v, "dockerImageManifest", &i->DockerImageManifest));
  TRY(base::ReadField(v, "signatures", &i->Signatures));
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, imageStreamImage* i) {
  return base::ReadField(v, "image", &i->Image);
}

void WriteJson(base::JsonWriter& w, const status& s) {
  w.BeginObject();
  w.OmitEmpty("status", s.Status);
  w.OmitEmpty("message", s.Message);
  // A code of 0 counts as empty and does not appear in the output.
  w.OmitEmpty("code", s.Code);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const objectMeta& m) {
  w.BeginObject();
  w.OmitEmpty("name", m.Name);
  w.OmitEmpty("generateName", m.GenerateName);
  w.OmitEmpty("namespace", m.Namespace);
  w.OmitEmpty("selfLink", m.SelfLink);
  w.OmitEmpty("resourceVersion", m.ResourceVersion);
  w.OmitEmpty("generation", m.Generation);
  w.OmitEmpty("deletionGracePeriodSeconds", m.DeletionGracePeriodSeconds);
  w.OmitEmpty("labels", m.Labels);
  w.OmitEmpty("annotations", m.Annotations);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const imageSignature& s) {
  w.BeginObject();
  w.OmitEmpty("kind", s.Kind);
  w.OmitEmpty("apiVersion", s.APIVersion);
  // Field rather than OmitEmpty keeps the key in place: metadata with nothing set is written as an
  // empty object, {}.
  w.Field("metadata", s.Metadata);
  w.Field("type", s.Type);
  w.Field("content", base::EncodeBase64(s.Content));
  w.EndObject();
}

// For namespace "web" and stream "app" this gives "/velapi/v1/namespaces/web/imagestreams/app".
std::string imageStreamPath(std::string_view ns, std::string_view stream) {
  return fmt::format("/velapi/v1/namespaces/{}/imagestreams/{}", ns, stream);
}

// Stream and image name share the last path component, joined by "@": "app" and "sha256:ab" end
// the path as "app@sha256:ab".
std::string imageStreamImagePath(std::string_view ns, std::string_view stream,
                                 std::string_view imageName) {
  return fmt::format("/velapi/v1/namespaces/{}/imagestreamimages/{}@{}", ns, stream, imageName);
}

base::Result<std::unique_ptr<velkaraClient>> newVelkaraClient(const velkaraReference& ref) {
  auto cmdConfig = defaultClientConfig();
  base::log::Debugf("cmdConfig: {}", cmdConfig->DebugString());
  // Files are loaded and checked in this call, so a broken configuration ends here, before a
  // client object exists.
  restConfig settings = TRY(cmdConfig->ClientConfig());
  base::log::Debugf("restConfig: {}", DebugString(settings));
  restClient rest = TRY(restClientFor(settings));
  base::log::Debugf("URL: {}", DebugString(rest.baseURL));

  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not; hence the plain new.
  std::unique_ptr<velkaraClient> c(new velkaraClient());
  // The client keeps its own clone, so the caller's reference need not outlive it.
  c->ref_ = ref.clone();
  c->baseURL_ = std::move(rest.baseURL);
  // restClientFor may give no HTTP client of its own; the default one then takes its place.
  c->httpClient_ = rest.client ? std::move(*rest.client) : DefaultHTTPClient();
  c->bearerToken_ = settings.BearerToken;
  c->username_ = settings.Username;
  c->password_ = settings.Password;
  return c;
}

base::Result<std::string> velkaraClient::doRequest(const base::Context& ctx,
                                                   std::string_view method,
                                                   std::string_view path,
                                                   const std::string* body) {
  docker::HTTPRequest req;
  req.method = std::string(method);
  // A copy of the base URL is changed, so baseURL_ stays the same for the next request. `path` is
  // set as the raw path, not appended to one.
  req.url = baseURL_;
  req.url.raw_path = std::string(path);
  // Declared outside the `if` because req.body points into it: the reader must live until Do has
  // returned.
  std::optional<base::io::StringReader> body_reader;
  if (body != nullptr) {
    base::log::Debugf("Will send body: {}", *body);
    body_reader.emplace(*body);
    req.body = &*body_reader;
    req.content_length = static_cast<int64_t>(body->size());
  }
  req.ctx = &ctx;

  // A bearer token wins over a user name, and one Authorization header at most is set. Without a
  // token, a password takes part only when the user name is not empty.
  if (!bearerToken_.empty()) {
    req.header.Set("Authorization", "Bearer " + bearerToken_);
  } else if (!username_.empty()) {
    req.header.Set("Authorization", "Basic " + base::EncodeBase64(username_ + ":" + password_));
  }
  req.header.Set("Accept", "application/json, */*");
  req.header.Set("User-Agent", fmt::format("vantor/{}", version::Version));
  if (body != nullptr) req.header.Set("Content-Type", "application/json");

  base::log::Debugf("{} {}", method, req.url.Redacted());
  docker::HTTPResponse res = TRY(httpClient_.Do(req));
  // The body is closed before the read result is looked at, so a failed read closes it too. The
  // result of closing is dropped.
  auto read = base::io::ReadAll(*res.body);
  (void)res.body->Close();
  if (!read.ok()) return read.error();
  std::string got = std::move(*read);
  base::log::Debugf("Got body: {}", got);
  base::log::Debugf("Got content-type: {}", res.header.Get("Content-Type"));

  std::optional<status> status_object;
  // A body that does not parse as a status is no error here: it simply leaves status_object empty.
  // The same goes for one whose Status is empty.
  if (status s; base::FromJson(got, &s).ok() && !s.Status.empty()) status_object = s;

  auto status_error = [](const status& s) {
    return base::Error::WithDetail(s, s.Message);
  };
  // The order of the checks decides the outcome. A 200 returns its body even if that is a failing
  // status object; a 404 with a status object fails with that object's message; a 502 with an HTML
  // page fails with the code and the page text.
  int code = res.status_code;
  if (code == 101) {
    if (status_object && status_object->Status != "Success") return status_error(*status_object);
    return got;
  }
  if (code >= 200 && code <= 206) return got;
  if (status_object) return status_error(*status_object);
  return base::Error::Format("HTTP error: status code: {}, body: {}", code, got);
}

// Namespace and stream come from the client's reference; the caller supplies the image name alone.
// Request errors and JSON errors are passed on as they are.
base::Result<apiImage> velkaraClient::getImage(const base::Context& ctx,
                                               std::string_view imageStreamImageName) {
  std::string body = TRY(doRequest(
      ctx, "GET",
      imageStreamImagePath(ref_->namespaceName(), ref_->stream(), imageStreamImageName),
      nullptr));
  imageStreamImage isi;
  TRY(base::FromJson(body, &isi));
  // `isi` is local and done with, so the image is moved out instead of copied, manifest and
  // signatures included.
  return std::move(isi.Image);
}

// With the domain "reg.test", "internal:5000/web/app" becomes "reg.test/web/app". The first slash
// ends the host, so later slashes, tags and digests are carried over untouched.
base::Result<std::string> velkaraClient::convertDockerImageReference(std::string_view ref) const {
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos) {
    return base::Error::Format("Invalid format of docker reference {}: missing '/'", ref);
  }
  return docker::reference::Domain(ref_->dockerReference()) + "/" +
         std::string(ref.substr(slash + 1));
}

}  // namespace image::velkara
