// The copyright handlers inside the whole chain application: signed transactions delivered in
// blocks on a real LevelDB folder, their events read back from the real SQLite index row of the
// block, and the store and balances read afterwards.
#include <gtest/gtest.h>

#include "chain/node/handler.h"
#include "chain/testutil/app_fixture.h"
#include "chain/testutil/block_events.h"
#include "chain/testutil/cert_sign.h"
#include "chain/util/sign.h"
#include "chain/util/times.h"
#include "framework/types/errors/errors.h"
#include "framework/x/bank/internal/types/types.h"
#include "framework/x/supply/internal/types/types.h"
#include "platform/crypto/hash.h"
#include "platform/encoding/hex.h"

namespace chain::node {
namespace {

namespace ft = framework::types;
namespace fx = framework::x;
using testutil::AppFixture;
using testutil::Kqz;
using testutil::ReadBlock;
using testutil::TestKey;

constexpr int64_t kUnit = 1'000'000;

class HandlerTest : public ::testing::Test {
 protected:
  explicit HandlerTest(util::AuthorizeMapObj certs = {}) : f_(std::move(certs)) {
    f_.InitChain(testutil::AppState(f_.app->Codec(),
                                    {{&val_, 1000 * kUnit}, {&a_, 100 * kUnit}, {&b_, 100 * kUnit}, {&poor_, 1}},
                                    &val_, 500 * kUnit));
    f_.Block(1, {});
  }

  // A transaction of `key`'s messages with its next sequence.
  platform::Bytes Tx(const TestKey& key, std::vector<ft::MsgPtr> msgs) {
    const uint64_t number = f_.Number(key.addr);
    auto tx = testutil::SignedTx(std::move(msgs), fx::auth::types::NewStdFee(200000, {}), {{&key, number, seq_[&key]++}});
    return f_.Encode(tx);
  }

  std::shared_ptr<t::MsgCreateCopyright> Create(const TestKey& key, const std::string& hash, int64_t publish = kUnit) {
    auto m = std::make_shared<t::MsgCreateCopyright>();
    m->DataHash = hash;
    m->Price = Kqz(2 * kUnit);
    m->Creator = key.addr;
    m->ResourceType = "video";
    m->PreHash = "pre";
    m->Name = "title";
    m->Files_ = t::Files{true, 10, "dir", {t::Files{false, 10, "a.mp4", {}}}};
    m->Size = 10;
    m->CreateTime = 7;
    m->Password = "pw";
    m->ChargeRate = "0.5";
    m->Ip = "1.2.3.4";
    m->Fee = "0";
    m->FinishTime = 111;
    m->PublishTime = 222;
    m->Author = "me";
    m->OriginDataHash = "origin-" + hash;
    m->Ext = "mp4";
    m->UploadPrice = Kqz(publish);
    m->TimeStemp = 1;  // a sender's clock says 1970; the chain counts the block's day
    return m;
  }

  std::string Hash(const platform::Bytes& tx) { return formatTxHash(tx); }
  ft::Context Ctx() { return f_.QueryCtx(); }
  const keeper::Keeper& K() { return *f_.app->CopyrightKeeper(); }

