/*
 * Exports hand-made change lists over small temporary trees and checks the resulting layer tar.
 * The fixture's Export runs the whole path: it starts the producer, drains and closes its stream,
 * then parses the bytes into headers with contents. Most tests look at names and header fields of
 * that result. The early-close test works on the raw stream instead, and the last test feeds the
 * export from a real tree comparison and has the system's tar list it as well.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/pkg/archive/changes.h"
#include "storage/pkg/archive/changes_test_util.h"
#include "storage/pkg/tar/tar.h"
#include "testing/matchers.h"

namespace storage::pkg::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace testing_util;

struct Entry {
  tar::Header header;
  std::string content;
};

// Reads the whole stream and closes it.
base::Result<std::string> ReadStream(std::unique_ptr<base::io::ReadCloser> stream) {
  // Reading to the end comes before Close, because closing first makes the producer's remaining
  // writes fail and would cut the archive short.
  std::string bytes = TRY(base::io::ReadAll(*stream));
  TRY(stream->Close());
  return bytes;
}

// Parses an archive into its entries in stream order. Next gives an empty value at the end of the
// archive, while a malformed archive returns its error through TRY.
base::Result<std::vector<Entry>> Entries(const std::string& bytes) {
  base::io::StringReader in(bytes);
  tar::Reader reader(in);
  std::vector<Entry> entries;
  for (;;) {
    auto h = TRY(reader.Next());
    if (!h) break;
    // The reader stands on the current entry's data, so the content has to be taken before the
    // next call of Next.
    std::string content = TRY(base::io::ReadAll(reader));
    entries.push_back({std::move(*h), std::move(content)});
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.header.name);
  return names;
}

class ExportChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Make({}, "export");
    ASSERT_OK(dir);
    tmp_ = std::move(*dir);
    root_ = tmp_.path();
  }

  // Without maps the owners are not translated. Errors from starting, reading or parsing the
  // export come back as one result for the caller to assert on.
  base::Result<std::vector<Entry>> Export(std::vector<Change> changes,
                                          idtools::IDMapList uids = std::nullopt,
                                          idtools::IDMapList gids = std::nullopt) {
    auto stream = TRY(ExportChanges(root_, std::move(changes), std::move(uids), std::move(gids)));
    std::string bytes = TRY(ReadStream(std::move(stream)));
    return Entries(bytes);
  }

  base::TempDir tmp_;
  std::string root_;
};

// Nothing is created under the root: a whiteout is made from the change's path alone, without
// examining the tree.
TEST_F(ExportChangesTest, DeletionIsOneEmptyWhiteout) {
  auto entries = ASSERT_OK_AND_GET(Export({{"/a/b", ChangeDelete}}));
  ASSERT_EQ(entries.size(), 1u);
  const tar::Header& h = entries[0].header;
  EXPECT_EQ(h.name, "a/.wh.b");
  EXPECT_EQ(h.size, 0);
  EXPECT_EQ(h.mode, 0);
  EXPECT_EQ(h.uid, 0);
  EXPECT_EQ(h.gid, 0);
  EXPECT_EQ(h.uname, "");
  EXPECT_EQ(h.gname, "");
  // The exporter writes kTypeRegA, but either regular-file flag is accepted from the reader.
  EXPECT_TRUE(h.typeflag == tar::kTypeRegA || h.typeflag == tar::kTypeReg) << int(h.typeflag);
  // The time is the time of the export.
  EXPECT_GT(h.mod_time.sec, 1700000000);
}

TEST_F(ExportChangesTest, EntriesInPathOrderWithWhiteoutsInAufsForm) {
  ASSERT_OK(MkdirAt(root_, "/d"));
  ASSERT_OK(WriteFileAt(root_, "/d/f", "contents of f"));
  ASSERT_OK(MkdirAt(root_, "/d/new"));
  ASSERT_OK(WriteFileAt(root_, "/d/new/inner", "inner"));
  ASSERT_OK(SymlinkAt(root_, "/link", "d/f"));
  ASSERT_OK(WriteFileAt(root_, "/top", ""));
  // Deliberately out of order, with children ahead of their parents, so that the expected order
  // can come only from the export's own sorting.
  std::vector<Change> changes = {
      {"/top", ChangeAdd},           {"/d/new/inner", ChangeAdd}, {"/gone", ChangeDelete},
      {"/d/.wh..opq", ChangeDelete}, {"/d", ChangeModify},        {"/link", ChangeAdd},
      {"/d/new", ChangeAdd},         {"/d/f", ChangeModify},      {"/d/old", ChangeDelete},
  };
  auto entries = ASSERT_OK_AND_GET(Export(changes));
  // The order follows the change paths: "/d/new/inner" sorts before "/d/old", so "d/.wh.old" comes
  // after "d/new/inner" even though its own name would sort ahead of "d/f".
  EXPECT_THAT(Names(entries), ElementsAre("d/", "d/.wh..wh..opq", "d/f", "d/new/", "d/new/inner",
                                          "d/.wh.old", ".wh.gone", "link", "top"));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.header.name);
    if (e.header.name == "d/f") {
      EXPECT_EQ(e.content, "contents of f");
      EXPECT_EQ(e.header.typeflag, tar::kTypeReg);
    }
    if (e.header.name == "link") {
      EXPECT_EQ(e.header.typeflag, tar::kTypeSymlink);
      EXPECT_EQ(e.header.linkname, "d/f");
    }
    if (e.header.name == "d/new/") {
      EXPECT_EQ(e.header.typeflag, tar::kTypeDir);
    }
  }
}

TEST_F(ExportChangesTest, FilesThatCannotBeReadAreLeftOut) {
  ASSERT_OK(WriteFileAt(root_, "/a", "a"));
  ASSERT_OK(WriteFileAt(root_, "/c", "c"));
  // The two missing paths sort between "/a" and "/c", so finding "c" in the archive shows that the
  // export went on after both failures.
  auto entries = ASSERT_OK_AND_GET(Export({{"/a", ChangeAdd},
                                           {"/b-vanished", ChangeAdd},
                                           {"/b-vanished-too", ChangeModify},
                                           {"/c", ChangeModify}}));
  EXPECT_THAT(Names(entries), ElementsAre("a", "c"));
  // An empty list is an empty archive that ends normally.
  auto none = ASSERT_OK_AND_GET(Export({}));
  EXPECT_THAT(none, ::testing::IsEmpty());
}

TEST_F(ExportChangesTest, HardLinksInOneExport) {
  ASSERT_OK(WriteFileAt(root_, "/x", "shared"));
  ASSERT_OK(LinkAt(root_, "/x", "/y"));
  // "/y" is listed first, but sorting puts "/x" ahead. The first name met carries the content, and
  // the second becomes a link to it.
  auto entries = ASSERT_OK_AND_GET(Export({{"/y", ChangeAdd}, {"/x", ChangeAdd}}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].header.name, "x");
  EXPECT_EQ(entries[0].content, "shared");
  EXPECT_EQ(entries[1].header.name, "y");
  EXPECT_EQ(entries[1].header.typeflag, tar::kTypeLink);
  EXPECT_EQ(entries[1].header.linkname, "x");
}

// Needs root because the files are given to foreign owners.
TEST_F(ExportChangesTest, OwnersMappedBackToContainerIDs) {
  SKIP_UNLESS_ROOT();
  ASSERT_OK(WriteFileAt(root_, "/mapped", "m"));
  ASSERT_OK(WriteFileAt(root_, "/unmapped", "u"));
  ASSERT_OK(Check(::lchown((root_ + "/mapped").c_str(), 100005, 100007), "lchown"));
  ASSERT_OK(Check(::lchown((root_ + "/unmapped").c_str(), 5, 5), "lchown"));
  // Host IDs 100000 to 165535 stand for container IDs 0 to 65535. Host owner 100005 therefore
  // becomes 5 and group 100007 becomes 7, while host ID 5 lies outside the range.
  idtools::IDMapList map = std::vector<idtools::IDMap>{
      {.ContainerID = 0, .HostID = 100000, .Size = 65536}};
  auto entries = ASSERT_OK_AND_GET(
      Export({{"/mapped", ChangeAdd}, {"/unmapped", ChangeAdd}, {"/del", ChangeDelete}}, map,
             map));
  // The file whose owner has no container ID is left out; whiteouts are
  // owned by 0 whatever the maps say.
  ASSERT_THAT(Names(entries), ElementsAre(".wh.del", "mapped"));
  EXPECT_EQ(entries[1].header.uid, 5);
  EXPECT_EQ(entries[1].header.gid, 7);
  EXPECT_EQ(entries[0].header.uid, 0);
}

TEST_F(ExportChangesTest, ClosingEarlyStopsTheProducer) {
  // More than the pipe and the tar writer could take without a reader.
  ASSERT_OK(WriteFileAt(root_, "/big", std::string(4 << 20, 'b')));
  std::vector<Change> changes;
  // The list names the same 4 MiB file 50 times, about 200 MiB of content, so the producer is
  // still blocked on a write when the stream is closed.
  for (int i = 0; i < 50; ++i) changes.push_back({"/big", ChangeModify});
  auto stream = ASSERT_OK_AND_GET(ExportChanges(root_, changes, std::nullopt, std::nullopt));
  std::string head(1024, '\0');
  // Reading a little first makes sure the producer has begun writing before the close.
  ASSERT_THAT(base::io::ReadFull(*stream, head), testing_support::IsOkAndHolds(head.size()));
  // Returns once the producer has given up on its remaining writes.
  EXPECT_OK(stream->Close());
  // Dropping a stream that was never read stops its producer too.
  auto unread = ASSERT_OK_AND_GET(ExportChanges(root_, changes, std::nullopt, std::nullopt));
  // The destructor calls Close, which closes the read end and then joins. Were the order reversed,
  // this line would hang on a producer waiting for a reader.
  unread.reset();
}

// Follows a change list from ChangesDirs through the export to the final archive names, starting
// from two identical trees of which one is then edited.
TEST_F(ExportChangesTest, TreeComparisonRoundTrip) {
  std::string old_root = tmp_.Join("old"), new_root = tmp_.Join("new");
  for (const auto& r : {old_root, new_root}) {
    ASSERT_OK(MkdirAt(r, ""));
    ASSERT_OK(MkdirAt(r, "/etc"));
    ASSERT_OK(WriteFileAt(r, "/etc/hosts", "127.0.0.1 localhost\n"));
    ASSERT_OK(WriteFileAt(r, "/etc/passwd", "root:x:0:0::/root:/bin/sh\n"));
    ASSERT_OK(MkdirAt(r, "/var"));
    ASSERT_OK(MkdirAt(r, "/var/cache"));
    ASSERT_OK(WriteFileAt(r, "/var/cache/c", "cache"));
    // Creating an entry renews its directory's time, so the times are set after both trees are
    // complete. From then on only the edits below make them differ.
    for (const char* p : {"/etc/hosts", "/etc/passwd", "/etc", "/var/cache/c", "/var/cache",
                          "/var"}) {
      ASSERT_OK(SetMtimeAt(r, p, 1500000000));
    }
  }
  // The new text is 28 bytes against 20, so the file differs in size as well as in time.
  ASSERT_OK(WriteFileAt(new_root, "/etc/hosts", "127.0.0.1 localhost changed\n"));
  ASSERT_OK(Check(::unlink((new_root + "/etc/passwd").c_str()), "unlink"));
  ASSERT_OK(base::RemoveAll(new_root + "/var/cache"));
  ASSERT_OK(MkdirAt(new_root, "/opt"));
  ASSERT_OK(WriteFileAt(new_root, "/opt/tool", "#!/bin/sh\n", 0755));

  auto changes = ASSERT_OK_AND_GET(ChangesDirs(new_root, old_root));
  // "/etc" and "/var" appear because removing an entry changed them. The removed "/var/cache"
  // stands for its contents too, so "/var/cache/c" has no record of its own.
  ASSERT_THAT(Strings(changes),
              UnorderedElementsAreArray({"C /etc", "C /etc/hosts", "D /etc/passwd", "A /opt",
                                         "A /opt/tool", "C /var", "D /var/cache"}));
  auto stream = ASSERT_OK_AND_GET(ExportChanges(new_root, changes, std::nullopt, std::nullopt));
  std::string bytes = ASSERT_OK_AND_GET(ReadStream(std::move(stream)));

  // Whiteouts stand where the deleted path sorts: "/etc/passwd" follows "/etc/hosts", so
  // "etc/.wh.passwd" follows "etc/hosts".
  std::vector<std::string> want = {"etc/",     "etc/hosts", "etc/.wh.passwd", "opt/",
                                   "opt/tool", "var/",      "var/.wh.cache"};
  auto entries = ASSERT_OK_AND_GET(Entries(bytes));
  EXPECT_EQ(Names(entries), want);

  // GNU tar reads the same entries.
  auto listed = base::Run({.path = "/usr/bin/tar", .args = {"tar", "-tf", "-"}}, bytes);
  ASSERT_OK(listed);
  std::vector<std::string> lines;
  for (size_t i = 0; i < listed->out.size();) {
    size_t nl = listed->out.find('\n', i);
    // A last line without a newline runs to the end of the output; i then passes the size and the
    // loop ends.
    if (nl == std::string::npos) nl = listed->out.size();
    lines.push_back(listed->out.substr(i, nl - i));
    i = nl + 1;
  }
  EXPECT_EQ(lines, want);
  // Matches both "Error" and "error".
  EXPECT_THAT(listed->err, Not(HasSubstr("rror")));
}

}  // namespace
}  // namespace storage::pkg::archive
