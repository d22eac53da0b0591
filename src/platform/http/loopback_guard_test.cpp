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
      {"localhost", std::string("null"), false},  // every sandboxed frame's form and fetch
      {"localhost", std::string("NULL"), false},
      {"localhost", std::string("file://"), true},
      {"localhost", std::string("app://front"), true},
      {"localhost", std::string("http://127.0.0.1:3000"), true},
      {"localhost", std::string("HTTPS://LOCALHOST"), true},
      {"localhost", std::string("http://[::1]:9"), true},
      {"localhost", std::string("http://evil.example"), false},
      {"localhost", std::string("https://evil.example:443"), false},
      {"localhost", std::string("http://127.0.0.1@evil.example"), false},
      {"localhost", std::string("http:evil"), false},
      {"localhost", std::string("http://"), false},
      {"localhost", std::string("http://127.0.0.1:80x"), false},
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

// The front-end's origins: the default names file:// and the loopback http(s) hosts on any port;
// an entry with a port names that port only; nothing else is matched by prefix or echo.
TEST(LoopbackGuardTest, FrontendOriginsMatchWholeOriginsOrEveryPortOfAHost) {
  const FrontendOrigins defaults;
  auto custom = FrontendOrigins::Parse({"null", "app://Front", "http://10.0.0.5:3000", "HTTPS://Desk.Example"});
  ASSERT_TRUE(custom) << custom.error().Text();
  struct Case {
    std::string origin;
    bool by_default;
    bool by_custom;
  };
  const std::vector<Case> cases = {
      {"file://", true, false},
      {"http://127.0.0.1:3000", true, false},
      {"http://127.0.0.1", true, false},
      {"HTTP://LOCALHOST:8000", true, false},
      {"https://[::1]:9", true, false},
      {"http://127.0.0.2:3000", false, false},  // passes the guard, but is not the front-end's
      {"http://127.0.0.1.evil.example", false, false},
      {"http://127.0.0.1@evil.example", false, false},
      {"http://127.0.0.1:3000/path", false, false},
      {"null", false, true},
      {"app://front", false, true},
      {"app://front.evil", false, false},
      {"http://10.0.0.5:3000", false, true},
      {"http://10.0.0.5:3001", false, false},
      {"https://desk.example:4443", false, true},
      {"http://desk.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(defaults.Names(c.origin), c.by_default);
    EXPECT_EQ(custom->Names(c.origin), c.by_custom);
  }
  // What the user names is let through the guard, "null" included; what they leave out falls
  // back to the guard's own rule.
  EXPECT_TRUE(OriginAllowed("null", true, *custom));
  EXPECT_TRUE(OriginAllowed("http://10.0.0.5:3000", true, *custom));
  EXPECT_FALSE(OriginAllowed("http://10.0.0.5:3001", true, *custom));
  EXPECT_TRUE(OriginAllowed("file://", true, *custom));
  EXPECT_TRUE(OriginAllowed("http://127.0.0.2:1", true, *custom));

  for (std::string bad : {"", "*", "front", "http://", "http://a:b", "http://u@host", "https://host/path", "1app://x"}) {
    SCOPED_TRACE(bad);
    auto r = FrontendOrigins::Parse({"file://", bad});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("\"" + bad + "\""), std::string::npos) << r.error().Text();
  }
  auto none = FrontendOrigins::Parse({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Names("file://"));
}

// The program's own IPFS gateway (8080 here) and API (5001) serve anyone's content as pages of a
// loopback origin: on every loopback name, by default and when the user names them, such an
// origin is neither the front-end's nor let through the guard; other ports stay as they were.
TEST(LoopbackGuardTest, PagesOfTheGatewaysPortsAreNeverTheFrontEnd) {
  const FrontendOrigins defaults = FrontendOrigins().WithForeignPagePorts({8080, 5001});
  auto named = FrontendOrigins::Parse({"http://127.0.0.1:8080", "http://localhost"});
  ASSERT_TRUE(named);
  const FrontendOrigins custom = named->WithForeignPagePorts({8080, 5001});
  const FrontendOrigins gateway80 = FrontendOrigins().WithForeignPagePorts({80});
  struct Case {
    std::string origin;
    bool foreign;  // refused by the guard, named by neither list
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080", true},
      {"HTTP://LOCALHOST:8080", true},
      {"http://[::1]:8080", true},
      {"https://127.0.0.1:8080", true},
      {"http://127.0.0.2:8080", true},
      {"http://127.0.0.1:5001", true},
      {"http://localhost:5001", true},
      {"http://[::1]:5001", true},
      {"http://127.0.0.1:3000", false},
      {"http://localhost:8000", false},
      {"http://127.0.0.1:18080", false},
      {"http://127.0.0.1", false},
      {"file://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(defaults.ForeignPage(c.origin), c.foreign);
    EXPECT_EQ(OriginAllowed(c.origin, true, defaults), !c.foreign);
    EXPECT_EQ(OriginAllowed(c.origin, true, custom), !c.foreign);
    if (c.foreign) {
      EXPECT_FALSE(defaults.Names(c.origin));
      EXPECT_FALSE(custom.Names(c.origin));
      EXPECT_TRUE(FrontendOrigins().Names(c.origin) || c.origin.find("127.0.0.2") != std::string::npos);
    } else {
      EXPECT_EQ(defaults.Names(c.origin), FrontendOrigins().Names(c.origin));
    }
    Request req;
    req.host = "127.0.0.1:8000";
    req.header.Set("Origin", c.origin);
    bool reached = false;
    ResponseRecorder w;
    LoopbackOnly([&](Request&, ResponseWriter&) { reached = true; }, defaults)(req, w);
    EXPECT_EQ(reached, !c.foreign);
    if (c.foreign) EXPECT_EQ(w.Code(), 403);
  }
  // An origin without a port is on the scheme's own port.
  EXPECT_TRUE(gateway80.ForeignPage("http://localhost"));
  EXPECT_FALSE(gateway80.ForeignPage("https://localhost"));
  EXPECT_FALSE(gateway80.ForeignPage("http://evil.example:80"));  // refused anyway: not loopback
  // Without the ports given, the defaults are unchanged.
  EXPECT_TRUE(OriginAllowed("http://127.0.0.1:8080", true, FrontendOrigins()));
}

// The header sets browsers send (Chromium's, as captured from real pages), and the program's own
// callers that send none. `script` is whether a route that changes state serves it; `program`
// whether a server only the program's own processes call does.
TEST(LoopbackGuardTest, PageRequestsByTheHeadersBrowsersSend) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool script;
    bool program;
  };
  const std::vector<Case> cases = {
      {"image of another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, false, false},
      {"script of a sibling site", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "script"}}, false, false},
      {"form of another site", {{"Origin", "http://10.99.0.1:9999"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false, false},
      {"form of a sandboxed frame", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, false, false},
      {"link followed from another site", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, false, false},
      {"fetch of a sandboxed frame", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, true, false},
      {"front-end's file:// fetch", {{"Origin", "file://"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, true, false},
      {"same-origin fetch", {{"Origin", "http://127.0.0.1:8000"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, true, false},
      {"same-origin image", {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "no-cors"}}, true, false},
      {"address typed by the user", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, true, true},
      {"the program's own bridge", {}, true, true},
      {"upper-case values", {{"Sec-Fetch-Site", "Cross-Site"}, {"Sec-Fetch-Mode", "NO-CORS"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.host = "127.0.0.1:1317";
    for (const auto& [k, v] : c.headers) req.header.Set(k, v);
    EXPECT_EQ(!PageRequestWithoutScript(req), c.script);
    EXPECT_EQ(!BrowserPageRequest(req), c.program);
    for (auto [wrap, served] : {std::pair{&ScriptedOrSameSiteOnly, c.script}, std::pair{&ProgramCallersOnly, c.program}}) {
      bool reached = false;
      auto h = wrap([&](Request&, ResponseWriter&) { reached = true; });
      ResponseRecorder w;
      h(req, w);
      EXPECT_EQ(reached, served);
      if (!served) EXPECT_EQ(w.Code(), 403);
    }
  }
  // The program's callers still name a loopback Host.
  Request foreign;
  foreign.host = "evil.example:1317";
  bool reached = false;
  ResponseRecorder w;
  ProgramCallersOnly([&](Request&, ResponseWriter&) { reached = true; })(foreign, w);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.Code(), 403);
}

}  // namespace
}  // namespace platform::http
