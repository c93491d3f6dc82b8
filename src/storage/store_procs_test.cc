// The store shared by several processes on one graph root. Helpers are this
// binary started again under the helper entry point (store_test_util.h), so
// that each runs with one thread and its own lock registry.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"
#include "base/temp.h"
#include "storage/drivers/drivertest/tree.h"
#include "storage/errors.h"
#include "storage/pkg/reexec/reexec.h"
#include "storage/store.h"
#include "storage/store_test_util.h"
#include "testing/matchers.h"

namespace storage {
namespace {

using drivers::drivertest::File;
using drivers::drivertest::MakeTar;
using testing_support::ErrorIs;
using testing_support::IsOk;

base::Result<base::ChildProcess> StartHelper(std::vector<std::string> args,
                                             base::Stdio in = base::Stdio::Null()) {
  args.insert(args.begin(), storetest::kHelperEntryPoint);
  base::ProcessOptions o = pkg::reexec::Command(std::move(args));
  o.in = in;
  o.out = base::Stdio::Pipe();
  o.err = base::Stdio::Pipe();
  return base::ChildProcess::Start(o);
}

// Waits for a helper; fails with what it wrote to standard error.
base::Result<std::string> Finish(base::ChildProcess& child) {
  std::string out = base::ReadAll(child.stdout_pipe().get()).value_or("");
  std::string err = base::ReadAll(child.stderr_pipe().get()).value_or("");
  if (auto r = child.Wait(); !r.ok()) return r.error().Wrap(err);
  return out;
}

class StoreProcessesTest : public storetest::DriverStoreTest {
 protected:

  std::string Root() const { return dir_.path(); }

};

INSTANTIATE_TEST_SUITE_P(Drivers, StoreProcessesTest, ::testing::Values("vfs", "overlay"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreProcessesTest, ConcurrentCreatorsLoseNothingAndReadersSeeWholeFiles) {
  constexpr int kProcs = 4;
  constexpr int kEach = 6;
  const std::string stop = Root() + "/stop";
  auto reader = ASSERT_OK_AND_GET(StartHelper({"read", Root(), store_->GraphDriverName(), stop}));
  std::vector<base::ChildProcess> creators;
  for (int p = 0; p < kProcs; ++p) {
    creators.push_back(ASSERT_OK_AND_GET(StartHelper(
        {"create", Root(), GetParam(), std::to_string(kEach), fmt::format("p{}", p)})));
  }
  // This process writes too, through its own cached store.
  for (int i = 0; i < kEach; ++i) {
    // Formatted: GCC 12 warns of an overlapping copy in `"mine-" + number`,
    // which cannot overlap (GCC bug 105329).
    ASSERT_OK(store_->CreateLayer("", "", {fmt::format("mine-{}", i)}, "", false));
  }
  for (auto& c : creators) {
    SCOPED_TRACE(c.pid());
    EXPECT_THAT(Finish(c), IsOk());
  }
  ASSERT_OK(base::WriteFile(stop, ""));
  auto parses = Finish(reader);
  ASSERT_OK(parses);
  EXPECT_GT(std::stol(*parses), 0);

  auto layers = ASSERT_OK_AND_GET(store_->Layers());
  auto images = ASSERT_OK_AND_GET(store_->Images());
  auto containers = ASSERT_OK_AND_GET(store_->Containers());
  // Each triple is a layer, an image on it and a container with a layer of
  // its own.
  EXPECT_EQ(layers.size(), static_cast<size_t>(kProcs * kEach * 2 + kEach));
  EXPECT_EQ(images.size(), static_cast<size_t>(kProcs * kEach));
  EXPECT_EQ(containers.size(), static_cast<size_t>(kProcs * kEach));
  for (const Image& i : images) {
    SCOPED_TRACE(i.ID);
    EXPECT_THAT(store_->Layer(i.TopLayer), IsOk());
  }
  for (const Container& c : containers) {
    SCOPED_TRACE(c.ID);
    auto layer = store_->Layer(c.LayerID);
    ASSERT_OK(layer);
    auto image = store_->Image(c.ImageID);
    ASSERT_OK(image);
    EXPECT_EQ(layer->Parent, image->TopLayer);
  }
}

TEST_P(StoreProcessesTest, AnotherProcessShutdownGivesAFreshDriver) {
  auto layer = ASSERT_OK_AND_GET(store_->CreateLayer("", "", {"kept"}, "", false));
  // Load right before the other process shuts down: however coarse the
  // lock file's times, the shutdown must be seen.
  auto before = ASSERT_OK_AND_GET(store_->GraphDriver());
  auto child = ASSERT_OK_AND_GET(StartHelper({"shutdown", Root(), GetParam()}));
  ASSERT_OK(Finish(child));
  // A file-system clock coarser than ours can stamp the touch with a time
  // before our load: put the lock file's times back to say so.
  const std::string lock = Root() + "/graph/storage.lock";
  struct timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 1000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  auto after = ASSERT_OK_AND_GET(store_->GraphDriver());
  EXPECT_NE(after, before);
  // Once only: the next call keeps the new driver.
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->GraphDriver()), after);
  EXPECT_THAT(store_->Layer("kept"), IsOk());

