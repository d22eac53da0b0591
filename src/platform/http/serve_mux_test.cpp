#include "platform/http/serve_mux.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

TEST(ServeMuxTest, ExactSubtreeRedirectsAndNotFound) {
  ServeMux mux;
  auto named = [](std::string name) {
    return [name](Request& r, ResponseWriter& w) { (void)w.Write(name + " " + r.method); };
  };
  mux.HandleFunc("/block/info", named("info"));
  mux.HandleFunc("/socket.io/", named("socket"));
  mux.HandleFunc("/api/", named("api"));
  mux.HandleFunc("/api/v0/", named("api-v0"));
  struct Case {
    const char* method;
    const char* target;
    int code;
    const char* body;
    const char* location;
  };
  const Case cases[] = {
      {"POST", "/block/info?x=1", 200, "info POST", ""},
      {"OPTIONS", "/block/info", 200, "info OPTIONS", ""},
      {"GET", "/block/info/", 404, "404 page not found\n", ""},
      {"GET", "/Block/info", 404, "404 page not found\n", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/socket.io/?EIO=3&transport=polling", 200, "socket GET", ""},
      {"GET", "/socket.io/deep/path", 200, "socket GET", ""},
      {"GET", "/socket.io?EIO=3", 301, "<a href=\"/socket.io/?EIO=3\">Moved Permanently</a>.\n\n",
       "/socket.io/?EIO=3"},
      {"GET", "/api/v0/add", 200, "api-v0 GET", ""},  // the longest pattern wins
      {"GET", "/api/other", 200, "api GET", ""},
      {"POST", "//block//info", 301, "", "/block/info"},
      {"GET", "/a/../block/./info?q", 301, "<a href=\"/block/info?q\">Moved Permanently</a>.\n\n",
       "/block/info?q"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    ASSERT_TRUE(req.SetTarget(c.target).has_value()) << c.target;
    ResponseRecorder w;
    mux.ServeHTTP(req, w);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.target;
    EXPECT_EQ(w.Body(), c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location) << c.method << " " << c.target;
    if (c.code == 404) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace platform::http
