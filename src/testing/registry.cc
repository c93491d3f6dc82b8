/*
 * Runs a real docker-registry process for tests, along with the things a client meets around it: a
 * token server, a TLS front that can answer in the registry's place, a SOCKS5 proxy, credential
 * helpers and a clean environment. A test usually makes the environment and its CA first, then a
 * token issuer if wanted, then the registry that is configured to trust it, and last a front
 * before that registry. Objects passed by reference or pointer at start lend certificates, ports
 * and names. The servers record requests, tokens or targets for later checks, and the destructors
 * stop processes and threads and restore variables.
 */
#include "testing/registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/time.h"

namespace testing_support {
namespace {

// Combined with the process ID, so names differ both between objects of one test binary and
// between binaries running at the same time.
std::atomic<int> fixture_counter{0};

// A name unique within this machine's test runs of the moment.
std::string UniqueName(std::string_view prefix) {
  return fmt::format("{}-{}-{}", prefix, ::getpid(), fixture_counter.fetch_add(1));
}

// Makes one literal shell word. A single quote cannot stand inside single quotes, so it closes the
// word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Makes an RSA or other key's SHA-256 signature over data. The key and context are freed on both
// outcomes, and OpenSSL's error queue is cleared so that a failure here does not show up in later
// TLS calls on the thread.
base::Result<std::string> Sign(const std::string& key_pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return base::Error::New("cannot read the signing key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign has no output buffer and just reports the largest signature size in
  // len.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the size really written, which may be smaller than the buffer.
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!ok) return base::Error::New("cannot sign the token");
  return sig;
}

base::Result<std::string> CertificateDER(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return base::Error::New("cannot read the signing certificate");
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, so it is released with
  // OPENSSL_free after copying.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) return base::Error::New("cannot encode the signing certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// Callers that do not want those skip them.
std::vector<std::string> SplitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

// Decodes one name or value of a query: "a%3Ab+c" becomes "a:b c". A percent sign with fewer than
// two characters after it is kept as it stands.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Loops because a stream socket may deliver fewer bytes than asked for. End of stream, an error
// and a receive time-out all give false; a length of zero gives true without reading.
bool ReadExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteExact(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Whether a child has ended and waits to be reaped.
bool IsZombie(pid_t pid) {
  auto stat = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  // No readable stat file means the process is gone, which counts as ended.
  if (!stat.ok()) return true;
  // The command name in parentheses may itself hold spaces and parentheses, so the last ")" is the
  // one to look for. In "42 (name) Z 1" the state is two characters after it.
  size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] == 'Z';
}

}  // namespace

// --- ScopedEnv, FakeHome, credential helpers ---

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because the pointer from getenv need not survive the setenv or unsetenv below.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A variable that was unset before is unset again, which differs from setting it to an empty
// string.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// home_ takes its value from dir_, not from the moved-from parameter, so dir_ has to be declared
// before home_ in the class. HOME stays redirected as long as this object lives.
FakeHome::FakeHome(base::TempDir dir) : dir_(std::move(dir)), home_("HOME", dir_.path()) {}

base::Result<std::unique_ptr<FakeHome>> FakeHome::Make() {
  base::TempDir dir = TRY(base::TempDir::Make({}, "home"));
  return std::unique_ptr<FakeHome>(new FakeHome(std::move(dir)));
}

base::Result<> FakeHome::WriteConfigJSON(std::string_view json) const {
  std::string docker = dir_.Join(".docker");
  // An existing directory is fine, so the configuration can be written again within one test.
  if (::mkdir(docker.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + docker);
  }
  return base::WriteFile(base::JoinPath(docker, "config.json"), json, 0600);
}

base::Result<> FakeHome::WriteDockerCfg(std::string_view json) const {
  return base::WriteFile(dir_.Join(".dockercfg"), json, 0600);
}

// The "auth" value of a Docker configuration entry, which is the base64 of user:password: "user"
// and "pass" give dXNlcjpwYXNz.
std::string FakeHome::AuthValue(std::string_view user, std::string_view password) {
  return base::EncodeBase64(std::string(user) + ":" + std::string(password));
}

// Writes a shell script that speaks the "get" half of Docker's credential helper protocol: the
// server name comes on standard input and the credentials go out as JSON. Each server asked for is
// appended to a log beside the script, so a test can check the lookups. A client finds helpers by
// name, so bin_dir has to be on its PATH.
base::Result<> WriteCredentialHelper(const std::string& bin_dir, const std::string& name,
                                     const std::map<std::string, HelperCredentials>& entries) {
  std::string log = base::JoinPath(bin_dir, name + ".log");
  std::string script =
      "#!/bin/sh\n"
      "# A credential helper for tests.\n"
      "if [ \"$1\" != get ]; then echo \"unknown action: $1\"; exit 1; fi\n"
      "server=$(cat)\n"
      "printf '%s\\n' \"$server\" >> " +
      ShellQuote(log) +
      "\n"
      "case \"$server\" in\n";
  for (const auto& [registry, creds] : entries) {
    base::JsonWriter w;
    w.BeginObject();
    w.Key("ServerURL");
    w.String(registry);
    w.Key("Username");
    w.String(creds.username);
    w.Key("Secret");
    w.String(creds.secret);
    w.EndObject();
    std::string json = TRY(w.Finish());
    // Quoting the registry also makes it a literal case pattern, so a "*" in a name does not match
    // other servers. The JSON is quoted for the shell as well, as a secret may contain a single
    // quote.
    script += "  " + ShellQuote(registry) + ") printf '%s\\n' " + ShellQuote(json) + " ;;\n";
  }
  script +=
      "  *) echo 'credentials not found in native keychain'; exit 1 ;;\n"
      "esac\n";
  std::string path = base::JoinPath(bin_dir, "docker-credential-" + name);
  TRY(base::WriteFile(path, script, 0755));
  // A file's creation mode is cut by the umask; chmod is not, so the script ends up executable
  // either way.
  if (::chmod(path.c_str(), 0755) != 0) return base::Error::FromErrno("chmod " + path);
  return base::Ok();
}

// --- TokenIssuer ---

base::Result<std::unique_ptr<TokenIssuer>> TokenIssuer::Start(const std::string& dir,
                                                              const TestCA& ca,
                                                              TokenIssuerOptions options) {
  std::unique_ptr<TokenIssuer> t(new TokenIssuer());
  t->options_ = std::move(options);
  ::mkdir(dir.c_str(), 0755);
  // The signer and options are in place before the server starts, since its handler uses both and
  // may be called as soon as it listens.
  t->signer_ = TRY(MakeSelfSignedRSA(dir, "token-signer"));
  TestCertificate server = TRY(ca.IssueServer(UniqueName("token-issuer")));
  t->server_ = TRY(ScriptedHTTPServer::Start(
      [p = t.get()](const HTTPServerRequest& req) { return p->Handle(req); },
      HTTPServerTLS{.cert_path = server.cert_path, .key_path = server.key_path}));
  return t;
}

// Returns a copy made under the lock, as Handle may add a token at the same time.
std::vector<std::string> TokenIssuer::IssuedTokens() const {
  std::lock_guard<std::mutex> l(mu_);
  return issued_;
}

// Answers a token request in order: path, credentials, service, scopes. A request without
// credentials is served as anonymous, while wrong ones get a 401. Asking for more than is allowed
// is no error: the token then simply lists fewer actions.
HTTPServerResponse TokenIssuer::Handle(const HTTPServerRequest& req) {
  if (req.path != "/token") return {.status = 404};
  bool authenticated = false;
  if (req.HasHeader("Authorization")) {
    auto basic = ParseBasicAuth(req.Header("Authorization"));
    // With no user name configured, a request that brings credentials is refused too, whatever
    // they are.
    if (!basic || options_.username.empty() || basic->first != options_.username ||
        basic->second != options_.password) {
      return {.status = 401,
              .headers = {{"Content-Type", "application/json"}},
              .body = R"({"details":"incorrect username or password"})"};
    }
    authenticated = true;
  }
  if (req.QueryParam("service") != options_.service) {
    return {.status = 400, .body = R"({"details":"unknown service"})"};
  }
  // Each "scope" parameter may hold several scopes separated by spaces.
  std::vector<std::string> scopes;
  // Walks the raw query because "scope" may occur several times. Splitting comes before decoding,
  // so an encoded "&" or "=" stays part of its value.
  for (const std::string& pair : SplitString(req.query, '&')) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos || FormDecode(pair.substr(0, eq)) != "scope") continue;
    for (const std::string& s : SplitString(FormDecode(pair.substr(eq + 1)), ' ')) {
      if (!s.empty()) scopes.push_back(s);
    }
  }
  base::Time now = base::Time::Now().UTC();
  // The signed token lives at least 300 seconds even if the answer announces less. With expires_in
  // at 60, a client sees 60 seconds but the registry accepts the token for 300, so a test can
  // watch the client renew without the registry turning the token down.
  int64_t validity = std::max(options_.expires_in, 300);
  base::JsonWriter claims;
  claims.BeginObject();
  claims.Key("iss");
  claims.String(options_.issuer);
  claims.Key("sub");
  claims.String(authenticated ? options_.username : "");
  claims.Key("aud");
  claims.String(options_.service);
  claims.Key("exp");
  claims.Int(now.UnixSeconds() + validity);
  claims.Key("nbf");
  // Set ten seconds back, so that a registry whose clock reads slightly earlier does not reject
  // the token as not yet valid.
  claims.Int(now.UnixSeconds() - 10);
  claims.Key("iat");
  claims.Int(now.UnixSeconds());
  claims.Key("jti");
  claims.String(UniqueName("token"));
  claims.Key("access");
  claims.BeginArray();
  for (const std::string& scope : scopes) {
    // The name lies between the first and last colon, because it may contain a port:
    // "repository:localhost:5000/app:pull,push" gives the type "repository", the name
    // "localhost:5000/app" and the actions "pull,push". A scope with fewer than two colons is
    // skipped.
    size_t first = scope.find(':');
    size_t last = scope.rfind(':');
    if (first == std::string::npos || first == last) continue;
    std::string type = scope.substr(0, first);
    std::string name = scope.substr(first + 1, last - first - 1);
    std::vector<std::string> allowed;
    if (authenticated) {
      // Two lookups: the grants under "*", which hold for all names, and, for the empty key, the
      // grants under the requested name. Their actions add up.
      for (const char* key : {"*", ""}) {
        auto it = options_.grants.find(*key ? std::string(key) : name);
        if (it != options_.grants.end())
          allowed.insert(allowed.end(), it->second.begin(), it->second.end());
      }
    } else {
      allowed = options_.anonymous_actions;
    }
    // The requested actions that are allowed, in the order of the request: asking "pull,push" with
    // just "pull" granted leaves "pull".
    std::vector<std::string> granted;
    for (const std::string& action : SplitString(scope.substr(last + 1), ',')) {
      if (std::find(allowed.begin(), allowed.end(), action) != allowed.end()) {
        granted.push_back(action);
      }
    }
    // A scope with nothing granted is left out of the claims, but the token is still issued, and
    // the registry then refuses the access itself.
    if (type != "repository" || granted.empty()) continue;
    claims.BeginObject();
    claims.Key("type");
    claims.String(type);
    claims.Key("name");
    claims.String(name);
    claims.Key("actions");
    claims.BeginArray();
    for (const std::string& a : granted) claims.String(a);
    claims.EndArray();
    claims.EndObject();
  }
  claims.EndArray();
  claims.EndObject();

