#include "framework/baseapp/baseapp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "engine/abci/types/types.h"
#include "engine/crypto/merkle/proof_key_path.h"
#include "framework/store/rootmulti/proof.h"
#include "framework/store/types/gas.h"
#include "framework/store/types/store_key.h"
#include "framework/types/errors/errors.h"
#include "platform/kv/level_db.h"
#include "platform/testing/temp_dir.h"

namespace framework::baseapp {
namespace {

namespace st = store::types;
namespace errs = types::errors;
using platform::Bytes;

// A test message: "set:<key>=<value>" writes through the "kv" handler, "fail" makes the
// handler return an error, "panic" makes it raise, "burn:<n>" charges n gas, "emit" emits an
// event into the context's manager, "bad" fails ValidateBasic, "route:<r>" goes to route r.
class TestMsg final : public types::Msg {
 public:
  explicit TestMsg(std::string op) : op(std::move(op)) {}
  platform::Bytes GetSignBytes() const override { return {}; }
  std::vector<types::AccAddress> GetSigners() const override { return {}; }
  std::string Route() const override { return op.rfind("route:", 0) == 0 ? op.substr(6) : "kv"; }
  std::string Type() const override { return "test_" + op.substr(0, op.find(':')); }
  platform::Result<void> ValidateBasic() const override {
    if (op == "bad") return platform::Err(errs::Wrap(errs::ErrInvalidAddress, "bad message"));
    return {};
  }
  std::string op;
};

// Transaction text: "[ante-directives|]msg;msg;..." where ante directives are "gas=<n>" (the
// limit the ante chain installs), "refuse" (the ante chain refuses) and "event" (the ante chain
// emits an event, as a fee deduction does).
class TestTx final : public types::Tx {
 public:
  std::vector<types::MsgPtr> GetMsgs() const override { return msgs; }
  platform::Result<void> ValidateBasic() const override { return {}; }
  std::vector<types::MsgPtr> msgs;
  uint64_t gas = 1'000'000;
  bool refuse = false;
  bool event = false;
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

platform::Result<types::TxPtr> Decode(platform::ByteView bytes) {
  std::string text(platform::AsStringView(bytes));
  if (text == "garbage") return platform::Err(errs::Wrap(errs::ErrTxDecode, "cannot decode"));
  auto tx = std::make_shared<TestTx>();
  auto bar = text.find('|');
  if (bar != std::string::npos) {
    for (const auto& d : Split(text.substr(0, bar), ',')) {
      if (d == "refuse") tx->refuse = true;
      if (d == "event") tx->event = true;
      if (d.rfind("gas=", 0) == 0) tx->gas = std::stoull(d.substr(4));
    }
    text = text.substr(bar + 1);
  }
  for (const auto& op : Split(text, ';')) tx->msgs.push_back(std::make_shared<TestMsg>(op));
  return types::TxPtr(tx);
}

Bytes B(std::string_view s) { return platform::ToBytes(s); }
abci::RequestDeliverTx DeliverReq(std::string_view tx) { return abci::RequestDeliverTx{B(tx), {}}; }

class BaseAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path / "db";
    db_ = *platform::kv::LevelDB::Open(dir_.string());
    app_ = NewApp();
  }
  void TearDown() override {
    app_.reset();
    (void)db_->Close();
  }

