/*
 * These tests check which connections are proxied and which go direct, for HTTP proxies chosen per
 * request and for the SOCKS5 dialler. Settings are given directly where the matching rules are
 * under test, and through scoped environment variables where the reading of the environment is.
 * The last test covers the address helpers that share the same parsing.
 */
#include "image/docker/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/registry.h"

namespace image::docker {
namespace {

using testing_support::ScopedEnv;

TEST(ProxyConfigTest, ChoosesTheProxyPerSchemeAndNoProxyList) {
  ProxyConfig c{
      .http_proxy = "proxy.example:3128",
      .https_proxy = "http://secure-proxy.example:8080",
      .no_proxy = "internal.example, .corp.example,10.0.0.0/8,192.168.1.5,reg.example:5000"};
  struct Case {
    std::string url;
    std::string want;  // empty: direct
  };
  const Case cases[] = {
      {"http://reg.example/v2/", "http://proxy.example:3128"},
      {"https://reg.example/v2/", "http://secure-proxy.example:8080"},
      {"https://reg.example:5000/v2/", ""},  // host and port listed
      {"https://reg.example:5001/v2/", "http://secure-proxy.example:8080"},
      {"https://internal.example/v2/", ""},                              // the domain itself
      {"https://a.internal.example/v2/", ""},                            // and its subdomains
      {"https://corp.example/v2/", "http://secure-proxy.example:8080"},  // ".x" only subdomains
      {"https://b.corp.example/v2/", ""},
      {"https://10.1.2.3/v2/", ""},
      {"https://192.168.1.5/v2/", ""},
      {"https://192.168.1.6/v2/", "http://secure-proxy.example:8080"},
      {"https://localhost:5000/v2/", ""},  // loopback is never proxied
      {"https://127.0.0.1:5000/v2/", ""},
      {"https://[::1]:5000/v2/", ""},
      {"ftp://reg.example/", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto p = c.ProxyForURL(URL::Parse(tc.url).value());
    ASSERT_THAT(p, testing_support::IsOk());
    // A direct request is compared as an empty text, so one table holds both outcomes.
    EXPECT_EQ(p->has_value() ? (*p)->String() : "", tc.want);
  }
  // A "*" entry sends every host direct, even with a proxy set for the scheme.
  ProxyConfig all{.https_proxy = "http://p:1", .no_proxy = "*"};
  EXPECT_FALSE(all.ProxyForURL(URL::Parse("https://reg.example/").value())->has_value());
}

TEST(ProxyConfigTest, RefusesHTTPProxyInCGIEnvironment) {
  ProxyConfig c{.http_proxy = "http://p:1", .cgi = true};
  EXPECT_THAT(c.ProxyForURL(URL::Parse("http://reg.example/").value()),
              testing_support::ErrorMessage(::testing::HasSubstr("CGI")));
  // The refusal concerns the http proxy alone, so an https request still succeeds in the same
  // environment.
  EXPECT_THAT(c.ProxyForURL(URL::Parse("https://reg.example/").value()), testing_support::IsOk());
}

TEST(ProxyConfigTest, ReadsUpperCaseVariablesFirst) {
  // Every variable that FromEnvironment reads is set or cleared here, so the outcome does not
  // depend on the environment of the test run.
  ScopedEnv a("HTTPS_PROXY", "http://upper:1");
  ScopedEnv b("https_proxy", "http://lower:1");
  ScopedEnv c("HTTP_PROXY", "");
  ScopedEnv d("http_proxy", "http://lower-http:1");
  ScopedEnv e("NO_PROXY", std::nullopt);
  ScopedEnv f("no_proxy", "x.example");
  ScopedEnv g("REQUEST_METHOD", std::nullopt);
  ProxyConfig cfg = ProxyConfig::FromEnvironment();
  EXPECT_EQ(cfg.https_proxy, "http://upper:1");
  EXPECT_EQ(cfg.http_proxy, "http://lower-http:1");  // an empty value counts as unset
  EXPECT_EQ(cfg.no_proxy, "x.example");
  EXPECT_FALSE(cfg.cgi);
}

TEST(SOCKSDialerTest, BypassesNoProxyHosts) {
  // The list has one entry of each kind the constructor tells apart: a wildcard domain, a plain
  // domain, a network, and an IPv4 and an IPv6 address.
  SOCKSDialer d(URL::Parse("socks5://127.0.0.1:1080").value(),
                "*.zone.example,host.example,10.0.0.0/8,192.168.0.7,::1");
  struct Case {
    std::string host;
    bool proxied;
  };
  // "zone.example" is direct although the entry was written "*.zone.example": this dialler drops
  // the star and matches the domain itself, whereas ProxyConfig keeps such an entry to subdomains.
  const Case cases[] = {
      {"reg.example", true},   {"zone.example", false},   {"a.zone.example", false},
      {"host.example", false}, {"a.host.example", false}, {"10.9.9.9", false},
      {"11.0.0.1", true},      {"192.168.0.7", false},    {"192.168.0.8", true},
      {"::1", false},          {"127.0.0.1", true},  // loopback is not special here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(d.ProxyFor(c.host).has_value(), c.proxied);
  }
  // A default dialler holds no proxy, so there is nothing to bypass.
  EXPECT_FALSE(SOCKSDialer().ProxyFor("reg.example").has_value());
}

TEST(SOCKSDialerTest, FromEnvironmentTakesOnlySocks5) {
  struct Case {
    std::optional<std::string> upper, lower;
    bool proxied;
  };
  // The third row shows that an empty upper-case value falls through to the lower-case one. The
  // "http" row parses but has the wrong scheme, and the row with a space in the host does not
  // parse; both leave the dialler direct.
  const Case cases[] = {
      {"socks5://127.0.0.1:1080", std::nullopt, true},
      {std::nullopt, "socks5://127.0.0.1:1080", true},
      {"", "socks5://127.0.0.1:1080", true},
      {"http://127.0.0.1:3128", std::nullopt, false},
      {"socks5://bad host:1", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  ScopedEnv np("NO_PROXY", std::nullopt);
  ScopedEnv np2("no_proxy", "direct.example");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upper.value_or("-") + " " + c.lower.value_or("-"));
    ScopedEnv a("ALL_PROXY", c.upper);
    ScopedEnv b("all_proxy", c.lower);
    SOCKSDialer d = SOCKSDialer::FromEnvironment();
    EXPECT_EQ(d.ProxyFor("reg.example").has_value(), c.proxied);
    // In the proxied rows this shows that the no-proxy list was read from the environment; in the
    // others everything is direct anyway.
    EXPECT_FALSE(d.ProxyFor("direct.example").has_value());
  }
}

TEST(IPNetTest, ParsesCIDRBlocksAndMatchesAddresses) {
  // A network needs a prefix length, at most 32 for IPv4, and an address without surrounding
  // spaces.
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0").has_value());
  EXPECT_FALSE(IPNet::ParseCIDR("10.0.0.0/33").has_value());
  EXPECT_FALSE(IPNet::ParseCIDR(" 10.0.0.0/8").has_value());
  EXPECT_FALSE(IPNet::ParseCIDR("example.com/8").has_value());
  auto v4 = IPNet::ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(v4.has_value());
  EXPECT_TRUE(v4->Contains("10.1.2.3"));
  EXPECT_FALSE(v4->Contains("11.1.2.3"));
  EXPECT_FALSE(v4->Contains("10.1.2.3:80"));
  EXPECT_FALSE(v4->Contains("::ffff:0b01:0203"));
  auto v6 = IPNet::ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->Contains("fd12::1"));
  EXPECT_FALSE(v6->Contains("fe80::1"));
  // A mapped IPv4 address starts with zero bytes, so it cannot match the first byte fd.
  EXPECT_FALSE(v6->Contains("10.1.2.3"));
  EXPECT_EQ(v4->String(), "10.0.0.0/8");
  EXPECT_EQ(IPNet::ParseCIDR("10.1.2.3/8")->String(), "10.0.0.0/8");
  // 25 bits leave one bit of the last byte: 200 has its top bit set, which alone is worth 128.
  EXPECT_EQ(IPNet::ParseCIDR("192.168.1.200/25")->String(), "192.168.1.128/25");
  EXPECT_EQ(IPNet::ParseCIDR("fd12:3456::1/16")->String(), "fd12::/16");

  EXPECT_TRUE(IsIPAddress("::1"));
  // Brackets belong to the "host:port" notation, which SplitHostPort removes.
  EXPECT_FALSE(IsIPAddress("[::1]"));
  std::string host, port;
  EXPECT_TRUE(SplitHostPort("[::1]:443", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "443");
  EXPECT_FALSE(SplitHostPort("name", &host, &port));
  // With more than one colon and no brackets the port cannot be told from the address.
  EXPECT_FALSE(SplitHostPort("::1", &host, &port));
}

}  // namespace
}  // namespace image::docker
