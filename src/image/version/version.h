#pragma once

// The image library's version, written into every signature this system
// makes and into the cluster-registry client's user agent.

#include <string_view>

namespace image::version {

inline constexpr int VersionMajor = 0;
inline constexpr int VersionMinor = 1;
inline constexpr int VersionPatch = 0;
inline constexpr std::string_view VersionDev = "-dev";

// "%d.%d.%d%s" of the four values above: "0.1.0-dev".
inline constexpr std::string_view Version = "0.1.0-dev";

}  // namespace image::version