  std::unique_ptr<BaseApp> NewApp(std::function<void(BaseApp&)> configure = {}) {
    auto app = std::make_unique<BaseApp>("test", engine::libs::log::NewNopLogger(), db_, Decode);
    app->MountKVStores({{"main", mainKey_}});
    app->MountTransientStores({{"tkey", transientKey_}});
    app->SetAnteHandler([this](types::Context ctx, const types::TxPtr& tx, bool simulate) {
      ++anteCalls_;
      lastAnteSimulate_ = simulate;
      lastAnteRecheck_ = ctx.IsReCheckTx();
      const auto& t = static_cast<const TestTx&>(*tx);
      anteEventsSeen_.push_back(ctx.EventManager()->events().size());
      if (t.event) ctx.EventManager()->EmitEvent(types::NewEvent("ante"));
      ctx = ctx.WithGasMeter(st::NewGasMeter(t.gas));
      // Like a fee deduction: a write that must survive a failing message.
      auto store = ctx.KVStore(*mainKey_);
      auto n = store->Get(B("ante"));
      int count = n ? std::stoi(std::string(platform::AsStringView(*n))) : 0;
      store->Set(B("ante"), B(std::to_string(count + 1)));
      if (t.refuse) return types::AnteResult{ctx, errs::Wrap(errs::ErrUnauthorized, "refused")};
      return types::AnteResult{ctx, std::nullopt};
    });
    app->Router().AddRoute("kv", [this](types::Context ctx, const types::MsgPtr& msg) -> platform::Result<types::Result> {
      const std::string& op = static_cast<const TestMsg&>(*msg).op;
      ++handlerCalls_;
      if (op == "fail") return platform::Err(errs::Wrap(errs::ErrInsufficientFunds, "no coins"));
      if (op == "panic") throw platform::Panic("handler exploded");
      if (op == "throwint") throw 7;  // not a standard exception
      if (op.rfind("burn:", 0) == 0) ctx.GasMeter()->ConsumeGas(std::stoull(op.substr(5)), "burn");
      if (op == "emit") ctx.EventManager()->EmitEvent(types::NewEvent("emitted"));
      if (op.rfind("set:", 0) == 0) {
        auto eq = op.find('=');
        ctx.KVStore(*mainKey_)->Set(B(op.substr(4, eq - 4)), B(op.substr(eq + 1)));
      }
      return types::Result{B("d"), "", {types::NewEvent("handled")}};
    });
    app->QueryRouter().AddRoute("kv", [this](types::Context ctx, const std::vector<std::string>& path,
                                             const abci::RequestQuery&) -> platform::Result<Bytes> {
      if (path.empty()) return platform::Err(errs::Wrap(errs::ErrUnknownRequest, "which key?"));
      auto store = ctx.KVStore(*mainKey_);
      store->Set(B("written-by-querier"), B("x"));  // must never reach the state
      auto v = store->Get(B(path[0]));
      return v ? *v : Bytes{};
    });
    if (configure) configure(*app);
    EXPECT_TRUE(app->LoadLatestVersion(mainKey_).has_value());
    return app;
  }

  void Begin(int64_t height) {
    abci::RequestBeginBlock req;
    req.Header.Height = height;
    req.Header.ChainID = "test-chain";
    app_->BeginBlock(req);
  }
  Bytes CommitBlock(int64_t height, const std::vector<std::string>& txs) {
    Begin(height);
    for (const auto& tx : txs) app_->DeliverTx(DeliverReq(tx));
    app_->EndBlock(abci::RequestEndBlock{height, nullptr, {}});
    return app_->Commit().Data;
  }
  std::optional<Bytes> Committed(std::string_view key) {
    abci::RequestQuery q;
    q.Path = "custom/kv/" + std::string(key);
    auto res = app_->Query(q);
    EXPECT_EQ(res.Code, 0u) << res.Log;
    if (res.Value.empty()) return std::nullopt;
    return res.Value;
  }

