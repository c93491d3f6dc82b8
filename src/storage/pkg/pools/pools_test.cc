/*
 * Checks reuse, return and closing of pooled buffers against in-memory sources and targets. Small
 * private pools make the idle count exact; the shared 32 KiB pools serve the wrapper-over-buffer
 * and concurrency tests, which do not check it. Two helper streams work through the pooled buffer
 * as a codec would: one fails its close, the other writes a trailer into the buffer.
 */
#include "storage/pkg/pools/pools.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace storage::pkg::pools {
namespace {

using ::testing_support::IsOk;
using ::testing_support::IsOkAndHolds;

// Counts its closes; is a Closer unlike a plain Reader.
class ClosingReader final : public base::io::ReadCloser {
 public:
  explicit ClosingReader(base::io::Reader& r) : r_(r) {}
  base::Result<size_t> Read(std::span<char> b) override { return r_.Read(b); }
  base::Result<> Close() override {
    ++closes;
    // The error proves that the wrapper's Close() drops it and still reports success.
    return base::Error::New("close fails");
  }
  int closes = 0;

 private:
  base::io::Reader& r_;
};

// Writes into the buffer, and a trailer into it when closed, as a
// compressor writes its last block.
class TrailerWriter final : public base::io::WriteCloser {
 public:
  explicit TrailerWriter(base::io::Writer& w) : w_(w) {}
  base::Result<size_t> Write(std::string_view d) override { return w_.Write(d); }
  base::Result<> Close() override {
    ++closes;
    TRY(w_.Write("<end>"));
    return base::Ok();
  }
  int closes = 0;

