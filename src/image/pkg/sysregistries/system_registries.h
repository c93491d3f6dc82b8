#pragma once

// The system-wide registries configuration ("registries.conf", TOML): the
// registries searched for image names given without a domain, and the
// registries marked insecure or blocked (read, used by no operation).
//
//   [registries.search]
//   registries = ["registry.example", "mirror.example:5000"]

#include <string>
#include <vector>

#include "base/error.h"
#include "image/types/types.h"

namespace image::pkg::sysregistries {

// One list of registry host names (each with an optional ":port").
struct registries {
  std::vector<std::string> Registries;  // "registries"
};

// The file's contents; absent tables and keys leave their lists empty,
// other tables and keys are ignored.
struct tomlConfig {
  struct {
    registries Search;    // "search"
    registries Insecure;  // "insecure"
    registries Block;     // "block"
  } Registries;           // "registries"
};

// The search list, in file order. A read error (a missing file included)
// and a decode error are returned as they are.
base::Result<std::vector<std::string>> GetRegistries(const types::SystemContext* sys);

// Reads and decodes the file through readConf.
base::Result<tomlConfig> loadRegistryConf(const types::SystemContext* sys);

// Decodes the TOML text of the file.
base::Result<tomlConfig> decodeRegistryConf(std::string_view text);

// The bytes of the file: the caller's SystemRegistriesConfPath when set,
// else "/etc/containers/registries.conf" under RootForImplicitAbsolutePaths.
base::Result<std::string> readRegistryConf(const types::SystemContext* sys);

// The path readRegistryConf reads.
std::string registriesConfPath(const types::SystemContext* sys);

// The reader loadRegistryConf calls; tests replace it. Set to
// readRegistryConf.
using ConfReader = base::Result<std::string> (*)(const types::SystemContext*);
inline ConfReader readConf = readRegistryConf;

}  // namespace image::pkg::sysregistries
