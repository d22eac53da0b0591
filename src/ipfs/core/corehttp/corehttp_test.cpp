// The server frame and its options on real listeners on 127.0.0.1 (ports chosen at run time),
// over an offline node on a LevelDB repository; the peer-to-peer proxy between two assembled
// libp2p hosts.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "ipfs/cmds/command.h"
#include "ipfs/cmds/response.h"
#include "ipfs/commands/context.h"
#include "ipfs/log/writer/writer.h"
#include "ipfs/config/config.h"
#include "ipfs/core/corehttp/commands.h"
#include "ipfs/core/corehttp/corehttp.h"
#include "ipfs/core/corehttp/logger.h"
#include "ipfs/core/corehttp/metrics.h"
#include "ipfs/core/corehttp/options.h"
#include "ipfs/core/corehttp/proxy.h"
#include "ipfs/cmds/http/handler.h"
#include "ipfs/repo/repo.h"
#include "p2p/config/options.h"
#include "p2p/core/host/host.h"
#include "platform/concurrency/executor.h"
#include "platform/datastore/leveldb.h"
#include "platform/http/client.h"
#include "platform/metrics/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_dir.h"

namespace ipfs::core::corehttp {
namespace {

namespace phttp = platform::http;
namespace cc = platform::concurrency;
namespace crypto = p2p::core::crypto;
using namespace std::chrono_literals;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// An offline node over LevelDB in a temporary folder; `edit` changes its configuration first.
struct TestNode {
  explicit TestNode(std::function<void(config::Config&)> edit = {}) {
    std::ostringstream out;
    auto key = crypto::GenerateKeyPair(int(crypto::KeyType_Ed25519), 0)->first;
    auto cfg = config::InitWithKey(out, key).value();
    if (edit) edit(cfg);
    auto d = platform::datastore::LevelDatastore::Open(dir.File("datastore"), {}).value();
    auto n = core::node::NewNode(cc::Background(), core::node::BuildCfg{.Repo = std::make_shared<repo::Mock>(cfg, d)});
    EXPECT_TRUE(n) << n.error().Text();
    node = *n;
  }
  ~TestNode() {
    if (node) (void)node->Close();
  }
  platform::testing::TempDir dir{"corehttp"};
  std::shared_ptr<core::node::IpfsNode> node;
};

struct Reply {
  int status = 0;
  phttp::Headers header;
  std::string body;
};

// One server running Serve on its own thread.
class Served {
 public:
  Served(std::shared_ptr<core::node::IpfsNode> node, std::vector<ServeOption> options, ShutdownTimes times = {})
      : node_(std::move(node)) {
    auto l = Listener::Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
    EXPECT_TRUE(l) << l.error().Text();
    listener = *l;
    thread_ = std::thread([this, options = std::move(options), times] {
      result = Serve(node_, listener, options, times);
      done = true;
    });
    phttp::ClientOptions o;
    o.follow_redirects = false;
    o.timeout = 60s;
    http = std::make_unique<phttp::Client>(o);
  }
  ~Served() {
    listener->Close();
    thread_.join();
  }
  // Waits for Serve to return.
  Result<void> Wait() {
    thread_.join();
    thread_ = std::thread([] {});
    return result;
  }

  std::string Port() const { return listener->Multiaddr().ValueForProtocol(multiaddr::P_TCP).value(); }
  std::string Base() const { return "http://" + listener->NetAddr(); }

  Reply Do(std::string method, std::string target, phttp::Headers h = {}, std::string body = {}) {
    phttp::ClientRequest r;
    r.method = std::move(method);
    r.url = Base() + target;
    r.header = std::move(h);
    r.body = std::move(body);
    auto res = http->Do(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().Text());
    Reply out;
    if (!res) return out;
    out.status = res->status;
    out.header = res->header;
    out.body = res->body;
    return out;
  }

  std::shared_ptr<Listener> listener;
  Result<void> result;
  std::atomic<bool> done{false};
  std::unique_ptr<phttp::Client> http;

