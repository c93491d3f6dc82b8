/*
 * Runs a store in this process through its public calls and checks the records, the errors and the
 * files left below the graph and run roots. Most tests take a fresh store from a fixture and run
 * once per driver, while those on opening, linked roots and threads make their own directory. A
 * typical test builds layers first, then images on them, then containers on the images, since each
 * record refers to the one before. Some steps go behind the store's back, by rewriting a catalogue
 * file and giving its lock file a new token, because the store reads a catalogue again only when
 * that token has changed. The last group opens a store beside an additional read-only one that a
 * helper process has filled.
 */
#include "storage/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "base/json_reader.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/errors.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/pkg/system/mkdir.h"
#include "storage/store_test_util.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using drivers::drivertest::File;
using drivers::drivertest::MakeTar;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::ErrnoIs;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// Gives a full-length ID made of one repeated digit. Generated IDs have 64 lowercase hex digits
// too, so a test can pass this as a chosen ID and knows its prefixes beforehand:
// Hex('1').substr(0, 6) is "111111".
std::string Hex(char c) { return std::string(64, c); }

// Returns the permission bits with setuid, setgid and sticky, without the file type. A path that
// cannot be read gives 0, which differs from the modes expected here, so a missing file fails the
// comparison instead of passing unnoticed. Links are followed.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Uses lstat, so a link whose target is gone still counts as present. That matters where a test
// checks that nothing at all was left at a path. An error of another kind also reads as absent.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A fresh store per test on the driver of the parameter.
class StoreTest : public storetest::DriverStoreTest {
 protected:
  std::string Graph() const { return dir_.path() + "/graph"; }
  std::string Run() const { return dir_.path() + "/run"; }
  // The name of the driver in use is part of the catalogue paths: Graph() + "/" + Drv() +
  // "-layers" holds the layer catalogue, and the run root has directories named in the same way.
  std::string Drv() const { return store_->GraphDriverName(); }

  // A listing that fails counts as 0, so a check against a higher number also shows that the
  // listing worked.
  size_t LayerCount() {
    auto layers = store_->Layers();
    return layers.ok() ? layers->size() : 0;
  }
};

// The generator turns the driver's name into the end of the test's name, so a failure tells which
// driver it came from. Such a name may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, StoreTest, ::testing::Values("vfs", "overlay"),
                         [](const auto& info) { return info.param; });

// --- Opening, the cache, shutdown ---

TEST(GetStoreTest, CacheComparesCleanedGraphRootAndGivenDriverOnly) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  const std::string graph = dir.path() + "/graph";
  // This first call names its driver and gives both roots. The cases below leave out or change one
  // part at a time and look at whether the same store comes back.
  auto first = ASSERT_OK_AND_GET(
      GetStore({.RunRoot = dir.path() + "/run", .GraphRoot = graph, .GraphDriverName = "vfs"}));
  EXPECT_EQ(first->GraphRoot(), graph);
  EXPECT_EQ(first->GraphDriverName(), "vfs");

  struct Case {
    const char* name;
    StoreOptions options;
    bool same;
  };
  // Each case that expects the same store varies something the cache leaves out of its comparison.
  // "/./x/.." is cleaned away as text, so x need not exist. The case without a run root succeeds
  // only because the store is already cached: without a cached store the same request fails with
  // ErrMissingStoreOptions. Only a different driver name leads to a second store on this root.
  const Case cases[] = {
      {"trailing slash", {.RunRoot = dir.path() + "/run", .GraphRoot = graph + "/"}, true},
      {"dot elements", {.RunRoot = dir.path() + "/run", .GraphRoot = graph + "/./x/.."}, true},
      {"other run root and options",
       {.RunRoot = dir.path() + "/other", .GraphRoot = graph, .GraphDriverOptions = {"a=b"}},
       true},
      {"no run root", {.GraphRoot = graph}, true},
      {"same driver named", {.GraphRoot = graph, .GraphDriverName = "vfs"}, true},
      {"other driver named",
       {.RunRoot = dir.path() + "/run", .GraphRoot = graph, .GraphDriverName = storetest::kVfsRO},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ASSERT_OK_AND_GET(GetStore(c.options));
    // Compares the pointers, not what the stores hold: a second store opened on the same root
    // would have equal paths and still count as different.
    EXPECT_EQ(s == first, c.same);
  }
  // The second store on the same root is cached too, under its own driver.
  auto again = ASSERT_OK_AND_GET(GetStore({.GraphRoot = graph, .GraphDriverName = "vfsro"}));
  // The call above gave no run root, so its success already shows that it was served from the
  // cache. With two stores cached for one graph root, the driver's name decides which of them
  // comes back.
  EXPECT_EQ(again->GraphDriverName(), "vfsro");
  EXPECT_NE(again, first);
  (void)first->Shutdown(false);
  (void)again->Shutdown(false);
}

// A store that is not cached needs both roots. The check comes before anything is made on disk, so
// the refused call leaves no graph root behind. The second half opens a store and goes through the
// directories and lock file that an open creates.
TEST(GetStoreTest, MissingRootsAndLayout) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  EXPECT_THAT(GetStore({.GraphRoot = dir.path() + "/g"}), ErrorIs(ErrMissingStoreOptions));
  EXPECT_THAT(GetStore({.RunRoot = dir.path() + "/r"}), ErrorIs(ErrMissingStoreOptions));
  EXPECT_FALSE(PathExists(dir.path() + "/g"));

  auto s = ASSERT_OK_AND_GET(GetStore(
      {.RunRoot = dir.path() + "/r/", .GraphRoot = dir.path() + "/g//", .GraphDriverName = "vfs"}));
  // Trailing slashes are gone from the reported roots, whether one was given or two, so paths
  // built from them can be compared as plain strings.
  EXPECT_EQ(s->RunRoot(), dir.path() + "/r");
  EXPECT_EQ(s->GraphRoot(), dir.path() + "/g");
  // The catalogue directories carry the driver's name, so stores of several drivers can share one
  // root. The lock file and the mounts and tmp directories do not, and so are common to them.
  for (const char* p : {"g/storage.lock", "g/mounts", "g/tmp", "g/vfs", "g/vfs-layers",
                        "g/vfs-images", "g/vfs-containers", "r/vfs-layers", "r/vfs-containers"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(PathExists(dir.path() + "/" + p));
  }
  EXPECT_EQ(ModeOf(dir.path() + "/g/tmp"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() + "/g/storage.lock"), 0600u);
  EXPECT_THAT(s->Version(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(s->Status(), IsOk());
  EXPECT_EQ(s->GraphOptions(), std::vector<std::string>{});
  (void)s->Shutdown(false);
}

TEST(GetStoreTest, IDMapsThatDoNotFitAreRefused) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  const int64_t max = std::numeric_limits<int64_t>::max();
  // The second field starts one below the largest int64_t, so adding the size 65536 would
  // overflow. The map has to be refused by a check that does not itself compute that sum, and
  // before the graph root is made.
  StoreOptions o{.RunRoot = dir.path() + "/r",
                 .GraphRoot = dir.path() + "/g",
                 .GraphDriverName = "vfs",
                 .UIDMap = std::vector<pkg::idtools::IDMap>{{0, max - 1, 65536}}};
  EXPECT_THAT(GetStore(o), ErrorMessage(HasSubstr("reaches past the largest ID")));
  EXPECT_FALSE(PathExists(dir.path() + "/g"));
  // Takes the first bad map out, so that the next message can only come from the GID map. This
  // covers both kinds of refusal and both map fields with two calls.
  o.UIDMap.reset();
  o.GIDMap = std::vector<pkg::idtools::IDMap>{{0, -1, 1}};
  EXPECT_THAT(GetStore(o), ErrorMessage(HasSubstr("has a negative field")));
}

// A failed open must leave no entry behind. If it did, the second request, which gives only the
// graph root, would be answered from the cache as in the cache test above, instead of failing for
// its missing run root.
TEST(GetStoreTest, UnknownDriverIsNotCached) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  StoreOptions o{.RunRoot = dir.path() + "/r",
                 .GraphRoot = dir.path() + "/g",
                 .GraphDriverName = "no-such-driver"};
  EXPECT_THAT(GetStore(o), ErrorIs(drivers::ErrDriverNotSupported));
  // Not cached: a request without a driver name does not find a store.
  EXPECT_THAT(GetStore({.GraphRoot = dir.path() + "/g"}), ErrorIs(ErrMissingStoreOptions));
}

TEST(GetStoreTest, AdditionalStoreWithoutCataloguesFailsTheOpen) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  // Makes the driver's own directory in the additional store but none of the catalogue directories
  // that belong beside it. The open has to fail on that rather than go on as if the additional
  // store were empty.
  ASSERT_OK(pkg::system::MkdirAll(dir.path() + "/empty/vfsro", 0700));
  auto s = storetest::OpenStore(dir.path(), storetest::kVfsRO,
                                {"vfsro.imagestore=" + dir.path() + "/empty"});
  EXPECT_THAT(s, ErrorMessage(HasSubstr("error opening")));
}

