/*
 * Runs the client against an HTTP server on a unix socket in a temporary directory. Tests call
 * Serve to start a server with one fixed answer, make a client with New, then check the decoded
 * record, the error text or the requests the server recorded. The last test starts no server, to
 * see the dial error.
 */
#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp.h"
#include "testing/http_server.h"
#include "testing/matchers.h"

namespace client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing_support::ErrorMessage;
using ::testing_support::HttpRequest;
using ::testing_support::HttpResponse;
using ::testing_support::HttpServer;

// SetUp picks a socket path but starts nothing. The server is declared after the directory and so
// is destroyed first, while its socket's directory still exists.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ASSERT_OK_AND_GET(base::TempDir::Make({}, "client"));
    socket_ = dir_.Join("ostrel.sock");
  }
  // Serves every request with `status` and `body` on `path`.
  void Serve(const std::string& path, int status, std::string body) {
    // The handler copies status and body, because it goes on answering after Serve has returned.
    server_ = ASSERT_OK_AND_GET(
        HttpServer::ListenUnix(path, HttpServer::Answer([status, body](const HttpRequest&) {
                                 return HttpResponse{.status = status, .body = body};
                               })));
  }

  base::TempDir dir_;
  std::string socket_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ClientTest, DaemonInfoAsksForInfoWithTheDaemonsHostName) {
  // The unknown key "more" and the text after the closing brace must both be ignored.
  Serve(socket_, 200,
        R"({"storage_driver":"overlay","STORAGE_ROOT":"/var/lib/containers/storage",)"
        R"("cgroup_driver":"cgroupfs","more":1} trailing)");
  auto c = ASSERT_OK_AND_GET(New(socket_));
  types::OstrelInfo info = ASSERT_OK_AND_GET(c->DaemonInfo());
  EXPECT_EQ(info, (types::OstrelInfo{.StorageDriver = "overlay",
                                     .StorageRoot = "/var/lib/containers/storage",
                                     .CgroupDriver = "cgroupfs"}));
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/info");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  EXPECT_THAT(requests[0].Values("Host"), ElementsAre("ostrel"));
  // No compression asked for, no credentials or proxy headers sent.
  EXPECT_THAT(requests[0].Values("Accept-Encoding"), IsEmpty());
  EXPECT_THAT(requests[0].Values("Authorization"), IsEmpty());
  EXPECT_THAT(requests[0].Values("Proxy-Connection"), IsEmpty());
}

TEST_F(ClientTest, ContainerInfoPutsTheIdIntoThePathUnchanged) {
  Serve(socket_, 404, R"({"name":"web","pid":7,"labels":null})");
  auto c = ASSERT_OK_AND_GET(New(socket_));
  struct Case {
    std::string id;
    std::string target;
  } cases[] = {
      {"abc", "/containers/abc"},
      {"a/b", "/containers/a/b"},
      {"../info", "/containers/../info"},
      {"x y#z?q%", "/containers/x%20y%23z%3Fq%25"},
      {"", "/containers/"},
  };
  // One server and one client serve all the cases, so the request belonging to a case is the last
  // one recorded.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    // An error status with a JSON body decodes like a success.
    types::ContainerInfo info = ASSERT_OK_AND_GET(c->ContainerInfo(k.id));
    EXPECT_EQ(info, (types::ContainerInfo{.Name = "web", .Pid = 7}));
    EXPECT_EQ(server_->Requests().back().target, k.target);
  }
}

TEST_F(ClientTest, BodiesThatAreNotTheRecordFailWithTheReadersError) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "invalid JSON"},
      {"<html>", "invalid JSON"},
      {R"({"pid":"1"})", "cannot unmarshal string into field \"pid\" of type int64"},
      {"[1]", "cannot unmarshal array"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    // The old server has to go first: Serve starts the new listener before it assigns server_, and
    // both use the same socket path.
    server_.reset();
    Serve(socket_, 200, k.body);
    auto c = ASSERT_OK_AND_GET(New(socket_));
    EXPECT_THAT(c->ContainerInfo("x"), ErrorMessage(HasSubstr(k.error)));
  }
}

TEST_F(ClientTest, SocketPathsUpToTheAddressSizeWork) {
  std::string base = dir_.path() + "/";
  // Pads the file name to reach the limit exactly: a 30-byte directory prefix gets 78 letters.
  // This is the length that takes the descriptor route in SocketPathAlias.
  std::string path108 = base + std::string(108 - base.size(), 's');
  ASSERT_EQ(path108.size(), 108u);
  Serve(path108, 200, R"({"storage_driver":"vfs"})");
  auto c = ASSERT_OK_AND_GET(New(path108));
  EXPECT_EQ(ASSERT_OK_AND_GET(c->DaemonInfo()).StorageDriver, "vfs");

  // One byte more is refused by New itself, before any request.
  std::string path109 = path108 + "s";
  EXPECT_THAT(New(path109), ErrorMessage("Unix socket path \"" + path109 + "\" is too long"));
}

// New succeeds without a socket file because it does not dial. The first request then fails with
// the system's "no such file" text, wrapped with the URL and the socket path.
TEST_F(ClientTest, NoDaemonGivesTheDialError) {
  auto c = ASSERT_OK_AND_GET(New(socket_));
  EXPECT_THAT(c->DaemonInfo(), ErrorMessage("Get \"http://ostrel/info\": dial unix " + socket_ +
                                            ": connect: no such file or directory"));
}

}  // namespace
}  // namespace client