 private:
  std::shared_ptr<core::node::IpfsNode> node_;
  std::thread thread_;
};

// The tests' command tree: "id" and "version" each emit one text.
std::shared_ptr<const cmds::Command> TestRoot() {
  auto root = std::make_shared<cmds::Command>();
  root->Options = {cmds::OptionEncodingType()};
  for (const char* name : {"id", "version"}) {
    auto c = std::make_shared<cmds::Command>();
    std::string text = name;
    c->Run = [text](cmds::Request&, cmds::ResponseEmitter& re, const cmds::Environment&) -> Result<void> {
      return cmds::EmitOnce(re, cmds::Value(text));
    };
    root->Subcommands[name] = c;
  }
  return root;
}

phttp::Headers H(std::initializer_list<std::pair<std::string, std::string>> fields) {
  phttp::Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

using HeaderMap = std::map<std::string, std::vector<std::string>>;

TEST(CommandAPI, OriginsMethodsAndCredentials) {
  struct Case {
    const char* name;
    std::optional<HeaderMap> config;
    std::string method;
    // "<port>" in a header value becomes the listener's port.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string allowOrigin;  // the reply's Access-Control-Allow-Origin
    std::string allowCredentials;
  } cases[] = {
      {"no origin", std::nullopt, "POST", {}, 200, "\"id\"\n", "", ""},
      {"loopback address origin", std::nullopt, "POST", {{"Origin", "http://127.0.0.1:<port>"}}, 200, "\"id\"\n",
       "http://127.0.0.1:<port>", ""},
      {"loopback name over https", std::nullopt, "POST", {{"Origin", "https://localhost:<port>"}}, 200, "\"id\"\n",
       "https://localhost:<port>", ""},
      {"foreign origin", std::nullopt, "POST", {{"Origin", "http://evil.example"}}, 403, "403 - Forbidden\n", "", ""},
      {"loopback on another port", std::nullopt, "POST", {{"Origin", "http://127.0.0.1:1"}}, 403,
       "403 - Forbidden\n", "", ""},
      {"foreign referer", std::nullopt, "POST", {{"Referer", "http://evil.example/page"}}, 403, "403 - Forbidden\n",
       "", ""},
      {"configured origin with port", HeaderMap{{"Access-Control-Allow-Origin", {"http://app.example:<port>"}}},
       "POST", {{"Origin", "http://app.example:<port>"}}, 200, "\"id\"\n", "http://app.example:<port>", ""},
      {"configured origin replaces the defaults",
       HeaderMap{{"Access-Control-Allow-Origin", {"http://app.example:<port>"}}}, "POST",
       {{"Origin", "http://127.0.0.1:<port>"}}, 403, "403 - Forbidden\n", "", ""},
      {"lower-case key is not an origin list", HeaderMap{{"access-control-allow-origin", {"http://app.example"}}},
       "POST", {{"Origin", "http://app.example"}}, 403, "403 - Forbidden\n", "", ""},
      {"credentials TRUE", HeaderMap{{"Access-Control-Allow-Credentials", {"TRUE"}}}, "POST",
       {{"Origin", "http://localhost:<port>"}}, 200, "\"id\"\n", "http://localhost:<port>", "true"},
      {"last credentials value decides", HeaderMap{{"Access-Control-Allow-Credentials", {"true", "no"}}}, "POST",
       {{"Origin", "http://localhost:<port>"}}, 200, "\"id\"\n", "http://localhost:<port>", ""},
      // Only POST runs a command on the API, whatever the configuration allows.
      {"GET", std::nullopt, "GET", {}, 405, "only POST allowed\n", "", ""},
      {"PUT", std::nullopt, "PUT", {}, 405, "only POST allowed\n", "", ""},
      {"GET allowed by configuration", HeaderMap{{"Access-Control-Allow-Methods", {"GET", "POST"}}}, "GET", {}, 405,
       "only POST allowed\n", "", ""},
      {"OPTIONS without preflight", std::nullopt, "OPTIONS", {}, 405, "only POST allowed\n", "", ""},
      {"preflight", std::nullopt, "OPTIONS",
       {{"Origin", "http://127.0.0.1:<port>"}, {"Access-Control-Request-Method", "POST"}}, 200, "",
       "http://127.0.0.1:<port>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestNode n([&](config::Config& cfg) { cfg.API.HTTPHeaders = c.config; });
    Served s(n.node, {CommandsOption({}, TestRoot())});
    auto patch = [&](std::string v) {
      if (auto at = v.find("<port>"); at != std::string::npos) v.replace(at, 6, s.Port());
      return v;
    };
    phttp::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, patch(v));
    Reply r = s.Do(c.method, "/api/v0/id", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), patch(c.allowOrigin));
    EXPECT_EQ(r.header.Get("Access-Control-Allow-Credentials"), c.allowCredentials);
    EXPECT_EQ(r.header.Get("Server"), "zuln/0.5.0-dev");
    EXPECT_FALSE(r.header.Has("access-control-allow-origin") && c.status == 403);
  }
}

TEST(CommandAPI, ConfiguredHeadersReachRepliesUnderCanonicalNames) {
  TestNode n([](config::Config& cfg) {
    cfg.API.HTTPHeaders = HeaderMap{{"x-custom-thing", {"a", "b"}}, {"access-control-allow-origin", {"*"}}};
  });
  auto cctx = std::make_shared<ipfs::commands::Context>();
  cctx->ReqLog->SetKeepTime(std::chrono::hours(1));
  Served s(n.node, {CommandsOption(cctx, TestRoot()), VersionOption()});
  Reply r = s.Do("POST", "/api/v0/id");
  ASSERT_EQ(r.status, 200);
  // The mount works on a copy of the context that shares its request log.
  auto log = cctx->ReqLog->Report();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Command, "id");
  EXPECT_FALSE(log[0].Active);
  EXPECT_EQ(r.header.Values("X-Custom-Thing"), (std::vector<std::string>{"a", "b"}));
  // Removed after canonicalisation, so it is not passed on either.
  EXPECT_EQ(r.header.Get("Access-Control-Allow-Origin"), "");
  // A refusal below the mount names the server too; other paths do not.
  EXPECT_EQ(s.Do("POST", "/api/v0/nothing").header.Get("Server"), "zuln/0.5.0-dev");
  EXPECT_EQ(s.Do("GET", "/version").header.Get("Server"), "");
}

TEST(CommandAPI, ReadOnlyMountKeepsTheConfiguredMethods) {
  TestNode n;
  Served s(n.node, {CommandsROOption({}, TestRoot())});
  EXPECT_EQ(s.Do("GET", "/api/v0/id").status, 200);
  EXPECT_EQ(s.Do("POST", "/api/v0/id").status, 200);
  EXPECT_EQ(s.Do("POST", "/api/v0/id", H({{"Origin", "http://evil.example"}})).status, 403);
}

TEST(CommandAPI, OriginSettingSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    const char* env;
    std::string listener;
    std::vector<std::string> want;
  } cases[] = {
      {"defaults get the port", {}, nullptr, "/ip4/127.0.0.1/tcp/5001",
       {"http://127.0.0.1:5001", "https://127.0.0.1:5001", "http://localhost:5001", "https://localhost:5001"}},
      {"environment origin follows the configured ones and is patched",
       {"http://a.example:<port>"}, "http://b.example:<port>", "/ip4/127.0.0.1/tcp/5001",
       {"http://a.example:5001", "http://b.example:5001"}},
      {"empty environment value is ignored", {"http://a.example"}, "", "/ip4/127.0.0.1/tcp/9",
       {"http://a.example"}},
      {"udp port", {"http://a.example:<port>"}, nullptr, "/ip4/127.0.0.1/udp/4002", {"http://a.example:4002"}},
      {"no port keeps the placeholder", {}, nullptr, "/ip4/127.0.0.1",
       {"http://127.0.0.1:<port>", "https://127.0.0.1:<port>", "http://localhost:<port>", "https://localhost:<port>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::ScopedEnv env("API_ORIGIN", c.env);
    cmds::http::ServerConfig cfg;
    std::optional<HeaderMap> headers;
    if (!c.configured.empty()) headers = HeaderMap{{"Access-Control-Allow-Origin", c.configured}};
    addHeadersFromConfig(cfg, headers);
    addCORSFromEnv(cfg);
    addCORSDefaults(cfg);
    patchCORSVars(cfg, multiaddr::StringCast(c.listener));
    EXPECT_EQ(cfg.AllowedOrigins(), c.want);
    EXPECT_EQ(cfg.AllowedMethods(), (std::vector<std::string>{"GET", "POST", "PUT"}));
    EXPECT_EQ(cfg.Headers["Server"], (std::vector<std::string>{"zuln/0.5.0-dev"}));
  }
}

TEST(VersionCheck, AgentsOfThisSoftwareMustMatch) {
  struct Case {
    const char* name;
    std::string path;
    std::string agent;
    int status;
  } cases[] = {
      {"older agent on a command", "/api/v0/id", "/zuln/0.4.0/", 400},
      {"older agent on the command version", "/api/v0/version", "/zuln/0.4.0/", 200},
      {"older agent below the command version", "/api/v0/version/x", "/zuln/0.4.0/", 200},
      {"same agent", "/api/v0/id", "/zuln/0.5.0-dev/", 200},
      {"another program", "/api/v0/id", "Mozilla/5.0 (X11)", 200},
      {"the mount root is checked", "/api/v0/", "/zuln/0.4.0/", 400},
      {"the bare prefix is not (the multiplexer adds the slash)", "/api/v0", "/zuln/0.4.0/", 301},
  };
  TestNode n;
  Served s(n.node, {CheckVersionOption(), CommandsROOption({}, TestRoot())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = s.Do("POST", c.path, H({{"User-Agent", c.agent}}));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 400) { EXPECT_EQ(r.body, "api version mismatch (/zuln/0.5.0-dev/ != " + c.agent + ")\n"); }
  }
}

TEST(Pages, VersionRedirectsAndDebug) {
  TestNode n;
  Served s(n.node, {WebUIOption(), RedirectOption("", "/ipfs/QmRoot"), VersionOption(), defaultMux("/debug/vars"),
                    defaultMux("/debug/pprof/"), MutexFractionOption("/debug/pprof-mutex/")});
  Reply v = s.Do("GET", "/version");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, "Commit: \nClient Version: /zuln/0.5.0-dev/\nProtocol Version: ipfs/0.1.0\n");
  EXPECT_EQ(s.Do("POST", "/version").body, v.body);

  ASSERT_EQ(WebUIPaths().size(), 28u);
  for (const char* path : {"/webui/", "/webui/deep/er"}) {
    Reply r = s.Do("GET", path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header.Get("Location"), "/ipfs/Qmexhq2sBHnXQbvyP2GfUdbnY7HCagH2Mw5vUNSBn2nxip");
  }
  EXPECT_EQ(s.Do("GET", "/anything").header.Get("Location"), "/ipfs/QmRoot");

  Reply vars = s.Do("GET", "/debug/vars");
  EXPECT_EQ(vars.status, 200);
  EXPECT_NE(vars.body.find("\"cmdline\":["), std::string::npos) << vars.body;
  EXPECT_NE(vars.body.find("\"VmRSS\":"), std::string::npos);
  EXPECT_EQ(vars.body.find("\"VmRSS\":0"), std::string::npos);
  Reply prof = s.Do("GET", "/debug/pprof/heap");
  EXPECT_EQ(prof.status, 501);
  EXPECT_EQ(prof.body, "profiling is not available in this build\n");

  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
    int rate;  // the rate afterwards
  } cases[] = {
      {"GET", "/debug/pprof-mutex/?fraction=5", "", 405, "only POST allowed\n", 0},
      {"POST", "/debug/pprof-mutex/", "", 400, "parameter 'fraction' must be set\n", 0},
      {"POST", "/debug/pprof-mutex/?fraction=", "", 400, "parameter 'fraction' must be set\n", 0},
      {"POST", "/debug/pprof-mutex/?fraction=x1", "", 400,
       "strconv.Atoi: parsing \"x1\": invalid syntax\n", 0},
      {"POST", "/debug/pprof-mutex/?fraction=7", "", 200, "", 7},
      {"POST", "/debug/pprof-mutex/?fraction=-1", "", 200, "", 7},
      {"POST", "/debug/pprof-mutex/", "fraction=0", 200, "", 0},
  };
  SetMutexProfileFraction(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    phttp::Headers h;
    if (!c.body.empty()) h.Set("Content-Type", "application/x-www-form-urlencoded");
    Reply r = s.Do(c.method, c.target, h, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(MutexProfileFraction(), c.rate);
  }
}

TEST(Metrics, RequestsAreCountedByHandlerAndExposed) {
  TestNode n;
  Served api(n.node, {MetricsCollectionOption("api"), VersionOption(), MetricsScrapingOption("/debug/metrics/prometheus")});
  // A second server with the same handler name shares the registered metrics.
  Served again(n.node, {MetricsCollectionOption("api"), VersionOption()});
  Served gw(n.node, {MetricsCollectionOption("gateway"), VersionOption()});
  ASSERT_EQ(api.Do("GET", "/version").status, 200);
  ASSERT_EQ(again.Do("GET", "/version").status, 200);
  ASSERT_EQ(gw.Do("POST", "/nowhere").status, 404);
  Reply m = api.Do("GET", "/debug/metrics/prometheus");
  ASSERT_EQ(m.status, 200);
  EXPECT_EQ(m.header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "# HELP ipfs_http_requests_total Total number of HTTP requests made.",
           "ipfs_http_requests_total{code=\"200\",handler=\"api\",method=\"get\"} 2",
           "ipfs_http_requests_total{code=\"404\",handler=\"gateway\",method=\"post\"} 1",
           "# TYPE ipfs_http_request_duration_seconds summary",
           "ipfs_http_request_duration_seconds{handler=\"api\",quantile=\"0.99\"}",
           "ipfs_http_request_size_bytes_count{handler=\"gateway\"} 1",
           // Both servers named "api" observe into the one registered series.
           "ipfs_http_request_duration_seconds_count{handler=\"api\"} 2",
           "ipfs_http_response_size_bytes_count{handler=\"api\"} 2",
           "# HELP ipfs_http_response_size_bytes The HTTP response sizes in bytes.",
           "ipfs_http_response_size_bytes_sum{handler=\"gateway\"} 19",
       }) {
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  }
}

