#pragma once

// The connection settings of every registry connection.

#include <string>
#include <vector>

#include "image/docker/http.h"

namespace image::docker {

// The cipher suites offered for TLS 1.2 and below, in order (OpenSSL's
// names): the four ECDHE AES-GCM suites first, then ECDHE AES-CBC, then
// plain RSA AES-CBC.
const std::vector<std::string>& DefaultCipherSuites();

// TLS settings before certificates are loaded: TLS 1.0 at least, the
// default cipher suites, the system CA pool, verification on. (Asking the
// server to prefer its own cipher order is a server setting; a client has
// nothing to set for it.)
TLSConfig defaultTLSConfig();

// A transport with connect and TCP keep-alive intervals of 30 seconds,
// dual-stack dialling, a TLS handshake time-out of 10 seconds, a connection
// of its own for every request, the HTTP proxy of the usual variables and
// the SOCKS5 proxy of "all_proxy"/"no_proxy", all read now. Its TLS settings
// are defaultTLSConfig(); callers add certificates.
Transport newTransport();

}  // namespace image::docker
