#include "framework/x/supply/internal/keeper/keeper.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/abci/types/types.h"
#include "framework/codec/codec.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/params/keeper.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/store_fixture.h"
#include "platform/encoding/hex.h"
#include "platform/testing/expect_panic.h"

namespace framework::x::supply {
namespace {

namespace ft = framework::types;
using types::ModuleAccount;
using ft::AccAddress;
using ft::Coins;

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }
Coins Kqz(int64_t n) { return ft::NewCoins({ft::NewInt64Coin("kqz", n)}); }

class SupplyTypesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::InitModules(); }
};

TEST_F(SupplyTypesTest, ModuleAddressesAndJson) {
  EXPECT_EQ(platform::encoding::HexEncodeUpper(types::NewModuleAddress("fee_collector").Bytes()),
            "F1829676DB577682E944FC3493D451B67FF3E29F");
  EXPECT_EQ(platform::encoding::HexEncodeUpper(types::NewModuleAddress("bonded_tokens_pool").Bytes()),
            "4FEA76427B8345861E80A3540A8A9D936FD39391");
  ModuleAccount fc = types::NewEmptyModuleAccount("fee_collector");
  EXPECT_EQ(*fc.MarshalJSON(), R"({"address":")" + fc.GetAddress().String() +
                                   R"(","coins":[],"public_key":"","account_number":0,"sequence":0,"name":"fee_collector","permissions":null})");
  (void)fc.SetCoins(Kqz(5));
  EXPECT_NE(fc.MarshalJSON()->find(R"("coins":[{"denom":"kqz","amount":"5"}])"), std::string::npos);
  std::shared_ptr<const auth::types::Account> wrapped = std::make_shared<ModuleAccount>(fc);
  std::string amino = auth::types::ModuleCdc().MustMarshalJSON(wrapped);
  EXPECT_EQ(amino.substr(0, 42), R"({"type":"framework/ModuleAccount","value":)");
  std::shared_ptr<const auth::types::Account> back;
  ASSERT_TRUE(auth::types::ModuleCdc().UnmarshalJSON(amino, back));
  EXPECT_EQ(auth::types::ModuleCdc().MustMarshalJSON(back), amino);

  ModuleAccount withKey;
  std::string keyed = R"({"address":")" + fc.GetAddress().String() +
                      R"(","coins":[],"public_key":"zulnpub1whatever","account_number":3,"sequence":0,"name":"fee_collector","permissions":["burner"]})";
  ASSERT_TRUE(withKey.UnmarshalJSON(keyed));
  EXPECT_EQ(withKey.GetPubKey(), nullptr);
  EXPECT_TRUE(withKey.HasPermission("burner"));
  EXPECT_FALSE(withKey.HasPermission("Burner"));
  EXPECT_FALSE(withKey.UnmarshalJSON("{"));
}

TEST_F(SupplyTypesTest, ModuleAccountRules) {
  EXPECT_PANIC(types::NewEmptyModuleAccount("x", {"minter", " "}), "module permission is empty");
  ModuleAccount m = types::NewEmptyModuleAccount("distribution");
  EXPECT_EQ(m.SetPubKey(nullptr).error().Text(), "not supported for module accounts");
  EXPECT_EQ(m.SetSequence(1).error().Text(), "not supported for module accounts");
  EXPECT_TRUE(m.Validate());
  ModuleAccount blank = m;
  blank.Name = "  ";
  EXPECT_EQ(blank.Validate().error().Text(), "module account name cannot be blank");
  ModuleAccount moved = m;
  moved.Base.Address = Addr(1);
  EXPECT_EQ(moved.Validate().error().Text(),
            "address " + Addr(1).String() + " cannot be derived from the module name 'distribution'");
}

TEST_F(SupplyTypesTest, SupplyValueArithmetic) {
  types::Supply ten = types::NewSupply(Kqz(10));
  EXPECT_PANIC(ten.Deflate(Kqz(11)), "negative coin amount");
  EXPECT_TRUE(ten.Deflate(Kqz(10)).GetTotal().empty());
  EXPECT_EQ(ten.GetTotal().String(), "10kqz");  // a value: the receiver is unchanged
  EXPECT_TRUE(types::DefaultSupply().Inflate({}).GetTotal().empty());
  EXPECT_TRUE(types::DefaultSupply().ValidateBasic());
  EXPECT_EQ(types::NewSupply(Coins{ft::NewInt64Coin("kqz", 0)}).ValidateBasic().error().Text(), "invalid total supply: 0kqz");
  EXPECT_EQ(types::ModuleCdc().MustMarshalJSON(types::DefaultGenesisState()), R"({"supply":[]})");
}

const std::map<std::string, std::vector<std::string>> kChainTable = {
    {"fee_collector", {}},
    {"distribution", {}},
    {"bonded_tokens_pool", {types::Burner, types::Staking}},
    {"not_bonded_tokens_pool", {types::Burner, types::Staking}},
};

