// The client context, the REST utilities, the REST server and the node routes against a running
// engine node (the key-value test application) over real loopback sockets.
#include "framework/client/rpc/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine/node/test_util.h"
#include "framework/client/lcd/rest_server.h"
#include "framework/codec/codec.h"
#include "framework/types/config.h"
#include "framework/types/rest/rest.h"
#include "framework/x/testutil/init.h"
#include "platform/http/recorder.h"
#include "platform/http/test_util.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"

namespace framework::client {
namespace {

namespace rest = framework::types::rest;
using engine::node::testing::Eventually;
using nlohmann::json;

// Keeps every line the server logs, for tests that read its access log.
class CaptureWriter final : public engine::libs::log::Writer {
 public:
  platform::Result<void> Write(std::string_view data) override {
    std::lock_guard l(mu_);
    text_.append(data);
    return {};
  }
  std::string Text() const {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class NodeRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { framework::x::testutil::InitModules(); }

  void SetUp() override {
    auto n = engine::node::testing::StartTestNode(engine::node::testing::TestGenesis(1), 1);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    node_ = std::move(*n);
    ASSERT_TRUE(Eventually([&] { return node_->node->BlockStore()->Height() >= 2; }, std::chrono::seconds(60)));
    flags::Settings().Reset();
    flags::Settings().Set("node", "tcp://" + node_->rpcAddr);
    flags::Settings().Set("trust-node", "true");
    flags::Settings().Set("chain-id", "test-chain");
    server_ = std::shared_ptr<lcd::RestServer>(lcd::NewRestServer(
        framework::codec::Cdc(), engine::libs::log::NewTMLogger(engine::libs::log::NewSyncWriter(log_))));
    rpc::RegisterRPCRoutes(server_->CliCtx, server_->Mux);
    server_->Mux.HandleFunc("/boom", [](platform::http::Request&, platform::http::ResponseWriter&) {
      throw platform::Panic("handler failed");
    });
    server_->Mux.HandleFunc("/echo", [this](platform::http::Request& r, platform::http::ResponseWriter& w) {
      rest::BaseReq req;
      if (!rest::ReadRESTReq(w, r, framework::codec::Cdc(), req)) return;
      rest::PostProcessResponseBare(w, server_->CliCtx, req);
    });
    lcd::registerSwaggerUI(*server_);
    thread_ = std::thread([this] { (void)server_->Start("tcp://127.0.0.1:0", 1000, 10, 10); });
    ASSERT_TRUE(server_->WaitListening());
    base_ = "http://" + server_->Addr();
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    node_.reset();
    flags::Settings().Reset();
  }

  platform::http::ClientResponse Get(const std::string& path) {
    auto r = http_.Get(base_ + path);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : platform::http::ClientResponse{};
  }

  std::unique_ptr<engine::node::testing::TestNode> node_;
  std::shared_ptr<CaptureWriter> log_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<lcd::RestServer> server_;
  std::thread thread_;
  std::string base_;
  platform::http::Client http_;
};

TEST_F(NodeRoutesTest, ContextIsBuiltFromTheRegistry) {
  const auto& c = server_->CliCtx;
  EXPECT_EQ(c.NodeURI, "tcp://" + node_->rpcAddr);
  EXPECT_EQ(c.ChainID, "test-chain");
  EXPECT_TRUE(c.TrustNode);
  EXPECT_FALSE(c.Verifier);
  EXPECT_TRUE(c.From.empty());
  EXPECT_TRUE(c.FromAddress.Empty());
  EXPECT_EQ(c.Height, 0);
  ASSERT_TRUE(c.GetNode().has_value());
  // A copy's change leaves the original alone.
  auto copy = c.WithHeight(7);
  EXPECT_EQ(copy.Height, 7);
  EXPECT_EQ(c.Height, 0);
  context::CLIContext empty;
  EXPECT_EQ(empty.GetNode().error().Text(), "no RPC client defined");
  EXPECT_EQ(empty.BroadcastTxSync({1}).error().Text(), "no RPC client defined");
  EXPECT_EQ(empty.Query("custom/x").error().Text(), "no RPC client defined");
}

TEST_F(NodeRoutesTest, NodeRoutesAnswerFromTheEngine) {
  auto info = Get("/node_info");
  EXPECT_EQ(info.status, 200);
  EXPECT_FALSE(info.header.Get("X-Server-Time").empty());
  auto j = json::parse(info.body);
  EXPECT_EQ(j["node_info"]["moniker"], "test-node");
  EXPECT_TRUE(j.contains("application_version"));

  auto sync = Get("/syncing");
  EXPECT_EQ(sync.status, 200);
  EXPECT_EQ(json::parse(sync.body), json::parse(R"({"syncing":false})"));

  auto latest = Get("/blocks/latest");
  ASSERT_EQ(latest.status, 200) << latest.body;
  EXPECT_EQ(latest.header.Get("Content-Type"), "application/json");
  auto lj = json::parse(latest.body);
  const int64_t h = std::stoll(lj["block"]["header"]["height"].get<std::string>());
  EXPECT_GE(h, 2);

  auto one = Get("/blocks/1");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body)["block"]["header"]["height"], "1");
}

TEST_F(NodeRoutesTest, RouteErrorsHaveTheirTexts) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"/blocks/abc", 400, "couldn't parse block height. Assumed format is '/block/{height}'."},
      {"/blocks/99999999", 404, "requested block height is bigger then the chain length"},
      {"/validatorsets/latest?page=0", 400, "failed to parse pagination parameters"},
      {"/validatorsets/abc", 400, "failed to parse block height"},
      {"/validatorsets/99999999", 404, "requested block height is bigger then the chain length"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json") << c.path;
    EXPECT_FALSE(r.header.Get("X-Server-Time").empty()) << c.path;
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.body;
    EXPECT_EQ(j, json({{"error", c.error}})) << c.path;
  }
  // Height 0 passes the length check and the engine refuses it.
  auto zero = Get("/blocks/0");
  EXPECT_EQ(zero.status, 500);
  EXPECT_NE(zero.body.find("Block: "), std::string::npos) << zero.body;
}

