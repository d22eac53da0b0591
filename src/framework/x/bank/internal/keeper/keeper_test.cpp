#include "framework/x/bank/internal/keeper/keeper.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/auth/vesting/types.h"
#include "framework/x/params/keeper.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/store_fixture.h"

namespace framework::x::bank::keeper {
namespace {

namespace ft = framework::types;

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }
Coins Kqz(int64_t n) { return ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }

std::string EventsText(const ft::Events& events) {
  std::string out;
  for (const auto& e : events) {
    out += e.Type + "{";
    for (const auto& a : e.Attributes) out += std::string(a.Key.begin(), a.Key.end()) + "=" + std::string(a.Value.begin(), a.Value.end()) + ";";
    out += "}";
  }
  return out;
}

class BankKeeperTest : public ::testing::Test {
 protected:
  BankKeeperTest() {
    testutil::InitModules();
    pk_ = params::NewKeeper(auth::types::ModuleCdc(), fx_.params, fx_.tparams);
    ak_ = auth::keeper::AccountKeeper(testutil::AppCodec(), fx_.acc, pk_.Subspace("auth"), auth::types::ProtoBaseAccount);
    bk_ = std::make_shared<BaseKeeper>(ak_, pk_.Subspace("bank"), std::map<std::string, bool>{{Addr(0xF1).String(), true}});
    ctx_ = fx_.Ctx();
  }
  void Fund(uint8_t b, int64_t n) { ASSERT_TRUE(bk_->SetCoins(ctx_, Addr(b), Kqz(n))); }
  platform::Result<platform::Bytes> Query(std::vector<std::string> path, std::string body) {
    engine::abci::types::RequestQuery req;
    req.Data = platform::ToBytes(body);
    return NewQuerier(bk_)(ctx_, path, req);
  }

  testutil::StoreFixture fx_;
  params::Keeper pk_;
  auth::keeper::AccountKeeper ak_;
  std::shared_ptr<BaseKeeper> bk_;
  Context ctx_;
};

TEST_F(BankKeeperTest, SendCreatesRecipientAndEmitsEventsFirst) {
  Fund(1, 10);
  ASSERT_TRUE(bk_->SendCoins(ctx_, Addr(1), Addr(2), Kqz(5)));
  auto to = ak_.GetAccount(ctx_, Addr(2));
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->GetAccountNumber(), 1u);
  EXPECT_EQ(to->GetCoins().String(), "5kqz");
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(1)).String(), "5kqz");
  EXPECT_EQ(EventsText(ctx_.EventManager()->events()),
            "transfer{recipient=" + Addr(2).String() + ";amount=5kqz;}message{sender=" + Addr(1).String() + ";}");
}

TEST_F(BankKeeperTest, SendFromNobodyFailsAfterItsEvents) {
  auto r = bk_->SendCoins(ctx_, Addr(3), Addr(2), Kqz(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 5u);
  EXPECT_EQ(r.error().Text(), "insufficient funds: insufficient account funds;  < 5kqz");
  EXPECT_EQ(ctx_.EventManager()->events().size(), 2u);
  EXPECT_EQ(ak_.GetAccount(ctx_, Addr(2)), nullptr);
}

// A check's manager keeps nothing: the transfer and its failures are the same, no event stays
// behind, and a keeping manager used afterwards still gets both events of the next transfer.
TEST_F(BankKeeperTest, SendIntoADiscardingManagerKeepsNoEventAndMovesTheSameCoins) {
  Fund(1, 10);
  const auto discarding = ft::EventManager::Discarding();
  const Context check = ctx_.WithEventManager(discarding);
  ASSERT_TRUE(bk_->SendCoins(check, Addr(1), Addr(2), Kqz(4)));
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(1)).String(), "6kqz");
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(2)).String(), "4kqz");
  auto refused = bk_->SendCoins(check, Addr(3), Addr(2), Kqz(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "insufficient funds: insufficient account funds;  < 5kqz");
  discarding->EmitEvent(ft::NewEvent("direct", {}));
  discarding->EmitEvents({ft::NewEvent("direct", {})});
  EXPECT_FALSE(discarding->Keeps());
  EXPECT_TRUE(discarding->events().empty());
  EXPECT_TRUE(ctx_.EventManager()->Keeps());
  EXPECT_TRUE(ctx_.EventManager()->events().empty());
  ASSERT_TRUE(bk_->SendCoins(ctx_, Addr(1), Addr(2), Kqz(1)));
  EXPECT_EQ(EventsText(ctx_.EventManager()->events()),
            "transfer{recipient=" + Addr(2).String() + ";amount=1kqz;}message{sender=" + Addr(1).String() + ";}");
}

