#include "storage/drivers/devmapper/devmapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::drivers::devmapper {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;

TEST(DevmapperTest, DriverVersionParsing) {
  const struct {
    std::string text;
    std::vector<int> want;  // empty: a parse failure
  } cases[] = {
      {"4.48.0", {4, 48, 0}}, {"4", {4}},    {"10.0.12", {10, 0, 12}}, {"", {}},
      {"4..0", {}},           {"4.x.0", {}}, {"4.48.0-rc1", {}},       {"4.48.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseDriverVersion(c.text);
    if (c.want.empty()) {
      EXPECT_THAT(v, ErrorMessage(HasSubstr("devmapper: invalid version part")));
    } else {
      ASSERT_OK(v);
      EXPECT_THAT(*v, ElementsAreArray(c.want));
    }
  }
}

TEST(DevmapperTest, InitIsNotSupportedSoSelectionGoesOn) {
  auto root = ASSERT_OK_AND_GET(base::TempDir::Make());
  auto driver = Init(root.Join("devicemapper"), {}, std::nullopt, std::nullopt);
  EXPECT_THAT(driver, ErrorIs(ErrDriverNotSupported));
  auto misc = base::ReadFile("/proc/misc");
  if (misc.ok() && misc->find(" device-mapper\n") == std::string::npos) {
    EXPECT_THAT(driver, ErrorMessage(HasSubstr("unable to determine version of device mapper")));
  }
}

}  // namespace
}  // namespace storage::drivers::devmapper
