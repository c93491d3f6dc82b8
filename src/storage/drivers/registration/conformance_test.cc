// The same cases over every graph driver the host supports. A driver joins
// by a row in kDrivers; drivers whose construction fails as not supported
// here are skipped with the reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "base/io.h"
#include "base/temp.h"
#include "storage/drivers/btrfs/testfs.h"
#include "storage/drivers/devmapper/testenv.h"
#include "storage/drivers/driver.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/drivers/fsdiff.h"
#include "storage/drivers/registration/register.h"
#include "testing/matchers.h"

namespace storage::drivers {
namespace {

using pkg::archive::Change;
using pkg::archive::ChangeType;
using ::storage::drivers::drivertest::Dir;
using ::storage::drivers::drivertest::Entry;
using ::storage::drivers::drivertest::File;
using ::storage::drivers::drivertest::Kind;
using ::storage::drivers::drivertest::Symlink;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Key;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing_support::ErrorIs;
using ::testing_support::IsOkAndHolds;

// A driver under test: its registered name, a hook that prepares the graph
// root (a dedicated file system, for example) and returns a reason to skip,
// or nothing, and an optional hook that undoes what set_up made beyond
// mounts (loop devices, say) after the mounts below the root are gone.
struct DriverUnderTest {
  std::string name;
  std::function<std::string(const std::string& root)> set_up;
  std::function<void(const std::string& root)> tear_down = nullptr;
  // Drivers with per-layer size limits take the "size" storage option.
  bool takes_size = false;
  // Whether Remove of a layer that is not there fails as not found.
  bool remove_missing_fails = false;
};

std::string NoSetUp(const std::string&) { return {}; }

const DriverUnderTest kDrivers[] = {
    {"vfs", NoSetUp},
    {"overlay", NoSetUp},
    {"aufs", NoSetUp},
    {"btrfs", btrfs::testfs::SetUpGraphRoot, nullptr, /*takes_size=*/true,
     /*remove_missing_fails=*/true},
    {"zfs", NoSetUp, nullptr, /*takes_size=*/true, /*remove_missing_fails=*/true},
    // On the stand-in for the kernel's device-mapper, which this kernel lacks.
    {"devicemapper", [](const std::string& root) { return devmapper::testenv::SetUpGraphRoot(root); },
     devmapper::testenv::TearDownGraphRoot, /*takes_size=*/true},
};

// Path and kind of every change, for comparisons that ignore order.
std::set<std::pair<std::string, ChangeType>> ChangeSet(const std::vector<Change>& changes) {
  std::set<std::pair<std::string, ChangeType>> out;
  for (const Change& c : changes) out.emplace(c.Path, c.Kind);
  return out;
}

// A ProtoDriver that forwards to a driver it does not own, so that the
// naive wrapper can be put around a driver that has its own diffs.
class Borrowed final : public ProtoDriver {
 public:
  explicit Borrowed(Driver& d) : d_(d) {}
  std::string String() const override { return d_.String(); }
  base::Result<> Create(const std::string& id, const std::string& parent, const std::string& label,
                        const StorageOptions& opts) override {
    return d_.Create(id, parent, label, opts);
  }
  base::Result<> CreateReadWrite(const std::string& id, const std::string& parent,
                                 const std::string& label, const StorageOptions& opts) override {
    return d_.CreateReadWrite(id, parent, label, opts);
  }
  base::Result<> Remove(const std::string& id) override { return d_.Remove(id); }
  base::Result<std::string> Get(const std::string& id, const std::string& label) override {
    return d_.Get(id, label);
  }
  base::Result<> Put(const std::string& id) override { return d_.Put(id); }
  bool Exists(const std::string& id) override { return d_.Exists(id); }
  StatusRows Status() override { return d_.Status(); }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string& id) override {
    return d_.Metadata(id);
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return d_.AdditionalImageStores(); }

