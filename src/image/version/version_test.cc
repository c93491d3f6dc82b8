/*
 * Checks that the hand-written version text agrees with its separate parts, so changing one
 * without the other fails.
 */
#include "image/version/version.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace image::version {
namespace {

TEST(VersionTest, TextIsMadeOfTheParts) {
  EXPECT_EQ(Version,
            fmt::format("{}.{}.{}{}", VersionMajor, VersionMinor, VersionPatch, VersionDev));
  EXPECT_EQ(Version, "0.1.0-dev");
}

}  // namespace
}  // namespace image::version
