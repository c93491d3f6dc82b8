/*
 * Runs NaiveDiffDriver over a fake driver whose layers are plain directories, and checks both the
 * results and the mount bookkeeping. The fake raises a per-layer count in Get and lowers it in
 * Put, in a map owned by the fixture, so a test can look at the counts while a stream is open and
 * expect zeros once an operation has ended. The failure cases use layer ids that were never
 * created, which makes Get fail with ENOENT at different points of an operation.
 */
#include "storage/drivers/fsdiff.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "testing/matchers.h"

namespace storage::drivers {
namespace {

using pkg::archive::Change;
using pkg::archive::ChangeType;
using ::storage::drivers::drivertest::Dir;
using ::storage::drivers::drivertest::File;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::UnorderedElementsAre;
using ::testing_support::ErrnoIs;
using ::testing_support::IsOkAndHolds;

// Layers are plain directories below a temporary home; every Get and Put is
// counted per layer so that the wrapper's pairing can be checked.
class CountingDriver final : public ProtoDriver {
 public:
  // The counts are held by reference because the driver itself is moved into the wrapper; the test
  // keeps reading them through its own map.
  CountingDriver(std::string home, std::map<std::string, int>& users)
      : home_(std::move(home)), users_(users) {}
  std::string String() const override { return "counting"; }
  base::Result<> Create(const std::string& id, const std::string&, const std::string&,
                        const StorageOptions&) override {
    if (::mkdir((home_ + "/" + id).c_str(), 0755) != 0) return base::Error::FromErrno("mkdir");
    return base::Ok();
  }
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& label, const StorageOptions& o) override {
    return Create(id, parent, label, o);
  }
  base::Result<> Remove(const std::string&) override { return base::Ok(); }
  base::Result<std::string> Get(const std::string& id, const std::string&) override {
    std::string dir = home_ + "/" + id;
    struct stat st;
    // A missing layer fails before it is counted, which matches the wrapper's rule that only a
    // successful Get is followed by a Put.
    if (::stat(dir.c_str(), &st) != 0) return base::Error::FromErrno("stat " + dir);
    ++users_[id];
    return dir;
  }
  base::Result<> Put(const std::string& id) override {
    // There is no floor at zero: one Put too many leaves -1, which ExpectNoUsers reports just as
    // it does a missing Put.
    --users_[id];
    return base::Ok();
  }
  bool Exists(const std::string& id) override {
    struct stat st;
    return ::stat((home_ + "/" + id).c_str(), &st) == 0;
  }
  StatusRows Status() override { return {{"k", "v"}}; }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {"/store"}; }

 private:
  std::string home_;
  std::map<std::string, int>& users_;
};

// Sets up a parent holding d/same and gone, and a layer holding d/same and d/new, so that one
// comparison yields an unchanged file, an added one and a deleted one. Create makes only an empty
// directory, so the layer's tree is written out in full.
class NaiveDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = base::TempDir::Make();
    ASSERT_OK(home);
    home_ = std::move(*home);
    driver_ = std::make_unique<NaiveDiffDriver>(
        std::make_unique<CountingDriver>(home_.path(), users_), std::nullopt, std::nullopt);
    ASSERT_OK(driver_->Create("parent", "", "", {}));
    ASSERT_OK(drivertest::WriteTree(home_.Join("parent"),
                                    {Dir("d"), File("d/same", "s"), File("gone", "g")}));
    ASSERT_OK(driver_->Create("layer", "parent", "", {}));
    ASSERT_OK(drivertest::WriteTree(home_.Join("layer"),
                                    {Dir("d"), File("d/same", "s"), File("d/new", "12345")}));
    // Identical content and times: not a change.
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, home_.Join("parent/d/same").c_str(), times, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, home_.Join("layer/d/same").c_str(), times, 0), 0);
  }

  // Covers each id that was ever counted and names the unbalanced one on failure.
  void ExpectNoUsers() {
    for (const auto& [id, n] : users_) EXPECT_EQ(n, 0) << id;
  }

  // Members are destroyed in reverse order, so the driver goes first, while the map it refers to
  // and the directory it uses still exist.
  base::TempDir home_;
  std::map<std::string, int> users_;
  std::unique_ptr<NaiveDiffDriver> driver_;
};

TEST_F(NaiveDiffTest, ForwardsTheProtoDriver) {
  EXPECT_EQ(driver_->String(), "counting");
  EXPECT_THAT(driver_->Status(), ElementsAre(std::pair<std::string, std::string>("k", "v")));
  EXPECT_THAT(driver_->AdditionalImageStores(), ElementsAre("/store"));
  EXPECT_TRUE(driver_->Exists("layer"));
  EXPECT_EQ(driver_->Wrapped().String(), "counting");
}

