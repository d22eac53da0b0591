#include "client/util/http_client/web_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/http/server.h"

namespace client::util::http_client {
namespace {

namespace http = platform::http;

struct Seen {
  std::string target, remote_addr, proxy_auth;
};

// A server on 127.0.0.1 at a port chosen at run time that records each request and answers
// "ok:" followed by the request target.
class RecordingServer {
 public:
  RecordingServer()
      : server_([this](http::Request& r, http::ResponseWriter& w) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back({r.target, r.remote_addr, r.header.Get("Proxy-Authorization")});
          }
          (void)w.Write("ok:" + r.target);
        }) {
    auto ok = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(ok.has_value()) << ok.error().Text();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;  // guarded by mu_
  http::Server server_;
};

TEST(WebClient, KeepsConnectionsForReuse) {
  RecordingServer server;
  auto client = WebClient::New({});
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  for (const char* path : {"/a", "/b", "/c"}) {
    auto r = (*client)->Get("http://" + server.Address() + path);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, std::string("ok:") + path);
  }
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // One connection served all three requests.
  EXPECT_EQ(seen[0].remote_addr, seen[1].remote_addr);
  EXPECT_EQ(seen[1].remote_addr, seen[2].remote_addr);
}

TEST(WebClient, RequestsGoThroughTheProxy) {
  RecordingServer proxy;
  for (std::string address : {proxy.Address(), "http://user:secret@" + proxy.Address()}) {
    auto client = WebClient::New({.proxy = address});
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    // The origin's name is never resolved: only the proxy is contacted.
    auto r = (*client)->Get("http://site.invalid/page?q=1");
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "ok:http://site.invalid/page?q=1");
  }
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].proxy_auth, "");
  EXPECT_EQ(seen[1].proxy_auth, "Basic dXNlcjpzZWNyZXQ=");  // user:secret
}

TEST(WebClient, UnusableProxyIsRefusedWithoutShowingItsPassword) {
  for (const char* proxy : {"socks5://127.0.0.1:1080", "http://", "https://u:pw@127.0.0.1:1",
                            "http://127.0.0.1:99999"}) {
    auto client = WebClient::New({.proxy = proxy});
    ASSERT_FALSE(client.has_value()) << proxy;
    EXPECT_NE(client.error().Text().find("unsupported proxy address"), std::string::npos);
    EXPECT_EQ(client.error().Text().find("pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace client::util::http_client
