/*
 * Finds, reads and merges the client configuration files and boils them down to one restConfig
 * with a server and its credentials. defaultClientConfig picks the file list; the first
 * ClientConfig call on its result runs Load, which parses the files in order, merges them with
 * earlier files winning, and makes relative paths absolute. The merged data then goes to a
 * directClientConfig, which follows the current context to a user and a cluster, validates both,
 * and copies credentials for https servers alone. Loading happens once per
 * deferredLoadingClientConfig; validation runs again on later calls.
 */
#include "image/velkara/client_config.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/quote.h"
#include "image/docker/url.h"
#include "image/velkara/internal/yaml_json.h"

namespace image::velkara {
namespace {

// A text field. YAML scalars that resolve to numbers or booleans are read
// as their text, so that a password of digits needs no quotes.
base::Result<> ReadText(const base::Json& object, std::string_view key, std::string* out) {
  // A missing or null key leaves `out` as it was, which for the structs filled here means empty. A
  // password written as 12345 arrives as a number and is read as "12345"; true becomes "true".
  // Lists and objects go on to ReadJsonValue with the plain strings.
  const base::Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_boolean()) {
    *out = v->get<bool>() ? "true" : "false";
  } else if (v->is_number_float()) {
    *out = fmt::format("{}", v->get<double>());
  } else if (v->is_number()) {
    *out = v->dump();
  } else {
    return base::ReadJsonValue(*v, out, key);
  }
  return base::Ok();
}

// A byte field: standard base64 text.
base::Result<> ReadBytes(const base::Json& object, std::string_view key, std::string* out) {
  const base::Json* v = base::FindMember(object, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  std::string text;
  // The value is read with ReadJsonValue, not ReadText, so numbers and booleans are not turned
  // into text before decoding.
  TRY(base::ReadJsonValue(*v, &text, key));
  *out = TRY(base::DecodeBase64(text));
  return base::Ok();
}

base::Result<> ReadCluster(const base::Json& v, clientcmdCluster* c) {
  TRY(ReadText(v, "server", &c->Server));
  TRY(base::ReadField(v, "insecure-skip-tls-verify", &c->InsecureSkipTLSVerify));
  TRY(ReadText(v, "certificate-authority", &c->CertificateAuthority));
  TRY(ReadBytes(v, "certificate-authority-data", &c->CertificateAuthorityData));
  return base::Ok();
}

// File names and inline data go to separate fields; that both were given is noticed later, in
// validateAuthInfo.
base::Result<> ReadAuthInfo(const base::Json& v, clientcmdAuthInfo* u) {
  TRY(ReadText(v, "client-certificate", &u->ClientCertificate));
  TRY(ReadBytes(v, "client-certificate-data", &u->ClientCertificateData));
  TRY(ReadText(v, "client-key", &u->ClientKey));
  TRY(ReadBytes(v, "client-key-data", &u->ClientKeyData));
  TRY(ReadText(v, "token", &u->Token));
  TRY(ReadText(v, "username", &u->Username));
  TRY(ReadText(v, "password", &u->Password));
  return base::Ok();
}

base::Result<> ReadContext(const base::Json& v, clientcmdContext* c) {
  TRY(ReadText(v, "cluster", &c->Cluster));
  // The context's "user" is a name, later looked up in the AuthInfos map, just as "cluster" is
  // looked up in Clusters.
  TRY(ReadText(v, "user", &c->AuthInfo));
  TRY(ReadText(v, "namespace", &c->Namespace));
  return base::Ok();
}

// Reads a list of {"name": ..., ITEM_KEY: {...}} into a map; a later
// entry of a name replaces an earlier one.
template <typename T>
base::Result<> ReadNamedList(const base::Json& object, std::string_view list_key,
                             std::string_view item_key,
                             base::Result<> (*read)(const base::Json&, T*),
                             std::map<std::string, T>* out) {
  // A missing or null list is an empty one; another type in its place is an error.
  const base::Json* list = base::FindMember(object, list_key);
  if (list == nullptr || list->is_null()) return base::Ok();
  if (!list->is_array()) return base::JsonTypeMismatch(list_key, *list, "list");
  for (const base::Json& entry : *list) {
    // A null entry has no name, so it is stored as a default item under the empty name, replacing
    // what was there.
    if (entry.is_null()) {
      (*out)[""] = T{};
      continue;
    }
    if (!entry.is_object()) return base::JsonTypeMismatch(list_key, entry, "object");
    std::string name;
    TRY(ReadText(entry, "name", &name));
    // Starts out with default values, so an entry with a name but no body, or a null one, still
    // gets its place in the map.
    T item;
    if (const base::Json* body = base::FindMember(entry, item_key);
        body != nullptr && !body->is_null()) {
      if (!body->is_object()) return base::JsonTypeMismatch(item_key, *body, "object");
      TRY(read(*body, &item));
    }
    (*out)[name] = std::move(item);
  }
  return base::Ok();
}

// Sets `into` only while it is empty, so whoever is merged first wins. Since empty means unset, an
// earlier file cannot blank out a value from a later one.
void First(std::string& into, const std::string& from) {
  if (into.empty()) into = from;
}
// For flags the merge is an "or": false cannot be told from unset, so one true among the merged
// files makes the result true, whatever their order.
void First(bool& into, bool from) { into = into || from; }

// Merges field by field: an entry with just a server in the first file can take its certificate
// authority from an entry of the same name in the second. A new field of clientcmdCluster has to
// be added here, or its value from later files is lost.
void Merge(clientcmdCluster& into, const clientcmdCluster& from) {
  First(into.LocationOfOrigin, from.LocationOfOrigin);
  First(into.Server, from.Server);
  First(into.InsecureSkipTLSVerify, from.InsecureSkipTLSVerify);
  First(into.CertificateAuthority, from.CertificateAuthority);
  First(into.CertificateAuthorityData, from.CertificateAuthorityData);
}

// Like the cluster merge, so one user can end up with a token from one file and a password from
// another; validateAuthInfo looks at the combined result.
void Merge(clientcmdAuthInfo& into, const clientcmdAuthInfo& from) {
  First(into.LocationOfOrigin, from.LocationOfOrigin);
  First(into.ClientCertificate, from.ClientCertificate);
  First(into.ClientCertificateData, from.ClientCertificateData);
  First(into.ClientKey, from.ClientKey);
  First(into.ClientKeyData, from.ClientKeyData);
  First(into.Token, from.Token);
  First(into.Username, from.Username);
  First(into.Password, from.Password);
}

void Merge(clientcmdContext& into, const clientcmdContext& from) {
  First(into.LocationOfOrigin, from.LocationOfOrigin);
  First(into.Cluster, from.Cluster);
  First(into.AuthInfo, from.AuthInfo);
  First(into.Namespace, from.Namespace);
}

// try_emplace copies the entry if the name is new and leaves an existing one alone; only in the
// second case is there anything left to merge.
template <typename T>
void MergeMap(std::map<std::string, T>& into, const std::map<std::string, T>& from) {
  for (const auto& [name, entry] : from) {
    auto [it, inserted] = into.try_emplace(name, entry);
    if (!inserted) Merge(it->second, entry);
  }
}

// Relative paths are taken from the working directory at the time of the call, which can fail if
// that directory cannot be determined.
base::Result<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Error::FromErrno("getwd");
  return base::JoinPath(buf, path);
}

// Paths in a configuration file are relative to that file, not to the working directory: "ca.crt"
// in "/etc/kube/config" becomes "/etc/kube/ca.crt". Empty paths stay empty, since they mean "not
// given", and absolute ones are left alone.
base::Result<> ResolvePaths(const std::string& origin, std::initializer_list<std::string*> paths) {
  std::string dir = TRY_WRAP(AbsolutePath(base::PathDir(origin)),
                             "Could not determine the absolute path of config file {}", origin);
  for (std::string* p : paths) {
    if (!p->empty() && !p->starts_with('/')) *p = base::JoinPath(dir, *p);
  }
  return base::Ok();
}

// Opens and closes a file to see that it can be read.
std::optional<base::Error> CheckReadable(const std::string& path) {
  auto fd = base::Open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  return std::nullopt;
}

std::string GoString(std::string_view s) { return base::Quote(s); }

// Shows inline data by its length alone, or masked when it is private key material; the bytes
// themselves are not printed.
std::string GoBytes(std::string_view data, bool masked) {
  if (data.empty()) return "[]byte(nil)";
  if (masked) return "[]byte{--- REDACTED ---}";
  return fmt::format("[]byte{{... {} bytes}}", data.size());
}

// Empty secrets are shown as empty, so a debug line still tells whether a secret was set.
std::string GoSecret(std::string_view s) { return s.empty() ? "\"\"" : "\"--- REDACTED ---\""; }

// Host with any password of its user information masked.
std::string RedactedHost(const std::string& host) {
  auto u = docker::URL::Parse(host);
  // The URL is written anew only when it holds a password; otherwise the host is shown exactly as
  // configured.
  if (u.ok() && u->password) return u->Redacted();
  return host;
}

}  // namespace