// Wraps a child multiplexer and counts the requests that have returned from it.
ServeOption CountFinished(std::atomic<int>& finished) {
  return [&finished](const auto&, const auto&, const auto& parent) -> Result<std::shared_ptr<phttp::ServeMux>> {
    auto child = std::make_shared<phttp::ServeMux>();
    parent->Handle("/", [child, &finished](phttp::Request& r, phttp::ResponseWriter& w) {
      child->ServeHTTP(r, w);
      ++finished;
    });
    return child;
  };
}

TEST(Logs, EventRecordsReachTheClientUntilItLeaves) {
  TestNode n;
  std::atomic<int> finished{0};
  Served s(n.node, {CountFinished(finished), LogOption()});
  phttp::ClientRequest req;
  req.url = s.Base() + "/logs";
  auto stream = s.http->Stream(req);
  ASSERT_TRUE(stream) << stream.error().Text();
  std::string got;
  char buf[4096];
  while (got.find("log API client connected") == std::string::npos) {
    auto r = (*stream)->Read(buf, sizeof buf);
    ASSERT_TRUE(r && *r > 0);
    got.append(buf, *r);
  }
  EXPECT_EQ((*stream)->status, 200);
  EXPECT_TRUE(ipfs::log::writer::WriterGroup().Active());
  // The client goes: the request ends though the log stays quiet, and with the next record the
  // mirror drops the writer.
  stream->reset();
  EXPECT_TRUE(Eventually([&] { return finished.load() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    ServerLog()->Event(cc::Background(), "after the client left");
    return !ipfs::log::writer::WriterGroup().Active();
  }));
}

