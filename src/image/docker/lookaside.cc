/*
 * Maps an image reference to a storage URL and reads, writes or deletes single signatures there.
 * configuredSignatureStorageBase loads and merges the YAML files afresh on each call, picks the
 * top-level URL for the direction and appends the repository path. signatureStorageURL turns that
 * base, a manifest digest and an index into the URL of one signature. getOneSignature,
 * putOneSignature and deleteOneSignature then act on such a URL according to its scheme.
 */
#include "image/docker/lookaside.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "base/fd.h"
#include "base/io.h"
#include "base/log.h"
#include "base/path.h"
#include "image/docker/http.h"
#include "image/docker/internal/dir.h"
#include "image/docker/policyconfiguration/naming.h"

namespace image::docker {
namespace {

constexpr char kSystemRegistriesDirPath[] = "/etc/containers/registries.d";

// Names a node's kind by its YAML tag for type errors. Whatever is neither a sequence nor a map is
// reported as a string, numbers included.
std::string_view KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "!!str";
  }
}

base::Error Mismatch(const YAML::Node& n, std::string_view want) {
  return base::Error::Format("yaml: line {}: cannot unmarshal {} into {}", n.Mark().line + 1,
                             KindName(n), want);
}

// A scalar as text; null leaves `out` empty.
base::Result<> DecodeString(const YAML::Node& n, std::string* out) {
  // A key that is absent gives an invalid node, on which IsNull() would throw, so validity is
  // tested first.
  if (!n || n.IsNull()) return base::Ok();
  if (!n.IsScalar()) return Mismatch(n, "string");
  *out = n.Scalar();
  return base::Ok();
}

// A null node gives an entry with two empty URLs, which lookups pass over. Keys other than the two
// read here are ignored.
base::Result<registryNamespace> DecodeNamespace(const YAML::Node& n) {
  registryNamespace ns;
  if (n.IsNull()) return ns;
  if (!n.IsMap()) return Mismatch(n, "registryNamespace");
  TRY(DecodeString(n["sigstore"], &ns.SigStore));
  TRY(DecodeString(n["sigstore-staging"], &ns.SigStoreStaging));
  return ns;
}

// One file's configuration, before merging.
base::Result<registryConfiguration> DecodeFile(std::string_view text) {
  YAML::Node root;
  // yaml-cpp throws on malformed text; the exception becomes an error value here, and
  // loadAndMergeConfig adds the file name to it.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::Error::Format("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  registryConfiguration config;
  // An empty file loads as a null root and counts as a file that configures nothing.
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return Mismatch(root, "registryConfiguration");
  // A null "default-docker" stays unset and so cannot clash with another file's. A null entry
  // under "docker" is still recorded, and does count as a definition of its namespace.
  if (YAML::Node d = root["default-docker"]; d && !d.IsNull()) {
    config.DefaultDocker = TRY(DecodeNamespace(d));
  }
  if (YAML::Node docker = root["docker"]; docker && !docker.IsNull()) {
    if (!docker.IsMap()) return Mismatch(docker, "map[string]registryNamespace");
    for (const auto& entry : docker) {
      if (!entry.first.IsScalar()) return Mismatch(entry.first, "string");
      config.Docker[entry.first.Scalar()] = TRY(DecodeNamespace(entry.second));
    }
  }
  return config;
}

}  // namespace

// With only SigStoreStaging set, a read gets an empty string, which sends
// registryConfiguration::signatureTopLevel on to less specific entries.
std::string registryNamespace::signatureTopLevel(bool write) const {
  if (write && !SigStoreStaging.empty()) {
    base::log::Debugf("  Using {}", SigStoreStaging);
    return SigStoreStaging;
  }
  if (!SigStore.empty()) base::log::Debugf("  Using {}", SigStore);
  return SigStore;
}

