#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/molvar/builtins.h"
#include "image/transports/transports.h"
#include "storage/pkg/archive/extract.h"
#include "testing/hostile_tars.h"
#include "testing/matchers.h"

namespace {

using ::testing::HasSubstr;
using testing_support::IsOkAndHolds;

// Runs the molvar binary with `argv0` as argument 0.
base::Result<base::RunOutput> RunMolvar(const std::string& argv0, std::vector<std::string> args,
                                       std::string_view input = {},
                                       std::optional<std::vector<std::string>> env = {}) {
  args.insert(args.begin(), argv0);
  return base::Run({.path = MOLVAR_BINARY, .args = std::move(args), .env = std::move(env)},
                   input);
}

TEST(MolvarTest, BuiltinsIncludeTheImageTransports) {
  cmd::molvar::RegisterBuiltins();
  EXPECT_NE(image::transports::Get("ostree"), nullptr);
}

TEST(MolvarTest, WithoutAnEntryPointNameItSaysNoCommandIsAvailable) {
  for (std::string argv0 : {"molvar", "/usr/bin/storage-untar", "storage-untarx"}) {
    SCOPED_TRACE(argv0);
    auto r = RunMolvar(argv0, {"images"});
    ASSERT_FALSE(r.ok());
    const auto* exit = r.error().As<base::ExitError>();
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->exit_code, 1);
    EXPECT_EQ(exit->stderr_text, "molvar: no command is available yet\n");
  }
}

TEST(MolvarTest, UnderAnEntryPointNameItRunsThatChild) {
  SKIP_UNLESS_ROOT();
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  std::string tar = testing_support::BuildTar({testing_support::TarFile("f", "0123456789")});
  auto applied = RunMolvar("storage-applyLayer", {tmp->path()}, tar,
                           std::vector<std::string>{"OPT=null"});
  ASSERT_OK(applied);
  EXPECT_EQ(applied->out, "{\"layerSize\":10}\n");
  EXPECT_THAT(base::ReadFile(tmp->Join("f")), IsOkAndHolds("0123456789"));

  // The untar child reads its options from descriptor 3; without it, it
  // fails the way its protocol says: the text alone, exit status 1.
  auto untar = RunMolvar("storage-untar", {tmp->path()}, tar);
  ASSERT_FALSE(untar.ok());
  const auto* exit = untar.error().As<base::ExitError>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(exit->stderr_text, HasSubstr("bad file descriptor"));
  EXPECT_NE(exit->stderr_text.back(), '\n');
}

}  // namespace
