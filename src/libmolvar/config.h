#pragma once

// The container server's configuration: the in-memory form of the file
// "/etc/ostrel/ostrel.conf", which the daemon reads too. A command builds it
// with DefaultConfig(), overlays the file with UpdateFromFile() and its own
// options, and from then on only reads it.
//
//   libmolvar::Config config = libmolvar::DefaultConfig();
//   TRY(config.UpdateFromFile(libmolvar::kConfigPath));
//   std::string graph_root = config.Root;

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "libmolvar/hooks.h"

namespace libmolvar {

// The configuration file that the daemon and `molvar` share.
inline constexpr char kConfigPath[] = "/etc/ostrel/ostrel.conf";

// A list that the configuration may never have set: absent means "never
// set" and is not written back, an empty list is written as [].
using OptionalList = std::optional<std::vector<std::string>>;

// How the daemon treats image volumes ("mkdir" by default); not checked here.
using ImageVolumesType = std::string;

// Where the store lives and how the server's state is guarded. TOML table
// "ostrel".
struct RootConfig {
  std::string Root;             // "root": graph root of the layered store
  std::string RunRoot;          // "runroot": its run root
  std::string Storage;          // "storage_driver": empty lets the store choose
  OptionalList StorageOptions;  // "storage_option": driver options, "key=value"
  std::string LogDir;           // "log_dir": base directory of container logs
  bool FileLocking = false;     // "file_locking": lock file rather than in-process lock

  friend bool operator==(const RootConfig&, const RootConfig&) = default;
};

// The runtime and monitor programs. TOML table "ostrel.runtime".
struct RuntimeConfig {
  std::string Runtime;                   // "runtime": runtime for trusted workloads
  std::string RuntimeUntrustedWorkload;  // "runtime_untrusted_workload"
  std::string DefaultWorkloadTrust;      // "default_workload_trust"
  bool NoPivot = false;                  // "no_pivot"
  std::string Wardrel;                   // "wardrel": the monitor program
  OptionalList WardrelEnv;               // "wardrel_env": its environment
  bool SELinux = false;                  // "selinux" (daemon only)
  std::string SeccompProfile;            // "seccomp_profile" (daemon only)
  std::string ApparmorProfile;           // "apparmor_profile" (daemon only)
  std::string CgroupManager;             // "cgroup_manager": "cgroupfs" or "systemd"
  std::string HooksDirPath;              // "hooks_dir_path": hook descriptions
  HookTable Hooks;                       // no key: neither read nor written
  int64_t PidsLimit = 0;                 // "pids_limit" (daemon only)
  int64_t LogSizeMax = 0;                // "log_size_max": negative for no limit
  std::string ContainerExitsDir;         // "container_exits_dir": the monitor's exit files

  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;
};

// Image settings of the image service. TOML table "ostrel.image".
struct ImageConfig {
  std::string DefaultTransport;     // "default_transport": prefix of names without one
  std::string PauseImage;           // "pause_image": image of the infra containers
  std::string PauseCommand;         // "pause_command" (daemon only)
  std::string SignaturePolicyPath;  // "signature_policy": empty for the system default
  OptionalList InsecureRegistries;  // "insecure_registries": reached without TLS checks
  ImageVolumesType ImageVolumes;    // "image_volumes" (daemon only)
  OptionalList Registries;          // "registries": searched for unqualified names

  friend bool operator==(const ImageConfig&, const ImageConfig&) = default;
};

// Network plug-ins (daemon only). TOML table "ostrel.network".
struct NetworkConfig {
  std::string NetworkDir;  // "network_dir"
  std::string PluginDir;   // "plugin_dir"

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// The whole configuration. The groups are embedded, so that readers write
// `config.Root` or `config.PauseImage`. A value-initialised Config holds
// zero values; DefaultConfig() holds the defaults.
struct Config : RootConfig, RuntimeConfig, ImageConfig, NetworkConfig {
  // Overlays the configuration with the TOML file at `path`. A key of the
  // file replaces its field (a list as a whole); missing keys keep their
  // values; unknown keys and tables are ignored. On any failure (the file's
  // read error unchanged, so a missing file gives ENOENT; a syntax error; a
  // value of the wrong type) no key of the file is applied.
  base::Result<> UpdateFromFile(const std::string& path);

  // Writes the configuration as TOML to `path`: a temporary file beside the
  // target (the final target of a symbolic link), flushed and renamed over
  // it, so that a reader sees the old or the new file whole. An existing
  // file keeps its mode; a new one gets 0644. Lists never set are left out.
  base::Result<> ToFile(const std::string& path) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Returns a new configuration with every default; `SELinux` is whether
// SELinux is enabled on this host.
Config DefaultConfig();

// The file form: the table "ostrel" holds the root keys and the sub-tables
// "runtime", "image" and "network".
struct tomlConfig {
  struct OstrelTable {
    RootConfig Root;
    RuntimeConfig Runtime;
    ImageConfig Image;
    NetworkConfig Network;
  };
  OstrelTable Ostrel;

  static tomlConfig FromConfig(const Config& c);
  void ToConfig(Config* c) const;
  // Decodes a TOML text over the current values; `path` names the source in
  // errors. After a failure the values may be partly decoded.
  base::Result<> Decode(std::string_view text, std::string_view path);
  // The TOML text, keys in the order of the records above, each nested
  // level indented by two more spaces. Fails on text that is not UTF-8.
  base::Result<std::string> Encode() const;
};

}  // namespace libmolvar
