#include "lib/requestclient/requestclient.h"

#include <gtest/gtest.h>

namespace lib::requestclient {
namespace {

TEST(RequestClient, GetBuildsOneRequestFromTheOptions) {
  std::vector<Request> sent;
  Client c([&](const Request& r) -> platform::Result<Response> {
    sent.push_back(r);
    return Response{0, "ok", {}, {}};
  });
  c.Opts().params = {{"q", "a b&c=d"}, {"page", "1"}};
  c.Opts().headers = {{"User-Agent", "zuln"}};
  c.Opts().cookies = {{"sid", "x"}, {"lang", "zh"}};
  c.SetTimeout(std::chrono::seconds(5));
  c.SetProxy("http://127.0.0.1:3128");

  auto r = c.Get("http://127.0.0.1:9/search");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->StatusCode, 200);  // a status of 0 is reported as 200
  ASSERT_EQ(sent.size(), 1u);
  const Request& q = sent[0];
  EXPECT_EQ(q.method, "GET");
  // Values are escaped, so a parameter cannot add others.
  EXPECT_EQ(q.url, "http://127.0.0.1:9/search?q=a+b%26c%3Dd&page=1");
  EXPECT_EQ(q.headers, (Pairs{{"User-Agent", "zuln"}, {"Cookie", "sid=x; lang=zh"}}));
  EXPECT_EQ(q.read_timeout, std::chrono::seconds(5));
  EXPECT_EQ(q.proxy, "http://127.0.0.1:3128");

  EXPECT_EQ(c.BuildGet("http://h/p?x=1")->url, "http://h/p?x=1&q=a+b%26c%3Dd&page=1");
}

TEST(RequestClient, FailuresComeBackUnchanged) {
  int calls = 0;
  Client c([&](const Request&) -> platform::Result<Response> {
    ++calls;
    return platform::Err("dial tcp 127.0.0.1:9: connection refused");
  });
  auto empty = c.Get("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), EmptyUrlErr().Text());
  EXPECT_EQ(calls, 0);
  auto failed = c.Get("http://127.0.0.1:9/");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(calls, 1);  // sent once, never retried

  Client plain(nullptr);
  auto none = plain.Get("http://h/");
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace lib::requestclient