  platform::testing::TempDir tmp_;
  std::filesystem::path dir_;
  std::shared_ptr<platform::kv::LevelDB> db_;
  std::shared_ptr<st::KVStoreKey> mainKey_ = st::NewKVStoreKey("main");
  std::shared_ptr<st::TransientStoreKey> transientKey_ = st::NewTransientStoreKey("tkey");
  std::unique_ptr<BaseApp> app_;
  int anteCalls_ = 0;
  int handlerCalls_ = 0;
  bool lastAnteSimulate_ = false;
  bool lastAnteRecheck_ = false;
  std::vector<size_t> anteEventsSeen_;  // the events in the context's manager as each ante run began
};

TEST(Routers, RouteNamesAreCheckedAndRegisteredOnce) {
  struct Case {
    std::string route;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"bank", true}, {"Bank2", true}, {"", false}, {"bank/send", false},
                                         {"bank\n", false}, {"ba nk", false}, {"bänk", false}}) {
    Router r;
    QueryRouter q;
    if (c.ok) {
      EXPECT_NO_THROW(r.AddRoute(c.route, {}));
      EXPECT_NO_THROW(q.AddRoute(c.route, {}));
    } else {
      for (auto fn : {std::function<void()>([&] { r.AddRoute(c.route, {}); }),
                      std::function<void()>([&] { q.AddRoute(c.route, {}); })}) {
        try {
          fn();
          ADD_FAILURE() << "accepted " << c.route;
        } catch (const platform::Panic& p) {
          EXPECT_STREQ(p.what(), "route expressions can only contain alphanumeric characters");
        }
      }
    }
  }
  Router r;
  r.AddRoute("bank", [](types::Context, const types::MsgPtr&) -> platform::Result<types::Result> { return types::Result{}; });
  try {
    r.AddRoute("bank", {});
    ADD_FAILURE();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "route bank has already been initialized");
  }
  EXPECT_TRUE(r.Route(types::Context{}, "bank"));
  EXPECT_FALSE(r.Route(types::Context{}, "staking"));
}

TEST_F(BaseAppTest, SealedApplicationRefusesChanges) {
  EXPECT_TRUE(app_->IsSealed());
  EXPECT_THROW(app_->Router(), platform::Panic);
  EXPECT_THROW(app_->QueryRouter(), platform::Panic);
  EXPECT_THROW(app_->SetAnteHandler({}), platform::Panic);
  EXPECT_THROW(app_->SetBeginBlocker({}), platform::Panic);
  try {
    app_->SetInitChainer({});
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "SetInitChainer() on sealed BaseApp");
  }
}

TEST_F(BaseAppTest, MinGasPricesOption) {
  EXPECT_NO_THROW(SetMinGasPrices(""));
  try {
    SetMinGasPrices("12x!");
    ADD_FAILURE();
  } catch (const platform::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("invalid minimum gas prices: ", 0), 0u) << p.what();
  }
}

TEST_F(BaseAppTest, DeliverKeepsAnteWritesWhenAMessageFails) {
  Begin(1);
  auto ok = app_->DeliverTx(DeliverReq("set:a=1;set:b=2"));
  EXPECT_EQ(ok.Code, 0u) << ok.Log;
  EXPECT_EQ(ok.Data, B("dd"));
  auto bad = app_->DeliverTx(DeliverReq("set:c=3;fail"));
  EXPECT_EQ(bad.Codespace, "sdk");
  EXPECT_EQ(bad.Code, 5u);
  EXPECT_EQ(bad.Log, "insufficient funds: no coins: failed to execute message; message index: 1");
  auto refused = app_->DeliverTx(DeliverReq("refuse|set:d=4"));
  EXPECT_EQ(refused.Code, 4u);
  app_->EndBlock({});
  app_->Commit();

  EXPECT_EQ(Committed("a"), B("1"));
  EXPECT_EQ(Committed("b"), B("2"));
  EXPECT_EQ(Committed("c"), std::nullopt);  // the failed transaction's messages left nothing
  EXPECT_EQ(Committed("d"), std::nullopt);
  EXPECT_EQ(Committed("ante"), B("2"));     // ... but its ante writes stay; the refused one's do not
  abci::RequestQuery q;
  q.Path = "/store/main/key";
  q.Data = B("written-by-querier");
  auto res = app_->Query(q);
  EXPECT_EQ(res.Code, 0u) << res.Log;
  EXPECT_TRUE(res.Value.empty());
}

