/*
 * Checks driver registration, driver selection, layer ID validation and the not-supported
 * classification without a real storage driver. RegistryFixture registers fake constructors that
 * log their name and then answer as their Outcome says, with a NamedDriver on success. The
 * selection tests lay out real directories in a temporary root, call Registry::New on it, and look
 * at the chosen driver and its home, or at the error. A new fixture for each registry test or
 * table row keeps registrations and logs apart.
 */
#include "storage/drivers/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/quote.h"
#include "base/temp.h"
#include "testing/matchers.h"

namespace storage::drivers {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing_support::ErrorIs;
using ::testing_support::ErrorMessage;

// A driver that only remembers its name and home.
class NamedDriver final : public Driver {
 public:
  NamedDriver(std::string name, std::string home)
      : name_(std::move(name)), home_(std::move(home)) {}
  std::string String() const override { return name_; }
  const std::string& home() const { return home_; }
  base::Result<> Create(const std::string&, const std::string&, const std::string&,
                        const StorageOptions&) override {
    return base::Ok();
  }
  base::Result<> CreateReadWrite(const std::string&, const std::string&, const std::string&,
                                 const StorageOptions&) override {
    return base::Ok();
  }
  base::Result<> Remove(const std::string&) override { return base::Ok(); }
  base::Result<std::string> Get(const std::string&, const std::string&) override { return home_; }
  base::Result<> Put(const std::string&) override { return base::Ok(); }
  bool Exists(const std::string&) override { return false; }
  StatusRows Status() override { return {}; }
  base::Result<std::map<std::string, std::string>> Metadata(const std::string&) override {
    return std::map<std::string, std::string>{};
  }
  base::Result<> Cleanup() override { return base::Ok(); }
  std::vector<std::string> AdditionalImageStores() override { return {}; }
  base::Result<std::unique_ptr<base::io::ReadCloser>> Diff(const std::string&,
                                                           const std::string&) override {
    return base::Error::New("unused");
  }
  base::Result<std::vector<pkg::archive::Change>> Changes(const std::string&,
                                                          const std::string&) override {
    return base::Error::New("unused");
  }
  base::Result<int64_t> ApplyDiff(const std::string&, const std::string&,
                                  base::io::Reader&) override {
    return base::Error::New("unused");
  }
  base::Result<int64_t> DiffSize(const std::string&, const std::string&) override {
    return base::Error::New("unused");
  }