base::Result<std::string> registryConfiguration::signatureTopLevel(const reference::Named& ref,
                                                                   bool write) const {
  // Computed before the map is consulted, so a reference without an identity fails even when
  // nothing is configured.
  std::string identity = TRY(policyconfiguration::DockerReferenceIdentity(ref));
  if (!Docker.empty()) {
    if (auto it = Docker.find(identity); it != Docker.end()) {
      base::log::Debugf(" Using \"docker\" namespace {}", identity);
      if (std::string url = it->second.signatureTopLevel(write); !url.empty()) return url;
    }
    // For reg.example/team/app:v2 this reaches reg.example/team/app and later reg.example. If the
    // first has only a staging URL, a write stops there while a read goes on to the domain's
    // entry.
    for (const std::string& name : policyconfiguration::DockerReferenceNamespaces(ref)) {
      if (auto it = Docker.find(name); it != Docker.end()) {
        base::log::Debugf(" Using \"docker\" namespace {}", name);
        if (std::string url = it->second.signatureTopLevel(write); !url.empty()) return url;
      }
    }
  }
  if (DefaultDocker) {
    base::log::Debugf(" Using \"default-docker\" configuration");
    if (std::string url = DefaultDocker->signatureTopLevel(write); !url.empty()) return url;
  }
  base::log::Debugf(" No signature storage configuration found for {}", identity);
  return std::string();
}

std::string registriesDirPath(const types::SystemContext* sys) {
  // An explicit path is used as given, without the root in front, even when both fields are set.
  if (sys != nullptr && !sys->RegistriesDirPath.empty()) return sys->RegistriesDirPath;
  if (sys != nullptr && !sys->RootForImplicitAbsolutePaths.empty()) {
    return base::JoinPath(sys->RootForImplicitAbsolutePaths, kSystemRegistriesDirPath);
  }
  return kSystemRegistriesDirPath;
}

base::Result<registryConfiguration> loadAndMergeConfig(const std::string& dir) {
  registryConfiguration merged;
  // Sorting is not needed: duplicates are refused, so the order cannot change a successful merge.
  // It only decides which error comes up first and which of two clashing files is named first.
  auto names = internal::ReadDirNames(dir, /*sorted=*/false);
  if (!names.ok()) {
    // Only a missing directory counts as empty; one that exists but cannot be read is an error, so
    // its settings are not silently dropped.
    if (names.error().IsNotExist()) return merged;
    return names.error();
  }
  // These two remember which file defined what, so that a clash can name the earlier file as well
  // as the current one.
  std::string default_docker_file;
  std::map<std::string, std::string> namespace_files;
  for (const std::string& name : *names) {
    // Skipped files are not even opened, so malformed text in a ".yml" file does no harm.
    if (!name.ends_with(".yaml")) continue;
    std::string path = base::JoinPath(dir, name);
    // One unreadable or malformed file fails the whole merge; no partial configuration is
    // returned.
    std::string text = TRY(base::ReadFile(path));
    auto config = DecodeFile(text);
    if (!config.ok()) return config.error().Wrapf("Error parsing {}", path);
    if (config->DefaultDocker) {
      if (merged.DefaultDocker) {
        return base::Error::Format(
            "Error parsing signature storage configuration: \"default-docker\" defined both in "
            "\"{}\" and \"{}\"",
            default_docker_file, path);
      }
      merged.DefaultDocker = config->DefaultDocker;
      default_docker_file = path;
    }
    for (auto& [ns, entry] : config->Docker) {
      if (auto it = namespace_files.find(ns); it != namespace_files.end()) {
        return base::Error::Format(
            "Error parsing signature storage configuration: \"docker\" namespace \"{}\" defined "
            "both in \"{}\" and \"{}\"",
            ns, it->second, path);
      }
      merged.Docker[ns] = entry;
      namespace_files[ns] = path;
    }
  }
  return merged;
}

base::Result<signatureStorageBase> configuredSignatureStorageBase(const types::SystemContext* sys,
                                                                  const reference::Named& ref,
                                                                  bool write) {
  std::string dir = registriesDirPath(sys);
  base::log::Debugf("Using registries.d directory {} for sigstore configuration", dir);
  registryConfiguration config = TRY(loadAndMergeConfig(dir));
  std::string top_level = TRY(config.signatureTopLevel(ref, write));
  // Nothing configured is a normal outcome: the empty optional passes through signatureStorageURL
  // as none.
  if (top_level.empty()) return signatureStorageBase();
  auto url = URL::Parse(top_level);
  if (!url.ok()) return url.error().Wrapf("Invalid signature storage URL {}", top_level);
  // The path is without tag and digest; it becomes part of file paths, so
  // it must hold no "." or ".." elements and no doubled or trailing "/".
  std::string repo = reference::Path(ref);
  // Any difference from the cleaned form is refused rather than repaired: "a/../b" would clean to
  // "b" and so point at another repository's signatures.
  if (base::CleanPath(repo) != repo) {
    return base::Error::Format(
        "Unexpected path elements in Docker reference {} for signature storage", ref.String());
  }
  url->raw_path += "/" + repo;
  return signatureStorageBase(std::move(*url));
}

