/*
 * Checks how hook descriptions are read, one file at a time through readHook and a whole directory
 * through readHooks. Each test fills its own directory with small JSON files that name executables
 * made by the fixture, since a description whose program cannot be found is refused. The directory
 * tests look at the result and at the table passed in, because the table is filled as the scan
 * goes and can be carried from one directory to the next.
 */
#include "libmolvar/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace libmolvar {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make({}, "hooks-test");
    ASSERT_OK(d);
    dir_ = std::move(*d);
    program_ = dir_.Join("oci-hook");
    other_program_ = dir_.Join("oci-other-hook");
    ASSERT_OK(base::WriteFile(program_, "#!/bin/sh\n", 0755));
    ASSERT_OK(base::WriteFile(other_program_, "#!/bin/sh\n", 0755));
  }

  // Makes a directory below the test's own and returns its path.
  std::string Dir(const std::string& name) {
    std::string path = dir_.Join(name);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0);
    return path;
  }

  // Writing the same name again replaces the file, which the table of refusals relies on. A failed
  // write is recorded as a failure, but the path is still returned and the test goes on.
  std::string Write(const std::string& dir, const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    EXPECT_OK(base::WriteFile(path, text));
    return path;
  }

  // The program is pasted in without JSON escaping, so it has to be a path free of quotes and
  // backslashes.
  std::string HookJson(const std::string& program) {
    return fmt::format(R"({{"hook":"{}","stage":["prestart"]}})", program);
  }

  base::TempDir dir_;
  std::string program_, other_program_;
};

TEST_F(HooksTest, ReadHookReadsEveryKey) {
  std::string d = Dir("hooks.d");
  // The unknown key must be ignored rather than refused. The raw string holds two backslashes,
  // which JSON decodes to the single one expected in Annotations.
  std::string path = Write(d, "full.json", fmt::format(R"({{
      "hook": "{}", "stage": ["prestart", "poststop", "poststart"],
      "cmd": [".*sleep.*", "^/bin/sh$"], "annotation": ["^io\\.example\\..*"],
      "hasbindmounts": true, "unknown": 1}})",
                                                       program_));
  EXPECT_THAT(readHook(path), IsOkAndHolds(HookParams{
                                  .Hook = program_,
                                  .Stage = {"prestart", "poststop", "poststart"},
                                  .Cmds = {".*sleep.*", "^/bin/sh$"},
                                  .Annotations = {"^io\\.example\\..*"},
                                  .HasBindMounts = true,
                              }));
  std::string bare = Write(d, "bare.json", fmt::format(R"({{"hook":"{}"}})", program_));
  EXPECT_THAT(readHook(bare), IsOkAndHolds(HookParams{.Hook = program_}));
}

