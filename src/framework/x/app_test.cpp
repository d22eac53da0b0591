// The auth, bank, supply and params modules inside a real base application: genesis, signed
// secp256k1 transfers through CheckTx and DeliverTx, fees, sequences, events and queries.
#include <gtest/gtest.h>

#include "framework/x/testutil/test_app.h"

namespace framework::x {
namespace {

using testutil::Kqz;
using testutil::SendMsg;
using testutil::SignedTx;
using testutil::TestApp;
using testutil::TestKey;
namespace at = auth::types;
namespace ft = framework::types;

std::string Text(const platform::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string EventsText(const std::vector<engine::abci::types::Event>& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.Type + "{";
    for (const auto& a : e.Attributes) out += Text(a.Key) + "=" + Text(a.Value) + ";";
    out += "}";
  }
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    app_.InitChain(TestApp::Genesis({{a_.addr, 21'000'000'000'000}, {b_.addr, 10}}));
  }
  std::string Balance(const ft::AccAddress& addr) {
    auto res = app_.Query("custom/bank/balances", R"({"Address":")" + addr.String() + R"("})");
    EXPECT_TRUE(res.IsOK()) << res.Log;
    ft::Coins coins;
    EXPECT_TRUE(testutil::AppCodec().UnmarshalJSON(Text(res.Value), coins));
    return coins.String();
  }
  std::pair<uint64_t, uint64_t> NumberAndSequence(const ft::AccAddress& addr) {
    auto res = app_.Query("custom/acc/account", R"({"Address":")" + addr.String() + R"("})");
    EXPECT_TRUE(res.IsOK()) << res.Log;
    std::shared_ptr<const at::Account> acc;
    EXPECT_TRUE(at::ModuleCdc().UnmarshalJSON(Text(res.Value), acc));
    return {acc->GetAccountNumber(), acc->GetSequence()};
  }

