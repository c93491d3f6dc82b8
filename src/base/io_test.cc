/*
 * Pins down how the byte streams of base/io.h behave, first the pipe and then the readers, writers
 * and copy helpers around it. A pipe write waits until readers have taken its bytes, so the tests
 * that send data put one side on another thread and read before they join. End of stream is a
 * successful read of zero bytes, while failures come back as results compared with sentinel
 * errors. Threads get raw pointers to pipe ends that the test body keeps.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base::io {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(PipeTest, WriteWaitsForTheReaderAndBytesArriveInOrder) {
  auto [r, w] = NewPipe();
  std::string want;
  // The numbers 0 to 999 with their commas make 3890 bytes, so steps of 97 give 40 full writes and
  // a last one of 10, where substr clamps the length.
  for (int i = 0; i < 1000; ++i) want += std::to_string(i) + ",";
  std::thread producer([&, w = w.get()] {
    for (size_t off = 0; off < want.size(); off += 97) {
      auto n = w->Write(std::string_view(want).substr(off, 97));
      ASSERT_TRUE(n.ok());
    }
    ASSERT_TRUE(w->Close().ok());
  });
  auto got = ReadAll(*r);
  producer.join();
  EXPECT_THAT(got, IsOkAndHolds(want));
}

TEST(PipeTest, CloseWithErrorReachesTheReaderAfterPendingBytes) {
  static constexpr Sentinel kBoom{"boom"};
  auto [r, w] = NewPipe();
  std::thread producer([w = w.get()] {
    (void)w->Write("abc");
    w->CloseWithError(Error::From(kBoom));
  });
  char buf[8];
  // The buffer has room for 8 bytes, yet the read returns the 3 that are pending; the error waits
  // for the next read.
  EXPECT_THAT(r->Read(buf), IsOkAndHolds(3u));
  EXPECT_THAT(r->Read(buf), ErrorIs(kBoom));
  producer.join();
}

TEST(PipeTest, ClosingTheReadEndFailsBlockedAndLaterWrites) {
  auto [r, w] = NewPipe();
  std::string big(1 << 20, 'x');
  Result<size_t> res = size_t{0};
  std::thread producer([&, w = w.get()] { res = w->Write(big); });
  char buf[100];
  // Taking 100 of the 1048576 bytes leaves the write blocked part way, so the close below has to
  // wake it, and its error has to carry the count already taken.
  ASSERT_THAT(r->Read(buf), IsOkAndHolds(100u));
  ASSERT_TRUE(r->Close().ok());
  // The producer assigns res without a lock, so it may be read only after the join.
  producer.join();
  ASSERT_THAT(res, ErrorIs(ErrClosedPipe));
  EXPECT_EQ(PartialCount(res.error()), 100u);
  EXPECT_THAT(w->Write("y"), ErrorIs(ErrClosedPipe));
}

TEST(PipeTest, EmptyStreamReadsEndOfFile) {
  auto [r, w] = NewPipe();
  ASSERT_TRUE(w->Close().ok());
  char buf[4];
  EXPECT_THAT(r->Read(buf), IsOkAndHolds(0u));
}

TEST(PipeTest, ConcurrentWritesNeverInterleave) {
  constexpr int kWriters = 4, kRecords = 300;
  constexpr size_t kRecord = 1000;
  auto [r, w] = NewPipe();
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([t, w = w.get()] {
      std::string rec(kRecord, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(w->Write(rec).ok());
    });
  }
  // The writers finish only while the main thread reads, so waiting for them before the close
  // needs a thread of its own.
  std::thread closer([&] {
    for (auto& th : writers) th.join();
    (void)w->Close();
  });
  // Odd-sized reads, so that records arrive in pieces.
  std::string got;
  char buf[333];
  for (;;) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  closer.join();
  ASSERT_EQ(got.size(), kWriters * kRecords * kRecord);
  int per_writer[kWriters] = {};
  for (size_t off = 0; off < got.size(); off += kRecord) {
    std::string_view rec = std::string_view(got).substr(off, kRecord);
    // Each writer repeats a single letter, so a second letter within a 1000-byte slice means that
    // two records were mixed.
    ASSERT_EQ(rec.find_first_not_of(rec[0]), std::string_view::npos) << "at " << off;
    ++per_writer[rec[0] - 'a'];
  }
  for (int count : per_writer) EXPECT_EQ(count, kRecords);
}

TEST(PipeTest, SeveralReadersShareTheStream) {
  auto [r, w] = NewPipe();
  std::string data(1 << 20, 'z');
  std::atomic<size_t> total{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, r = r.get()] {
      char buf[4096];
      for (;;) {
        auto n = r->Read(buf);
        if (!n.ok() || *n == 0) return;
        total += *n;
      }
    });
  }
  for (size_t off = 0; off < data.size(); off += 65536) {
    ASSERT_THAT(w->Write(std::string_view(data).substr(off, 65536)), IsOkAndHolds(65536u));
  }
  // The close ends the readers' loops with a zero-byte read, so it must come before the joins.
  ASSERT_TRUE(w->Close().ok());
  for (auto& th : readers) th.join();
  EXPECT_EQ(total.load(), data.size());
}

TEST(BufferedReaderTest, PeekDoesNotConsumeAndStopsAtEnd) {
  std::string data = "0123456789";
  StringReader src(data);
  BufferedReader br(src, 4);
  EXPECT_THAT(br.Peek(3), IsOkAndHolds(std::string_view("012")));
  EXPECT_THAT(br.Peek(4), IsOkAndHolds(std::string_view("0123")));
  EXPECT_FALSE(br.Peek(5).ok());  // larger than the buffer
  char one[2];
  ASSERT_THAT(br.Read(one), IsOkAndHolds(2u));
  EXPECT_EQ(std::string(one, 2), "01");
  EXPECT_THAT(ReadAll(br), IsOkAndHolds(std::string("23456789")));
  EXPECT_THAT(br.Peek(2), IsOkAndHolds(std::string_view("")));
}

TEST(IoTest, ReadFullAndCopyN) {
  std::string data = "hello";
  {
    StringReader r(data);
    char buf[5];
    EXPECT_THAT(ReadFull(r, buf), IsOkAndHolds(5u));
    // Nothing left at all is a plain end; running out part way, as with 5 of 6 bytes below, is an
    // error.
    EXPECT_THAT(ReadFull(r, buf), IsOkAndHolds(0u));
  }
  {
    StringReader r(data);
    char buf[6];
    EXPECT_THAT(ReadFull(r, buf), ErrorIs(ErrUnexpectedEOF));
  }
  {
    StringReader r(data);
    StringWriter w;
    EXPECT_THAT(CopyN(w, r, 3), IsOkAndHolds(3));
    EXPECT_EQ(w.str(), "hel");
    EXPECT_THAT(CopyN(w, r, 3), ErrorIs(ErrUnexpectedEOF));
  }
  {
    StringReader r(data);
    LimitedReader lr(r, 2);
    EXPECT_THAT(ReadAll(lr), IsOkAndHolds(std::string("he")));
  }
}

TEST(IoTest, PrefixReaderYieldsThePrefixThenTheRest) {
  StringReader rest("world");
  PrefixReader r("hello ", rest);
  char two[2];
  EXPECT_THAT(r.Read(two), IsOkAndHolds(2u));
  EXPECT_EQ(std::string_view(two, 2), "he");
  // A read never spans the prefix and the rest.
  char big[64];
  EXPECT_THAT(r.Read(big), IsOkAndHolds(4u));
  EXPECT_THAT(ReadAll(r), IsOkAndHolds(std::string("world")));
  StringReader empty("");
  PrefixReader none("", empty);
  EXPECT_THAT(ReadAll(none), IsOkAndHolds(std::string()));
}

TEST(IoTest, FdWriterReportsErrnoOnAClosedPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  FdWriter w(p[1], /*own=*/true);
  // Such a write also raises SIGPIPE, whose default action ends the process, so EPIPE is seen only
  // where that signal is ignored, blocked or handled.
  auto r = w.Write("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), EPIPE);
}

}  // namespace
}  // namespace base::io
