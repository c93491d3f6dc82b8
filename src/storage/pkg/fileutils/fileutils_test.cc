/*
 * Checks the pattern code from the inside out: path cleaning, the translation to expressions,
 * whole matchers, and then the resolving of directories. The matcher tests pin down two separate
 * points of failure: building a matcher refuses what the shell-style check rejects, while an
 * expression that does not compile shows up only when a path is matched.
 */
#include "storage/pkg/fileutils/fileutils.h"

#include <unistd.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::pkg::fileutils {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing_support::ErrnoIs;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

TEST(CleanPathTest, Table) {
  // The "!" cases matter to the matcher, which cleans a text before it looks for the exclusion
  // mark.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},          {".", "."},         {"a/../b", "b"},       {"a//b/", "a/b"},
      {"./a/./b/.", "a/b"}, {"../a", "../a"}, {"a/../../b", "../b"}, {"/../a", "/a"},
      {"/", "/"},         {"//a//", "/a"},    {"a/b/..", "a"},       {"..", ".."},
      {"!/", "!"},        {"!docs/", "!docs"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), want);
  }
}

TEST(PatternToRegexpTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"**/*.txt", R"(^(.*/)?[^/]*\.txt$)"},
      {"dir/**", "^dir/.*$"},
      {"**", "^.*$"},
      {"a/**/b", "^a/(.*/)?b$"},
      {"a**b", "^a(.*/)?b$"},
      {"a?c", "^a[^/]c$"},
      {"[ab].txt", R"(^[ab]\.txt$)"},
      {"file\\*", R"(^file\*$)"},
      {"cost$", R"(^cost\$$)"},
      {"end\\", R"(^end\\$)"},
      {"a+(b)", "^a+(b)$"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(internal::PatternToRegexp(in), want);
  }
}

TEST(PatternMatcherTest, Matches) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> excluded;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{}, {}, {"a", "a/b", "."}},
      {{"", "  ", "\t"}, {}, {"a", "a/b"}},
      {{"*.txt", "!keep.txt"}, {"a.txt", "b.txt"}, {"keep.txt", "a.md"}},
      {{"!keep.txt", "*.txt"}, {"a.txt", "keep.txt"}, {"a.md"}},
      {{"docs"}, {"docs", "docs/a", "docs/a/b"}, {"docs2", "a/docs", "doc"}},
      {{"docs/"}, {"docs", "docs/a"}, {"docs2"}},
      {{"docs/*.md"}, {"docs/a.md", "docs/a.md/x"}, {"docs/sub/a.md", "a.md"}},
      {{"**/*.txt"}, {"a.txt", "x/y/a.txt"}, {"a.txt.bak", "x/a.md"}},
      {{"dir/**"}, {"dir/a", "dir/a/b"}, {"dir", "dir2/a"}},
      {{"a?c"}, {"abc"}, {"a/c", "ac"}},
      {{"[ab].txt"}, {"a.txt", "b.txt"}, {"c.txt"}},
      {{"file\\*"}, {"file*"}, {"file", "filex"}},
      {{"a/../b"}, {"b", "b/c"}, {"a", "a/b"}},
      {{"  spaced  "}, {"spaced"}, {" spaced"}},
      // Paths are not cleaned.
      {{"a.txt"}, {"a.txt"}, {"./a.txt"}},
      {{"docs", "!docs/keep"}, {"docs", "docs/x"}, {"docs/keep", "docs/keep/y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    auto pm = NewPatternMatcher(c.patterns);
    ASSERT_OK(pm);
    for (const std::string& p : c.excluded) {
      SCOPED_TRACE(p);
      EXPECT_THAT(pm->Matches(p), IsOkAndHolds(true));
    }
    for (const std::string& p : c.kept) {
      SCOPED_TRACE(p);
      EXPECT_THAT(pm->Matches(p), IsOkAndHolds(false));
    }
  }
}

// Long names must neither exhaust the stack nor take long.
TEST(PatternMatcherTest, LongNames) {
  // 20000 nested directories, a path of 40000 bytes before the file name.
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "d/";
  auto pm = NewPatternMatcher({"**/*.txt", "a*a*a*a*a*a*a*a*b"});
  ASSERT_OK(pm);
  EXPECT_THAT(pm->Matches(deep + "file.txt"), IsOkAndHolds(true));
  EXPECT_THAT(pm->Matches(deep + "file.md"), IsOkAndHolds(false));
  // Without a "b" at the end, a backtracking matcher would try a huge number of ways to share the
  // letters among the eight stars.
  EXPECT_THAT(pm->Matches(std::string(100000, 'a')), IsOkAndHolds(false));
  // Called directly because building a matcher runs PathMatch only against ".".
  EXPECT_THAT(PathMatch("a*a*a*a*a*a*a*a*b", std::string(5000, 'a')), IsOkAndHolds(false));
}

