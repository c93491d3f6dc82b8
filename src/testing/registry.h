#pragma once

// Fixtures for tests that talk to container registries (library
// `testing_registry`):
//
//   Registry        Debian's docker-registry on a free loopback port with its
//                   own storage directory and configuration, in four forms:
//                   plain HTTP; TLS with htpasswd (bcrypt) users; TLS with
//                   token authentication through a TokenIssuer; TLS with
//                   client certificates required. Stopped by its process ID.
//   TokenIssuer     our stand-in for a registry token service: HTTPS, checks
//                   Basic credentials, grants only the actions configured
//                   for the user, signs RS256 tokens, counts requests.
//   Socks5Proxy     a SOCKS5 relay on loopback that counts connections.
//   ScopedEnv       sets or unsets an environment variable for one test.
//   FakeHome        HOME pointed at a temporary directory, with writers of
//                   ".docker/config.json" and ".dockercfg".
//   WriteCredentialHelper  a "docker-credential-NAME" script.
//   RegistryTestEnv an isolated environment for registry clients: no proxy
//                   variables, a FakeHome, a test CA, and a SystemContext
//                   whose certificate and registries.d directories are
//                   temporary.
//
// A whole TLS + token set-up:
//
//   auto dir = ASSERT_OK_AND_GET(base::TempDir::Make());
//   auto ca = ASSERT_OK_AND_GET(TestCA::Make(dir.Join("pki")));
//   auto issuer = ASSERT_OK_AND_GET(TokenIssuer::Start(dir.Join("issuer"), ca, {
//       .username = "alice", .password = "s3cret",
//       .grants = {{"alice/app", {"pull", "push"}}}}));
//   auto reg = ASSERT_OK_AND_GET(Registry::Start(dir.Join("registry"), {
//       .ca = &ca, .tls = true, .token_issuer = issuer.get()}));
//   // reg->host() is "127.0.0.1:PORT"; trust ca.cert_path() for it, e.g. by
//   // copying it to CERTDIR/127.0.0.1:PORT/ca.crt.
//
// Environment changes are process-wide: make them at the start of a test,
// before threads (servers, clients) run.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "image/types/types.h"
#include "testing/loopback_listener.h"
#include "testing/scripted_http_server.h"
#include "testing/test_ca.h"

namespace testing_support {

// Sets (or, with no value, unsets) an environment variable and restores
// the old state on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME in a fresh temporary directory for the fixture's life.
class FakeHome {
 public:
  static base::Result<std::unique_ptr<FakeHome>> Make();
  const std::string& path() const { return dir_.path(); }
  // Writes HOME/.docker/config.json.
  base::Result<> WriteConfigJSON(std::string_view json) const;
  // Writes HOME/.dockercfg.
  base::Result<> WriteDockerCfg(std::string_view json) const;
  // The "auth" value of a config file: base64 of "user:password".
  static std::string AuthValue(std::string_view user, std::string_view password);

 private:
  FakeHome(base::TempDir dir);
  base::TempDir dir_;
  ScopedEnv home_;
};

// Credentials a helper script hands out, by the registry text it reads.
struct HelperCredentials {
  std::string username;
  std::string secret;
};

// Writes the executable script `bin_dir`/docker-credential-NAME. Run with
// "get", it reads the registry from standard input, appends it as a line to
// `bin_dir`/NAME.log, and prints {"ServerURL","Username","Secret"} for a
// registry in `entries`; for any other it prints "credentials not found in
// native keychain" and exits with status 1. Put `bin_dir` on PATH with a
// ScopedEnv.
base::Result<> WriteCredentialHelper(const std::string& bin_dir, const std::string& name,
                                     const std::map<std::string, HelperCredentials>& entries);

struct TokenIssuerOptions {
  std::string service = "test-registry";
  std::string issuer = "test-issuer";
  // The one user the issuer knows. Requests with other Basic credentials
  // get 401; requests without credentials are anonymous.
  std::string username;
  std::string password;
  // Actions granted to the user, by repository name ("*": every one). The
  // token's access is the requested actions that are granted.
  std::map<std::string, std::vector<std::string>> grants;
  // Actions granted to anonymous requests on every repository.
  std::vector<std::string> anonymous_actions;
  // "expires_in" of the reply; 0 leaves it out. Tokens are valid for
  // max(expires_in, 300) seconds.
  int expires_in = 0;
};

class TokenIssuer {
 public:
  // Starts an HTTPS issuer whose server certificate comes from `ca`, and
  // makes its RS256 signing key and self-signed certificate in `dir`.
  static base::Result<std::unique_ptr<TokenIssuer>> Start(const std::string& dir, const TestCA& ca,
                                                          TokenIssuerOptions options);
  // "https://127.0.0.1:PORT/token".
  std::string realm() const { return server_->URL("/token"); }
  const std::string& service() const { return options_.service; }
  const std::string& issuer() const { return options_.issuer; }
  // The signing certificate: the registry's "rootcertbundle".
  const std::string& signing_cert_path() const { return signer_.cert_path; }

  // Token requests so far, and the tokens issued.
  size_t TokenRequests() const { return server_->CountRequests("/token"); }
  std::vector<HTTPServerRequest> Requests() const { return server_->Requests(); }
  std::vector<std::string> IssuedTokens() const;

