// A process writing an image into the store is killed at random points; the
// store it leaves must take the same image again, and read back the bytes
// it was given.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/process.h"
#include "image/storage/storage_image.h"
#include "image/storage/test_util.h"
#include "storage/pkg/reexec/reexec.h"
#include "testing/matchers.h"

namespace image::storage::testutil {
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::IsOk;

constexpr char kWriterEntryPoint[] = "image-storage-test-writer";
constexpr char kImageName[] = "crash:latest";

// Three layers of 256 KiB, the middle one compressed, so that a kill lands
// inside an apply as often as between the steps. `seed` varies every byte.
const TestImage& CrashImage(int seed) {
  static auto* images = new std::map<int, TestImage>;
  if (auto it = images->find(seed); it != images->end()) return it->second;
  TestImage& img = (*images)[seed];
  for (int i = 0; i < 3; ++i) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int f = 0; f < 8; ++f) {
      std::string content(32 << 10, '\0');
      uint32_t x = 2654435761u * static_cast<uint32_t>(seed * 1000 + i * 100 + f + 1);
      for (char& c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      files.emplace_back(fmt::format("layer{}/file{:02}", i, f), std::move(content));
    }
    std::string tar = TarOf(files, {fmt::format("layer{}", i)});
    img.layers.push_back(Described(i % 2 == 0 ? tar : Gzip(tar)));
  }
  img.signatures = {"signature one", fmt::format("signature of {}", seed)};
  img.Finish();
  return img;
}

// The writer: opens the store of its arguments (graph root, run root),
// says so on standard output, writes the image of the seed under
// kImageName and exits 0.
void WriterMain() {
  std::vector<std::string> args = ::storage::pkg::reexec::Args();
  if (args.size() != 4) ::_exit(2);
  auto store =
      ::storage::GetStore({.RunRoot = args[2], .GraphRoot = args[1], .GraphDriverName = "vfs"});
  if (!store.ok()) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    ::_exit(3);
  }
  storageTransport transport;
  auto ref = transport.ParseStoreReference(*store, kImageName);
  if (!ref.ok()) ::_exit(4);
  const TestImage& image = CrashImage(std::stoi(args[3]));
  if (::write(1, "R", 1) != 1) ::_exit(5);
  if (auto r = WriteImage(**ref, image); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    ::_exit(6);
  }
  ::_exit(0);
}

constexpr int kOld = 1, kNew = 2;

class CrashTest : public StoreTest {
 protected:
  // A kill loses no page-cache data, so the store's flushes to disk only
  // cost time here: a memory file system where there is one.
  void SetUp() override {
    struct stat st;
    Open("vfs", ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "");
  }

  // Runs the writer of image `seed`; with `kill_after`, kills it that long
  // after it began writing. Returns how long it wrote and how it ended.
  std::pair<Clock::duration, base::Result<>> RunWriter(int seed,
                                                       std::optional<Clock::duration> kill_after) {
    auto child = base::ChildProcess::Start([&] {
      base::ProcessOptions o = ::storage::pkg::reexec::Command(
          {kWriterEntryPoint, graph_root(), run_root(), std::to_string(seed)});
      o.out = base::Stdio::Pipe();
      o.err = base::Stdio::Inherit();
      return o;
    }());
    if (!child.ok()) return {Clock::duration{}, child.error()};
    char mark = 0;
    if (::read(child->stdout_pipe().get(), &mark, 1) != 1) {
      return {Clock::duration{}, child->Wait()};
    }
    const auto start = Clock::now();
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      (void)child->Signal(SIGKILL);
    }
    auto ended = child->Wait();
    return {Clock::now() - start, ended};
  }

  // Whether the image that `text` names reads back as image `seed`, byte
  // for byte.
  bool ImageIs(std::string_view text, int seed) {
    const TestImage& image = CrashImage(seed);
    auto src = newImageSource(*Ref(text));
    if (!src.ok()) return false;
    auto manifest = (*src)->GetManifest();
    auto sigs = (*src)->GetSignatures(base::Context::Background());
    if (!manifest.ok() || manifest->bytes != image.manifest || !sigs.ok() ||
        *sigs != image.signatures) {
      return false;
    }
    std::vector<const Blob*> blobs = {&image.config};
    for (const Blob& l : image.layers) blobs.push_back(&l);
    for (const Blob* b : blobs) {
      auto blob = (*src)->GetBlob(b->info);
      if (!blob.ok()) return false;
      auto got = base::io::ReadAll(*blob->stream);
      if (!blob->stream->Close().ok() || !got.ok()) return false;
      const bool gz = b->bytes.starts_with("\x1f\x8b");
      if (gz ? Gunzip(*got) != Gunzip(b->bytes) : *got != b->bytes) return false;
    }
    return true;
  }

  // Back to only the old image, named, with no other layer: the next write
  // starts from scratch, over whatever a kill left that the store keeps.
  void ResetTo(const std::string& old_id) {
    for (const ::storage::Image& img : ASSERT_OK_AND_GET(store_->Images())) {
      if (img.ID != old_id) {
        ASSERT_THAT(store_->DeleteImage(img.ID, true), IsOk());
      }
    }
    ASSERT_THAT(store_->SetNames(old_id, {std::string("docker.io/library/") + kImageName}), IsOk());
    std::set<std::string> keep;
    for (std::string l = store_->Image(old_id)->TopLayer; !l.empty();
         l = store_->Layer(l)->Parent) {
      keep.insert(l);
    }
    for (bool progress = true; progress;) {
      progress = false;
      for (const ::storage::Layer& l : ASSERT_OK_AND_GET(store_->Layers())) {
        if (!keep.contains(l.ID) && store_->DeleteLayer(l.ID).ok()) progress = true;
      }
    }
    ASSERT_THAT(store_->Layers(), testing_support::IsOkAndHolds(::testing::SizeIs(keep.size())));
  }
};

