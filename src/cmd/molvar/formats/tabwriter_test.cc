#include "cmd/molvar/formats/tabwriter.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace cmd::molvar::formats {
namespace {

std::string Align(std::string_view in, int minwidth = 0) {
  base::io::StringWriter out;
  TabWriter tw(out, minwidth, 8, 3, ' ');
  EXPECT_OK(tw.Write(in));
  EXPECT_OK(tw.Flush());
  return out.str();
}

TEST(TabWriterTest, AlignsColumnsOverContiguousLines) {
  struct Case {
    std::string in, want;
    int minwidth = 0;
  } cases[] = {
      {"ID\tNAME\tSIZE\nabc\tlonger-name\t1\nabcdefgh\tn\t22\n",
       "ID         NAME          SIZE\nabc        longer-name   1\nabcdefgh   n             22\n"},
      // An empty cell is width 0: its column is just the padding wide.
      {"a\t\tc\nbb\tx\tc\n", "a        c\nbb   x   c\n"},
      // A line without tabs ends every column; later lines start anew.
      {"a\tb\tc\nlonglonglong\n1\t2\t3\n", "a   b   c\nlonglonglong\n1   2   3\n"},
      {"a\tb\n\nlonger\tc\n", "a   b\n\nlonger   c\n"},
      // A line with fewer cells ends the inner column only.
      {"a\tbbbbbb\tc\nd\te\nf\tg\th\n", "a   bbbbbb   c\nd   e\nf   g   h\n"},
      // Widths count runes.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tx\nab\ty\n\xc3\xa9\xc3\xa9\tz\n",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e   x\nab    y\n\xc3\xa9\xc3\xa9    z\n"},
      // A trailing tab gives an empty trailing cell: the line ends in padding.
      {"a\tb\t\nccc\td\t\n", "a     b   \nccc   d   \n"},
      // A missing final line feed stays missing.
      {"a\tb\ncc\td", "a    b\ncc   d"},
      // The minimum width includes the padding.
      {"ID\tNAME\tSIZE\nabc\tlonger-name\t1\nabcdefgh\tn\t22\n",
       "ID                  NAME                SIZE\nabc                 longer-name         1\n"
       "abcdefgh            n                   22\n",
       20},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tx\n",
       "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e                 x\n", 20},
      // Text between 0xff bytes is one unit; the escape bytes take no width.
      {"\xff"
       "a\tb\xff\tc\nxxxxxx\td\n",
       "\xff"
       "a\tb\xff      c\nxxxxxx   d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Align(c.in, c.minwidth), c.want);
  }
}

TEST(TabWriterTest, WritesNothingBeforeFlushExceptAfterALineWithoutTab) {
  base::io::StringWriter out;
  TabWriter tw(out, 0, 0, 3, ' ');
  ASSERT_OK(tw.Write("a\tb\n"));
  EXPECT_EQ(out.str(), "");
  ASSERT_OK(tw.Write("plain\n"));
  EXPECT_EQ(out.str(), "a   b\nplain\n");
  ASSERT_OK(tw.Write("c\td\n"));
  EXPECT_EQ(out.str(), "a   b\nplain\n");
  ASSERT_OK(tw.Flush());
  EXPECT_EQ(out.str(), "a   b\nplain\nc   d\n");
}

TEST(TabWriterTest, CellsSplitAcrossWrites) {
  base::io::StringWriter out;
  TabWriter tw(out, 0, 0, 3, ' ');
  for (std::string_view piece : {"lo", "ng\tx", "\ns", "\ty\n"}) ASSERT_OK(tw.Write(piece));
  ASSERT_OK(tw.Flush());
  EXPECT_EQ(out.str(), "long   x\ns      y\n");
}

}  // namespace
}  // namespace cmd::molvar::formats