  AppFixture f_;
  TestKey val_{1}, a_{2}, b_{3}, poor_{4};
  std::map<const TestKey*, uint64_t> seq_;
};

TEST(TxIdentity, HashAndEscrowAccounts) {
  testutil::AppFixture f;  // registers the address configuration
  const platform::Bytes tx = platform::ToBytes("abc");
  EXPECT_EQ(formatTxHash(tx), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  auto lower = GetTxHashAccount("qmabc");
  auto upper = GetTxHashAccount("QmAbc");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(lower->size(), 43u);
  EXPECT_EQ(lower->rfind("zuln1", 0), 0u);
  EXPECT_EQ(*GetTxHashAccount("qmabc"), *lower);
  EXPECT_NE(*lower, *upper);
  // The first 20 bytes of SHA-256 of the text itself.
  auto back = ft::AccAddressFromBech32(*lower);
  ASSERT_TRUE(back);
  auto digest = platform::crypto::Sha256(platform::ToBytes("qmabc"));
  EXPECT_EQ(platform::Bytes(back->Bytes().begin(), back->Bytes().end()), platform::Bytes(digest.begin(), digest.begin() + 20));
}

TEST_F(HandlerTest, CreateStoresRecordEscrowsPublishPriceAndEmitsItsAttributes) {
  auto tx = Tx(a_, {Create(a_, "QmHash1", 3 * kUnit)});
  auto res = f_.Block(2, {tx}, 1'700'000'000);  // 2023-11-14 22:13:20 UTC = 2023-11-15 06:13:20 CST
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;

  auto rec = K().GetCopyright(Ctx(), "QmHash1");
  EXPECT_EQ(rec.Status, 1);
  EXPECT_TRUE(rec.Creator.Equals(a_.addr));
  EXPECT_EQ(rec.Password, "");
  EXPECT_EQ(K().GetCopyrightIp(Ctx(), "QmHash1").Ip, "1.2.3.4");
  ASSERT_TRUE(K().GetCopyrightOriginDataHash(Ctx(), "origin-QmHash1"));
  // The day of the block time in UTC+8, not of the sender's stamp.
  EXPECT_EQ(K().GetPublishCount(Ctx(), "2023-11-15").Count, 1);
  EXPECT_EQ(K().GetPublishCount(Ctx(), util::DayString(1)).Count, 0);

  auto escrow = *ft::AccAddressFromBech32(*GetTxHashAccount("QmHash1"));
  EXPECT_EQ(f_.Balance(escrow), 3 * kUnit);
  EXPECT_EQ(f_.Balance(a_.addr), 97 * kUnit);

  auto block = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(block);
  auto ev = block->OfType("copyright-create");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Keys(), (std::vector<std::string>{"txhash", "datahash", "prehash", "resourceType", "price", "creator",
                                                    "title", "files", "size", "creteTime", "password", "token", "rate",
                                                    "fee", "author", "finish_time", "publish_time", "origin_datahash",
                                                    "ext", "publish_price", "to"}));
  EXPECT_EQ(ev[0].Get("txhash"), Hash(tx));
  EXPECT_EQ(ev[0].Get("price"), "2.000000");
  EXPECT_EQ(ev[0].Get("publish_price"), "3.000000");
  EXPECT_EQ(ev[0].Get("token"), "kqz");
  EXPECT_EQ(ev[0].Get("creteTime"), "7");
  EXPECT_EQ(ev[0].Get("password"), "pw");
  EXPECT_EQ(ev[0].Get("to"), escrow.String());
  EXPECT_EQ(ev[0].Get("files"),
            R"({"is_dir":true,"size":10,"name":"dir","content":[{"is_dir":false,"size":10,"name":"a.mp4","content":null}]})");
  EXPECT_EQ(block->status, "{\"" + Hash(tx) + "\":1}");
}

TEST_F(HandlerTest, CreateRefusals) {
  auto first = Tx(a_, {Create(a_, "QmDup")});
  auto second = Tx(b_, {Create(b_, "QmDup")});
  auto broke = Tx(poor_, {Create(poor_, "QmPoor")});
  // The origin hash equal to the data hash lands on its own record kind.
  auto self = Create(b_, "QmSelf");
  self->OriginDataHash = "QmSelf";
  auto selfTx = Tx(b_, {self});
  auto res = f_.Block(2, {first, second, broke, selfTx});
  EXPECT_EQ(res[0].Code, 0u) << res[0].Log;
  EXPECT_EQ(res[1].Code, 3u);
  EXPECT_EQ(res[1].Codespace, "copyright");
  EXPECT_NE(res[1].Log.find("datahash has exist: QmDup"), std::string::npos) << res[1].Log;
  EXPECT_EQ(res[2].Code, 5u) << res[2].Log;  // insufficient funds
  EXPECT_EQ(res[3].Code, 0u) << res[3].Log;

  // Charged once; the poor creator left nothing behind.
  EXPECT_EQ(f_.Balance(a_.addr), 99 * kUnit);
  EXPECT_EQ(f_.Balance(b_.addr), 99 * kUnit);
  EXPECT_TRUE(K().GetCopyright(Ctx(), "QmDup").Creator.Equals(a_.addr));
  EXPECT_FALSE(K().IsDataHashPresent(Ctx(), "QmPoor"));
  EXPECT_FALSE(K().GetCopyrightOriginDataHash(Ctx(), "origin-QmPoor"));
  EXPECT_EQ(K().GetCopyright(Ctx(), "QmSelf").Status, 1);
  ASSERT_TRUE(K().GetCopyrightOriginDataHash(Ctx(), "QmSelf"));

  auto day = util::DayString(1'700'000'010);
  EXPECT_EQ(K().GetPublishCount(Ctx(), day).Count, 2);

  auto block = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(block);
  auto ev = block->OfType("copyright-create");
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[1].Keys(), (std::vector<std::string>{"txhash", "error"}));
  EXPECT_EQ(ev[1].Get("error"), "datahash has exist: QmDup");
  EXPECT_EQ(ev[2].Get("txhash"), Hash(broke));
  EXPECT_EQ(ev[2].Get("error"), "SendCoins error");
  EXPECT_NE(block->status.find("\"" + Hash(broke) + "\":0"), std::string::npos);
}

TEST_F(HandlerTest, EditKeepsFinishAndPublishTimeInTheirPlaces) {
  f_.Block(2, {Tx(a_, {Create(a_, "QmEdit")})});
  auto edit = [&](const TestKey& key) {
    auto m = std::make_shared<t::MsgEditorCopyright>();
    m->DataHash = "QmEdit";
    m->Price = Kqz(5 * kUnit);
    m->Creator = key.addr;
    m->Name = "new";
    m->ChargeRate = "0.7";
    m->Ip = "5.6.7.8";
    m->Fee = "1";
    m->FinishTime = 1000;
    m->PublishTime = 2000;
    m->Author = "you";
    return m;
  };
  auto stranger = Tx(b_, {edit(b_)});
  auto owner = Tx(a_, {edit(a_)});
  auto res = f_.Block(3, {stranger, owner});
  EXPECT_EQ(res[0].Code, 7u);
  EXPECT_NE(res[0].Log.find("datahash creator error: QmEdit"), std::string::npos);
  ASSERT_EQ(res[1].Code, 0u) << res[1].Log;

  auto rec = K().GetCopyright(Ctx(), "QmEdit");
  EXPECT_EQ(rec.FinishTime, 1000);
  EXPECT_EQ(rec.PublishTime, 2000);
  EXPECT_EQ(rec.Title, "new");
  EXPECT_EQ(rec.Status, 1);
  EXPECT_TRUE(rec.Creator.Equals(a_.addr));
  EXPECT_EQ(rec.PublishPrice.String(), Kqz(kUnit).String());
  auto ev = ReadBlock(*f_.bl, 3)->OfType("copyright-editor");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].Keys(), (std::vector<std::string>{"txhash", "datahash", "price", "title", "creator", "token", "rate",
                                                    "fee", "author", "finish_time", "publish_time"}));
  EXPECT_EQ(ev[1].Get("finish_time"), "1000");
  EXPECT_EQ(ev[1].Get("publish_time"), "2000");