TEST(ServeFrame, OptionsErrorsClosingAndShutdown) {
  TestNode n;
  // An option that fails stops the building: later options are not applied, no server runs.
  {
    bool laterApplied = false;
    ServeOption failing = [](const auto&, const auto&, const auto&) -> Result<std::shared_ptr<phttp::ServeMux>> {
      return platform::Err("option broke");
    };
    ServeOption later = [&](const auto&, const auto&, const auto& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
      laterApplied = true;
      return mux;
    };
    Served s(n.node, {VersionOption(), failing, later});
    auto r = s.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "option broke");
    EXPECT_FALSE(laterApplied);
    phttp::ClientRequest req;
    req.url = s.Base() + "/version";
    EXPECT_FALSE(s.http->Do(req));  // the listener is closed
  }
  // A wrapping option's child receives the later options.
  {
    Served s(n.node, {CheckVersionOption(), VersionOption()});
    EXPECT_EQ(s.Do("GET", "/version").status, 200);
  }
  // The node closes: a request in progress may finish inside the grace period; Serve returns
  // without error.
  {
    TestNode closing;
    std::atomic<bool> inside{false}, finished{false};
    ServeOption slow = [&](const auto&, const auto&, const auto& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
      mux->Handle("/slow", [&](phttp::Request&, phttp::ResponseWriter& w) {
        inside = true;
        std::this_thread::sleep_for(300ms);
        (void)w.Write("finished");
        finished = true;
      });
      return mux;
    };
    Served s(closing.node, {slow}, ShutdownTimes{10s, 100ms});
    std::thread client([&] { EXPECT_EQ(s.Do("GET", "/slow").body, "finished"); });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    ASSERT_TRUE(closing.node->Close());
    EXPECT_TRUE(finished.load());  // the node's close waited for the request
    client.join();
    EXPECT_TRUE(s.Wait());
    // A node already closing starts no server.
    Served late(closing.node, {VersionOption()});
    auto r = late.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "failed to start server, process closing");
  }
  // A request that outlasts the grace period makes the shutdown report the deadline.
  {
    TestNode closing;
    std::atomic<bool> inside{false};
    ServeOption stuck = [&](const auto&, const auto&, const auto& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
      mux->Handle("/stuck", [&](phttp::Request& r, phttp::ResponseWriter&) {
        inside = true;
        r.Context().Done().Recv();  // until the server drops the connection
      });
      return mux;
    };
    Served s(closing.node, {stuck}, ShutdownTimes{300ms, 100ms});
    std::thread client([&] {
      phttp::ClientRequest req;
      req.url = s.Base() + "/stuck";
      EXPECT_FALSE(s.http->Do(req));
    });
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    ASSERT_TRUE(closing.node->Close());
    client.join();
    auto r = s.Wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  }
}