 private:
  std::string name_;
  std::string home_;
};

// A cause outside the three that IsDriverNotSupported accepts, so a walk that meets it must stop.
inline constexpr base::Sentinel ErrOther{"some other failure"};

// How a fake constructor answers.
enum class Outcome { kOk, kNotSupported, kPrerequisites, kBackingFS, kOther };

class RegistryFixture {
 public:
  // Registers one fake constructor per entry; each call is recorded.
  void Add(const std::string& name, Outcome outcome) {
    // The constructor captures `this` to reach tried_, so the fixture must stay where it is while
    // registry_ can still run it; a copy would go on logging into the old object. A failing
    // ASSERT_OK leaves only Add, not the test that called it.
    ASSERT_OK(registry_.Register(
        name,
        [this, name, outcome](const std::string& home, const std::vector<std::string>&,
                              const IDMapList&,
                              const IDMapList&) -> base::Result<std::unique_ptr<Driver>> {
          // Logged before the outcome is looked at, so failed attempts appear in tried_ too, and a
          // constructor that runs twice appears twice.
          tried_.push_back(name);
          switch (outcome) {
            case Outcome::kOk:
              return std::unique_ptr<Driver>(std::make_unique<NamedDriver>(name, home));
            case Outcome::kNotSupported:
              // The name is wrapped around the sentinel, so the classification has to find the
              // cause below an outer message.
              return base::Error::From(ErrDriverNotSupported).Wrap(name);
            case Outcome::kPrerequisites:
              return base::Error::From(ErrDriverPrerequisites).Wrap(name);
            case Outcome::kBackingFS:
              return base::Error::From(ErrBackingFSUnsupported).Wrap(name);
            case Outcome::kOther:
              return base::Error::From(ErrOther).Wrap(name);
          }
          // Reached only if outcome holds none of the enumerators, as the switch returns for each
          // of them.
          return base::Error::New("Internal error: bad outcome");
        }));
  }
  Registry registry_;
  std::vector<std::string> tried_;
};

// The two constructors are told apart by their result: the first succeeds and the second would
// fail, so the closing GetDriver passes only if the second one was not stored.
TEST(RegistryTest, DuplicateNameKeepsFirstConstructor) {
  RegistryFixture f;
  f.Add("vfs", Outcome::kOk);
  // The generic parameter pack accepts the four arguments of InitFunc without naming them.
  auto again = f.registry_.Register("vfs", [](auto&&...) -> base::Result<std::unique_ptr<Driver>> {
    return base::Error::New("second constructor ran");
  });
  EXPECT_THAT(again, ErrorMessage(std::string("Name already registered vfs")));
  EXPECT_OK(f.registry_.GetDriver("vfs", "/root", {}, {}, {}));
}

TEST(RegistryTest, GetDriverJoinsHomeAndRefusesUnknownName) {
  RegistryFixture f;
  f.Add("vfs", Outcome::kOk);
  auto d = f.registry_.GetDriver("vfs", "/var/lib/graph", {}, {}, {});
  ASSERT_OK(d);
  // A cast to a reference throws on a type mismatch, so a driver of another class fails the test
  // instead of being misread.
  EXPECT_EQ(dynamic_cast<NamedDriver&>(**d).home(), "/var/lib/graph/vfs");

  auto unknown = f.registry_.GetDriver("nope", "/var/lib/graph", {}, {}, {});
  EXPECT_THAT(unknown, ErrorIs(ErrDriverNotSupported));
  // The exact text pins the order, context first and cause last, and shows that an empty `what`
  // leaves nothing before GetDriver.
  EXPECT_THAT(unknown, ErrorMessage(std::string(
                           "failed to GetDriver graph nope /var/lib/graph: driver not supported")));
}

struct SelectionCase {
  std::string label;
  std::string name;                        // explicit driver name, or empty
  std::vector<std::string> dirs;           // directories under the graph root
  std::map<std::string, Outcome> drivers;  // registered fakes
  // Decides which checks a row gets: when set, the driver's name and home are compared; when
  // empty, New must fail and want_error is looked for in the message.
  std::string want;                        // driver chosen, or empty for an error
  std::string want_error;                  // substring of the error
  // An empty list means that the log is not compared, not that no constructor may run.
  std::vector<std::string> want_tried;     // constructors run, in order (when not empty)
};

TEST(RegistryTest, NewSelectsByNameThenPriorDirectoryThenPriority) {
  // overlay2 is registered although kPriority lacks it. Its row depends on that, because New looks
  // only for directories of registered names.
  const std::map<std::string, Outcome> all_ok = {
      {"overlay", Outcome::kOk}, {"devicemapper", Outcome::kOk}, {"aufs", Outcome::kOk},
      {"btrfs", Outcome::kOk},   {"zfs", Outcome::kOk},          {"vfs", Outcome::kOk},
      {"overlay2", Outcome::kOk}};
  // Two traces help when adding rows. With overlay not supported and custom working, the priority
  // walk logs overlay, its unregistered candidates log nothing, and the registry walk starts at
  // custom, the first by name, and stops: overlay, custom. With prior directories overlay and
  // aufs, overlay is built before the directories are counted, so it is logged although New then
  // fails.
  const std::vector<SelectionCase> cases = {
      {"explicit name wins over directories", "vfs", {"btrfs"}, all_ok, "vfs", "", {"vfs"}},
      {"explicit unknown name does not fall back",
       "nope",
       {},
       all_ok,
       "",
       "failed to GetDriver graph nope",
       {}},
      {"explicit failing name does not fall back",
       "overlay",
       {},
       {{"overlay", Outcome::kNotSupported}, {"vfs", Outcome::kOk}},
       "",
       "driver not supported",
       {"overlay"}},
      {"no directories: first of the priority list", "", {}, all_ok, "overlay", "", {"overlay"}},
      {"not-supported causes move on",
       "",
       {},
       {{"overlay", Outcome::kNotSupported},
        {"devicemapper", Outcome::kPrerequisites},
        {"aufs", Outcome::kBackingFS},
        {"btrfs", Outcome::kOk}},
       "btrfs",
       "",
       {"overlay", "devicemapper", "aufs", "btrfs"}},
      {"another failure ends the walk",
       "",
       {},
       {{"overlay", Outcome::kNotSupported},
        {"devicemapper", Outcome::kOther},
        {"vfs", Outcome::kOk}},
       "",
       "some other failure",
       {"overlay", "devicemapper"}},
      {"prior directory wins", "", {"btrfs"}, all_ok, "btrfs", "", {"btrfs"}},
      {"prior driver failing as not supported is not skipped",
       "",
       {"zfs"},
       {{"zfs", Outcome::kNotSupported}, {"vfs", Outcome::kOk}},
       "",
       "driver not supported",
       {"zfs"}},
      {"two prior directories are an error",
       "",
       {"overlay", "aufs"},
       all_ok,
       "",
       "contains several valid graphdrivers",
       {"overlay"}},
      {"a vfs directory never counts", "", {"vfs"}, all_ok, "overlay", "", {"overlay"}},
      {"overlay2 is prior but not in the priority list",
       "",
       {"overlay2"},
       all_ok,
       "overlay",
       "",
       {"overlay"}},
      {"vfs is the last of the priority list",
       "",
       {},
       {{"overlay", Outcome::kNotSupported},
        {"zfs", Outcome::kNotSupported},
        {"vfs", Outcome::kOk}},
       "vfs",
       "",
       {"overlay", "zfs", "vfs"}},
      {"registered names outside the list come last",
       "",
       {},
       {{"overlay", Outcome::kNotSupported}, {"custom", Outcome::kOk}},
       "custom",
       "",
       {"overlay", "custom"}},
      {"nothing supported",
       "",
       {},
       {{"overlay", Outcome::kNotSupported}, {"vfs", Outcome::kNotSupported}},
       "",
       "No supported storage backend found",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A failed ASSERT here ends the whole test, not just this row, so later rows would not run.
    auto root = ASSERT_OK_AND_GET(base::TempDir::Make());
    for (const auto& d : c.dirs) ASSERT_EQ(::mkdir(root.Join(d).c_str(), 0700), 0);
    RegistryFixture f;
    // Registers in the map's name order, where aufs comes before overlay, so a row that expects
    // overlay first shows that registration order does not matter.
    for (const auto& [name, outcome] : c.drivers) f.Add(name, outcome);

    auto driver = f.registry_.New(root.path(), c.name, {}, {}, {});
    if (c.want.empty()) {
      EXPECT_THAT(driver, ErrorMessage(HasSubstr(c.want_error)));
    } else {
      // Must be an ASSERT, as the lines below dereference the result, which holds no driver on
      // failure.
      ASSERT_OK(driver);
      EXPECT_EQ((*driver)->String(), c.want);
      // Shows that New handed the constructor the root joined with the driver's name, and not the
      // bare root.
      EXPECT_EQ(dynamic_cast<NamedDriver&>(**driver).home(), root.Join(c.want));
    }
    if (!c.want_tried.empty()) {
      EXPECT_EQ(f.tried_, c.want_tried);
    }
  }
}

// All three constructors would succeed, yet only overlay's runs: New builds the first by priority,
// then finds three prior names and refuses. The separate matchers check that each name is present
// and leave their order open.
TEST(RegistryTest, SeveralPriorDirectoriesNameRootAndEveryDriver) {
  auto root = ASSERT_OK_AND_GET(base::TempDir::Make());
  for (const char* d : {"overlay", "aufs", "zfs"})
    ASSERT_EQ(::mkdir(root.Join(d).c_str(), 0700), 0);
  RegistryFixture f;
  for (const char* name : {"overlay", "aufs", "zfs"}) f.Add(name, Outcome::kOk);
  auto driver = f.registry_.New(root.path(), "", {}, {}, {});
  EXPECT_THAT(
      driver,
      ErrorMessage(
          AllOf(HasSubstr("\"" + root.path() + "\" contains several valid graphdrivers: "),
                HasSubstr("aufs"), HasSubstr("overlay"), HasSubstr("zfs"),
                HasSubstr("; Please cleanup or explicitly choose storage driver (-s <DRIVER>)"))));
}

TEST(LayerIDTest, OnlySinglePathElementsPass) {
  // The last ID is given its length of 3, because a string built from the literal alone would stop
  // at the NUL and become the valid ID "a".
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", true},
      {"layer-1.tmp", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/abs", false},
      {"../x", false},
      {"x/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    // Quoted so that the empty ID still shows in a failure message.
    SCOPED_TRACE(base::Quote(c.id));
    if (c.ok) {
      EXPECT_OK(CheckLayerID(c.id));
    } else {
      EXPECT_THAT(CheckLayerID(c.id), ErrorIs(ErrInvalidLayerID));
    }
  }
}

// Wrapping must not hide a cause, however many layers deep, and equal text must not replace it:
// the fourth error reads like ErrDriverNotSupported but is not that sentinel, so it does not
// count.
TEST(NotSupportedTest, OnlyTheThreeValuesCount) {
  EXPECT_TRUE(IsDriverNotSupported(base::Error::From(ErrDriverNotSupported).Wrap("x")));
  EXPECT_TRUE(IsDriverNotSupported(base::Error::From(ErrDriverPrerequisites)));
  EXPECT_TRUE(IsDriverNotSupported(base::Error::From(ErrBackingFSUnsupported).Wrap("a").Wrap("b")));
  EXPECT_FALSE(IsDriverNotSupported(base::Error::New("driver not supported")));
  // A bare errno counts as a real failure, so a constructor that returns ENOENT ends a fallback
  // walk.
  EXPECT_FALSE(IsDriverNotSupported(base::Error::Errno(ENOENT)));
}

}  // namespace
}  // namespace storage::drivers