  // A layer made by the other process is seen through the reloaded catalogue.
  auto creator = ASSERT_OK_AND_GET(StartHelper({"create", Root(), GetParam(), "1", "other"}));
  ASSERT_OK(Finish(creator));
  EXPECT_THAT(store_->Layer("l-other-0"), IsOk());
  EXPECT_THAT(store_->Image("i-other-0"), IsOk());
  (void)layer;
}

TEST_P(StoreProcessesTest, ReadBatchSeesEarlierWritesAndHoldsLaterOnesOff) {
  auto earlier = ASSERT_OK_AND_GET(StartHelper({"create", Root(), GetParam(), "1", "earlier"}));
  ASSERT_OK(Finish(earlier));
  const std::string graph = Root() + "/graph/" + store_->GraphDriverName();
  std::optional<base::ChildProcess> later;
  ASSERT_OK(store_->ReadBatch([&]() -> base::Result<> {
    // The batch checked each catalogue for the other process's writes.
    EXPECT_THAT(store_->Layer("l-earlier-0"), IsOk());
    EXPECT_THAT(store_->Image("i-earlier-0"), IsOk());
    EXPECT_THAT(store_->Container("c-earlier-0"), IsOk());
    later = TRY(StartHelper({"create", Root(), GetParam(), "1", "later"}));
    // Whenever it gets that far, the other process waits for the batch's
    // locks before it writes anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(base::ReadFile(graph + "-layers/layers.json").value_or("").find("l-later-0"),
              std::string::npos);
    EXPECT_EQ(base::ReadFile(graph + "-images/images.json").value_or("").find("i-later-0"),
              std::string::npos);
    return base::Ok();
  }));
  ASSERT_TRUE(later.has_value());
  ASSERT_OK(Finish(*later));
  // Past the batch, each operation checks again.
  EXPECT_THAT(store_->Layer("l-later-0"), IsOk());
  EXPECT_THAT(store_->Image("i-later-0"), IsOk());
}

