#include "cmd/ostrelctl/remotecommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "cmd/ostrelctl/standin/stream_server.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace cmd::ostrelctl::remotecommand {
namespace {

using standin::StreamServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing_support::ErrorMessage;
using ::testing_support::IsOk;

constexpr char kV4[] = "v4.channel.k8s.io";
constexpr char kV3[] = "v3.channel.k8s.io";
constexpr char kV2[] = "v2.channel.k8s.io";
constexpr char kV1[] = "channel.k8s.io";

TEST(TargetTest, ParsesHttpUrlsOnly) {
  struct Case {
    std::string url;
    Target want;
  } cases[] = {
      {"http://127.0.0.1:10010/exec/Xy12AbCd",
       {"http", "127.0.0.1", "10010", "127.0.0.1:10010", "/exec/Xy12AbCd"}},
      {"HTTPS://node.example/exec?cmd=ls&tty=1#frag",
       {"https", "node.example", "443", "node.example", "/exec?cmd=ls&tty=1"}},
      {"http://user:secret@host", {"http", "host", "80", "host", "/"}},
      {"http://[::1]:8080?x", {"http", "::1", "8080", "[::1]:8080", "/?x"}},
      {"http://h/a b/\xc3\xa9", {"http", "h", "80", "h", "/a%20b/%C3%A9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = ParseTarget(c.url);
    ASSERT_THAT(t, IsOk());
    EXPECT_EQ(t->scheme, c.want.scheme);
    EXPECT_EQ(t->host, c.want.host);
    EXPECT_EQ(t->port, c.want.port);
    EXPECT_EQ(t->host_header, c.want.host_header);
    EXPECT_EQ(t->request_uri, c.want.request_uri);
  }
  struct Bad {
    std::string url;
    std::string error;
  } bad[] = {
      {"ftp://host/x", "unsupported protocol scheme \"ftp\""},
      {"unix:///run/x.sock", "unsupported protocol scheme \"unix\""},
      {"/exec/abc", "unsupported protocol scheme \"\""},
      {"http:///exec", "http: no Host in request URL"},
      {"http://h:99999/", "parse \"http://h:99999/\": invalid port \":99999\" after host"},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://h/\r\nX-Injected: 1", "net/url: invalid control character in URL"},
      {"http://a b/", "invalid host \"a b\""},
      {"http://[::1/", "missing ']' in host"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.url);
    EXPECT_THAT(ParseTarget(b.url), ErrorMessage(HasSubstr(b.error)));
  }
  Target base = *ParseTarget("http://h:1/exec/a?x=1");
  EXPECT_EQ(ResolveTarget(base, "/other")->request_uri, "/other");
  EXPECT_EQ(ResolveTarget(base, "b?y")->request_uri, "/exec/b?y");
  EXPECT_EQ(ResolveTarget(base, "//g:2/z")->host_header, "g:2");
  EXPECT_EQ(ResolveTarget(base, "https://s/")->scheme, "https");
  EXPECT_THAT(ResolveTarget(base, "file:///etc/passwd"),
              ErrorMessage("unsupported protocol scheme \"file\""));
}

TEST(TargetTest, TheUpgradeRequest) {
  EXPECT_EQ(UpgradeRequest(*ParseTarget("http://127.0.0.1:10010/exec/Xy12AbCd")),
            "GET /exec/Xy12AbCd HTTP/1.1\r\n"
            "Host: 127.0.0.1:10010\r\n"
            "User-Agent: ostrelctl\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: SPDY/3.1\r\n"
            "X-Stream-Protocol-Version: v4.channel.k8s.io\r\n"
            "X-Stream-Protocol-Version: v3.channel.k8s.io\r\n"
            "X-Stream-Protocol-Version: v2.channel.k8s.io\r\n"
            "X-Stream-Protocol-Version: channel.k8s.io\r\n"
            "\r\n");
}

TEST(ErrorStreamTest, OutcomesByVersion) {
  const std::string failure =
      R"({"metadata":{},"status":"Failure","message":"command terminated with non-zero exit )"
      R"(code: boom","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode",)"
      R"("message":"3"}]}})";
  std::optional<base::Error> none;
  base::Error lost = base::Error::New("lost the streaming connection: gone");
  struct Case {
    int version;
    std::string text;
    bool lost;
    std::string error;  // empty for success
  } cases[] = {
      {4, R"({"metadata":{},"status":"Success"})", false, ""},
      {4, failure, false, "command terminated with exit code 3"},
      {4, failure, true, "command terminated with exit code 3"},
      {4, R"({"status":"Failure","reason":"NonZeroExitCode"})", false,
       "error stream protocol error: details must be set"},
      {4, R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[]}})", false,
       "error stream protocol error: no ExitCode cause given"},
      {4,
       R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[)"
       R"({"reason":"ExitCode","message":"256"}]}})",
       false, "error stream protocol error: invalid exit code value \"256\""},
      {4,
       R"({"status":"Failure","message":"Internal error occurred: x","reason":"InternalError",)"
       R"("code":500})",
       false, "Internal error occurred: x"},
      {4, R"({"status":"Pending"})", false, "error stream protocol error: unknown error"},
      {4, "", false, "error stream protocol error: no status was sent"},
      {4, "", true, "lost the streaming connection: gone"},
      {3, "", false, ""},
      {3, "command terminated with non-zero exit code: boom", false,
       "error executing remote command: command terminated with non-zero exit code: boom"},
      {2, "", true, "lost the streaming connection: gone"},
      {1, "oops", false, "Error executing remote command: oops"},
      {1, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.text);
    auto r = DecodeErrorStream(c.version, c.text, c.lost ? std::optional(lost) : none);
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ErrorMessage(c.error));
    }
  }
  auto r = DecodeErrorStream(4, failure, none);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<ExitCode>(), nullptr);
  EXPECT_EQ(r.error().As<ExitCode>()->code, 3);
  EXPECT_THAT(DecodeErrorStream(4, "{", none),
              ErrorMessage(StartsWith("error stream protocol error: invalid JSON")));
}