// Goes through three shutdowns. The first, not forced, finds a mounted layer and changes nothing.
// The second is forced: it undoes the mounts but still reports the layer as in use and keeps the
// driver. The third finds nothing mounted and succeeds, after which the store makes a new driver
// when it is next used.
TEST_P(StoreTest, ShutdownWithMountedLayer) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {"mounted"}, "", true));
  auto other = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", true));
  const std::string path = ASSERT_OK_AND_GET(store_->Mount("mounted", ""));
  // Mounting by ID what is already mounted by name gives the same path and raises the count, so
  // the layer now stands at 2.
  EXPECT_THAT(store_->Mount(layer.ID, ""), IsOkAndHolds(path));
  auto driver = ASSERT_OK_AND_GET(store_->GraphDriver());
  const std::string layers_lock = Graph() + "/" + Drv() + "-layers/layers.lock";
  // The lock file's content is the catalogue's change token. Comparing it before and after a
  // shutdown tells whether the catalogue was saved, without looking into the catalogue itself.
  const std::string token = base::ReadFile(layers_lock).value_or("");

  ShutdownResult r = store_->Shutdown(false);
  EXPECT_THAT(r.mounted, ElementsAre(layer.ID));
  EXPECT_THAT(r.result, ErrorIs(ErrLayerUsedByContainer));
  EXPECT_THAT(r.result, ErrorMessage(StartsWith("A layer is mounted")));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(layer.ID)).MountCount, 2);
  // Not cleaned up: the same driver serves on.
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->GraphDriver()), driver);
  EXPECT_EQ(base::ReadFile(layers_lock).value_or(""), token);

  // Forcing takes the count from 2 to 0 in one call, not by one step, and saves the catalogue, so
  // the token changes. The result is still an error that names the layer, so a caller who wants a
  // completed shutdown has to call again.
  r = store_->Shutdown(true);
  EXPECT_THAT(r.mounted, ElementsAre(layer.ID));
  EXPECT_THAT(r.result, ErrorIs(ErrLayerUsedByContainer));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(layer.ID)).MountCount, 0);
  EXPECT_NE(base::ReadFile(layers_lock).value_or(""), token);
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->GraphDriver()), driver);

  // A completed shutdown writes a new token into the graph root's own lock file. That is how other
  // processes on the same root learn that they need a new driver.
  const std::string graph_token = base::ReadFile(Graph() + "/storage.lock").value_or("");
  r = store_->Shutdown(false);
  EXPECT_THAT(r.mounted, IsEmpty());
  EXPECT_THAT(r.result, IsOk());
  EXPECT_NE(base::ReadFile(Graph() + "/storage.lock").value_or(""), graph_token);
  // The next use makes a new driver and reloads the layer catalogue.
  auto fresh = ASSERT_OK_AND_GET(store_->GraphDriver());
  // The old driver is still held by `driver`, so its address cannot be used again for the new one
  // and the comparison of the pointers is reliable.
  EXPECT_NE(fresh, driver);
  EXPECT_THAT(store_->Layer(other.ID), IsOk());
}

// The graph root is reached through a link here. A check that compared a file's resolved path with
// the unresolved root would refuse even plain names such as "in", so the names that stay inside
// matter as much as those that do not.
TEST(StoreLinkedRootTest, ContainerFilesThroughALinkedRootStayChecked) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  ASSERT_OK(storage::pkg::system::MkdirAll(dir.path() + "/real", 0700));
  ASSERT_EQ(::symlink((dir.path() + "/real").c_str(), (dir.path() + "/link").c_str()), 0);
  auto store = ASSERT_OK_AND_GET(storetest::OpenStore(dir.path() + "/link", "vfs"));
  ASSERT_OK(store->CreateContainer("", {"ctr"}, "", "", "", nullptr));
  const std::string cdir = ASSERT_OK_AND_GET(store->ContainerDirectory("ctr"));
  // This link leads from the container's directory up to the test's top directory. Through it
  // "out/real" exists and "out/x" does not, so the read tries a target that is there and the write
  // one that would have to be made.
  ASSERT_EQ(::symlink(dir.path().c_str(), (cdir + "/out").c_str()), 0);
  ASSERT_OK(base::WriteFile(cdir + "/in", "i"));
  // Present, missing and escaping names, each as under a root without a link.
  EXPECT_THAT(store->FromContainerDirectory("ctr", "in"), IsOkAndHolds("i"));
  // A name that stays inside but does not exist gives the plain ENOENT, not the refusal. Writing
  // to such a name makes the directories it needs.
  EXPECT_THAT(store->FromContainerDirectory("ctr", "absent"), ErrnoIs(ENOENT));
  EXPECT_OK(store->SetContainerDirectoryFile("ctr", "new/file", "n"));
  EXPECT_THAT(store->FromContainerDirectory("ctr", "new/file"), IsOkAndHolds("n"));
  EXPECT_THAT(store->FromContainerDirectory("ctr", "out/real"), ErrorIs(ErrInvalidID));
  EXPECT_THAT(store->SetContainerDirectoryFile("ctr", "out/x", "x"), ErrorIs(ErrInvalidID));
  // The refusal has to come before the file is opened for writing, or an empty "x" would be left
  // outside the container's directory.
  EXPECT_FALSE(PathExists(dir.path() + "/x"));
  (void)store->Shutdown(true);
}

TEST(StoreThreadsTest, ThreadsShareOneStoreThroughReloads) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "store"));
  auto store = ASSERT_OK_AND_GET(storetest::OpenStore(dir.path(), "vfs"));
  // This layer and the image on it stay for the whole test. Each round of a thread adds a
  // container with its layer and takes both away again, so at the end exactly this one layer must
  // be left.
  auto top = ASSERT_OK_AND_GET(store->CreateLayer("", "", {}, "", false));
  auto image = ASSERT_OK_AND_GET(store->CreateImage("", {"img"}, top.ID, "", nullptr));
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread's number is captured by value, because the loop changes `t` while the threads
    // run. The other captures are references to locals that live until the threads are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = fmt::format("c-{}-{}", t, i);
        auto c = store->CreateContainer("", {name}, "img", "", "", nullptr);
        // The steps run from left to right and stop at the first failure, so c->ID is read only
        // when the container was made. A round that stops early leaves its container behind, which
        // the final listing shows as well.
        bool ok = c.ok() && store->SetContainerDirectoryFile(name, "f", "x").ok() &&
                  store->Lookup(name).ok() && store->DeleteContainer(c->ID).ok();
        if (!ok) ++failures;
      }
    });
  }
  // Each successful shutdown makes every thread's next operation reload.
  threads.emplace_back([&] {
    // Nothing in this test mounts a layer, so each of these shutdowns has to succeed even though
    // it is not forced. Asking for the driver right afterwards makes a new one while other threads
    // are in the middle of their rounds.
    for (int i = 0; i < kRounds; ++i) {
      if (!store->Shutdown(false).result.ok()) ++failures;
      if (!store->GraphDriver().ok()) ++failures;
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_THAT(store->Containers(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(store->Layers(), IsOkAndHolds(::testing::SizeIs(1)));
  (void)image;
  (void)store->Shutdown(false);
}

// --- Lookups across kinds ---

TEST_P(StoreTest, LookupOrderAcrossKinds) {
  // Builds names and IDs that overlap across the kinds. "shared" names both a layer and an image.
  // The prefix "ab" fits two layers, "ab1..." and "ab2...", and one image, "abc...", but not the
  // first layer, whose ID is all "a".
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer(Hex('a'), "", {"shared"}, "", false));
  ASSERT_OK(store_->SetMetadata(layer.ID, "layer-meta"));
  // Cutting three digits off the repeated string makes room for the prefix, so that the ID keeps
  // its 64 digits.
  ASSERT_OK(store_->CreateLayer("ab1" + Hex('1').substr(3), "", {}, "", false));
  ASSERT_OK(store_->CreateLayer("ab2" + Hex('1').substr(3), "", {}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("abc" + Hex('2').substr(3), {"shared", "img"},
                                                     layer.ID, "image-meta", nullptr));
  auto container = ASSERT_OK_AND_GET(
      store_->CreateContainer(Hex('c'), {"ctr"}, image.ID, "", "container-meta", nullptr));

  // Calls that are not tied to a kind ask the layers first, so "shared" answers with the layer's
  // ID, names and metadata. Image() looks among the images only and finds the other record of that
  // name.
  EXPECT_TRUE(store_->Exists("shared"));
  EXPECT_THAT(store_->Lookup("shared"), IsOkAndHolds(layer.ID));
  EXPECT_THAT(store_->Names("shared"), IsOkAndHolds(ElementsAre("shared")));
  EXPECT_THAT(store_->Metadata("shared"), IsOkAndHolds("layer-meta"));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Image("shared")).ID, image.ID);
  // "ab" is ambiguous among the layers but names one image.
  EXPECT_THAT(store_->Lookup("ab"), IsOkAndHolds(image.ID));
  EXPECT_THAT(store_->Lookup("ctr"), IsOkAndHolds(container.ID));
  EXPECT_THAT(store_->Metadata("ctr"), IsOkAndHolds("container-meta"));
  // A container is known by its layer's ID too, but the layer comes first.
  EXPECT_THAT(store_->Lookup(container.LayerID), IsOkAndHolds(container.LayerID));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Container(container.LayerID)).ID, container.ID);
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->ContainerByLayer(container.LayerID)).ID, container.ID);
  // A layer that exists but belongs to no container gives ErrContainerNotKnown. An identifier that
  // is not even a layer gives ErrLayerNotKnown, as the table below shows.
  EXPECT_THAT(store_->ContainerByLayer(layer.ID), ErrorIs(ErrContainerNotKnown));

  const std::string none = "nothing-has-this";
  EXPECT_FALSE(store_->Exists(none));
  struct Case {
    const char* op;
    base::Result<> r;
    const base::Sentinel& want;
  };
  // Throws away the value and keeps the error, so that results of different types fit into one
  // table.
  auto drop = [](auto r) -> base::Result<> {
    if (!r.ok()) return r.error();
    return base::Ok();
  };
  // The calls run while the table is being filled, before the loop starts. The errors are not
  // uniform: Metadata and SetMetadata have one of their own, while Lookup, Names and SetNames
  // report an unknown layer although they search all kinds.
  const Case cases[] = {
      {"Lookup", drop(store_->Lookup(none)), ErrLayerNotKnown},
      {"Names", drop(store_->Names(none)), ErrLayerNotKnown},
      {"Metadata", drop(store_->Metadata(none)), ErrNotAnyKind},
      {"SetMetadata", store_->SetMetadata(none, "x"), ErrNotAnyKind},
      {"SetNames", store_->SetNames(none, {"x"}), ErrLayerNotKnown},
      {"Layer", drop(store_->Layer(none)), ErrLayerNotKnown},
      {"Image", drop(store_->Image(none)), ErrImageNotKnown},
      {"Container", drop(store_->Container(none)), ErrContainerNotKnown},
      {"ContainerByLayer", drop(store_->ContainerByLayer(none)), ErrLayerNotKnown},
      {"ImagesByTopLayer", drop(store_->ImagesByTopLayer(none)), ErrLayerNotKnown},
      {"Mount", drop(store_->Mount(none, "")), ErrLayerNotKnown},
      {"Unmount", store_->Unmount(none), ErrLayerNotKnown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_THAT(c.r, ErrorIs(c.want));
  }
}

