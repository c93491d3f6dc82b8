/*
 * Tests the JSON reader over socket pairs, and the length scan, log splitter and process record on
 * plain strings. In the reader tests one end of the pair plays the monitor: whether it stays open,
 * closes or falls silent decides how ReadOneJson must end.
 */
#include "oci/internal/monitor_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"

namespace oci::internal {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::ErrorMessage;

TEST(CompleteJsonLengthTest, FindsTheEndOfTheFirstValue) {
  constexpr size_t npos = std::string_view::npos;
  struct Case {
    const char* text;
    size_t want;
  } cases[] = {
      {"", npos},
      {"  ", npos},
      {"{\"pid\":12}", 10},
      {" {\"pid\":12} rest", 11},
      {"{\"pid\":1", npos},
      {"{\"m\":\"}\"}", 9},           // a brace inside a string
      {"{\"m\":\"\\\"}\"}", 11},      // an escaped quote inside a string
      {"{\"a\":[{}]}{", 10},
      {"[1,2]", 5},
      {"\"text\" x", 6},
      {"12", npos},                   // more digits may follow
      {"12 ", 2},
      {"true}", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CompleteJsonLength(c.text), c.want);
  }
}

// Owns both ends; resetting `b` is how a test signals the end of input to a reader on `a`.
struct Pair {
  base::Fd a, b;
};
Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

TEST(ReadOneJsonTest, ReadsAValueWhileTheWriterKeepsItsEndOpen) {
  Pair p = SocketPair();
  std::thread writer([&] {
    (void)base::WriteAll(p.b.get(), "{\"pid\":");
    // The pause makes it likely that the value arrives in two reads, split after the colon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)base::WriteAll(p.b.get(), "42}\n{\"more\":1}");
  });
  // The deadline only keeps a broken reader from hanging the test.
  auto v = ReadOneJson(p.a.get(), std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // Joined before the assertion, which may return early; destroying a joinable thread ends the
  // program.
  writer.join();
  ASSERT_OK(v);
  // The second object in the same write is dropped and does not disturb the first.
  EXPECT_EQ((*v)["pid"], 42);
}

TEST(ReadOneJsonTest, EndsOfInput) {
  struct Case {
    const char* written;
    const char* error;
  } cases[] = {{"", "EOF"}, {"  \n", "EOF"}, {"{\"pid\":4", "unexpected EOF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    Pair p = SocketPair();
    ASSERT_OK(base::WriteAll(p.b.get(), c.written));
    // Without this close the reader, which has no deadline here, would wait forever.
    p.b.Reset();
    EXPECT_THAT(ReadOneJson(p.a.get()), ErrorMessage(c.error));
  }
  Pair p = SocketPair();
  // The scan calls a bare number incomplete, so this succeeds only through the end of input.
  ASSERT_OK(base::WriteAll(p.b.get(), "7"));
  p.b.Reset();
  auto number = ReadOneJson(p.a.get());
  ASSERT_OK(number);
  EXPECT_EQ(*number, 7);

  Pair bad = SocketPair();
  // No byte of this word ends a literal, so it reaches the parser only once the writer has closed.
  ASSERT_OK(base::WriteAll(bad.b.get(), "nonsense"));
  bad.b.Reset();
  EXPECT_FALSE(ReadOneJson(bad.a.get()).ok());
}

TEST(ReadOneJsonTest, DeadlinePasses) {
  Pair p = SocketPair();
  // The value is unfinished and the writer stays open, so only the deadline can end the call.
  ASSERT_OK(base::WriteAll(p.b.get(), "{\"pid\""));
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(ReadOneJson(p.a.get(), start + std::chrono::milliseconds(100)),
              ErrorIs(ErrReadTimedOut));
  // Guards against giving up early through rounding of the remaining time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(SplitExecLogTest, SplitsByStreamAndKeepsLineBreaks) {
  testing_support::LogCapture log;
  std::string out, err;
  SplitExecLog(
      "2024-01-02T03:04:05.1+00:00 stdout A\n"
      "2024-01-02T03:04:05.2+00:00 stderr B\n"
      "\n"
      "no-two-spaces\n"
      "t stdin X\n"
      "t stdout text with  spaces\n"
      "t stderr \n"
      "t stdout last",
      &out, &err);
  // Inner double spaces survive, and the last line gains no line break.
  EXPECT_EQ(out, "A\ntext with  spaces\nlast");
  // "t stderr " has an empty text but three parts, so it adds a bare line break.
  EXPECT_EQ(err, "B\n\n");
  std::string warnings = log.Text();
  // The line is quoted once in the message and escaped again in the captured log, hence the
  // doubled backslashes.
  EXPECT_THAT(warnings, HasSubstr("hit invalid log format: \\\"no-two-spaces\\\\n\\\""));
  // An empty line also produces a warning, as it has no spaces to split at.
  EXPECT_THAT(warnings, HasSubstr("hit invalid log format: \\\"\\\\n\\\""));
  EXPECT_THAT(warnings,
              HasSubstr("hit invalid log format [unknown pipe stdin]: \\\"t stdin X\\\\n\\\""));
}

TEST(ExecProcessSpecTest, HoldsExactlyUserArgsEnvAndCwd) {
  // Compared as exact text, which fixes the key order and the escaping of <, > and & as well.
  EXPECT_THAT(ExecProcessSpec({"sh", "-c", "echo <a&b>"}, {"PATH=/bin", "X=1"}),
              testing_support::IsOkAndHolds(
                  R"({"user":{"uid":0,"gid":0},"args":["sh","-c","echo \u003ca\u0026b\u003e"],)"
                  R"("env":["PATH=/bin","X=1"],"cwd":"/"})"));
  EXPECT_THAT(ExecProcessSpec({"true"}, {}),
              testing_support::IsOkAndHolds(R"({"user":{"uid":0,"gid":0},"args":["true"],"cwd":"/"})"));
}

}  // namespace
}  // namespace oci::internal
