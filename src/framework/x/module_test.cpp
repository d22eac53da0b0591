// The auth, bank and supply modules' genesis, handler and hooks on a real store.
#include <gtest/gtest.h>

#include "engine/abci/types/types.h"
#include "framework/x/auth/module.h"
#include "framework/x/bank/module.h"
#include "framework/x/supply/module.h"
#include "framework/x/testutil/chain_fixture.h"

namespace framework::x {
namespace {

namespace ft = framework::types;
using testutil::Kqz;
using testutil::TestKey;

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest()
      : authModule_(chain_.ak), bankModule_(chain_.bk, chain_.ak), supplyModule_(chain_.sk, chain_.ak) {
    ctx_ = chain_.store.Ctx();
  }
  platform::Result<ft::Result> Handle(const ft::Msg& msg) {
    auto handler = bankModule_.NewHandler();
    return handler(ctx_, ft::MsgPtr(std::shared_ptr<const ft::Msg>(&msg, [](const ft::Msg*) {})));
  }

  testutil::ChainFixture chain_;
  auth::AppModule authModule_;
  bank::AppModule bankModule_;
  supply::AppModule supplyModule_;
  ft::Context ctx_;
  TestKey a_{1}, b_{2};
};

TEST_F(ModuleTest, AuthGenesisNumbersFollowTheCounter) {
  auto fileAccount = [](const TestKey& k, uint64_t number) {
    return std::make_shared<auth::types::BaseAccount>(auth::types::NewBaseAccount(k.addr, Kqz(5), nullptr, number, 0));
  };
  auth::types::GenesisState g = auth::types::NewGenesisState(auth::types::DefaultParams(), {fileAccount(a_, 7), fileAccount(b_, 3)});
  (void)chain_.ak.NewAccountWithAddress(ctx_, TestKey(9).addr);  // a module earlier in the order took number 0
  EXPECT_TRUE(authModule_.InitGenesis(ctx_, auth::types::ModuleCdc().MustMarshalJSON(g)).empty());
  EXPECT_EQ(chain_.ak.GetAccount(ctx_, b_.addr)->GetAccountNumber(), 1u);
  EXPECT_EQ(chain_.ak.GetAccount(ctx_, a_.addr)->GetAccountNumber(), 2u);

  EXPECT_EQ(authModule_.Name(), "auth");
  EXPECT_EQ(authModule_.Route(), "");
  EXPECT_EQ(authModule_.QuerierRoute(), "acc");
  auto bad = authModule_.ValidateGenesis("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to unmarshal auth genesis state: ", 0), 0u);
  EXPECT_EQ(authModule_.DefaultGenesis().substr(authModule_.DefaultGenesis().size() - 14), R"("accounts":[]})");
}

TEST_F(ModuleTest, AuthExportOfNoAccountsIsNull) {
  std::string exported = authModule_.ExportGenesis(ctx_);
  EXPECT_NE(exported.find(R"("accounts":null)"), std::string::npos);
  testutil::StoreFixture other;
  params::Keeper pk = params::NewKeeper(testutil::AppCodec(), other.params, other.tparams);
  auth::keeper::AccountKeeper ak(testutil::AppCodec(), other.acc, pk.Subspace("auth"), auth::types::ProtoBaseAccount);
  auth::AppModule fresh(ak);
  (void)fresh.InitGenesis(other.Ctx(), exported);
  EXPECT_TRUE(ak.GetAllAccounts(other.Ctx()).empty());
  EXPECT_THROW(fresh.InitGenesis(other.Ctx(), "{"), platform::Panic);
}

TEST_F(ModuleTest, BankHandlerRefusals) {
  chain_.Fund(ctx_, a_.addr, 100);
  const auto pool = supply::types::NewModuleAddress("bonded_tokens_pool");
  const auto fee = supply::types::NewModuleAddress("fee_collector");
  auto toPool = Handle(bank::types::NewMsgSend(a_.addr, pool, Kqz(1)));
  ASSERT_FALSE(toPool);
  EXPECT_EQ(toPool.error().Text(), "unauthorized: " + pool.String() + " is not allowed to receive transactions");
  auto multi = Handle(bank::types::NewMsgMultiSend({bank::types::NewInput(a_.addr, Kqz(2))},
                                                   {bank::types::NewOutput(b_.addr, Kqz(1)), bank::types::NewOutput(fee, Kqz(1))}));
  ASSERT_FALSE(multi);
  EXPECT_EQ(multi.error().Code(), 4u);
  EXPECT_EQ(chain_.bk->GetCoins(ctx_, a_.addr).String(), "100kqz");
  EXPECT_EQ(chain_.bk->GetCoins(ctx_, b_.addr).String(), "");

  auto ok = Handle(bank::types::NewMsgMultiSend({bank::types::NewInput(a_.addr, Kqz(2))}, {bank::types::NewOutput(b_.addr, Kqz(2))}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->Events.size(), 3u);
  EXPECT_EQ(ok->Events[0].Type, "message");
  EXPECT_EQ(ok->Events[1].Type, "transfer");

  (void)bankModule_.InitGenesis(ctx_, R"({"send_enabled":false})");
  EXPECT_EQ(bankModule_.ExportGenesis(ctx_), R"({"send_enabled":false})");
  auto disabled = Handle(bank::types::NewMsgSend(a_.addr, pool, Kqz(1)));
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().Text(), "send transactions are disabled");
  EXPECT_TRUE(bankModule_.EndBlock(ctx_, {}).empty());
  auto other = Handle(bank::types::NewMsgSend(a_.addr, b_.addr, Kqz(1)));
  ASSERT_FALSE(other);
}

TEST_F(ModuleTest, SupplyGenesisFromAccountsOrAsGiven) {
  chain_.bk->SetCoins(ctx_, a_.addr, Kqz(21'000'000'000'000)).value();
  (void)supplyModule_.InitGenesis(ctx_, R"({"supply":[]})");
  EXPECT_EQ(supplyModule_.ExportGenesis(ctx_), R"({"supply":[{"denom":"kqz","amount":"21000000000000"}]})");
  (void)supplyModule_.InitGenesis(ctx_, R"({"supply":[{"denom":"kqz","amount":"7"}]})");
  EXPECT_EQ(chain_.sk->GetSupply(ctx_).GetTotal().String(), "7kqz");
  EXPECT_EQ(supplyModule_.DefaultGenesis(), R"({"supply":[]})");
  EXPECT_EQ(supplyModule_.ValidateGenesis(R"({"supply":[{"denom":"kqz","amount":"0"}]})").error().Text(),
            "invalid total supply: 0kqz");
  EXPECT_EQ(supplyModule_.Route(), "supply");
  EXPECT_FALSE(supplyModule_.NewHandler());
}

}  // namespace
}  // namespace framework::x