// A server thread that comes to apply its options only after the node began to stop (a loaded
// machine, a stop right after start-up) still reads an open repository: the node's stop, which
// closes the repository last, waits for that server, and the server then ends without error.
TEST(ServeFrame, AStopWaitsForAServerStillApplyingItsOptions) {
  TestNode n;
  std::atomic<bool> inOption{false}, closeReturned{false}, stopSeenReturned{true};
  Result<std::shared_ptr<const config::Config>> conf = platform::Err("not read");
  ServeOption late = [&](const auto& node, const auto&, const auto& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    inOption = true;
    EXPECT_TRUE(Eventually([&] { return node->Process->Closing(); }));
    // Give a stop that does not wait for this server the time to run to its end.
    for (int i = 0; i < 100 && !closeReturned; ++i) std::this_thread::sleep_for(10ms);
    stopSeenReturned = closeReturned.load();
    conf = node->Repo->Config();
    return mux;
  };
  std::thread stopper;
  Served s(n.node, {late, VersionOption()});
  ASSERT_TRUE(Eventually([&] { return inOption.load(); }));
  stopper = std::thread([&] {
    EXPECT_TRUE(n.node->Close());
    closeReturned = true;
  });
  auto r = s.Wait();
  stopper.join();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(stopSeenReturned.load()) << "the node's stop ran past a server still being built";
  EXPECT_TRUE(conf) << conf.error().Text();
}