TEST_F(BaseAppTest, ResultCarriesMessageEventsAndLogs) {
  int emittedInBlock = -1;
  app_ = NewApp([&](BaseApp& app) {
    app.SetEndBlocker([&](types::Context ctx, const abci::RequestEndBlock&) {
      emittedInBlock = 0;
      for (const auto& e : ctx.EventManager()->ABCIEvents()) emittedInBlock += e.Type == "emitted";
      return abci::ResponseEndBlock{};
    });
  });
  Begin(1);
  auto res = app_->DeliverTx(DeliverReq("set:a=1;emit"));
  ASSERT_EQ(res.Code, 0u) << res.Log;
  std::vector<std::string> kinds;
  for (const auto& e : res.Events) kinds.push_back(e.Type);
  EXPECT_EQ(kinds, (std::vector<std::string>{"message", "handled", "message", "handled"}));
  ASSERT_FALSE(res.Events[0].Attributes.empty());
  EXPECT_EQ(res.Events[0].Attributes[0].Value, B("test_set"));
  EXPECT_EQ(res.Log.substr(0, 15), "[{\"msg_index\":0");
  // The block's one event collector keeps what handlers emitted, failed transactions included.
  EXPECT_NE(app_->DeliverTx(DeliverReq("emit;fail")).Code, 0u);
  app_->EndBlock({});
  EXPECT_EQ(emittedInBlock, 2);
}

TEST_F(BaseAppTest, ChecksBeforeTheAnteChainAndRaisedFailures) {
  Begin(1);
  struct Case {
    std::string tx;
    std::string codespace;
    uint32_t code;
    std::string log;
    int anteCalls;
  };
  std::vector<Case> cases = {
      {"", "sdk", 18, "invalid request: must contain at least one message", 0},
      {"set:a=1;bad", "sdk", 7, "invalid address: bad message", 0},
      {"garbage", "sdk", 2, "tx parse error: cannot decode", 0},
      {"route:nowhere", "sdk", 6, "unknown request: unrecognized message route: nowhere; message index: 0", 1},
      {"gas=5000|burn:4000;set:a=1", "sdk", 11, "out of gas: out of gas in location: burn; gasWanted: 5000, gasUsed: 7033", 1},
      {"panic", "undefined", 111222, "internal error", 1},
  };
  for (const auto& c : cases) {
    anteCalls_ = 0;
    auto res = app_->DeliverTx(DeliverReq(c.tx));
    EXPECT_EQ(res.Codespace, c.codespace) << c.tx;
    EXPECT_EQ(res.Code, c.code) << c.tx;
    EXPECT_EQ(res.Log, c.log) << c.tx;
    EXPECT_EQ(anteCalls_, c.anteCalls) << c.tx;
  }
}

// Deliver hands back the error itself: raised failures of every kind become errors of the one
// transaction, and a failed transaction gives no result.
TEST_F(BaseAppTest, DeliverTurnsRaisedFailuresIntoErrorsWithoutAResult) {
  Begin(1);
  struct Case {
    std::string tx;
    uint32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"set:a=1", 0, ""},
      {"set:a=1;fail", 5, "insufficient funds: no coins: failed to execute message; message index: 1"},
      {"panic", 111222, "panic: recovered: handler exploded\nstack:\n"},
      {"set:a=2;throwint", 111222, "panic: recovered: unknown failure\nstack:\n"},
      {"gas=5000|burn:4000", 11, "out of gas: out of gas in location: burn; gasWanted: 5000, gasUsed: 7033"},
  };
  for (const auto& c : cases) {
    auto tx = Decode(B(c.tx));
    ASSERT_TRUE(tx.has_value());
    RunTxResult r;
    ASSERT_NO_THROW(r = app_->Deliver(*tx)) << c.tx;
    EXPECT_GT(r.gasInfo.GasWanted, 0u) << c.tx;
    if (c.code == 0) {
      EXPECT_FALSE(r.err.has_value()) << c.tx;
      EXPECT_TRUE(r.result.has_value()) << c.tx;
      continue;
    }
    ASSERT_TRUE(r.err.has_value()) << c.tx;
    EXPECT_FALSE(r.result.has_value()) << c.tx;
    EXPECT_EQ(errs::ABCIInfo(&*r.err, false).code, c.code) << c.tx;
    EXPECT_EQ(r.err->Text(), c.text) << c.tx;
  }
  app_->EndBlock({});
  app_->Commit();
  EXPECT_EQ(Committed("a"), B("1"));  // the failed transactions' messages left nothing
}