TEST_P(StoreTest, SetNamesAndCopies) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto first = ASSERT_OK_AND_GET(store_->CreateImage("", {"x"}, layer.ID, "", nullptr));
  auto second = ASSERT_OK_AND_GET(store_->CreateImage("", {"b"}, layer.ID, "", nullptr));
  // The repeated "a" is dropped and the first order kept, giving "a", "b". The name "b" belonged
  // to the second image and is taken away from it, unlike in a create, where a name in use is an
  // error.
  ASSERT_OK(store_->SetNames(first.ID, {"a", "b", "a"}));
  EXPECT_THAT(store_->Names(first.ID), IsOkAndHolds(ElementsAre("a", "b")));
  EXPECT_THAT(store_->Names(second.ID), IsOkAndHolds(IsEmpty()));
  // A name is unique within a catalogue only.
  ASSERT_OK(store_->SetNames(layer.ID, {"a"}));
  EXPECT_THAT(store_->Names(first.ID), IsOkAndHolds(ElementsAre("a", "b")));
  // An empty list removes all names. The record stays and can still be found by its ID.
  ASSERT_OK(store_->SetNames(first.ID, {}));
  EXPECT_THAT(store_->Names(first.ID), IsOkAndHolds(IsEmpty()));

  auto on_top = ASSERT_OK_AND_GET(store_->ImagesByTopLayer(layer.ID));
  ASSERT_EQ(on_top.size(), 2u);
  EXPECT_NE(on_top[0].ID, on_top[1].ID);
  // A known layer without images gives an empty list, where an unknown layer would give an error.
  auto bare = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  EXPECT_THAT(store_->ImagesByTopLayer(bare.ID), IsOkAndHolds(IsEmpty()));

  // Records are copies.
  auto copy = ASSERT_OK_AND_GET(store_->Image(second.ID));
  // Changes the returned record and the returned name list, then reads again: neither change may
  // reach the store's own record.
  copy.Names.push_back("changed");
  auto names = ASSERT_OK_AND_GET(store_->Names(second.ID));
  names.push_back("changed");
  EXPECT_THAT(store_->Names(second.ID), IsOkAndHolds(IsEmpty()));
}

// --- Creation, mounting, wiping ---

TEST_P(StoreTest, CreateLayers) {
  auto base = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {"base"}, "", false));
  EXPECT_EQ(base.ID.size(), 64u);
  // Finds no character outside the lowercase hex digits. Together with the length this fixes the
  // form that Hex() copies.
  EXPECT_EQ(base.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The parent may be given by name, by a unique prefix or by its full ID. The new record must
  // hold the full ID each time, since a name can later move to another layer.
  for (const std::string& parent : {std::string("base"), base.ID.substr(0, 10), base.ID}) {
    SCOPED_TRACE(parent);
    auto child = ASSERT_OK_AND_GET(store_->CreateLayer("", parent, {}, "", false));
    EXPECT_EQ(child.Parent, base.ID);
  }
  EXPECT_THAT(store_->CreateLayer("", "missing", {}, "", false), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->CreateLayer("", "", {"base"}, "", false), ErrorIs(ErrNameInUse));
  EXPECT_THAT(store_->CreateLayer(base.ID, "", {}, "", false), ErrorIs(ErrIDInUse));

  auto container = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", "", "", nullptr));
  // A container's layer is refused as a parent.
  EXPECT_THAT(store_->PutLayer("", container.LayerID, {}, "", false, nullptr),
              ErrorIs(ErrParentIsContainer));
  // Counts the base layer, its three children and the container's layer. The four refused creates
  // must have added nothing.
  EXPECT_EQ(LayerCount(), 5u);
}

TEST_P(StoreTest, CreateImages) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {"top"}, "", false));
  const base::Time when = base::Time::Date(2020, 2, 3, 4, 5, 6);
  ImageOptions dated{.CreationDate = when};
  // Options without a date must act like no options at all. Passing the unset date on would store
  // it as the image's creation time.
  ImageOptions zero{};
  // Taken before the first create, so it is a lower bound for every image that is dated with the
  // current time.
  auto before = base::Time::Now();
  struct Case {
    const char* name;
    const ImageOptions* options;
    bool now;
  };
  const Case cases[] = {{"dated", &dated, false}, {"zero", &zero, true}, {"none", nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {}, "top", "", c.options));
    EXPECT_EQ(image.TopLayer, layer.ID);
    if (c.now) {
      EXPECT_GE(image.Created.UnixNano(), before.UnixNano());
    } else {
      EXPECT_EQ(image.Created.UnixNano(), when.UnixNano());
    }
  }
  EXPECT_THAT(store_->CreateImage("", {}, "missing", "", nullptr), ErrorIs(ErrLayerNotKnown));
  auto named = ASSERT_OK_AND_GET(store_->CreateImage("", {"n"}, layer.ID, "", nullptr));
  EXPECT_THAT(store_->CreateImage("", {"n"}, layer.ID, "", nullptr), ErrorIs(ErrNameInUse));
  EXPECT_THAT(store_->CreateImage(named.ID, {}, layer.ID, "", nullptr), ErrorIs(ErrIDInUse));
}

TEST_P(StoreTest, CreateContainers) {
  auto top = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"img"}, top.ID, "", nullptr));

  // Without an image the container still gets a layer of its own, one with no parent.
  auto bare = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", "", "", nullptr));
  EXPECT_EQ(bare.ImageID, "");
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(bare.LayerID)).Parent, "");

  // The image is given by name and the layer's ID is chosen by the caller. The record must hold
  // the image's full ID, and the new layer must stand on the image's top layer.
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {"ctr"}, "img", Hex('e'), "m", nullptr));
  EXPECT_EQ(c.ImageID, image.ID);
  EXPECT_EQ(c.LayerID, Hex('e'));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(c.LayerID)).Parent, top.ID);

  // A container is created together with a layer, so a refused create could leave that layer
  // behind. The count is taken once and compared after each refusal.
  const size_t layers = LayerCount();
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> names;
    std::string image;
    const base::Sentinel& want;
  };
  const Case cases[] = {
      {"duplicate name", "", {"ctr"}, "img", ErrNameInUse},
      {"duplicate ID", c.ID, {}, "", ErrIDInUse},
      {"unknown image", "", {}, "nope", ErrImageNotKnown},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(store_->CreateContainer(k.id, k.names, k.image, "", "", nullptr), ErrorIs(k.want));
    EXPECT_EQ(LayerCount(), layers);
  }
  EXPECT_THAT(store_->Containers(), IsOkAndHolds(::testing::SizeIs(2)));
}