// WaitServing tells a listener whose server took requests from one whose server never will.
TEST(ServeFrame, WaitServingEndsWithTheServersStart) {
  TestNode n;
  ServeOption failing = [](const auto&, const auto&, const auto&) -> Result<std::shared_ptr<phttp::ServeMux>> {
    return platform::Err("option broke");
  };
  struct Case {
    const char* name;
    std::vector<ServeOption> options;
    bool serving;
  };
  const std::vector<Case> cases = {
      {"handler built", {VersionOption()}, true},
      {"an option failed", {failing}, false},
  };
  for (const auto& c : cases) {
    Served s(n.node, c.options);
    EXPECT_EQ(s.listener->WaitServing(), c.serving) << c.name;
    if (c.serving) { EXPECT_EQ(s.Do("GET", "/version").status, 200) << c.name; }
  }
  // A listener closed before any server came.
  auto l = Listener::Listen(multiaddr::StringCast("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(l);
  (*l)->Close();
  EXPECT_FALSE((*l)->WaitServing());
}

// A body larger than any fixed bound reaches its handler, which reads it as a stream.
TEST(ServeFrame, LargeBodiesReachTheirHandler) {
  TestNode n;
  std::atomic<uint64_t> got{0};
  ServeOption count = [&](const auto&, const auto&, const auto& mux) -> Result<std::shared_ptr<phttp::ServeMux>> {
    mux->Handle("/count", [&](phttp::Request& r, phttp::ResponseWriter& w) {
      char buf[1 << 16];
      uint64_t total = 0;
      while (true) {
        auto k = r.Body().Read(buf, sizeof buf);
        if (!k || *k == 0) break;
        total += *k;
      }
      got = total;
      (void)w.Write(std::to_string(total));
    });
    return mux;
  };
  Served s(n.node, {count});
  const std::string body(80u << 20, 'x');  // past the platform server's default of 64 MiB
  auto r = s.http->Post(s.Base() + "/count", "application/octet-stream", body);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::to_string(body.size()));
  EXPECT_EQ(got.load(), body.size());
}

TEST(Proxy, PathGrammar) {
  struct Case {
    std::string path;
    bool ok;
    std::string target, name, httpPath;
  } cases[] = {
      {"/p2p/PEER/http/a/b", true, "PEER", "/http", "a/b"},
      {"/p2p/PEER/http/", true, "PEER", "/http", ""},
      {"/p2p/PEER/x/chat/http/a", true, "PEER", "/x/chat/http", "a"},
      {"/p2p/PEER/x/chat/http/", true, "PEER", "/x/chat/http", ""},
      {"/p2p/PEER/x/chat/http/a/b?", true, "PEER", "/x/chat/http", "a/b?"},
      {"/p2p/PEER/http", false, "", "", ""},
      {"/p2p/PEER/x/chat/http", false, "", "", ""},
      {"/p2p/PEER/x/chat/ftp/a", false, "", "", ""},
      {"/p2p/PEER/ftp/a", false, "", "", ""},
      {"/p2p/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = parseRequest(c.path);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "Invalid request path '" + c.path + "'");
      continue;
    }
    EXPECT_EQ(r->target, c.target);
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->httpPath, c.httpPath);
  }
}

