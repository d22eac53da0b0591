#include "platform/http/cors.h"

#include <gtest/gtest.h>

#include "platform/http/recorder.h"

namespace platform::http {
namespace {

struct Outcome {
  ResponseRecorder w;
  bool reached = false;
};

std::unique_ptr<Outcome> RunCors(const CorsOptions& opt, const std::string& method,
                             std::vector<std::pair<std::string, std::string>> headers) {
  auto out = std::make_unique<Outcome>();
  Outcome* o = out.get();
  Handler h = Cors(opt, [o](Request&, ResponseWriter& w) {
    o->reached = true;
    (void)w.Write("served");
  });
  Request req;
  req.method = method;
  (void)req.SetTarget("/api/v0/id");
  for (auto& [k, v] : headers) req.header.Add(k, v);
  h(req, o->w);
  return out;
}

TEST(CorsTest, PreflightIsAnsweredHereAndGrantsOnlyWhatIsAllowed) {
  CorsOptions opt;
  opt.allowed_origins = {"http://localhost:8000", "https://*.example.com"};
  opt.allowed_methods = {"get", "POST"};
  opt.allow_credentials = true;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* allow_origin;
    const char* allow_methods;
    const char* allow_headers;
  };
  const std::vector<Case> cases = {
      {"allowed", {{"Origin", "http://localhost:8000"}, {"Access-Control-Request-Method", "post"}},
       "http://localhost:8000", "POST", ""},
      {"origin case", {{"Origin", "HTTP://LOCALHOST:8000"}, {"Access-Control-Request-Method", "GET"}},
       "HTTP://LOCALHOST:8000", "GET", ""},
      {"wildcard", {{"Origin", "https://a.example.com"}, {"Access-Control-Request-Method", "GET"}},
       "https://a.example.com", "GET", ""},
      {"wildcard needs both ends", {{"Origin", "https://.example.co"}, {"Access-Control-Request-Method", "GET"}},
       "", "", ""},
      {"headers", {{"Origin", "http://localhost:8000"}, {"Access-Control-Request-Method", "GET"},
                   {"Access-Control-Request-Headers", "content-type, x-requested-with"}},
       "http://localhost:8000", "GET", "Content-Type, X-Requested-With"},
      {"header not allowed", {{"Origin", "http://localhost:8000"}, {"Access-Control-Request-Method", "GET"},
                              {"Access-Control-Request-Headers", "X-Secret"}},
       "", "", ""},
      {"method not allowed", {{"Origin", "http://localhost:8000"}, {"Access-Control-Request-Method", "DELETE"}},
       "", "", ""},
      {"other origin", {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "GET"}}, "", "", ""},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto o = RunCors(opt, "OPTIONS", c.headers);
    const Headers& h = o->w.SentHeader();
    EXPECT_FALSE(o->reached) << c.name;
    EXPECT_EQ(o->w.Code(), 200) << c.name;
    EXPECT_EQ(o->w.Body(), "") << c.name;
    EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                          "Access-Control-Request-Headers"}))
        << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), c.allow_origin) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Methods"), c.allow_methods) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Headers"), c.allow_headers) << c.name;
    EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), *c.allow_origin ? "true" : "") << c.name;
    EXPECT_FALSE(h.Has("Access-Control-Max-Age")) << c.name;
  }
}

TEST(CorsTest, ActualRequestsAreAlwaysPassedOn) {
  CorsOptions opt;
  opt.allowed_origins = {"http://localhost:8000"};
  opt.allowed_methods = {"GET"};
  auto allowed = RunCors(opt, "GET", {{"Origin", "http://localhost:8000"}});
  EXPECT_TRUE(allowed->reached);
  EXPECT_EQ(allowed->w.SentHeader().Get("Access-Control-Allow-Origin"), "http://localhost:8000");
  EXPECT_FALSE(allowed->w.SentHeader().Has("Access-Control-Allow-Credentials"));

  auto wrong_method = RunCors(opt, "POST", {{"Origin", "http://localhost:8000"}});
  EXPECT_TRUE(wrong_method->reached);
  EXPECT_FALSE(wrong_method->w.SentHeader().Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(wrong_method->w.SentHeader().Get("Vary"), "Origin");

  // OPTIONS without the preflight header is an ordinary request.
  auto options = RunCors(opt, "OPTIONS", {{"Origin", "http://localhost:8000"}});
  EXPECT_TRUE(options->reached);

  // No origin list: every origin, answered with "*"; no method list: GET, POST, HEAD.
  auto open = RunCors(CorsOptions{}, "HEAD", {{"Origin", "http://any.test"}});
  EXPECT_EQ(open->w.SentHeader().Get("Access-Control-Allow-Origin"), "*");
  auto put = RunCors(CorsOptions{}, "PUT", {{"Origin", "http://any.test"}});
  EXPECT_FALSE(put->w.SentHeader().Has("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace platform::http