  auto missing = edit(a_);
  missing->DataHash = "QmNone";
  auto r = f_.Block(4, {Tx(a_, {missing})});
  EXPECT_EQ(r[0].Code, 2u);
}

TEST_F(HandlerTest, DeleteRefundsTheStoredPublishPrice) {
  f_.Block(2, {Tx(a_, {Create(a_, "QmDel", 3 * kUnit)}), Tx(b_, {Create(b_, "QmShort", 2 * kUnit)})});
  auto del = [&](const TestKey& key, const std::string& hash) {
    auto m = std::make_shared<t::MsgCopyrightDelete>();
    m->DataHash = hash;
    m->Price = Kqz(9 * kUnit);  // only shown in the event
    m->Creator = key.addr;
    return m;
  };
  // Drain the second escrow so its refund cannot be paid: move its coins away in the store.
  auto shortEscrow = *ft::AccAddressFromBech32(*GetTxHashAccount("QmShort"));

  auto stranger = Tx(b_, {del(b_, "QmDel")});
  auto owner = Tx(a_, {del(a_, "QmDel")});
  auto again = Tx(a_, {del(a_, "QmDel")});
  auto res = f_.Block(3, {stranger, owner, again});
  EXPECT_EQ(res[0].Code, 10u);
  EXPECT_NE(res[0].Log.find("current accout has no right to delete: QmDel"), std::string::npos);
  ASSERT_EQ(res[1].Code, 0u) << res[1].Log;
  EXPECT_EQ(res[2].Code, 2u);  // the record is gone, not "deleted"
  EXPECT_FALSE(K().IsDataHashPresent(Ctx(), "QmDel"));
  EXPECT_EQ(f_.Balance(a_.addr), 100 * kUnit);
  EXPECT_EQ(f_.Balance(*ft::AccAddressFromBech32(*GetTxHashAccount("QmDel"))), 0);

  auto ev = ReadBlock(*f_.bl, 3)->OfType("copyright-delete");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].Keys(),
            (std::vector<std::string>{"txhash", "datahash", "price", "creator", "token", "from", "publish_price"}));
  EXPECT_EQ(ev[1].Get("price"), "9.000000");
  EXPECT_EQ(ev[1].Get("publish_price"), "3.000000");
  EXPECT_EQ(ev[1].Get("from"), GetTxHashAccount("QmDel").value());

  // An escrow holding less than the publish price: the refund fails and the copyright stays.
  ASSERT_EQ(f_.Balance(shortEscrow), 2 * kUnit);
  {
    // Take one unit out of the escrow through a context on a block of our own.
    engine::abci::types::RequestBeginBlock begin;
    begin.Header.ChainID = "copyright";
    begin.Header.Height = 4;
    begin.Header.Time = platform::proto::Time::Unix(1'700'000'100, 0);
    (void)f_.app->BeginBlock(begin);
    engine::abci::types::Header h = begin.Header;
    auto ctx = f_.app->NewContext(false, h);
    ASSERT_TRUE(f_.app->BankKeeper()->SendCoins(ctx, shortEscrow, val_.addr, Kqz(kUnit)));
    auto tx = Tx(b_, {del(b_, "QmShort")});
    engine::abci::types::RequestDeliverTx req;
    req.Tx = tx;
    auto r = f_.app->DeliverTx(req);
    EXPECT_EQ(r.Code, 5u) << r.Log;
    auto status = std::make_shared<engine::abci::types::StatusMap>();
    engine::abci::types::RecordTxStatus(*status, tx, r.Code);
    engine::abci::types::RequestEndBlock end;
    end.Height = 4;
    end.Status = status;
    (void)f_.app->EndBlock(end);
    (void)f_.app->Commit();
  }
  EXPECT_TRUE(K().IsDataHashPresent(Ctx(), "QmShort"));
  auto failed = ReadBlock(*f_.bl, 4)->OfType("copyright-delete");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("error"), "delete publish SendCoins error");
}