// The environment is read on the first call and kept for the life of the process; later changes to
// HOME or KUBERNETES_MASTER have no effect. The object is never deleted, so references to it stay
// valid during shutdown too.
const startupEnvironment& startupEnvironment::Process() {
  static const startupEnvironment* env = [] {
    auto* e = new startupEnvironment;
    const char* home = ::getenv("HOME");
    e->defaultFilePath = base::JoinPath(home != nullptr ? home : "", ".kube/config");
    const char* master = ::getenv("KUBERNETES_MASTER");
    e->environmentServer = master != nullptr ? master : "";
    return e;
  }();
  return *env;
}

// Password, token and inline key data are masked here, which is what lets newVelkaraClient log the
// settings. A secret field added to restConfig needs GoSecret or GoBytes with masking.
std::string DebugString(const restConfig& c) {
  const restTLSClientConfig& t = c.TLSClientConfig;
  return fmt::format(
      "&velkara.restConfig{{Host:{}, Username:{}, Password:{}, BearerToken:{}, "
      "TLSClientConfig:velkara.restTLSClientConfig{{CertFile:{}, KeyFile:{}, CAFile:{}, "
      "CertData:{}, KeyData:{}, CAData:{}}}, Insecure:{}}}",
      GoString(RedactedHost(c.Host)), GoString(c.Username), GoSecret(c.Password),
      GoSecret(c.BearerToken), GoString(t.CertFile), GoString(t.KeyFile), GoString(t.CAFile),
      GoBytes(t.CertData, false), GoBytes(t.KeyData, true), GoBytes(t.CAData, false),
      c.Insecure ? "true" : "false");
}

