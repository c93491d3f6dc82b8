/*
 * Runs the client against an HTTP server on a unix socket in a temporary directory, so no engine
 * is needed. A test calls Serve with the function that answers requests, then NewClient, which
 * uses the same socket path; the server's record shows what was sent. CheckJSONMessages needs no
 * server and reads from strings.
 */
#include "image/docker/daemon/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/io.h"
#include "base/temp.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace image::docker::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorMessage;
using testing_support::HttpRequest;
using testing_support::HttpResponse;
using testing_support::HttpServer;
using testing_support::IsOk;

class ClientTest : public ::testing::Test {
 protected:
  // Only chooses the path. Nothing listens there until a test calls Serve.
  void SetUp() override {
    dir_ = base::TempDir::Make().value();
    socket_ = dir_.Join("engine.sock");
  }
  void Serve(std::function<HttpResponse(const HttpRequest&)> respond) {
    server_ = HttpServer::ListenUnix(socket_, HttpServer::Answer(std::move(respond))).value();
  }
  Client NewClient() { return Client::New("unix://" + socket_).value(); }

  base::TempDir dir_;
  std::string socket_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ClientTest, SavesAnImageByName) {
  Serve([](const HttpRequest& r) {
    // A wrong target comes back in the 404 message, so a failing test shows what the client sent.
    if (r.target != "/v1.22/images/get?names=example.com%3A5000%2Fapp%3Av1") {
      return HttpResponse{.status = 404, .body = "{\"message\":\"wrong path " + r.target + "\"}"};
    }
    return HttpResponse{.status = 200,
                        .headers = {{"Content-Type", "application/x-tar"}},
                        .body = "tarball bytes"};
  });
  auto saved = NewClient().ImageSave(base::Context::Background(), "example.com:5000/app:v1");
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(base::io::ReadAll(**saved).value(), "tarball bytes");
  ASSERT_THAT((*saved)->Close(), IsOk());
  // The host in the URL does not choose the connection, but it still goes out as the Host header.
  EXPECT_EQ(server_->Requests().at(0).Value("Host"), "docker");
}

TEST_F(ClientTest, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // One case for each source of the error text: the JSON "message", the trimmed plain body, and
  // the status with the path when the body is empty.
  const Case cases[] = {
      {404, R"({"message":"reference does not exist"})",
       "Error response from daemon: reference does not exist"},
      {500, "plain text\n", "Error response from daemon: plain text"},
      {400, "",
       "Error: request returned 400 Bad Request for API route and version /v1.22/images/get, "
       "check if the server supports the requested API version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Serve([&](const HttpRequest&) { return HttpResponse{.status = c.status, .body = c.body}; });
    EXPECT_THAT(NewClient().ImageSave(base::Context::Background(), "a:b"), ErrorMessage(c.want));
    // Frees the socket path for the next round and, after the last one, leaves nobody listening
    // for the check below. It also ends the server while `c`, which its function holds by
    // reference, still exists.
    server_.reset();
  }
  // Nobody there: the request fails, naming it.
  EXPECT_THAT(NewClient().ImageSave(base::Context::Background(), "a:b"),
              ErrorMessage(StartsWith("Get \"http://docker/v1.22/images/get?names=a%3Ab\": ")));
  // Both bad hosts fail in New, before any request is made.
  EXPECT_THAT(Client::New("tcp://127.0.0.1:2375"),
              ErrorMessage("unable to parse docker host `tcp://127.0.0.1:2375`"));
  EXPECT_THAT(Client::New("unix://"), ErrorMessage(HasSubstr("unable to parse docker host")));
}

TEST(CheckJSONMessagesTest, FindsTheEnginesErrors) {
  struct Case {
    std::string body;
    std::string want_error;  // empty: no error
  };
  // Covers both line ends, a blank line between messages and a last message without a line end,
  // besides the order of the two error fields.
  const Case cases[] = {
      {"", ""},
      {"{\"stream\":\"Loaded image: a:b\\n\"}\r\n", ""},
      {"{\"stream\":\"Loaded image: a:b\\n\"}", ""},
      {"{\"status\":\"x\"}\n\n{\"stream\":\"y\"}\n", ""},
      {"{\"stream\":\"ok\"}\r\n{\"errorDetail\":{\"message\":\"unexpected EOF\"},"
       "\"error\":\"unexpected EOF\"}\r\n",
       "unexpected EOF"},
      {"{\"error\":\"only the old field\"}", "only the old field"},
      {"{\"errorDetail\":{\"message\":\"detail wins\"},\"error\":\"old\"}", "detail wins"},
      {"not json\n", "Error reading the engine's response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::io::StringReader r(c.body);
    if (c.want_error.empty()) {
      EXPECT_THAT(CheckJSONMessages(r), IsOk());
    } else {
      // Only the start is compared, because after "Error reading the engine's response: " comes
      // the JSON parser's own text.
      EXPECT_THAT(CheckJSONMessages(r), ErrorMessage(StartsWith(c.want_error)));
    }
  }
  // One message longer than the bound is refused rather than held.
  std::string huge = "{\"stream\":\"" + std::string(2 << 20, 'x');
  // The input is a little over 2 MiB without a line end, against a bound of 1 MiB. Its string is
  // never closed, so parsing it would give another error; "too long" shows that the bound acted
  // first.
  base::io::StringReader r(huge);
  EXPECT_THAT(CheckJSONMessages(r), ErrorMessage(HasSubstr("too long")));
}

}  // namespace
}  // namespace image::docker::daemon