TEST_F(BaseAppTest, CheckTxRunsNoHandlerAndKeepsAnteWritesInTheCheckState) {
  auto res = app_->CheckTx(abci::RequestCheckTx{B("set:a=1"), abci::CheckTxType::New, {}});
  EXPECT_EQ(res.Code, 0u) << res.Log;
  EXPECT_EQ(handlerCalls_, 0);
  EXPECT_EQ(res.Log, "[]");
  EXPECT_EQ(res.GasWanted, 1'000'000);
  EXPECT_GT(res.GasUsed, 0);
  EXPECT_FALSE(lastAnteRecheck_);
  app_->CheckTx(abci::RequestCheckTx{B("set:a=1"), abci::CheckTxType::Recheck, {}});
  EXPECT_TRUE(lastAnteRecheck_);
  auto ctx = app_->NewContext(true, {});
  EXPECT_EQ(ctx.MultiStore()->GetKVStore(*mainKey_)->Get(B("ante")), B("2"));
  try {
    app_->CheckTx(abci::RequestCheckTx{B("set:a=1"), static_cast<abci::CheckTxType>(7), {}});
    ADD_FAILURE() << "an unknown check type was accepted";
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(), "unknown RequestCheckTx type: 7");
  }
  // Nothing of the check state reaches the committed state.
  CommitBlock(1, {});
  EXPECT_EQ(Committed("ante"), std::nullopt);
}

// Nothing reads what the ante chain emits during a check, so each check starts with a manager of
// its own; on one shared by the whole check state, every checked transaction (refused ones too)
// stayed in memory until the next commit. A block's deliveries still gather their ante events in
// the block's manager, where the end of the block finds them.
TEST_F(BaseAppTest, EachCheckStartsWithoutTheEventsOfEarlierChecks) {
  for (auto type : {abci::CheckTxType::New, abci::CheckTxType::Recheck}) {
    for (const char* tx : {"event|set:a=1", "event,refuse|set:a=1", "event|set:a=1"}) {
      app_->CheckTx(abci::RequestCheckTx{B(tx), type, {}});
    }
  }
  EXPECT_EQ(anteEventsSeen_, std::vector<size_t>(6, 0));
  anteEventsSeen_.clear();
  Begin(1);
  app_->DeliverTx(DeliverReq("event|set:a=1"));
  app_->DeliverTx(DeliverReq("event,refuse|set:a=1"));
  app_->DeliverTx(DeliverReq("event|set:a=1"));
  EXPECT_EQ(anteEventsSeen_, (std::vector<size_t>{0, 1, 2}));
}

TEST_F(BaseAppTest, BlockGasLimitStopsTransactions) {
  abci::RequestInitChain init;
  init.ChainId = "test-chain";
  init.ConsensusParams.emplace();
  init.ConsensusParams->Block.emplace();
  init.ConsensusParams->Block->MaxBytes = 1000;
  init.ConsensusParams->Block->MaxGas = 100'000;
  app_->InitChain(init);
  Begin(1);
  auto first = app_->DeliverTx(DeliverReq("gas=90000|burn:80000"));
  EXPECT_EQ(first.Code, 0u) << first.Log;
  auto second = app_->DeliverTx(DeliverReq("gas=90000|burn:80000"));
  EXPECT_EQ(second.Code, 11u);  // charged to the block: the block runs out
  EXPECT_EQ(second.Log, "out of gas: out of gas in location: block gas meter; gasWanted: 90000, gasUsed: 83033");
  auto third = app_->DeliverTx(DeliverReq("set:a=1"));
  EXPECT_EQ(third.Code, 11u);
  EXPECT_EQ(third.Log, "out of gas: no block gas left to run tx");
  EXPECT_EQ(anteCalls_, 2);
  app_->EndBlock({});
  app_->Commit();

  // The consensus parameters were stored and come back after a restart.
  app_ = NewApp();
  Begin(2);
  auto again = app_->DeliverTx(DeliverReq("gas=200000|burn:150000"));
  EXPECT_EQ(again.Code, 11u) << again.Log;
}