class SupplyKeeperTest : public SupplyTypesTest {
 protected:
  explicit SupplyKeeperTest(std::map<std::string, std::vector<std::string>> table = kChainTable) {
    testutil::InitModules();
    pk_ = params::NewKeeper(auth::types::ModuleCdc(), fx_.params, fx_.tparams);
    ak_ = auth::keeper::AccountKeeper(testutil::AppCodec(), fx_.acc, pk_.Subspace("auth"), auth::types::ProtoBaseAccount);
    bk_ = std::make_shared<bank::keeper::BaseKeeper>(ak_, pk_.Subspace("bank"), std::map<std::string, bool>{});
    sk_ = std::make_shared<keeper::Keeper>(testutil::AppCodec(), fx_.supply, ak_, bk_, table);
    ctx_ = fx_.Ctx();
  }
  std::string Query(std::vector<std::string> path, const std::string& body, uint32_t* code = nullptr) {
    engine::abci::types::RequestQuery req;
    req.Data = platform::ToBytes(body);
    auto r = keeper::NewQuerier(sk_)(ctx_, path, req);
    if (!r) {
      if (code) *code = r.error().Code();
      return r.error().Text();
    }
    return std::string(r->begin(), r->end());
  }

  testutil::StoreFixture fx_;
  params::Keeper pk_;
  auth::keeper::AccountKeeper ak_;
  std::shared_ptr<bank::keeper::BaseKeeper> bk_;
  std::shared_ptr<keeper::Keeper> sk_;
  ft::Context ctx_;
};

TEST_F(SupplyKeeperTest, ModuleAccountsAreMadeOnFirstUse) {
  (void)ak_.NewAccountWithAddress(ctx_, Addr(1));  // number 0 is taken
  auto fc = sk_->GetModuleAccount(ctx_, "fee_collector");
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->GetAccountNumber(), 1u);
  EXPECT_TRUE(fc->GetAddress() == types::NewModuleAddress("fee_collector"));
  EXPECT_EQ(sk_->GetModuleAccount(ctx_, "fee_collector")->GetAccountNumber(), 1u);
  EXPECT_EQ(ak_.GetNextAccountNumber(ctx_), 2u);
  EXPECT_EQ(sk_->GetModuleAccount(ctx_, "unknown"), nullptr);
  EXPECT_FALSE(sk_->GetModuleAddress("unknown"));
  EXPECT_PANIC((void)sk_->SendCoinsFromAccountToModule(ctx_, Addr(1), "unknown", Kqz(1)),
               "unknown address: module account unknown does not exist");
  ak_.SetAccount(ctx_, auth::types::NewBaseAccountWithAddress(types::NewModuleAddress("distribution")));
  EXPECT_PANIC(sk_->GetModuleAccount(ctx_, "distribution"), "account is not a module account");
  EXPECT_TRUE(sk_->ValidatePermissions(*fc));
  EXPECT_EQ(sk_->ValidatePermissions(types::NewEmptyModuleAccount("fee_collector", {"minter"})).error().Text(),
            "invalid module permission minter");
}

TEST_F(SupplyKeeperTest, PermissionsGuardDelegationMintAndBurn) {
  ASSERT_TRUE(bk_->SetCoins(ctx_, Addr(1), Kqz(50)));
  sk_->SetSupply(ctx_, types::NewSupply(Kqz(50)));
  EXPECT_PANIC((void)sk_->DelegateCoinsFromAccountToModule(ctx_, Addr(1), "distribution", Kqz(5)),
               "unauthorized: module account distribution does not have permissions to receive delegated coins");
  ASSERT_TRUE(sk_->DelegateCoinsFromAccountToModule(ctx_, Addr(1), "bonded_tokens_pool", Kqz(5)));
  EXPECT_EQ(bk_->GetCoins(ctx_, types::NewModuleAddress("bonded_tokens_pool")).String(), "5kqz");
  EXPECT_PANIC((void)sk_->UndelegateCoinsFromModuleToAccount(ctx_, "fee_collector", Addr(1), Kqz(1)),
               "unauthorized: module account fee_collector does not have permissions to undelegate coins");
  ASSERT_TRUE(sk_->UndelegateCoinsFromModuleToAccount(ctx_, "bonded_tokens_pool", Addr(1), Kqz(1)));
  for (const auto& [name, _] : kChainTable) {
    EXPECT_PANIC((void)sk_->MintCoins(ctx_, name, Kqz(1)),
                 "unauthorized: module account " + name + " does not have permissions to mint tokens");
  }
  ASSERT_TRUE(sk_->SendCoinsFromAccountToModule(ctx_, Addr(1), "not_bonded_tokens_pool", Kqz(4)));
  auto r = sk_->BurnCoins(ctx_, "not_bonded_tokens_pool", Kqz(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), 5u);
  EXPECT_EQ(sk_->GetSupply(ctx_).GetTotal().String(), "50kqz");
  ASSERT_TRUE(sk_->SendCoinsFromAccountToModule(ctx_, Addr(1), "not_bonded_tokens_pool", Kqz(1)));
  ASSERT_TRUE(sk_->BurnCoins(ctx_, "not_bonded_tokens_pool", Kqz(5)));
  EXPECT_EQ(sk_->GetSupply(ctx_).GetTotal().String(), "45kqz");
  EXPECT_PANIC((void)sk_->BurnCoins(ctx_, "fee_collector", Kqz(1)),
               "unauthorized: module account fee_collector does not have permissions to burn tokens");
}

