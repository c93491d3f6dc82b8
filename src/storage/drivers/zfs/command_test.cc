/*
 * Checks the parsers on literal text and the operations against fake zfs and zpool programs, so no
 * pool is needed. The fakes log each command line, and the test compares the whole log in order,
 * which covers the arguments as well as the extra read-back runs. A reply set for one exact line
 * then produces the failure case.
 */
#include "storage/drivers/zfs/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/drivers/zfs/fake_commands.h"
#include "testing/matchers.h"

namespace storage::drivers::zfs {
namespace {

using ::testing::ElementsAre;
using ::testing_support::ErrorMessage;

TEST(ParseDatasetsTest, GroupsPropertiesByDatasetInListingOrder) {
  // The third part continues tank/a/b with a property the parser ignores, so it must not add a
  // third dataset. The large quota is beyond the signed 32-bit maximum of 2147483647 and would not
  // survive a parse through int.
  std::string out = zfstest::FakeCommands::DatasetLines("tank/a", 10, 20, 0, "lz4") +
                    zfstest::FakeCommands::DatasetLines("tank/a/b", 1, 2, 3221225472, "off") +
                    "tank/a/b\tmountpoint\tlegacy\tlocal\n";
  auto datasets = internal::ParseDatasets(out);
  ASSERT_OK(datasets);
  ASSERT_EQ(datasets->size(), 2u);
  EXPECT_EQ((*datasets)[0].Name, "tank/a");
  EXPECT_EQ((*datasets)[0].Used, 10u);
  EXPECT_EQ((*datasets)[0].Avail, 20u);
  EXPECT_EQ((*datasets)[0].Quota, 0u);
  EXPECT_EQ((*datasets)[0].Compression, "lz4");
  EXPECT_EQ((*datasets)[1].Name, "tank/a/b");
  EXPECT_EQ((*datasets)[1].Quota, 3221225472u);

  // A snapshot lists "-" where a file system has numbers.
  auto snap = internal::ParseDatasets("tank/a@1\tavailable\t-\t-\ntank/a@1\tused\t0\t-\n");
  ASSERT_OK(snap);
  ASSERT_EQ(snap->size(), 1u);
  // ParseUint turns "-" into 0 rather than failing the whole listing.
  EXPECT_EQ((*snap)[0].Avail, 0u);

  // Without a tab the line splits into one field, short of the three a property line needs.
  EXPECT_THAT(internal::ParseDatasets("no tabs here\n"),
              ErrorMessage("unexpected zfs output line \"no tabs here\""));
}

TEST(ParseZpoolTest, ReadsNameAndHealthBelowTheHeader) {
  auto pool = internal::ParseZpool(
      "NAME  PROPERTY  VALUE   SOURCE\ntank  size      1000    -\ntank  health    DEGRADED  -\n");
  ASSERT_OK(pool);
  EXPECT_EQ(pool->Name, "tank");
  EXPECT_EQ(pool->Health, "DEGRADED");
  EXPECT_THAT(internal::ParseZpool("NAME  PROPERTY  VALUE  SOURCE\n"),
              ErrorMessage(::testing::HasSubstr("no pool")));
}

TEST(ZfsCommandOnStandInTest, CommandLinesAndFailures) {
  // The destructor restores PATH, so this object has to live until the last command has run.
  auto fake = zfstest::FakeCommands::Install();
  ASSERT_OK(fake);
  ASSERT_OK(Destroy("tank/a", {.recursive = true}));
  ASSERT_OK(Destroy("tank/a@5", {.deferred = true}));
  ASSERT_OK(
      Destroy("tank/b", {.recursive = true, .recursive_with_clones = true, .deferred = true}));
  ASSERT_OK(SetProperty("tank/a", "quota", "10G"));
  auto made = CreateFilesystem("tank/c", {{"mountpoint", "legacy"}});
  ASSERT_OK(made);
  // The fake answers "zfs get" with its last argument as the dataset name, so the read-back
  // carries the name asked for.
  EXPECT_EQ(made->Name, "tank/c");
  EXPECT_OK(Snapshot("tank/c", "42"));
  EXPECT_OK(Clone("tank/c@42", "tank/d", {{"mountpoint", "legacy"}}));
  EXPECT_OK(GetZpool("tank"));
  EXPECT_OK(Filesystems("tank"));
  // Nine calls give twelve lines, because create, snapshot and clone are each followed by a "zfs
  // get".
  EXPECT_THAT(
      fake->Log(),
      ElementsAre("zfs destroy -r tank/a", "zfs destroy -d tank/a@5", "zfs destroy -r -R -d tank/b",
                  "zfs set quota=10G tank/a", "zfs create -o mountpoint=legacy tank/c",
                  "zfs get -Hp all tank/c", "zfs snapshot tank/c@42", "zfs get -Hp all tank/c@42",
                  "zfs clone -p -o mountpoint=legacy tank/c@42 tank/d", "zfs get -Hp all tank/d",
                  "zpool get all -p tank", "zfs get -rHp -t filesystem all tank"));

  ASSERT_OK(fake->Reply("zfs destroy -r tank/busy", "", "cannot destroy 'tank/busy': busy\n", 1));
  auto failed = Destroy("tank/busy", {.recursive = true});
  EXPECT_THAT(failed, ErrorMessage("exit status 1: \"zfs destroy -r tank/busy\" => cannot destroy "
                                   "'tank/busy': busy\n"));
  ASSERT_FALSE(failed.ok());
  const auto* detail = failed.error().As<CommandError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Debug, "zfs destroy -r tank/busy");
  // The trailing newline is kept; DatasetAlreadyExists in the driver matches a text that ends in
  // one.
  EXPECT_EQ(detail->Stderr, "cannot destroy 'tank/busy': busy\n");
}

}  // namespace
}  // namespace storage::drivers::zfs
