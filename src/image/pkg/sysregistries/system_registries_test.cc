/*
 * Checks the path choice, the reading and the decoding of the registries configuration. Real files
 * in a temporary directory cover the whole way from path to lists, literal texts cover the decoder
 * alone, and a replaced readConf shows that loading goes through that pointer. The last test
 * changes global state and has to put it back.
 */
#include "image/pkg/sysregistries/system_registries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace image::pkg::sysregistries {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::ErrorMessage;
using testing_support::IsOk;

TEST(SysRegistriesTest, ReadsTheSearchListInFileOrder) {
  auto dir = base::TempDir::Make().value();
  std::string path = dir.Join("registries.conf");
  // The unknown table [other] must be passed over without an error.
  ASSERT_THAT(base::WriteFile(path, R"(
# Registries to search, in order.
[registries.search]
registries = ["registry.example", "mirror.example:5000"]

[registries.insecure]
registries = ["insecure.example"]

[registries.block]
registries = ["blocked.example"]

[other]
x = 1
)"),
              IsOk());
  // With an explicit path the result does not depend on a configuration installed on the machine.
  types::SystemContext sys{.SystemRegistriesConfPath = path};
  EXPECT_THAT(GetRegistries(&sys).value(), ElementsAre("registry.example", "mirror.example:5000"));
  tomlConfig config = loadRegistryConf(&sys).value();
  EXPECT_THAT(config.Registries.Insecure.Registries, ElementsAre("insecure.example"));
  EXPECT_THAT(config.Registries.Block.Registries, ElementsAre("blocked.example"));
}

TEST(SysRegistriesTest, DecodesPartialAndBrokenFiles) {
  struct Case {
    std::string text;
    std::vector<std::string> search;
    std::string error;  // empty: success
  };
  // The inline table under [registries] means the same as a [registries.search] section. The text
  // with the unclosed bracket fails in the parser, so its error carries a position; the later ones
  // parse as TOML and fail on the type of a value.
  const Case cases[] = {
      {"[registries.insecure]\nregistries = [\"a\"]\n", {}, ""},
      {"", {}, ""},
      {"[registries.search]\n", {}, ""},
      {"[registries]\nsearch = { registries = [\"x\"] }\n", {"x"}, ""},
      {"[registries.search\nregistries = [\"a\"]\n", {}, "toml: line 1"},
      {"[registries.search]\nregistries = \"a\"\n",
       {},
       "registries.search.registries is not an array"},
      {"[registries.search]\nregistries = [1]\n", {}, "not a string"},
      {"registries = 3\n", {}, "registries is not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = decodeRegistryConf(c.text);
    if (c.error.empty()) {
      ASSERT_THAT(config, IsOk());
      EXPECT_EQ(config->Registries.Search.Registries, c.search);
    } else {
      // Only a part of the message is compared, as the description of a syntax error comes from
      // the TOML library.
      EXPECT_THAT(config, ErrorMessage(HasSubstr(c.error)));
    }
  }
}

TEST(SysRegistriesTest, PathsAndMissingFile) {
  EXPECT_EQ(registriesConfPath(nullptr), "/etc/containers/registries.conf");
  types::SystemContext empty_path{.RootForImplicitAbsolutePaths = "/root/dir"};
  EXPECT_EQ(registriesConfPath(&empty_path), "/root/dir/etc/containers/registries.conf");
  // With both fields set, the explicit path wins and the root is not put before it.
  types::SystemContext explicit_path{.RootForImplicitAbsolutePaths = "/root/dir",
                                     .SystemRegistriesConfPath = "/x/r.conf"};
  EXPECT_EQ(registriesConfPath(&explicit_path), "/x/r.conf");

  auto dir = base::TempDir::Make().value();
  types::SystemContext missing{.SystemRegistriesConfPath = dir.Join("none.conf")};
  auto r = GetRegistries(&missing);
  // A missing file is an error that keeps its errno and names the path, whereas an empty file
  // decodes to empty lists.
  EXPECT_THAT(r, testing_support::ErrnoIs(ENOENT));
  EXPECT_THAT(r, ErrorMessage(HasSubstr(dir.Join("none.conf"))));
}

TEST(SysRegistriesTest, TheReaderCanBeReplaced) {
  // Static so that the lambda can use it without a capture; a lambda with captures would not
  // convert to the plain function pointer ConfReader.
  static const types::SystemContext* seen = nullptr;
  ConfReader saved = readConf;
  readConf = [](const types::SystemContext* sys) -> base::Result<std::string> {
    seen = sys;
    return std::string("[registries.search]\nregistries = [\"replaced.example\"]\n");
  };
  types::SystemContext sys;
  auto r = GetRegistries(&sys);
  // Restored before the checks, so that a failing one cannot leave the replacement in place for
  // later tests.
  readConf = saved;
  EXPECT_THAT(r.value(), ElementsAre("replaced.example"));
  // The context must arrive as the same pointer, not as a copy.
  EXPECT_EQ(seen, &sys);
}

}  // namespace
}  // namespace image::pkg::sysregistries
