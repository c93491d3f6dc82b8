#include "image/docker/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace image::docker {
namespace {

using ::testing::HasSubstr;
using testing_support::ErrorMessage;

TEST(URLTest, ParsesComponentsAndPrintsThemBack) {
  struct Case {
    std::string text;
    std::string scheme, host, raw_path, raw_query, user, password;
  };
  const Case cases[] = {
      {"https://reg.example:5000/v2/", "https", "reg.example:5000", "/v2/", "", "", ""},
      {"HTTP://Reg.Example/a%20b?x=1&y=2", "http", "Reg.Example", "/a%20b", "x=1&y=2", "", ""},
      {"https://auth.example/token?service=reg&scope=a", "https", "auth.example", "/token",
       "service=reg&scope=a", "", ""},
      {"file:///var/lib/sigstore/", "file", "", "/var/lib/sigstore/", "", "", ""},
      {"socks5://u:p%40ss@127.0.0.1:1080", "socks5", "127.0.0.1:1080", "", "", "u", "p@ss"},
      {"https://[::1]:8443/x", "https", "[::1]:8443", "/x", "", "", ""},
      {"/v2/foo/blobs/uploads/abc?_state=x", "", "", "/v2/foo/blobs/uploads/abc", "_state=x", "",
       ""},
      {"https://host", "https", "host", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = URL::Parse(c.text);
    ASSERT_THAT(u, testing_support::IsOk());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->raw_path, c.raw_path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->Username(), c.user);
    EXPECT_EQ(u->Password(), c.password);
    std::string lower_scheme = c.text;
    for (size_t i = 0; i < lower_scheme.size() && lower_scheme[i] != ':'; ++i) {
      lower_scheme[i] =
          static_cast<char>(std::tolower(static_cast<unsigned char>(lower_scheme[i])));
    }
    EXPECT_EQ(u->String(), lower_scheme);
  }
}

TEST(URLTest, HostPartsAndDecodedPath) {
  auto u = URL::Parse("https://[::1]:8443/a%2Fb@sha256=x").value();
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path(), "/a/b@sha256=x");
  auto plain = URL::Parse("https://reg.example/x").value();
  EXPECT_EQ(plain.Hostname(), "reg.example");
  EXPECT_EQ(plain.Port(), "");
  auto with_password = URL::Parse("http://user:secret@proxy:3128").value();
  EXPECT_EQ(with_password.Redacted(), "http://user:xxxxx@proxy:3128");
}

TEST(URLTest, RefusesMalformedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"https://reg.example:50x0/", "invalid port \":50x0\" after host"},
      {"https://reg.example/a\nb", "invalid control character in URL"},
      {":foo", "missing protocol scheme"},
      {"https://reg.example/%zz", "invalid URL escape \"%zz\""},
      {"https://reg example/", "invalid character \" \" in host name"},
      {"a:b/c", ""},  // an opaque URL, which parses
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = URL::Parse(c.text);
    if (c.message.empty()) {
      EXPECT_THAT(u, testing_support::IsOk());
    } else {
      EXPECT_THAT(u, ErrorMessage(HasSubstr(c.message)));
    }
  }
}

TEST(URLTest, ResolvesRelativeLocations) {
  auto base = URL::Parse("https://reg.example:5000/v2/foo/blobs/uploads/").value();
  struct Case {
    std::string ref, want;
  };
  const Case cases[] = {
      {"/v2/foo/blobs/uploads/123?_state=abc",
       "https://reg.example:5000/v2/foo/blobs/uploads/123?_state=abc"},
      {"123", "https://reg.example:5000/v2/foo/blobs/uploads/123"},
      {"../x", "https://reg.example:5000/v2/foo/blobs/x"},
      {"https://storage.example/upload?sig=1", "https://storage.example/upload?sig=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base.ResolveReference(c.ref);
    ASSERT_THAT(r, testing_support::IsOk());
    EXPECT_EQ(r->String(), c.want);
  }
}

TEST(URLTest, QueryEncodingSortsKeysAndEscapesForForms) {
  std::optional<base::Error> err;
  QueryValues v = ParseQuery("scope=repository%3Afoo%3Apull&service=reg+x&a=1&a=2", &err);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(v["service"], std::vector<std::string>{"reg x"});
  EXPECT_EQ(v["a"], (std::vector<std::string>{"1", "2"}));
  v["digest"] = {"sha256:abc"};
  EXPECT_EQ(EncodeQuery(v),
            "a=1&a=2&digest=sha256%3Aabc&scope=repository%3Afoo%3Apull&service=reg+x");

  QueryValues bad = ParseQuery("a=%zz&b=1;c=2&d=4", &err);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad["d"], std::vector<std::string>{"4"});
  EXPECT_EQ(QueryEscape("a b/c~d"), "a+b%2Fc~d");
}

}  // namespace
}  // namespace image::docker
