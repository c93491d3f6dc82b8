// `container exec` run as a process: the daemon's stand-in hands out the
// URL of a stand-in streaming server, and the program streams through it,
// with pipes and in a real terminal.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/process.h"
#include "base/temp.h"
#include "cmd/ostrelctl/api.pb.h"
#include "cmd/ostrelctl/standin/fake_daemon.h"
#include "cmd/ostrelctl/standin/run.h"
#include "cmd/ostrelctl/standin/stream_server.h"
#include "testing/matchers.h"

namespace cmd::ostrelctl {
namespace {

using standin::FakeDaemon;
using standin::Outcome;
using standin::StreamServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string Upper(std::string s) {
  // std::toupper is undefined for negative values, so a possibly signed char is made unsigned
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test its own directory, socket and fake daemon. A test calls Serve to set up the
// remote side, then Exec to run the program to its end, and afterwards looks at what both servers
// recorded.
class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "exec"));
    socket_ = dir_.Join("ostrel.sock");
    daemon_ = ASSERT_OK_AND_GET(FakeDaemon::Start(socket_));
  }

  // The streaming server has to start first, since its URL goes into the reply that the fake
  // daemon will give to Exec. `program` plays the remote command.
  void Serve(StreamServer::Options options, StreamServer::Program program) {
    streams_ = ASSERT_OK_AND_GET(StreamServer::Start(std::move(options), std::move(program)));
    runtime::ExecResponse reply;
    reply.set_url(streams_->Url());
    daemon_->Reply("Exec", reply);
  }

  // Runs `ostrelctl container exec` with `args`, standard input from
  // `input`, and a proxy in the environment that must not be used.
  Outcome Exec(const std::vector<std::string>& args, const std::string& input = {}) {
    // The environment is given in full. Both spellings of the proxy variable point at port 1, so a
    // program that honoured either would fail to reach the streaming server.
    base::ProcessOptions o{
        .path = OSTRELCTL_BINARY,
        .args = {"ostrelctl", "--connect", socket_, "container", "exec"},
        .env = std::vector<std::string>{"TZ=UTC", "http_proxy=http://127.0.0.1:1",
                                        "HTTP_PROXY=http://127.0.0.1:1"}};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return standin::RunToEnd(o, input);
  }

  // `message` must already be in its logged form, with inner quotes escaped, as
  // OnlyHttpUrlsAreFollowed does.
  static std::string FatalLine(const std::string& message) {
    return "level=fatal msg=\"" + message + "\"\n";
  }

  // Declared first and so destroyed last: the directory outlives the servers, one of which has its
  // socket inside it.
  base::TempDir dir_;
  std::string socket_;
  std::unique_ptr<FakeDaemon> daemon_;
  std::unique_ptr<StreamServer> streams_;
};

TEST_F(ExecTest, OutputOfACommandThroughPipes) {
  Serve({}, [](StreamServer::Command& c) {
    c.Stdout("hello\n");
    c.Stderr("to stderr\n");
    c.Exit(0);
  });
  // The "--" ends the options and is not part of the command, as the three words checked below
  // show.
  Outcome o = Exec({"--id", "c1", "--", "sh", "-c", "echo hello"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "hello\n");
  EXPECT_EQ(o.err, "to stderr\n");
  auto requests = daemon_->Requests<runtime::ExecRequest>("Exec");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].cmd(), ElementsAre("sh", "-c", "echo hello"));
  EXPECT_FALSE(requests[0].stdin());
  EXPECT_FALSE(requests[0].tty());
  auto records = streams_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].request.method, "GET");
  // No stdin stream is opened without --stdin, and the error stream comes first.
  EXPECT_THAT(records[0].stream_types, ElementsAre("error", "stdout", "stderr"));
  // The server notes breaches of the protocol as text, so an empty string means it saw none.
  EXPECT_EQ(records[0].violation, "");
}

