// The transaction builder: fees from gas prices, signing through a key base on a real key
// folder, and a transfer built and signed here delivered through the real ante chain.
#include "framework/x/auth/types/txbuilder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>

#include "framework/crypto/keys/keybase.h"
#include "framework/x/testutil/test_app.h"
#include "platform/testing/temp_dir.h"

namespace framework::x::auth::types {
namespace {

namespace fs = std::filesystem;
namespace ft = framework::types;
using testutil::Kqz;
using testutil::SendMsg;

const std::string kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class TxBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::InitModules();
    crypto::keys::InitCodec();
    root_ = tmp_.path / "keys";
    auto kb = crypto::keys::NewKeyring("zuln", "file", root_.string(), in_);
    ASSERT_TRUE(kb.has_value());
    kb_ = *kb;
    auto info = kb_->CreateAccount("alice", kMnemonic, "", "alice-pw", "44'/118'/0'/0/0", "secp256k1");
    ASSERT_TRUE(info.has_value());
    auto a = (*info)->GetAddress();
    alice_ = ft::AccAddress(platform::Bytes(a.begin(), a.end()));
  }

  TxBuilder Builder() const {
    return NewTxBuilder(DefaultTxEncoder(testutil::AppCodec()), 0, 0, 200000, 1.0, false, "copyright", "", {}, {})
        .WithKeybase(kb_);
  }

  std::istringstream in_;
  platform::testing::TempDir tmp_;
  fs::path root_;
  crypto::keys::KeybasePtr kb_;
  ft::AccAddress alice_;
  testutil::TestKey bob_{2};
};