  auto claims_text = claims.Finish();
  auto der = CertificateDER(signer_.cert_pem);
  if (!claims_text.ok() || !der.ok()) return {.status = 500};
  // The x5c header carries the signing certificate, which the registry checks against its
  // rootcertbundle. It takes ordinary base64 of the DER form, unlike the three token parts, which
  // use the URL alphabet. Doubled braces are single ones to fmt.
  std::string header =
      fmt::format(R"({{"typ":"JWT","alg":"RS256","x5c":["{}"]}})", base::EncodeBase64(*der));
  // The signature covers exactly this text, so header and claims must not be encoded again after
  // signing.
  std::string signing_input = Base64URLEncode(header) + "." + Base64URLEncode(*claims_text);
  auto sig = Sign(signer_.key_pem, signing_input);
  if (!sig.ok()) return {.status = 500};
  std::string token = signing_input + "." + Base64URLEncode(*sig);
  {
    std::lock_guard<std::mutex> l(mu_);
    issued_.push_back(token);
  }
  // The same token goes out under both names that clients look for. The object is left open here
  // and closed after "issued_at"; "expires_in" is left out when it is not positive.
  std::string body = fmt::format(R"({{"token":"{}","access_token":"{}")", token, token);
  if (options_.expires_in > 0) body += fmt::format(R"(,"expires_in":{})", options_.expires_in);
  body += fmt::format(R"(,"issued_at":"{}"}})", now.FormatRFC3339());
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
}

