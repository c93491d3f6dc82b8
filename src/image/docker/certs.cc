/*
 * Picks the certificate directory for a registry host and loads its files into a TLSConfig. PEM
 * text is split into blocks, each block's DER is parsed by OpenSSL, and the result is written out
 * as PEM again, so stored texts carry none of the junk around the blocks. setupCertificates drives
 * this over the sorted directory names: CA files go through CertificatesFromPEM, which drops what
 * it cannot parse, while client pairs go through LoadX509KeyPair, where the same problem is an
 * error.
 */
#include "image/docker/certs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "image/docker/internal/dir.h"

namespace image::docker {
namespace {

constexpr char kDefaultCertRoot[] = "/etc/docker/certs.d";

// These deleters let the many early returns below release OpenSSL objects without explicit calls.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// One decoded block: `type` is the label after BEGIN, and `der` holds binary bytes, so its length
// counts and not a terminating NUL.
struct PEMBlock {
  std::string type;
  bool has_headers;
  std::string der;
};

// Reading stops at the first failure, which is either the end of the input or a malformed block;
// blocks after a malformed one are not returned. Text between blocks is skipped by PEM_read_bio.
std::vector<PEMBlock> PEMBlocks(std::string_view pem) {
  std::vector<PEMBlock> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, header != nullptr && *header != '\0',
                   std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    // PEM_read_bio allocates all three buffers for its caller; the block above has already copied
    // them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop can only end through a failed read, which leaves an entry in OpenSSL's per-thread
  // error queue. Left there, it could be mistaken for the failure of a later call.
  ERR_clear_error();
  return out;
}

X509Ptr ParseDER(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it used, so it gets a local one. Bytes
  // that do not parse give a null result.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ToPEM(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into memory owned by the BIO, so the text must be copied before `bio` goes out
  // of scope.
  return std::string(data, static_cast<size_t>(n));
}

std::string KeyToPEM(EVP_PKEY* k) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace

std::string dockerCertDir(const types::SystemContext* sys, std::string_view host) {
  if (sys != nullptr && !sys->DockerCertPath.empty()) return sys->DockerCertPath;
  std::string root;
  if (sys != nullptr && !sys->DockerPerHostCertDirPath.empty()) {
    root = sys->DockerPerHostCertDirPath;
  } else if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty()) {
    // kDefaultCertRoot starts with a slash but is still placed below the given root: "/root/x"
    // gives "/root/x/etc/docker/certs.d".
    root = base::JoinPath(sys->RootForImplicitAbsolutePaths, kDefaultCertRoot);
  } else {
    root = kDefaultCertRoot;
  }
  return base::JoinPath(root, host);
}

bool hasFile(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> CertificatesFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  for (const PEMBlock& b : PEMBlocks(pem)) {
    // Blocks with PEM headers are passed over here, whereas X509KeyPair looks only at the type.
    if (b.type != "CERTIFICATE" || b.has_headers) continue;
    X509Ptr x = ParseDER(b.der);
    if (x) out.push_back(ToPEM(x.get()));
  }
  ERR_clear_error();
  return out;
}

base::Result<TLSCertificate> LoadX509KeyPair(const std::string& cert_path,
                                             const std::string& key_path) {
  std::string cert_text = TRY(base::ReadFile(cert_path));
  std::string key_text = TRY(base::ReadFile(key_path));
  return X509KeyPair(cert_text, key_text);
}

// Certificates keep their order in the chain, and the first one is taken as the leaf: only that
// one has to match the key. One certificate that does not parse fails the whole pair.
base::Result<TLSCertificate> X509KeyPair(std::string_view cert_text, std::string_view key_text) {
  TLSCertificate out;
  X509Ptr leaf;
  for (const PEMBlock& b : PEMBlocks(cert_text)) {
    if (b.type != "CERTIFICATE") continue;
    X509Ptr x = ParseDER(b.der);
    if (!x) {
      ERR_clear_error();
      return base::Error::New("tls: failed to parse certificate");
    }
    out.chain_pem += ToPEM(x.get());
    // The move comes after ToPEM, since it empties `x`.
    if (!leaf) leaf = std::move(x);
  }
  if (!leaf) return base::Error::New("tls: failed to find any PEM data in certificate input");

  const PEMBlock* key_block = nullptr;
  // `key_block` points into this vector, so it needs a name that lives until the key is parsed.
  std::vector<PEMBlock> key_blocks = PEMBlocks(key_text);
  for (const PEMBlock& b : key_blocks) {
    // The suffix accepts labels such as "RSA PRIVATE KEY" and "EC PRIVATE KEY". Other blocks ahead
    // of the key, such as "EC PARAMETERS", are skipped.
    if (b.type == "PRIVATE KEY" || b.type.ends_with(" PRIVATE KEY")) {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr)
    return base::Error::New("tls: failed to find any PEM data in key input");
  const auto* p = reinterpret_cast<const unsigned char*>(key_block->der.data());
  // The key's algorithm is worked out from the DER itself, so the label is not needed again.
  KeyPtr key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_block->der.size())));
  if (!key) {
    ERR_clear_error();
    return base::Error::New("tls: failed to parse private key");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error::New("tls: private key does not match public key");
  }
  out.key_pem = KeyToPEM(key.get());
  return out;
}

base::Result<> setupCertificates(const std::string& dir, TLSConfig* tls) {
  base::log::Debugf("Looking for TLS certificates and private keys in {}", dir);
  auto listing = internal::ReadDirNames(dir, /*sorted=*/true);
  if (!listing.ok()) {
    int err = listing.error().Errno();
    if (err == ENOENT) return base::Ok();
    if (err == EACCES || err == EPERM) {
      base::log::Debugf("Skipping scan of {} due to permission error: {}", dir,
                        listing.error().Message());
      return base::Ok();
    }
    return listing.error();
  }
  const std::vector<std::string>& names = *listing;
  for (const std::string& name : names) {
    std::string path = base::JoinPath(dir, name);
    // The three suffix tests exclude one another: "client.cert" does not end in ".crt". Names with
    // none of these suffixes are ignored.
    if (name.ends_with(".crt")) {
      // The pool is created at the first ".crt" and shared by later ones; without such a file
      // root_cas stays unset.
      if (!tls->root_cas) tls->root_cas.emplace();  // a copy of the system pool
      base::log::Debugf(" crt: {}", path);
      std::string data = TRY(base::ReadFile(path));
      for (std::string& pem : CertificatesFromPEM(data)) tls->root_cas->push_back(std::move(pem));
    }
    if (name.ends_with(".cert")) {
      // "client.cert" loses its suffix and becomes "client.key", which is looked up in the listing
      // already read.
      std::string key_name = std::string(TrimSuffix(name, ".cert")) + ".key";
      base::log::Debugf(" cert: {}", path);
      if (!hasFile(names, key_name)) {
        return base::Error::Format(
            "missing key {} for client certificate {}. Note that CA certificates should use the "
            "extension .crt",
            key_name, name);
      }
      tls->certificates.push_back(TRY(LoadX509KeyPair(path, base::JoinPath(dir, key_name))));
    }
    // Only the pairing is checked here, because the key itself is loaded when its ".cert" comes
    // up.
    if (name.ends_with(".key")) {
      std::string cert_name = std::string(TrimSuffix(name, ".key")) + ".cert";
      base::log::Debugf(" key: {}", path);
      if (!hasFile(names, cert_name)) {
        return base::Error::Format("missing client certificate {} for key {}", cert_name, name);
      }
    }
  }
  return base::Ok();
}

}  // namespace image::docker