TEST_F(TxBuilderTest, FeesFromGasPrices) {
  struct Case {
    std::string what;
    uint64_t gas;
    std::string fees, prices;
    std::string wantFee, wantError;
  };
  const Case cases[] = {
      {"price times gas", 200000, "", "0.025kqz", "5000kqz", ""},
      {"rounded up", 3, "", "0.5kqz", "2kqz", ""},
      {"two prices keep their order", 10, "", "0.15abc,0.01kqz", "2abc,1kqz", ""},
      {"fees and a price", 10, "0.00001kqz", "0.5kqz", "", "cannot provide both fees and gas prices"},
      {"gas beyond the signed range", UINT64_MAX, "", "1.0kqz", "18446744073709551615kqz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = Builder().WithGas(c.gas).WithFees(c.fees)->WithGasPrices(c.prices);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    auto msg = b->BuildSignMsg({SendMsg(alice_, bob_.addr, 1)});
    if (!c.wantError.empty()) {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().Text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    EXPECT_EQ(msg->Fee.Amount.String(), c.wantFee);
    EXPECT_EQ(msg->Fee.Gas, c.gas);
  }
  // A zero price (which the text form refuses, but a builder may hold) counts as no price.
  ft::DecCoins zero;
  zero.push_back(ft::DecCoin{"kqz", ft::Dec::ZeroDec()});
  auto withZero = NewTxBuilder(nullptr, 0, 0, 10, 1, false, "copyright", "", Kqz(10), zero).BuildSignMsg({});
  ASSERT_TRUE(withZero.has_value());
  EXPECT_EQ(withZero->Fee.Amount.String(), "10kqz");
  // The chain id is checked before anything else.
  auto noChain = Builder().WithChainID("").WithFees("1kqz")->WithGasPrices("1.0kqz")->BuildSignMsg({});
  EXPECT_EQ(noChain.error().Text(), "chain ID required but not specified");
  EXPECT_FALSE(Builder().WithFees("1KQZ").has_value());
  EXPECT_FALSE(Builder().WithGasPrices("x").has_value());
}

TEST_F(TxBuilderTest, CopiesMemoAndSimulation) {
  TxBuilder base = Builder();
  TxBuilder memo = base.WithMemo("  hello  ").WithSequence(4);
  EXPECT_EQ(memo.Memo(), "hello");
  EXPECT_EQ(base.Memo(), "");  // the original is unchanged
  EXPECT_EQ(base.Sequence(), 0u);

  auto bz = base.BuildTxForSim({SendMsg(alice_, bob_.addr, 1)});
  ASSERT_TRUE(bz.has_value());
  auto tx = DefaultTxDecoder(testutil::AppCodec())(*bz);
  ASSERT_TRUE(tx.has_value());
  const auto& std = dynamic_cast<const StdTx&>(**tx);
  ASSERT_EQ(std.Signatures.size(), 1u);
  EXPECT_EQ(std.Signatures[0].PubKey, nullptr);
  EXPECT_TRUE(std.Signatures[0].Signature.empty());
  EXPECT_EQ(TxBuilder().BuildTxForSim({}).error().Text(), "chain ID required but not specified");
}

TEST_F(TxBuilderTest, SigningThroughTheKeyBase) {
  auto wrong = Builder().BuildAndSign("alice", "nope", {SendMsg(alice_, bob_.addr, 1)});
  EXPECT_EQ(wrong.error().Text(), "invalid account password");
  EXPECT_EQ(Builder().BuildAndSign("nobody", "x", {}).error().Text(),
            "The specified item could not be found in the keyring");

  StdTx tx = NewStdTx({SendMsg(alice_, bob_.addr, 1)}, NewStdFee(200000, {}), {}, "m");
  auto one = Builder().SignStdTx("alice", "alice-pw", tx, true);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->Signatures.size(), 1u);
  EXPECT_TRUE(tx.Signatures.empty());  // the given transaction is not changed
  auto two = Builder().SignStdTx("alice", "alice-pw", *one, true);
  ASSERT_EQ(two->Signatures.size(), 2u);
  EXPECT_EQ(two->Signatures[0].Signature, one->Signatures[0].Signature);
  auto replaced = Builder().SignStdTx("alice", "alice-pw", *one, false);
  EXPECT_EQ(replaced->Signatures.size(), 1u);
  EXPECT_EQ(Builder().WithChainID("").SignStdTx("alice", "alice-pw", tx, false).error().Text(),
            "chain ID required but not specified");
}

// A transfer built, priced and signed here passes the ante chain and moves the coins.
TEST_F(TxBuilderTest, SignedTransferIsAcceptedByTheChain) {
  testutil::TestApp app;
  app.InitChain(testutil::TestApp::Genesis({{alice_, 10'000'000}}));
  auto b = Builder().WithGasPrices("0.025kqz");
  ASSERT_TRUE(b.has_value());

  auto sim = b->BuildTxForSim({SendMsg(alice_, bob_.addr, 1'000)});
  ASSERT_TRUE(sim.has_value());
  auto simRes = app.Query("/app/simulate", platform::ToString(*sim));
  EXPECT_TRUE(simRes.IsOK()) << simRes.Log;

  for (uint64_t seq = 0; seq < 2; ++seq) {
    SCOPED_TRACE(seq);
    auto bz = b->WithSequence(seq).BuildAndSign("alice", "alice-pw", {SendMsg(alice_, bob_.addr, 1'000)});
    ASSERT_TRUE(bz.has_value()) << bz.error().Text();
    engine::abci::types::RequestCheckTx check;
    check.Tx = *bz;
    auto checked = app.app->CheckTx(check);
    ASSERT_EQ(checked.Code, 0u) << checked.Log;
    app.BeginBlock(int64_t(seq) + 2);
    engine::abci::types::RequestDeliverTx deliver;
    deliver.Tx = *bz;
    auto res = app.app->DeliverTx(deliver);
    ASSERT_EQ(res.Code, 0u) << res.Log;
    // Replayed bytes fail: the sequence moved.
    EXPECT_EQ(app.app->DeliverTx(deliver).Code, 4u);
    app.EndBlockAndCommit(int64_t(seq) + 2);
  }
  auto balance = [&](const ft::AccAddress& addr) {
    auto res = app.Query("custom/bank/balances", R"({"Address":")" + addr.String() + R"("})");
    ft::Coins coins;
    EXPECT_TRUE(testutil::AppCodec().UnmarshalJSON(platform::ToString(res.Value), coins));
    return coins.String();
  };
  EXPECT_EQ(balance(bob_.addr), "2000kqz");
  // Two transfers of 1000 and two fees of 200000 × 0.025 = 5000.
  EXPECT_EQ(balance(alice_), "9988000kqz");
}

}  // namespace
}  // namespace framework::x::auth::types
