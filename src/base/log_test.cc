/*
 * Checks the logger's text, filtering and exit status by reading back what it writes. The fixture
 * points the logger at a pipe before each test and restores descriptor 2 and the old level
 * afterwards, because both settings are global to the process. Each Drain() empties the pipe, so
 * the next check sees just the entries written since. The fatal tests run in a child process that
 * logs to standard error, where EXPECT_EXIT looks for the text.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/matchers.h"

namespace base::log {
namespace {

using ::testing::MatchesRegex;

// Sends log entries into a pipe for the duration of a test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    // The test itself holds the write end, so a blocking read would never see end of file. With
    // O_NONBLOCK, Drain() stops when the empty pipe gives EAGAIN.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    r_.Reset(p[0]);
    w_.Reset(p[1]);
    old_level_ = GetLevel();
    SetOutputFd(w_.get());
  }
  void TearDown() override {
    // Done before the fixture's descriptors go away, so the logger is not left with a stale
    // number.
    SetOutputFd(2);
    SetLevel(old_level_);
  }
  std::string Drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  Fd r_, w_;
  Level old_level_;
};

TEST_F(LogTest, OneLinePerEntryWithLevelNames) {
  SetLevel(Level::kDebug);
  struct Case {
    Level level;
    const char* name;
  } cases[] = {{Level::kDebug, "debug"},
               {Level::kInfo, "info"},
               {Level::kWarning, "warning"},
               {Level::kError, "error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.level, "hello world");
    EXPECT_THAT(Drain(), MatchesRegex(std::string("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                                  "[0-9]{2}Z\" level=") +
                                      c.name + " msg=\"hello world\"\n"));
  }
}

TEST_F(LogTest, FieldsFollowTheMessageInOrder) {
  SetLevel(Level::kDebug);
  Write(Level::kDebug, "running", {{"args", "[-c \"id\"]"}, {"pid", "7"}});
  // Matching the end alone leaves the changing timestamp out of the comparison.
  EXPECT_THAT(Drain(), ::testing::EndsWith(
                           "level=debug msg=\"running\" args=\"[-c \\\"id\\\"]\" pid=\"7\"\n"));
  SetLevel(Level::kInfo);
  Write(Level::kDebug, "dropped", {{"k", "v"}});
  EXPECT_EQ(Drain(), "");
}

TEST_F(LogTest, MessagesStayOnOneLine) {
  SetLevel(Level::kDebug);
  struct Case {
    std::string message;
    std::string quoted;
  } cases[] = {
      {"two\nlines", R"("two\nlines")"},
      {"cr\r tab\t", R"("cr\r tab\t")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Errorf("{}", c.message);
    std::string line = Drain();
    ASSERT_FALSE(line.empty());
    // find() gives the first newline, so finding it at the last index proves there is none earlier
    // in the entry.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // " msg=" is five characters long, so the substring starts at the opening quote.
    EXPECT_EQ(line.substr(line.find(" msg=") + 5), c.quoted + "\n");
  }
}

TEST_F(LogTest, LevelFilters) {
  SetLevel(Level::kWarning);
  EXPECT_FALSE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kError));
  Debugf("dropped {}", 1);
  Infof("dropped {}", 2);
  EXPECT_EQ(Drain(), "");
  Warnf("kept {}", 3);
  Errorf("kept {}", 4);
  std::string out = Drain();
  EXPECT_THAT(out, MatchesRegex(".*level=warning msg=\"kept 3\"\n.*level=error msg=\"kept 4\"\n"));
}

TEST_F(LogTest, FatalWritesAndExitsWithStatusOne) {
  SetLevel(Level::kError);
  EXPECT_EXIT(
      {
        SetOutputFd(2);
        Fatalf("the end {}", 42);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"the end 42\"");
}

TEST_F(LogTest, PlainFatalHasDateAndTimeInFrontWhateverTheLevel) {
  // The highest threshold there is; PlainFatal still writes because it never looks at the level.
  SetLevel(Level::kFatal);
  EXPECT_EXIT(
      {
        SetOutputFd(2);
        PlainFatal("--state should be x");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} --state should be x\n$");
}

}  // namespace
}  // namespace base::log
