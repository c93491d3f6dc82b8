#include "image/velkara/rest.h"

#include <stdlib.h>

#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/quote.h"
#include "image/docker/certs.h"

namespace image::velkara {
namespace {

docker::ProxyFunc EnvironmentProxy() {
  return [config = docker::ProxyConfig::FromEnvironment()](const docker::URL& url) {
    return config.ProxyForURL(url);
  };
}

bool HTTP2Disabled() {
  const char* v = ::getenv("DISABLE_HTTP2");
  return v != nullptr && *v != '\0';
}

}  // namespace

docker::Transport DefaultTransport() {
  docker::Transport t;
  t.proxy_func = EnvironmentProxy();
  t.tls.min_version = 0x0303;
  t.http2 = true;
  return t;
}

docker::HTTPClient DefaultHTTPClient() { return docker::HTTPClient(DefaultTransport()); }

base::Result<restClient> restClientFor(const restConfig& settings) {
  restClient out;
  out.baseURL = TRY(defaultServerURLFor(settings));
  std::optional<docker::Transport> transport = TRY(transportFor(settings));
  if (transport) out.client = docker::HTTPClient(std::move(*transport));
  return out;
}

base::Result<docker::URL> defaultServerURLFor(const restConfig& settings) {
  return defaultServerURL(settings.Host);
}

base::Result<docker::URL> defaultServerURL(std::string_view host) {
  docker::URL u = TRY(docker::URL::Parse(host));
  if (!u.scheme.empty()) return u;
  u = TRY(docker::URL::Parse("http://" + std::string(host)));
  std::string path = u.Path();
  if (!path.empty() && path != "/") {
    return base::Error::Format("host must be a URL or a host:port pair: {}", base::Quote(host));
  }
  return u;
}

base::Result<std::optional<docker::Transport>> transportFor(const restConfig& settings) {
  return tlsCacheGet(settings);
}

base::Result<std::optional<docker::Transport>> tlsCacheGet(const restConfig& settings) {
  std::optional<docker::TLSConfig> tls = TRY(tlsConfigFor(settings));
  if (!tls) return std::optional<docker::Transport>();
  docker::Transport t;
  t.proxy_func = newProxierWithNoProxyCIDR(EnvironmentProxy());
  t.tls_handshake_timeout = 10 * base::kSecond;
  t.connect_timeout = 30 * base::kSecond;
  t.tcp_keep_alive = 30 * base::kSecond;
  t.tls = std::move(*tls);
  t.http2 = !HTTP2Disabled();
  return std::optional<docker::Transport>(std::move(t));
}

base::Result<std::optional<docker::TLSConfig>> tlsConfigFor(const restConfig& in) {
  bool has_ca = in.HasCA();
  bool has_cert = in.HasCertAuth();
  if (!has_ca && !has_cert && !in.Insecure) return std::optional<docker::TLSConfig>();
  if (has_ca && in.Insecure) {
    return base::Error::New(
        "specifying a root certificates file with the insecure flag is not allowed");
  }
  restConfig settings = in;
  TRY(loadTLSFiles(&settings));

  docker::TLSConfig tls;
  tls.min_version = 0x0301;
  tls.insecure_skip_verify = settings.Insecure;
  if (has_ca) {
    tls.root_cas = rootCertPool(settings.TLSClientConfig.CAData);
    tls.include_system_roots = !tls.root_cas.has_value();
  }
  if (has_cert) {
    tls.certificates.push_back(TRY(docker::X509KeyPair(settings.TLSClientConfig.CertData,
                                                       settings.TLSClientConfig.KeyData)));
  }
  return std::optional<docker::TLSConfig>(std::move(tls));
}

base::Result<> loadTLSFiles(restConfig* settings) {
  restTLSClientConfig& t = settings->TLSClientConfig;
  t.CAData = TRY(dataFromSliceOrFile(t.CAData, t.CAFile));
  t.CertData = TRY(dataFromSliceOrFile(t.CertData, t.CertFile));
  t.KeyData = TRY(dataFromSliceOrFile(t.KeyData, t.KeyFile));
  return base::Ok();
}

base::Result<std::string> dataFromSliceOrFile(const std::string& data, const std::string& path) {
  if (!data.empty()) return data;
  if (path.empty()) return std::string();
  return base::ReadFile(path);
}

std::optional<std::vector<std::string>> rootCertPool(const std::string& data) {
  if (data.empty()) return std::nullopt;
  return docker::CertificatesFromPEM(data);
}

docker::ProxyFunc newProxierWithNoProxyCIDR(docker::ProxyFunc delegate) {
  std::vector<docker::IPNet> blocks;
  const char* no_proxy = ::getenv("NO_PROXY");
  std::string_view rest = no_proxy != nullptr ? no_proxy : "";
  while (no_proxy != nullptr) {
    size_t comma = rest.find(',');
    if (auto net = docker::IPNet::ParseCIDR(rest.substr(0, comma))) blocks.push_back(*net);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (blocks.empty()) return delegate;
  return [blocks = std::move(blocks), delegate = std::move(delegate)](
             const docker::URL& url) -> base::Result<std::optional<docker::URL>> {
    std::string host = url.host;
    if (!docker::IsIPAddress(host)) {
      std::string port;
      if (!docker::SplitHostPort(url.host, &host, &port)) return delegate(url);
    }
    for (const docker::IPNet& net : blocks) {
      if (net.Contains(host)) return std::optional<docker::URL>();
    }
    return delegate(url);
  };
}

std::string DebugString(const docker::URL& u) {
  std::string user = "(*url.Userinfo)(nil)";
  if (u.user && u.password) {
    user = fmt::format("url.UserPassword({}, \"--- REDACTED ---\")", base::Quote(*u.user));
  } else if (u.user) {
    user = fmt::format("url.User({})", base::Quote(*u.user));
  }
  return fmt::format(
      "&url.URL{{Scheme:{}, Opaque:{}, User:{}, Host:{}, Path:{}, RawQuery:{}, Fragment:{}}}",
      base::Quote(u.scheme), base::Quote(u.opaque), user, base::Quote(u.host),
      base::Quote(u.raw_path), base::Quote(u.raw_query), base::Quote(u.fragment));
}

}  // namespace image::velkara
