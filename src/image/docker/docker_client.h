#pragma once

// The HTTP client through which the docker transport talks to one
// repository of a registry speaking the Docker Registry HTTP API v2.
//
// A client is made per opened image source, image destination or image
// deletion, for one reference and one set of access actions:
//
//   auto c = TRY(newDockerClient(sys, *ref, /*write=*/false, "pull"));
//   HTTPResponse r = TRY(c->makeRequest(ctx, "GET", "/v2/" + path + "/tags/list", {}, nullptr));
//   if (r.status_code != 200) return HandleErrorResponse(r);
//
// The first request pings the registry (https, then http only when the
// caller allowed insecure registries) and learns its authentication
// challenges; every request then carries the API-version header, the
// caller's user agent and Basic or bearer authentication. Bearer tokens
// are fetched from the realm the registry names and reused until they
// expire. Each response body is closed by its user.
//
// Debug log lines name methods and URLs, never a header value, a password
// or a token.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "image/docker/auth_challenge.h"
#include "image/docker/http.h"
#include "image/docker/lookaside.h"
#include "image/docker/reference/reference.h"
#include "image/docker/url.h"
#include "image/types/types.h"

namespace image::docker {

// The host that receives the API requests for names on
// DefaultRegistryDomain.
inline constexpr std::string_view DefaultRegistryAPIHost = "registry-1.docker.io";

inline constexpr base::Sentinel ErrV1RegistryUnsupported{"can't talk to a V1 docker registry"};

// Extra request headers: name → values, added in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// What bearer tokens are requested for.
struct authScope {
  std::string remoteName;  // the reference's path
  std::string actions;     // "pull", "pull,push" or "push"
};

// A token service's reply; other keys are ignored.
struct bearerToken {
  std::string Token;    // "token"
  int ExpiresIn = 0;    // "expires_in", seconds
  base::Time IssuedAt;  // "issued_at"
};

// The registry signature extension's records.
struct extensionSignature {
  int SchemaVersion = 0;  // "schemaVersion"
  std::string Name;       // "name"
  std::string Type;       // "type"
  std::string Content;    // "content": the bytes, base64 in JSON
};
struct extensionSignatureList {
  std::vector<extensionSignature> Signatures;  // "signatures"
};
base::Result<> ReadJson(const base::Json& v, extensionSignature* s);
base::Result<> ReadJson(const base::Json& v, extensionSignatureList* l);
// Writes the keys in the order above.
void WriteJson(base::JsonWriter& w, const extensionSignature& s);

class dockerClient {
 public:
  dockerClient(const dockerClient&) = delete;
  dockerClient& operator=(const dockerClient&) = delete;

  // A request to a path of the registry ("/v2/..." or "/extensions/...");
  // pings first. A failed ping is "pinging docker registry returned" with
  // its cause, or ErrV1RegistryUnsupported. `exact_content_length` is that
  // of HTTPRequest (blob downloads).
  base::Result<HTTPResponse> makeRequest(const base::Context& ctx, std::string_view method,
                                         std::string_view path, const HeaderMap& headers,
                                         base::io::Reader* body,
                                         bool exact_content_length = false);

  // A request to a full URL. `length` is -1 when not known (the body is
  // then sent chunked); `body` must stay valid until the response body is
  // closed. `authenticate` adds the challenged authentication.
  base::Result<HTTPResponse> makeRequestToResolvedURL(const base::Context& ctx,
                                                      std::string_view method, const URL& url,
                                                      const HeaderMap& headers,
                                                      base::io::Reader* body, int64_t length,
                                                      bool authenticate,
                                                      bool exact_content_length = false);

  // The ping; does nothing once it has succeeded.
  base::Result<> detectProperties(const base::Context& ctx);

  // Adds authentication for the challenges of the ping: Basic with the
  // credentials (also when they are empty), or a bearer token, fetched
  // when there is none or it has expired. Errors: "missing realm in bearer
  // auth challenge" and those of getBearerToken.
  base::Result<> setupRequestAuth(HTTPRequest& req);

  // Fetches a token from `realm`, with the credentials as Basic
  // authentication when both are set. Fails with "unable to retrieve auth
  // token: 401 unauthorized" or "unexpected http code: %d, URL: %s".
  // Credentials are never sent to a realm without TLS unless the caller
  // allowed insecure registries.
  base::Result<bearerToken> getBearerToken(const base::Context& ctx, std::string_view realm,
                                           std::string_view service, std::string_view scope);

  // The registry signature extension's list of signatures of a manifest.
  base::Result<extensionSignatureList> getExtensionsSignatures(
      const base::Context& ctx, const reference::Named& ref,
      const base::digest::Digest& manifest_digest);

  // Lookaside storage through this client's TLS settings (see lookaside.h).
  base::Result<lookasideSignature> getOneSignature(const base::Context& ctx, const URL& url) const;
  base::Result<> putOneSignature(const URL& url, std::string_view signature) const;
  base::Result<bool> deleteOneSignature(const URL& url) const;

  // The host (with ":port") that receives the requests.
  const std::string& registry() const { return registry_; }
  // The lookaside storage base of the repository and direction, or none.
  const signatureStorageBase& signatureBase() const { return signatureBase_; }
  // After a successful ping: "https" or "http" (empty before).
  const std::string& scheme() const { return scheme_; }
  const std::vector<challenge>& challenges() const { return challenges_; }
  // The ping reply offered the registry signature extension.
  bool supportsSignatures() const { return supportsSignatures_; }
  const authScope& scope() const { return scope_; }
  // The HTTP client of registry and lookaside requests.
  const HTTPClient& client() const { return client_; }

  // Replaces the clock that decides token expiry (tests).
  void SetClockForTesting(std::function<base::Time()> now) { now_ = std::move(now); }

 private:
  friend base::Result<std::unique_ptr<dockerClient>> newDockerClient(
      const types::SystemContext* sys, const reference::Named& ref, bool write,
      std::string actions);
  dockerClient() = default;

  // One ping over `scheme` of `path` ("/v2/" or "/v1/_ping"): the reply,
  // or the transport error.
  base::Result<HTTPResponse> ping(const base::Context& ctx, std::string_view scheme,
                                  std::string_view path);
  bool insecure() const { return ctx_ && ctx_->DockerInsecureSkipTLSVerify; }

  std::optional<types::SystemContext> ctx_;
  std::string registry_;
  std::string username_, password_;
  HTTPClient client_;
  signatureStorageBase signatureBase_;
  authScope scope_;
  std::string scheme_;
  std::vector<challenge> challenges_;
  bool supportsSignatures_ = false;
  std::optional<bearerToken> token_;
  base::Time tokenExpiration_;
  std::function<base::Time()> now_ = [] { return base::Time::Now(); };
};

// A client for the repository of `ref` on its registry. `write` selects
// the lookaside writing location; `actions` is the token scope's actions.
// Credential, certificate-directory and lookaside-configuration errors end
// construction.
base::Result<std::unique_ptr<dockerClient>> newDockerClient(const types::SystemContext* sys,
                                                            const reference::Named& ref, bool write,
                                                            std::string actions);

}  // namespace image::docker
