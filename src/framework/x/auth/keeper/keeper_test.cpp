#include "framework/x/auth/keeper/keeper.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"
#include "framework/x/auth/types/codec.h"
#include "framework/x/params/keeper.h"
#include "framework/x/testutil/init.h"
#include "framework/x/testutil/store_fixture.h"
#include "platform/concurrency/after_unlock.h"
#include "platform/encoding/hex.h"

namespace framework::x::auth::keeper {
namespace {

namespace ft = framework::types;

AccAddress Addr(uint8_t b) { return AccAddress(platform::Bytes(20, b)); }

class AccountKeeperTest : public ::testing::Test {
 public:
  AccountKeeperTest() {
    testutil::InitModules();
    paramsKeeper_ = params::NewKeeper(types::ModuleCdc(), fx_.params, fx_.tparams);
    ak_ = AccountKeeper(types::ModuleCdc(), fx_.acc, paramsKeeper_.Subspace("auth"), types::ProtoBaseAccount);
  }
  std::string CounterHex(const Context& ctx) {
    auto bz = ctx.KVStore(*fx_.acc)->Get(platform::ToBytes("globalAccountNumber"));
    return bz ? platform::encoding::HexEncodeUpper(*bz) : "<absent>";
  }
  platform::Result<platform::Bytes> Query(const Context& ctx, std::vector<std::string> path, std::string body) {
    engine::abci::types::RequestQuery req;
    req.Data = platform::ToBytes(body);
    return NewQuerier(ak_)(ctx, path, req);
  }

