#include "platform/http/url.h"

#include <gtest/gtest.h>

#include "platform/http/headers.h"

namespace platform::http {
namespace {

TEST(UrlTest, EscapeAndUnescape) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b"), "a%20b");
  // One path segment keeps the reserved characters that mean nothing there.
  EXPECT_EQ(PathEscape("a:b@c=d&e+f$g"), "a:b@c=d&e+f$g");
  EXPECT_EQ(PathEscape("a/b;c,d?e%é"), "a%2Fb%3Bc%2Cd%3Fe%25%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26c%3dd"), "a b&c=d");
  EXPECT_EQ(*PathUnescape("a+b%20c"), "a+b c");
  for (const char* bad : {"%", "%2", "%zz", "abc%4"}) {
    EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
  }
}

TEST(UrlTest, ParseQueryKeepsGoodPairsAndReportsTheFirstBadOne) {
  Values v;
  auto r = ParseQuery("a=1&b=%zz&a=2&&c&d=x+y", v);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(v.Find("a")->size(), 2u);
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_FALSE(v.Has("b"));
  EXPECT_TRUE(v.Has("c"));
  EXPECT_EQ(v.Get("c"), "");
  EXPECT_EQ(v.Get("d"), "x y");
  EXPECT_EQ(v.Encode(), "a=1&a=2&c=&d=x+y");
}

TEST(UrlTest, ParseUrlTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"http://example.com", true, "http", "example.com", 80, "/"},
      {"HTTPS://Example.COM:8443/a/b?x=1#f", true, "https", "example.com", 8443, "/a/b?x=1"},
      {"http://user:pw@127.0.0.1:1317/txs/AB", true, "http", "127.0.0.1", 1317, "/txs/AB"},
      {"http://[::1]:8080/x", true, "http", "::1", 8080, "/x"},
      {"ws://h?q", true, "ws", "h", 80, "/?q"},
      {"example.com/path", false, "", "", 0, ""},
      {"http://", false, "", "", 0, ""},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:99999/", false, "", "", 0, ""},
      {"http://h:12ab/", false, "", "", 0, ""},
      {"http://h/a b", false, "", "", 0, ""},
      {"ftp://h/", false, "", "", 0, ""},  // no default port
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->RequestTarget(), c.target) << c.in;
  }
  EXPECT_EQ(ParseUrl("http://[::1]:8080/x")->HostPort(), "[::1]:8080");
  EXPECT_EQ(ParseUrl("https://h:443/")->HostHeader(), "h");
}

TEST(UrlTest, ResolveReference) {
  auto base = *ParseUrl("http://h:81/a/b?q=1");
  EXPECT_EQ(ResolveReference(base, "/c")->String(), "http://h:81/c");
  EXPECT_EQ(ResolveReference(base, "c?x")->String(), "http://h:81/a/c?x");
  EXPECT_EQ(ResolveReference(base, "//other/z")->String(), "http://other/z");
  EXPECT_EQ(ResolveReference(base, "https://s/")->String(), "https://s/");
}

TEST(HeadersTest, CaseInsensitiveAndCanonical) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-Multi", "1");
  h.Add("x-multi", "2");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Values("X-MULTI").size(), 2u);
  h.Set("X-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), std::vector<std::string>{"3"});
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("content-type"));
  EXPECT_EQ(CanonicalKey("x-requested-with"), "X-Requested-With");
  EXPECT_EQ(CanonicalKey("bad key"), "bad key");
  EXPECT_EQ(SplitList(" a, b,,c ,"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(HeadersTest, ParseMediaType) {
  auto mt = ParseMediaType("Multipart/Form-Data; boundary=\"a b\\\"c\"; charset=utf-8");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->Param("BOUNDARY"), "a b\"c");
  EXPECT_EQ(mt->Param("charset"), "utf-8");
  for (const char* bad : {"", "text", "text/", "/x", "a/b; =x", "a/b; k=\"open", "a/b; k=1; k=2",
                          "a/b; k"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace platform::http