TEST_F(NodeRoutesTest, ValidatorSetsUseTheHeightWrapper) {
  auto r = Get("/validatorsets/latest");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json::parse(r.body);
  EXPECT_EQ(j["height"], "0");
  EXPECT_NE(j["result"]["block_height"], "0");
  ASSERT_EQ(j["result"]["validators"].size(), 1u);
  const auto& v = j["result"]["validators"][0];
  EXPECT_EQ(v["voting_power"], "10");
  const auto& cfg = framework::types::GetConfig();
  EXPECT_EQ(v["address"].get<std::string>().rfind(cfg.GetBech32ConsensusAddrPrefix() + "1", 0), 0u);
  EXPECT_EQ(v["pub_key"].get<std::string>().rfind(cfg.GetBech32ConsensusPubPrefix() + "1", 0), 0u);

  auto at1 = Get("/validatorsets/1?limit=1");
  ASSERT_EQ(at1.status, 200) << at1.body;
  EXPECT_EQ(json::parse(at1.body)["result"]["block_height"], "1");
}

TEST_F(NodeRoutesTest, ServerGuardsBodiesHandlersAndDocs) {
  // A body past the limit fails to read: 400 with the read error.
  auto big = http_.Post(base_ + "/echo", "application/json", std::string(1000001, ' '));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 400);
  // A body that is no record: 400 with the decoder's error, also for a bare number.
  for (const std::string body : {"not json", "18446744073709551615"}) {
    auto bad = http_.Post(base_ + "/echo", "application/json", body);
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400) << body;
    EXPECT_EQ(json::parse(bad->body)["error"].get<std::string>().rfind("failed to decode JSON payload: ", 0), 0u)
        << bad->body;
  }
  auto ok = http_.Post(base_ + "/echo", "application/json",
                       R"({"from":"x","account_number":"5","fees":[{"denom":"kqz","amount":"1.5"}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  auto okj = json::parse(ok->body);
  EXPECT_EQ(okj["account_number"], "5");
  EXPECT_EQ(okj["fees"][0]["amount"], "1.5");

  auto boom = Get("/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_NE(boom.body.find("handler failed"), std::string::npos);
  EXPECT_FALSE(boom.header.Get("X-Server-Time").empty());
  // The server goes on after a failing handler.
  EXPECT_EQ(Get("/syncing").status, 200);

  EXPECT_EQ(Get("/swagger-ui/").status, 200);
  auto yaml = Get("/swagger-ui/swagger.yaml");
  EXPECT_EQ(yaml.status, 200);
  EXPECT_NE(yaml.body.find("/validatorsets/{height}"), std::string::npos);
  EXPECT_EQ(Get("/swagger-ui/none.js").status, 404);
}

// The server holds keys and signs: a request naming a foreign Host (DNS rebinding) or sent by a
// browser (any Origin, even the front-end's, and any page's "Sec-Fetch-Site") is refused before
// any route runs; the program's own callers, which send neither, and an address the user typed
// ("Sec-Fetch-Site: none") are served.
TEST_F(NodeRoutesTest, ForeignHostsAndBrowserRequestsAreRefusedBeforeAnyRoute) {
  auto reached = std::make_shared<std::atomic<int>>(0);
  server_->Mux.HandleFunc("/createAccount/{name}/{password}",
                          [reached](platform::http::Request&, platform::http::ResponseWriter& w) {
                            ++*reached;
                            (void)platform::http::WriteWhole(w, 200, "made");
                          });
  const uint16_t port = static_cast<uint16_t>(std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)));
  struct Case {
    std::string host;
    std::string origin;  // empty: no Origin header
    bool served;
    std::string fetch_headers = {};  // Sec-Fetch-* lines as a browser sends them
  };
  const std::string image = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n";
  const std::string form = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n";
  const std::string scripted = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
  const std::vector<Case> cases = {
      {"127.0.0.1:" + std::to_string(port), "", true},
      {"localhost", "", true, "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"},
      {"localhost", "", false, image},
      {"localhost", "", false, "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\n"},
      {"localhost", "null", false, form},
      {"localhost", "null", false, scripted},
      {"localhost", "null", false},
      {"localhost", "file://", false, scripted},
      {"localhost", "http://127.0.0.1:8000", false},
      {"localhost", "http://10.99.0.1:9999", false, form},
      {"evil.example:1317", "", false},
      {"attacker.example", "", false},
      {"localhost:1317", "http://evil.example", false},
      {"127.0.0.1", "https://evil.example:443", false},
      {"127.0.0.1", "http://127.0.0.1@evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.origin + " / " + c.fetch_headers);
    const int before = reached->load();
    platform::http::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Ok());
    std::string req = "GET /createAccount/alice/secretpw HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.origin.empty()) req += "Origin: " + c.origin + "\r\n";
    req += c.fetch_headers + "Connection: close\r\n\r\n";
    ASSERT_TRUE(conn.Send(req));
    const std::string answer = conn.ReadAll();
    if (c.served) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
      EXPECT_EQ(reached->load(), before + 1);
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
      EXPECT_NE(answer.find("403 forbidden"), std::string::npos) << answer;
      EXPECT_EQ(reached->load(), before);
    }
  }
  // Neither the refused requests nor the served ones wrote the password to the log.
  EXPECT_EQ(log_->Text().find("secretpw"), std::string::npos) << log_->Text();

  // The listener itself takes loopback addresses only.
  auto other = lcd::NewRestServer(framework::codec::Cdc(), engine::libs::log::NewNopLogger());
  auto refused = other->Start("tcp://0.0.0.0:0", 10, 10, 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("not a loopback address"), std::string::npos) << refused.error().Text();
  EXPECT_FALSE(other->WaitListening());
}

