#pragma once

// The cluster client configuration: the YAML files that cluster command-
// line tools keep, with named clusters, users and contexts and a current
// context. They are found through KUBECONFIG (a ":"-separated list, the
// most important first) or at HOME/.kube/config, merged, validated, and
// resolved into the connection settings of the cluster's API server
// (restConfig). Nothing is ever written back.
//
//   auto config = defaultClientConfig();
//   restConfig settings = TRY(config->ClientConfig());
//
// HOME and KUBERNETES_MASTER are read once per process (startupEnvironment);
// KUBECONFIG is read whenever loading rules are made.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace image::velkara {

// The environment as the process started: read once, when the transport
// registers (or at the first use before that), never again.
struct startupEnvironment {
  // HOME joined with ".kube/config"; relative when HOME is unset or empty.
  std::string defaultFilePath;
  // KUBERNETES_MASTER; empty when unset.
  std::string environmentServer;

  static const startupEnvironment& Process();
};

// The server used when neither the configuration nor KUBERNETES_MASTER
// names one.
inline constexpr std::string_view kDefaultClusterServer = "http://localhost:8080";

struct clientcmdCluster {
  std::string LocationOfOrigin;  // the file the entry comes from
  std::string Server;            // "server"
  bool InsecureSkipTLSVerify = false;    // "insecure-skip-tls-verify"
  std::string CertificateAuthority;      // "certificate-authority": a path
  std::string CertificateAuthorityData;  // "certificate-authority-data": PEM (base64 in the file)
};

struct clientcmdAuthInfo {
  std::string LocationOfOrigin;
  std::string ClientCertificate;      // "client-certificate": a path
  std::string ClientCertificateData;  // "client-certificate-data": PEM
  std::string ClientKey;              // "client-key": a path
  std::string ClientKeyData;          // "client-key-data": PEM
  std::string Token;                  // "token"
  std::string Username;               // "username"
  std::string Password;               // "password"
};

struct clientcmdContext {
  std::string LocationOfOrigin;
  std::string Cluster;    // "cluster"
  std::string AuthInfo;   // "user"
  std::string Namespace;  // "namespace"; read, not used
};

using clustersMap = std::map<std::string, clientcmdCluster>;
using authInfosMap = std::map<std::string, clientcmdAuthInfo>;
using contextsMap = std::map<std::string, clientcmdContext>;

struct clientcmdConfig {
  clustersMap Clusters;    // "clusters": [{"name", "cluster"}]
  authInfosMap AuthInfos;  // "users": [{"name", "user"}]
  contextsMap Contexts;    // "contexts": [{"name", "context"}]
  std::string CurrentContext;  // "current-context"
};

// The TLS part of restConfig. The data fields win over the paths.
struct restTLSClientConfig {
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string CertData;
  std::string KeyData;
  std::string CAData;
};

// The resolved connection settings of the API server.
struct restConfig {
  std::string Host;
  std::string Username;
  std::string Password;
  std::string BearerToken;
  restTLSClientConfig TLSClientConfig;
  bool Insecure = false;

  bool HasCA() const { return !TLSClientConfig.CAData.empty() || !TLSClientConfig.CAFile.empty(); }
  bool HasCertAuth() const {
    return !TLSClientConfig.CertData.empty() || !TLSClientConfig.CertFile.empty();
  }
};

// A literal, source-like form of the settings for debug logs, with the
// password, the bearer token and the client key data masked.
std::string DebugString(const restConfig& settings);

// The detail of "invalid configuration: ..." errors: the validation errors.
struct errConfigurationInvalid {
  std::vector<base::Error> errors;
};
// The detail of an error made of several: the errors in their order.
struct aggregateErr {
  std::vector<base::Error> errors;
};

// One error of `errors` (absent ones dropped), or none for none: for one,
// that error as it is; for several, "[a, b]" with an aggregateErr detail.
std::optional<base::Error> newAggregate(std::vector<std::optional<base::Error>> errors);

// The list of configuration files, the most important first.
struct clientConfigLoadingRules {
  std::vector<std::string> Precedence;

