/*
 * Builds the connection settings that registry connections start from. newTransport() takes its
 * TLS part from defaultTLSConfig(), which copies the shared suite list, so a caller may change its
 * own Transport without affecting others.
 */
#include "image/docker/transport.h"

namespace image::docker {

const std::vector<std::string>& DefaultCipherSuites() {
  // Built on first use and deliberately never freed, so the returned reference stays valid even
  // while static objects are being destroyed at exit.
  static const auto* suites = new std::vector<std::string>{
      "ECDHE-ECDSA-AES256-GCM-SHA384",  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
      "ECDHE-RSA-AES256-GCM-SHA384",    // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
      "ECDHE-ECDSA-AES128-GCM-SHA256",  // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      "ECDHE-RSA-AES128-GCM-SHA256",    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
      "ECDHE-ECDSA-AES256-SHA",         // TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA
      "ECDHE-ECDSA-AES128-SHA",         // TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA
      "ECDHE-RSA-AES256-SHA",           // TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA
      "ECDHE-RSA-AES128-SHA",           // TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA
      "AES256-SHA",                     // TLS_RSA_WITH_AES_256_CBC_SHA
      "AES128-SHA",                     // TLS_RSA_WITH_AES_128_CBC_SHA
  };
  return *suites;
}

TLSConfig defaultTLSConfig() {
  TLSConfig tls;
  // 0x0301 is the protocol's own number for TLS 1.0.
  tls.min_version = 0x0301;
  tls.cipher_suites = DefaultCipherSuites();
  return tls;
}

Transport newTransport() {
  Transport t;
  t.tls = defaultTLSConfig();
  // Both proxy settings are taken from the environment at this call, so later changes to the
  // variables don't reach a Transport already built.
  t.proxy = ProxyConfig::FromEnvironment();
  t.socks = SOCKSDialer::FromEnvironment();
  t.connect_timeout = 30 * base::kSecond;
  t.tcp_keep_alive = 30 * base::kSecond;
  t.tls_handshake_timeout = 10 * base::kSecond;
  t.fallback_delay = 300 * base::kMillisecond;
  return t;
}

}  // namespace image::docker