// A path that matched no route may hold a password in any segment: "/createAccount/../<pw>" is
// redirected to "/<pw>", whose 404 line once wrote it whole. Neither line names any segment.
TEST_F(NodeRoutesTest, UnmatchedPathsLogNoSegment) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1)));
  for (const std::string target : {"/createAccount/../hunter2pw", "/hunter2pw", "/hunter2pw/x", "/node_info/hunter2pw"}) {
    platform::http::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Ok());
    ASSERT_TRUE(conn.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string answer = conn.ReadAll();
    EXPECT_TRUE(answer.rfind("HTTP/1.1 301", 0) == 0 || answer.rfind("HTTP/1.1 404", 0) == 0) << target << ": " << answer;
  }
  // The redirect's target is what the client asks next.
  platform::http::testing::RawConn conn(port);
  ASSERT_TRUE(conn.Send("GET /createAccount/../hunter2pw HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(conn.ReadAll().find("Location: /hunter2pw"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return log_->Text().find("status=404") != std::string::npos; }, std::chrono::seconds(10)));
  const std::string text = log_->Text();
  EXPECT_EQ(text.find("hunter2pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("createAccount"), std::string::npos) << text;
}

TEST_F(NodeRoutesTest, BroadcastModesAndMempoolErrors) {
  auto ctx = server_->CliCtx;
  const platform::Bytes tx = platform::ToBytes("name=satoshi");
  for (const std::string mode : {"", "Sync", "blocks"}) {
    auto r = ctx.WithBroadcastMode(mode).BroadcastTx(tx);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "unsupported return type " + mode + "; supported types: sync, async, block");
  }
  auto first = ctx.WithBroadcastMode("sync").BroadcastTx(tx);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->Code, 0u);
  EXPECT_EQ(first->TxHash.size(), 64u);
  // The same bytes again: the engine's cache refuses them, which becomes code 19 with the hash.
  auto again = ctx.WithBroadcastMode("sync").BroadcastTx(tx);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(again->Code, 19u);
  EXPECT_EQ(again->TxHash, first->TxHash);
  EXPECT_TRUE(again->Codespace.empty());

  auto committed = ctx.WithBroadcastMode("block").BroadcastTx(platform::ToBytes("k2=v2"));
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_GT(committed->Height, 0);

  // The key-value application answers a query for the key.
  auto q = ctx.QueryWithData("/key", platform::ToBytes("k2"));
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_EQ(platform::ToString(q->value), "v2");
}

TEST(CheckZidudodaroErrorTest, MapsMempoolConditionsInOrder) {
  const platform::Bytes tx = platform::ToBytes("abc");
  EXPECT_FALSE(context::CheckZidudodaroError(std::nullopt, tx).has_value());
  EXPECT_FALSE(context::CheckZidudodaroError(platform::Error("other"), tx).has_value());
  auto cached = context::CheckZidudodaroError(platform::Error("broadcast_tx_sync: TX ALREADY EXISTS IN CACHE"), tx);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->Code, 19u);
  EXPECT_EQ(cached->TxHash, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  auto both = context::CheckZidudodaroError(platform::Error("mempool is full; tx too large"), tx);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->Code, 20u);
  EXPECT_EQ(context::CheckZidudodaroError(platform::Error("Tx too large. Max size"), tx)->Code, 21u);
}