  TestApp app_;
  TestKey a_{1}, b_{2}, c_{3};
  const ft::AccAddress feeCollector_ = supply::types::NewModuleAddress("fee_collector");
};

TEST_F(AppTest, GenesisStoresAccountsAndTotal) {
  EXPECT_EQ(NumberAndSequence(a_.addr), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(NumberAndSequence(b_.addr).first, 1u);
  EXPECT_EQ(Balance(a_.addr), "21000000000000kqz");
  auto total = app_.Query("custom/supply/total_supply", R"({"Page":"1","Limit":"0"})");
  ASSERT_TRUE(total.IsOK()) << total.Log;
  EXPECT_EQ(Text(total.Value), R"([{"denom":"kqz","amount":"21000000.000010"}])");
}

TEST_F(AppTest, SignedTransferThroughCheckAndDeliver) {
  // 1.5 standard units with a fee of 5000 base units.
  at::StdTx tx = SignedTx({SendMsg(a_.addr, c_.addr, 1'500'000)}, at::NewStdFee(200000, Kqz(5000)), {{&a_, 0, 0}});
  auto check = app_.Check(tx);
  ASSERT_EQ(check.Code, 0u) << check.Log;
  EXPECT_EQ(check.GasWanted, 200000);
  // The mempool's state keeps the sequence: the same transaction checks again.
  EXPECT_EQ(app_.Check(tx).Code, 0u);

  app_.BeginBlock(2);
  auto res = app_.Deliver(tx);
  ASSERT_EQ(res.Code, 0u) << res.Log;
  EXPECT_EQ(res.GasWanted, 200000);
  EXPECT_GT(res.GasUsed, 1000);
  EXPECT_EQ(EventsText(res.Events),
            "message{action=send;}transfer{recipient=" + c_.addr.String() + ";amount=1500000kqz;}message{sender=" +
                a_.addr.String() + ";}message{module=bank;}");
  // Replaying the same bytes fails verification: the sequence moved.
  auto replay = app_.Deliver(tx);
  EXPECT_EQ(replay.Code, 4u);
  EXPECT_EQ(replay.Codespace, "sdk");
  app_.EndBlockAndCommit(2);

  EXPECT_EQ(Balance(a_.addr), "20999998495000kqz");
  EXPECT_EQ(Balance(c_.addr), "1500000kqz");
  EXPECT_EQ(Balance(feeCollector_), "5000kqz");
  EXPECT_EQ(NumberAndSequence(a_.addr), std::make_pair(uint64_t{0}, uint64_t{1}));
  // The recipient's account and the fee collector took the next numbers.
  EXPECT_EQ(NumberAndSequence(feeCollector_).first, 2u);
  EXPECT_EQ(NumberAndSequence(c_.addr).first, 3u);
  auto supplyOf = app_.Query("custom/supply/supply_of", R"({"Denom":"kqz"})");
  EXPECT_EQ(Text(supplyOf.Value), "\"21000000000010\"");

  // After the commit the old transaction no longer checks, the next sequence does.
  EXPECT_EQ(app_.Check(tx).Code, 4u);
  at::StdTx next = SignedTx({SendMsg(a_.addr, c_.addr, 1)}, at::NewStdFee(200000, {}), {{&a_, 0, 1}});
  EXPECT_EQ(app_.Check(next).Code, 0u);
}

TEST_F(AppTest, FailedMessageKeepsFeeAndSequence) {
  // b holds 10: the fee of 4 is paid, the send of 100 then fails.
  at::StdTx tx = SignedTx({SendMsg(b_.addr, c_.addr, 100)}, at::NewStdFee(200000, Kqz(4)), {{&b_, 1, 0}});
  app_.BeginBlock(2);
  auto res = app_.Deliver(tx);
  EXPECT_EQ(res.Code, 5u);
  EXPECT_NE(res.Log.find("insufficient account funds; 6kqz < 100kqz"), std::string::npos) << res.Log;
  EXPECT_TRUE(res.Events.empty());
  app_.EndBlockAndCommit(2);
  EXPECT_EQ(Balance(b_.addr), "6kqz");
  EXPECT_EQ(Balance(feeCollector_), "4kqz");
  EXPECT_EQ(NumberAndSequence(b_.addr).second, 1u);
  EXPECT_EQ(Balance(c_.addr), "");
}

TEST_F(AppTest, RefusedTransactionsChangeNothing) {
  const auto pool = supply::types::NewModuleAddress("bonded_tokens_pool");
  const struct {
    const char* name;
    at::StdTx tx;
    uint32_t code;
    std::string codespace;
  } cases[] = {
      {"blacklisted recipient", SignedTx({SendMsg(a_.addr, pool, 1)}, at::NewStdFee(200000, Kqz(3)), {{&a_, 0, 0}}), 4, "sdk"},
      {"wrong chain", SignedTx({SendMsg(a_.addr, c_.addr, 1)}, at::NewStdFee(200000, Kqz(3)), {{&a_, 0, 0}}, "", "other"), 4, "sdk"},
      {"memo too long", SignedTx({SendMsg(a_.addr, c_.addr, 1)}, at::NewStdFee(200000, Kqz(3)), {{&a_, 0, 0}}, std::string(257, 'x')), 12, "sdk"},
      {"out of gas", SignedTx({SendMsg(a_.addr, c_.addr, 1)}, at::NewStdFee(100, Kqz(3)), {{&a_, 0, 0}}), 11, "sdk"},
  };
  app_.BeginBlock(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = app_.Deliver(c.tx);
    EXPECT_EQ(res.Code, c.code) << res.Log;
    EXPECT_EQ(res.Codespace, c.codespace);
  }
  app_.EndBlockAndCommit(2);
  // The blacklisted send paid its fee (the ante chain passed); the others left no trace.
  EXPECT_EQ(Balance(feeCollector_), "3kqz");
  EXPECT_EQ(NumberAndSequence(a_.addr).second, 1u);
  EXPECT_EQ(Balance(pool), "");
}

TEST(AppSendDisabledTest, BankRefusesEverySend) {
  TestApp app;
  TestKey a{1}, b{2};
  app.InitChain(TestApp::Genesis({{a.addr, 100}}, false));
  app.BeginBlock(2);
  auto res = app.Deliver(SignedTx({SendMsg(a.addr, b.addr, 1)}, at::NewStdFee(200000, {}), {{&a, 0, 0}}));
  EXPECT_EQ(res.Code, 4u);
  EXPECT_EQ(res.Codespace, "bank");
  EXPECT_NE(res.Log.find("send transactions are disabled"), std::string::npos);
}

TEST_F(AppTest, SimulationAnswersGasWithoutChangingState) {
  at::StdTx unsigned_ = at::NewStdTx({SendMsg(a_.addr, c_.addr, 1)}, at::NewStdFee(0, {}), {at::StdSignature{}}, "");
  auto res = app_.Query("/app/simulate", Text(app_.Encode(unsigned_)));
  ASSERT_TRUE(res.IsOK()) << res.Log;
  EXPECT_FALSE(res.Value.empty());
  EXPECT_EQ(NumberAndSequence(a_.addr).second, 0u);
  EXPECT_EQ(Balance(c_.addr), "");
}

}  // namespace
}  // namespace framework::x