// --- Registry ---

base::Result<std::unique_ptr<Registry>> Registry::Start(const std::string& dir,
                                                        RegistryOptions options) {
  if ((options.tls || options.require_client_certificates) && options.ca == nullptr) {
    return base::Error::New("Registry::Start: TLS needs a CA");
  }
  ::mkdir(dir.c_str(), 0755);
  std::string data = base::JoinPath(dir, "data");
  ::mkdir(data.c_str(), 0755);
  std::unique_ptr<Registry> r(new Registry());
  r->dir_ = dir;
  // Asking for client certificates implies TLS, even if options.tls is false.
  r->tls_ = options.tls || options.require_client_certificates;

  std::string tls_section;
  if (r->tls_) {
    TestCertificate cert = TRY(options.ca->IssueServer(UniqueName("registry")));
    tls_section =
        fmt::format("  tls:\n    certificate: {}\n    key: {}\n", cert.cert_path, cert.key_path);
    if (options.require_client_certificates) {
      tls_section += fmt::format("    clientcas:\n      - {}\n", options.ca->cert_path());
    }
  }
  std::string auth_section;
  // Password file and token issuer exclude each other in the configuration; if both are given, the
  // password file wins.
  if (!options.htpasswd.empty()) {
    std::string lines;
    for (const auto& [user, password] : options.htpasswd) {
      // The registry accepts bcrypt entries only, hence -B; cost 4 is the lowest and keeps logins
      // quick. With -n the entry goes to standard output and is collected here, one line per user.
      auto out = base::Run({.path = "/usr/bin/htpasswd",
                            .args = {"htpasswd", "-B", "-C", "4", "-b", "-n", user, password}});
      if (!out.ok()) return out.error().Wrap("htpasswd");
      std::string line = out->out;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines += line + "\n";
    }
    std::string path = base::JoinPath(dir, "htpasswd");
    TRY(base::WriteFile(path, lines, 0600));
    auth_section =
        fmt::format("auth:\n  htpasswd:\n    realm: test-registry\n    path: {}\n", path);
  } else if (options.token_issuer != nullptr) {
    const TokenIssuer& t = *options.token_issuer;
    // Service and issuer have to equal the token's "aud" and "iss" claims, so they come from the
    // same issuer object, as does the certificate its tokens are checked with.
    auth_section = fmt::format(
        "auth:\n  token:\n    realm: {}\n    service: {}\n    issuer: {}\n    rootcertbundle: {}\n",
        t.realm(), t.service(), t.issuer(), t.signing_cert_path());
  }

  std::string extra_sections;
  if (options.schema1) extra_sections = "compatibility:\n  schema1:\n    enabled: true\n";
  if (!options.allowed_manifest_urls.empty()) {
    extra_sections += "validation:\n  manifests:\n    urls:\n      allow:\n";
    for (const std::string& re : options.allowed_manifest_urls) {
      // Quoted because a regular expression may contain characters that have a meaning in YAML,
      // such as ":" or "#".
      extra_sections += "        - " + base::Quote(re) + "\n";
    }
  }

  // The port is free when chosen but may be taken before the registry binds
  // it, so a registry that exits at once is started again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A new port is picked on each round and the configuration is written again with it.
    r->port_ = TRY(FreeLoopbackPort());
    std::string config = fmt::format(
        "version: 0.1\n"
        "log:\n  level: info\n  accesslog:\n    disabled: {}\n"
        "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
        "  maintenance:\n    uploadpurging:\n      enabled: false\n"
        "http:\n  addr: 127.0.0.1:{}\n  secret: fixture-secret\n{}"
        "{}"
        "{}"
        "health:\n  storagedriver:\n    enabled: false\n",
        options.access_log ? "false" : "true", data, r->port_, tls_section, auth_section,
        extra_sections);
    std::string config_path = base::JoinPath(dir, "config.yml");
    TRY(base::WriteFile(config_path, config));
    // Opened for appending, so the output of earlier attempts stays and the error messages below
    // can show it.
    base::Fd log =
        TRY(base::Open(base::JoinPath(dir, "registry.log"), O_WRONLY | O_CREAT | O_APPEND, 0644));
    // The parent-death signal is there for a test binary that crashes, as ~Registry does not run
    // then and the registry would live on.
    base::ChildProcess child = TRY(base::ChildProcess::Start({
        .path = "/usr/bin/docker-registry",
        .args = {"docker-registry", "serve", config_path},
        .out = base::Stdio::FromFd(log.get()),
        .err = base::Stdio::FromFd(log.get()),
        .parent_death_signal = SIGKILL,
    }));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      // Start returns once the port accepts connections, so callers can send requests at once
      // without waiting themselves.
      if (CanConnect(r->port_)) {
        r->child_ = std::move(child);
        return r;
      }
      if (IsZombie(child.pid())) {
        exited = true;
        (void)child.Wait();
        break;
      }
      ::usleep(20 * 1000);
    }
    // A registry that still runs after 20 seconds without listening is no port conflict, so this
    // is reported instead of tried again.
    if (!exited) {
      return base::Error::Format("docker-registry did not start listening: {}", r->Log());
    }
  }
  return base::Error::Format("docker-registry did not start: {}", r->Log());
}