// With the node in the same process, /node_info is the bytes its status gives, built once for
// each state the status answers for: while the state stays, the node is not asked again (here it
// has gone: the reply stays that of its last answer), once the state moves it is asked again,
// and a failed answer is never kept.
TEST_F(NodeRoutesTest, NodeInfoIsBuiltOncePerStatusState) {
  auto direct = Get("/node_info");
  ASSERT_EQ(direct.status, 200) << direct.body;
  auto state = std::make_shared<std::pair<bool, int64_t>>(false, 5);
  auto calls = std::make_shared<int>(0);
  auto readable = std::make_shared<bool>(true);
  auto handler = rpc::NodeInfoRequestHandlerFn(server_->CliCtx, [state, calls, readable] {
    ++*calls;
    return *readable ? std::optional(*state) : std::nullopt;
  });
  auto ask = [&] {
    platform::http::Request r;
    platform::http::ResponseRecorder w;
    handler(r, w);
    return std::make_pair(w.Code(), w.Body());
  };
  EXPECT_EQ(ask(), std::make_pair(200, direct.body));
  EXPECT_EQ(ask(), std::make_pair(200, direct.body));
  server_->Close();
  if (thread_.joinable()) thread_.join();
  node_.reset();  // the node's status can no longer be had
  EXPECT_EQ(ask(), std::make_pair(200, direct.body));
  // A stored record of the same state that cannot be read now: the node is asked, as without a
  // kept reply, and its failure is the answer.
  *readable = false;
  EXPECT_EQ(ask().first, 500);
  *readable = true;
  EXPECT_EQ(ask(), std::make_pair(200, direct.body));
  state->second = 6;
  const auto failed = ask();
  EXPECT_EQ(failed.first, 500) << failed.second;
  EXPECT_EQ(ask().first, 500);
  state->first = true;
  EXPECT_EQ(ask().first, 500);
  EXPECT_GE(*calls, 6);
}