TEST_F(BaseAppTest, SimulateRunsHandlersOnAThrowAwayCopy) {
  abci::RequestQuery q;
  q.Path = "/app/simulate";
  q.Data = B("set:a=1");
  q.Height = 7;
  auto res = app_->Query(q);
  EXPECT_EQ(res.Code, 0u);
  EXPECT_EQ(res.Codespace, "sdk");
  EXPECT_EQ(res.Height, 7);
  ASSERT_GE(res.Value.size(), 2u);
  EXPECT_EQ(res.Value[0], res.Value.size() - 1);  // length prefix of the varint
  EXPECT_TRUE(lastAnteSimulate_);
  EXPECT_EQ(handlerCalls_, 1);
  EXPECT_EQ(app_->NewContext(true, {}).MultiStore()->GetKVStore(*mainKey_)->Get(B("a")), std::nullopt);
  // A failing run still answers its gas.
  q.Data = B("fail");
  EXPECT_EQ(app_->Query(q).Code, 0u);
  q.Data = B("garbage");
  auto bad = app_->Query(q);
  EXPECT_EQ(bad.Code, 2u);
  EXPECT_EQ(bad.Log, "tx parse error: cannot decode: failed to decode tx");
}

TEST_F(BaseAppTest, QueryPathsAndErrors) {
  // Before the first commit the committed state is the empty state, not an error.
  abci::RequestQuery fresh;
  fresh.Path = "custom/kv/k";
  auto empty = app_->Query(fresh);
  EXPECT_EQ(empty.Code, 0u) << empty.Log;
  EXPECT_TRUE(empty.Value.empty());

  CommitBlock(1, {"set:k=v1"});
  CommitBlock(2, {"set:k=v2"});
  struct Case {
    std::string path;
    int64_t height;
    uint32_t code;
    std::string log;
    std::string value;
  };
  std::vector<Case> cases = {
      {"custom/kv/k", 0, 0, "", "v2"},
      {"custom/kv/k", 1, 0, "", "v1"},
      {"/custom/kv/k", 2, 0, "", "v2"},
      {"custom/kv", 0, 6, "unknown request: which key?", ""},
      {"custom", 0, 6, "unknown request: no route for custom query specified", ""},
      {"custom//k", 0, 6, "unknown request: no route for custom query specified", ""},
      {"custom/bank/k", 0, 6, "unknown request: no custom querier found for route bank", ""},
      {"custom/kv/k", 9, 18, "", ""},
      {"", 0, 6, "unknown request: no query path provided", ""},
      {"/", 0, 6, "unknown request: unknown query path", ""},
      {"/p2p/filter", 0, 6, "unknown request: unknown query path", ""},
      {"/app/version", 0, 6, "unknown request: unknown query: [app version]", ""},
      {"/store/main/key", 0, 0, "", "v2"},
      {"/store/main/key", 1, 0, "", "v1"},
      {"/store/nope/key", 0, 6, "unknown request: no such store: nope", ""},
  };
  for (const auto& c : cases) {
    abci::RequestQuery q;
    q.Path = c.path;
    q.Height = c.height;
    q.Data = B("k");
    auto res = app_->Query(q);
    EXPECT_EQ(res.Code, c.code) << c.path;
    if (!c.log.empty()) {
      EXPECT_EQ(res.Log, c.log) << c.path;
    }
    EXPECT_EQ(std::string(platform::AsStringView(res.Value)), c.value) << c.path;
  }
  abci::RequestQuery q;
  q.Path = "custom/kv/k";
  q.Height = 9;
  EXPECT_EQ(app_->Query(q).Log.rfind("invalid request: failed to load state at height 9; ", 0), 0u) << app_->Query(q).Log;
  q.Height = 1;
  q.Prove = true;
  EXPECT_EQ(app_->Query(q).Log, "invalid request: cannot query with proof when height <= 1; please provide a valid height");
}