// A pipe whose read end is drained into a string on a task of its own.
class Collector {
 public:
  Collector() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_.Reset(p[0]);
    write_.Reset(p[1]);
    t_ = std::thread([this] { text_ = base::ReadAll(read_.get()).value_or("<read failed>"); });
  }
  int fd() const { return write_.get(); }
  // Closes the write end and returns everything written.
  std::string Take() {
    write_.Reset();
    if (t_.joinable()) t_.join();
    return text_;
  }
  ~Collector() { Take(); }

 private:
  base::Fd read_, write_;
  std::string text_;
  std::thread t_;
};

// Input that a task writes into a pipe, then closes.
class Feeder {
 public:
  explicit Feeder(std::string data) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_.Reset(p[0]);
    base::Fd w(p[1]);
    t_ = std::thread([w = std::move(w), data = std::move(data)]() mutable {
      (void)base::WriteAll(w.get(), data);
    });
  }
  int fd() const { return read_.get(); }
  ~Feeder() {
    if (t_.joinable()) t_.join();
  }

 private:
  base::Fd read_;
  std::thread t_;
};

struct Streamed {
  base::Result<> result;
  std::string out, err;
};

Streamed StreamTo(const std::string& url, bool stdin, bool tty, std::string input = {}) {
  Collector out, err;
  Feeder in(std::move(input));
  auto r = Stream(
      url, {.stdin = stdin, .tty = tty, .in_fd = in.fd(), .out_fd = out.fd(), .err_fd = err.fd()});
  return {std::move(r), out.Take(), err.Take()};
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(StreamTest, AWholeExecOfTheNewestVersion) {
  auto server = ASSERT_OK_AND_GET(StreamServer::Start({}, [](StreamServer::Command& c) {
    c.Stdout("hello\n");
    c.Stderr("warning\n");
    c.Exit(0);
  }));
  Streamed r = StreamTo(server->Url(), false, false);
  EXPECT_THAT(r.result, IsOk());
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_EQ(r.err, "warning\n");

  auto records = server->Records();
  ASSERT_EQ(records.size(), 1u);
  const StreamServer::Record& rec = records[0];
  EXPECT_EQ(rec.violation, "");
  EXPECT_EQ(rec.request.method, "GET");
  EXPECT_EQ(rec.request.target, "/exec/Xy12AbCd");
  EXPECT_THAT(rec.request.Values("X-Stream-Protocol-Version"), ElementsAre(kV4, kV3, kV2, kV1));
  EXPECT_EQ(rec.version, kV4);
  EXPECT_THAT(rec.stream_types, ElementsAre("error", "stdout", "stderr"));
  EXPECT_THAT(rec.stream_ids, ElementsAre(1, 3, 5));
  // The server reset every stream, so the client only says goodbye.
  ASSERT_FALSE(rec.control_frames.empty());
  EXPECT_EQ(rec.control_frames.back(),
            std::string("\x80\x03\x00\x07\x00\x00\x00\x08", 8) + std::string(8, '\0'));
}

TEST(StreamTest, EveryVersionCreatesItsStreamsAndReportsAFailure) {
  struct Case {
    std::string version;
    bool stdin, tty;
    std::vector<std::string> streams;
    std::string error;
  } cases[] = {
      {kV4,
       true,
       true,
       {"error", "stdin", "stdout", "resize"},
       "command terminated with exit code 3"},
      {kV3,
       false,
       true,
       {"error", "stdout", "resize"},
       "error executing remote command: command terminated with non-zero exit code: error "
       "executing command [sh -c exit 3], exit code 3"},
      {kV2,
       true,
       true,
       {"error", "stdin", "stdout"},
       "error executing remote command: command terminated with non-zero exit code: error "
       "executing command [sh -c exit 3], exit code 3"},
      {kV1,
       true,
       false,
       {"error", "stdin", "stdout", "stderr"},
       "Error executing remote command: command terminated with non-zero exit code: error "
       "executing command [sh -c exit 3], exit code 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto server = ASSERT_OK_AND_GET(StreamServer::Start(
        {.versions = {c.version}, .stdin = c.stdin, .tty = c.tty}, [](StreamServer::Command& cmd) {
          cmd.Stdout("partial output\n");
          cmd.Exit(3);
        }));
    Streamed r = StreamTo(server->Url(), c.stdin, c.tty);
    EXPECT_THAT(r.result, ErrorMessage(c.error));
    EXPECT_EQ(r.out, "partial output\n");
    auto records = server->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version, c.version);
    EXPECT_THAT(records[0].stream_types, ::testing::ElementsAreArray(c.streams));
    EXPECT_EQ(records[0].violation, "");
  }
}