TEST_F(BankKeeperTest, VestingCoinsCanBeDelegatedNotSpent) {
  auto vest = auth::vesting::NewContinuousVestingAccount(auth::types::NewBaseAccount(Addr(1), Kqz(100), nullptr, 0, 0),
                                                         ctx_.BlockTime().seconds - 40, ctx_.BlockTime().seconds + 60);
  ak_.SetAccount(ctx_, vest);
  EXPECT_EQ(bk_->SubtractCoins(ctx_, Addr(1), Kqz(50)).error().Text(),
            "insufficient funds: insufficient account funds; 40kqz < 50kqz");
  // The escrow must exist before coins are delegated into it.
  EXPECT_EQ(bk_->DelegateCoins(ctx_, Addr(1), Addr(9), Kqz(50)).error().Text(),
            "unknown address: module account " + Addr(9).String() + " does not exist");
  ak_.SetAccount(ctx_, *ak_.NewAccountWithAddress(ctx_, Addr(9)));
  ASSERT_TRUE(bk_->DelegateCoins(ctx_, Addr(1), Addr(9), Kqz(50)));
  auto after = std::dynamic_pointer_cast<auth::vesting::VestingAccount>(ak_.GetAccount(ctx_, Addr(1)));
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->GetDelegatedVesting().String(), "50kqz");
  EXPECT_EQ(after->GetCoins().String(), "50kqz");
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(9)).String(), "50kqz");
  EXPECT_EQ(bk_->DelegateCoins(ctx_, Addr(1), Addr(9), Kqz(51)).error().Code(), 5u);

  ASSERT_TRUE(bk_->UndelegateCoins(ctx_, Addr(9), Addr(1), Kqz(20)));
  after = std::dynamic_pointer_cast<auth::vesting::VestingAccount>(ak_.GetAccount(ctx_, Addr(1)));
  EXPECT_EQ(after->GetDelegatedVesting().String(), "30kqz");
  EXPECT_EQ(after->GetCoins().String(), "70kqz");
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(9)).String(), "30kqz");
}

// A subtraction is measured against what the account may spend now and taken from all it holds:
// for a plain account (or none) the two are the same list, for a vesting account they differ.
TEST_F(BankKeeperTest, SubtractionIsBoundedBySpendableAndTakenFromTheBalance) {
  const int64_t now = ctx_.BlockTime().seconds;
  // 100kqz held, 40kqz of them vested (spendable) at the block's time.
  auto vest = auth::vesting::NewContinuousVestingAccount(auth::types::NewBaseAccount(Addr(1), Kqz(100), nullptr, 0, 0),
                                                         now - 40, now + 60);
  ak_.SetAccount(ctx_, vest);
  Fund(2, 100);
  struct Case {
    int addr;
    int64_t amount;
    std::string want;  // the balance after, or the error
  };
  const Case cases[] = {
      {1, 30, "70kqz"},
      {1, 10, "60kqz"},
      {1, 1, "insufficient funds: insufficient account funds;  < 1kqz"},
      {2, 30, "70kqz"},
      {2, 70, ""},
      {2, 1, "insufficient funds: insufficient account funds;  < 1kqz"},
      {3, 1, "insufficient funds: insufficient account funds;  < 1kqz"},
  };
  for (const auto& c : cases) {
    auto r = bk_->SubtractCoins(ctx_, Addr(c.addr), Kqz(c.amount));
    const std::string got = r ? bk_->GetCoins(ctx_, Addr(c.addr)).String() : r.error().Text();
    EXPECT_EQ(got, c.want) << c.addr << " - " << c.amount;
    if (r) { EXPECT_EQ(r->String(), c.want); }
  }
}

TEST_F(BankKeeperTest, UndelegateNeedsTheEscrowAccount) {
  Fund(1, 5);
  EXPECT_EQ(bk_->UndelegateCoins(ctx_, Addr(8), Addr(1), Kqz(1)).error().Text(),
            "unknown address: module account " + Addr(8).String() + " does not exist");
  EXPECT_EQ(bk_->UndelegateCoins(ctx_, Addr(8), Addr(7), Kqz(1)).error().Text(),
            "unknown address: account " + Addr(7).String() + " does not exist");
}

