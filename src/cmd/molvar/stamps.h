#pragma once

// The stamps a build gives the program (CMake cache variables
// MOLVAR_VERSION, MOLVAR_GIT_COMMIT and MOLVAR_BUILD_TIME, empty unless
// set). Each executable links its own definition of Stamps().

#include <string>

namespace cmd::molvar {

struct BuildStamps {
  // The application's version text.
  std::string version;
  std::string git_commit;
  // Seconds since 1970, in decimal.
  std::string build_time;
};

const BuildStamps& Stamps();

// The operating system and processor names of the build, as `info` and
// `version` print them.
inline constexpr const char* kBuildOS = "linux";
#if defined(__x86_64__)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__)
inline constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__)
inline constexpr const char* kBuildArch = "386";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr const char* kBuildArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr const char* kBuildArch = "s390x";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

}  // namespace cmd::molvar