 private:
  base::io::Writer& w_;
};

TEST(ReaderPoolTest, ReusedReaderReadsOnlyFromNewSource) {
  BufioReaderPool pool(16);
  base::io::StringReader first("old bytes that stay buffered");
  auto buf = pool.Get(first);
  // Peeking leaves at least "old " unread in the buffer, so a reuse without a reset would deliver
  // it ahead of "new".
  ASSERT_THAT(buf->Peek(4), IsOkAndHolds(std::string_view("old ")));
  // Kept only to compare addresses; the handle is empty after Put().
  base::io::BufferedReader* raw = buf.get();
  pool.Put(std::move(buf));
  EXPECT_EQ(pool.Idle(), 1u);

  base::io::StringReader second("new");
  auto again = pool.Get(second);
  EXPECT_EQ(again.get(), raw);  // the same buffer, reused
  EXPECT_THAT(base::io::ReadAll(*again), IsOkAndHolds(std::string("new")));
}

TEST(ReaderPoolTest, SmallSizeRaisedAndHandleReturnsItself) {
  BufioReaderPool pool(1);
  EXPECT_EQ(pool.BufferSize(), 16u);
  base::io::StringReader src("x");
  { auto buf = pool.Get(src); }
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(ReaderPoolTest, WrapperCloseReturnsBufferAndReportsSuccess) {
  struct Case {
    const char* name;
    bool closable;
  };
  for (const Case& c : {Case{"stream that cannot be closed", false},
                        Case{"stream whose close fails", true}}) {
    SCOPED_TRACE(c.name);
    BufioReaderPool pool(32);
    base::io::StringReader src("payload");
    auto buf = pool.Get(src);
    // Bytes already pulled into the buffer must still come out of the wrapper, hence the full
    // payload below.
    ASSERT_OK(buf->Peek(3));
    // The stream reads through the buffer, as a decompressor would.
    ClosingReader closing(*buf);
    std::unique_ptr<base::io::ReadCloser> rc;
    if (c.closable) {
      // An lvalue selects the overload that does not own the stream, so the close count can still
      // be read afterwards.
      rc = pool.NewReadCloserWrapper(std::move(buf), closing);
    } else {
      // The reference is taken first because the move empties buf; the reader itself stays where
      // it is. The limit of 100 exceeds the 7 bytes of the payload, so nothing is cut off.
      base::io::BufferedReader& b = *buf;
      rc = pool.NewReadCloserWrapper(std::move(buf),
                                     std::make_unique<base::io::LimitedReader>(b, 100));
    }
    EXPECT_THAT(base::io::ReadAll(*rc), IsOkAndHolds(std::string("payload")));
    EXPECT_THAT(rc->Close(), IsOk());
    EXPECT_EQ(closing.closes, c.closable ? 1 : 0);
    EXPECT_EQ(pool.Idle(), 1u);
    // Reading after close does not touch the pooled buffer.
    char b[4];
    EXPECT_FALSE(rc->Read(b).ok());
    // The second close does nothing; listing the buffer twice would lend it to two takers at once.
    EXPECT_THAT(rc->Close(), IsOk());
    EXPECT_EQ(closing.closes, c.closable ? 1 : 0);
    EXPECT_EQ(pool.Idle(), 1u);
  }
}

TEST(ReaderPoolTest, WrapperOverBufferItself) {
  base::io::StringReader src("through the buffer");
  auto buf = ReaderPool32K().Get(src);
  EXPECT_EQ(ReaderPool32K().BufferSize(), 32768u);
  auto rc = ReaderPool32K().NewReadCloserWrapper(std::move(buf));
  EXPECT_THAT(base::io::ReadAll(*rc), IsOkAndHolds(std::string("through the buffer")));
  EXPECT_THAT(rc->Close(), IsOk());
}

TEST(WriterPoolTest, CloseWritesOutBufferedBytesBeforeAndAfterClosingStream) {
  BufioWriterPool pool(64);
  base::io::StringWriter dst;
  auto buf = pool.Get(dst);
  BufferedWriter& b = *buf;
  auto trailer = std::make_unique<TrailerWriter>(b);
  // Valid only until wc closes, since that destroys the trailer; its count is therefore read
  // before the close.
  TrailerWriter* t = trailer.get();
  auto wc = pool.NewWriteCloserWrapper(std::move(buf), std::move(trailer));
  ASSERT_THAT(wc->Write("body"), IsOkAndHolds(4u));
  EXPECT_EQ(dst.str(), "");  // still in the buffer
  EXPECT_EQ(t->closes, 0);
  EXPECT_THAT(wc->Close(), IsOk());
  // The first flush sends "body"; the trailer's close then writes into the buffer, and the second
  // flush sends that.
  EXPECT_EQ(dst.str(), "body<end>");
  EXPECT_EQ(pool.Idle(), 1u);
  EXPECT_FALSE(wc->Write("late").ok());
}

TEST(WriterPoolTest, PutDiscardsWaitingBytes) {
  BufioWriterPool pool(64);
  base::io::StringWriter first, second;
  auto buf = pool.Get(first);
  // Seven bytes fit in the buffer of 64, so they are still waiting when it goes back.
  ASSERT_OK(buf->Write("dropped"));
  pool.Put(std::move(buf));
  auto again = pool.Get(second);
  ASSERT_OK(again->Write("kept"));
  ASSERT_OK(again->Flush());
  EXPECT_EQ(first.str(), "");
  EXPECT_EQ(second.str(), "kept");
}

TEST(WriterPoolTest, WrapperOverBufferItselfFlushesOnClose) {
  base::io::StringWriter dst;
  auto buf = WriterPool32K().Get(dst);
  auto wc = WriterPool32K().NewWriteCloserWrapper(std::move(buf));
  ASSERT_OK(wc->Write("abc"));
  EXPECT_EQ(dst.str(), "");
  EXPECT_THAT(wc->Close(), IsOk());
  EXPECT_EQ(dst.str(), "abc");
}

TEST(PoolsTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  // One int per thread, each a separate object, so the threads write without a lock; packed bits
  // would race.
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &ok] {
      for (int j = 0; j < 200; ++j) {
        std::string text = std::to_string(i) + ":" + std::to_string(j);
        base::io::StringReader src(text);
        auto rc = ReaderPool32K().NewReadCloserWrapper(ReaderPool32K().Get(src));
        base::io::StringWriter dst;
        auto wc = WriterPool32K().NewWriteCloserWrapper(WriterPool32K().Get(dst));
        auto copied = base::io::Copy(*wc, *rc);
        (void)rc->Close();
        (void)wc->Close();
        // Compared after wc closes, since the short text reaches dst only with the flush there.
        if (copied.ok() && dst.str() == text) ++ok[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 200) << i;
}

}  // namespace
}  // namespace storage::pkg::pools