TEST_F(BankKeeperTest, SetAddSubtractRules) {
  ASSERT_TRUE(bk_->SubtractCoins(ctx_, Addr(4), {}));
  ASSERT_NE(ak_.GetAccount(ctx_, Addr(4)), nullptr);
  EXPECT_TRUE(ak_.GetAccount(ctx_, Addr(4))->GetCoins().empty());

  Fund(1, 7);
  Coins unsorted{ft::NewInt64Coin("zz", 1), ft::NewInt64Coin("aa", 1)};
  auto r = bk_->SetCoins(ctx_, Addr(1), unsorted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid coins: 1zz,1aa");
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(1)).String(), "7kqz");
  EXPECT_FALSE(bk_->AddCoins(ctx_, Addr(1), unsorted));
  EXPECT_EQ(bk_->AddCoins(ctx_, Addr(1), Kqz(3))->String(), "10kqz");
  EXPECT_TRUE(bk_->HasCoins(ctx_, Addr(1), Kqz(10)));
  EXPECT_FALSE(bk_->HasCoins(ctx_, Addr(1), Kqz(11)));
  EXPECT_TRUE(bk_->BlacklistedAddr(Addr(0xF1)));
  EXPECT_FALSE(bk_->BlacklistedAddr(Addr(1)));
}

TEST_F(BankKeeperTest, InputOutputCoinsEventsAndFailure) {
  Fund(1, 10);
  Fund(2, 5);
  std::vector<types::Input> in{types::NewInput(Addr(1), Kqz(10)), types::NewInput(Addr(2), Kqz(5))};
  std::vector<types::Output> out{types::NewOutput(Addr(3), Kqz(15))};
  ASSERT_TRUE(bk_->InputOutputCoins(ctx_, in, out));
  EXPECT_EQ(bk_->GetCoins(ctx_, Addr(3)).String(), "15kqz");
  EXPECT_EQ(EventsText(ctx_.EventManager()->events()),
            "message{sender=" + Addr(1).String() + ";}message{sender=" + Addr(2).String() +
                ";}transfer{recipient=" + Addr(3).String() + ";}");
  EXPECT_EQ(bk_->InputOutputCoins(ctx_, in, out).error().Code(), 5u);
}

TEST_F(BankKeeperTest, SendEnabledFlag) {
  EXPECT_THROW(bk_->GetSendEnabled(ctx_), platform::Panic);
  bk_->SetSendEnabled(ctx_, false);
  EXPECT_FALSE(bk_->GetSendEnabled(ctx_));
  bk_->SetSendEnabled(ctx_, true);
  EXPECT_TRUE(bk_->GetSendEnabled(ctx_));
}

TEST_F(BankKeeperTest, BalanceQuery) {
  Fund(1, 1'500'000);
  auto rich = Query({"balances"}, R"({"Address":")" + Addr(1).String() + R"("})");
  ASSERT_TRUE(rich);
  EXPECT_EQ(std::string(rich->begin(), rich->end()), "[\n  {\n    \"denom\": \"kqz\",\n    \"amount\": \"1500000\"\n  }\n]");
  auto none = Query({"balances"}, R"({"Address":")" + Addr(6).String() + R"("})");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::string(none->begin(), none->end()), "[]");
  const struct {
    std::vector<std::string> path;
    std::string body;
    uint32_t code;
    std::string text;
  } failures[] = {
      {{"balances"}, "not json", 17, ""},
      {{"supply"}, "{}", 6, "unknown request: unknown query path: supply"},
      {{}, "{}", 6, "unknown request: unknown query path: "},
  };
  for (const auto& f : failures) {
    auto r = Query(f.path, f.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), f.code);
    if (!f.text.empty()) {
      EXPECT_EQ(r.error().Text(), f.text);
    }
  }
}

TEST_F(BankKeeperTest, NonnegativeInvariant) {
  Fund(1, 3);
  auto inv = NonnegativeBalanceInvariant(ak_);
  EXPECT_FALSE(inv(ctx_).second);
  auto acc = ak_.NewAccountWithAddress(ctx_, Addr(2));
  (void)acc->SetCoins(Coins{ft::Coin{"kqz", ft::Int::NewInt(-4)}});
  ak_.SetAccount(ctx_, *acc);
  auto [msg, broken] = inv(ctx_);
  EXPECT_TRUE(broken);
  EXPECT_EQ(msg, "bank: nonnegative-outstanding invariant\namount of negative accounts found 1\n\t" + Addr(2).String() +
                     " has a negative denomination of -4kqz\n\n");
}

}  // namespace
}  // namespace framework::x::bank::keeper