TEST_P(StoreTest, MountThroughContainerAndWipe) {
  base::io::OwnedStringReader tar(MakeTar({File("f", "x")}));
  auto top = ASSERT_OK_AND_GET(store_->PutLayer("", "", {}, "", false, &tar));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {}, top.layer.ID, "", nullptr));
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {"ctr"}, image.ID, "", "", nullptr));

  // The file comes from the image's layer and is seen through the container's own layer on top, so
  // this also checks that the parent was joined in.
  const std::string path = ASSERT_OK_AND_GET(store_->Mount("ctr", ""));
  EXPECT_THAT(base::ReadFile(path + "/f"), IsOkAndHolds("x"));
  EXPECT_THAT(store_->Mount(c.ID, ""), IsOkAndHolds(path));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(c.LayerID)).MountCount, 2);
  // One unmount names the container and the other its layer. Both lower the same count, from 2 to
  // 0, just as the mounts by name and by ID raised it together.
  EXPECT_OK(store_->Unmount("ctr"));
  EXPECT_OK(store_->Unmount(c.LayerID));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(c.LayerID)).MountCount, 0);

  ASSERT_OK(store_->Wipe());
  EXPECT_THAT(store_->Layers(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(store_->Images(), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(store_->Containers(), IsOkAndHolds(IsEmpty()));
}

// --- Deletion ---

TEST_P(StoreTest, DeleteLayerRefusesUsedLayersByAnyIdentifier) {
  // Sets up one layer for each reason to refuse: a layer with a child, a layer that is the top of
  // an image, and the layer of a container. Their chosen IDs begin with different digits, so a
  // prefix of six is unique.
  auto parent = ASSERT_OK_AND_GET(store_->CreateLayer(Hex('1'), "", {"parent"}, "", false));
  ASSERT_OK(store_->CreateLayer("", parent.ID, {}, "", false));
  auto top = ASSERT_OK_AND_GET(store_->CreateLayer(Hex('2'), "", {"top"}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {}, top.ID, "", nullptr));
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", Hex('3'), "", nullptr));
  // The container's layer gets a name, so that it too can be tried by name and by prefix.
  ASSERT_OK(store_->SetNames(c.LayerID, {"rw"}));

  struct Case {
    std::string id;
    const base::Sentinel& want;
    std::string message;
  };
  // Each reason has to hold whichever way the layer is named. If users were looked up with the
  // text given by the caller instead of the resolved ID, a name or prefix would slip past the
  // check. The messages name full IDs, even where the request used a name.
  const Case cases[] = {
      {"parent", ErrLayerHasChildren, ""},
      {Hex('1').substr(0, 6), ErrLayerHasChildren, ""},
      {parent.ID, ErrLayerHasChildren, ""},
      {"top", ErrLayerUsedByImage, fmt::format("Layer {} used by image {}", top.ID, image.ID)},
      {Hex('2').substr(0, 6), ErrLayerUsedByImage, ""},
      {"rw", ErrLayerUsedByContainer,
       fmt::format("Layer {} used by container {}", c.LayerID, c.ID)},
      {Hex('3').substr(0, 6), ErrLayerUsedByContainer, ""},
      {"nothing", ErrNotALayer, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    auto r = store_->DeleteLayer(k.id);
    EXPECT_THAT(r, ErrorIs(k.want));
    if (!k.message.empty()) {
      EXPECT_THAT(r, ErrorMessage(StartsWith(k.message)));
    }
  }
  // The parent, its child, the image's top layer and the container's layer are all still there.
  EXPECT_EQ(LayerCount(), 4u);
}

TEST_P(StoreTest, DeleteImageWalksOnlyUnsharedLayers) {
  // Builds a chain in which l3 stands on l2 and l2 on l1. With `false`, DeleteImage only lists the
  // layers it would remove; with `true` it removes them. The list runs from the top down, because
  // a layer can go only after what stands on it.
  auto l1 = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto l2 = ASSERT_OK_AND_GET(store_->CreateLayer("", l1.ID, {}, "", false));
  auto l3 = ASSERT_OK_AND_GET(store_->CreateLayer("", l2.ID, {}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"whole"}, l3.ID, "", nullptr));

  EXPECT_THAT(store_->DeleteImage("whole", false), IsOkAndHolds(ElementsAre(l3.ID, l2.ID, l1.ID)));
  EXPECT_EQ(LayerCount(), 3u);
  EXPECT_THAT(store_->Image(image.ID), IsOk());

  // A second image on the middle layer shares the two lowest layers.
  auto lower = ASSERT_OK_AND_GET(store_->CreateImage("", {"lower"}, l2.ID, "", nullptr));
  // The walk takes l3 and stops at l2, which is now the top of another image. It must not go on to
  // l1, on which l2 stands.
  EXPECT_THAT(store_->DeleteImage("whole", false), IsOkAndHolds(ElementsAre(l3.ID)));
  // A child on the top layer keeps every layer.
  auto child = ASSERT_OK_AND_GET(store_->CreateLayer("", l3.ID, {}, "", false));
  EXPECT_THAT(store_->DeleteImage("whole", false), IsOkAndHolds(IsEmpty()));
  ASSERT_OK(store_->DeleteLayer(child.ID));

  // Now the deletion is carried out, and with the same result as the listing before the child was
  // added. The layers shared with the other image stay until that image goes too, and then l2 and
  // l1 follow in that order.
  EXPECT_THAT(store_->DeleteImage("whole", true), IsOkAndHolds(ElementsAre(l3.ID)));
  EXPECT_THAT(store_->Image(image.ID), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(store_->Layer(l3.ID), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->DeleteImage(lower.ID, true), IsOkAndHolds(ElementsAre(l2.ID, l1.ID)));
  EXPECT_EQ(LayerCount(), 0u);

  // An image in use by a container, and what is no image.
  auto top = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto used = ASSERT_OK_AND_GET(store_->CreateImage("", {}, top.ID, "", nullptr));
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, used.ID, "", "", nullptr));
  // A container made from the image blocks the delete, and the message names that container. The
  // ID of a layer is refused with an error of its own, although something with that ID exists.
  auto r = store_->DeleteImage(used.ID, true);
  EXPECT_THAT(r, ErrorIs(ErrImageUsedByContainer));
  EXPECT_THAT(r, ErrorMessage(StartsWith("Image used by " + c.ID)));
  EXPECT_THAT(store_->DeleteImage(top.ID, true), ErrorIs(ErrNotAnImage));
}

TEST_P(StoreTest, DeleteContainerAndDelete) {
  auto top = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {}, top.ID, "", nullptr));

  // Asks for both directories, so that each delete below has something to remove in the graph root
  // and in the run root. The fallback to an empty record lets the test go on after a failed
  // create, which has already been reported.
  auto make = [&](const std::string& name) -> Container {
    auto c = store_->CreateContainer("", {name}, image.ID, "", "", nullptr);
    EXPECT_OK(c);
    EXPECT_OK(store_->ContainerDirectory(name));
    EXPECT_OK(store_->ContainerRunDirectory(name));
    return c.value_or(Container{});
  };
  const std::string gdir = Graph() + "/" + Drv() + "-containers/";
  const std::string rdir = Run() + "/" + Drv() + "-containers/";

  Container a = make("a");
  // Naming the container by its layer's ID removes the container, that layer and the container's
  // directories in both roots.
  ASSERT_OK(store_->DeleteContainer(a.LayerID));
  EXPECT_THAT(store_->Container(a.ID), ErrorIs(ErrContainerNotKnown));
  EXPECT_THAT(store_->Layer(a.LayerID), ErrorIs(ErrLayerNotKnown));
  EXPECT_FALSE(PathExists(gdir + a.ID));
  EXPECT_FALSE(PathExists(rdir + a.ID));

  Container b = make("b");
  // Delete differs from DeleteContainer in what it leaves: in the run root only "userdata" goes,
  // and the container's own directory stays there, now without it. In the graph root the whole
  // directory goes in both cases.
  ASSERT_OK(store_->Delete(b.LayerID));
  EXPECT_THAT(store_->Container(b.ID), ErrorIs(ErrContainerNotKnown));
  EXPECT_FALSE(PathExists(gdir + b.ID));
  EXPECT_TRUE(PathExists(rdir + b.ID));
  EXPECT_FALSE(PathExists(rdir + b.ID + "/userdata"));

  // The container catalogue knows containers by their layer's ID: Delete
  // of that ID removes the whole container.
  Container c = make("c");
  ASSERT_OK(store_->Delete(c.LayerID));
  EXPECT_THAT(store_->Container(c.ID), ErrorIs(ErrContainerNotKnown));
  EXPECT_THAT(store_->Layer(c.LayerID), ErrorIs(ErrLayerNotKnown));
  Container d = make("d");

  EXPECT_THAT(store_->DeleteContainer("nothing"), ErrorIs(ErrNotAContainer));
  EXPECT_THAT(store_->Delete("nothing"), ErrorIs(ErrLayerNotKnown));

  // Delete of an image keeps its layers; of a layer, ignores who uses it.
  ASSERT_OK(store_->DeleteContainer(d.ID));
  ASSERT_OK(store_->Delete(image.ID));
  EXPECT_THAT(store_->Layer(top.ID), IsOk());
  auto child = ASSERT_OK_AND_GET(store_->CreateLayer("", top.ID, {}, "", false));
  ASSERT_OK(store_->CreateImage("", {}, top.ID, "", nullptr));
  // The layer has a child and an image on it, either of which would make DeleteLayer refuse.
  // Delete removes it all the same, and the child stays as a record whose parent is gone.
  ASSERT_OK(store_->Delete(top.ID));
  EXPECT_THAT(store_->Layer(top.ID), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->Layer(child.ID), IsOk());
}

// What a test sees of a store's files: every entry below both roots, as
// kind, mode and content.
std::map<std::string, std::string> Snapshot(const std::string& graph, const std::string& run) {
  std::map<std::string, std::string> all;
  // The tag keeps the two roots apart in one map, as the same relative path can occur in both, for
  // example a container's "userdata".
  for (const auto& [root, tag] : {std::pair{graph, "graph/"}, std::pair{run, "run/"}}) {
    auto tree = drivers::drivertest::ReadTree(root);
    // A root that cannot be read counts as a failure. Otherwise two unreadable roots would give
    // equal snapshots and the comparison would prove nothing.
    EXPECT_OK(tree);
    for (auto& [path, e] : tree.value_or(std::map<std::string, drivers::drivertest::Entry>{})) {
      all[tag + path] = fmt::format("{} {:o} {}", static_cast<int>(e.kind), e.mode, e.content);
    }
  }
  return all;
}

// Gives a catalogue's lock file a new change token, as another process's
// save would.
void NewToken(const std::string& lock) {
  // The counter lasts across calls and makes each token differ from the one before. A token
  // written twice would look like no change.
  static int n = 0;
  base::Fd fd = ASSERT_OK_AND_GET(base::Open(lock, O_WRONLY));
  // Pads with zeros to 64 hex digits: the first call writes 56 zeros and then "dead0001". Written
  // at offset 0 into a file that is not truncated, it replaces a token of the same length exactly.
  const std::string token = fmt::format("{:064x}", 0xdead0000 + ++n);
  ASSERT_EQ(::pwrite(fd.get(), token.data(), token.size(), 0), 64);
}

// Leaves one catalogue unreadable and then tries each operation that would have to change it. Each
// must fail before it touches anything, because a delete that had already removed a directory or
// another record could not be taken back. The cases share one set of records, so each also depends
// on the earlier ones having left them alone.
TEST_P(StoreTest, RefusedDeletesLeaveEveryByteInPlace) {
  base::io::OwnedStringReader tar(MakeTar({File("f", "content")}));
  auto top = ASSERT_OK_AND_GET(store_->PutLayer("", "", {"top"}, "", false, &tar)).layer;
  base::io::OwnedStringReader tar2(MakeTar({File("g", "more")}));
  auto spare = ASSERT_OK_AND_GET(store_->PutLayer("", "", {"spare"}, "", false, &tar2)).layer;
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"img"}, top.ID, "", nullptr));
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {"c"}, image.ID, "", "", nullptr));
  ASSERT_OK(store_->SetContainerDirectoryFile(c.ID, "file", "data"));

  const std::string dir = Graph() + "/" + Drv();
  const std::string layers = dir + "-layers/layers.json";
  const std::string images = dir + "-images/images.json";
  const std::string containers = dir + "-containers/containers.json";
  struct Case {
    const char* name;
    std::string damaged;  // the catalogue file that another process left broken
    std::function<base::Result<>()> op;
  };
  const std::vector<Case> cases = {
      {"DeleteLayer", layers, [&] { return store_->DeleteLayer(spare.ID); }},
      {"Delete of a layer", layers, [&] { return store_->Delete(spare.ID); }},
      {"DeleteContainer", layers, [&] { return store_->DeleteContainer(c.ID); }},
      {"Delete of a container", layers, [&] { return store_->Delete(c.ID); }},
      {"Wipe", layers, [&] { return store_->Wipe(); }},
      {"DeleteImage", layers,
       [&]() -> base::Result<> {
         // DeleteImage returns the list of layers, while the table holds operations without a
         // value, so only its error is passed on.
         TRY(store_->DeleteImage(image.ID, true));
         return base::Ok();
       }},
      {"DeleteContainer", containers, [&] { return store_->DeleteContainer(c.ID); }},
      {"Delete of a container", containers, [&] { return store_->Delete(c.ID); }},
      {"Wipe", containers, [&] { return store_->Wipe(); }},
      {"Wipe", images, [&] { return store_->Wipe(); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + " with " + k.damaged);
    const std::string good = ASSERT_OK_AND_GET(base::ReadFile(k.damaged));
    // Cuts the path at its last slash and adds the lock file of the same catalogue, so
    // ".../layers.json" becomes ".../layers.lock".
    const std::string lock = k.damaged.substr(0, k.damaged.rfind('/')) +
                             (k.damaged == layers       ? "/layers.lock"
                              : k.damaged == images     ? "/images.lock"
                                                        : "/containers.lock");
    // This text breaks off inside an object and cannot be parsed. Without the new token written
    // next, the store would go on with the records it has in memory and the delete would succeed.
    ASSERT_OK(base::WriteFile(k.damaged, "[{"));
    NewToken(lock);
    // Taken after the damage and the new token, so that these two changes are part of both
    // snapshots and any difference comes from the operation.
    auto before = Snapshot(Graph(), Run());
    EXPECT_THAT(k.op(), ErrorIs(ErrCatalogueNotLoaded));
    EXPECT_EQ(Snapshot(Graph(), Run()), before);
    ASSERT_OK(base::WriteFile(k.damaged, good));
    // The restored file needs a new token too, or the store would have no reason to read it again.
    NewToken(lock);
  }
  // Once the files read again, everything is there and deletes work.
  EXPECT_THAT(store_->Layer(spare.ID), IsOk());
  EXPECT_THAT(store_->Container(c.ID), IsOk());
  ASSERT_OK(store_->DeleteContainer(c.ID));
  ASSERT_OK(store_->Wipe());
  EXPECT_EQ(LayerCount(), 0u);
}