TEST_F(CrashTest, KilledWritesLeaveAStoreThatTakesTheImageAgain) {
  (void)CrashImage(kOld), (void)CrashImage(kNew);  // made before the clock runs
  ASSERT_THAT(RunWriter(kOld, std::nullopt).second, IsOk());
  const std::string old_id = ASSERT_OK_AND_GET(store_->Image(Ref(kImageName)->reference())).ID;
  ASSERT_TRUE(ImageIs(kImageName, kOld));
  // How long a whole write of the new image takes here and now.
  auto [full, whole] = RunWriter(kNew, std::nullopt);
  ASSERT_THAT(whole, IsOk());
  ASSERT_TRUE(ImageIs(kImageName, kNew));
  ResetTo(old_id);

  // Kill points spread over the whole write (a little past it, so that a
  // kill at the very end is among them), every other one in its last part,
  // where the image is committed; the seed keeps the sequence.
  std::mt19937 rng(20261226);
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
  std::uniform_int_distribution<int64_t> anywhere(0, us * 11 / 10), late(us * 8 / 10, us * 21 / 20);
  constexpr int kTrials = 12;
  for (int trial = 0; trial < kTrials; ++trial) {
    const auto delay = std::chrono::microseconds(trial % 2 == 0 ? anywhere(rng) : late(rng));
    SCOPED_TRACE(fmt::format("trial {}: kill after {} us", trial, delay.count()));
    auto ended = RunWriter(kNew, delay).second;
    // Finished or killed, never failed on what an earlier kill left: each
    // write but every third one's starts over the last one's leftovers.
    if (!ended.ok()) {
      const auto* exit = ended.error().As<base::ExitError>();
      ASSERT_NE(exit, nullptr) << ended.error().Message();
      EXPECT_EQ(exit->signal, SIGKILL) << ended.error().Message();
    }
    // The name is on a whole image throughout: the old one until the new
    // one is complete.
    EXPECT_TRUE(ImageIs(kImageName, kOld) || ImageIs(kImageName, kNew));
    EXPECT_TRUE(ImageIs("@" + old_id, kOld));
    if (trial % 3 == 2 && trial + 1 < kTrials) ResetTo(old_id);
  }
  // A write over what the last kill left succeeds and reads back.
  ASSERT_THAT(RunWriter(kNew, std::nullopt).second, IsOk());
  EXPECT_TRUE(ImageIs(kImageName, kNew));
  EXPECT_TRUE(ImageIs("@" + old_id, kOld));
  // Nothing a killed write left unfinished survives a later load.
  for (const ::storage::Layer& l : ASSERT_OK_AND_GET(store_->Layers())) {
    EXPECT_FALSE(l.Flags.contains("incomplete")) << l.ID;
  }
}

}  // namespace

void RegisterHelperEntryPoints() {
  ::storage::pkg::reexec::Register(kWriterEntryPoint, WriterMain);
}

}  // namespace image::storage::testutil