TEST_F(HandlerTest, TransferChecksReceiverAndRecordsDeclaredFee) {
  auto transfer = [&](const ft::AccAddress& to, int64_t amount) {
    auto m = std::make_shared<t::MsgCopyrightTransfer>();
    m->FromAddress = a_.addr;
    m->ToAddress = to;
    m->Amount = Kqz(amount);
    m->Memo = "hi";
    m->Fee = ft::StandardCoin{"kqz", "0.002"};
    return m;
  };
  const auto feeCollector = fx::supply::types::NewModuleAddress("fee_collector");
  auto ok = Tx(a_, {transfer(b_.addr, 5 * kUnit)});
  auto blocked = Tx(a_, {transfer(feeCollector, 1)});
  auto tooMuch = Tx(a_, {transfer(b_.addr, 1000 * kUnit)});
  auto res = f_.Block(2, {ok, blocked, tooMuch});
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  EXPECT_EQ(res[1].Code, 4u);
  EXPECT_EQ(res[1].Codespace, "sdk");
  EXPECT_EQ(res[2].Code, 5u);
  EXPECT_EQ(f_.Balance(b_.addr), 105 * kUnit);

  auto ev = ReadBlock(*f_.bl, 2)->OfType("coin-transfer");
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Keys(), (std::vector<std::string>{"txhash", "from", "to", "token", "amount", "memo", "fee"}));
  EXPECT_EQ(ev[0].Get("amount"), "5.000000");
  EXPECT_EQ(ev[0].Get("fee"), "0.002");
  EXPECT_EQ(ev[1].Get("error"), feeCollector.String() + " is not allowed to receive transactions");
  EXPECT_NE(ev[2].Get("error").find("insufficient account funds"), std::string::npos);
}