 private:
  Driver& d_;
};

class DriverConformanceTest : public ::testing::TestWithParam<DriverUnderTest> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT();
    static const bool registered = (registration::RegisterBuiltinDrivers(), true);
    (void)registered;
    auto root = base::TempDir::Make();
    ASSERT_OK(root);
    root_ = std::move(*root);
    if (std::string reason = GetParam().set_up(root_.path()); !reason.empty()) {
      GTEST_SKIP() << reason;
    }
    auto driver = GetDriver(GetParam().name, root_.path(), {}, std::nullopt, std::nullopt);
    if (!driver.ok() && IsDriverNotSupported(driver.error())) {
      GTEST_SKIP() << GetParam().name << " is not supported here: " << driver.error().Message();
    }
    ASSERT_OK(driver);
    driver_ = std::move(*driver);
  }

  void TearDown() override {
    if (driver_) (void)driver_->Cleanup();
    if (root_.path().empty()) return;
    drivertest::UnmountUnder(root_.path());
    if (GetParam().tear_down) GetParam().tear_down(root_.path());
  }

  // Creates a layer on `parent` and applies a tar made of `entries`.
  void MakeLayer(const std::string& id, const std::string& parent,
                 const std::vector<Entry>& entries, int64_t* size = nullptr) {
    ASSERT_OK(driver_->Create(id, parent, "", {}));
    base::io::OwnedStringReader tar(drivertest::MakeTar(entries));
    auto applied = driver_->ApplyDiff(id, parent, tar);
    ASSERT_OK(applied);
    if (size != nullptr) *size = *applied;
  }

  // The layer's tree as its users see it, by path and content.
  std::map<std::string, std::pair<Kind, std::string>> View(const std::string& id) {
    std::map<std::string, std::pair<Kind, std::string>> out;
    auto path = driver_->Get(id, "");
    EXPECT_OK(path);
    if (!path.ok()) return out;
    auto tree = drivertest::ReadTree(*path);
    EXPECT_OK(tree);
    EXPECT_OK(driver_->Put(id));
    if (tree.ok()) {
      for (const auto& [p, e] : *tree) out[p] = {e.kind, e.content};
    }
    return out;
  }

  std::map<std::string, Entry> DiffEntries(Driver& d, const std::string& id,
                                           const std::string& parent) {
    auto stream = d.Diff(id, parent);
    EXPECT_OK(stream);
    if (!stream.ok()) return {};
    auto entries = drivertest::ReadTar(**stream);
    EXPECT_OK(entries);
    EXPECT_OK((*stream)->Close());
    return entries.ok() ? *entries : std::map<std::string, Entry>{};
  }

  // A base layer and a child that modifies, deletes, adds and makes a
  // directory opaque. Sizes count regular-file bytes only.
  void MakeBaseAndChild() {
    int64_t size = 0;
    MakeLayer("lower", "",
              {Dir("etc"), File("etc/hosts", "127.0.0.1"), File("etc/passwd", "root"), Dir("usr"),
               Dir("usr/bin"), File("usr/bin/tool", "v1", 0755), Dir("opt"), File("opt/a", "x")},
              &size);
    EXPECT_EQ(size, 9 + 4 + 2 + 1);
    MakeLayer("child", "lower",
              {Dir("etc"), File("etc/hosts", "changed"), File("etc/.wh.passwd", ""), Dir("opt"),
               File("opt/.wh..wh..opq", ""), File("opt/b", "y"), File("new", "hello")},
              &size);
    EXPECT_EQ(size, 7 + 1 + 5);
  }

  std::map<std::string, std::pair<Kind, std::string>> ChildView() const {
    return {{"etc", {Kind::kDir, ""}},
            {"etc/hosts", {Kind::kFile, "changed"}},
            {"usr", {Kind::kDir, ""}},
            {"usr/bin", {Kind::kDir, ""}},
            {"usr/bin/tool", {Kind::kFile, "v1"}},
            {"opt", {Kind::kDir, ""}},
            {"opt/b", {Kind::kFile, "y"}},
            {"new", {Kind::kFile, "hello"}}};
  }

  base::TempDir root_;
  std::unique_ptr<Driver> driver_;
};

TEST_P(DriverConformanceTest, CreateGetPutExistsRemove) {
  EXPECT_EQ(driver_->String(), GetParam().name);
  EXPECT_FALSE(driver_->Exists("lower"));
  ASSERT_OK(driver_->Create("lower", "", "", {}));
  EXPECT_TRUE(driver_->Exists("lower"));
  auto path = driver_->Get("lower", "");
  ASSERT_OK(path);
  EXPECT_THAT(drivertest::ReadTree(*path), IsOkAndHolds(testing::IsEmpty()));
  ASSERT_OK(drivertest::WriteTree(*path, {File("f", "data")}));
  ASSERT_OK(driver_->Put("lower"));

  ASSERT_OK(driver_->CreateReadWrite("rw", "lower", "", {}));
  EXPECT_TRUE(driver_->Exists("rw"));
  EXPECT_THAT(View("rw"),
              UnorderedElementsAre(testing::Pair("f", testing::Pair(Kind::kFile, "data"))));

  ASSERT_OK(driver_->Remove("rw"));
  EXPECT_FALSE(driver_->Exists("rw"));
  if (GetParam().remove_missing_fails) {
    EXPECT_THAT(driver_->Remove("rw"), testing_support::ErrorMessage(testing::HasSubstr("rw")));
  } else {
    EXPECT_OK(driver_->Remove("rw"));  // a missing layer is not an error
  }
  EXPECT_TRUE(driver_->Exists("lower"));
  if (GetParam().takes_size) {
    ASSERT_OK(driver_->Create("x", "", "", {{"size", "10G"}}));
    EXPECT_TRUE(driver_->Exists("x"));
    return;
  }
  EXPECT_THAT(driver_->Create("x", "", "", {{"size", "10G"}}),
              testing_support::ErrorMessage(testing::HasSubstr("--storage-opt is not supported")));
}

