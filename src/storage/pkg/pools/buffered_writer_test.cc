/*
 * Exercises the buffering writer against a target that logs each call and can run out of room. The
 * log shows not just which bytes arrived but how they were grouped, which is what tells buffered
 * output from direct output.
 */
#include "storage/pkg/pools/buffered_writer.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::pools {
namespace {

inline constexpr base::Sentinel ErrFull{"target full"};

using ::testing::ElementsAre;
using ::testing_support::ErrorIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Records each write it gets; fails once `room` bytes are taken.
class RecordingWriter final : public base::io::Writer {
 public:
  explicit RecordingWriter(size_t room = SIZE_MAX) : room_(room) {}
  base::Result<size_t> Write(std::string_view data) override {
    // A write that does not fit is taken in part and logged before the error, which carries the
    // number of bytes taken.
    size_t n = std::min(room_, data.size());
    writes.emplace_back(data.substr(0, n));
    room_ -= n;
    if (n < data.size()) return base::Error::From(ErrFull).Annotate(base::io::Partial{n});
    return n;
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;

 private:
  size_t room_;
};

TEST(BufferedWriterTest, GathersSmallWritesAndPassesLargeOnes) {
  RecordingWriter target;
  // With a buffer of 8, six bytes wait after two writes. "ghij" needs 4 but 2 are free, so "gh"
  // completes the first output and "ij" stays.
  BufferedWriter w(&target, 8);
  EXPECT_THAT(w.Write("abc"), IsOkAndHolds(3u));
  EXPECT_THAT(w.Write("def"), IsOkAndHolds(3u));
  EXPECT_TRUE(target.writes.empty());
  EXPECT_EQ(w.Buffered(), 6u);
  // Fills the buffer, flushes it, keeps the rest.
  EXPECT_THAT(w.Write("ghij"), IsOkAndHolds(4u));
  EXPECT_THAT(target.writes, ElementsAre("abcdefgh"));
  EXPECT_EQ(w.Buffered(), 2u);
  ASSERT_THAT(w.Flush(), IsOk());
  // With nothing waiting, a write larger than the buffer goes straight on.
  EXPECT_THAT(w.Write("0123456789abcdef"), IsOkAndHolds(16u));
  EXPECT_THAT(target.writes, ElementsAre("abcdefgh", "ij", "0123456789abcdef"));
  EXPECT_THAT(w.Flush(), IsOk());
  // A flush with nothing waiting must not reach the target, not even with an empty write.
  EXPECT_EQ(target.writes.size(), 3u);
}

TEST(BufferedWriterTest, TargetFailureSticksUntilReset) {
  // Room for 5 with a buffer of 4. "abcd" fits exactly and waits. The next write flushes it,
  // leaving room for 1, then sends "efghij" directly; the target takes "e" and fails.
  RecordingWriter target(5);
  BufferedWriter w(&target, 4);
  EXPECT_THAT(w.Write("abcd"), IsOkAndHolds(4u));
  auto r = w.Write("efghij");
  EXPECT_THAT(r, ErrorIs(ErrFull));
  EXPECT_THAT(w.Write("x"), ErrorIs(ErrFull));
  EXPECT_THAT(w.Flush(), ErrorIs(ErrFull));
  // The later write and flush added nothing.
  EXPECT_EQ(target.All(), "abcde");

  RecordingWriter other;
  w.Reset(&other);
  EXPECT_EQ(w.Buffered(), 0u);
  EXPECT_THAT(w.Write("new"), IsOkAndHolds(3u));
  ASSERT_THAT(w.Flush(), IsOk());
  EXPECT_EQ(other.All(), "new");
}

TEST(BufferedWriterTest, ZeroSizeBecomesDefault) {
  // A null target is fine here, as nothing is written.
  BufferedWriter w(nullptr, 0);
  EXPECT_EQ(w.Size(), 4096u);
}

}  // namespace
}  // namespace storage::pkg::pools
