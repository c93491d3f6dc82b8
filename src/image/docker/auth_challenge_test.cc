#include "image/docker/auth_challenge.h"

#include <gtest/gtest.h>

namespace image::docker {
namespace {

using Params = std::map<std::string, std::string>;

TEST(ParseAuthHeaderTest, OneChallengePerHeaderLine) {
  struct Case {
    std::string value;
    challenge want;  // an empty scheme: no challenge
  };
  const Case cases[] = {
      {R"(Bearer realm="https://auth.example/token",service="registry.example")",
       {"bearer",
        Params{{"realm", "https://auth.example/token"}, {"service", "registry.example"}}}},
      // Scheme and names are lower-cased; values keep their case.
      {R"(BEARER REALM="https://Auth.Example/Token",Service=Reg)",
       {"bearer", Params{{"realm", "https://Auth.Example/Token"}, {"service", "Reg"}}}},
      {"Basic realm=\"Registry Realm\"", {"basic", Params{{"realm", "Registry Realm"}}}},
      {"Basic", {"basic", {}}},
      // An escaped quote is kept, its backslash dropped.
      {R"(Bearer realm="a\"b\\c",x=y)", {"bearer", Params{{"realm", "a\"b\\c"}, {"x", "y"}}}},
      // An unterminated quoted value drops that parameter and the rest.
      {R"(Bearer service=s,realm="https://auth,x=y)", {"bearer", Params{{"service", "s"}}}},
      // White space around "=" ends the list there.
      {R"(Bearer realm = "https://auth.example/token")", {"bearer", {}}},
      {R"(Bearer service="s", realm ="r")", {"bearer", Params{{"service", "s"}}}},
      // White space after commas is allowed; a repeated name replaces.
      {R"(Bearer a=1,  b=2, a=3)", {"bearer", Params{{"a", "3"}, {"b", "2"}}}},
      // A second challenge on the same line is not read.
      {R"(Basic realm="x", Bearer realm="y")", {"basic", Params{{"realm", "x"}}}},
      {"", {}},
      {" Basic realm=x", {}},
      {"\xc3\xa9t\xc3\xa9 realm=x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HTTPHeader h;
    h.Add("Www-Authenticate", c.value);
    std::vector<challenge> got = parseAuthHeader(h);
    if (c.want.Scheme.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Scheme, c.want.Scheme);
      EXPECT_EQ(got[0].Parameters, c.want.Parameters);
    }
  }
}

TEST(ParseAuthHeaderTest, KeepsLineOrderAndSkipsEmptySchemes) {
  HTTPHeader h;
  h.Add("WWW-Authenticate", "Negotiate");
  h.Add("Content-Type", "text/plain");
  h.Add("www-authenticate", "=oops");
  h.Add("WWW-Authenticate", "Basic realm=r");
  std::vector<challenge> got = parseAuthHeader(h);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Scheme, "negotiate");
  EXPECT_EQ(got[1].Scheme, "basic");
  EXPECT_TRUE(parseAuthHeader(HTTPHeader()).empty());
}

TEST(ParseAuthHeaderTest, TokenAndQuotedHelpers) {
  EXPECT_EQ(expectToken("abc=def").first, "abc");
  EXPECT_EQ(expectToken("abc=def").second, "=def");
  EXPECT_EQ(expectToken("(x").first, "");
  EXPECT_EQ(skipSpace(" \t\r\nx "), "x ");
  EXPECT_EQ(expectTokenOrQuoted("\"a b\" rest").first, "a b");
  EXPECT_EQ(expectTokenOrQuoted("\"a b\" rest").second, " rest");
  EXPECT_EQ(expectTokenOrQuoted("\"open").first, "");
}

}  // namespace
}  // namespace image::docker
