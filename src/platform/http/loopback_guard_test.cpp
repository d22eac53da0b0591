#include "platform/http/loopback_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/recorder.h"
#include "platform/http/request.h"

namespace platform::http {
namespace {

TEST(LoopbackGuardTest, HostsAndOrigins) {
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"localhost:8000", std::nullopt, true},
      {"LOCALHOST", std::nullopt, true},
      {"127.0.0.1:8000", std::nullopt, true},
      {"127.9.8.7", std::nullopt, true},
      {"[::1]:8000", std::nullopt, true},
      {"", std::nullopt, true},  // no Host at all
      {"evil.example", std::nullopt, false},
      {"evil.example:8000", std::nullopt, false},
      {"128.0.0.1", std::nullopt, false},
      {"127.0.0.1.evil.example", std::nullopt, false},
      {"localhost:80x", std::nullopt, false},
      {"[::2]", std::nullopt, false},
      {"localhost", std::string("null"), true},
      {"localhost", std::string("file://"), true},
      {"localhost", std::string("app://front"), true},
      {"localhost", std::string("http://127.0.0.1:3000"), true},
      {"localhost", std::string("HTTPS://LOCALHOST"), true},
      {"localhost", std::string("http://[::1]:9"), true},
      {"localhost", std::string("http://evil.example"), false},
      {"localhost", std::string("https://evil.example:443"), false},
      {"localhost", std::string("http://127.0.0.1@evil.example"), false},
      {"localhost", std::string("http:evil"), false},
      {"localhost", std::string(""), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin.value_or("(none)"));
    Request req;
    req.host = c.host;
    if (c.origin) req.header.Set("Origin", *c.origin);
    EXPECT_EQ(RequestAllowed(req), c.allowed);
    bool reached = false;
    auto h = LoopbackOnly([&](Request&, ResponseWriter&) { reached = true; });
    ResponseRecorder w;
    h(req, w);
    EXPECT_EQ(reached, c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(w.Code(), 403);
      EXPECT_EQ(w.Body(), "403 forbidden\n");
    }
  }
}

}  // namespace
}  // namespace platform::http