std::shared_ptr<p2p::core::host::Host> AssembledHost() {
  auto key = crypto::GenerateKeyPair(int(crypto::KeyType_Ed25519), 0)->first;
  auto h = p2p::config::NewWithoutDefaults(
      cc::Background(), {p2p::config::Identity(key), p2p::config::ListenAddrs({multiaddr::StringCast("/ip4/127.0.0.1/tcp/0")}),
                         p2p::config::FallbackDefaults()});
  EXPECT_TRUE(h) << h.error().Text();
  return *h;
}

// The peer's HTTP service: answers each stream's request with its request line and Host.
cc::Task<void> AnswerHttp(p2p::core::network::StreamPtr s) {
  std::string req;
  std::vector<uint8_t> buf(4096);
  while (req.find("\r\n\r\n") == std::string::npos || req.find("hello") == std::string::npos) {
    auto op = s->AsyncRead(std::span<uint8_t>(buf));
    auto n = co_await std::move(op);
    if (!n || *n == 0) break;
    req.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  std::string line = req.substr(0, req.find("\r\n"));
  size_t host = req.find("\r\nHost: ");
  std::string hostValue = host == std::string::npos ? "" : req.substr(host + 8, req.find("\r\n", host + 8) - host - 8);
  std::string body = line + "|" + hostValue + "|" + (req.find("\r\n\r\nhello") != std::string::npos ? "hello" : "");
  std::string resp = "HTTP/1.1 201 Created\r\nX-Peer: b\r\nConnection: keep-alive\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  auto w = s->AsyncWrite(platform::ByteView(reinterpret_cast<const uint8_t*>(resp.data()), resp.size()));
  (void)co_await std::move(w);
  (void)s->Close();
}

TEST(Proxy, ForwardsOverALibp2pStreamAndCountsConnections) {
  auto a = AssembledHost();
  auto b = AssembledHost();
  b->SetStreamHandler("/http", AnswerHttp);
  ASSERT_TRUE(cc::BlockOn(a->Connect(cc::Background(), p2p::core::host::InfoFromHost(*b))));

  TestNode n;
  n.node->PeerHostP2P = a;
  Served s(n.node, {ProxyOption()});
  const std::string peer = b->ID().String();

  Reply r = s.Do("POST", "/p2p/" + peer + "/http/some/where?q=1", H({{"Connection", "close"}}), "hello");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "POST /some/where?q=1 HTTP/1.1|" + peer + "|hello");
  EXPECT_EQ(r.header.Get("X-Peer"), "b");
  EXPECT_FALSE(r.header.Has("Connection") && r.header.Get("Connection") == "keep-alive");

  struct Case {
    std::string target;
    int status;
    std::string body;
  } refusals[] = {
      {"/p2p/" + peer + "/http", 400, "failed to parse request: Invalid request path '/p2p/" + peer + "/http'\n"},
      {"/p2p/" + peer + "/x/chat/http", 400,
       "failed to parse request: Invalid request path '/p2p/" + peer + "/x/chat/http'\n"},
      {"/p2p/bad%20peer/http/a", 400,
       "failed to parse url: parse \"libp2p://bad peer\": invalid character \" \" in host name\n"},
      // A protocol the peer does not speak, and a peer ID that is none: the proxy's 502.
      {"/p2p/" + peer + "/x/chat/http/a", 502, ""},
      {"/p2p/notapeer/http/a", 502, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    Reply e = s.Do("GET", c.target);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
  // The server goes on.
  EXPECT_EQ(s.Do("POST", "/p2p/" + peer + "/http/", {}, "hello").body, "POST / HTTP/1.1|" + peer + "|hello");

  IpfsNodeCollector collector(n.node);
  EXPECT_EQ(collector.PeersTotalValues(), (std::map<std::string, int>{{"/ip4/tcp", 1}}));
  std::vector<platform::metrics::MetricFamily> families;
  collector.Collect(families);
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "ipfs_p2p_peers_total");
  ASSERT_EQ(families[0].metrics.size(), 1u);
  EXPECT_EQ(families[0].metrics[0].value, 1);
  EXPECT_TRUE(IpfsNodeCollector(nullptr).PeersTotalValues().empty());
  n.node->PeerHostP2P = nullptr;
  EXPECT_TRUE(collector.PeersTotalValues().empty());
  (void)b->Close();
  (void)a->Close();
}

}  // namespace
}  // namespace ipfs::core::corehttp