std::optional<URL> signatureStorageURL(const signatureStorageBase& base,
                                       const base::digest::Digest& manifest_digest, int index) {
  if (!base) return std::nullopt;
  // Works on a copy, so one base can serve many digests and indexes.
  URL url = *base;
  // Index 0 of a sha256 digest appends "@sha256=HEX/signature-1". Each manifest thus has a
  // directory of its own, beside the repository's last path element.
  url.raw_path += fmt::format("@{}={}/signature-{}", manifest_digest.AlgorithmPart(),
                              manifest_digest.Hex(), index + 1);
  return url;
}

base::Result<lookasideSignature> getOneSignature(const base::Context& ctx, const HTTPClient& client,
                                                 const URL& url) {
  if (url.scheme == "file") {
    std::string path = url.Path();
    base::log::Debugf("Reading {}", path);
    auto sig = base::ReadFile(path);
    if (!sig.ok()) {
      // Absence is reported as a value, so callers can tell it from a real failure such as a
      // directory at that path.
      if (sig.error().IsNotExist()) return lookasideSignature{.missing = true};
      return sig.error();
    }
    return lookasideSignature{.bytes = std::move(*sig)};
  }
  if (url.scheme == "http" || url.scheme == "https") {
    base::log::Debugf("GET {}", url.Redacted());
    HTTPResponse resp = TRY(client.Do({.method = "GET", .url = url, .ctx = &ctx}));
    // The status is judged before the body is read, so the text of an error page is never returned
    // as a signature.
    if (resp.status_code == 404) return lookasideSignature{.missing = true};
    if (resp.status_code != 200) {
      return base::Error::Format("Error reading signature from {}: status {}", url.Redacted(),
                                 resp.status_code);
    }
    return lookasideSignature{.bytes = TRY(base::io::ReadAll(*resp.body))};
  }
  return base::Error::Format("Unsupported scheme when reading signature from {}", url.Redacted());
}

namespace {

// Shared by putOneSignature and deleteOneSignature, so a refused delete gives the same message as
// a refused write.
base::Error WriteRefused(const URL& url) {
  return base::Error::Format(
      "Writing directly to a {} sigstore {} is not supported. Configure a sigstore-staging: "
      "location",
      url.scheme, url.Redacted());
}

// mkdir -p with mode 0755 for the missing directories.
base::Result<> MakeDirs(const std::string& dir) {
  // Climbs to the nearest directory that exists, then creates the missing ones from the top down
  // as the recursion returns.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Error::Errno(ENOTDIR, "mkdir " + dir);
  }
  std::string parent = base::PathDir(dir);
  // A path that is its own parent, such as "/", ends the recursion.
  if (parent != dir) TRY(MakeDirs(parent));
  // Another process may create the directory between the stat and this call, so EEXIST is not a
  // failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return base::Error::FromErrno("mkdir " + dir);
  }
  return base::Ok();
}

}  // namespace

base::Result<> putOneSignature(const URL& url, std::string_view signature) {
  if (url.scheme == "file") {
    std::string path = url.Path();
    base::log::Debugf("Writing to {}", path);
    // The parent is the manifest's own directory, which may not exist before its first signature
    // is written.
    TRY(MakeDirs(base::PathDir(path)));
    return base::WriteFile(path, signature, 0644);
  }
  if (url.scheme == "http" || url.scheme == "https") return WriteRefused(url);
  return base::Error::Format("Unsupported scheme when writing signature to {}", url.Redacted());
}

base::Result<bool> deleteOneSignature(const URL& url) {
  if (url.scheme == "file") {
    std::string path = url.Path();
    base::log::Debugf("Deleting {}", path);
    if (::unlink(path.c_str()) != 0) {
      // A file that is already gone counts as success, so a delete can be repeated.
      if (errno == ENOENT) return true;
      return base::Error::FromErrno("remove " + path);
    }
    // Only the file is removed; the manifest's directory stays, even when this was the last
    // signature in it.
    return false;
  }
  if (url.scheme == "http" || url.scheme == "https") return WriteRefused(url);
  return base::Error::Format("Unsupported scheme when deleting signature from {}", url.Redacted());
}

}  // namespace image::docker