TEST_P(StoreProcessesTest, KilledPutLayerIsRemovedByTheNextOpen) {
  const std::string root = Root() + "/killed";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::Fd read_end(fds[0]), write_end(fds[1]);
  auto child = ASSERT_OK_AND_GET(
      StartHelper({"put", root, GetParam()}, base::Stdio::FromFd(read_end.get())));
  read_end.Reset();

  // Half a tar, then wait until the layer is recorded as incomplete.
  const std::string tar = MakeTar({File("big", std::string(1 << 20, 'x'))});
  ASSERT_OK(base::WriteAll(write_end.get(), std::string_view(tar).substr(0, tar.size() / 2)));
  const std::string layers_json =
      root + "/graph/" + store_->GraphDriverName() + "-layers/layers.json";
  bool incomplete = false;
  for (int i = 0; i < 1000 && !incomplete; ++i) {
    incomplete = base::ReadFile(layers_json).value_or("").find("incomplete") != std::string::npos;
    if (!incomplete) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(incomplete);
  ASSERT_OK(child.Signal(SIGKILL));
  (void)Finish(child);
  write_end.Reset();

  auto store = ASSERT_OK_AND_GET(storetest::OpenStore(root, GetParam()));
  EXPECT_THAT(store->Layer("partial"), ErrorIs(ErrLayerNotKnown));
  EXPECT_THAT(store->Layers(), testing_support::IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_EQ(base::ReadFile(layers_json).value_or("").find("incomplete"), std::string::npos);
  // The store works on: a new layer of the same name.
  EXPECT_THAT(store->CreateLayer("", "", {"partial"}, "", false), IsOk());
  (void)store->Shutdown(true);
}

TEST_P(StoreProcessesTest, OpenDiffStreamWhileAnotherProcessWrites) {
  const std::string tar = MakeTar({File("a", std::string(200000, 'a')), File("b", "bee")});
  base::io::StringReader r(tar);
  auto layer = ASSERT_OK_AND_GET(store_->PutLayer("", "", {"streamed"}, "", false, &r));
  auto stream = ASSERT_OK_AND_GET(store_->Diff("", "streamed", nullptr));
  char buf[1024];
  ASSERT_OK(base::io::ReadFull(*stream, std::span<char>(buf, sizeof buf)));

  auto churn = ASSERT_OK_AND_GET(StartHelper({"churn", Root(), GetParam(), "8"}));
  ASSERT_OK(Finish(churn));

  const std::string rest = ASSERT_OK_AND_GET(base::io::ReadAll(*stream));
  ASSERT_OK(stream->Close());
  EXPECT_EQ(std::string(buf, sizeof buf) + rest, tar);

  // Closing the stream saved the layer catalogue over what the other
  // process wrote: its layers must all still be there.
  auto layers = ASSERT_OK_AND_GET(store_->Layers());
  std::set<std::string> names;
  for (const Layer& l : layers) names.insert(l.Names.begin(), l.Names.end());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(names.contains("churn-" + std::to_string(i)));
  }
  EXPECT_EQ(ASSERT_OK_AND_GET(store_->Layer("streamed")).MountCount, 0);
  // Every churned image that was kept resolves its top layer.
  for (const Image& i : ASSERT_OK_AND_GET(store_->Images())) {
    EXPECT_THAT(store_->Layer(i.TopLayer), IsOk());
  }
  (void)layer;
}

// The program `name` found in PATH, or empty.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return "";
}

// Runs the "crash-ops" helper under strace, which kills it with SIGKILL on
// entry to its Nth rename, so that the rename never happens: the state on
// disk is that after save N-1, with the temporary file of save N left
// behind. Over every N, each step between two catalogue saves of the
// create and delete paths is cut once. The next open must leave a store in
// which records and driver directories agree, every acknowledged step
// holds, no temporary catalogue file is left, and every container can be
// deleted.
class StoreKillTest : public StoreProcessesTest {
 protected:
  void SetUp() override {
    StoreProcessesTest::SetUp();
    if (IsSkipped()) return;
    strace_ = FindProgram("strace");
    if (strace_.empty()) GTEST_SKIP() << "strace is not installed";
    if (!base::Run({.path = strace_, .args = {"strace", "-qq", "-o", "/dev/null", "true"}}).ok()) {
      GTEST_SKIP() << "strace cannot trace here";
    }
    // strace runs the helper by the name it finds in PATH, so that its
    // argument 0 is the entry point's name.
    bin_ = Root() + "/bin";
    ASSERT_EQ(::mkdir(bin_.c_str(), 0700), 0);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(::symlink(self, (bin_ + "/" + storetest::kHelperEntryPoint).c_str()), 0);
  }