 private:
  TokenIssuer() = default;
  HTTPServerResponse Handle(const HTTPServerRequest& req);
  TokenIssuerOptions options_;
  TestCertificate signer_;
  std::unique_ptr<ScriptedHTTPServer> server_;
  mutable std::mutex mu_;
  std::vector<std::string> issued_;
};

struct RegistryOptions {
  // Issues the server certificate (needed with tls) and, with
  // require_client_certificates, is the accepted client CA.
  const TestCA* ca = nullptr;
  bool tls = false;
  // htpasswd users (bcrypt), user name → password.
  std::map<std::string, std::string> htpasswd;
  // Token authentication through this issuer.
  const TokenIssuer* token_issuer = nullptr;
  bool require_client_certificates = false;
  // Regular expressions of the URLs that foreign layers of pushed
  // manifests may name; without any, a manifest with URLs is refused.
  std::vector<std::string> allowed_manifest_urls;
  // Schema-1 manifests are accepted (their signatures checked).
  bool schema1 = false;
  // Every request is logged, so that Requests() can list them.
  bool access_log = false;
};

// A request as the registry's access log shows it.
struct RegistryRequest {
  std::string method;
  std::string target;  // path and query
  int status = 0;
};

class Registry {
 public:
  // Starts docker-registry with configuration and storage under `dir` and
  // waits until it accepts connections.
  static base::Result<std::unique_ptr<Registry>> Start(const std::string& dir,
                                                       RegistryOptions options);
  // Stops the registry by its process ID.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // "127.0.0.1:PORT".
  std::string host() const;
  // "http://HOST" or "https://HOST".
  std::string url() const;
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& dir() const { return dir_; }
  // The registry's own log (standard output and error).
  std::string Log() const;
  // The requests answered so far, in order (with access_log).
  std::vector<RegistryRequest> Requests() const;

 private:
  Registry() = default;
  std::string dir_;
  bool tls_ = false;
  int port_ = 0;
  base::ChildProcess child_;
};

// An HTTPS front of a plain-HTTP Registry: it answers a request itself
// when `intercept` gives a response for it, and forwards every other
// request to the registry (which builds its upload locations for the
// front). Stand-in for registries that behave otherwise than
// docker-registry in a way a test needs.
//
//   auto front = ASSERT_OK_AND_GET(RegistryFront::Start(*reg, ca, [](const HTTPServerRequest& r)
//       -> std::optional<HTTPServerResponse> { ... return std::nullopt; }));
//   // trust ca for front->host()
class RegistryFront {
 public:
  using Interceptor = std::function<std::optional<HTTPServerResponse>(const HTTPServerRequest&)>;
  static base::Result<std::unique_ptr<RegistryFront>> Start(const Registry& backend,
                                                            const TestCA& ca,
                                                            Interceptor intercept);
  // "127.0.0.1:PORT".
  std::string host() const { return server_->host(); }
  // Every request the front received, answered or forwarded.
  std::vector<HTTPServerRequest> Requests() const { return server_->Requests(); }

 private:
  RegistryFront() = default;
  HTTPServerResponse Forward(const HTTPServerRequest& req) const;
  std::string backend_host_;
  int backend_port_ = 0;
  Interceptor intercept_;
  std::unique_ptr<ScriptedHTTPServer> server_;
};

// A SOCKS5 relay (no authentication, or user name and password when
// given) on a free loopback port. It resolves names itself.
class Socks5Proxy {
 public:
  static base::Result<std::unique_ptr<Socks5Proxy>> Start(std::string username = {},
                                                          std::string password = {});
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  // "socks5://127.0.0.1:PORT" (with the credentials when given).
  std::string url() const;
  // Connections accepted so far, and the "host:port" targets requested.
  size_t ConnectionCount() const { return listener_->ConnectionCount(); }
  std::vector<std::string> Targets() const;

 private:
  Socks5Proxy() = default;
  void Relay(base::Fd client, int stop_fd);
  std::string username_, password_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<LoopbackListener> listener_;  // stopped first
};

// The environment of one registry client test. Make it first in the test
// (it changes process-wide variables) and keep it for the test's life.
//
//   auto env = ASSERT_OK_AND_GET(RegistryTestEnv::Make());
//   ASSERT_OK(env->TrustCA(server->host()));
//   auto c = newDockerClient(&env->sys(), *ref, false, "pull");
class RegistryTestEnv {
 public:
  static base::Result<std::unique_ptr<RegistryTestEnv>> Make();

  FakeHome& home() { return *home_; }
  const TestCA& ca() const { return ca_; }
  // A temporary directory for the test's own files.
  std::string Join(std::string_view name) const { return tmp_.Join(name); }
  // DockerPerHostCertDirPath and RegistriesDirPath point into the
  // temporary directory (registries.d does not exist until made).
  image::types::SystemContext& sys() { return sys_; }
  const std::string& cert_dir() const { return sys_.DockerPerHostCertDirPath; }

  // Writes `name` into the certificate directory of `host` ("HOST:PORT").
  base::Result<> WriteCertFile(const std::string& host, const std::string& name,
                               std::string_view data) const;
  // Trusts the test CA for `host` (its "ca.crt").
  base::Result<> TrustCA(const std::string& host) const;
  // Writes `name` (e.g. "x.yaml") into the registries.d directory.
  base::Result<> WriteRegistriesD(const std::string& name, std::string_view yaml) const;

 private:
  RegistryTestEnv() = default;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<FakeHome> home_;
  base::TempDir tmp_;
  TestCA ca_;
  image::types::SystemContext sys_;
};

}  // namespace testing_support
