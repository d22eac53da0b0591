// The assembled chain application: its stores and module orders, a genesis made from the
// test's own keys, blocks with copyright transactions, the end block's index row and the
// per-height index transaction (retried while the index is locked, never repeated).
#include "chain/node/app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "chain/node/handler.h"
#include "chain/node/hooks.h"
#include "chain/node/module.h"
#include "chain/testutil/app_fixture.h"
#include "chain/testutil/block_events.h"
#include "engine/abci/client/local_client.h"
#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/libs/log/tmfmt_logger.h"
#include "engine/libs/log/writer.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace chain::node {
namespace {

namespace ft = framework::types;
namespace fx = framework::x;
using testutil::AppFixture;
using testutil::Count;
using testutil::Kqz;
using testutil::ReadBlock;
using testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

platform::Bytes SendTx(AppFixture& f, const TestKey& from, uint64_t, uint64_t seq, const ft::AccAddress& to,
                       int64_t amount) {
  return f.Encode(testutil::SignedTx({fx::testutil::SendMsg(from.addr, to, amount)},
                                     fx::auth::types::NewStdFee(200000, {}), {{&from, f.Number(from.addr), seq}}));
}

std::shared_ptr<t::MsgCreateCopyright> CreateMsg(const TestKey& key, const std::string& hash) {
  auto m = std::make_shared<t::MsgCreateCopyright>();
  m->DataHash = hash;
  m->Price = Kqz(kUnit);
  m->Creator = key.addr;
  m->UploadPrice = Kqz(kUnit);
  m->ChargeRate = "0";
  return m;
}

platform::Bytes CreateTx(AppFixture& f, const TestKey& key, uint64_t, uint64_t seq, const std::string& hash) {
  return f.Encode(testutil::SignedTx({CreateMsg(key, hash)}, fx::auth::types::NewStdFee(200000, {}),
                                     {{&key, f.Number(key.addr), seq}}));
}

TEST(AppAssembly, StoresOrdersAndModuleBasics) {
  AppFixture f;
  EXPECT_NE(f.app->GetKey("copyright"), nullptr);
  EXPECT_EQ(f.app->GetKey("other"), nullptr);
  for (const char* k : {"main", "acc", "staking", "supply", "distribution", "slashing", "params"}) {
    EXPECT_NE(f.app->GetKey(k), nullptr) << k;
  }
  EXPECT_NE(f.app->GetTKey("transient_params"), nullptr);
  auto& mm = f.app->ModuleManager();
  EXPECT_EQ(mm.OrderBeginBlockers, (std::vector<std::string>{"distribution", "slashing"}));
  EXPECT_EQ(mm.OrderEndBlockers, (std::vector<std::string>{"staking", "distribution"}));
  EXPECT_EQ(mm.OrderInitGenesis, (std::vector<std::string>{"distribution", "staking", "auth", "bank", "slashing",
                                                            "copyright", "supply", "genutil"}));
  EXPECT_EQ(mm.OrderExportGenesis, (std::vector<std::string>{"genutil", "auth", "bank", "copyright", "supply",
                                                              "distribution", "slashing", "staking"}));
  EXPECT_EQ(ModuleBasics().size(), 9u);
  EXPECT_EQ(ModuleAccountAddrs().size(), 4u);
  for (const auto& [name, perms] : MaccPerms()) {
    for (const auto& p : perms) EXPECT_NE(p, "minter") << name;
  }
}

TEST(CopyrightModule, GenesisCarriesNoState) {
  InitApp();
  AppModuleBasic basic;
  EXPECT_EQ(basic.DefaultGenesis(), R"({"account_records":[]})");
  EXPECT_TRUE(basic.ValidateGenesis(R"({"account_records":[]})"));
  EXPECT_TRUE(basic.ValidateGenesis(R"({"account_records":[{"value":"v"}]})"));
  EXPECT_FALSE(basic.ValidateGenesis("not json"));
}

// A network's genesis may set its complaint period; the chain keeps it from the first block and
// an export carries it on. A negative one stops the start.
TEST(CopyrightModule, GenesisComplaintPeriodIsKeptAndExported) {
  AppFixture f;
  TestKey val{1};
  std::string state = testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}}, &val, 500 * kUnit);
  const std::string from = R"("copyright":{"account_records":[]})";
  const size_t at = state.find(from);
  ASSERT_NE(at, std::string::npos) << state;
  AppModuleBasic basic;
  EXPECT_TRUE(basic.ValidateGenesis(R"({"account_records":[],"complain_period":"30"})"));
  state.replace(at, from.size(), R"("copyright":{"account_records":[],"complain_period":"30"})");
  f.InitChain(state);
  f.Block(1, {});
  EXPECT_EQ(f.app->CopyrightKeeper()->GetComplainPeriod(f.QueryCtx()), 30);
  auto exported = f.app->ExportAppStateAndValidators(false, {});
  ASSERT_TRUE(exported);
  EXPECT_NE(exported->appState.find(R"("complain_period": "30")"), std::string::npos) << exported->appState;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    init_ = f_.InitChain(testutil::AppState(f_.app->Codec(), {{&val_, 1000 * kUnit}, {&a_, 100 * kUnit}}, &val_,
                                            500 * kUnit));
  }
  AppFixture f_;
  TestKey val_{1}, a_{2}, b_{3};
  engine::abci::types::ResponseInitChain init_;
};

