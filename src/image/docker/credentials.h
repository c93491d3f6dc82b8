#pragma once

// Registry credentials: given by the caller in the SystemContext, else read
// from the Docker client configuration in the home directory
// (".docker/config.json", or the legacy ".dockercfg") and its
// credential-helper programs ("docker-credential-NAME").

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/types/types.h"

namespace image::docker {

// The in-memory form of "config.json".
struct dockerAuthConfig {
  std::string Auth;  // "auth": base64 of "user:password"
};
struct dockerConfigFile {
  std::map<std::string, dockerAuthConfig> AuthConfigs;  // "auths"
  std::map<std::string, std::string> CredHelpers;       // "credHelpers"
};

// The user name and password for `registry` (a reference's domain,
// host[:port]); both empty when none are configured, which is no error.
// The caller's DockerAuthConfig wins and no file is read. When
// "config.json" exists, ".dockercfg" is not read. A credential helper named
// for exactly `registry` answers for it; otherwise an "auths" key equal to
// `registry`, else one equal after normalizeRegistry. A file that exists but
// cannot be looked up, read or decoded fails (look-up errors with the path
// as context).
base::Result<types::DockerAuthConfig> getAuth(const types::SystemContext* sys,
                                              std::string_view registry);

// The home directory (storage's homedir) joined with `name`; relative to
// the current directory when there is no home directory.
std::string getDefaultConfigDir(std::string_view name);

// Runs "docker-credential-HELPER get" from PATH with `registry` on its
// standard input. A helper that cannot be started or fails (also one that
// has no credentials for the registry) gives "error getting credentials -
// err: %v, out: `%s`"; an unreadable reply gives the decoder's error.
base::Result<types::DockerAuthConfig> getAuthFromCredHelper(std::string_view helper,
                                                            std::string_view registry);

// Decodes an "auth" value: base64 (a decode error is returned) of
// "user:password", split at the first ":" (none: empty credentials), NUL
// characters trimmed from both ends of the password.
base::Result<types::DockerAuthConfig> decodeDockerAuth(std::string_view auth);

// A registry key without "http://" or "https://" and without any path.
std::string convertToHostname(std::string_view url);
// convertToHostname, with DefaultRegistryDomain and DefaultRegistryAPIHost
// both becoming LegacyRegistryDomain, so that every spelling of the
// default registry matches.
std::string normalizeRegistry(std::string_view registry);

}  // namespace image::docker