// A light client trusts only the application hash of a header; the store query's proof must
// lead from the value (or its absence) to that hash.
TEST_F(BaseAppTest, StoreKeyQueriesWithProofVerifyAgainstTheCommittedHash) {
  namespace merkle = engine::crypto::merkle;
  CommitBlock(1, {"set:k=v1"});
  Bytes h2 = CommitBlock(2, {"set:k=v2"});
  auto rt = store::rootmulti::DefaultProofRuntime();
  for (const char* key : {"k", "missing"}) {
    abci::RequestQuery q;
    q.Path = "/store/main/key";
    q.Data = B(key);
    q.Prove = true;
    auto res = app_->Query(q);
    ASSERT_EQ(res.Code, 0u) << res.Log;
    EXPECT_EQ(res.Height, 2);
    ASSERT_TRUE(res.Proof.has_value());
    const std::string path = merkle::KeyPath()
                                 .AppendKey(platform::AsBytes("main"), merkle::keyEncoding::KeyEncodingURL)
                                 .AppendKey(q.Data, merkle::keyEncoding::KeyEncodingHex)
                                 .String();
    auto ok = std::string(key) == "k" ? rt.VerifyValue(*res.Proof, h2, path, B("v2"))
                                      : rt.VerifyAbsence(*res.Proof, h2, path);
    EXPECT_TRUE(ok.has_value()) << key << ": " << ok.error().Text();
  }
}

TEST_F(BaseAppTest, CommitsSurviveARestartWithTheSameHash) {
  Bytes h1 = CommitBlock(1, {"set:a=1"});
  Bytes h2 = CommitBlock(2, {"set:b=2"});
  EXPECT_NE(h1, h2);
  auto info = app_->Info({});
  EXPECT_EQ(info.Data, "test");
  EXPECT_EQ(info.LastBlockHeight, 2);
  EXPECT_EQ(info.LastBlockAppHash, h2);

  app_ = NewApp();
  EXPECT_EQ(app_->LastCommitID().Version, 2);
  EXPECT_EQ(app_->LastCommitID().Hash, h2);
  EXPECT_EQ(Committed("a"), B("1"));
  Bytes h3 = CommitBlock(3, {"set:c=3"});
  EXPECT_EQ(app_->Info({}).LastBlockAppHash, h3);
}

TEST_F(BaseAppTest, InitChainRunsTheChainerAndChecksValidators) {
  auto validator = [](uint8_t b, int64_t power) {
    abci::ValidatorUpdate v;
    v.PubKey.Type = "ed25519";
    v.PubKey.Data = Bytes(32, b);
    v.Power = power;
    return v;
  };
  std::vector<abci::ValidatorUpdate> genesis = {validator(2, 10), validator(1, 5)};
  app_ = NewApp([&](BaseApp& app) {
    app.SetInitChainer([&](types::Context ctx, const abci::RequestInitChain&) {
      EXPECT_EQ(ctx.BlockGasMeter()->Limit(), 0u);
      ctx.KVStore(*mainKey_)->Set(B("genesis"), B("yes"));
      abci::ResponseInitChain res;
      res.Validators = genesis;
      return res;
    });
  });
  abci::RequestInitChain req;
  req.ChainId = "test-chain";
  req.Validators = {validator(1, 5), validator(2, 10)};
  app_->InitChain(req);
  CommitBlock(1, {});
  EXPECT_EQ(Committed("genesis"), B("yes"));

  struct Case {
    std::vector<abci::ValidatorUpdate> requested;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{{validator(1, 5)}, "len(RequestInitChain.Validators) != len(GenesisValidators) (1 != 2)"},
                                         {{validator(1, 5), validator(2, 11)}, "genesisValidators[1] != req.Validators[1] "}}) {
    req.Validators = c.requested;
    try {
      app_->InitChain(req);
      ADD_FAILURE();
    } catch (const platform::Panic& p) {
      EXPECT_EQ(p.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace framework::baseapp