TEST_F(AppTest, GenesisBondsTheLocalValidatorAndBlocksRun) {
  ASSERT_EQ(init_.Validators.size(), 1u);
  EXPECT_EQ(init_.Validators[0].Power, 500);
  f_.Block(1, {});
  auto res = f_.Block(2, {CreateTx(f_, a_, 1, 0, "QmA"), SendTx(f_, a_, 1, 1, b_.addr, 7)});
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  ASSERT_EQ(res[1].Code, 0u) << res[1].Log;
  EXPECT_EQ(f_.Balance(b_.addr), 7);
  EXPECT_TRUE(f_.app->CopyrightKeeper()->IsDataHashPresent(f_.QueryCtx(), "QmA"));
  // Export still gives the copyright module's empty genesis.
  auto exported = f_.app->ExportAppStateAndValidators(false, {});
  ASSERT_TRUE(exported);
  EXPECT_NE(exported->appState.find("\"copyright\": {\n    \"account_records\": []"), std::string::npos);
  // Every module of the export order has its entry; one that exports nothing has no value.
  EXPECT_NE(exported->appState.find("\"genutil\": null"), std::string::npos) << exported->appState;
  EXPECT_EQ(exported->validators.size(), 1u);
}

TEST_F(AppTest, SendsToModuleAccountsAreRefused) {
  f_.Block(1, {});
  std::vector<platform::Bytes> txs;
  uint64_t seq = 0;
  for (const auto& [name, _] : MaccPerms()) {
    txs.push_back(SendTx(f_, a_, 1, seq++, fx::supply::types::NewModuleAddress(name), 1));
  }
  auto res = f_.Block(2, txs);
  for (const auto& r : res) {
    EXPECT_EQ(r.Code, 4u) << r.Log;
    EXPECT_NE(r.Log.find("is not allowed to receive transactions"), std::string::npos) << r.Log;
  }
}

TEST_F(AppTest, EndBlockWritesOneRowPerBlockWithTransactions) {
  f_.Block(1, {});
  auto ok = CreateTx(f_, a_, 1, 0, "QmRow");
  auto bad = CreateTx(f_, b_, 2, 0, "QmNoAccount");  // b has no account: refused by the ante chain
  f_.Block(2, {ok, bad});
  f_.Block(3, {});
  EXPECT_FALSE(ReadBlock(*f_.bl, 1));
  EXPECT_FALSE(ReadBlock(*f_.bl, 3));
  auto row = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(row);
  std::map<std::string, int> expect{{formatTxHash(ok), 1}, {formatTxHash(bad), 0}};
  std::string status = "{";
  for (const auto& [h, v] : expect) status += (status.size() > 1 ? "," : "") + ("\"" + h + "\":" + std::to_string(v));
  EXPECT_EQ(row->status, status + "}");
  // Keys and values are Base64 of the texts; the first attribute of the handler's event is txhash.
  auto create = row->OfType("copyright-create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].attrs[0].first, "txhash");
  EXPECT_NE(row->eventsText.find("\"key\":\"dHhoYXNo\""), std::string::npos);  // "txhash"
  // Empty values are left out of the JSON.
  EXPECT_NE(row->eventsText.find("{\"key\":\"cGFzc3dvcmQ=\"}"), std::string::npos) << row->eventsText;  // "password", empty
  // Each committed height is recorded once.
  EXPECT_EQ(Count(*f_.bl, "index_height"), 1);
}

TEST_F(AppTest, AllFailedBlockStillGetsARow) {
  f_.Block(1, {});
  auto bad = CreateTx(f_, b_, 2, 0, "QmX");
  f_.Block(2, {bad});
  auto row = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "{\"" + formatTxHash(bad) + "\":0}");
}