// A crash between the two steps of a container's delete leaves the record
// of a container whose layer is already gone; it can still be deleted.
TEST_P(StoreTest, ContainerWhoseLayerIsGoneCanBeDeleted) {
  // Makes two containers, as there are two ways to delete one: DeleteContainer is tried on the
  // first and Delete on the second.
  auto a = ASSERT_OK_AND_GET(store_->CreateContainer("", {"a"}, "", "", "", nullptr));
  auto b = ASSERT_OK_AND_GET(store_->CreateContainer("", {"b"}, "", "", "", nullptr));
  ASSERT_OK(store_->SetContainerRunDirectoryFile(b.ID, "file", "data"));
  auto driver = ASSERT_OK_AND_GET(store_->GraphDriver());
  // Removes the layers from the driver directly, so that the store's catalogue knows nothing of it
  // yet. The records are taken out of the catalogue file below.
  ASSERT_OK(driver->Remove(a.LayerID));
  ASSERT_OK(driver->Remove(b.LayerID));
  const std::string dir = Graph() + "/" + Drv() + "-layers";
  const std::string text = ASSERT_OK_AND_GET(base::ReadFile(dir + "/layers.json"));
  base::Json kept = base::Json::array();
  // Copies every record except those of the two layers, so that the catalogue stays well formed.
  // The new token then makes the store read it at its next operation.
  for (const base::Json& r : ASSERT_OK_AND_GET(base::ParseJson(text))) {
    const std::string id = r.value("id", "");
    if (id != a.LayerID && id != b.LayerID) kept.push_back(r);
  }
  ASSERT_OK(base::WriteFile(dir + "/layers.json", kept.dump()));
  NewToken(dir + "/layers.lock");

  const std::string gdir = Graph() + "/" + Drv() + "-containers/";
  const std::string rdir = Run() + "/" + Drv() + "-containers/";
  ASSERT_OK(store_->DeleteContainer(a.ID));
  EXPECT_THAT(store_->Container(a.ID), ErrorIs(ErrContainerNotKnown));
  EXPECT_FALSE(PathExists(gdir + a.ID));
  EXPECT_FALSE(PathExists(rdir + a.ID));
  ASSERT_OK(store_->Delete(b.ID));
  EXPECT_THAT(store_->Container(b.ID), ErrorIs(ErrContainerNotKnown));
  // For Delete the check in the run root covers only "userdata", because that call leaves the
  // directory above it, unlike DeleteContainer in the lines before.
  EXPECT_FALSE(PathExists(rdir + b.ID + "/userdata"));
  EXPECT_THAT(store_->Containers(), IsOkAndHolds(IsEmpty()));
}

// --- Data items and container directories ---

TEST_P(StoreTest, ImageDataItems) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"img"}, layer.ID, "", nullptr));
  ASSERT_OK(store_->SetImageBigData("img", "manifest", "{}"));
  EXPECT_THAT(store_->ImageBigData(image.ID, "manifest"), IsOkAndHolds("{}"));
  EXPECT_THAT(store_->ImageBigDataSize("img", "manifest"), IsOkAndHolds(2));
  EXPECT_THAT(store_->ListImageBigData("img"), IsOkAndHolds(ElementsAre("manifest")));

  // Asking for a size gives the same error whether the key or the image is unknown. Asking for the
  // content of an unknown key gives ErrImageNotKnown, even though the image exists. Containers
  // differ here: the size for an unknown container gives ErrContainerNotKnown.
  EXPECT_THAT(store_->ImageBigDataSize("img", "never"), ErrorIs(ErrSizeNotKnown));
  EXPECT_THAT(store_->ImageBigDataSize("nothing", "manifest"), ErrorIs(ErrSizeNotKnown));
  EXPECT_THAT(store_->ImageBigData("img", "never"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(store_->ListImageBigData("nothing"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(store_->SetImageBigData("nothing", "k", "v"), ErrorIs(ErrImageNotKnown));
}

// --- Read batches ---

TEST_P(StoreTest, ReadBatchServesEveryReadAndKeepsOtherThreadsOut) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {"base"}, "", false));
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"img"}, layer.ID, "", nullptr));
  ASSERT_OK(store_->SetImageBigData("img", "k", "old"));
  auto container = ASSERT_OK_AND_GET(store_->CreateContainer("", {"ctr"}, image.ID, "", "", nullptr));
  // Set by the writer after its write has returned. It is read from the batch's thread while the
  // writer runs, hence atomic.
  std::atomic<bool> written = false;
  std::thread writer;
  ASSERT_OK(store_->ReadBatch([&]() -> base::Result<> {
    // Reads of each kind, and a nested batch, which just runs.
    EXPECT_OK(store_->ReadBatch([&]() -> base::Result<> {
      EXPECT_THAT(store_->ImageBigData("img", "k"), IsOkAndHolds("old"));
      return base::Ok();
    }));
    EXPECT_THAT(store_->Layer("base"), IsOk());
    EXPECT_THAT(store_->ImagesByTopLayer("base"), IsOkAndHolds(::testing::SizeIs(1)));
    EXPECT_THAT(store_->ContainerByLayer(container.LayerID), IsOk());
    EXPECT_TRUE(store_->Exists("ctr"));
    EXPECT_THAT(store_->GraphDriver(), IsOk());
    // Another thread's write waits for the batch to end.
    writer = std::thread([&] {
      EXPECT_OK(store_->SetImageBigData("img", "k", "new"));
      written = true;
    });
    // Gives the writer time to reach the lock. A writer that starts late cannot make the next
    // check fail; only a write that got through during the batch can.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(written);
    EXPECT_THAT(store_->ImageBigData("img", "k"), IsOkAndHolds("old"));
    return base::Ok();
  }));
  // The join has to wait until the batch has ended. Inside the batch it would block for good, as
  // the writer waits for the locks that the batch holds.
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_THAT(store_->ImageBigData("img", "k"), IsOkAndHolds("new"));
  // The reads' error is the batch's, and the locks are let go after it.
  EXPECT_THAT(store_->ReadBatch([]() -> base::Result<> { return base::Error::New("stop"); }),
              ErrorMessage("stop"));
  EXPECT_OK(store_->SetImageBigData("img", "k", "after"));
}

TEST_P(StoreTest, ReadBatchEachRunsEveryReadOnceOnSeveralThreads) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  constexpr size_t kImages = 40;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kImages; ++i) {
    auto image = ASSERT_OK_AND_GET(
        store_->CreateImage("", {fmt::format("img{}", i)}, layer.ID, "", nullptr));
    ASSERT_OK(store_->SetImageBigData(image.ID, "k", fmt::format("v{}", i)));
    ids.push_back(image.ID);
  }
  // Runs the same reads on one thread and on eight. The results must be the same, and only the
  // number of threads seen differs.
  for (size_t threads : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(threads);
    // Each call writes only the slot of its own index, so the slots need no lock as long as each
    // index runs once. The counters in `runs` check that and are atomic in case one does run
    // twice.
    std::vector<std::string> got(kImages);
    std::vector<std::atomic<int>> runs(kImages);
    std::mutex mu;
    std::condition_variable cv;
    std::set<std::thread::id> seen;
    store_->ReadBatchEach(kImages, threads, [&](size_t i) {
      ++runs[i];
      {
        // The mutex guards `seen`. Waiting on the condition variable releases it, so another
        // thread can enter, add its ID and wake the first.
        std::unique_lock<std::mutex> g(mu);
        seen.insert(std::this_thread::get_id());
        cv.notify_all();
        // Several threads must share the reads: the first waits for a
        // second (only a batch run on one thread lets it time out).
        if (threads > 1) cv.wait_for(g, std::chrono::seconds(20), [&] { return seen.size() > 1; });
      }
      // Reads of each kind, and a write that takes its turns alone.
      EXPECT_THAT(store_->Layer(layer.ID), IsOk());
      auto image = store_->Image(fmt::format("img{}", i));
      auto data = store_->ImageBigData(ids[i], "k");
      // Each call writes to the image with its own index, so the metadata read after the batch
      // shows that no write was lost between the threads.
      EXPECT_OK(store_->SetMetadata(ids[i], fmt::format("m{}", i)));
      if (image.ok() && data.ok()) got[i] = image->ID + "=" + *data;
    });
    for (size_t i = 0; i < kImages; ++i) {
      EXPECT_EQ(runs[i], 1) << i;
      // For index 3 the expected text is the fourth image's ID followed by "=v3". It pairs a
      // lookup by name with a read by ID, so a mix-up between the two would show.
      EXPECT_EQ(got[i], ids[i] + "=" + fmt::format("v{}", i));
      EXPECT_THAT(store_->Metadata(ids[i]), IsOkAndHolds(fmt::format("m{}", i)));
    }
    if (threads == 1) {
      EXPECT_EQ(seen.size(), 1u);
    } else {
      EXPECT_GT(seen.size(), 1u);
    }
  }
}