TEST_F(HooksTest, ReadHookRefusals) {
  std::string d = Dir("hooks.d");
  struct Case {
    std::string name;
    std::string text;
    // The message, with {path} for the file's quoted path.
    std::string message;
    bool exact;  // false: the message is followed by ": " and a cause
  };
  const std::string missing = dir_.Join("no-such-hook");
  // Messages built by fmt::format write {{path}}, which comes out as the {path} that the loop
  // replaces; the plain ones write {path} directly. The stage "later" is itself unknown, so that
  // case shows that the program is looked up before the stages are checked. The bad cmd and the
  // bad stage each follow a good one, so the check has to go past the first element.
  std::vector<Case> cases = {
      {"not JSON", "{", "error Unmarshalling JSON for {path}", false},
      {"a wrongly typed key", fmt::format(R"({{"hook":"{}","stage":"prestart"}})", program_),
       "error Unmarshalling JSON for {path}", false},
      {"a missing program", fmt::format(R"({{"hook":"{}"}})", missing),
       fmt::format("unable to stat hook {} in hook config {{path}}", base::Quote(missing)), false},
      {"a missing program refused before a bad stage",
       fmt::format(R"({{"hook":"{}","stage":["later"]}})", missing),
       fmt::format("unable to stat hook {} in hook config {{path}}", base::Quote(missing)), false},
      {"a bad cmd expression",
       fmt::format(R"({{"hook":"{}","cmd":["ok.*","(unclosed"]}})", program_),
       "invalid cmd regular expression \"(unclosed\" defined in hook config {path}", false},
      {"a bad annotation expression",
       fmt::format(R"({{"hook":"{}","annotation":["a**"]}})", program_),
       "invalid cmd regular expression \"a**\" defined in hook config {path}", false},
      {"an unknown stage after a good one",
       fmt::format(R"({{"hook":"{}","stage":["prestart","PostStop"]}})", program_),
       "unknown stage \"PostStop\" defined in hook config {path}", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = Write(d, "case.json", tc.text);
    std::string want = tc.message;
    // Six is the length of {path}. A message without the placeholder would make find return npos
    // and replace throw, so each case needs one.
    want.replace(want.find("{path}"), 6, base::Quote(path));
    auto r = readHook(path);
    if (tc.exact) {
      EXPECT_THAT(r, ErrorMessage(want));
    } else {
      EXPECT_THAT(r, ErrorMessage(StartsWith(want + ": ")));
    }
  }
  EXPECT_THAT(readHook(dir_.Join("absent.json")), ErrnoIs(ENOENT));
}

TEST_F(HooksTest, ReadHooksSkipsOtherNamesAndReadsInNameOrder) {
  std::string d = Dir("hooks.d");
  Write(d, "b.json", HookJson(other_program_));
  Write(d, "a.json", HookJson(program_));
  // None of these files holds JSON, so reading one would fail the whole scan. They show that the
  // name has to end in .json in lower case: c.JSON differs in case, and d.json.bak only contains
  // the ending.
  Write(d, "c.JSON", "not read");
  Write(d, "d.json.bak", "not read");
  Write(d, "README", "not read");
  ASSERT_EQ(::mkdir((d + "/subdir").c_str(), 0755), 0);
  HookTable hooks;
  ASSERT_OK(readHooks(d, &hooks));
  EXPECT_THAT(hooks, ElementsAre(Pair("a.json", HookParams{.Hook = program_, .Stage = {"prestart"}}),
                                 Pair("b.json", HookParams{.Hook = other_program_,
                                                           .Stage = {"prestart"}})));
}

TEST_F(HooksTest, ReadHooksRefusesASecondFileForTheSameProgram) {
  std::string d = Dir("hooks.d");
  Write(d, "a.json", HookJson(program_));
  Write(d, "b.json", HookJson(program_));
  Write(d, "c.json", HookJson(other_program_));
  HookTable hooks;
  // a.json is read first and takes program_; b.json then names the same program under another file
  // name and is refused. The message gives the directory and the earlier file, not b.json.
  auto r = readHooks(d, &hooks);
  EXPECT_THAT(r, ErrorMessage(fmt::format(
                     "duplicate path,  hook {} from {} already defined in \"a.json\": "
                     "invalid argument",
                     base::Quote(program_), base::Quote(d))));
  EXPECT_THAT(r, ErrnoIs(EINVAL));
  // The scan ended there: a.json stays, c.json was never read.
  EXPECT_THAT(hooks, ElementsAre(Pair("a.json", ::testing::_)));
}

TEST_F(HooksTest, ALaterDirectoryReplacesEntriesOfTheSameName) {
  std::string first = Dir("usr");
  std::string second = Dir("etc");
  Write(first, "same.json", HookJson(program_));
  // The extra "/./" names the same executable as program_ with a different text. Both files are
  // accepted together, so the duplicate check compares the paths as written and does not resolve
  // them.
  Write(first, "moved.json", HookJson(dir_.path() + "/./oci-hook"));
  Write(second, "same.json", HookJson(other_program_));
  // Same file name and same program: replaced too, not a duplicate.
  Write(second, "moved.json", HookJson(dir_.path() + "/./oci-hook"));
  HookTable hooks;
  ASSERT_OK(readHooks(first, &hooks));
  ASSERT_OK(readHooks(second, &hooks));
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks["same.json"].Hook, other_program_);
  EXPECT_EQ(hooks["moved.json"].Hook, dir_.path() + "/./oci-hook");
}

TEST_F(HooksTest, ReadHooksFailures) {
  // A directory named like a description is read like one.
  std::string d = Dir("hooks.d");
  Write(d, "a.json", HookJson(program_));
  ASSERT_EQ(::mkdir((d + "/b.json").c_str(), 0755), 0);
  HookTable hooks;
  EXPECT_THAT(readHooks(d, &hooks),
              ErrorMessage(StartsWith(
                  fmt::format("error Reading hook {}: ", base::Quote(d + "/b.json")))));
  EXPECT_THAT(hooks, ElementsAre(Pair("a.json", ::testing::_)));

  // A look-up that fails for another reason than absence.
  std::string file = Write(dir_.path(), "plain", "");
  std::string below_file = file + "/hooks.d";
  EXPECT_THAT(readHooks(below_file, &hooks),
              ErrorMessage(StartsWith(
                  fmt::format("unable to stat hooks path {}: ", base::Quote(below_file)))));
}

TEST_F(HooksTest, AMissingDirectoryOnlyWarns) {
  auto log = base::TempFile::Make();
  ASSERT_OK(log);
  base::log::Level level = base::log::GetLevel();
  base::log::SetLevel(base::log::Level::kWarning);
  base::log::SetOutputFd(log->fd());
  HookTable hooks;
  std::string missing = dir_.Join("absent");
  auto r = readHooks(missing, &hooks);
  // Put back before the checks and before log goes out of scope, so that later messages do not go
  // to the temporary file. The earlier output is not asked for; standard error, descriptor 2, is
  // assumed.
  base::log::SetOutputFd(2);
  base::log::SetLevel(level);
  EXPECT_THAT(r, IsOk());
  EXPECT_THAT(hooks, IsEmpty());
  EXPECT_THAT(base::ReadFile(log->path()),
              IsOkAndHolds(AllOf(HasSubstr("level=warning"),
                                 // The log line quotes the message once more.
                                 HasSubstr(fmt::format(R"(msg="hooks path: \"{}\" does not exist")",
                                                       missing)))));
}

}  // namespace
}  // namespace libmolvar