// Empty slots are dropped first. No error gives nullopt, a single one comes back unchanged with
// its own detail, and two, "a" and "b", become one with the text "[a, b]" and both kept in its
// detail.
std::optional<base::Error> newAggregate(std::vector<std::optional<base::Error>> errors) {
  std::vector<base::Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(*e));
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return kept.front();
  std::string text = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += ", ";
    text += kept[i].Message();
  }
  text += "]";
  // The text has to be complete by now, because `kept` is moved into the detail.
  return base::Error::WithDetail(aggregateErr{std::move(kept)}, std::move(text));
}

// Empty input and a document that is just null both give an empty configuration; another top-level
// value that is not an object is an error.
base::Result<clientcmdConfig> load(std::string_view bytes) {
  clientcmdConfig config;
  if (bytes.empty()) return config;
  base::Json v = TRY(internal::YAMLToJSON(bytes));
  if (v.is_null()) return config;
  if (!v.is_object()) return base::JsonTypeMismatch("", v, "object");
  TRY(ReadNamedList(v, "clusters", "cluster", &ReadCluster, &config.Clusters));
  TRY(ReadNamedList(v, "users", "user", &ReadAuthInfo, &config.AuthInfos));
  TRY(ReadNamedList(v, "contexts", "context", &ReadContext, &config.Contexts));
  TRY(ReadText(v, "current-context", &config.CurrentContext));
  return config;
}