TEST_P(StoreTest, ContainerReadBatchEachHoldsTheContainerCatalogueToo) {
  constexpr size_t kContainers = 20;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kContainers; ++i) {
    auto c = ASSERT_OK_AND_GET(
        store_->CreateContainer("", {fmt::format("c{}", i)}, "", "", "", nullptr));
    ASSERT_OK(store_->SetContainerDirectoryFile(c.ID, "f", fmt::format("v{}", i)));
    // Removes the container's directory in the run root, then makes it again for even indexes
    // only. Half of the containers thus have both directories and the other half lack the one in
    // the run root.
    ASSERT_OK(base::RemoveAll(Run() + "/" + Drv() + "-containers/" + c.ID));
    if (i % 2 == 0) ASSERT_OK(store_->ContainerRunDirectory(c.ID));
    ids.push_back(c.ID);
  }
  // The write from outside the batch goes to a container of its own, so it cannot be confused with
  // the writes that the batch makes to its containers.
  auto outsider = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", "", "", nullptr));
  for (size_t threads : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> got(kContainers);
    std::atomic<bool> written = false;
    std::thread writer;
    store_->ContainerReadBatchEach(kContainers, threads, [&](size_t i) {
      // Only the first index starts the writer, so the thread object is assigned once. Its call is
      // still running at the check below, so the batch cannot have ended yet, whatever the other
      // threads have done.
      if (i == 0) {
        // A write of only the container catalogue, from outside the batch,
        // waits for it to end.
        writer = std::thread([&] {
          EXPECT_OK(store_->SetContainerBigData(outsider.ID, "k", fmt::format("{}", threads)));
          written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(written);
      }
      auto text = store_->FromContainerDirectory(fmt::format("c{}", i), "f");
      auto dirs = store_->ExistingContainerDirectories(ids[i]);
      // A write inside the batch takes its turn alone.
      EXPECT_OK(store_->SetContainerBigData(ids[i], "k", fmt::format("w{}", i)));
      // For container 4 this gives "v4+dirs" and for container 5 just "v5", so one string shows
      // both the file's content and whether the two directories were found.
      if (text.ok() && dirs.ok()) got[i] = *text + (dirs->has_value() ? "+dirs" : "");
    });
    // The writer uses `threads` and `written` by reference, so it has to be joined before this
    // round of the loop ends.
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_THAT(store_->ContainerBigData(outsider.ID, "k"), IsOkAndHolds(fmt::format("{}", threads)));
    for (size_t i = 0; i < kContainers; ++i) {
      EXPECT_EQ(got[i], fmt::format("v{}", i) + (i % 2 == 0 ? "+dirs" : "")) << i;
      EXPECT_THAT(store_->ContainerBigData(ids[i], "k"), IsOkAndHolds(fmt::format("w{}", i)));
    }
  }
}

TEST_P(StoreTest, ExistingContainerDirectoriesAreFoundButNeverMade) {
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {"ctr"}, "", "", "", nullptr));
  const std::string dir = Graph() + "/" + Drv() + "-containers/" + c.ID + "/userdata";
  const std::string run = Run() + "/" + Drv() + "-containers/" + c.ID + "/userdata";
  // Clears away the container's directories in both roots, so that the calls below start with
  // neither present.
  ASSERT_OK(base::RemoveAll(Graph() + "/" + Drv() + "-containers/" + c.ID));
  ASSERT_OK(base::RemoveAll(Run() + "/" + Drv() + "-containers/" + c.ID));

  auto none = ASSERT_OK_AND_GET(store_->ExistingContainerDirectories("ctr"));
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(PathExists(dir));
  EXPECT_FALSE(PathExists(run));
  // Makes the directory in the graph root alone. One of the two is not enough: the answer is still
  // none, and the missing one is not made on the way.
  ASSERT_OK(store_->ContainerDirectory("ctr"));
  none = ASSERT_OK_AND_GET(store_->ExistingContainerDirectories("ctr"));
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(PathExists(run));

  // Found by whatever the other calls accept, as they would return them.
  ASSERT_OK(store_->ContainerRunDirectory("ctr"));
  for (const std::string& name : {std::string("ctr"), c.ID, c.ID.substr(0, 8)}) {
    SCOPED_TRACE(name);
    auto both = ASSERT_OK_AND_GET(store_->ExistingContainerDirectories(name));
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->dir, dir);
    EXPECT_EQ(both->runDir, run);
  }
  EXPECT_THAT(store_->ExistingContainerDirectories("nothing"), ErrorIs(ErrContainerNotKnown));

  // A file where the directory goes is left to the calls that fail on it.
  auto other = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", "", "", nullptr));
  ASSERT_OK(store_->ContainerRunDirectory(other.ID));
  // A data item is stored as a file of its own name in the container's directory, so this one
  // takes the place where the "userdata" directory would go.
  ASSERT_OK(store_->SetContainerBigData(other.ID, "userdata", "x"));
  none = ASSERT_OK_AND_GET(store_->ExistingContainerDirectories(other.ID));
  EXPECT_FALSE(none.has_value());
  EXPECT_THAT(store_->ContainerDirectory(other.ID), ErrnoIs(ENOTDIR));
}

TEST_P(StoreTest, ContainerDataItemsAndDirectories) {
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer(Hex('d'), {"ctr"}, "", "", "", nullptr));
  ASSERT_OK(store_->SetContainerBigData("ctr", "state", "abc"));
  EXPECT_THAT(store_->ContainerBigData(c.ID, "state"), IsOkAndHolds("abc"));
  EXPECT_THAT(store_->ContainerBigDataSize("ctr", "state"), IsOkAndHolds(3));
  EXPECT_THAT(store_->ListContainerBigData("ctr"), IsOkAndHolds(ElementsAre("state")));
  EXPECT_THAT(store_->ContainerBigDataSize("ctr", "never"), ErrorIs(ErrSizeNotKnown));
  // An unknown container and an unknown key give different errors here, whereas for images both
  // give ErrSizeNotKnown.
  EXPECT_THAT(store_->ContainerBigDataSize("nothing", "state"), ErrorIs(ErrContainerNotKnown));

  const std::string want = Graph() + "/" + Drv() + "-containers/" + c.ID + "/userdata";
  EXPECT_THAT(store_->ContainerDirectory(c.ID.substr(0, 8)), IsOkAndHolds(want));
  EXPECT_THAT(store_->ContainerDirectory("ctr"), IsOkAndHolds(want));
  EXPECT_EQ(ModeOf(want), 0700u);
  EXPECT_THAT(store_->ContainerRunDirectory("ctr"),
              IsOkAndHolds(Run() + "/" + Drv() + "-containers/" + c.ID + "/userdata"));
  EXPECT_THAT(store_->ContainerDirectory("nothing"), ErrorIs(ErrContainerNotKnown));
  // The lookup has to fail before any directory is made, or a mistyped name would leave an empty
  // directory behind.
  EXPECT_FALSE(PathExists(Graph() + "/" + Drv() + "-containers/nothing"));

  // Missing files, subdirectories, modes, replacement.
  ASSERT_OK(base::RemoveAll(Run() + "/" + Drv() + "-containers/" + c.ID));
  EXPECT_THAT(store_->FromContainerRunDirectory("ctr", "config.json"), ErrnoIs(ENOENT));
  // Reading a missing file still made the directory in the run root, which had just been removed.
  // The read fails only for the file.
  EXPECT_TRUE(PathExists(Run() + "/" + Drv() + "-containers/" + c.ID + "/userdata"));
  ASSERT_OK(store_->SetContainerDirectoryFile("ctr", "sub/config.json", "one"));
  ASSERT_OK(store_->SetContainerDirectoryFile("ctr", "sub/config.json", "two"));
  EXPECT_THAT(store_->FromContainerDirectory("ctr", "sub/config.json"), IsOkAndHolds("two"));
  EXPECT_EQ(ModeOf(want + "/sub"), 0700u);
  EXPECT_EQ(ModeOf(want + "/sub/config.json"), 0600u);
  // A leading slash does not make the name absolute: "/pid" and "pid" are the same file inside the
  // directory.
  ASSERT_OK(store_->SetContainerRunDirectoryFile("ctr", "/pid", "7"));
  EXPECT_THAT(store_->FromContainerRunDirectory(c.ID, "pid"), IsOkAndHolds("7"));

  // The data item "userdata" and the directory take the same path: the
  // second of the two fails.
  auto other = ASSERT_OK_AND_GET(store_->CreateContainer("", {}, "", "", "", nullptr));
  ASSERT_OK(store_->SetContainerBigData(other.ID, "userdata", "x"));
  EXPECT_THAT(store_->ContainerDirectory(other.ID), ErrnoIs(ENOTDIR));
  // Here the directory came first, so writing the item fails with EISDIR, the reverse of the
  // container above. The failed write must record no size, which the next line checks.
  EXPECT_THAT(store_->SetContainerBigData("ctr", "userdata", "x"), ErrnoIs(EISDIR));
  EXPECT_THAT(store_->ContainerBigDataSize("ctr", "userdata"), ErrorIs(ErrSizeNotKnown));
}

