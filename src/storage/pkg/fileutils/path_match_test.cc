/*
 * Runs PathMatch over two tables: well-formed patterns with the answer each must give, and
 * malformed ones that must fail with ErrBadPattern whatever the name is. "No match" and "bad
 * pattern" are separate outcomes, so the first table looks for a value inside the result and the
 * second for the error itself.
 */
#include "storage/pkg/fileutils/path_match.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::fileutils {
namespace {

using ::testing_support::ErrorIs;
using ::testing_support::IsOkAndHolds;

TEST(PathMatchTest, Table) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // In "a*b?c*x" the chunk "b?c" first fits at the "bxc" near the end of "abxbbxdbxebxczzx", which
  // leaves "zzx" for "*x". With a final "y" no position of the last star can use up the name.
  const std::vector<Case> cases = {
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"*", "abc", true},
      {"*", "", true},
      {"*", "a/b", false},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a[a-☺]b", "a☻b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[x\\-]", "-", true},
      {"*x", "xxx", true},
      {".", ".", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.name);
    EXPECT_THAT(PathMatch(c.pattern, c.name), IsOkAndHolds(c.want));
  }
}

TEST(PathMatchTest, MalformedPatternsFailEvenAfterMismatch) {
  const std::vector<std::string> bad = {
      "[", "[^", "[]a]", "[-]", "[x-]", "[a-b-c]x[", "a[", "\\", "x\\", "[\\", "[a-",
      "*[", "a*[", "*x\\", "[\xff]",
  };
  for (const std::string& p : bad) {
    SCOPED_TRACE(p);
    // "." mismatches the first character of most of these.
    EXPECT_THAT(PathMatch(p, "."), ErrorIs(ErrBadPattern));
    // Against "abc" the pattern "a[" matches its first character before it meets the open class.
    EXPECT_THAT(PathMatch(p, "abc"), ErrorIs(ErrBadPattern));
  }
}

}  // namespace
}  // namespace storage::pkg::fileutils