  // Starts the helper in `mode` below `root`, to be killed at rename `n`.
  base::Result<base::ChildProcess> StartKilled(const std::string& root, int n,
                                               const std::string& mode = "crash-ops",
                                               const std::vector<std::string>& more = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("PATH=")) env.emplace_back(*e);
    }
    env.push_back("PATH=" + bin_ + ":/usr/bin:/bin");
    std::vector<std::string> args = {"strace", "-qq", "-o", "/dev/null", "-e", "trace=/^rename",
                                     "-e", fmt::format("inject=/^rename:signal=KILL:when={}", n),
                                     storetest::kHelperEntryPoint, mode, root, GetParam()};
    args.insert(args.end(), more.begin(), more.end());
    return base::ChildProcess::Start(base::ProcessOptions{
        .path = strace_,
        .args = std::move(args),
        .env = env,
        .out = base::Stdio::Pipe(),
        .err = base::Stdio::Pipe()});
  }

  // Waits for a helper. Returns its acknowledgement lines; sets `finished`
  // when it ran to its end rather than being killed.
  std::vector<std::string> FinishKilled(base::ChildProcess& child, bool* finished) {
    std::string out = base::ReadAll(child.stdout_pipe().get()).value_or("");
    std::string err = base::ReadAll(child.stderr_pipe().get()).value_or("");
    auto waited = child.Wait();
    *finished = waited.ok();
    if (!waited.ok()) {
      const auto* exit = waited.error().As<base::ExitError>();
      EXPECT_TRUE(exit != nullptr && exit->signal == SIGKILL)
          << waited.error().Message() << ": " << err;
    }
    std::vector<std::string> lines;
    for (size_t start = 0; start < out.size();) {
      size_t nl = out.find('\n', start);
      if (nl == std::string::npos) break;
      lines.push_back(out.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }

  // The IDs that have a directory of the driver's.
  std::set<std::string> DriverLayerDirs(const std::string& graph) {
    const std::string dir = GetParam() == "vfs" ? graph + "/vfs/dir" : graph + "/" + GetParam();
    std::set<std::string> ids;
    auto tree = drivers::drivertest::ReadTree(dir);
    for (const auto& [path, e] : tree.value_or(std::map<std::string, drivers::drivertest::Entry>{})) {
      if (path.find('/') == std::string::npos && path != "l") ids.insert(path);
    }
    return ids;
  }

  void CheckReopened(const std::string& root, const std::vector<std::string>& acks) {
    using storetest::CrashID;
    std::map<std::string, std::set<std::string>> live, gone;
    for (const std::string& a : acks) {
      const size_t sp = a.find(' ');
      const std::string kind = a.substr(1, sp - 1), id = a.substr(sp + 1);
      if (a[0] == '+') {
        live[kind].insert(id);
      } else if (a[0] == '?') {
        live[kind].erase(id);  // may be gone or not
      } else {
        gone[kind].insert(id);
      }
    }
    auto store = ASSERT_OK_AND_GET(storetest::OpenStore(root, GetParam()));
    for (const std::string& id : live["layer"]) EXPECT_THAT(store->Layer(id), IsOk()) << id;
    for (const std::string& id : live["image"]) EXPECT_THAT(store->Image(id), IsOk()) << id;
    for (const std::string& id : live["container"]) {
      EXPECT_THAT(store->Container(id), IsOk()) << id;
    }
    for (const std::string& id : gone["layer"]) {
      EXPECT_THAT(store->Layer(id), ErrorIs(ErrLayerNotKnown)) << id;
    }
    for (const std::string& id : gone["image"]) {
      EXPECT_THAT(store->Image(id), ErrorIs(ErrImageNotKnown)) << id;
    }
    for (const std::string& id : gone["container"]) {
      EXPECT_THAT(store->Container(id), ErrorIs(ErrContainerNotKnown)) << id;
    }
    // An acknowledged layer with content still gives back its tar.
    for (const auto& [id, content] :
         {std::pair{CrashID(storetest::kCrashBase), MakeTar({File("f", "base")})},
          std::pair{CrashID(storetest::kCrashTop), MakeTar({File("g", "top")})}}) {
      if (!live["layer"].contains(id)) continue;
      auto diff = ASSERT_OK_AND_GET(store->Diff("", id, nullptr));
      EXPECT_THAT(base::io::ReadAll(*diff), testing_support::IsOkAndHolds(content)) << id;
      ASSERT_OK(diff->Close());
    }

    // Records and driver directories agree, and no temporary catalogue file
    // is left.
    const std::string graph = root + "/graph";
    std::set<std::string> records;
    for (const Layer& l : ASSERT_OK_AND_GET(store->Layers())) records.insert(l.ID);
    EXPECT_EQ(DriverLayerDirs(graph), records);
    for (const std::string& dir :
         {graph + "/" + GetParam() + "-layers", graph + "/" + GetParam() + "-images",
          graph + "/" + GetParam() + "-containers", root + "/run/" + GetParam() + "-layers"}) {
      auto tree = drivers::drivertest::ReadTree(dir);
      for (const auto& [path, e] :
           tree.value_or(std::map<std::string, drivers::drivertest::Entry>{})) {
        EXPECT_FALSE(path.starts_with(".tmp-")) << dir << "/" << path;
      }
    }
    for (const Image& i : ASSERT_OK_AND_GET(store->Images())) {
      EXPECT_THAT(store->Layer(i.TopLayer), IsOk()) << i.ID;
    }
    // Every container can be deleted, and no layer of one is left behind.
    for (const Container& c : ASSERT_OK_AND_GET(store->Containers())) {
      EXPECT_THAT(store->DeleteContainer(c.ID), IsOk()) << c.ID;
    }
    const std::set<std::string> plain = {CrashID(storetest::kCrashBase),
                                         CrashID(storetest::kCrashSpare),
                                         CrashID(storetest::kCrashTop)};
    for (const Layer& l : ASSERT_OK_AND_GET(store->Layers())) {
      EXPECT_TRUE(plain.contains(l.ID)) << "left behind: " << l.ID;
    }
    (void)store->Shutdown(true);
  }

  std::string strace_;
  std::string bin_;
};

INSTANTIATE_TEST_SUITE_P(Drivers, StoreKillTest, ::testing::Values("vfs", "overlay"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreKillTest, KillAtEveryCatalogueSaveLeavesAConsistentStore) {
  // The helpers of one batch run side by side; each has a root of its own.
  constexpr int kBatch = 8;
  int renames = -1;
  for (int first = 1; renames < 0 && first < 500; first += kBatch) {
    std::vector<base::ChildProcess> children;
    for (int n = first; n < first + kBatch; ++n) {
      children.push_back(
          ASSERT_OK_AND_GET(StartKilled(Root() + fmt::format("/kill-{}", n), n)));
    }
    for (int i = 0; i < kBatch; ++i) {
      const int n = first + i;
      SCOPED_TRACE(fmt::format("killed at rename {}", n));
      bool finished = false;
      std::vector<std::string> acks = FinishKilled(children[i], &finished);
      if (HasFailure()) return;
      if (finished) {
        if (renames < 0) renames = n - 1;
        continue;
      }
      ASSERT_LT(renames, 0) << "a helper with fewer renames ran to its end";
      CheckReopened(Root() + fmt::format("/kill-{}", n), acks);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(renames, 20) << "the steps above save far more often";
}

// A create without content is saved once, after the driver made the layer;
// killed at any of its renames, it must leave nothing that outlives it
// without a record. A store that was open all along (and saw no change)
// creates the same ID again where it was not saved, and a store opened afterwards finds records and
// driver directories agreeing and no marker of the create.
TEST_P(StoreKillTest, KilledCreateLeavesNoUnrecordedLayer) {
  const std::string id(64, 'c');
  auto markers = [&](const std::string& root) {
    std::vector<std::string> found;
    auto tree = drivers::drivertest::ReadTree(root + "/graph/" + GetParam() + "-layers");
    for (const auto& [path, e] :
         tree.value_or(std::map<std::string, drivers::drivertest::Entry>{})) {
      if (path.ends_with(".creating")) found.push_back(path);
    }
    return found;
  };
  int n = 1;
  for (bool finished = false; !finished && n < 20; ++n) {
    SCOPED_TRACE(fmt::format("killed at rename {}", n));
    const std::string seen = Root() + fmt::format("/seen-{}", n);
    const std::string unseen = Root() + fmt::format("/unseen-{}", n);
    auto open = ASSERT_OK_AND_GET(storetest::OpenStore(seen, GetParam()));
    for (const std::string& root : {seen, unseen}) {
      auto child = ASSERT_OK_AND_GET(StartKilled(root, n, "create-layer", {id}));
      std::vector<std::string> acks = FinishKilled(child, &finished);
      if (HasFailure()) return;
      EXPECT_EQ(acks.size(), finished ? 1u : 0u);
    }
    if (finished) break;

    // Cut after the rename of layers.json, the create shows as done.
    if (!open->Layer(id).ok()) {
      EXPECT_THAT(open->CreateLayer(id, "", {}, "", false), IsOk());
    }
    EXPECT_EQ(DriverLayerDirs(seen + "/graph"), std::set<std::string>{id});
    (void)open->Shutdown(true);

    auto fresh = ASSERT_OK_AND_GET(storetest::OpenStore(unseen, GetParam()));
    std::set<std::string> records;
    for (const Layer& l : ASSERT_OK_AND_GET(fresh->Layers())) records.insert(l.ID);
    EXPECT_EQ(DriverLayerDirs(unseen + "/graph"), records);
    EXPECT_THAT(markers(unseen), ::testing::IsEmpty());
    if (!records.contains(id)) {
      EXPECT_THAT(fresh->CreateLayer(id, "", {}, "", false), IsOk());
    }
    EXPECT_THAT(markers(unseen), ::testing::IsEmpty());
    (void)fresh->Shutdown(true);
  }
  EXPECT_GT(n, 1) << "the create was never cut";
}

TEST(StoreOpenTest, CataloguesAreReadOnceWhenOpened) {
  auto dir = ASSERT_OK_AND_GET(base::TempDir::Make({}, "storeopen"));
  auto creator = ASSERT_OK_AND_GET(StartHelper({"create", dir.path(), "vfs", "1", "t"}));
  ASSERT_OK(Finish(creator));
  auto store = ASSERT_OK_AND_GET(storetest::OpenStore(dir.path(), "vfs"));
  // Replace the files behind the store's back, without a new change token:
  // nobody changed the catalogues as far as the lock files tell, so the
  // store must not read them again.
  for (const char* f : {"vfs-layers/layers.json", "vfs-images/images.json",
                        "vfs-containers/containers.json"}) {
    ASSERT_OK(base::WriteFile(dir.path() + "/graph/" + f, "[]"));
  }
  EXPECT_THAT(store->Layers(), testing_support::IsOkAndHolds(::testing::SizeIs(2)));
  EXPECT_THAT(store->Images(), testing_support::IsOkAndHolds(::testing::SizeIs(1)));
  EXPECT_THAT(store->Containers(), testing_support::IsOkAndHolds(::testing::SizeIs(1)));
  (void)store->Shutdown(false);
}

}  // namespace
}  // namespace storage