Registry::~Registry() {
  // No process is held when Start failed before handing one over. Otherwise Wait follows SIGTERM,
  // so the process has ended when the destructor returns.
  if (child_.pid() > 0) {
    (void)child_.Signal(SIGTERM);
    (void)child_.Wait();
  }
}

std::string Registry::host() const { return fmt::format("127.0.0.1:{}", port_); }

std::string Registry::url() const {
  return fmt::format("{}://{}", tls_ ? "https" : "http", host());
}

// An unreadable log gives an empty string, which lets error paths call this at any stage.
std::string Registry::Log() const {
  auto text = base::ReadFile(base::JoinPath(dir_, "registry.log"));
  return text.ok() ? *text : "";
}

// Reads the requests back from the log file, so it has entries only if the registry was started
// with access_log. Other log lines are mixed in and are skipped by their shape.
std::vector<RegistryRequest> Registry::Requests() const {
  // Access log lines are in the combined log format:
  //   127.0.0.1 - - [date] "HEAD /v2/x/blobs/sha256:... HTTP/1.1" 404 157 "" "agent"
  std::vector<RegistryRequest> out;
  std::string log = Log();
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    // The last line may lack its newline while the registry is still writing.
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + pos, end - pos);
    pos = end + 1;
    // For the sample line above, rest begins at HEAD; the first two spaces enclose the target, and
    // the quote after HTTP/1.1 is followed by the status 404.
    size_t q = line.find("] \"");
    if (q == std::string_view::npos) continue;
    std::string_view rest = line.substr(q + 3);
    size_t sp1 = rest.find(' ');
    size_t sp2 = rest.find(' ', sp1 + 1);
    size_t close = rest.find("\" ", sp2 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
        close == std::string_view::npos || !rest.substr(sp2 + 1).starts_with("HTTP/")) {
      continue;
    }
    RegistryRequest r{.method = std::string(rest.substr(0, sp1)),
                      .target = std::string(rest.substr(sp1 + 1, sp2 - sp1 - 1))};
    r.status = std::atoi(std::string(rest.substr(close + 2, 3)).c_str());
    out.push_back(std::move(r));
  }
  return out;
}

