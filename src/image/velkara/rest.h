#pragma once

// The connection to the cluster's API server: its base URL and the HTTP
// client that reaches it, made from the resolved settings (restConfig).
// Requests go through the registry HTTP client (image/docker/http.h).
//
//   restClient rc = TRY(restClientFor(settings));
//   const docker::HTTPClient& http = rc.client ? *rc.client : DefaultHTTPClient();
//
// Settings without TLS material use the process-wide default client: the
// usual proxy variables, the system's roots, HTTP/2 offered. Settings with
// TLS material get a transport of their own, built afresh at each call,
// whose proxy also honours CIDR blocks listed in NO_PROXY and which offers
// HTTP/2 unless DISABLE_HTTP2 is set.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/docker/http.h"
#include "image/docker/proxy.h"
#include "image/docker/url.h"
#include "image/velkara/client_config.h"

namespace image::velkara {

struct restClient {
  docker::URL baseURL;
  // None: use DefaultHTTPClient().
  std::optional<docker::HTTPClient> client;
};

// The process-wide default HTTP transport and a client over it. They hold
// no connection; the proxy variables are those of the moment of the call.
docker::Transport DefaultTransport();
docker::HTTPClient DefaultHTTPClient();

// The base URL and the client; URL, certificate, key and proxy failures
// are returned.
base::Result<restClient> restClientFor(const restConfig& settings);

// defaultServerURL of settings.Host.
base::Result<docker::URL> defaultServerURLFor(const restConfig& settings);

// A URL with a scheme is taken as it is, path included. Otherwise "http://"
// is put in front, and the result's path must be empty or "/" ("host must
// be a URL or a host:port pair: %q"). Parse failures are returned.
base::Result<docker::URL> defaultServerURL(std::string_view host);

// None for the default transport, else a transport of its own.
base::Result<std::optional<docker::Transport>> transportFor(const restConfig& settings);
// transportFor by another name, as the layers of the connection are named.
base::Result<std::optional<docker::Transport>> tlsCacheGet(const restConfig& settings);

// None when the settings carry no CA, no client certificate and no
// insecure flag. "specifying a root certificates file with the insecure
// flag is not allowed" when CA material and the insecure flag come
// together. File, key-pair and parse failures are returned.
base::Result<std::optional<docker::TLSConfig>> tlsConfigFor(const restConfig& settings);

// Fills CAData, CertData and KeyData, in this order, from their files
// unless already given; the first failure is returned.
base::Result<> loadTLSFiles(restConfig* settings);

// `data` when not empty; empty when `path` is empty; else the file.
base::Result<std::string> dataFromSliceOrFile(const std::string& data, const std::string& path);

// None for empty data (the system's roots apply); otherwise the PEM
// certificates of `data` that parse, possibly none.
std::optional<std::vector<std::string>> rootCertPool(const std::string& data);

// A proxy function: requests to an IP address within one of the CIDR blocks
// listed in NO_PROXY (upper case only; "," separated, blanks not trimmed)
// go direct, every other request asks `delegate`. Without such blocks it
// is `delegate` itself.
docker::ProxyFunc newProxierWithNoProxyCIDR(docker::ProxyFunc delegate);

// A literal form of a URL for debug logs, without its password.
std::string DebugString(const docker::URL& url);

}  // namespace image::velkara
