/*
 * Checks the counting writer and the two close wrappers against in-memory streams. LimitedWriter
 * stands in for a device that fills up, so that the counter can be compared with the bytes that
 * really arrived below it. The wrapper tests pass in closures that count their calls or close the
 * wrapped stream, which shows when the close function runs and what it may still touch.
 */
#include "storage/pkg/ioutils/readers.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::ioutils {
namespace {

inline constexpr base::Sentinel ErrFull{"device full"};
inline constexpr base::Sentinel ErrCloseFailed{"close failed"};

using ::testing_support::ErrorIs;
using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Accepts up to `room` bytes in total, then fails, reporting the accepted
// part of the failing write.
class LimitedWriter final : public base::io::Writer {
 public:
  explicit LimitedWriter(size_t room) : room_(room) {}
  base::Result<size_t> Write(std::string_view data) override {
    // With room 5, "abc" takes 3 and leaves 2. "defg" then gets n = 2, stores "de" and fails with
    // Partial{2}, so the accepted total is 3 + 2 = 5.
    size_t n = std::min(room_, data.size());
    got_.append(data.substr(0, n));
    room_ -= n;
    if (n < data.size()) {
      return base::Error::From(ErrFull).Annotate(base::io::Partial{n});
    }
    return n;
  }
  const std::string& got() const { return got_; }

 private:
  size_t room_;
  std::string got_;
};

TEST(WriteCounterTest, CountsAcceptedBytes) {
  struct Case {
    const char* name;
    size_t room;
    std::vector<std::string> writes;
    int64_t want_count;
    bool want_last_ok;
  };
  const std::vector<Case> cases = {
      {"all accepted", 100, {"abc", "", "defg"}, 7, true},
      {"fails after part of a buffer", 5, {"abc", "defg"}, 5, false},
      {"fails before any byte", 0, {"abc"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedWriter w(c.room);
    WriteCounter counter(w);
    // Later writes overwrite this, so the checks below judge the final write of a case, while the
    // count covers the whole sequence.
    base::Result<size_t> last = size_t{0};
    for (const std::string& s : c.writes) last = counter.Write(s);
    EXPECT_EQ(counter.Count(), c.want_count);
    // Compares the count with what the writer really stored, so a wrong table value cannot hide a
    // wrong count.
    EXPECT_EQ(static_cast<int64_t>(w.got().size()), c.want_count);
    if (c.want_last_ok) {
      EXPECT_THAT(last, IsOkAndHolds(c.writes.back().size()));
    } else {
      // The writer's error passes through unchanged.
      EXPECT_THAT(last, ErrorIs(ErrFull));
    }
  }
}

TEST(CloserWrapperTest, CloseRunsFunctionEachTime) {
  // Passed by reference below, so src has to outlive rc.
  base::io::StringReader src("payload");
  int reader_closes = 0;
  auto rc = NewReadCloserWrapper(src, [&]() -> base::Result<> {
    ++reader_closes;
    // Failing on the second call alone shows that a repeated Close runs the function again instead
    // of replaying the first result.
    if (reader_closes == 2) return base::Error::From(ErrCloseFailed);
    return base::Ok();
  });
  EXPECT_THAT(base::io::ReadAll(*rc), IsOkAndHolds(std::string("payload")));
  EXPECT_THAT(rc->Close(), IsOk());
  EXPECT_THAT(rc->Close(), ErrorIs(ErrCloseFailed));
  EXPECT_EQ(reader_closes, 2);

  base::io::StringWriter dst;
  int writer_closes = 0;
  auto wc = NewWriteCloserWrapper(dst, [&]() -> base::Result<> {
    ++writer_closes;
    return base::Error::From(ErrCloseFailed);
  });
  EXPECT_THAT(wc->Write("abc"), IsOkAndHolds(3u));
  EXPECT_EQ(dst.str(), "abc");
  EXPECT_THAT(wc->Close(), ErrorIs(ErrCloseFailed));
  EXPECT_EQ(writer_closes, 1);
}

TEST(CloserWrapperTest, OwnedStreamOutlivesCloseFunction) {
  auto owned = std::make_unique<base::io::OwnedStringReader>("abc");
  // Taken before the move, which leaves `owned` null. The close function goes through this
  // pointer, so the wrapper must keep the stream alive until that function has returned.
  base::io::OwnedStringReader* raw = owned.get();
  auto rc = NewReadCloserWrapper(std::move(owned), [raw] { return raw->Close(); });
  EXPECT_THAT(base::io::ReadAll(*rc), IsOkAndHolds(std::string("abc")));
  EXPECT_THAT(rc->Close(), IsOk());
}

}  // namespace
}  // namespace storage::pkg::ioutils