TEST(PatternMatcherTest, Accessors) {
  auto pm = NewPatternMatcher({" a//b/ ", "", "!c", "d"});
  ASSERT_OK(pm);
  EXPECT_TRUE(pm->Exclusions());
  // Four texts but three patterns, as the blank one is skipped.
  ASSERT_EQ(pm->Patterns().size(), 3u);
  EXPECT_EQ(pm->Patterns()[0].String(), "a/b");
  EXPECT_EQ(pm->Patterns()[0].Dirs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(pm->Patterns()[0].Exclusion());
  EXPECT_EQ(pm->Patterns()[1].String(), "c");
  EXPECT_TRUE(pm->Patterns()[1].Exclusion());

  auto plain = NewPatternMatcher({"x"});
  ASSERT_OK(plain);
  EXPECT_FALSE(plain->Exclusions());
}

TEST(PatternMatcherTest, BadPatterns) {
  // Trimming and cleaning reduce all four to a lone "!".
  for (const char* p : {"!", " ! ", "!/", "!//"}) {
    SCOPED_TRACE(p);
    EXPECT_THAT(NewPatternMatcher({"ok", p}), ErrorMessage("illegal exclusion pattern: \"!\""));
  }
  for (const char* p : {"[", "a[b", "x\\", "![", "*[]"}) {
    // The "!" is stripped before the check, so "![" fails for its unclosed bracket.
    SCOPED_TRACE(p);
    EXPECT_THAT(NewPatternMatcher({p}), ErrorIs(ErrBadPattern));
  }
  // Accepted by the shell-style check, refused by the expression compiler:
  // the failure comes when a path reaches that pattern.
  for (const char* p : {"[z-a]", "a(b", "x{2,1}"}) {
    SCOPED_TRACE(p);
    // In turn: a reversed range, an unclosed group and a repeat whose minimum exceeds its maximum.
    auto pm = NewPatternMatcher({"first", p});
    ASSERT_OK(pm);
    // "first" does not match "any", but the loop would reach the second pattern even if it did.
    EXPECT_THAT(pm->Matches("any"), ErrorIs(ErrBadPattern));
  }
}

TEST(ReadSymlinkedDirectoryTest, Resolves) {
  auto tmp = base::TempDir::Make();
  ASSERT_OK(tmp);
  char real_tmp[PATH_MAX];
  // The temporary directory may itself lie behind a link; the expected paths must start from its
  // resolved form.
  ASSERT_NE(::realpath(tmp->path().c_str(), real_tmp), nullptr);
  std::string root = real_tmp;
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir", (root + "/link").c_str()), 0);
  // This link leads through another one: "link" goes to "dir", ".." back to the root, then to
  // "file".
  ASSERT_EQ(::symlink("link/../file", (root + "/filelink").c_str()), 0);
  ASSERT_OK(base::WriteFile(root + "/file", ""));

  EXPECT_THAT(ReadSymlinkedDirectory(root + "/link"), IsOkAndHolds(root + "/dir"));
  EXPECT_THAT(ReadSymlinkedDirectory(root + "/./dir/"), IsOkAndHolds(root + "/dir"));
  EXPECT_THAT(ReadSymlinkedDirectory(root + "/file"),
              ErrorMessage("canonical path points to a file '" + root + "/file'"));
  EXPECT_THAT(ReadSymlinkedDirectory(root + "/filelink"),
              ErrorMessage("canonical path points to a file '" + root + "/file'"));
  auto missing = ReadSymlinkedDirectory(root + "/missing");
  EXPECT_THAT(missing, ErrorMessage(StartsWith("failed to canonicalise path for " + root +
                                               "/missing: ")));
  // The added message must keep the original errno readable.
  EXPECT_THAT(missing, ErrnoIs(ENOENT));

  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root.c_str()), 0);
  // A relative path depends on the working directory, so the result is kept and the old directory
  // restored before it is checked.
  auto rel = ReadSymlinkedDirectory("link");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_THAT(rel, IsOkAndHolds(root + "/dir"));
}

}  // namespace
}  // namespace storage::pkg::fileutils