TEST(StreamTest, TheStreamCreationFramesAreTheKnownBytes) {
  auto server = ASSERT_OK_AND_GET(
      StreamServer::Start({.stdin = true}, [](StreamServer::Command& c) { c.Exit(0); }));
  ASSERT_THAT(StreamTo(server->Url(), true, false).result, IsOk());
  auto rec = server->Records().at(0);
  ASSERT_EQ(rec.syn_stream_frames.size(), 4u);
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(hex(rec.syn_stream_frames[0]),
            "80030001000000280000000100000000000078f9e3c6a7c202a62346703a2b294a4dcc851625aca9a08"
            "006000000ffff");
  EXPECT_EQ(hex(rec.syn_stream_frames[1]),
            "800300010000001700000003000000000000c22e555c02cc2e00000000ffff");
  EXPECT_EQ(hex(rec.syn_stream_frames[2]),
            "800300010000001900000005000000000000c22a054ce729f9a52500000000ffff");
  EXPECT_EQ(hex(rec.syn_stream_frames[3]),
            "800300010000001400000007000000000000c229073414000000ffff");
}

TEST(StreamTest, StandardInputFlowsAndEndsWithAHalfClose) {
  for (std::string version : {kV4, kV2, kV1}) {
    SCOPED_TRACE(version);
    auto server = ASSERT_OK_AND_GET(StreamServer::Start(
        {.versions = {version}, .stdin = true}, [version](StreamServer::Command& c) {
          // Version 1 never half-closes: the command stops at a marker.
          std::string all;
          for (;;) {
            std::string in = c.ReadStdin();
            if (in.empty()) break;
            all += in;
            if (version == kV1 && all.ends_with("END\n")) break;
          }
          c.Stdout(Upper(all));
          c.Exit(0);
        }));
    Streamed r = StreamTo(server->Url(), true, false, "abc\ndef\nEND\n");
    EXPECT_THAT(r.result, IsOk());
    EXPECT_EQ(r.out, "ABC\nDEF\nEND\n");
    EXPECT_EQ(server->Records().at(0).stdin_fin, version != kV1);
  }
}