TEST_F(HandlerTest, BindingAgainRecordsThePayBeforeTheBinding) {
  auto bind = [&](const std::string& id) {
    auto m = std::make_shared<t::MsgAccountBind>();
    m->Id = id;
    m->Intro = "intro " + id;
    m->Creator = a_.addr;
    return m;
  };
  f_.Block(2, {Tx(a_, {bind("one")})});
  f_.Block(3, {Tx(a_, {bind("two")})});
  auto first = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->OfType("bind-pay").empty());
  ASSERT_EQ(first->OfType("bind-account").size(), 1u);
  EXPECT_EQ(first->OfType("bind-account")[0].Keys(), (std::vector<std::string>{"txhash", "id", "intro", "creator"}));

  auto second = ReadBlock(*f_.bl, 3);
  std::vector<std::string> order;
  for (const auto& e : second->events)
    if (e.type == "bind-pay" || e.type == "bind-account") order.push_back(e.type);
  EXPECT_EQ(order, (std::vector<std::string>{"bind-pay", "bind-account"}));
  EXPECT_EQ(second->OfType("bind-pay")[0].Keys(), (std::vector<std::string>{"txhash", "from", "token", "amount"}));
  EXPECT_EQ(second->OfType("bind-pay")[0].Get("amount"), "10");
  EXPECT_EQ(K().GetAccountBind(Ctx(), a_.addr.String() + "_accountBind").Id, "two");
  // No coins moved.
  EXPECT_EQ(f_.Balance(a_.addr), 100 * kUnit);
}

TEST_F(HandlerTest, UnknownMessagesFailWithoutEvents) {
  auto bonus = std::make_shared<t::MsgCopyrightBonus>();
  bonus->DataHash = "QmB";
  bonus->Price = ft::NewInt64Coin("kqz", 1);
  bonus->Downer = a_.addr;
  auto tx = Tx(a_, {bonus});
  auto res = f_.Block(2, {tx});
  EXPECT_EQ(res[0].Code, 6u);
  EXPECT_EQ(res[0].Codespace, "sdk");
  EXPECT_NE(res[0].Log.find("Unrecognized copyright Msg type: copyright_bonus"), std::string::npos) << res[0].Log;
  auto block = ReadBlock(*f_.bl, 2);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->eventsText, "[]");
  EXPECT_EQ(block->status, "{\"" + Hash(tx) + "\":0}");
}

// The three registered message types that the router has no case for: each fails with sdk
// code 6 naming its own type text (the vote result's is the complaint response's) and adds
// nothing to the event list.
TEST_F(HandlerTest, RegisteredTypesWithoutACaseFailByTheirTypeText) {
  auto bonus = std::make_shared<t::MsgCopyrightBonus>();
  auto resultIp = std::make_shared<t::MsgCopyrightComplainResultIp>();
  auto voteResult = std::make_shared<t::MsgCopyrightComplainVoteResult>();
  const std::vector<std::pair<ft::MsgPtr, std::string>> cases{
      {bonus, "copyright_bonus"},
      {resultIp, "copyright_complain_resultIp"},
      {voteResult, "copyright_complain_response"},
  };
  auto handler = NewHandler(K());
  for (const auto& [msg, type] : cases) {
    auto ctx = Ctx().WithEventManager(std::make_shared<ft::EventManager>());
    auto r = handler(ctx, msg);
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(framework::types::errors::abciCode(&r.error()), 6u) << type;
    EXPECT_EQ(framework::types::errors::abciCodespace(&r.error()), "sdk") << type;
    EXPECT_NE(r.error().Text().find("Unrecognized copyright Msg type: " + type), std::string::npos) << r.error().Text();
    EXPECT_TRUE(ctx.EventManager()->events().empty()) << type;
  }
}

TEST_F(HandlerTest, FailedSecondMessageUndoesTheFirstButKeepsBothEvents) {
  auto tx = Tx(a_, {Create(a_, "QmTwo"), Create(a_, "QmTwo")});
  auto res = f_.Block(2, {tx});
  EXPECT_EQ(res[0].Code, 3u);
  EXPECT_NE(res[0].Log.find("message index: 1"), std::string::npos) << res[0].Log;
  EXPECT_FALSE(K().IsDataHashPresent(Ctx(), "QmTwo"));
  EXPECT_EQ(f_.Balance(a_.addr), 100 * kUnit);
  auto ev = ReadBlock(*f_.bl, 2)->OfType("copyright-create");
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Get("txhash"), Hash(tx));
  EXPECT_EQ(ev[1].Get("txhash"), Hash(tx));
  EXPECT_EQ(ev[0].Get("error"), "");
  EXPECT_EQ(ev[1].Get("error"), "datahash has exist: QmTwo");
}

