/*
 * Checks the path helpers against fixed inputs; where a loop runs through them, SCOPED_TRACE makes
 * a failure name its input.
 */
#include "storage/internal/path.h"

#include <gtest/gtest.h>

namespace storage::internal {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"},     {"/../a", "/a"},     {"../a", "../a"},    {"a/..", "."},
      {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"./", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath("/d", "x"), "/d/x");
  // The ".." crosses from name into dir: "/d//../x" loses "d" and leaves "/x".
  EXPECT_EQ(JoinPath("/d/", "../x"), "/x");
  EXPECT_EQ(JoinPath("/d", ""), "/d");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  // Two empty inputs stay empty, where CleanPath("") would give ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(PathTest, IsPathElement) {
  for (const char* good : {"a", "abc", "...", ".a", "a b"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsPathElement(good));
  }
  // Views rather than C strings, since the length 3 keeps the NUL inside "a\0b".
  for (std::string_view bad : {std::string_view(""), std::string_view("."),
                               std::string_view(".."), std::string_view("a/b"),
                               std::string_view("/"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(IsPathElement(bad));
  }
}

}  // namespace
}  // namespace storage::internal