TEST_F(ExecTest, StandardInputOnlyWithTheStdinOption) {
  Serve({.stdin = true}, [](StreamServer::Command& c) {
    std::string all;
    // An empty read marks the end of standard input, so the command answers only after the program
    // has passed that end on.
    for (std::string in; !(in = c.ReadStdin()).empty();) all += in;
    c.Stdout(Upper(all));
    c.Exit(0);
  });
  Outcome o = Exec({"--id", "c1", "--stdin", "cat"}, "some input\nmore\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "SOME INPUT\nMORE\n");
  EXPECT_TRUE(daemon_->Requests<runtime::ExecRequest>("Exec")[0].stdin());
  // Confirms that the stream was closed properly after the last byte; without that, a remote `cat`
  // would wait forever.
  EXPECT_TRUE(streams_->Records().at(0).stdin_fin);
}

// The remote code 3 appears in the message, while the program itself exits with 1 as for any fatal
// error.
TEST_F(ExecTest, ANonZeroExitEndsThroughTheFatalPathWithTheCode) {
  Serve({}, [](StreamServer::Command& c) {
    c.Stdout("before\n");
    c.Exit(3);
  });
  Outcome o = Exec({"--id", "c1", "false"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "before\n");
  EXPECT_THAT(o.err, HasSubstr(FatalLine("execing command in container failed: command "
                                         "terminated with exit code 3")));
}

TEST_F(ExecTest, AServerThatClosesMidStream) {
  Serve({}, [](StreamServer::Command& c) {
    c.Stdout("partial");
    // Drops the connection with no exit status. Output received before that must still be printed,
    // and the loss must be reported as an error.
    c.Drop();
  });
  Outcome o = Exec({"--id", "c1", "yes"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "partial");
  EXPECT_THAT(o.err, HasSubstr("level=fatal msg=\"execing command in container failed: lost the "
                               "streaming connection: "));
}

TEST_F(ExecTest, OnlyHttpUrlsAreFollowed) {
  runtime::ExecResponse reply;
  // The daemon's answer is not followed blindly: a URL with another scheme is refused by name.
  reply.set_url("file:///etc/shadow");
  daemon_->Reply("Exec", reply);
  Outcome o = Exec({"--id", "c1", "ls"});
  EXPECT_EQ(o.status, 1);
  // The log line escapes the quotes around the scheme, so the expected text holds a backslash
  // before each of them.
  EXPECT_THAT(
      o.err, HasSubstr(FatalLine("execing command in container failed: unsupported protocol scheme "
                                 "\\\"file\\\"")));
}

// A real terminal: tmux runs the program on a terminal of its own, the
// stand-in plays a remote shell that echoes what it gets.
class TerminalTest : public ExecTest {
 protected:
  void TearDown() override {
    // The socket name is empty when a test was skipped before starting tmux. Otherwise the server
    // has to be killed, because its pane is still in the final `sleep 60`.
    if (!tmux_socket_.empty()) (void)Tmux({"kill-server"});
  }
  base::Result<std::string> Tmux(std::vector<std::string> args) {
    // -S names a private socket, so the test never touches a tmux server the user may be running.
    std::vector<std::string> all = {"tmux", "-S", tmux_socket_};
    all.insert(all.end(), args.begin(), args.end());
    auto r = TRY(base::Run({.path = "/usr/bin/tmux", .args = all}));
    return r.out;
  }
  // Waits for `ready` to hold, for at most ten seconds.
  template <typename F>
  bool WaitFor(F ready) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (ready()) return true;
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return ready();
  }

  std::string tmux_socket_;
};

TEST_F(TerminalTest, KeysReachTheRemoteTerminalAsTyped) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  // The remote command runs at the same time as the test body, so both take this lock around
  // `received`.
  std::mutex mu;
  std::string received;
  Serve({.stdin = true, .tty = true}, [&](StreamServer::Command& c) {
    for (std::string in; !(in = c.ReadStdin()).empty();) {
      {
        std::lock_guard lock(mu);
        received += in;
      }
      c.Stdout(in);  // a remote terminal echoes
      // The key q ends the remote command, which lets the test decide when the session is over.
      if (in.find('q') != std::string::npos) break;
    }
    c.Stdout("\r\nbye\r\n");
    c.Exit(7);
  });
  tmux_socket_ = dir_.Join("tmux.sock");
  std::string rc = dir_.Join("rc"), stty = dir_.Join("stty");
  // The shell writes the exit code and then the terminal modes to files once the program has
  // ended. The sleep keeps the pane open so that it can still be captured.
  std::string command = fmt::format(
      "{} --connect {} container exec --id c1 --tty --stdin -- sh; echo rc=$? > {}; "
      "stty -a > {}; sleep 60",
      OSTRELCTL_BINARY, socket_, rc, stty);
  ASSERT_OK(Tmux({"new-session", "-d", "-x", "120", "-y", "20", command}));
  // Keys are sent only after all four streams are up; earlier ones might meet a terminal not yet
  // in raw mode.
  ASSERT_TRUE(WaitFor([&] {
    auto r = streams_->LiveRecords();
    return !r.empty() && r[0].stream_types.size() == 4;
  })) << "the program did not set up its streams";
  auto records = streams_->LiveRecords();
  // On a terminal there is no stderr stream, as the remote terminal merges both outputs; a resize
  // stream takes its place.
  EXPECT_THAT(records[0].stream_types, ElementsAre("error", "stdin", "stdout", "resize"));

  // Raw mode: the keys arrive without a line end and are not echoed locally.
  ASSERT_OK(Tmux({"send-keys", "-l", "hello"}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return received == "hello";
  })) << "got: "
      << received;
  ASSERT_OK(Tmux({"send-keys", "-l", "q"}));
  ASSERT_TRUE(WaitFor([&] { return ::access(rc.c_str(), F_OK) == 0; }));
  // The shell creates the file before echo writes to it, so its existence alone is not enough. The
  // pause also gives stty time to finish.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(base::ReadFile(rc).value_or(""), "rc=1\n");
  std::string pane = ASSERT_OK_AND_GET(Tmux({"capture-pane", "-p", "-J"}));
  // The text shows once because only the remote side echoes. Local echo would have doubled it,
  // which the next check rules out.
  EXPECT_THAT(pane, StartsWith("helloq\nbye\n"));
  EXPECT_THAT(pane, Not(HasSubstr("hellohello")));
  EXPECT_THAT(pane, HasSubstr("execing command in container failed: command terminated with "
                              "exit code 7"));
  // The terminal is back in its own mode.
  std::string modes = base::ReadFile(stty).value_or("");
  // stty writes "-icanon" for a mode that is off, so the leading space is what proves that it is
  // on.
  EXPECT_THAT(modes, HasSubstr(" icanon"));
  EXPECT_THAT(modes, HasSubstr(" echo "));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(received, "helloq");
  }
}