// --- RegistryFront ---

base::Result<std::unique_ptr<RegistryFront>> RegistryFront::Start(const Registry& backend,
                                                                  const TestCA& ca,
                                                                  Interceptor intercept) {
  std::unique_ptr<RegistryFront> f(new RegistryFront());
  // Host and port are copied, not the registry itself, which has to be running whenever a request
  // is forwarded. Forward speaks plain HTTP to it, so the backend is one without TLS.
  f->backend_host_ = backend.host();
  f->backend_port_ = backend.port();
  f->intercept_ = std::move(intercept);
  TestCertificate cert = TRY(ca.IssueServer("registry-front"));
  f->server_ = TRY(ScriptedHTTPServer::Start(
      [raw = f.get()](const HTTPServerRequest& r) {
        // The interceptor sees each request first; an empty optional from it passes the request on
        // to the registry.
        if (raw->intercept_) {
          if (std::optional<HTTPServerResponse> own = raw->intercept_(r)) return *own;
        }
        return raw->Forward(r);
      },
      HTTPServerTLS{.cert_path = cert.cert_path, .key_path = cert.key_path}));
  return f;
}

// Sends one request over a new connection and reads the answer until the registry closes it, then
// takes it apart so that the server can frame it anew. Failures on the way become a 502 that names
// the step.
HTTPServerResponse RegistryFront::Forward(const HTTPServerRequest& req) const {
  auto fail = [](std::string why) {
    return HTTPServerResponse{.status = 502, .body = "registry front: " + why};
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  base::Fd conn(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(backend_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");

  // The registry names the front in the URLs it builds.
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nX-Forwarded-Proto: https\r\n",
                                req.method, req.target, server_->host());
  for (const auto& [name, value] : req.headers) {
    bool hop = false;
    // These describe the connection to the front, and Forward writes its own Host, Content-Length
    // and Connection. The body is already complete here, so a copied Transfer-Encoding would
    // contradict its length, and Expect would bring an interim 100 response before the real one.
    for (const char* own : {"host", "connection", "content-length", "transfer-encoding", "expect"}) {
      hop |= ::strcasecmp(name.c_str(), own) == 0;
    }
    if (hop) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // "Connection: close" makes the end of the stream mark the end of the response, which the read
  // loop below relies on.
  out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", req.body.size());
  out += req.body;
  for (size_t done = 0; done < out.size();) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  std::string in;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
  }

  size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string::npos) return fail("no response header");
  std::string_view head(in.data(), head_end);
  std::string body = in.substr(head_end + 4);
  HTTPServerResponse resp;
  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  size_t sp = status_line.find(' ');
  if (sp == std::string_view::npos) return fail("bad status line");
  // In "HTTP/1.1 404 Not Found" the first space is at index 8 and the three characters after it
  // are the status.
  resp.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  bool chunked = false;
  std::optional<int64_t> length;
  for (std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
       !rest.empty();) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::string value(v);
    // Not passed on, because the chunks are joined below and the body leaves here in plain form.
    if (::strcasecmp(name.c_str(), "transfer-encoding") == 0) {
      chunked = ::strcasecmp(value.c_str(), "chunked") == 0;
      continue;
    }
    if (::strcasecmp(name.c_str(), "content-length") == 0) {
      length = std::atoll(value.c_str());
      continue;
    }
    if (::strcasecmp(name.c_str(), "connection") == 0) continue;
    resp.headers.emplace_back(std::move(name), std::move(value));
  }
  if (chunked) {
    std::string plain;
    size_t pos = 0;
    // Each chunk is a hexadecimal size, a line break, the data and another line break. For a body
    // that starts with size 5 and "hello", e is 1, the data starts at 3 and the next size at 1 + 2
    // + 5 + 2 = 10. Size zero ends the body.
    while (pos < body.size()) {
      size_t e = body.find("\r\n", pos);
      if (e == std::string::npos) return fail("bad chunk");
      size_t n = std::stoul(body.substr(pos, e - pos), nullptr, 16);
      if (n == 0) break;
      plain += body.substr(e + 2, n);
      pos = e + 2 + n + 2;
    }
    body = std::move(plain);
  }
  // An answer to HEAD has no body, yet its Content-Length tells the client the size of the blob or
  // manifest, so the number is carried over by itself.
  if (req.method == "HEAD") {
    resp.content_length = length.value_or(0);
  } else {
    resp.body = std::move(body);
  }
  return resp;
}