TEST(StreamTest, FlowControlBothWaysWithAServerThatKeepsIt) {
  std::string input(1 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto server = ASSERT_OK_AND_GET(
      StreamServer::Start({.stdin = true, .flow_control = true, .window = 4096, .ping = true},
                          [](StreamServer::Command& c) {
                            std::string all;
                            for (std::string in; !(in = c.ReadStdin()).empty();) all += in;
                            c.Stdout(Upper(all));
                            c.Stdout(all);
                            c.Exit(0);
                          }));
  Streamed r = StreamTo(server->Url(), true, false, input);
  EXPECT_THAT(r.result, IsOk());
  EXPECT_EQ(r.out.size(), 2 * input.size());
  EXPECT_TRUE(r.out == Upper(input) + input);
  auto rec = server->Records().at(0);
  EXPECT_EQ(rec.violation, "");
  EXPECT_TRUE(rec.ping_echoed);
}

TEST(StreamTest, AServerThatClosesMidStreamIsAFailure) {
  for (std::string version : {kV4, kV2}) {
    SCOPED_TRACE(version);
    auto server = ASSERT_OK_AND_GET(
        StreamServer::Start({.versions = {version}}, [](StreamServer::Command& c) {
          c.Stdout("half of it");
          c.Drop();
        }));
    Streamed r = StreamTo(server->Url(), false, false);
    EXPECT_THAT(r.result, ErrorMessage(StartsWith("lost the streaming connection: ")));
    EXPECT_EQ(r.out, "half of it");
  }
}

TEST(StreamTest, RefusedAndRedirectedUpgrades) {
  auto server = ASSERT_OK_AND_GET(StreamServer::Start({.versions = {"v5.channel.k8s.io"}},
                                                      [](StreamServer::Command& c) { c.Exit(0); }));
  EXPECT_THAT(StreamTo(server->Url(), false, false).result,
              ErrorMessage("unable to upgrade connection: unable to upgrade: unable to negotiate "
                           "protocol: client supports [v4.channel.k8s.io v3.channel.k8s.io "
                           "v2.channel.k8s.io channel.k8s.io], server accepts "
                           "[v5.channel.k8s.io]"));

  auto target = ASSERT_OK_AND_GET(StreamServer::Start({}, [](StreamServer::Command& c) {
    c.Stdout("redirected\n");
    c.Exit(0);
  }));
  std::string location = target->Url("/exec/final");
  auto redirect = ASSERT_OK_AND_GET(testing_support::HttpServer::ListenLoopback(
      testing_support::HttpServer::Answer([location](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse{.status = 302, .headers = {{"Location", location}}};
      })));
  Streamed r = StreamTo("http://" + redirect->HostPort() + "/exec/first", false, false);
  EXPECT_THAT(r.result, IsOk());
  EXPECT_EQ(r.out, "redirected\n");
  EXPECT_EQ(target->Records().at(0).request.target, "/exec/final");

  auto status = ASSERT_OK_AND_GET(testing_support::HttpServer::ListenLoopback(
      testing_support::HttpServer::Answer([](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse{
            .status = 404,
            .body = R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                    R"("message":"session not found","code":404})"};
      })));
  EXPECT_THAT(StreamTo("http://" + status->HostPort() + "/exec/x", false, false).result,
              ErrorMessage("session not found"));
  // A redirect to another scheme is refused.
  auto away = ASSERT_OK_AND_GET(testing_support::HttpServer::ListenLoopback(
      testing_support::HttpServer::Answer([](const testing_support::HttpRequest&) {
        return testing_support::HttpResponse{.status = 302,
                                             .headers = {{"Location", "file:///etc/passwd"}}};
      })));
  EXPECT_THAT(StreamTo("http://" + away->HostPort() + "/", false, false).result,
              ErrorMessage("unsupported protocol scheme \"file\""));
}

TEST(StreamTest, NoCredentialsNoProxyAndTlsIsChecked) {
  auto server =
      ASSERT_OK_AND_GET(StreamServer::Start({}, [](StreamServer::Command& c) { c.Exit(0); }));
  std::string url = server->Url();
  url.insert(std::string("http://").size(), "operator:s3cret@");
  // A proxy in the environment is not used.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  Streamed r = StreamTo(url, false, false);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_THAT(r.result, IsOk());
  auto rec = server->Records().at(0);
  EXPECT_THAT(rec.request.Values("Authorization"), IsEmpty());
  EXPECT_THAT(rec.request.head, ::testing::Not(HasSubstr("s3cret")));
  EXPECT_EQ(rec.request.Value("Host"), server->Url().substr(7, server->Url().find('/', 7) - 7));

  // https speaks TLS: a server that answers in plain HTTP fails the
  // handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  base::Fd owned(listener);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len), 0);
  std::thread answer([listener] {
    base::Fd c(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    (void)base::WriteAll(c.get(), "HTTP/1.1 400 Bad Request\r\n\r\n");
  });
  std::string https = fmt::format("https://127.0.0.1:{}/exec/x", ntohs(addr.sin_port));
  EXPECT_THAT(StreamTo(https, false, false).result,
              ErrorMessage(StartsWith(
                  fmt::format("dial tls 127.0.0.1:{}: tls handshake: ", ntohs(addr.sin_port)))));
  answer.join();
}

}  // namespace
}  // namespace cmd::ostrelctl::remotecommand