// The access log never sees a name or a password from a path: matched routes give their pattern,
// paths that matched nothing (or were refused before routing) give none of their segments.
TEST(RoutePatternTest, PathsAreLoggedWithoutTheirVariables) {
  struct Case {
    std::string path;
    std::map<std::string, std::string, std::less<>> vars;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/createAccount/alice/secret", {{"name", "alice"}, {"password", "secret"}}, 200,
       "/createAccount/{name}/{password}"},
      {"/node_info", {}, 200, "/node_info"},
      {"/node_info", {}, 500, "/node_info"},
      {"/createAccount/alice/secret", {}, 405, "/..."},
      {"/deleteAccount/alice/secret/", {}, 404, "/..."},
      {"/deleteAccount//alice/secret", {}, 301, "/..."},
      {"/secret", {}, 404, "/..."},
      {"/createAccount/alice/secret", {}, 403, "/..."},
  };
  for (const auto& c : cases) {
    platform::http::Request r;
    r.path = c.path;
    r.MutableVars() = c.vars;
    EXPECT_EQ(lcd::RoutePattern(r, c.status), c.logged) << c.path;
  }
}

TEST(QueryPathTest, StoreProofPaths) {
  EXPECT_TRUE(context::isQueryStoreWithProof("/store/acc/key"));
  for (const char* p : {"/store/acc/subspace", "/store/acc/key/x", "store/acc/key", "custom/acc/account"}) {
    EXPECT_FALSE(context::isQueryStoreWithProof(p)) << p;
  }
  EXPECT_EQ(*context::parseQueryStorePath("/store/acc/key"), "acc");
  EXPECT_EQ(context::parseQueryStorePath("/custom/x/key").error().Text(), "expected format like /store/<storeName>/key");
  EXPECT_EQ(context::parseQueryStorePath("store/x/key").error().Text(), "expected path to start with /");
}

TEST(CreateVerifierTest, TrustingContextNeedsNone) {
  context::CLIContext c;
  c.TrustNode = true;
  auto v = context::CreateVerifier(c, 10);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(*v);
  c.TrustNode = false;
  EXPECT_EQ(context::CreateVerifier(c, 10).error().Text(), "must provide a valid chain ID to create verifier");
  c.ChainID = "c";
  EXPECT_EQ(context::CreateVerifier(c, 10).error().Text(), "must provide a valid home directory to create verifier");
  c.HomeDir = "/tmp";
  EXPECT_EQ(context::CreateVerifier(c, 10).error().Text(),
            "must provide a valid RPC client or RPC URI to create verifier");
}

class RestUtilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { framework::x::testutil::InitModules(); }
};

TEST_F(RestUtilTest, BaseReqValidation) {
  const auto addr = framework::types::AccAddress(platform::Bytes(20, 1)).String();
  auto coins = [](std::string denom, std::string amount) {
    return framework::types::StandardCoins{framework::types::StandardCoin{std::move(denom), std::move(amount)}};
  };
  auto gas = framework::types::DecCoins(
      {framework::types::DecCoin{"kqz", framework::types::Dec::NewDecWithPrec(1, 2)}});
  auto badGas = framework::types::DecCoins(
      {framework::types::DecCoin{"KQZ!", framework::types::Dec::NewDecWithPrec(1, 2)}});
  struct Case {
    std::string name;
    rest::BaseReq req;
    int status;  // 0: passes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no chain id", rest::NewBaseReq(addr, "", "", "", "", 0, 0, {}, {}, false), 401,
       "chain-id required but not specified"},
      {"simulation skips chain and fees",
       rest::NewBaseReq(addr, "", "", "", "", 0, 0, coins("kqz", "1"), gas, true), 0, ""},
      {"zero fee with gas prices", rest::NewBaseReq(addr, "", "c", "", "", 0, 0, coins("kqz", "0"), gas, false), 0,
       ""},
      {"written zero is a fee", rest::NewBaseReq(addr, "", "c", "", "", 0, 0, coins("kqz", "0.000000"), gas, false),
       400, "cannot provide both fees and gas prices"},
      {"both invalid", rest::NewBaseReq(addr, "", "c", "", "", 0, 0, coins("KQZ!", "0"), badGas, false), 402,
       "invalid fees or gas prices provided"},
      {"both given comes first", rest::NewBaseReq(addr, "", "c", "", "", 0, 0, coins("KQZ!", "1"), badGas, false),
       400, "cannot provide both fees and gas prices"},
      {"invalid fees alone", rest::NewBaseReq(addr, "", "c", "", "", 0, 0, coins("KQZ!", "1"), {}, false), 0, ""},
      {"empty from", rest::NewBaseReq("", "", "c", "", "", 0, 0, {}, {}, false), 401, "invalid from address: "},
      {"bad from", rest::NewBaseReq("zz1", "", "c", "", "", 0, 0, {}, {}, true), 401, "invalid from address: zz1"},
      {"trimmed", rest::NewBaseReq("  " + addr + "\n", "", " c ", "", "", 0, 0, {}, {}, false), 0, ""},
  };
  for (const auto& c : cases) {
    platform::http::ResponseRecorder w;
    EXPECT_EQ(c.req.ValidateBasic(w), c.status == 0) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(w.Code(), c.status) << c.name;
      EXPECT_EQ(json::parse(w.Body()), json({{"error", c.error}})) << c.name;
    }
  }
}