TEST_F(HandlerTest, SecondResultListsTheBlockEventsSoFar) {
  auto res = f_.Block(2, {Tx(a_, {Create(a_, "QmR1")}), Tx(b_, {Create(b_, "QmR2")})});
  ASSERT_EQ(res[1].Code, 0u);
  int creates = 0;
  for (const auto& e : res[1].Events) creates += e.Type == "copyright-create";
  EXPECT_EQ(creates, 2);
}

// --- certificate-node activation

using testutil::CertSign;
using testutil::kCertSigner;

util::AuthorizeMapObj Certs() {
  util::AuthorizeMapObj m;
  m.AuthorizeMap[std::string("zuln") + kCertSigner] = "";
  return m;
}

class ActivationTest : public HandlerTest {
 protected:
  ActivationTest() : HandlerTest(Certs()) {}
  std::shared_ptr<t::MsgAuthorizeAccount> Activate(const TestKey& key, const std::string& message,
                                                   const std::string& sign, const std::string& fee = "10") {
    auto m = std::make_shared<t::MsgAuthorizeAccount>();
    m->ConsAddr = "zulnvalcons1" + message;
    m->Account = key.addr;
    m->Message = message;
    m->Sign = sign;
    m->Fee = ft::StandardCoin{"kqz", fee};
    return m;
  }
};

TEST_F(ActivationTest, ActivatesOnceAndRefusesReplays) {
  const std::string sig = CertSign("node-cert-1");
  auto ok = Tx(a_, {Activate(a_, "node-cert-1", sig)});
  // Another account replays the pair it saw, in another letter case.
  auto replay = Tx(b_, {Activate(b_, "NODE-CERT-1", sig)});
  auto forged = Tx(b_, {Activate(b_, "node-cert-2", std::string(130, '0'))});
  auto notHex = Tx(b_, {Activate(b_, "node-cert-3", "zz")});
  auto res = f_.Block(2, {ok, replay, forged, notHex});
  ASSERT_EQ(res[0].Code, 0u) << res[0].Log;
  EXPECT_EQ(res[1].Code, 21u);
  EXPECT_NE(res[1].Log.find("verification fail: signature already used"), std::string::npos) << res[1].Log;
  EXPECT_EQ(res[2].Code, 21u);
  EXPECT_EQ(res[3].Code, 21u);
  EXPECT_TRUE(K().JudgeAuthorize(Ctx(), a_.addr.String()));
  EXPECT_FALSE(K().JudgeAuthorize(Ctx(), b_.addr.String()));

  auto block = ReadBlock(*f_.bl, 2);
  auto ev = block->OfType("copyright-authorzie-active");
  ASSERT_EQ(ev.size(), 1u);  // failures add no event
  EXPECT_EQ(ev[0].Keys(), (std::vector<std::string>{"txhash", "price", "creator", "token"}));
  EXPECT_EQ(ev[0].Get("creator"), a_.addr.String());

  // A new message signed by the same certificate activates again; without a fee, no event.
  auto again = Tx(b_, {Activate(b_, "node-cert-4", CertSign("node-cert-4"), "")});
  auto r = f_.Block(3, {again});
  ASSERT_EQ(r[0].Code, 0u) << r[0].Log;
  EXPECT_TRUE(ReadBlock(*f_.bl, 3)->OfType("copyright-authorzie-active").empty());
}

TEST_F(HandlerTest, UnlistedCertificateIsRefused) {
  auto m = std::make_shared<t::MsgAuthorizeAccount>();
  m->ConsAddr = "zulnvalcons1x";
  m->Account = a_.addr;
  m->Message = "m";
  m->Sign = CertSign("m");
  auto res = f_.Block(2, {Tx(a_, {m})});
  EXPECT_EQ(res[0].Code, 22u);
  EXPECT_NE(res[0].Log.find("pubkey not exist: "), std::string::npos);
}

}  // namespace
}  // namespace chain::node
