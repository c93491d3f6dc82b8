#pragma once

// TLS material of registry hosts: per-host certificate directories of CA
// certificates (".crt") and client certificate and key pairs (".cert" and
// ".key").

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "image/docker/http.h"
#include "image/types/types.h"

namespace image::docker {

// The certificate directory of `host` (a reference's domain, with ":port"
// when it has one): the caller's DockerCertPath as it is (the same for
// every host); else DockerPerHostCertDirPath, or "/etc/docker/certs.d"
// under RootForImplicitAbsolutePaths, joined with the host.
std::string dockerCertDir(const types::SystemContext* sys, std::string_view host);

// Loads a certificate directory into `tls`, entries in name order: every
// certificate of every ".crt" file joins the trusted pool (started as the
// system pool), and every ".cert"/".key" pair is appended to the client
// certificates. A missing directory, or one it may not read, loads
// nothing. An unpaired ".cert" fails with "missing key %s for client
// certificate %s. Note that CA certificates should use the extension .crt",
// an unpaired ".key" with "missing client certificate %s for key %s";
// read errors and pairs that do not load are returned. The first error
// ends the scan; what was loaded before it stays in `tls`.
base::Result<> setupCertificates(const std::string& dir, TLSConfig* tls);

// Whether `names` holds exactly `name`.
bool hasFile(const std::vector<std::string>& names, std::string_view name);

// Loads a PEM certificate chain and its PEM private key, checking that
// they belong together ("tls: private key does not match public key").
base::Result<TLSCertificate> LoadX509KeyPair(const std::string& cert_path,
                                             const std::string& key_path);
// The same over the PEM texts themselves.
base::Result<TLSCertificate> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// The PEM texts of every usable certificate in `pem` (other blocks and
// certificates that do not parse are skipped).
std::vector<std::string> CertificatesFromPEM(std::string_view pem);

}  // namespace image::docker