TEST_F(NaiveDiffTest, ChangesAndDiffSizeReleaseEveryLayer) {
  // The unchanged d/same must not appear, while its directory d is reported as modified alongside
  // the new file in it.
  EXPECT_THAT(driver_->Changes("layer", "parent"),
              IsOkAndHolds(UnorderedElementsAre(Change{"/d", ChangeType::ChangeModify},
                                                Change{"/d/new", ChangeType::ChangeAdd},
                                                Change{"/gone", ChangeType::ChangeDelete})));
  // Only d/new counts, with its 5 bytes; the deleted file adds nothing.
  EXPECT_THAT(driver_->DiffSize("layer", "parent"), IsOkAndHolds(5));
  // Without a parent the whole layer counts: 1 byte in d/same and 5 in d/new make 6.
  EXPECT_THAT(driver_->DiffSize("layer", ""), IsOkAndHolds(6));
  ExpectNoUsers();

  // Here the layer is already mounted when the parent's Get fails, so the guard must release it;
  // in the next call the first Get fails and nothing is mounted. DiffSize fails inside Changes,
  // before its own Get.
  EXPECT_THAT(driver_->Changes("layer", "missing"), ErrnoIs(ENOENT));
  EXPECT_THAT(driver_->Changes("missing", "parent"), ErrnoIs(ENOENT));
  EXPECT_THAT(driver_->DiffSize("layer", "missing"), ErrnoIs(ENOENT));
  ExpectNoUsers();
}

TEST_F(NaiveDiffTest, DiffKeepsTheLayerUntilTheStreamCloses) {
  auto whole = driver_->Diff("layer", "");
  ASSERT_OK(whole);
  // Diff has returned, yet its Get is still outstanding: the stream now owes the Put.
  EXPECT_EQ(users_["layer"], 1);
  auto entries = drivertest::ReadTar(**whole);
  ASSERT_OK(entries);
  EXPECT_THAT(*entries, UnorderedElementsAre(Key("d"), Key("d/same"), Key("d/new")));
  ASSERT_OK((*whole)->Close());
  ASSERT_OK((*whole)->Close());  // a second close releases nothing more
  ExpectNoUsers();

  auto changes = driver_->Diff("layer", "parent");
  ASSERT_OK(changes);
  EXPECT_EQ(users_["layer"], 1);
  EXPECT_EQ(users_["parent"], 0) << "the parent is released before the stream is returned";
  auto diff = drivertest::ReadTar(**changes);
  ASSERT_OK(diff);
  // The deletion shows up as the whiteout .wh.gone, and the unchanged d/same is left out.
  EXPECT_THAT(*diff, UnorderedElementsAre(Key("d"), Key("d/new"), Key(".wh.gone")));
  changes->reset();  // dropped without Close: still released
  ExpectNoUsers();

  // No stream is returned on these paths, so the layer mounted before the parent failed has to be
  // released by Diff's own guard.
  EXPECT_THAT(driver_->Diff("layer", "missing"), ErrnoIs(ENOENT));
  EXPECT_THAT(driver_->Diff("missing", ""), ErrnoIs(ENOENT));
  ExpectNoUsers();
}

TEST_F(NaiveDiffTest, ApplyDiffUsesTheLayerApplyChild) {
  SKIP_UNLESS_ROOT();
  ASSERT_OK(driver_->Create("applied", "parent", "", {}));
  // Gives the whiteout in the tar below a file to remove.
  ASSERT_OK(drivertest::WriteTree(home_.Join("applied"), {File("old", "o")}));
  base::io::OwnedStringReader tar(
      drivertest::MakeTar({File(".wh.old", ""), Dir("x"), File("x/y", "abc")}));
  // The size is that of the file content applied: the whiteout is empty and x/y holds 3 bytes.
  EXPECT_THAT(driver_->ApplyDiff("applied", "parent", tar), IsOkAndHolds(3));
  ExpectNoUsers();
  auto tree = drivertest::ReadTree(home_.Join("applied"));
  ASSERT_OK(tree);
  // The whiteout took old away and left no .wh.old entry behind.
  EXPECT_THAT(*tree, UnorderedElementsAre(Key("x"), Key("x/y")));

  base::io::OwnedStringReader bad("not a tar at all, and not 512 bytes long either");
  // The text is shorter than one 512-byte tar block, so the apply fails; the layer must be
  // released on this path too.
  EXPECT_THAT(driver_->ApplyDiff("applied", "parent", bad),
              testing_support::ErrorMessage(testing::StartsWith("ApplyLayer ")));
  ExpectNoUsers();
}

}  // namespace
}  // namespace storage::drivers