TEST_F(AppTest, ReplayHookRunsFromBlockTwoWithThePreviousHeight) {
  std::vector<std::pair<int64_t, int64_t>> calls;  // (height asked, context height)
  f_.app->SetBlock2Db([&](const ft::Context& ctx, int64_t height, IndexBatch& batch) {
    calls.emplace_back(height, ctx.BlockHeight());
    batch.Add([](platform::sql::Database&) -> platform::Result<void> { return {}; });
  });
  f_.Block(1, {});
  f_.Block(2, {});
  f_.Block(3, {});
  EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {2, 2}}));
}

TEST_F(AppTest, ReplayThatRaisesNeverStopsTheChain) {
  f_.app->SetBlock2Db([](const ft::Context&, int64_t, IndexBatch&) { throw std::runtime_error("damaged row"); });
  f_.Block(1, {});
  auto res = f_.Block(2, {CreateTx(f_, a_, 1, 0, "QmGoesOn")});
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  f_.Block(3, {});
  EXPECT_EQ(f_.app->LastBlockHeight(), 3);
  // The block's own row still goes in.
  EXPECT_TRUE(ReadBlock(*f_.bl, 2));
}

TEST_F(AppTest, LockedIndexNeverStopsTheChainAndCatchesUp) {
  f_.Block(1, {});
  // A second connection holds the write lock of the index file.
  auto other = platform::sql::Database::Open(f_.dir.File(".bl"));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  auto t2 = CreateTx(f_, a_, 1, 0, "QmL2");
  auto t3 = CreateTx(f_, a_, 1, 1, "QmL3");
  auto r2 = f_.Block(2, {t2});
  auto r3 = f_.Block(3, {t3});
  EXPECT_EQ(r2[0].Code, 0u);
  EXPECT_EQ(r3[0].Code, 0u);
  // The chain went on; the index writes wait, in order.
  EXPECT_EQ(f_.app->LastBlockHeight(), 3);
  EXPECT_EQ(f_.app->PendingIndexHeights(), (std::vector<int64_t>{2, 3}));
  ASSERT_TRUE((*other)->Exec("ROLLBACK"));
  f_.Block(4, {});
  EXPECT_TRUE(f_.app->PendingIndexHeights().empty());
  ASSERT_TRUE(ReadBlock(*f_.bl, 2));
  ASSERT_TRUE(ReadBlock(*f_.bl, 3));
  EXPECT_EQ(ReadBlock(*f_.bl, 3)->OfType("copyright-create")[0].Get("datahash"), "QmL3");
}

// A key of its own for each of many senders.
struct NumberedKey : TestKey {
  explicit NumberedKey(uint32_t i) : TestKey(1) {
    std::array<uint8_t, 32> k{};
    k[0] = 2;
    k[30] = uint8_t(i >> 8);
    k[31] = uint8_t(i);
    priv = std::make_shared<engine::crypto::secp256k1::PrivKeySecp256k1>(k);
    pub = priv->PubKey();
    auto a = pub->Address();
    addr = ft::AccAddress(platform::Bytes(a.begin(), a.end()));
  }
};

