#include "libtesk/images/filter.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libtesk/images/test_util.h"
#include "testing/matchers.h"

namespace libtesk::images {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::ErrorMessage;

// The less obvious rows turn on where the text is split. The pattern "host:5000" has no slash, so
// it reads as repository "host" with tag "5000" and fails on the tag of "host:5000/app:1". The
// pattern "5000/app" does end the repository "host:5000/app", but a colon precedes it there, not a
// slash.
TEST(MatchesReferenceTest, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"localhost/app:1", "", false},
      {"<none>", "", false},
      {"library/busybox:latest", "busybox", true},
      {"library/mybusybox:1", "busybox", false},
      {"team/app:1", "app", true},
      {"team/app:1", "team/app", true},
      {"team/app:1", "eam/app", false},
      {"app", "app", true},
      {"app", "app:1", false},
      {"app:1", "app:1", true},
      {"app:1", "app:2", false},
      {"localhost/webapp:1", "app", false},
      {"localhost/webapp:1", "app:1", false},
      {"<none>", ":latest", false},
      {"localhost/app:latest", ":latest", true},
      {"localhost/app:1", ":latest", false},
      // A registry port is not a tag.
      {"host:5000/app:1", "app", true},
      {"host:5000/app:1", "app:1", true},
      {"host:5000/app:1", "app:2", false},
      {"host:5000/app:1", "host", false},
      {"host:5000/app:1", "host:5000", false},
      {"host:5000/app:1", "5000/app", false},
      {"host:5000/app:1", "host:5000/app", true},
      {"host:5000/app:1", "host:5000/app:1", true},
      {"host:5000/app", "host:5000/app:5000", false},
      {"host:5000/app", "app", true},
  };
  for (const Case& c : cases) {
    // All rows fail at the same source line, so the trace is what tells which pair was wrong.
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
    EXPECT_EQ(MatchesReference(c.name, c.pattern), c.match);
  }
}

TEST(FindImageInSliceTest, IDsBeforeNamesAndOnlyUnambiguousPrefixes) {
  // The IDs have 4 + 60 = 64 characters, the length of a hexadecimal SHA-256. The first two share
  // "abc", which makes that prefix ambiguous, while "ffff" is both a prefix of the third ID and
  // the repository ending of a name of the second record.
  const std::string a = "abc1" + std::string(60, '0');
  const std::string b = "abc2" + std::string(60, '0');
  const std::string c = "ffff" + std::string(60, '0');
  std::vector<storage::Image> images = {
      {.ID = a, .Names = {"localhost/first:1"}},
      {.ID = b, .Names = {"localhost/abc:1", "localhost/ffff:1"}},
      {.ID = c, .Names = {}},
      // The same image again, as a read-only catalogue may list it.
      {.ID = c, .Names = {}},
  };
  struct Case {
    std::string value;
    std::string want;  // empty: none
  } cases[] = {
      {a, a},
      {"abc1", a},
      // Ambiguous as an ID prefix, so only names count.
      {"abc", b},
      // Records are tried in order: a name of an earlier one wins.
      {"ffff", b},
      // A prefix of one ID, listed twice.
      {"fff", c},
      {"first:1", a},
      {"", ""},
      {"zz", ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.value);
    auto got = findImageInSlice(images, cs.value);
    // An empty `want` stands for the lookup error, so the result must not be dereferenced in this
    // branch.
    if (cs.want.empty()) {
      EXPECT_THAT(got, ErrorMessage(std::string("could not find image")));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->ID, cs.want);
    }
  }
}

TEST(MatchesLabelTest, KeyAndValue) {
  // One value contains "=" itself, which shows that only the first "=" of a term splits it. The
  // other value is empty, which shows that a label with an empty value still counts as present.
  image::types::ImageInspectInfo info{.Labels = {{"maintainer", "x=y"}, {"empty", ""}}};
  EXPECT_TRUE(matchesLabel(info, "maintainer=x=y"));
  EXPECT_TRUE(matchesLabel(info, "maintainer"));
  EXPECT_FALSE(matchesLabel(info, "maintainer=x"));
  // A trailing "=" asks for an empty value, not for any value, so this fails although the bare key
  // above passes.
  EXPECT_FALSE(matchesLabel(info, "maintainer="));
  EXPECT_TRUE(matchesLabel(info, "empty="));
  EXPECT_TRUE(matchesLabel(info, "empty"));
  EXPECT_FALSE(matchesLabel(info, "other"));
  EXPECT_FALSE(matchesLabel(info, "Maintainer=x=y"));
}

class FilterTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    testutil::StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before `s_` is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    images_ = testutil::SeedListing(*s_);
  }

  // The names GetImagesMatchingFilter lists, in order, each checked to be
  // a record with that one name.
  std::vector<std::string> Listed(const FilterParams* filter, std::string_view name_argument) {
    auto rows = GetImagesMatchingFilter(store(), filter, name_argument);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    std::vector<std::string> names;
    // EXPECT_TRUE records a failure but carries on, and ASSERT_TRUE cannot be used in a function
    // that returns a value. This return keeps the loop from reading a failed result.
    if (!rows.ok()) return names;
    for (const storage::Image& row : *rows) {
      EXPECT_EQ(row.Names.size(), 1u);
      // The size expectation above does not stop the loop either, so an empty name list must not
      // be indexed.
      names.push_back(row.Names.empty() ? "" : row.Names[0]);
    }
    return names;
  }

  // The seeded records; the table cuts a 12-character ID prefix from one of them and uses the full
  // ID of another.
  testutil::ListingImages images_;
};

