// The auth, bank, supply and params modules inside a real base application: genesis, signed
// secp256k1 transfers through CheckTx and DeliverTx, fees, sequences, events and queries.
#include <gtest/gtest.h>

#include "framework/x/testutil/test_app.h"
#include "platform/encoding/hex.h"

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

// Gas used, codes and texts of checks, re-checks and deliveries over paths through the ante chain
// (a key stored on first use, accounts and the fee collector made on first use, no fee, a fee
// above the balance, running out of gas at several points, refused signatures, several messages),
// and the state they leave. Every charge is made in a fixed order, so any change in a charge, its
// amount or where a transaction runs out of gas shows here, as a changed state does in the hash.
TEST_F(AppTest, GasAndAnswersOfTransfersStayFixed) {
  struct Step {
    std::string name;
    enum Kind { kCheck, kRecheck, kDeliver } kind;
    at::StdTx tx;
  };
  const auto send = [&](const TestKey& from, uint64_t number, uint64_t seq, int64_t fee, uint64_t gas = 200000,
                        const std::string& chain = "copyright", int64_t amount = 1'500'000) {
    return SignedTx({SendMsg(from.addr, c_.addr, amount)}, at::NewStdFee(gas, Kqz(fee)), {{&from, number, seq}}, "", chain);
  };
  std::vector<Step> steps = {
      {"check, key not yet stored", Step::kCheck, send(a_, 0, 0, 5000)},
      {"check, key stored", Step::kCheck, send(a_, 0, 0, 5000)},
      {"check, no fee", Step::kCheck, send(a_, 0, 0, 0)},
      {"check, fee above the balance", Step::kCheck, send(b_, 1, 0, 11)},
      {"check, wrong chain", Step::kCheck, send(a_, 0, 0, 5000, 200000, "other")},
      {"check, wrong account number", Step::kCheck, send(a_, 5, 0, 5000)},
      {"recheck", Step::kRecheck, send(a_, 0, 0, 5000)},
  };
  for (uint64_t gas : {100, 3000, 6000, 9000, 12000, 15000, 18000, 21000}) {
    steps.push_back({"check, gas " + std::to_string(gas), Step::kCheck, send(a_, 0, 0, 5000, gas)});
  }
  steps.push_back({"deliver, first transfer", Step::kDeliver, send(a_, 0, 0, 5000)});
  steps.push_back({"deliver, replay", Step::kDeliver, send(a_, 0, 0, 5000)});
  steps.push_back({"deliver, no fee", Step::kDeliver, send(a_, 0, 1, 0)});
  steps.push_back({"deliver, fee above the balance", Step::kDeliver, send(b_, 1, 0, 11)});
  steps.push_back({"deliver, wrong chain", Step::kDeliver, send(a_, 0, 2, 5000, 200000, "other")});
  for (uint64_t gas : {100, 6000, 12000, 18000, 24000, 30000}) {
    steps.push_back({"deliver, gas " + std::to_string(gas), Step::kDeliver, send(a_, 0, 2, 5000, gas)});
  }
  steps.push_back({"deliver, more than the balance", Step::kDeliver, send(b_, 1, 0, 4, 200000, "copyright", 100)});
  steps.push_back({"deliver, two messages", Step::kDeliver,
                   SignedTx({SendMsg(a_.addr, c_.addr, 3), SendMsg(a_.addr, b_.addr, 4)}, at::NewStdFee(200000, Kqz(9)),
                            {{&a_, 0, 2}})});

  std::vector<std::string> got;
  bool inBlock = false;
  for (const auto& step : steps) {
    int64_t wanted = 0, used = 0;
    uint32_t code = 0;
    std::string log;
    if (step.kind == Step::kDeliver) {
      if (!inBlock) app_.BeginBlock(2);
      inBlock = true;
      auto r = app_.Deliver(step.tx);
      code = r.Code, wanted = r.GasWanted, used = r.GasUsed, log = r.Log;
    } else {
      auto r = app_.Check(step.tx, step.kind == Step::kRecheck);
      code = r.Code, wanted = r.GasWanted, used = r.GasUsed, log = r.Log;
    }
    got.push_back(step.name + ": " + std::to_string(code) + " " + std::to_string(wanted) + " " +
                  std::to_string(used) + " " + log);
  }
  engine::abci::types::RequestEndBlock end;
  end.Height = 2;
  (void)app_.app->EndBlock(end);
  got.push_back("app hash " + platform::encoding::HexEncode(app_.app->Commit().Data));
  // After the commit the check state is the block's.
  auto after = app_.Check(send(a_, 0, 3, 5000));
  got.push_back("check after the commit: " + std::to_string(after.Code) + " " + std::to_string(after.GasUsed));

  const std::vector<std::string> want = {
      R"(check, key not yet stored: 0 200000 53514 [])",
      R"(check, key stored: 0 200000 42830 [])",
      R"(check, no fee: 0 200000 28204 [])",
      R"(check, fee above the balance: 5 200000 23901 insufficient funds: insufficient funds to pay for fees; 10kqz < 11kqz)",
      R"(check, wrong chain: 4 200000 42839 unauthorized: signature verification failed; verify correct account sequence and chain-id)",
      R"(check, wrong account number: 4 200000 42839 unauthorized: signature verification failed; verify correct account sequence and chain-id)",
      R"(recheck: 0 200000 41572 [])",
      R"(check, gas 100: 11 100 1000 out of gas: out of gas in location: ReadFlat; gasWanted: 100, gasUsed: 1000)",
      R"(check, gas 3000: 11 3000 3024 out of gas: out of gas in location: ReadFlat; gasWanted: 3000, gasUsed: 3024)",
      R"(check, gas 6000: 11 6000 6069 out of gas: out of gas in location: ReadFlat; gasWanted: 6000, gasUsed: 6069)",
      R"(check, gas 9000: 11 9000 9105 out of gas: out of gas in location: ReadFlat; gasWanted: 9000, gasUsed: 9105)",
      R"(check, gas 12000: 11 12000 12118 out of gas: out of gas in location: txSize; gasWanted: 12000, gasUsed: 12118)",
      R"(check, gas 15000: 11 15000 15400 out of gas: out of gas in location: ReadFlat; gasWanted: 15000, gasUsed: 15400)",
      R"(check, gas 18000: 11 18000 18446 out of gas: out of gas in location: ReadFlat; gasWanted: 18000, gasUsed: 18446)",
      R"(check, gas 21000: 11 21000 21908 out of gas: out of gas in location: ReadFlat; gasWanted: 21000, gasUsed: 21908)",
      R"(deliver, first transfer: 0 200000 76185 [{"msg_index":0,"log":"","events":[{"type":"message","attributes":[{"key":"action","value":"send"},{"key":"sender","value":"zuln10xcqpzrky6eff2g52qdye53xkk9jxkvrtda92u"},{"key":"module","value":"bank"}]},{"type":"transfer","attributes":[{"key":"recipient","value":"zuln1g975h6gdx5mryeac72h6lj2nzygugxhyqt0jzz"},{"key":"amount","value":"1500000kqz"}]}]}])",
      R"(deliver, replay: 4 200000 42926 unauthorized: signature verification failed; verify correct account sequence and chain-id)",
      R"(deliver, no fee: 0 200000 48103 [{"msg_index":0,"log":"","events":[{"type":"message","attributes":[{"key":"action","value":"send"},{"key":"sender","value":"zuln10xcqpzrky6eff2g52qdye53xkk9jxkvrtda92u"},{"key":"module","value":"bank"}]},{"type":"transfer","attributes":[{"key":"recipient","value":"zuln1g975h6gdx5mryeac72h6lj2nzygugxhyqt0jzz"},{"key":"amount","value":"1500000kqz"}]}]}])",
      R"(deliver, fee above the balance: 5 200000 23901 insufficient funds: insufficient funds to pay for fees; 10kqz < 11kqz)",
      R"(deliver, wrong chain: 4 200000 42926 unauthorized: signature verification failed; verify correct account sequence and chain-id)",
      R"(deliver, gas 100: 11 100 1000 out of gas: out of gas in location: ReadFlat; gasWanted: 100, gasUsed: 1000)",
      R"(deliver, gas 6000: 11 6000 6069 out of gas: out of gas in location: ReadFlat; gasWanted: 6000, gasUsed: 6069)",
      R"(deliver, gas 12000: 11 12000 12118 out of gas: out of gas in location: txSize; gasWanted: 12000, gasUsed: 12118)",
      R"(deliver, gas 18000: 11 18000 18452 out of gas: out of gas in location: ReadFlat; gasWanted: 18000, gasUsed: 18452)",
      R"(deliver, gas 24000: 11 24000 25463 out of gas: out of gas in location: WriteFlat; gasWanted: 24000, gasUsed: 25463)",
      R"(deliver, gas 30000: 11 30000 30367 out of gas: out of gas in location: ReadFlat; gasWanted: 30000, gasUsed: 30367)",
      R"(deliver, more than the balance: 5 200000 54350 insufficient funds: insufficient account funds; 6kqz < 100kqz: failed to execute message; message index: 0)",
      R"(deliver, two messages: 0 200000 78479 [{"msg_index":0,"log":"","events":[{"type":"message","attributes":[{"key":"action","value":"send"},{"key":"sender","value":"zuln10xcqpzrky6eff2g52qdye53xkk9jxkvrtda92u"},{"key":"module","value":"bank"}]},{"type":"transfer","attributes":[{"key":"recipient","value":"zuln1g975h6gdx5mryeac72h6lj2nzygugxhyqt0jzz"},{"key":"amount","value":"3kqz"}]}]},{"msg_index":1,"log":"","events":[{"type":"message","attributes":[{"key":"action","value":"send"},{"key":"sender","value":"zuln10xcqpzrky6eff2g52qdye53xkk9jxkvrtda92u"},{"key":"module","value":"bank"}]},{"type":"transfer","attributes":[{"key":"recipient","value":"zuln1a0qwuze2h85zw7nqpsj3ga0z9geyrgwpajqts3"},{"key":"amount","value":"4kqz"}]}]}])",
      R"(app hash 569230d342f0e20481c2c5e8b85d0bfdcc25d5734fdf0545799ceef6035e14a5)",
      R"(check after the commit: 0 42926)",
  };
  EXPECT_EQ(got, want) << [&] {
    std::string s;
    for (const auto& g : got) s += "      R\"(" + g + ")\",\n";
    return s;
  }();
}

}  // namespace
}  // namespace framework::x