// Blocks of transfers from many accounts of their own, each read from the state a block or two
// after other blocks rewrote the paths near it, and a second pass in the other order: the state
// roots after every block and every delivery's reply are pinned. Where the application finds the
// nodes and values it reads (its caches, the tree's memory of what it saved, the database) must
// never show in either.
TEST(AppState, TransfersFromManySendersKeepTheirRootsAndReplies) {
  AppFixture f;
  TestKey val(1), a(2), to(9);
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 1000 * kUnit}}, &val, 500 * kUnit));
  f.Block(1, {});
  constexpr int kSenders = 240;
  std::vector<NumberedKey> senders;
  std::vector<ft::MsgPtr> funding;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back(uint32_t(i));
    funding.push_back(fx::testutil::SendMsg(a.addr, senders.back().addr, 10 + i));
  }
  auto fund = f.Block(2, {f.Encode(testutil::SignedTx(funding, fx::auth::types::NewStdFee(50'000'000, {}),
                                                      {{&a, f.Number(a.addr), 0}}))});
  ASSERT_EQ(fund[0].Code, 0u) << fund[0].Log;
  const uint64_t first = f.Number(senders[0].addr);
  platform::Bytes roots, replies;
  auto keep = [&](const std::vector<engine::abci::types::ResponseDeliverTx>& rs) {
    for (const auto& r : rs) {
      const std::string text = std::to_string(r.Code) + "|" + r.Log + "|" + r.Info + "|" + r.Codespace + "|" +
                               std::to_string(r.GasWanted) + "|" + std::to_string(r.GasUsed) + "|";
      platform::Append(replies, platform::ToBytes(text));
      platform::Append(replies, r.Data);
      for (const auto& e : r.Events) {
        platform::Append(replies, platform::ToBytes(e.Type));
        for (const auto& kv : e.Attributes) {
          platform::Append(replies, kv.Key);
          platform::Append(replies, kv.Value);
        }
      }
    }
    platform::Append(roots, f.app->LastCommitID().Hash);
  };
  int64_t height = 3, received = 0;
  for (uint64_t pass = 0; pass < 2; ++pass) {
    std::vector<platform::Bytes> txs;
    for (int j = 0; j < kSenders; ++j) {
      const int i = pass == 0 ? j : kSenders - 1 - j;
      // One in eight asks for more than the sender has: refused, with its own reply.
      const int64_t amount = j % 8 == 7 ? 1000 : 1 + j % 3;
      if (amount < 1000) received += amount;
      txs.push_back(f.Encode(testutil::SignedTx({fx::testutil::SendMsg(senders[i].addr, to.addr, amount)},
                                                fx::auth::types::NewStdFee(200000, {}),
                                                {{&senders[i], first + uint64_t(i), pass}})));
    }
    for (size_t k = 0; k < txs.size(); k += 40) {
      keep(f.Block(height++, std::vector<platform::Bytes>(txs.begin() + k, txs.begin() + std::min(txs.size(), k + 40))));
    }
  }
  EXPECT_EQ(f.Balance(to.addr), received);
  EXPECT_EQ(platform::encoding::HexEncode(platform::crypto::Sha256(roots)), "69f69ab7cb31f2e3c4de96fd49b92af5d1f2cd3d058c7943c94bf4c82fe52675");
  EXPECT_EQ(platform::encoding::HexEncode(f.app->LastCommitID().Hash), "a2dd1e2581776367e9190efc37198e49a612208d55f4f314b2a8bec5825e2441");
  EXPECT_EQ(platform::encoding::HexEncode(platform::crypto::Sha256(replies)), "64f06f431a026254e9c5360ee0feb8281f69990e17e821086b89a2f6a3f18428");
}

TEST(AppIndex, HeightRecordedBeforeIsNotWrittenAgain) {
  AppFixture f;
  TestKey val{1}, a{2};
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}}, &val, 500 * kUnit));
  f.Block(1, {});
  // A crash after the index transaction of height 2 but before the stores committed it: the
  // height is found recorded when it runs again.
  ASSERT_TRUE(f.bl->Exec("INSERT INTO index_height (height, createTimeStamp) VALUES (2, 0)"));
  f.Block(2, {CreateTx(f, a, 1, 0, "QmAgain")});
  EXPECT_FALSE(ReadBlock(*f.bl, 2));
  EXPECT_EQ(Count(*f.bl, "block_events"), 0);
}

