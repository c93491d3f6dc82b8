/*
 * Runs both option parsers over tables of accepted and rejected text, comparing results and full
 * error messages.
 */
#include "storage/pkg/parsers/parsers.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::parsers {
namespace {

using ::testing::Pair;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOkAndHolds;

TEST(ParseKeyValueOptTest, Table) {
  struct Case {
    std::string option, key, value;
  };
  // "a=b=c" shows that only the first equals sign splits. "=x", "k=" and "=" show that an empty
  // key or value is accepted, not an error.
  const std::vector<Case> cases = {
      {"size=10G", "size", "10G"},
      {"  size  =  10G  ", "size", "10G"},
      {"\tkey\t=\tv\n", "key", "v"},
      {"a=b=c", "a", "b=c"},
      {"=x", "", "x"},
      {"k=", "k", ""},
      {"=", "", ""},
      {"overlay.mountopt=nodev,metacopy=on", "overlay.mountopt", "nodev,metacopy=on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_THAT(ParseKeyValueOpt(c.option), IsOkAndHolds(Pair(c.key, c.value)));
  }
  // The blank-only text comes back untrimmed in the message, as the search for the equals sign
  // happens before any trimming.
  for (const char* bad : {"abc", "", "  "}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(ParseKeyValueOpt(bad),
                ErrorMessage(std::string("Unable to parse key/value option: ") + bad));
  }
}

TEST(ParseBoolTest, TheSixSpellingsOfEachAndNothingElse) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_THAT(ParseBool(t), IsOkAndHolds(true)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_THAT(ParseBool(f), IsOkAndHolds(false)) << f;
  }
  // "tRue" shows that mixed case is not folded, and " true" that blanks are not trimmed, unlike in
  // the key and value parser.
  for (const char* bad : {"", "yes", "tRue", " true", "2"}) {
    EXPECT_THAT(ParseBool(bad), ErrorMessage(fmt::format("invalid boolean value \"{}\"", bad)))
        << bad;
  }
}

}  // namespace
}  // namespace storage::pkg::parsers