TEST_P(DriverConformanceTest, IDsThatAreNotOnePathElementAreRefused) {
  ASSERT_OK(driver_->Create("lower", "", "", {}));
  std::string home = root_.Join(GetParam().name);
  ASSERT_OK(drivertest::WriteTree(root_.path(), {File("keep", "k")}));
  for (const std::string id : {"..", ".", "", "a/b", "../escape", "/abs"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(driver_->Create(id, "", "", {}), ErrorIs(ErrInvalidLayerID));
    EXPECT_THAT(driver_->Create("ok", id.empty() ? "/" : id, "", {}), ErrorIs(ErrInvalidLayerID));
    EXPECT_THAT(driver_->Remove(id), ErrorIs(ErrInvalidLayerID));
    EXPECT_THAT(driver_->Get(id, ""), ErrorIs(ErrInvalidLayerID));
    EXPECT_FALSE(driver_->Exists(id));
  }
  EXPECT_TRUE(driver_->Exists("lower"));
  // Only the names at the top: the graph root may hold large sparse files.
  std::set<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) {
    top.insert(e.path().filename().string());
  }
  EXPECT_THAT(top, Contains("keep"));
  EXPECT_THAT(top, Contains(GetParam().name));
}

TEST_P(DriverConformanceTest, AppliedLayersStackUp) {
  MakeBaseAndChild();
  EXPECT_EQ(View("child"), ChildView());
  // The parent is untouched by its child.
  auto base = View("lower");
  EXPECT_THAT(base, Contains(Key("etc/passwd")));
  EXPECT_THAT(base, Contains(Key("opt/a")));
  EXPECT_THAT(base, Not(Contains(Key("new"))));
}

TEST_P(DriverConformanceTest, ChangesAndDiffSizeAgainstParent) {
  MakeBaseAndChild();
  auto changes = driver_->Changes("child", "lower");
  ASSERT_OK(changes);
  auto set = ChangeSet(*changes);
  EXPECT_THAT(set, IsSupersetOf({std::pair<std::string, ChangeType>{"/new", ChangeType::ChangeAdd},
                                 {"/etc/hosts", ChangeType::ChangeModify},
                                 {"/etc/passwd", ChangeType::ChangeDelete}}));
  for (const auto& [path, kind] : set) EXPECT_FALSE(path.starts_with("/usr")) << path;
  EXPECT_THAT(driver_->DiffSize("child", "lower"), IsOkAndHolds(7 + 1 + 5));

  // Without a parent every entry of the base layer is an addition.
  auto base_changes = driver_->Changes("lower", "");
  ASSERT_OK(base_changes);
  for (const Change& c : *base_changes) EXPECT_EQ(c.Kind, ChangeType::ChangeAdd) << c.Path;
  EXPECT_THAT(ChangeSet(*base_changes),
              Contains(std::pair<std::string, ChangeType>{"/usr/bin/tool", ChangeType::ChangeAdd}));
}

TEST_P(DriverConformanceTest, DiffCarriesOnlyChangesWithAufsWhiteouts) {
  MakeBaseAndChild();
  auto entries = DiffEntries(*driver_, "child", "lower");
  EXPECT_THAT(entries, Contains(Key("new")));
  EXPECT_THAT(entries, Contains(Key("etc/hosts")));
  EXPECT_THAT(entries, Contains(Key("etc/.wh.passwd")));
  EXPECT_THAT(entries, Contains(Key("opt/b")));
  EXPECT_THAT(entries, Not(Contains(Key("usr/bin/tool"))));
  for (const auto& [path, e] : entries) {
    EXPECT_NE(e.kind, Kind::kCharDev) << path << ": whiteouts travel in the aufs form";
  }
  EXPECT_EQ(entries["etc/hosts"].content, "changed");

  // The whole tree when there is no parent.
  auto whole = DiffEntries(*driver_, "lower", "");
  EXPECT_THAT(whole, IsSupersetOf({Key("etc/passwd"), Key("usr/bin/tool"), Key("opt/a")}));
  EXPECT_EQ(whole["usr/bin/tool"].mode, 0755u);
}