// Through the engine's in-process client, as the node runs it: the height's index transaction
// is in before the block is committed (the engine commits under the mempool's lock, which must
// not wait for it) and runs with the application's lock free (checks of new transactions need
// not wait for it either); the commit then writes nothing more.
TEST(AppIndex, HeightsTransactionIsWrittenAfterEndBlockWithTheLockFree) {
  AppFixture f;
  TestKey val{1}, a{2};
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}}, &val, 500 * kUnit));
  f.Block(1, {});
  auto mtx = std::make_shared<platform::concurrency::Mutex>();
  engine::abci::client::LocalClient client(mtx, f.app);
  std::vector<bool> lockFree;  // one entry per index transaction that ran the replay's write
  f.app->SetBlock2Db([&](const ft::Context&, int64_t, IndexBatch& batch) {
    batch.Add([&](platform::sql::Database&) -> platform::Result<void> {
      const bool free = mtx->try_lock();
      if (free) mtx->unlock();
      lockFree.push_back(free);
      return {};
    });
  });
  auto tx = CreateTx(f, a, 1, 0, "QmEarly");
  engine::abci::types::RequestBeginBlock begin;
  begin.Header.ChainID = "copyright";
  begin.Header.Height = 2;
  begin.Header.Time = platform::proto::Time::Unix(1'700'000'010, 0);
  ASSERT_TRUE(client.BeginBlockSync(begin));
  engine::abci::types::RequestDeliverTx deliver;
  deliver.Tx = tx;
  auto delivered = client.DeliverTxSync(deliver);
  ASSERT_TRUE(delivered);
  ASSERT_EQ(delivered->Code, 0u) << delivered->Log;
  auto status = std::make_shared<engine::abci::types::StatusMap>();
  engine::abci::types::RecordTxStatus(*status, tx, 0);
  engine::abci::types::RequestEndBlock end;
  end.Height = 2;
  end.Status = status;
  ASSERT_TRUE(client.EndBlockSync(end));

  // Before the commit: the block's row and its height record are in, written unlocked.
  auto row = ReadBlock(*f.bl, 2);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->OfType("copyright-create")[0].Get("datahash"), "QmEarly");
  EXPECT_EQ(Count(*f.bl, "index_height"), 1);
  EXPECT_EQ(lockFree, std::vector<bool>{true});
  EXPECT_TRUE(f.app->PendingIndexHeights().empty());

  ASSERT_TRUE(client.CommitSync());
  EXPECT_EQ(f.app->LastBlockHeight(), 2);
  EXPECT_EQ(Count(*f.bl, "index_height"), 1);
  EXPECT_EQ(Count(*f.bl, "block_events"), 1);
  EXPECT_EQ(lockFree.size(), 1u);
}

// Checks of new transactions on other threads while blocks run, end and commit through the
// engine's in-process client, with each height's index transaction written outside the
// application's lock: every check answers as it would alone, every height gets its rows and
// its record once, and nothing is left pending. (Run under the thread sanitizer, this also
// shows that the unlocked index write shares nothing with the checks.)
TEST(AppIndex, ChecksGoOnWhileBlocksAndTheirIndexWritesRun) {
  AppFixture f;
  TestKey val{1}, a{2}, b{3};
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}, {&b, 100 * kUnit}}, &val,
                                 500 * kUnit));
  f.Block(1, {});
  auto mtx = std::make_shared<platform::concurrency::Mutex>();
  engine::abci::client::LocalClient client(mtx, f.app);
  constexpr int kHeights = 8, kCheckers = 3, kChecks = 40;
  // Made before any thread starts: the fixture reads account numbers without the lock.
  std::vector<platform::Bytes> blockTxs, checkTxs;
  for (int h = 0; h < kHeights; ++h) blockTxs.push_back(CreateTx(f, b, 0, uint64_t(h), "QmBlock" + std::to_string(h)));
  // The check state never moves a sequence, so sequence 0 stays valid for every check.
  for (int i = 0; i < kCheckers * kChecks; ++i) checkTxs.push_back(CreateTx(f, a, 0, 0, "QmCheck" + std::to_string(i)));

  std::vector<std::string> refused(kCheckers);
  {
    std::vector<std::jthread> checkers;
    for (int k = 0; k < kCheckers; ++k) {
      checkers.emplace_back([&, k] {
        for (int i = 0; i < kChecks; ++i) {
          engine::abci::types::RequestCheckTx req;
          req.Tx = checkTxs[size_t(k * kChecks + i)];
          auto r = client.CheckTxSync(req);
          if (!r || r->Code != 0) {
            refused[size_t(k)] = r ? r->Log : r.error().Text();
            return;
          }
        }
      });
    }
    for (int h = 0; h < kHeights; ++h) {
      const int64_t height = 2 + h;
      engine::abci::types::RequestBeginBlock begin;
      begin.Header.ChainID = "copyright";
      begin.Header.Height = height;
      begin.Header.Time = platform::proto::Time::Unix(1'700'000'000 + height * 5, 0);
      ASSERT_TRUE(client.BeginBlockSync(begin));
      engine::abci::types::RequestDeliverTx deliver;
      deliver.Tx = blockTxs[size_t(h)];
      auto delivered = client.DeliverTxSync(deliver);
      ASSERT_TRUE(delivered);
      EXPECT_EQ(delivered->Code, 0u) << delivered->Log;
      auto status = std::make_shared<engine::abci::types::StatusMap>();
      engine::abci::types::RecordTxStatus(*status, deliver.Tx, delivered->Code);
      engine::abci::types::RequestEndBlock end;
      end.Height = height;
      end.Status = status;
      ASSERT_TRUE(client.EndBlockSync(end));
      ASSERT_TRUE(client.CommitSync());
    }
  }
  for (const auto& r : refused) EXPECT_EQ(r, "");
  EXPECT_EQ(f.app->LastBlockHeight(), 1 + kHeights);
  for (int h = 0; h < kHeights; ++h) {
    auto row = ReadBlock(*f.bl, 2 + h);
    ASSERT_TRUE(row) << "height " << 2 + h;
    EXPECT_EQ(row->OfType("copyright-create")[0].Get("datahash"), "QmBlock" + std::to_string(h));
  }
  EXPECT_EQ(Count(*f.bl, "index_height"), kHeights);
  EXPECT_TRUE(f.app->PendingIndexHeights().empty());
}