// Each row is parsed and, if that succeeds, listed without a name argument. In the row with both
// bounds, "app:2" resolves to the app image by name and the 12 characters to the unnamed image by
// ID prefix, which leaves webapp and the port image strictly between them. Nothing is listed
// before the app image, since no seeded image is older.
TEST_F(FilterTest, FilterTable) {
  const std::vector<std::string> named = {"localhost/app:1", "localhost/app:2",
                                          "localhost/webapp:1", "localhost:5000/app:1"};
  struct Case {
    std::string filter;
    std::string error;  // empty: parses
    std::vector<std::string> listed;
  } cases[] = {
      {"dangling=TRUE", "invalid filter: 'dangling=[TRUE]'", {}},
      {" dangling =True", "invalid filter: ' dangling =[True]'", {}},
      {" dangling =true", "", {"<none>"}},
      {"dangling=false", "", named},
      {"dangling=true,dangling=false", "", named},
      {"label=maintainer=x=y", "", {"localhost/app:1", "localhost/app:2"}},
      {"label=maintainer", "", {"localhost/app:1", "localhost/app:2"}},
      {"label=maintainer=x", "", {}},
      {"label=maintainer=x=y,dangling=true", "", {}},
      {"", "invalid filter: ''", {}},
      {"dangling", "invalid filter: 'dangling'", {}},
      {"colour=red", "invalid filter: 'colour'", {}},
      {"label=a,colour", "invalid filter: 'colour'", {}},
      {"before=zz", "no such id: zz", {}},
      {"since=zz", "no such id: zz``", {}},
      {"since=", "no such id: ``", {}},
      // Exclusive bounds: the named image itself is never listed.
      {"before=localhost/webapp:1", "", {"localhost/app:1", "localhost/app:2"}},
      {"since=webapp", "", {"localhost:5000/app:1", "<none>"}},
      {"since=app:2,before=" + images_.unnamed.ID.substr(0, 12), "",
       {"localhost/webapp:1", "localhost:5000/app:1"}},
      {"before=" + images_.app.ID, "", {}},
      {"reference=app", "", {"localhost/app:1", "localhost/app:2", "localhost:5000/app:1"}},
      {"reference=app:1", "", {"localhost/app:1", "localhost:5000/app:1"}},
      {"reference=localhost:5000/app:2", "", {}},
      {"reference=app,reference=webapp", "", {"localhost/webapp:1"}},
      {"dangling=false,reference=localhost:5000/app", "", {"localhost:5000/app:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto params = ParseFilter(store(), c.filter);
    if (!c.error.empty()) {
      EXPECT_THAT(params, ErrorMessage(c.error));
      // A row that expects an error has no parameters to list with, so it ends here.
      continue;
    }
    ASSERT_TRUE(params.ok()) << params.error().Message();
    EXPECT_THAT(Listed(&*params, ""), ElementsAreArray(c.listed));
  }
}

TEST_F(FilterTest, ParsedFields) {
  // The keys come in mixed order and "label" comes twice: the later "c" replaces "a=b", while
  // "before" is left out and must stay zero.
  auto p = ParseFilter(store(), "label=a=b,since=webapp,reference=x,dangling=false,label=c");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->dangling, "false");
  EXPECT_EQ(p->label, "c");
  EXPECT_TRUE(p->beforeImage.IsZero());
  // The parameters hold the creation time of the image that "webapp" names, not the text of the
  // term.
  EXPECT_EQ(p->sinceImage, base::Time::Date(2020, 1, 2, 12));
  EXPECT_EQ(p->referencePattern, "x");
  // The value is kept as written, blanks included.
  p = ParseFilter(store(), "label= a ");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->label, " a ");
}

TEST_F(FilterTest, FilterAndNameArgumentAreAlternatives) {
  EXPECT_THAT(Listed(nullptr, ""),
              ElementsAre("localhost/app:1", "localhost/app:2", "localhost/webapp:1",
                          "localhost:5000/app:1", "<none>"));
  EXPECT_THAT(Listed(nullptr, "app"),
              ElementsAre("localhost/app:1", "localhost/app:2", "localhost:5000/app:1"));
  EXPECT_THAT(Listed(nullptr, "nothing"), IsEmpty());
  FilterParams dangling{.dangling = "true"};
  EXPECT_THAT(Listed(&dangling, "webapp"), ElementsAre("localhost/webapp:1", "<none>"));
  // Rows are copies: the store keeps both names of the image.
  auto rows = GetImagesMatchingFilter(store(), nullptr, "app:2");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, images_.app.ID);
  EXPECT_EQ((*rows)[0].TopLayer, images_.app.TopLayer);
  auto stored = store()->Image(images_.app.ID);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Names.size(), 2u);
}

TEST_F(FilterTest, AnImageThatCannotBeInspectedPassesNoFilter) {
  // The configuration the model reads for Inspect becomes unreadable.
  auto keys = store()->ListImageBigData(images_.app.ID);
  ASSERT_TRUE(keys.ok());
  for (const std::string& key : *keys) {
    // A lone "{" is unfinished JSON, so parsing this data fails; entries under other keys stay as
    // they were.
    if (key.starts_with("sha256:")) ASSERT_OK(store()->SetImageBigData(images_.app.ID, key, "{"));
  }
  // Both names of the app image would satisfy this filter, so their absence below comes from the
  // failed inspection alone.
  FilterParams any{.dangling = "false"};
  EXPECT_THAT(Listed(&any, ""), ElementsAre("localhost/webapp:1", "localhost:5000/app:1"));
  // The name argument still takes it, name by name.
  EXPECT_THAT(Listed(&any, "localhost/app:2"),
              ElementsAre("localhost/app:2", "localhost/webapp:1", "localhost:5000/app:1"));
}

}  // namespace
}  // namespace libtesk::images
