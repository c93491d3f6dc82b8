/*
 * Looks up the user name and password for a registry. getAuth prefers credentials given by the
 * caller, then reads one configuration file from the home directory and tries, in order, a
 * credential helper, an entry with the exact registry name, and an entry whose normalized host
 * matches. Helpers run as child processes that take the registry on stdin and answer in JSON,
 * while file entries are decoded by decodeDockerAuth. Finding nothing gives an empty config, not
 * an error.
 */
#include "image/docker/credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/fd.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/process.h"
#include "base/quote.h"
#include "image/docker/docker_client.h"
#include "image/docker/reference/reference.h"
#include "storage/pkg/homedir/homedir.h"

namespace image::docker {

base::Result<> ReadJson(const base::Json& v, dockerAuthConfig* c) {
  return base::ReadField(v, "auth", &c->Auth);
}

base::Result<> ReadJson(const base::Json& v, dockerConfigFile* c) {
  TRY(base::ReadField(v, "auths", &c->AuthConfigs));
  TRY(base::ReadField(v, "credHelpers", &c->CredHelpers));
  return base::Ok();
}

namespace {

// The helper's reply; keys match without regard to case.
struct credentialHelperReply {
  std::string ServerURL;
  std::string Username;
  std::string Secret;
};

base::Result<> ReadJson(const base::Json& v, credentialHelperReply* r) {
  TRY(base::ReadField(v, "ServerURL", &r->ServerURL));
  TRY(base::ReadField(v, "Username", &r->Username));
  TRY(base::ReadField(v, "Secret", &r->Secret));
  return base::Ok();
}

// stat(2) of `path`: ok, or the errno error "stat PATH: ...".
base::Result<> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat " + path);
  return base::Ok();
}

// The program `name` found on PATH. Only absolute results are taken: a
// program found through a relative PATH entry (such as ".") would run
// whatever lies in the current directory.
base::Result<std::string> LookPath(const std::string& name) {
  // Shared by the refusal of names with a slash and by a search without any hit, so both read the
  // same.
  auto not_found = [&] {
    return base::Error::Format("exec: {}: executable file not found in $PATH", base::Quote(name));
  };
  // The helper part of the name comes from the configuration file; a slash in it would let the
  // joined path leave the PATH directory.
  if (name.find('/') != std::string::npos) return not_found();
  const char* path_env = ::getenv("PATH");
  // An unset PATH acts like an empty one: a single empty entry, which cannot give an absolute
  // result.
  std::string_view rest = path_env != nullptr ? path_env : "";
  bool relative_hit = false;
  while (true) {
    size_t colon = rest.find(':');
    // For the last entry `colon` is npos and substr takes all that is left. "/usr/bin::bin" is
    // searched as "/usr/bin", "." and "bin".
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir.push_back('.');  // an empty entry is the current directory
    std::string candidate = base::JoinPath(dir, name);
    struct stat st;
    // Directories often have execute bits too, hence the test for a regular file. One execute bit
    // of any class is enough.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      if (candidate.starts_with('/')) return candidate;
      // The search goes on, since a later absolute entry may still have the program; the flag only
      // selects the error text.
      relative_hit = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (relative_hit) {
    return base::Error::Format(
        "exec: {}: cannot run executable found relative to current directory", base::Quote(name));
  }
  return not_found();
}

// std::isspace is undefined for negative values other than EOF, hence the casts to unsigned char.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// `name` may hold several path elements, as in ".docker/config.json".
std::string getDefaultConfigDir(std::string_view name) {
  return base::JoinPath(storage::pkg::homedir::Get(), name);
}

base::Result<types::DockerAuthConfig> getAuth(const types::SystemContext* sys,
                                              std::string_view registry) {
  // Credentials set by the caller apply to every registry, and no file is read.
  if (sys != nullptr && sys->DockerAuthConfig) return *sys->DockerAuthConfig;

  dockerConfigFile config;
  std::string config_path = getDefaultConfigDir(".docker/config.json");
  if (auto st = Stat(config_path); st.ok()) {
    std::string text = TRY(base::ReadFile(config_path));
    TRY(base::FromJson(text, &config));
  } else if (st.error().IsNotExist()) {
    std::string legacy_path = getDefaultConfigDir(".dockercfg");
    if (auto legacy = Stat(legacy_path); !legacy.ok()) {
      if (legacy.error().IsNotExist()) return types::DockerAuthConfig{};
      return legacy.error().Wrap(legacy_path);
    }
    std::string text = TRY(base::ReadFile(legacy_path));
    // The legacy file has no "auths" level: its top-level object is the map of entries itself, and
    // CredHelpers stays empty.
    TRY(base::FromJson(text, &config.AuthConfigs));
  } else {
    return st.error().Wrap(config_path);
  }

  // A helper set for this registry wins over a stored entry, and its failure is final: AuthConfigs
  // is not tried afterwards. Helper names are matched exactly, without normalizing.
  if (auto it = config.CredHelpers.find(std::string(registry)); it != config.CredHelpers.end()) {
    return getAuthFromCredHelper(it->second, registry);
  }
  if (auto it = config.AuthConfigs.find(std::string(registry)); it != config.AuthConfigs.end()) {
    return decodeDockerAuth(it->second.Auth);
  }
  std::string normalized = normalizeRegistry(registry);
  for (const auto& [key, auth] : config.AuthConfigs) {
    if (normalizeRegistry(key) == normalized) return decodeDockerAuth(auth.Auth);
  }
  return types::DockerAuthConfig{};
}

base::Result<types::DockerAuthConfig> getAuthFromCredHelper(std::string_view helper,
                                                            std::string_view registry) {
  std::string program = "docker-credential-";
  program += helper;
  auto fail = [&](const std::string& err, std::string_view out) {
    return base::Error::Format("error getting credentials - err: {}, out: `{}`", err, Trim(out));
  };
  auto path = LookPath(program);
  if (!path.ok()) return fail(path.error().Message(), "");

  // The program runs from the absolute path found above, while its args[0] is the bare name. Its
  // stderr is inherited, so what it prints there is not part of the `out` text in errors.
  auto child = base::ChildProcess::Start({.path = *path,
                                          .args = {program, "get"},
                                          .in = base::Stdio::Pipe(),
                                          .out = base::Stdio::Pipe(),
                                          .err = base::Stdio::Inherit()});
  if (!child.ok()) return fail(child.error().Message(), "");
  // The registry text is far smaller than a pipe, so writing it all before
  // reading cannot stall; a helper that does not read it is no error here.
  (void)base::WriteAll(child->stdin_pipe().get(), registry);
  // Closing the pipe tells the helper that its input is complete. One that reads to the end would
  // otherwise wait forever, and the read below with it.
  child->stdin_pipe().Reset();
  // The output is drained before Wait, because a helper blocked on a full pipe would never exit.
  // Wait then runs even if the read failed, so the child is still collected.
  auto out = base::ReadAll(child->stdout_pipe().get());
  auto waited = child->Wait();
  std::string output = out.ok() ? *out : "";
  // A failed helper is reported ahead of a failed read, with whatever output was obtained.
  if (!waited.ok()) {
    std::string trimmed = Trim(output);
    // The helper protocol's errors print as these same texts.
    std::string err = waited.error().Message();
    if (trimmed == "credentials not found in native keychain" ||
        trimmed == "no credentials server URL" || trimmed == "no credentials username") {
      err = trimmed;
    }
    return fail(err, trimmed);
  }
  if (!out.ok()) return out.error();
  credentialHelperReply reply;
  TRY(base::FromJson(output, &reply));
  return types::DockerAuthConfig{.Username = reply.Username, .Password = reply.Secret};
}

// The decoded text is split at the first colon, so a password may contain colons: "user:pa:ss"
// gives "user" and "pa:ss". Text without a colon gives an empty config, while invalid base64 is an
// error.
base::Result<types::DockerAuthConfig> decodeDockerAuth(std::string_view auth) {
  std::string decoded = TRY(base::DecodeBase64(auth));
  size_t colon = decoded.find(':');
  if (colon == std::string::npos) return types::DockerAuthConfig{};
  // NUL bytes are stripped from both ends of the password only; those inside it stay. The view
  // refers to `decoded`, so the result below takes a copy.
  std::string_view password = std::string_view(decoded).substr(colon + 1);
  while (!password.empty() && password.front() == '\0') password.remove_prefix(1);
  while (!password.empty() && password.back() == '\0') password.remove_suffix(1);
  return types::DockerAuthConfig{.Username = decoded.substr(0, colon),
                                 .Password = std::string(password)};
}

std::string convertToHostname(std::string_view url) {
  std::string_view s = url;
  if (s.starts_with("http://")) {
    s.remove_prefix(7);
  } else if (s.starts_with("https://")) {
    s.remove_prefix(8);
  }
  return std::string(s.substr(0, s.find('/')));
}

// The default registry goes by several host names, and these are folded into one so that an entry
// stored under one is found under another. This works only if both sides of a comparison are
// normalized, as getAuth does.
std::string normalizeRegistry(std::string_view registry) {
  std::string host = convertToHostname(registry);
  if (host == reference::DefaultRegistryDomain || host == DefaultRegistryAPIHost) {
    return std::string(reference::LegacyRegistryDomain);
  }
  return host;
}

}  // namespace image::docker
