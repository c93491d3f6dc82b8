/*
 * Checks the text and the typed detail of errors made from registry replies. The table test feeds
 * statuses and bodies directly to the parser, and a non-empty code list decides which of the two
 * detail types is expected. The second test goes through a real HTTP exchange with a scripted
 * server, so it also covers the status line that the client builds.
 */
#include "image/docker/errcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/scripted_http_server.h"

namespace image::docker {
namespace {

TEST(RegistryErrorTest, DecodesErrorDocumentsOf4xxReplies) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::vector<std::string> codes;  // empty: not a document
  };
  // In the first case the empty detail object forces the long form, although the message is the
  // standard one. The third spells its keys "Errors" and "Code", so field names must match without
  // regard to case, and its second entry has no message at all.
  const Case cases[] = {
      {400,
       R"({"errors":[{"code":"MANIFEST_INVALID","message":"manifest invalid","detail":{}}]})",
       "manifest invalid: manifest invalid",
       {"MANIFEST_INVALID"}},
      {404,
       R"({"errors":[{"code":"MANIFEST_UNKNOWN","message":"manifest unknown"}]})",
       "manifest unknown",
       {"MANIFEST_UNKNOWN"}},
      {400,
       R"({"Errors":[{"Code":"TAG_INVALID","Message":"tag x"},{"code":"NAME_INVALID"}]})",
       "errors:\ntag invalid: tag x\nname invalid\n",
       {"TAG_INVALID", "NAME_INVALID"}},
      {401,
       R"({"errors":[{"code":"SOMETHING_NEW","message":"odd"}]})",
       "unknown: odd",
       {"UNKNOWN"}},
      {404, "404 page not found\n", "error parsing HTTP 404 response body: ", {}},
      {400,
       R"({"errors":[]})",
       "error parsing HTTP 400 response body: no error details found in HTTP response body: "
       "\"{\\\"errors\\\":[]}\"",
       {}},
      {400, R"({"errors":[{"code":5}]})", "error parsing HTTP 400 response body: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Error e = ParseHTTPErrorResponse(c.status, "x", c.body);
    // Only the start is compared, since the JSON parser's own wording follows the prefix in some
    // cases.
    EXPECT_THAT(e.Message(), ::testing::StartsWith(c.message));
    const auto* doc = e.As<RegistryErrors>();
    if (c.codes.empty()) {
      EXPECT_EQ(doc, nullptr);
      const auto* unexpected = e.As<UnexpectedHTTPResponseError>();
      ASSERT_NE(unexpected, nullptr);
      EXPECT_EQ(unexpected->StatusCode, c.status);
      EXPECT_EQ(unexpected->Response, c.body);
      EXPECT_EQ(FirstErrorCode(e), std::nullopt);
    } else {
      ASSERT_NE(doc, nullptr);
      std::vector<std::string> codes;
      for (const RegistryError& r : doc->Errors) codes.push_back(r.Code);
      EXPECT_EQ(codes, c.codes);
      // Callers find the first code also through a context.
      EXPECT_EQ(FirstErrorCode(e.Wrap("Error uploading manifest to /v2/x")), c.codes[0]);
    }
  }
}

TEST(RegistryErrorTest, OtherStatusesNameTheStatusLine) {
  auto server =
      testing_support::ScriptedHTTPServer::Start([](const testing_support::HTTPServerRequest&) {
        // The body would be a JSON document with an empty list, but a 500 must be reported by its
        // status line alone.
        return testing_support::HTTPServerResponse{.status = 500, .body = "{\"errors\":[]}"};
      }).value();
  // The client is a temporary and is gone after this statement; the response owns its connection
  // and stays usable.
  auto resp = HTTPClient().Do({.url = URL::Parse(server->URL("/")).value()}).value();
  base::Error e = HandleErrorResponse(resp);
  EXPECT_EQ(e.Message(), "received unexpected HTTP status: 500 Internal Server Error");
  ASSERT_NE(e.As<UnexpectedHTTPStatusError>(), nullptr);
  EXPECT_EQ(e.As<UnexpectedHTTPStatusError>()->Status, "500 Internal Server Error");
}

}  // namespace
}  // namespace image::docker