base::Result<clientcmdConfig> loadFromFile(const std::string& path) {
  std::string bytes = TRY(base::ReadFile(path));
  clientcmdConfig config = TRY(load(bytes));
  // Notes the source file in the entries while it is still known. After merging, resolveLocalPaths
  // has no other way to tell which directory a relative path belongs to.
  for (auto& [name, c] : config.Clusters) c.LocationOfOrigin = path;
  for (auto& [name, u] : config.AuthInfos) u.LocationOfOrigin = path;
  for (auto& [name, c] : config.Contexts) c.LocationOfOrigin = path;
  return config;
}

// Contexts are not visited, as they hold names and no file paths. Entries without an origin did
// not come from a file and keep their paths as given.
base::Result<> resolveLocalPaths(clientcmdConfig* config) {
  for (auto& [name, c] : config->Clusters) {
    if (c.LocationOfOrigin.empty()) continue;
    TRY(ResolvePaths(c.LocationOfOrigin, {&c.CertificateAuthority}));
  }
  for (auto& [name, u] : config->AuthInfos) {
    if (u.LocationOfOrigin.empty()) continue;
    TRY(ResolvePaths(u.LocationOfOrigin, {&u.ClientCertificate, &u.ClientKey}));
  }
  return base::Ok();
}

// Goes on after a broken file so that one call reports the problems of all files together. If
// there was at least one error, the merged data is dropped and the combined error returned.
base::Result<clientcmdConfig> clientConfigLoadingRules::Load() const {
  std::vector<std::optional<base::Error>> errors;
  clientcmdConfig merged;
  for (const std::string& path : Precedence) {
    if (path.empty()) continue;
    auto one = loadFromFile(path);
    if (!one.ok()) {
      // A file that does not exist is no error: the default file may be absent, and with no file
      // at all the result is an empty configuration.
      if (one.error().IsNotExist()) continue;
      errors.push_back(one.error().Wrapf("Error loading config file \"{}\"", path));
      continue;
    }
    // The current context comes from the first file that names one, even if the context itself is
    // defined in another.
    First(merged.CurrentContext, one->CurrentContext);
    MergeMap(merged.Clusters, one->Clusters);
    MergeMap(merged.AuthInfos, one->AuthInfos);
    MergeMap(merged.Contexts, one->Contexts);
  }
  // Runs after the merge and before the error check, so path errors join the loading errors in the
  // same report.
  if (auto r = resolveLocalPaths(&merged); !r.ok()) errors.push_back(r.error());
  if (auto e = newAggregate(std::move(errors))) return *e;
  return merged;
}