// Collects log lines.
class LinesWriter final : public engine::libs::log::Writer {
 public:
  platform::Result<void> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu);
    text.append(data);
    return {};
  }
  std::mutex mu;
  std::string text;
};

TEST(AppIndex, FailedHeightKeepsNoRowsUntilItsRetrySucceeds) {
  auto lines = std::make_shared<LinesWriter>();
  AppFixture f({}, true, engine::libs::log::NewTMLogger(lines));
  TestKey val{1}, a{2};
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}}, &val, 500 * kUnit));
  int failures = 1;
  f.app->SetBlock2Db([&](const ft::Context&, int64_t height, IndexBatch& batch) {
    if (height != 2) return;
    // The replay of height 2, run in the index transaction of height 3, fails once.
    batch.Add([&](platform::sql::Database&) -> platform::Result<void> {
      if (failures-- > 0) return platform::Err(platform::Error("disk full"));
      return {};
    });
  });
  f.Block(1, {});
  f.Block(2, {CreateTx(f, a, 1, 0, "QmF2")});
  f.Block(3, {CreateTx(f, a, 1, 1, "QmF3")});
  // Height 3's transaction rolled back whole: its own block row is not there either.
  EXPECT_TRUE(ReadBlock(*f.bl, 2));
  EXPECT_FALSE(ReadBlock(*f.bl, 3));
  EXPECT_EQ(f.app->PendingIndexHeights(), (std::vector<int64_t>{3}));
  EXPECT_NE(lines->text.find("height=3"), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find("disk full"), std::string::npos) << lines->text;
  EXPECT_EQ(f.app->LastBlockHeight(), 3);
  f.Block(4, {});
  EXPECT_TRUE(ReadBlock(*f.bl, 3));
  EXPECT_TRUE(f.app->PendingIndexHeights().empty());
}

TEST(AppIndex, IndexOffKeepsNothing) {
  AppFixture f({}, /*index=*/false);
  TestKey val{1}, a{2};
  f.InitChain(testutil::AppState(f.app->Codec(), {{&val, 1000 * kUnit}, {&a, 100 * kUnit}}, &val, 500 * kUnit));
  f.Block(1, {});
  auto r = f.Block(2, {CreateTx(f, a, 1, 0, "QmOff")});
  EXPECT_EQ(r[0].Code, 0u) << r[0].Log;
  EXPECT_TRUE(f.app->PendingIndexHeights().empty());
}

// --- staking hooks