TEST_F(RestUtilTest, ParsersAndWrappers) {
  {
    platform::http::ResponseRecorder w;
    EXPECT_FALSE(rest::ParseUint64OrReturnBadRequest(w, "-1").second);
    EXPECT_EQ(json::parse(w.Body())["error"], "'-1' is not a valid uint64");
  }
  {
    platform::http::ResponseRecorder w;
    auto [f, ok] = rest::ParseFloat64OrReturnBadRequest(w, "", 1.5);
    EXPECT_TRUE(ok);
    EXPECT_EQ(f, 1.5);
    EXPECT_FALSE(rest::ParseFloat64OrReturnBadRequest(w, "x", 0).second);
    EXPECT_EQ(json::parse(w.Body())["error"], "strconv.ParseFloat: parsing \"x\": invalid syntax");
  }
  context::CLIContext ctx;
  ctx.Codec = &framework::codec::Cdc();
  ctx.Height = 5;
  struct HCase {
    std::string query;
    bool ok;
    int64_t height;
  };
  for (const auto& c : std::vector<HCase>{{"", true, 0}, {"height=0", true, 5}, {"height=9", true, 9},
                                           {"height=-1", false, 5}, {"height=x", false, 5}}) {
    platform::http::Request r;
    ASSERT_TRUE(r.SetTarget("/q?" + c.query).has_value());
    platform::http::ResponseRecorder w;
    auto [out, ok] = rest::ParseQueryHeightOrReturnBadRequest(w, ctx, r);
    EXPECT_EQ(ok, c.ok) << c.query;
    EXPECT_EQ(out.Height, c.height) << c.query;
    if (c.query == "height=-1") { EXPECT_EQ(json::parse(w.Body())["error"], "height must be equal or greater than zero"); }
  }
  {
    platform::http::ResponseRecorder w;
    auto c7 = ctx.WithHeight(7);
    rest::PostProcessResponse(w, c7, rest::RawJSON{R"({"a":[1,2]})"});
    EXPECT_EQ(w.Code(), 200);
    EXPECT_EQ(w.Body(), R"({"height":"7","result":{"a":[1,2]}})");
    platform::http::ResponseRecorder neg;
    rest::PostProcessResponse(neg, ctx.WithHeight(-1), rest::RawJSON{"{}"});
    EXPECT_EQ(neg.Code(), 500);
  }
  {
    platform::http::Request r;
    ASSERT_TRUE(r.SetTarget("/txs?tx.height=5&action=send&page=2").has_value());
    ASSERT_TRUE(r.ParseForm().has_value());
    auto args = rest::ParseHTTPArgsWithLimit(r, 30);
    ASSERT_TRUE(args.has_value());
    std::sort(args->tags.begin(), args->tags.end());
    EXPECT_EQ(args->tags, (std::vector<std::string>{"action='send'", "tx.height=5"}));
    EXPECT_EQ(args->page, 2);
    EXPECT_EQ(args->limit, 30);
    platform::http::Request p0;
    ASSERT_TRUE(p0.SetTarget("/v?page=0").has_value());
    EXPECT_EQ(rest::ParseHTTPArgsWithLimit(p0, 100).error().Text(), "page must greater than 0");
    platform::http::Request l0;
    ASSERT_TRUE(l0.SetTarget("/v?limit=0").has_value());
    EXPECT_EQ(rest::ParseHTTPArgsWithLimit(l0, 100).error().Text(), "limit must greater than 0");
  }
  {
    platform::http::ResponseRecorder w;
    rest::WriteErrorResponse(w, 404, "nope");
    EXPECT_EQ(w.Code(), 404);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), R"({"error":"nope"})");
    platform::http::ResponseRecorder g;
    rest::WriteSimulationResponse(g, framework::codec::Cdc(), 42);
    EXPECT_EQ(g.Body(), R"({"gas_estimate":"42"})");
  }
}

}  // namespace
}  // namespace framework::client
