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
        {"create", Root(), GetParam(), std::to_string(kEach), "p" + std::to_string(p)})));
  }
  // This process writes too, through its own cached store.
  for (int i = 0; i < kEach; ++i) {
    ASSERT_OK(store_->CreateLayer("", "", {"mine-" + std::to_string(i)}, "", false));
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