  // Reads and merges the files: missing files are skipped, other failures
  // collected as "Error loading config file \"PATH\": CAUSE" while the
  // rest load; relative paths of the merged entries are then made absolute
  // against the directory of the file that defined each entry. Any error
  // fails the whole load (as newAggregate of them all).
  base::Result<clientcmdConfig> Load() const;
};

// KUBECONFIG split at ":" (every element, empty ones included) when it is
// set and not empty; otherwise `env.defaultFilePath` alone.
clientConfigLoadingRules newVelkaraClientConfigLoadingRules(
    const startupEnvironment& env = startupEnvironment::Process());

// One file: its bytes read as load() does, and every entry's
// LocationOfOrigin set to `path` as written.
base::Result<clientcmdConfig> loadFromFile(const std::string& path);
// One file's bytes: none give an empty configuration; otherwise YAML read
// into the keys above (letter case ignored, an exact key preferred; other
// keys ignored; "data" fields in standard base64).
base::Result<clientcmdConfig> load(std::string_view bytes);
// Makes the relative "certificate-authority", "client-certificate" and
// "client-key" paths absolute against the absolute directory of each
// entry's LocationOfOrigin.
base::Result<> resolveLocalPaths(clientcmdConfig* config);

class clientConfig {
 public:
  clientConfig() = default;
  clientConfig(const clientConfig&) = delete;
  clientConfig& operator=(const clientConfig&) = delete;
  virtual ~clientConfig() = default;

  virtual base::Result<restConfig> ClientConfig() = 0;
};

// One merged configuration.
class directClientConfig final : public clientConfig {
 public:
  // `environmentServer` stands in for a missing cluster server
  // (KUBERNETES_MASTER, then kDefaultClusterServer).
  directClientConfig(clientcmdConfig config, std::string environmentServer)
      : config_(std::move(config)), environmentServer_(std::move(environmentServer)) {}

  // ConfirmUsable, then the current user's credentials and the cluster's
  // TLS settings for an "https" server, or the server alone otherwise.
  base::Result<restConfig> ClientConfig() override;
  // Ok, or "invalid configuration: ..." with the errors of the user's and
  // then the cluster's validation.
  base::Result<> ConfirmUsable() const;

  clientcmdContext getContext() const;
  std::string getAuthInfoName() const;
  std::string getClusterName() const;
  clientcmdAuthInfo getAuthInfo() const;
  // Its Server is never empty.
  clientcmdCluster getCluster() const;

  const clientcmdConfig& config() const { return config_; }

 private:
  clientcmdConfig config_;
  std::string environmentServer_;
};

// Loads on the first ClientConfig that succeeds in loading, and keeps the
// result; a failed load is tried again on the next call.
class deferredLoadingClientConfig final : public clientConfig {
 public:
  deferredLoadingClientConfig(clientConfigLoadingRules rules, std::string environmentServer)
      : loadingRules_(std::move(rules)), environmentServer_(std::move(environmentServer)) {}

  base::Result<restConfig> ClientConfig() override;

  const clientConfigLoadingRules& loadingRules() const { return loadingRules_; }
  // A literal form for debug logs.
  std::string DebugString() const;

 private:
  clientConfigLoadingRules loadingRules_;
  std::string environmentServer_;
  std::unique_ptr<directClientConfig> client_;
};

// A deferred configuration over newVelkaraClientConfigLoadingRules(env).
std::unique_ptr<deferredLoadingClientConfig> defaultClientConfig(
    const startupEnvironment& env = startupEnvironment::Process());

// The errors of one user's entry, in the order they are checked.
std::vector<base::Error> validateAuthInfo(const std::string& name, const clientcmdAuthInfo& user);
// The errors of one cluster's entry.
std::vector<base::Error> validateClusterInfo(const std::string& name,
                                             const clientcmdCluster& cluster);

// Whether the settings' Host is an "https" URL.
bool isConfigTransportTLS(const restConfig& settings);
// The cluster's CAFile, CAData and Insecure alone.
restConfig getServerIdentificationPartialConfig(const clientcmdAuthInfo& user,
                                                const clientcmdCluster& cluster);

}  // namespace image::velkara