TEST_P(StoreTest, ContainerFileNamesStayInsideTheDirectory) {
  auto c = ASSERT_OK_AND_GET(store_->CreateContainer("", {"ctr"}, "", "", "", nullptr));
  const std::string dir = ASSERT_OK_AND_GET(store_->ContainerDirectory("ctr"));
  auto outside = ASSERT_OK_AND_GET(base::TempDir::Make({}, "outside"));
  ASSERT_OK(base::WriteFile(outside.path() + "/secret", "s"));
  // Sets up three links: one to a directory outside, one to a file outside, and one back to the
  // directory itself. Only the last is allowed in names.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() + "/secret").c_str(), (dir + "/file-link").c_str()), 0);
  ASSERT_EQ(::symlink(".", (dir + "/self").c_str()), 0);

  // The names fall into three groups. Some climb out by "..", including "../userdata/x", which
  // comes back in but is refused all the same. "", "." and "/" name the directory itself, not a
  // file in it. The rest pass through a link that leads outside, whether or not the target exists.
  const char* refused[] = {"..", "../x",        "a/../../x", "../userdata/x", "",         ".",
                           "/",  "link/secret", "link/new",  "link/sub/new",  "file-link"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(store_->SetContainerDirectoryFile("ctr", name, "x"), ErrorIs(ErrInvalidID));
    EXPECT_THAT(store_->FromContainerDirectory("ctr", name), ErrorIs(ErrInvalidID));
  }
  // The refused writes must have had no effect: the file outside keeps its content, and nothing
  // new appeared beside it.
  EXPECT_THAT(base::ReadFile(outside.path() + "/secret"), IsOkAndHolds("s"));
  EXPECT_FALSE(PathExists(outside.path() + "/new"));
  EXPECT_FALSE(PathExists(outside.path() + "/sub"));

  // Names that stay inside, also through a link that does.
  const char* accepted[] = {"a/../b", "./c", "self/d", "missing/deeper/e", "a/f"};
  // "a/../b" is accepted because it never climbs above the directory, and it ends as the file "b",
  // which the check after the loop relies on. "missing/deeper/e" needs two directories that the
  // write has to make.
  for (const char* name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_OK(store_->SetContainerDirectoryFile("ctr", name, "ok"));
    EXPECT_THAT(store_->FromContainerDirectory("ctr", name), IsOkAndHolds("ok"));
  }
  // A plain file in the middle of a name is an error of its own, not a refusal.
  EXPECT_THAT(store_->FromContainerDirectory("ctr", "b/x"), ErrnoIs(ENOTDIR));
  (void)c;
}

// --- Diffs ---

TEST_P(StoreTest, DiffsThroughTheStore) {
  const std::string tar1 = MakeTar({File("a", "one")});
  const std::string tar2 = MakeTar({File("b", "two")});
  base::io::StringReader r1(tar1);
  auto base = ASSERT_OK_AND_GET(store_->PutLayer("", "", {"base"}, "", false, &r1));
  EXPECT_GT(base.size, -1);
  auto top = ASSERT_OK_AND_GET(store_->CreateLayer("", "base", {"top"}, "", false));
  // A layer created without content has no known size, shown as -1, until a diff is applied. After
  // that the size is the length of the tar.
  EXPECT_THAT(store_->LayerSize("top"), IsOkAndHolds(-1));
  base::io::StringReader r2(tar2);
  ASSERT_OK(store_->ApplyDiff("top", r2));
  EXPECT_THAT(store_->LayerSize("top"), IsOkAndHolds(static_cast<int64_t>(tar2.size())));

  auto changes = ASSERT_OK_AND_GET(store_->Changes("", "top"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Path, "/b");
  EXPECT_EQ(changes[0].Kind, pkg::archive::ChangeAdd);
  // Counts the bytes of the file's content, the three of "two", and not the length of the tar that
  // carries it.
  EXPECT_THAT(store_->DiffSize("", "top"), IsOkAndHolds(3));

  // Against the parent the applied tar comes back byte for byte.
  auto stream = ASSERT_OK_AND_GET(store_->Diff("", "top", nullptr));
  const std::string got = ASSERT_OK_AND_GET(base::io::ReadAll(*stream));
  ASSERT_OK(stream->Close());
  EXPECT_EQ(got, tar2);
  // Serving the stream may mount the layer, so closing it has to give the mount back. A count left
  // above 0 would make a later shutdown report the layer as in use.
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer("top")).MountCount, 0);

  const std::string digest = ASSERT_OK_AND_GET(store_->Layer("top")).UncompressedDigest;
  EXPECT_THAT(store_->LayersByUncompressedDigest(digest), IsOkAndHolds(::testing::SizeIs(1)));
  // The tar was applied uncompressed, so its compressed digest is the same as its uncompressed one
  // and both lookups find the layer.
  EXPECT_THAT(store_->LayersByCompressedDigest(digest), IsOkAndHolds(::testing::SizeIs(1)));
  for (const char* d : {"sha256:0000", "not a digest", ""}) {
    SCOPED_TRACE(d);
    // A digest that is unknown, malformed or empty matches nothing and gives an empty list, not an
    // error.
    EXPECT_THAT(store_->LayersByUncompressedDigest(d), IsOkAndHolds(IsEmpty()));
  }

  const std::string none = "nothing";
  EXPECT_THAT(store_->Changes("", none), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->Changes(top.ID, none), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->DiffSize("", none), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->Diff("", none, nullptr), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->LayerSize(none), ErrorIs(ErrLayerNotKnown));
  base::io::StringReader r3(tar2);
  EXPECT_THAT(store_->ApplyDiff(none, r3), ErrorIs(ErrLayerNotKnown));
}

// Files with holes, as bsdtar archives them by default and GNU tar with
// --sparse: the layer holds each file under its real name with the content
// GNU tar extracts and with its holes, and the layer's tar comes back byte
// for byte.
TEST_P(StoreTest, SparseFilesKeepTheirHolesAndTheLayerItsBytes) {
  const std::string work = dir_.path() + "/sparse";
  // Makes a file of 1 MiB that is all hole except for five bytes at 300000 and five at 700000.
  // conv=notrunc is needed, since dd would otherwise cut the file off after its own write. The
  // small file "g" follows, to show that the archive is still read correctly after the sparse
  // entry.
  ASSERT_EQ(std::system(fmt::format("set -e; mkdir -p '{0}/src/d'; cd '{0}/src';"
                                    " truncate -s 1M d/f;"
                                    " printf hello | dd of=d/f bs=1 seek=300000 conv=notrunc 2>/dev/null;"
                                    " printf world | dd of=d/f bs=1 seek=700000 conv=notrunc 2>/dev/null;"
                                    " printf after > d/g",
                                    work)
                            .c_str()),
            0);
  // Each command stores the holes differently: bsdtar in its default way and GNU tar in each of
  // three versions of its sparse format.
  const std::vector<std::string> commands = {
      "bsdtar -C src -cf out.tar .",
      "tar --sparse --format=posix --sparse-version=0.0 -C src -cf out.tar .",
      "tar --sparse --format=posix --sparse-version=0.1 -C src -cf out.tar .",
      "tar --sparse --format=posix --sparse-version=1.0 -C src -cf out.tar .",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    // What GNU tar extracts from the same archive.
    ASSERT_EQ(std::system(fmt::format("set -e; cd '{}'; rm -rf out.tar ref; mkdir ref; {};"
                                      " tar -C ref -xf out.tar",
                                      work, command)
                              .c_str()),
              0);
    const std::string tar = ASSERT_OK_AND_GET(base::ReadFile(work + "/out.tar"));
    const std::string want = ASSERT_OK_AND_GET(base::ReadFile(work + "/ref/d/f"));
    // The full length, 1048576 bytes, shows that the reference was really expanded, so the
    // comparison below is not made with a shortened file.
    ASSERT_EQ(want.size(), 1u << 20);

    base::io::StringReader r(tar);
    auto layer = ASSERT_OK_AND_GET(store_->PutLayer("", "", {}, "", false, &r)).layer;
    const std::string path = ASSERT_OK_AND_GET(store_->Mount(layer.ID, ""));
    auto tree = ASSERT_OK_AND_GET(drivers::drivertest::ReadTree(path));
    std::vector<std::string> names;
    for (const auto& [name, e] : tree) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("d", "d/f", "d/g"));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print both files of 1 MiB.
    EXPECT_TRUE(tree["d/f"].content == want);
    EXPECT_EQ(tree["d/g"].content, "after");
    struct stat st;
    ASSERT_EQ(::stat((path + "/d/f").c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. Written out in full, the file would take about 1048576
    // bytes; with its holes it needs little more than the blocks around the two short texts, so
    // the limit leaves wide room for different block sizes.
    EXPECT_LT(st.st_blocks * 512, 200000) << "the holes were written out";
    ASSERT_OK(store_->Unmount(layer.ID));

    auto stream = ASSERT_OK_AND_GET(store_->Diff("", layer.ID, nullptr));
    const std::string back = ASSERT_OK_AND_GET(base::io::ReadAll(*stream));
    ASSERT_OK(stream->Close());
    EXPECT_EQ(back.size(), tar.size());
    EXPECT_TRUE(back == tar) << "the rebuilt tar differs";
    ASSERT_OK(store_->DeleteLayer(layer.ID));
  }
}

TEST_P(StoreTest, DiffStreamOutlivesTheDriverItCameFrom) {
  // A layer without a header record: its diff comes from the driver, which
  // mounts the layer itself, so that no mount count keeps the shutdown back.
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {}, "", false));
  const std::string path = ASSERT_OK_AND_GET(store_->Mount(layer.ID, ""));
  const std::string content(300000, 'z');
  // Writes through the mount instead of applying a tar, so the store has no record of the layer's
  // original bytes and must get the diff from the driver.
  ASSERT_OK(base::WriteFile(path + "/big", content));
  ASSERT_OK(store_->Unmount(layer.ID));

  auto old_driver = ASSERT_OK_AND_GET(store_->GraphDriver());
  auto stream = ASSERT_OK_AND_GET(store_->Diff("", layer.ID, nullptr));
  // The tar producer buffers 32 KiB before its first write into the stream,
  // so once a first block arrives it is copying "big" and holds it open,
  // and keeps it open until most of the file has been read. Whether a
  // shutdown found the file open used to depend on how far the producer
  // had come; now it always does.
  std::string head(512, '\0');
  // Reads one tar block of 512 bytes. It is kept, because the tar can be parsed later only with
  // its beginning in front of the rest.
  ASSERT_OK(base::io::ReadFull(*stream, std::span<char>(head)));
  ShutdownResult r = store_->Shutdown(false);
  EXPECT_THAT(r.mounted, IsEmpty());
  if (GetParam() == "overlay") {
    // Overlay's clean-up unmounts its home, where the stream has a file
    // open; the store drops the driver all the same.
    EXPECT_THAT(r.result, ErrnoIs(EBUSY));
  } else {
    EXPECT_THAT(r.result, IsOk());
  }
  // The store moves on to a new driver while the stream still reads
  // through the old one.
  EXPECT_NE(ASSERT_OK_AND_GET(store_->GraphDriver()), old_driver);
  // Gives up the test's own hold on the old driver. From here on the stream has to keep alive
  // whatever it still needs for the reads that follow.
  old_driver.reset();
  const std::string rest = ASSERT_OK_AND_GET(base::io::ReadAll(*stream));
  ASSERT_OK(stream->Close());
  base::io::OwnedStringReader whole(head + rest);
  auto entries = ASSERT_OK_AND_GET(drivers::drivertest::ReadTar(whole));
  EXPECT_EQ(entries.at("big").content, content);
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(layer.ID)).MountCount, 0);
  // With the stream closed nothing holds the home any more.
  EXPECT_THAT(store_->Shutdown(false).result, IsOk());
}