TEST_F(AppTest, FinishedUnbondingWritesItsTradeRowInTheHeightsTransaction) {
  f_.Block(1, {});
  ft::ValAddress valAddr(platform::Bytes(val_.addr.Bytes().begin(), val_.addr.Bytes().end()));
  auto undelegate = std::make_shared<fx::staking::types::MsgUndelegate>(
      fx::staking::types::NewMsgUndelegate(val_.addr, valAddr, ft::NewInt64Coin("kqz", kUnit)));
  auto tx = f_.Encode(testutil::SignedTx({undelegate}, fx::auth::types::NewStdFee(200000, {}),
                                         {{&val_, f_.Number(val_.addr), 1}}));  // the genesis transaction used 0
  auto res = f_.Block(2, {tx}, 1'700'000'000);
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  EXPECT_EQ(Count(*f_.bl, "trade_infor"), 0);
  // Forty days later the entry has matured: the staking end block completes it.
  const int64_t later = 1'700'000'000 + 40 * 86400;
  f_.Block(3, {}, later);
  auto rows = f_.bl->Query("SELECT blocknum, facc, tacc, token, amount, tradeType, status, toBalance FROM trade_infor");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : rows->rows[0]) got.push_back(platform::sql::ValueText(v));
  EXPECT_EQ(got, (std::vector<std::string>{"3", valAddr.String(), val_.addr.String(), "kqz", "1.000000", "unbonded",
                                           "1", "501.000000"}));
  // Recorded with its height: a block without transactions still commits its index rows.
  auto done = f_.bl->Query("SELECT height FROM index_height WHERE height = 3");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->rows.size(), 1u);
}

TEST(CopyrightHooksTest, RowsGoIntoTheHeightsBatch) {
  AppFixture f;
  IndexBatch batch;
  CopyrightHooks hooks([&](const ft::Context& ctx) { return ctx.IsCheckTx() ? nullptr : &batch; });
  engine::abci::types::Header h;
  h.Height = 9;
  h.Time = platform::proto::Time::Unix(1'700'000'000, 0);
  auto ctx = ft::NewContext(f.app->CommitMultiStore(), h, false, engine::libs::log::NewNopLogger());
  ft::ValAddress val(platform::Bytes(20, 7));
  ft::AccAddress del(platform::Bytes(20, 8));
  for (int i = 0; i < 3; ++i) hooks.BeforeDelegationSlashed(ctx, del, val, ft::Int::NewInt(1));
  hooks.AfterDelegationUnbondingDone(ctx, val, del, ft::NewInt64Coin("kqz", 2'500'000),
                                     ft::Dec::NewDecFromIntWithPrec(ft::Int::NewInt(12'345'678), 0));
  // Nothing for a mempool check or simulation.
  hooks.BeforeDelegationSlashed(ctx.WithIsCheckTx(true), del, val, ft::Int::NewInt(1));
  ASSERT_EQ(batch.size(), 4u);
  ASSERT_TRUE(f.bl->Transaction([&]() -> platform::Result<void> {
    for (const auto& w : batch.writes())
      if (auto r = w(*f.bl); !r) return r;
    return {};
  }));
  auto slash = f.bl->Query("SELECT validatorAddress, account, amount, blocknum, createTimeStamp FROM delegation_slash");
  ASSERT_TRUE(slash);
  ASSERT_EQ(slash->rows.size(), 3u);
  EXPECT_EQ(platform::sql::ValueText(slash->rows[0][0]), val.String());
  EXPECT_EQ(platform::sql::ValueText(slash->rows[0][1]), del.String());
  EXPECT_EQ(platform::sql::ValueText(slash->rows[0][2]), "0.000001");
  EXPECT_EQ(platform::sql::ValueText(slash->rows[0][3]), "9");
  EXPECT_EQ(platform::sql::ValueText(slash->rows[0][4]), "1700000000");
  auto trade = f.bl->Query(
      "SELECT blocknum, txhash, facc, tacc, token, amount, time, remark, tradeType, status, errmsg, fee, toBalance, "
      "fromBalance FROM trade_infor");
  ASSERT_TRUE(trade);
  ASSERT_EQ(trade->rows.size(), 1u);
  std::vector<std::string> got;
  for (const auto& v : trade->rows[0]) got.push_back(platform::sql::ValueText(v));
  EXPECT_EQ(got, (std::vector<std::string>{"9", formatTxHash({}), val.String(), del.String(), "kqz", "2.500000",
                                           "2023-11-15 06:13:20", "unbonded", "unbonded", "1", "", "0", "12.345678",
                                           "0"}));
}

}  // namespace
}  // namespace chain::node