// --- Socks5Proxy ---

base::Result<std::unique_ptr<Socks5Proxy>> Socks5Proxy::Start(std::string username,
                                                              std::string password) {
  std::unique_ptr<Socks5Proxy> p(new Socks5Proxy());
  // The credentials are set before the listener starts, since a connection may reach Relay
  // straight away.
  p->username_ = std::move(username);
  p->password_ = std::move(password);
  p->listener_ = TRY(LoopbackListener::Start(
      [raw = p.get()](base::Fd c, int stop_fd) { raw->Relay(std::move(c), stop_fd); }));
  return p;
}

// Destroying the listener joins the relay threads, which use the mutex and the target list, so
// this has to happen before those members go.
Socks5Proxy::~Socks5Proxy() { listener_.reset(); }

std::string Socks5Proxy::url() const {
  if (username_.empty()) return fmt::format("socks5://127.0.0.1:{}", listener_->port());
  // Percent-encodes what could end the user name or password early in the URL: "p@ss" becomes
  // "p%40ss". The cast is needed because isalnum is undefined for negative values.
  auto escape = [](std::string_view v) {
    std::string out;
    for (char c : v) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
        out += c;
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
    return out;
  };
  return fmt::format("socks5://{}:{}@127.0.0.1:{}", escape(username_), escape(password_),
                     listener_->port());
}