TEST_P(DriverConformanceTest, DiffRoundTripsAcrossAChain) {
  MakeBaseAndChild();
  MakeLayer("grandchild", "child",
            {File(".wh.new", ""), Symlink("bin", "usr/bin"), Dir("etc"), File("etc/motd", "hi")});
  auto grandchild_view = View("grandchild");
  EXPECT_THAT(grandchild_view, Not(Contains(Key("new"))));
  EXPECT_EQ(grandchild_view["bin"], std::make_pair(Kind::kSymlink, std::string("usr/bin")));
  EXPECT_EQ(grandchild_view["etc/hosts"], std::make_pair(Kind::kFile, std::string("changed")));

  // Replaying each layer's diff onto a copy of its parent gives the same
  // tree, whatever the parent's depth.
  for (const auto& [id, parent, copy] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"child", "lower", "child-copy"}, {"grandchild", "child", "grandchild-copy"}}) {
    SCOPED_TRACE(id);
    auto diff = driver_->Diff(id, parent);
    ASSERT_OK(diff);
    ASSERT_OK(driver_->Create(copy, parent, "", {}));
    ASSERT_OK(driver_->ApplyDiff(copy, parent, **diff));
    ASSERT_OK((*diff)->Close());
    EXPECT_EQ(View(copy), View(id));
  }
}

TEST_P(DriverConformanceTest, ReadWriteLayerLeavesReadOnlyLayersAlone) {
  MakeBaseAndChild();
  ASSERT_OK(driver_->CreateReadWrite("container", "child", "", {}));
  auto path = driver_->Get("container", "");
  ASSERT_OK(path);
  ASSERT_OK(drivertest::WriteTree(*path, {File("scratch", "written")}));
  ASSERT_OK(driver_->Put("container"));

  EXPECT_EQ(View("child"), ChildView());
  EXPECT_THAT(driver_->Changes("container", "child"),
              IsOkAndHolds(UnorderedElementsAre(Change{"/scratch", ChangeType::ChangeAdd})));
  EXPECT_THAT(driver_->DiffSize("container", "child"), IsOkAndHolds(7));
  auto entries = DiffEntries(*driver_, "container", "child");
  EXPECT_THAT(entries, UnorderedElementsAre(Key("scratch")));

  ASSERT_OK(driver_->Remove("container"));
  EXPECT_EQ(View("child"), ChildView());
}

TEST_P(DriverConformanceTest, NaiveDiffWrapperAgreesWithTheDriver) {
  MakeBaseAndChild();
  NaiveDiffDriver naive(std::make_unique<Borrowed>(*driver_), std::nullopt, std::nullopt);

  EXPECT_THAT(ChangeSet(*naive.Changes("child", "lower")),
              IsSupersetOf({std::pair<std::string, ChangeType>{"/new", ChangeType::ChangeAdd},
                            {"/etc/hosts", ChangeType::ChangeModify},
                            {"/etc/passwd", ChangeType::ChangeDelete},
                            {"/opt/a", ChangeType::ChangeDelete},
                            {"/opt/b", ChangeType::ChangeAdd}}));
  EXPECT_THAT(naive.DiffSize("child", "lower"), IsOkAndHolds(7 + 1 + 5));

  // The naive diff applied through the naive wrapper, and the driver's own
  // diff of that copy applied through the driver, both rebuild the child.
  {
    auto diff = naive.Diff("child", "lower");
    ASSERT_OK(diff);
    ASSERT_OK(driver_->Create("naive-copy", "lower", "", {}));
    ASSERT_OK(naive.ApplyDiff("naive-copy", "lower", **diff));
    ASSERT_OK((*diff)->Close());
  }
  EXPECT_EQ(View("naive-copy"), ChildView());
  {
    auto diff = driver_->Diff("naive-copy", "lower");
    ASSERT_OK(diff);
    ASSERT_OK(driver_->Create("own-copy", "lower", "", {}));
    ASSERT_OK(driver_->ApplyDiff("own-copy", "lower", **diff));
    ASSERT_OK((*diff)->Close());
  }
  EXPECT_EQ(View("own-copy"), ChildView());

  // A diff without parent is the whole merged tree; the layer stays in use
  // until the stream is closed.
  auto meta = driver_->Metadata("child");
  ASSERT_OK(meta);
  std::string merged = meta->contains("MergedDir") ? meta->at("MergedDir") : "";
  auto whole = naive.Diff("child", "");
  ASSERT_OK(whole);
  if (!merged.empty()) {
    EXPECT_TRUE(drivertest::IsMountPoint(merged));
  }
  auto entries = drivertest::ReadTar(**whole);
  ASSERT_OK(entries);
  ASSERT_OK((*whole)->Close());
  if (!merged.empty()) {
    EXPECT_FALSE(drivertest::IsMountPoint(merged));
  }
  std::set<std::string> names;
  for (const auto& [path, e] : *entries) names.insert(path);
  std::set<std::string> want;
  for (const auto& [path, e] : ChildView()) want.insert(path);
  EXPECT_EQ(names, want);
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverConformanceTest, ::testing::ValuesIn(kDrivers),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace storage::drivers
