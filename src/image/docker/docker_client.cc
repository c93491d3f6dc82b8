/*
 * Sends HTTP requests to a container registry and attaches the authentication the registry asked
 * for. newDockerClient gathers credentials, TLS settings and the signature storage base; the
 * registry is first pinged when makeRequest calls detectProperties. That ping fixes scheme_ and
 * challenges_, which later requests read: makeRequest builds its URL from the scheme, and
 * setupRequestAuth walks the challenges, going to getBearerToken when token_ is missing or
 * expired. makeRequestToResolvedURL does not ping, so calling it before a successful ping sends
 * the request without authentication. The JSON functions convert token replies and signature
 * records.
 */
#include "image/docker/docker_client.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/time_json.h"
#include "image/docker/certs.h"
#include "image/docker/credentials.h"
#include "image/docker/errcode.h"
#include "image/docker/transport.h"

namespace image::docker {

base::Result<> ReadJson(const base::Json& v, bearerToken* t) {
  TRY(base::ReadField(v, "token", &t->Token));
  TRY(base::ReadField(v, "expires_in", &t->ExpiresIn));
  TRY(base::ReadField(v, "issued_at", &t->IssuedAt));
  return base::Ok();
}

// Fields are filled in as they are read, so after an error `s` may be partly set; Content changes
// only once its base64 has decoded.
base::Result<> ReadJson(const base::Json& v, extensionSignature* s) {
  TRY(base::ReadField(v, "schemaVersion", &s->SchemaVersion));
  TRY(base::ReadField(v, "name", &s->Name));
  TRY(base::ReadField(v, "type", &s->Type));
  std::string content;
  TRY(base::ReadField(v, "content", &content));
  auto decoded = base::DecodeBase64(content);
  if (!decoded.ok()) return decoded.error().Wrap("field \"content\"");
  s->Content = std::move(*decoded);
  return base::Ok();
}

base::Result<> ReadJson(const base::Json& v, extensionSignatureList* l) {
  return base::ReadField(v, "signatures", &l->Signatures);
}

// Encodes Content again, so the bytes that ReadJson decoded come back out as base64.
void WriteJson(base::JsonWriter& w, const extensionSignature& s) {
  w.BeginObject();
  w.Field("schemaVersion", s.SchemaVersion);
  w.Field("name", s.Name);
  w.Field("type", s.Type);
  w.Field("content", base::EncodeBase64(s.Content));
  w.EndObject();
}

base::Result<std::unique_ptr<dockerClient>> newDockerClient(const types::SystemContext* sys,
                                                            const reference::Named& ref, bool write,
                                                            std::string actions) {
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use; hence the plain new.
  std::unique_ptr<dockerClient> c(new dockerClient());
  std::string domain = reference::Domain(ref);
  c->registry_ =
      domain == reference::DefaultRegistryDomain ? std::string(DefaultRegistryAPIHost) : domain;
  // Credentials and certificates are looked up under the domain users see,
  // not the API host.
  types::DockerAuthConfig auth = TRY(getAuth(sys, domain));
  c->username_ = std::move(auth.Username);
  c->password_ = std::move(auth.Password);

  // The TLS settings must be complete before the transport is moved into client_, because
  // registry, token and lookaside reads all go through that one client.
  Transport transport = newTransport();
  transport.tls = defaultTLSConfig();
  TRY(setupCertificates(dockerCertDir(sys, domain), &transport.tls));
  if (sys != nullptr && sys->DockerInsecureSkipTLSVerify) transport.tls.insecure_skip_verify = true;
  c->client_ = HTTPClient(std::move(transport));

  c->signatureBase_ = TRY(configuredSignatureStorageBase(sys, ref, write));
  // Keeps a copy, so later changes to the caller's context do not reach this client. With a null
  // `sys`, ctx_ stays empty and insecure() is false.
  if (sys != nullptr) c->ctx_ = *sys;
  c->scope_ = authScope{.remoteName = reference::Path(ref), .actions = std::move(actions)};
  return c;
}

base::Result<HTTPResponse> dockerClient::makeRequest(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const HeaderMap& headers,
                                                     base::io::Reader* body,
                                                     bool exact_content_length) {
  // Must come before the URL is built: scheme_ is empty until a ping has succeeded.
  TRY(detectProperties(ctx));
  URL url = TRY(URL::Parse(fmt::format("{}://{}{}", scheme_, registry_, path)));
  return makeRequestToResolvedURL(ctx, method, url, headers, body, -1, true,
                                  exact_content_length);
}

base::Result<HTTPResponse> dockerClient::makeRequestToResolvedURL(
    const base::Context& ctx, std::string_view method, const URL& url, const HeaderMap& headers,
    base::io::Reader* body, int64_t length, bool authenticate, bool exact_content_length) {
  HTTPRequest req{.method = std::string(method),
                  .url = url,
                  .body = body,
                  .content_length = length,
                  .ctx = &ctx,
                  .exact_content_length = exact_content_length};
  req.header.Set("Docker-Distribution-API-Version", "registry/2.0");
  // Add puts the caller's values beside what is already there, so a name with two values is sent
  // with both. Authentication comes after this loop and uses Set.
  for (const auto& [name, values] : headers) {
    for (const std::string& v : values) req.header.Add(name, v);
  }
  if (ctx_ && !ctx_->DockerRegistryUserAgent.empty()) {
    req.header.Add("User-Agent", ctx_->DockerRegistryUserAgent);
  }
  if (authenticate) TRY(setupRequestAuth(req));
  base::log::Debugf("{} {}", method, url.Redacted());
  return client_.Do(req);
}

// Goes through makeRequestToResolvedURL because makeRequest would call detectProperties again.
// Authentication is requested, but challenges_ is still empty during detection, so the ping goes
// out without credentials.
base::Result<HTTPResponse> dockerClient::ping(const base::Context& ctx, std::string_view scheme,
                                              std::string_view path) {
  URL url = TRY(URL::Parse(fmt::format("{}://{}{}", scheme, registry_, path)));
  auto resp = makeRequestToResolvedURL(ctx, "GET", url, {}, nullptr, -1, true);
  base::log::Debugf("Ping {} err {}", url.Redacted(), resp.ok() ? "<nil>" : resp.error().Message());
  if (resp.ok()) base::log::Debugf("Ping {} status {}", url.Redacted(), resp->status_code);
  return resp;
}

// A non-empty scheme_ marks detection as done. It is set only after an accepted reply, so a failed
// detection leaves it empty and the next makeRequest pings again.
base::Result<> dockerClient::detectProperties(const base::Context& ctx) {
  if (!scheme_.empty()) return base::Ok();
  auto pingV2 = [&](std::string_view scheme) -> base::Result<> {
    HTTPResponse resp = TRY(ping(ctx, scheme, "/v2/"));
    (void)resp.body->Close();
    // 401 counts as success: it is how a registry that wants authentication answers, and its
    // headers carry the challenges.
    if (resp.status_code != 200 && resp.status_code != 401) {
      return base::Error::Format("error pinging repository, response code {}", resp.status_code);
    }
    challenges_ = parseAuthHeader(resp.header);
    scheme_ = std::string(scheme);
    supportsSignatures_ = resp.header.Get("X-Registry-Supports-Signatures") == "1";
    return base::Ok();
  };
  base::Result<> r = pingV2("https");
  // The http attempt follows any https failure, an unexpected status such as 500 included. Its
  // result replaces the first one, so the error reported below is then the http one.
  if (!r.ok() && insecure()) r = pingV2("http");
  if (r.ok()) return base::Ok();

  base::Error err = r.error().Wrap("pinging docker registry returned");
  if (ctx_ && ctx_->DockerDisableV1Ping) return err;
  // A best effort to recognise a registry that speaks only the old API.
  auto pingV1 = [&](std::string_view scheme) {
    auto resp = ping(ctx, scheme, "/v1/_ping");
    if (!resp.ok()) return false;
    (void)resp->body->Close();
    return resp->status_code == 200 || resp->status_code == 401;
  };
  // The outcome of this probe only selects which error is returned; neither scheme_ nor
  // challenges_ is set by it.
  bool v1 = pingV1("https");
  if (!v1 && insecure()) v1 = pingV1("http");
  if (v1) return base::Error::From(ErrV1RegistryUnsupported);
  return err;
}

base::Result<> dockerClient::setupRequestAuth(HTTPRequest& req) {
  if (challenges_.empty()) return base::Ok();
  std::string scheme_names;
  // The first challenge with a known scheme decides, in the order the registry sent them. With
  // "negotiate", then "bearer", then "basic", the first is logged and skipped, bearer is used and
  // basic is not reached.
  for (const challenge& c : challenges_) {
    if (!scheme_names.empty()) scheme_names += ", ";
    scheme_names += c.Scheme;
    if (c.Scheme == "basic") {
      req.header.Set("Authorization", "Basic " + base::EncodeBase64(username_ + ":" + password_));
      return base::Ok();
    }
    if (c.Scheme == "bearer") {
      // A token is still used at the exact second of its expiry; one moment later it is replaced.
      if (!token_ || now_() > tokenExpiration_) {
        auto realm = c.Parameters.find("realm");
        if (realm == c.Parameters.end()) {
          return base::Error::New("missing realm in bearer auth challenge");
        }
        // Unlike the realm, the service is optional: an empty string makes getBearerToken leave
        // the parameter out.
        auto service = c.Parameters.find("service");
        std::string scope = fmt::format("repository:{}:{}", scope_.remoteName, scope_.actions);
        const base::Context& ctx = req.ctx != nullptr ? *req.ctx : base::Context::Background();
        bearerToken token = TRY(getBearerToken(
            ctx, realm->second, service == c.Parameters.end() ? "" : service->second, scope));
        // The expiry is worked out before the token is moved into token_. Issued at 12:00:00 with
        // 300 seconds, it is good until 12:05:00. A failed fetch returns earlier and leaves the
        // old token and expiry in place.
        tokenExpiration_ = token.IssuedAt.Add(token.ExpiresIn * base::kSecond);
        token_ = std::move(token);
      }
      req.header.Set("Authorization", "Bearer " + token_->Token);
      return base::Ok();
    }
    base::log::Debugf("no handler for {} authentication", c.Scheme);
  }
  base::log::Infof(
      "None of the challenges sent by server ({}) are supported, trying an unauthenticated "
      "request anyway",
      scheme_names);
  return base::Ok();
}

base::Result<bearerToken> dockerClient::getBearerToken(const base::Context& ctx,
                                                       std::string_view realm,
                                                       std::string_view service,
                                                       std::string_view scope) {
  URL url = TRY(URL::Parse(realm));
  // Parameters already in the realm's query are kept, and service and scope are appended to them.
  QueryValues params = ParseQuery(url.raw_query);
  if (!service.empty()) params["service"].emplace_back(service);
  if (!scope.empty()) params["scope"].emplace_back(scope);
  url.raw_query = EncodeQuery(params);
  url.force_query = false;

  HTTPRequest req{.method = "GET", .url = url, .ctx = &ctx};
  // With either part missing the request goes out anonymously, and the service decides what such a
  // token may do.
  if (!username_.empty() && !password_.empty()) {
    // The registry names the realm; the credentials go there only over TLS,
    // unless the user chose to allow insecure registries.
    if (url.scheme != "https" && !insecure()) {
      return base::Error::Format("refusing to send credentials to the token service {} without TLS",
                                 url.Redacted());
    }
    req.header.Set("Authorization", "Basic " + base::EncodeBase64(username_ + ":" + password_));
  }
  // Calls client_ directly. Sending this through setupRequestAuth would find the same bearer
  // challenge with no valid token and ask for a token again, without end.
  HTTPResponse resp = TRY(client_.Do(req));
  if (resp.status_code == 401) {
    return base::Error::New("unable to retrieve auth token: 401 unauthorized");
  }
  if (resp.status_code != 200) {
    return base::Error::Format("unexpected http code: {}, URL: {}", resp.status_code,
                               url.Redacted());
  }
  std::string body = TRY(base::io::ReadAll(*resp.body));
  bearerToken token;
  TRY(base::FromJson(body, &token));
  // Short lifetimes are raised to a minute, so that a token is not fetched anew for nearly each
  // request: 30 becomes 60, while 300 stays.
  if (token.ExpiresIn < 60) {
    token.ExpiresIn = 60;
    base::log::Debugf("Increasing token expiration to: {} seconds", token.ExpiresIn);
  }
  // Without an issue time the lifetime counts from now on the local clock, the same clock that
  // setupRequestAuth compares with.
  if (token.IssuedAt.IsZero()) token.IssuedAt = now_();
  return token;
}

// Does not look at supportsSignatures_; checking that the registry offers the extension is left to
// the caller. A status other than 200 becomes an error made from the reply.
base::Result<extensionSignatureList> dockerClient::getExtensionsSignatures(
    const base::Context& ctx, const reference::Named& ref,
    const base::digest::Digest& manifest_digest) {
  std::string path = fmt::format("/extensions/v2/{}/signatures/{}", reference::Path(ref),
                                 manifest_digest.String());
  HTTPResponse resp = TRY(makeRequest(ctx, "GET", path, {}, nullptr));
  if (resp.status_code != 200) return HandleErrorResponse(resp);
  std::string body = TRY(base::io::ReadAll(*resp.body));
  extensionSignatureList list;
  if (auto r = base::FromJson(body, &list); !r.ok()) {
    return r.error().Wrap("Error decoding signature list");
  }
  return list;
}

base::Result<lookasideSignature> dockerClient::getOneSignature(const base::Context& ctx,
                                                               const URL& url) const {
  // The docker:: qualifier is needed here and in the next two methods: inside the class the plain
  // name finds the member and hides the free function. Only the HTTP client is handed over, so no
  // ping is made and the registry credentials are not passed on.
  return docker::getOneSignature(ctx, client_, url);
}

base::Result<> dockerClient::putOneSignature(const URL& url, std::string_view signature) const {
  return docker::putOneSignature(url, signature);
}

base::Result<bool> dockerClient::deleteOneSignature(const URL& url) const {
  return docker::deleteOneSignature(url);
}

}  // namespace image::docker
