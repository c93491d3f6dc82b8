/*
 * Tests the bar at three levels: Frame as a plain function, a whole bar on a string writer and on
 * a pseudo-terminal, and the picture left on a tmux screen. For the last, the test binary starts
 * itself again inside tmux, with an environment variable that lets DrawForTmux run instead of
 * being skipped.
 */
#include "image/copy/internal/progress_bar.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/gpg_home.h"
#include "testing/matchers.h"

namespace image::copy::internal {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The cast to unsigned char keeps bytes from 0x80 up from turning negative and counting as control
// characters.
bool HasControlCharacters(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

TEST(ProgressBarTest, FramesFitTheirWidthAndShowBytesOnly) {
  // 200 exceeds the 80-column cap. At 20 the counts "1.5 MB / 3 MB" still leave room for four
  // cells. Totals of -1 and 0 must give counts without a bar.
  for (size_t width : {20u, 49u, 79u, 80u, 200u}) {
    for (int64_t total : {int64_t{-1}, int64_t{0}, int64_t{3'000'000}}) {
      for (int64_t current : {int64_t{0}, int64_t{1'500'000}, int64_t{3'000'000}}) {
        SCOPED_TRACE(fmt::format("{} of {} in {}", current, total, width));
        std::string f = ProgressBar::Frame(current, total, width, true);
        EXPECT_EQ(f.size(), std::min<size_t>(width, kMaxBarColumns));
        EXPECT_THAT(f, Not(HasSubstr("%")));
        EXPECT_FALSE(HasControlCharacters(f));
      }
    }
  }
  EXPECT_EQ(ProgressBar::Frame(1'500'000, 3'000'000, 30, true), "1.5 MB / 3 MB [======>       ]");
  EXPECT_EQ(ProgressBar::Frame(1'500'000, 3'000'000, 0, false), "1.5 MB / 3 MB");
  EXPECT_EQ(ProgressBar::Frame(512, -1, 0, false), "512 B");
}

TEST(ProgressBarTest, APlainWriterGetsOneLineAtTheEnd) {
  base::io::StringWriter w;
  ProgressBar bar(w, 3'000'000);
  // Adds up to exactly the total, and nothing may be written on the way.
  for (int i = 0; i < 3000; ++i) bar.Add(1000);
  EXPECT_EQ(w.str(), "");
  bar.Finish();
  bar.Finish();
  EXPECT_EQ(w.str(), "3 MB / 3 MB");
}

TEST(ProgressBarTest, ATerminalGetsALiveBar) {
  int master = -1, slave = -1;
  struct winsize ws {};
  // Wider than the cap, so the frames are expected at 80 columns, not 119.
  ws.ws_col = 120;
  ws.ws_row = 10;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  base::io::FdWriter w(slave, /*own=*/true);
  EXPECT_EQ(TerminalColumns(w), 120u);
  {
    // Add follows the first draw well within the redraw interval, so it is expected to draw
    // nothing itself.
    ProgressBar bar(w, 1000);
    bar.Add(1000);
    bar.Finish();
  }
  (void)w.Close();
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    // With the slave side closed, reading the master ends in an error or zero once the buffered
    // output is used up.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The first frame and the last, each redrawn from the line's start.
  EXPECT_EQ(out, fmt::format("\r{}\r{}", ProgressBar::Frame(0, 1000, 80, true),
                             ProgressBar::Frame(1000, 1000, 80, true)));
  base::io::StringWriter plain;
  EXPECT_EQ(TerminalColumns(plain), std::nullopt);
}

// Run by the tmux test below inside a real terminal.
TEST(ProgressBarTest, DrawForTmux) {
  // In an ordinary run the variable is unset and there is nothing to check here.
  if (std::getenv("COPY_BAR_DRAW") == nullptr) GTEST_SKIP() << "runs inside the tmux test only";
  base::io::FdWriter out(1);
  ProgressBar bar(out, 3'000'000);
  // The steps take at least 300ms together, long enough for redraws between the first and the last
  // frame.
  for (int i = 0; i < 30; ++i) {
    bar.Add(100'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bar.Finish();
  (void)out.Write("\nBAR DONE\n");
}

TEST(ProgressBarTest, ShowsInARealTerminal) {
  auto tmux = testing_support::FindProgram("tmux");
  if (!tmux) GTEST_SKIP() << "tmux is not installed";
  char self[4096];
  // readlink writes no terminating zero, so one byte is kept back for it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string session = fmt::format("copy-bar-{}", ::getpid());
  // A socket of its own gives the test a separate tmux server, so kill-server ends no other
  // session.
  const std::string socket = fmt::format("/tmp/copy-bar-{}.sock", ::getpid());
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{*tmux, "-S", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return base::Run({.path = *tmux, .args = argv});
  };
  // The sleep keeps the pane open after the inner test ends, so that its screen can still be
  // captured.
  const std::string command = fmt::format(
      "COPY_BAR_DRAW=1 {} --gtest_filter=ProgressBarTest.DrawForTmux 2>/dev/null; sleep 60", self);
  ASSERT_THAT(run({"new-session", "-d", "-x", "150", "-y", "20", "-s", session, command}),
              testing_support::IsOk());
  std::string screen;
  // Polls for about ten seconds at least before giving up; a failed capture keeps the previous
  // screen.
  for (int i = 0; i < 200 && screen.find("BAR DONE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto r = run({"capture-pane", "-p", "-t", session});
    if (r) screen = r->out;
  }
  (void)run({"kill-server"});
  ::unlink(socket.c_str());
  ASSERT_THAT(screen, HasSubstr("BAR DONE"));
  std::string bar_line;
  size_t at = 0;
  while (at < screen.size()) {
    size_t end = screen.find('\n', at);
    // The last line may lack a newline; npos as the length then takes the rest.
    std::string line = screen.substr(at, end == std::string::npos ? end : end - at);
    if (line.starts_with("3 MB / 3 MB")) bar_line = line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_FALSE(bar_line.empty()) << screen;
  // One line, redrawn in place, no wider than 80 columns on a wider screen.
  while (!bar_line.empty() && bar_line.back() == ' ') bar_line.pop_back();
  EXPECT_LE(bar_line.size(), kMaxBarColumns);
  // At 80 columns the counts take 11 and the space and brackets 3, leaving 66 cells.
  EXPECT_EQ(bar_line, "3 MB / 3 MB [" + std::string(66, '=') + "]");
  // The first frame would still be visible if later ones had been written after it instead of over
  // it.
  EXPECT_THAT(screen, Not(HasSubstr("0 B / 3 MB")));
}

}  // namespace
}  // namespace image::copy::internal