TEST_F(TerminalTest, ATerminalWithoutStdinStreamsOutputOnly) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  Serve({.tty = true}, [](StreamServer::Command& c) {
    c.Stdout("on a terminal\r\n");
    c.Exit(0);
  });
  tmux_socket_ = dir_.Join("tmux.sock");
  std::string rc = dir_.Join("rc");
  // The short name `ctr` is used here, and --stdin is left out.
  ASSERT_OK(Tmux({"new-session", "-d", "-x", "80", "-y", "10",
                  fmt::format("{} --connect {} ctr exec --id c1 --tty -- top; echo rc=$? > {}; "
                              "sleep 60",
                              OSTRELCTL_BINARY, socket_, rc)}));
  ASSERT_TRUE(WaitFor([&] { return ::access(rc.c_str(), F_OK) == 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(base::ReadFile(rc).value_or(""), "rc=0\n");
  EXPECT_THAT(ASSERT_OK_AND_GET(Tmux({"capture-pane", "-p"})), StartsWith("on a terminal\n"));
  // Three streams: a terminal alone does not open stdin, but its size is still sent.
  EXPECT_THAT(streams_->Records().at(0).stream_types, ElementsAre("error", "stdout", "resize"));
}

}  // namespace
}  // namespace cmd::ostrelctl
