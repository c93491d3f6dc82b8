/*
 * Pins down the path helpers with tables of inputs and expected strings. One table runs the same
 * input through CleanPath, PathDir and PathBase, which shows where they part ways: "/a/b/" has
 * directory "/a/b" because nothing follows its last slash, yet its base is "b" because PathBase
 * drops that slash first.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"}, {"a/./b", "a/b"},
      {"a/../b", "b"},     {"/../a", "/a"},     {"../a", "../a"},    {"a/..", "."},
      {"/a/b/../../..", "/"}, {"a/../../b", "../b"}, {"./", "."},
      {"a/", "a"},         {"a/b/../c", "a/c"},     {"a/../..", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(PathTest, CleanDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//", "/", "/", "/"},
      {"/a", "/a", "/", "a"},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"/a//b/./c/..", "/a/b", "/a/b/c", ".."},
      {"/../a", "/a", "/", "a"},
      {"a/../..", "..", ".", ".."},
      {"a", "a", ".", "a"},
      {"/x/.wh..opq", "/x/.wh..opq", "/x", ".wh..opq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.clean);
    EXPECT_EQ(PathDir(c.in), c.dir);
    EXPECT_EQ(PathBase(c.in), c.base);
  }
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath("/d", "x"), "/d/x");
  // The raw join is "/d//../x"; the empty element is skipped and ".." removes "d".
  EXPECT_EQ(JoinPath("/d/", "../x"), "/x");
  EXPECT_EQ(JoinPath("/d", ""), "/d");
  EXPECT_EQ(JoinPath("", "x/"), "x");
  // Stays empty, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(PathTest, IsPathElement) {
  // "..." and ".a" are ordinary names, as just the exact elements "." and ".." are refused.
  for (const char* good : {"a", "abc", "...", ".a", "a b"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsPathElement(good));
  }
  // The explicit length 3 keeps the NUL inside the view; measured as a C string it would be "a",
  // which is accepted.
  for (std::string_view bad : {std::string_view(""), std::string_view("."),
                               std::string_view(".."), std::string_view("a/b"),
                               std::string_view("/"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(IsPathElement(bad));
  }
}

}  // namespace
}  // namespace base