// --- Read-only stores ---

// A store with one additional image store on the same driver: overlay with
// its image-store option, or the test driver with its own.
class ReadOnlyStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once and the test's body does not run, but TearDown still does.
    // That is why TearDown checks for a missing store and an empty path.
    if (GetParam() == "overlay" && !testing_support::IsRoot()) GTEST_SKIP() << "needs root";
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "rostore"));
    const std::string ro_root = dir_.path() + "/ro";
    // The additional store is filled by another process: this one may
    // hold its lock files only read-only.
    auto filled = base::Run(
        pkg::reexec::Command({storetest::kHelperEntryPoint, "fill-ro", ro_root, GetParam()}));
    if (!filled.ok()) {
      // The pointer is null when the failure was something other than the helper's exit, such as a
      // failed start. A helper that reports "not supported" skips the test, and any other failure
      // fails it with the helper's own message.
      const auto* exit = filled.error().As<base::ExitError>();
      if (exit != nullptr && exit->stderr_text.find("not supported") != std::string::npos) {
        GTEST_SKIP() << GetParam() << " not supported here: " << exit->stderr_text;
      }
      FAIL() << filled.error().Message() << ": " << (exit ? exit->stderr_text : "");
    }
    // The option's name depends on the driver, and its value is the graph root of the filled
    // store, one level below the root given to the helper.
    const std::string option =
        (GetParam() == "overlay" ? "overlay.imagestore=" : "vfsro.imagestore=") + ro_root +
        "/graph";
    store_ = ASSERT_OK_AND_GET(storetest::OpenStore(dir_.path() + "/main", GetParam(), {option}));
    // Finding both records shows at once that the additional store is in use. Without that, the
    // checks that writes are refused would pass for the wrong reason.
    ro_layer_ = ASSERT_OK_AND_GET(store_->Layer("ro-layer"));
    ro_image_ = ASSERT_OK_AND_GET(store_->Image("ro-image"));
  }

  void TearDown() override {
    if (store_) (void)store_->Shutdown(true);
    // Runs after the shutdown and takes away mounts that are still left below the directory, so
    // that the directory itself can be removed.
    if (!dir_.path().empty()) drivers::drivertest::UnmountUnder(dir_.path());
  }

  // Declared before the store and so destroyed after it: the directory is still there when the
  // store goes.
  base::TempDir dir_;
  std::shared_ptr<Store> store_;
  Layer ro_layer_;
  Image ro_image_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, ReadOnlyStoreTest,
                         ::testing::Values(std::string(storetest::kVfsRO), "overlay"),
                         [](const auto& info) { return info.param; });

TEST_P(ReadOnlyStoreTest, ReadsReachTheAdditionalStoreAndWritesDoNot) {
  if (GetParam() == storetest::kVfsRO) {
    EXPECT_THAT(store_->Status(),
                IsOkAndHolds(ElementsAre(::testing::Pair("Backing Filesystem", "vfsro"))));
  }
  EXPECT_TRUE(store_->Exists("ro-image"));
  EXPECT_THAT(store_->Lookup("ro-layer"), IsOkAndHolds(ro_layer_.ID));
  EXPECT_THAT(store_->Names("ro-image"), IsOkAndHolds(ElementsAre("ro-image")));
  EXPECT_THAT(store_->Metadata("ro-image"), IsOkAndHolds("ro-meta"));
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Image("ro-image")).TopLayer, ro_layer_.ID);
  EXPECT_THAT(store_->ImagesByTopLayer("ro-layer"), IsOkAndHolds(::testing::SizeIs(1)));

  // Writes look only in the read-write catalogues, so a record of the additional store is answered
  // like an unknown one. The errors are those that an identifier nobody has would give, not a
  // separate one for read-only records.
  EXPECT_THAT(store_->SetNames("ro-image", {"x"}), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->SetMetadata("ro-image", "x"), ErrorIs(ErrNotAnyKind));
  EXPECT_THAT(store_->SetImageBigData("ro-image", "k", "v"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(store_->PutLayer("", "ro-layer", {}, "", false, nullptr), ErrorIs(ErrLayerNotKnown));
  base::io::OwnedStringReader r(MakeTar({File("x", "x")}));
  EXPECT_THAT(store_->ApplyDiff("ro-layer", r), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->Mount("ro-layer", ""), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->DeleteLayer("ro-layer"), ErrorIs(ErrNotALayer));
  EXPECT_THAT(store_->DeleteImage("ro-image", true), ErrorIs(ErrNotAnImage));
  EXPECT_THAT(store_->Delete("ro-image"), ErrorIs(ErrLayerNotKnown));
  // Wipe succeeds and empties only the store's own catalogues, so the image of the additional
  // store is still found afterwards.
  EXPECT_OK(store_->Wipe());
  EXPECT_THAT(store_->Image("ro-image"), IsOk());

  // Data items: the first catalogue that answers.
  EXPECT_THAT(store_->ImageBigData("ro-image", "only-ro"), IsOkAndHolds("from-ro"));
  EXPECT_THAT(store_->ImageBigDataSize("ro-image", "only-ro"), IsOkAndHolds(7));

  // Diffs of a read-only layer are served by its own catalogue.
  EXPECT_THAT(store_->DiffSize("", "ro-layer"), IsOkAndHolds(2));
  auto changes = ASSERT_OK_AND_GET(store_->Changes("", "ro-layer"));
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Path, "/ro-file");
  // Against another layer than its parent, so that the driver produces the
  // tar (a rebuild against the parent would have to record a mount, which
  // a read-only catalogue cannot).
  auto stream = ASSERT_OK_AND_GET(store_->Diff("ro-empty", "ro-layer", nullptr));
  auto entries = ASSERT_OK_AND_GET(drivers::drivertest::ReadTar(*stream));
  ASSERT_OK(stream->Close());
  EXPECT_EQ(entries.at("ro-file").content, "ro");
  EXPECT_THAT(store_->LayerSize("ro-layer"), IsOkAndHolds(ro_layer_.UncompressedSize));

  // An image of ours on a read-only layer: its record goes, then the walk
  // reaches a layer that the read-write catalogue cannot delete.
  ASSERT_OK(store_->CreateImage("", {"on-ro"}, "ro-layer", "", nullptr));
  EXPECT_THAT(store_->DeleteImage("on-ro", true), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store_->Image("on-ro"), ErrorIs(ErrImageNotKnown));
  EXPECT_THAT(store_->Layer("ro-layer"), IsOk());
}

TEST_P(ReadOnlyStoreTest, RecordsInBothCataloguesAreListedOncePerCatalogue) {
  // An image on a layer of the additional store.
  auto image = ASSERT_OK_AND_GET(store_->CreateImage("", {"mine"}, "ro-layer", "", nullptr));
  // The image was created with the layer's name, and the record holds the full ID, although that
  // layer lives in the other catalogue.
  EXPECT_EQ(image.TopLayer, ro_layer_.ID);
  EXPECT_THAT(store_->ImagesByTopLayer(ro_layer_.ID), IsOkAndHolds(::testing::SizeIs(2)));

  // The same IDs in the read-write catalogues.
  base::io::OwnedStringReader r(MakeTar({File("ro-file", "ro")}));
  // Reuses the ID of a read-only layer. That is no conflict, because IDs are unique only within
  // one catalogue, and it gives the two records of one ID that the rest of the test needs.
  auto rw = ASSERT_OK_AND_GET(store_->PutLayer(ro_layer_.ID, "", {"rw-copy"}, "", false, &r));
  auto rw_image =
      ASSERT_OK_AND_GET(store_->CreateImage(ro_image_.ID, {}, rw.layer.ID, "", nullptr));
  ASSERT_OK(store_->SetImageBigData(rw_image.ID, "both", "rw-both"));

  auto layers = ASSERT_OK_AND_GET(store_->Layers());
  // These are the new copy, "ro-layer" and "ro-empty". The read-write catalogue is listed first,
  // and a record with the same ID in the other is not left out.
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_EQ(layers[0].Names, std::vector<std::string>{"rw-copy"});
  EXPECT_EQ(layers[1].Names, std::vector<std::string>{"ro-layer"});
  // A lookup of one ID stops at the first catalogue that knows it, so the read-write copy hides
  // the read-only one, although a listing shows both.
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer(ro_layer_.ID)).Names,
            std::vector<std::string>{"rw-copy"});
  EXPECT_THAT(store_->Images(), IsOkAndHolds(::testing::SizeIs(3)));

  EXPECT_THAT(store_->ImageBigData(ro_image_.ID, "both"), IsOkAndHolds("rw-both"));
  // A key the read-write copy lacks comes from the read-only copy, but the
  // key list is the read-write copy's.
  EXPECT_THAT(store_->ImageBigData(ro_image_.ID, "only-ro"), IsOkAndHolds("from-ro"));
  EXPECT_THAT(store_->ListImageBigData(ro_image_.ID), IsOkAndHolds(ElementsAre("both")));

  const std::string digest = ro_layer_.UncompressedDigest;
  base::io::OwnedStringReader r2(MakeTar({File("ro-file", "ro")}));
  // The same content gives the same digest, so this layer joins the read-write copy and the
  // read-only original in the lookup, three in all. The read-only one must come last.
  auto second = ASSERT_OK_AND_GET(store_->PutLayer("", "", {}, "", false, &r2));
  auto by_digest = ASSERT_OK_AND_GET(store_->LayersByUncompressedDigest(digest));
  ASSERT_EQ(by_digest.size(), 3u);
  EXPECT_EQ(by_digest[2].Names, std::vector<std::string>{"ro-layer"});
  (void)second;
}

}  // namespace
}  // namespace storage
