#pragma once

// The annotation keys of "config.json" that the daemon writes and the
// container server reads, and how their values read.

#include <map>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "libmolvar/sandbox/sandbox.h"

namespace libmolvar {

inline constexpr char kAnnotations[] = "io.kubernetes.ostrel.Annotations";
inline constexpr char kContainerID[] = "io.kubernetes.ostrel.ContainerID";
inline constexpr char kContainerName[] = "io.kubernetes.ostrel.ContainerName";
inline constexpr char kContainerType[] = "io.kubernetes.ostrel.ContainerType";
inline constexpr char kCreated[] = "io.kubernetes.ostrel.Created";
inline constexpr char kHostnamePath[] = "io.kubernetes.ostrel.HostnamePath";
inline constexpr char kIP[] = "io.kubernetes.ostrel.IP";
inline constexpr char kImage[] = "io.kubernetes.ostrel.Image";
inline constexpr char kImageName[] = "io.kubernetes.ostrel.ImageName";
inline constexpr char kImageRef[] = "io.kubernetes.ostrel.ImageRef";
inline constexpr char kKubeName[] = "io.kubernetes.ostrel.KubeName";
inline constexpr char kLabels[] = "io.kubernetes.ostrel.Labels";
inline constexpr char kLogPath[] = "io.kubernetes.ostrel.LogPath";
inline constexpr char kMetadata[] = "io.kubernetes.ostrel.Metadata";
inline constexpr char kMountPoint[] = "io.kubernetes.ostrel.MountPoint";
inline constexpr char kName[] = "io.kubernetes.ostrel.Name";
inline constexpr char kPrivilegedRuntime[] = "io.kubernetes.ostrel.PrivilegedRuntime";
inline constexpr char kResolvPath[] = "io.kubernetes.ostrel.ResolvPath";
inline constexpr char kSandboxID[] = "io.kubernetes.ostrel.SandboxID";
inline constexpr char kShmPath[] = "io.kubernetes.ostrel.ShmPath";
inline constexpr char kStdin[] = "io.kubernetes.ostrel.Stdin";
inline constexpr char kStdinOnce[] = "io.kubernetes.ostrel.StdinOnce";
inline constexpr char kTTY[] = "io.kubernetes.ostrel.TTY";
inline constexpr char kTrustedSandbox[] = "io.kubernetes.ostrel.TrustedSandbox";
inline constexpr char kVolumes[] = "io.kubernetes.ostrel.Volumes";
inline constexpr char kStopSignal[] = "org.opencontainers.image.stopSignal";

namespace internal {

// The value of `key`, or the empty text when absent.
inline std::string Annotation(const std::map<std::string, std::string>& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? std::string() : it->second;
}

// A flag is set only by the exact text "true".
inline bool Flag(const std::map<std::string, std::string>& a, const char* key) {
  return Annotation(a, key) == "true";
}

}  // namespace internal
}  // namespace libmolvar

namespace libmolvar::sandbox {

// The CRI form: keys "name", "uid", "namespace", "attempt", each left out
// when empty.
void WriteJson(base::JsonWriter& w, const PodSandboxMetadata& m);
base::Result<> ReadJson(const base::Json& v, PodSandboxMetadata* out);

}  // namespace libmolvar::sandbox