TEST_F(SupplyKeeperTest, StoredSupplyAndQueries) {
  EXPECT_PANIC(sk_->GetSupply(ctx_), "stored supply should not have been nil");
  sk_->SetSupply(ctx_, types::NewSupply(Kqz(21'000'000'000'000)));
  auto raw = ctx_.KVStore(*fx_.supply)->Get(platform::Bytes{0x00});
  ASSERT_TRUE(raw);
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*raw), "1B66319C630A150A036B717A120E3231303030303030303030303030");
  EXPECT_EQ(Query({"total_supply"}, R"({"Page":"1","Limit":"0"})"), R"([{"denom":"kqz","amount":"21000000.000000"}])");
  EXPECT_EQ(Query({"total_supply"}, R"({"Page":"0","Limit":"0"})"), "[]");
  EXPECT_EQ(Query({"total_supply"}, R"({"Page":"2","Limit":"1"})"), "[]");
  EXPECT_EQ(Query({"total_supply"}, R"({"Page":"9223372036854775807","Limit":"9223372036854775807"})"), "[]");
  EXPECT_EQ(Query({"total_supply"}, R"({"Page":"1","Limit":"-3"})"), "[]");
  EXPECT_EQ(Query({"supply_of"}, R"({"Denom":"kqz"})"), "\"21000000000000\"");
  EXPECT_EQ(Query({"supply_of"}, R"({"Denom":"abc"})"), "\"0\"");
  uint32_t code = 0;
  EXPECT_EQ(Query({"balances"}, "{}", &code), "unknown request: unknown supply query endpoint: balances");
  EXPECT_EQ(code, 6u);
  EXPECT_EQ(Query({}, "{}", &code), "unknown request: unknown supply query endpoint: ");
  Query({"supply_of"}, R"({"Denom":"K Q Z"})", &code);
  EXPECT_EQ(code, 10u);
  Query({"total_supply"}, "nope", &code);
  EXPECT_EQ(code, 17u);
}

// A table with a minter, so that random mints, burns and transfers can be checked against the
// stored total.
class SupplyInvariantTest : public SupplyKeeperTest {
 protected:
  SupplyInvariantTest()
      : SupplyKeeperTest({{"fee_collector", {}}, {"mint", {types::Minter}}, {"pool", {types::Burner, types::Staking}}}) {}
};

TEST_F(SupplyInvariantTest, TotalAlwaysEqualsSumOfAccounts) {
  sk_->SetSupply(ctx_, types::DefaultSupply());
  auto invariant = keeper::TotalSupply(sk_);
  std::mt19937_64 rng(20261217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  const char* denoms[] = {"kqz", "abc"};
  const std::vector<std::string> modules = {"fee_collector", "mint", "pool"};
  for (int step = 0; step < 400; ++step) {
    Coins amt = ft::NewCoins({ft::NewInt64Coin(denoms[pick(2)], 1 + pick(50))});
    AccAddress a = Addr(static_cast<uint8_t>(1 + pick(5))), b = Addr(static_cast<uint8_t>(1 + pick(5)));
    // Each operation runs on a cache like a transaction: a refused one leaves nothing.
    auto [tx, write] = ctx_.CacheContext();
    platform::Result<void> r;
    switch (pick(5)) {
      case 0: r = sk_->MintCoins(tx, "mint", amt); break;
      case 1: r = sk_->SendCoinsFromModuleToAccount(tx, "mint", a, amt); break;
      case 2: r = bk_->SendCoins(tx, a, b, amt); break;
      case 3: r = sk_->SendCoinsFromAccountToModule(tx, a, modules[pick(3)], amt); break;
      default: r = sk_->BurnCoins(tx, "pool", amt); break;
    }
    if (r) write();
    auto [msg, broken] = invariant(ctx_);
    ASSERT_FALSE(broken) << "step " << step << "\n" << msg;
  }
  EXPECT_FALSE(sk_->GetSupply(ctx_).GetTotal().empty());
}

}  // namespace
}  // namespace framework::x::supply