std::vector<std::string> Socks5Proxy::Targets() const {
  std::lock_guard<std::mutex> l(mu_);
  return targets_;
}

// Serves one SOCKS5 connection on a listener thread: greeting, optional login, CONNECT request,
// reply, then copying. The client socket is owned by the parameter, so a plain return at any step
// closes it.
void Socks5Proxy::Relay(base::Fd client, int stop_fd) {
  int c = client.get();
  // Greeting: version, number of methods, methods.
  unsigned char head[2];
  if (!ReadExact(c, head, 2) || head[0] != 5) return;
  std::vector<unsigned char> methods(head[1]);
  if (!ReadExact(c, methods.data(), methods.size())) return;
  // Method 0 is no authentication and 2 is user name and password. The proxy insists on the one
  // that fits its settings, so with credentials set, a client that offers only method 0 is refused
  // with 0xff.
  unsigned char want = username_.empty() ? 0x00 : 0x02;
  if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
    unsigned char refuse[2] = {5, 0xff};
    WriteExact(c, refuse, 2);
    return;
  }
  unsigned char choice[2] = {5, want};
  if (!WriteExact(c, choice, 2)) return;
  if (want == 0x02) {
    // The login message is a version, the name's length and the name, then the password's length
    // and the password. Lengths are single bytes, so 255 is the longest.
    unsigned char ver_len[2];
    if (!ReadExact(c, ver_len, 2)) return;
    std::string user(ver_len[1], '\0');
    unsigned char plen;
    if (!ReadExact(c, user.data(), user.size()) || !ReadExact(c, &plen, 1)) return;
    std::string pass(plen, '\0');
    if (!ReadExact(c, pass.data(), pass.size())) return;
    bool ok = user == username_ && pass == password_;
    // Version 1 of the login exchange, with status 0 for success; after another status the
    // connection has to be closed.
    unsigned char status[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
    WriteExact(c, status, 2);
    if (!ok) return;
  }
  // Request: version, CONNECT, reserved, address type, address, port.
  unsigned char req[4];
  if (!ReadExact(c, req, 4) || req[1] != 1) return;
  std::string host;
  // Address type 1 is four bytes of IPv4, 3 is a length byte and a domain name, 4 is sixteen bytes
  // of IPv6.
  if (req[3] == 1) {
    unsigned char a[4];
    if (!ReadExact(c, a, 4)) return;
    host = fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
  } else if (req[3] == 3) {
    unsigned char len;
    if (!ReadExact(c, &len, 1)) return;
    host.resize(len);
    if (!ReadExact(c, host.data(), len)) return;
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (!ReadExact(c, a, 16)) return;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    host = text;
  } else {
    return;
  }
  unsigned char port_bytes[2];
  if (!ReadExact(c, port_bytes, 2)) return;
  // The port comes high byte first: 1 and 187 give 256 + 187 = 443.
  int port = (port_bytes[0] << 8) | port_bytes[1];
  {
    std::lock_guard<std::mutex> l(mu_);
    // Recorded before connecting, so targets that cannot be reached are listed too. A domain name
    // is kept as the client sent it, which shows whether name lookup was left to the proxy.
    targets_.push_back(fmt::format("{}:{}", host, port));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int upstream = -1;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
    // Tries the addresses in order and stops at the first that connects.
    for (addrinfo* a = res; a != nullptr && upstream < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        upstream = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(res);
  }
  // Code 0 reports success and 5 "connection refused", which stands here for a failed name lookup
  // as well. The bound address is sent as IPv4 zeros.
  unsigned char reply[10] = {
      5, static_cast<unsigned char>(upstream >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!WriteExact(c, reply, sizeof reply) || upstream < 0) {
    if (upstream >= 0) ::close(upstream);
    return;
  }
  base::Fd up(upstream);
  // Relays both ways until both sides have finished.
  bool client_open = true, upstream_open = true;
  char buf[16384];
  while (client_open || upstream_open) {
    // poll ignores negative descriptors, so a side that has finished is no longer watched while
    // the other direction goes on.
    pollfd fds[3] = {{client_open ? c : -1, POLLIN, 0},
                     {upstream_open ? upstream : -1, POLLIN, 0},
                     {stop_fd, POLLIN, 0}};
    // Twenty seconds without traffic, an error or the listener stopping ends the relay, even if
    // both sides are still open.
    if (::poll(fds, 3, 20000) <= 0 || fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int from = i == 0 ? c : upstream;
      int to = i == 0 ? upstream : c;
      ssize_t n = ::read(from, buf, sizeof buf);
      // The end of one side is passed on as a half-close, so the other can still send the rest of
      // its answer.
      if (n <= 0) {
        ::shutdown(to, SHUT_WR);
        (i == 0 ? client_open : upstream_open) = false;
      } else if (!WriteExact(to, buf, static_cast<size_t>(n))) {
        return;
      }
    }
  }
}

// --- RegistryTestEnv ---

base::Result<std::unique_ptr<RegistryTestEnv>> RegistryTestEnv::Make() {
  std::unique_ptr<RegistryTestEnv> e(new RegistryTestEnv());
  // Proxy settings of the machine would send the tests' requests elsewhere. The variables stay
  // unset as long as this object lives and get their old values back afterwards.
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
    e->env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
  }
  e->home_ = TRY(FakeHome::Make());
  e->tmp_ = TRY(base::TempDir::Make({}, "registry-test"));
  e->ca_ = TRY(TestCA::Make(e->tmp_.Join("pki")));
  e->sys_.DockerPerHostCertDirPath = e->tmp_.Join("certs.d");
  if (::mkdir(e->sys_.DockerPerHostCertDirPath.c_str(), 0755) != 0) {
    return base::Error::FromErrno("mkdir " + e->sys_.DockerPerHostCertDirPath);
  }
  // Just the path is set; WriteRegistriesD makes the directory on first use, so a test that writes
  // no such file runs without it.
  e->sys_.RegistriesDirPath = e->tmp_.Join("registries.d");
  return e;
}

base::Result<> RegistryTestEnv::WriteCertFile(const std::string& host, const std::string& name,
                                              std::string_view data) const {
  // Clients look for certificates by registry host, with the port as part of the directory name,
  // as in "localhost:5000".
  std::string dir = base::JoinPath(sys_.DockerPerHostCertDirPath, host);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Error::FromErrno("mkdir " + dir);
  return base::WriteFile(base::JoinPath(dir, name), data);
}

base::Result<> RegistryTestEnv::TrustCA(const std::string& host) const {
  // Files ending in .crt in a host's directory are taken as CA roots, so the client then accepts
  // server certificates that this CA issued for that host.
  return WriteCertFile(host, "ca.crt", ca_.cert_pem());
}

base::Result<> RegistryTestEnv::WriteRegistriesD(const std::string& name,
                                                 std::string_view yaml) const {
  if (::mkdir(sys_.RegistriesDirPath.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + sys_.RegistriesDirPath);
  }
  return base::WriteFile(base::JoinPath(sys_.RegistriesDirPath, name), yaml);
}

}  // namespace testing_support