  testutil::StoreFixture fx_;
  params::Keeper paramsKeeper_;
  AccountKeeper ak_;
};

TEST_F(AccountKeeperTest, NumbersAreHandedOutFromTheCounter) {
  auto ctx = fx_.Ctx();
  EXPECT_EQ(CounterHex(ctx), "<absent>");
  auto first = ak_.NewAccountWithAddress(ctx, Addr(1));
  EXPECT_EQ(first->GetAccountNumber(), 0u);
  EXPECT_EQ(CounterHex(ctx), "0101");
  // Numbers taken for accounts never stored are lost.
  (void)ak_.NewAccount(ctx, types::ProtoBaseAccount());
  (void)ak_.NewAccount(ctx, types::ProtoBaseAccount());
  EXPECT_EQ(ak_.GetNextAccountNumber(ctx), 3u);
  EXPECT_EQ(ak_.GetAccount(ctx, Addr(1)), nullptr);
  for (int i = 0; i < 296; ++i) (void)ak_.GetNextAccountNumber(ctx);
  EXPECT_EQ(CounterHex(ctx), "02AC02");  // 300
}

// Accounts read again with the same stored bytes come as copies of the first decoding: changing
// one that was handed out changes no later read, and a stored change is read as stored, for more
// accounts than the keeper keeps.
TEST_F(AccountKeeperTest, RepeatedReadsAreIndependentCopies) {
  auto ctx = fx_.Ctx();
  constexpr uint8_t kAccounts = 20;
  for (uint8_t b = 1; b <= kAccounts; ++b) {
    auto acc = ak_.NewAccountWithAddress(ctx, Addr(b));
    ASSERT_TRUE(acc->SetCoins(ft::NewCoins({ft::NewInt64Coin("kqz", b)})));
    ak_.SetAccount(ctx, *acc);
  }
  const AccountKeeper copy = ak_;  // copies share what was decoded
  for (int round = 0; round < 3; ++round) {
    for (uint8_t b = 1; b <= kAccounts; ++b) {
      auto first = (b % 2 ? copy : ak_).GetAccount(ctx, Addr(b));
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->GetCoins().String(), std::to_string(b * (round + 1)) + "kqz");
      ASSERT_TRUE(first->SetCoins(ft::NewCoins({ft::NewInt64Coin("zzz", 99)})));
      ASSERT_TRUE(first->SetSequence(77));
      auto second = ak_.GetAccount(ctx, Addr(b));
      EXPECT_NE(second.get(), first.get());
      EXPECT_EQ(second->GetCoins().String(), std::to_string(b * (round + 1)) + "kqz");
      EXPECT_EQ(second->GetSequence(), 0u);
      EXPECT_EQ(ak_.EncodeAccount(*second), ak_.EncodeAccount(*ak_.DecodeAccount(*ctx.KVStore(*fx_.acc)->Get(AddressStoreKey(Addr(b))))));
      // The stored change of this round.
      ASSERT_TRUE(second->SetCoins(ft::NewCoins({ft::NewInt64Coin("kqz", int64_t(b) * (round + 2))})));
      ak_.SetAccount(ctx, *second);
      // The written account stays the caller's: changing it afterwards changes nothing stored.
      ASSERT_TRUE(second->SetCoins(ft::NewCoins({ft::NewInt64Coin("zzz", 1)})));
      EXPECT_EQ(ak_.GetAccount(ctx, Addr(b))->GetCoins().String(), std::to_string(b * (round + 2)) + "kqz");
    }
  }
}

// A read-only view costs the same read and gas as a copy, for present, absent and long addresses
// (whose key is built another way), and stays as it was read: changing a copy, or writing a new
// value, never reaches a view handed out before.
TEST_F(AccountKeeperTest, ReadOnlyViewsChargeAsCopiesAndNeverChange) {
  auto ctx = fx_.Ctx().WithGasMeter(store::types::NewGasMeter(1'000'000'000));
  const AccAddress longAddr(platform::Bytes(40, 7));
  for (const AccAddress& addr : {Addr(1), longAddr}) {
    auto acc = ak_.NewAccountWithAddress(ctx, addr);
    ASSERT_TRUE(acc->SetCoins(ft::NewCoins({ft::NewInt64Coin("kqz", 5)})));
    ak_.SetAccount(ctx, *acc);
  }
  const auto gasOf = [&](auto&& read) {
    const auto before = ctx.GasMeter()->GasConsumed();
    read();
    return ctx.GasMeter()->GasConsumed() - before;
  };
  for (const AccAddress& addr : {Addr(1), longAddr, Addr(2)}) {
    SCOPED_TRACE(addr.String());
    const auto copyGas = gasOf([&] { (void)ak_.GetAccount(ctx, addr); });
    const auto viewGas = gasOf([&] { (void)ak_.ReadAccount(ctx, addr); });
    EXPECT_EQ(viewGas, copyGas);
    EXPECT_GT(viewGas, 0u);
    EXPECT_EQ(ak_.ReadAccount(ctx, addr) == nullptr, addr == Addr(2));
  }
  for (const AccAddress& addr : {Addr(1), longAddr}) {
    SCOPED_TRACE(addr.String());
    auto view = ak_.ReadAccount(ctx, addr);
    ASSERT_NE(view, nullptr);
    const auto viewBytes = ak_.EncodeAccount(*view);
    auto copy = ak_.GetAccount(ctx, addr);
    ASSERT_NE(copy.get(), view.get());
    ASSERT_TRUE(copy->SetCoins(ft::NewCoins({ft::NewInt64Coin("kqz", 9)})));
    ASSERT_TRUE(copy->SetSequence(3));
    EXPECT_EQ(ak_.EncodeAccount(*view), viewBytes);
    EXPECT_EQ(ak_.EncodeAccount(*ak_.ReadAccount(ctx, addr)), viewBytes);
    ak_.SetAccount(ctx, *copy);
    EXPECT_EQ(ak_.EncodeAccount(*view), viewBytes);
    auto after = ak_.ReadAccount(ctx, addr);
    EXPECT_EQ(after->GetCoins().String(), "9kqz");
    EXPECT_EQ(after->GetSequence(), 3u);
    EXPECT_EQ(ak_.EncodeAccount(*after), *ctx.KVStore(*fx_.acc)->Get(AddressStoreKey(addr)));
  }
}

TEST_F(AccountKeeperTest, StoreReadIterateRemove) {
  auto ctx = fx_.Ctx();
  for (uint8_t b : {3, 1, 2}) {
    auto acc = ak_.NewAccountWithAddress(ctx, Addr(b));
    (void)acc->SetCoins(ft::NewCoins({ft::NewInt64Coin("kqz", b)}));
    ak_.SetAccount(ctx, *acc);
  }
  auto raw = ctx.KVStore(*fx_.acc)->Get(AddressStoreKey(Addr(3)));
  ASSERT_TRUE(raw);
  EXPECT_EQ(platform::encoding::HexEncodeUpper(platform::ByteView(*raw).first(4)), "241E6F57");
  std::vector<uint8_t> seen;
  ak_.IterateAccounts(ctx, [&](AccountPtr a) {
    seen.push_back(a->GetAddress().Bytes()[0]);
    return seen.size() == 2;
  });
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(ak_.GetAllAccounts(ctx).size(), 3u);
  EXPECT_EQ(ak_.GetAccount(ctx, Addr(2))->GetCoins().String(), "2kqz");
  ak_.RemoveAccount(ctx, *ak_.GetAccount(ctx, Addr(2)));
  EXPECT_EQ(ak_.GetAccount(ctx, Addr(2)), nullptr);

  auto seq = ak_.GetSequence(ctx, Addr(9));
  ASSERT_FALSE(seq);
  EXPECT_EQ(seq.error().Code(), 9u);
  EXPECT_EQ(seq.error().Text(), "unknown address: account " + Addr(9).String() + " does not exist");
  EXPECT_FALSE(ak_.GetPubKey(ctx, Addr(9)));
  EXPECT_EQ(*ak_.GetSequence(ctx, Addr(1)), 0u);
}

TEST_F(AccountKeeperTest, ParamsRoundTripAndRefusal) {
  auto ctx = fx_.Ctx();
  ak_.SetParams(ctx, types::NewParams(100, 5, 3, 2, 1));
  EXPECT_TRUE(ak_.GetParams(ctx).Equal(types::NewParams(100, 5, 3, 2, 1)));
  EXPECT_THROW(ak_.SetParams(ctx, types::NewParams(0, 5, 3, 2, 1)), platform::Panic);
  auto raw = ctx.KVStore(*fx_.params)->Get(platform::ToBytes("auth/MaxMemoCharacters"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), "\"100\"");
}

TEST_F(AccountKeeperTest, AccountQuery) {
  auto ctx = fx_.Ctx();
  auto acc = ak_.NewAccountWithAddress(ctx, Addr(1));
  ak_.SetAccount(ctx, *acc);
  // A query runs on a copy that is never written back.
  auto [qctx, write] = ctx.CacheContext();
  (void)write;
  std::string body = R"({"Address":")" + Addr(7).String() + R"("})";
  // The account is printed on the console; under a lock owner's scope only once the scope ends.
  testing::internal::CaptureStdout();
  platform::Result<platform::Bytes> res;
  std::string whileScoped;
  {
    platform::concurrency::AfterUnlock unlocked;
    res = Query(qctx, {"account"}, body);
    std::fflush(stdout);
    whileScoped = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
  }
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(whileScoped, "");
  EXPECT_NE(printed.find("address: " + Addr(7).String() + "\n"), std::string::npos) << printed;
  EXPECT_EQ(printed.back(), '\n');
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(std::string(res->begin(), res->end()),
            "{\n  \"type\": \"framework/Account\",\n  \"value\": {\n    \"address\": \"" + Addr(7).String() +
                "\",\n    \"coins\": [],\n    \"public_key\": \"\",\n    \"account_number\": 1,\n"
                "    \"sequence\": 0\n  }\n}");
  EXPECT_EQ(CounterHex(ctx), "0101");
  EXPECT_EQ(ak_.GetAccount(ctx, Addr(7)), nullptr);

  const struct {
    std::vector<std::string> path;
    std::string body;
    uint32_t code;
    std::string text;
  } failures[] = {
      {{"balance"}, body, 6, "unknown request: unknown query path: balance"},
      {{}, body, 6, "unknown request: unknown query path: "},
      {{"account"}, "not json", 17, ""},
  };
  for (const auto& f : failures) {
    auto r = Query(qctx, f.path, f.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code(), f.code);
    if (!f.text.empty()) {
      EXPECT_EQ(r.error().Text(), f.text);
    }
  }
}

// The client side reads what the querier answers.
TEST_F(AccountKeeperTest, RetrieverReadsQueryAnswers) {
  struct Node final : NodeQuerier {
    AccountKeeperTest* t;
    Context ctx;
    platform::Result<std::pair<platform::Bytes, int64_t>> QueryWithData(const std::string& path,
                                                                      platform::ByteView data) const override {
      EXPECT_EQ(path, "custom/acc/account");
      auto r = t->Query(ctx, {"account"}, std::string(data.begin(), data.end()));
      if (!r) return std::unexpected(r.error());
      return std::make_pair(*r, int64_t{12});
    }
  } node;
  node.t = this;
  node.ctx = fx_.Ctx();
  auto acc = ak_.NewAccountWithAddress(node.ctx, Addr(4));
  (void)acc->SetSequence(6);
  ak_.SetAccount(node.ctx, *acc);
  AccountRetriever retriever(node);
  auto got = retriever.GetAccountWithHeight(Addr(4));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->second, 12);
  EXPECT_EQ(*retriever.GetAccountNumberSequence(Addr(4)), std::make_pair(uint64_t{0}, uint64_t{6}));
  EXPECT_TRUE(retriever.EnsureExists(Addr(5)));
}

}  // namespace
}  // namespace framework::x::auth::keeper
