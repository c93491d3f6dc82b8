#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace base::io {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

TEST(PipeTest, WriteWaitsForTheReaderAndBytesArriveInOrder) {
  auto [r, w] = NewPipe();
  std::string want;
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
  ASSERT_THAT(r->Read(buf), IsOkAndHolds(100u));
  ASSERT_TRUE(r->Close().ok());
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

TEST(IoTest, FdWriterReportsErrnoOnAClosedPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  FdWriter w(p[1], /*own=*/true);
  auto r = w.Write("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), EPIPE);
}

}  // namespace
}  // namespace base::io