clientConfigLoadingRules newVelkaraClientConfigLoadingRules(const startupEnvironment& env) {
  clientConfigLoadingRules rules;
  const char* list = ::getenv("KUBECONFIG");
  // KUBECONFIG replaces the default file rather than adding to it; set but empty, it counts as
  // unset.
  if (list != nullptr && *list != '\0') {
    std::string_view rest = list;
    while (true) {
      // "a::b" gives "a", "" and "b"; Load skips the empty name. Without a further colon, substr
      // takes all that remains and the loop ends after it.
      size_t colon = rest.find(':');
      rules.Precedence.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  } else {
    rules.Precedence.push_back(env.defaultFilePath);
  }
  return rules;
}

// Collects the problems instead of stopping at the first. A user with no credentials at all
// passes.
std::vector<base::Error> validateAuthInfo(const std::string& name, const clientcmdAuthInfo& user) {
  std::vector<base::Error> errors;
  std::vector<std::string> methods;
  if (!user.Token.empty()) methods.push_back("token");
  // Either half is enough to count as basic authentication, so a token next to a lone password is
  // already two methods.
  if (!user.Username.empty() || !user.Password.empty()) methods.push_back("basicAuth");

  // Key fields are examined only when a certificate is given. A certificate is not added to
  // `methods`, so it may go together with a token or a password.
  if (!user.ClientCertificate.empty() || !user.ClientCertificateData.empty()) {
    // Giving both forms is reported as an error, which makes ConfirmUsable refuse the
    // configuration.
    if (!user.ClientCertificate.empty() && !user.ClientCertificateData.empty()) {
      errors.push_back(base::Error::Format(
          "client-cert-data and client-cert are both specified for {}. client-cert-data will "
          "override",
          name));
    }
    if (!user.ClientKey.empty() && !user.ClientKeyData.empty()) {
      errors.push_back(base::Error::Format(
          "client-key-data and client-key are both specified for {}; client-key-data will "
          "override",
          name));
    }
    if (user.ClientKey.empty() && user.ClientKeyData.empty()) {
      errors.push_back(base::Error::Format(
          "client-key-data or client-key must be specified for {} to use the clientCert "
          "authentication method",
          name));
    }
    if (!user.ClientCertificate.empty()) {
      // Opens the file now, so that an unreadable one is reported under the user's name before a
      // connection is set up. This relies on paths having been made absolute.
      if (auto e = CheckReadable(user.ClientCertificate)) {
        errors.push_back(base::Error::Format("unable to read client-cert {} for {} due to {}",
                                             user.ClientCertificate, name, e->Message()));
      }
    }
    if (!user.ClientKey.empty()) {
      if (auto e = CheckReadable(user.ClientKey)) {
        errors.push_back(base::Error::Format("unable to read client-key {} for {} due to {}",
                                             user.ClientKey, name, e->Message()));
      }
    }
  }

  // A token together with a user name yields "found [token basicAuth]".
  if (methods.size() > 1) {
    std::string list = "[";
    for (size_t i = 0; i < methods.size(); ++i) {
      if (i > 0) list += ' ';
      list += methods[i];
    }
    list += ']';
    errors.push_back(base::Error::Format(
        "more than one authentication method found for {}; found {}, only one is allowed", name,
        list));
  }
  return errors;
}

// Checks the certificate authority alone; the server address is not examined here.
std::vector<base::Error> validateClusterInfo(const std::string& name,
                                             const clientcmdCluster& cluster) {
  std::vector<base::Error> errors;
  if (!cluster.CertificateAuthority.empty() && !cluster.CertificateAuthorityData.empty()) {
    errors.push_back(base::Error::Format(
        "certificate-authority-data and certificate-authority are both specified for {}. "
        "certificate-authority-data will override",
        name));
  }
  if (!cluster.CertificateAuthority.empty()) {
    if (auto e = CheckReadable(cluster.CertificateAuthority)) {
      errors.push_back(base::Error::Format("unable to read certificate-authority {} for {} due to {}",
                                           cluster.CertificateAuthority, name, e->Message()));
    }
  }
  return errors;
}

// An address that does not parse, or has no "https" scheme, counts as not TLS, and ClientConfig
// then leaves credentials out.
bool isConfigTransportTLS(const restConfig& settings) {
  auto u = docker::URL::Parse(settings.Host);
  return u.ok() && u->scheme == "https";
}

restConfig getServerIdentificationPartialConfig(const clientcmdAuthInfo&,
                                                const clientcmdCluster& cluster) {
  restConfig c;
  c.TLSClientConfig.CAFile = cluster.CertificateAuthority;
  c.TLSClientConfig.CAData = cluster.CertificateAuthorityData;
  c.Insecure = cluster.InsecureSkipTLSVerify;
  return c;
}

// An unknown or empty current context is not an error by itself: unless an entry has that name, a
// default context is returned, with empty user and cluster names.
clientcmdContext directClientConfig::getContext() const {
  auto it = config_.Contexts.find(config_.CurrentContext);
  return it != config_.Contexts.end() ? it->second : clientcmdContext{};
}

std::string directClientConfig::getAuthInfoName() const { return getContext().AuthInfo; }

std::string directClientConfig::getClusterName() const { return getContext().Cluster; }

// A context that names a user not in the map gives an empty user, so the connection goes ahead
// without credentials.
clientcmdAuthInfo directClientConfig::getAuthInfo() const {
  auto it = config_.AuthInfos.find(getAuthInfoName());
  return it != config_.AuthInfos.end() ? it->second : clientcmdAuthInfo{};
}

clientcmdCluster directClientConfig::getCluster() const {
  auto it = config_.Clusters.find(getClusterName());
  clientcmdCluster cluster = it != config_.Clusters.end() ? it->second : clientcmdCluster{};
  // The order is the cluster's own server, then KUBERNETES_MASTER, then the built-in default. The
  // fallbacks are set on a copy, so config_ keeps what the files said, and they also apply when
  // the cluster is not found.
  if (cluster.Server.empty()) cluster.Server = environmentServer_;
  if (cluster.Server.empty()) cluster.Server = kDefaultClusterServer;
  return cluster;
}

base::Result<> directClientConfig::ConfirmUsable() const {
  std::vector<base::Error> errors = validateAuthInfo(getAuthInfoName(), getAuthInfo());
  for (base::Error& e : validateClusterInfo(getClusterName(), getCluster())) {
    errors.push_back(std::move(e));
  }
  if (errors.empty()) return base::Ok();
  // Copied, not moved, because `errors` is still needed for the detail below. The pointer access
  // is valid since the list is known not to be empty. A single problem reads "invalid
  // configuration: x", two read "invalid configuration: [x, y]".
  std::vector<std::optional<base::Error>> all(errors.begin(), errors.end());
  std::string text = "invalid configuration: " + newAggregate(std::move(all))->Message();
  return base::Error::WithDetail(errConfigurationInvalid{std::move(errors)}, std::move(text));
}

base::Result<restConfig> directClientConfig::ClientConfig() {
  // Comes first, so no settings are built from a configuration that fails its checks.
  TRY(ConfirmUsable());
  clientcmdAuthInfo user = getAuthInfo();
  clientcmdCluster cluster = getCluster();

  restConfig settings;
  settings.Host = cluster.Server;
  // A server given with a path loses its query and fragment.
  if (auto u = docker::URL::Parse(settings.Host);
      u.ok() && (!u->scheme.empty() || settings.Host.starts_with('/')) && u->opaque.empty() &&
      u->Path().size() > 1) {
    u->raw_query.clear();
    u->force_query = false;
    u->fragment.clear();
    settings.Host = u->String();
  }

  // For other schemes the settings hold the host and nothing more: token, password, certificates,
  // certificate authority and the insecure flag are all left at their defaults.
  if (isConfigTransportTLS(settings)) {
    settings.BearerToken = user.Token;
    if (!user.ClientCertificate.empty() || !user.ClientCertificateData.empty()) {
      settings.TLSClientConfig.CertFile = user.ClientCertificate;
      settings.TLSClientConfig.CertData = user.ClientCertificateData;
      settings.TLSClientConfig.KeyFile = user.ClientKey;
      settings.TLSClientConfig.KeyData = user.ClientKeyData;
    }
    if (!user.Username.empty() || !user.Password.empty()) {
      settings.Username = user.Username;
      settings.Password = user.Password;
    }
    restConfig server = getServerIdentificationPartialConfig(user, cluster);
    settings.TLSClientConfig.CAFile = server.TLSClientConfig.CAFile;
    settings.TLSClientConfig.CAData = server.TLSClientConfig.CAData;
    settings.Insecure = server.Insecure;
  }
  return settings;
}

base::Result<restConfig> deferredLoadingClientConfig::ClientConfig() {
  // client_ is set only after a successful load, so a failed call can be tried again and reads the
  // files anew. After that, changes to the files go unnoticed by this object.
  if (!client_) {
    clientcmdConfig config = TRY(loadingRules_.Load());
    client_ = std::make_unique<directClientConfig>(std::move(config), environmentServer_);
  }
  return client_->ClientConfig();
}

// Lists the file names, not their contents, and does not trigger loading: before the first
// ClientConfig call it shows "client:nil".
std::string deferredLoadingClientConfig::DebugString() const {
  std::string paths;
  for (const std::string& p : loadingRules_.Precedence) {
    if (!paths.empty()) paths += ", ";
    paths += base::Quote(p);
  }
  return fmt::format(
      "&velkara.deferredLoadingClientConfig{{loadingRules:velkara.clientConfigLoadingRules{{"
      "Precedence:[]string{{{}}}}}, client:{}}}",
      paths, client_ ? "(loaded)" : "nil");
}

// Settles which files to read, from KUBECONFIG as it is now, but opens none of them; errors in
// them surface in ClientConfig.
std::unique_ptr<deferredLoadingClientConfig> defaultClientConfig(const startupEnvironment& env) {
  return std::make_unique<deferredLoadingClientConfig>(newVelkaraClientConfigLoadingRules(env),
                                                       env.environmentServer);
}

}  // namespace image::velkara
