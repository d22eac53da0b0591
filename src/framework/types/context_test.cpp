#include "framework/types/context.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/abci/types/types.h"
#include "framework/store/cachekv/store.h"
#include "framework/store/dbadapter/store.h"
#include "platform/kv/mem_db.h"

namespace framework::types {
namespace {

namespace st = store::types;

// The least multistore a context needs: one in-memory store per key, and cache layers that give
// each store a cache of its own.
class TestMultiStore : public st::CacheMultiStore {
 public:
  explicit TestMultiStore(std::map<const st::StoreKey*, std::shared_ptr<st::KVStore>> stores,
                          std::function<void()> write = {})
      : stores_(std::move(stores)), write_(std::move(write)) {}

  st::StoreType GetStoreType() const override { return st::StoreType::Multi; }
  std::shared_ptr<st::CacheMultiStore> CacheMultiStore() override {
    std::map<const st::StoreKey*, std::shared_ptr<st::KVStore>> caches;
    std::vector<std::shared_ptr<st::CacheKVStore>> layers;
    for (auto& [k, s] : stores_) {
      auto layer = s->CacheWrap();
      layers.push_back(layer);
      caches[k] = layer;
    }
    return std::make_shared<TestMultiStore>(std::move(caches), [layers] {
      for (auto& l : layers) l->Write();
    });
  }
  platform::Result<std::shared_ptr<st::CacheMultiStore>> CacheMultiStoreWithVersion(
      int64_t) override {
    throw platform::Panic("not a root multistore");
  }
  std::shared_ptr<st::KVStore> GetKVStore(const st::StoreKey& key) override {
    auto it = stores_.find(&key);
    if (it == stores_.end()) {
      throw platform::Panic("kv store with key " + key.String() +
                            " has not been registered in stores");
    }
    return it->second;
  }
  bool TracingEnabled() const override { return false; }
  void SetTracer(st::TraceWriter) override {}
  void SetTracingContext(const st::TraceContext&) override {}
  void Write() override {
    if (write_) write_();
  }

 private:
  std::map<const st::StoreKey*, std::shared_ptr<st::KVStore>> stores_;
  std::function<void()> write_;
};

class ContextTest : public ::testing::Test {
 protected:
  ContextTest()
      : key_(NewKVStoreKey("main")),
        tkey_(NewTransientStoreKey("transient")),
        ms_(std::make_shared<TestMultiStore>(
            std::map<const st::StoreKey*, std::shared_ptr<st::KVStore>>{
                {key_.get(), store::dbadapter::NewStore(platform::kv::NewMemDB())},
                {tkey_.get(), store::dbadapter::NewStore(platform::kv::NewMemDB())}})) {
    header_.ChainID = "copyright";
    header_.Height = 7;
    header_.Time = platform::proto::Time::Unix(1611821103, 500);
    header_.AppHash = {1, 2, 3};
  }

  Context Make(bool check = false) {
    return NewContext(ms_, header_, check, engine::libs::log::NewNopLogger());
  }

  std::shared_ptr<st::KVStoreKey> key_;
  std::shared_ptr<st::TransientStoreKey> tkey_;
  std::shared_ptr<TestMultiStore> ms_;
  abci::Header header_;
};

TEST_F(ContextTest, NewContextDefaults) {
  Context ctx = Make(true);
  EXPECT_FALSE(ctx.IsZero());
  EXPECT_TRUE(Context().IsZero());
  EXPECT_EQ(ctx.ChainID(), "copyright");
  EXPECT_EQ(ctx.BlockHeight(), 7);
  EXPECT_EQ(ctx.BlockTime(), platform::proto::Time::Unix(1611821103, 500));
  EXPECT_TRUE(ctx.IsCheckTx());
  EXPECT_FALSE(ctx.IsReCheckTx());
  EXPECT_TRUE(ctx.TxBytes().empty());
  EXPECT_TRUE(ctx.VoteInfos().empty());
  EXPECT_EQ(ctx.BlockGasMeter(), nullptr);
  ASSERT_NE(ctx.GasMeter(), nullptr);
  EXPECT_EQ(ctx.GasMeter()->Limit(), 0u);  // unlimited
  EXPECT_TRUE(ctx.MinGasPrices().empty());
  EXPECT_FALSE(ctx.ConsensusParams().has_value());
  ASSERT_NE(ctx.EventManager(), nullptr);
  EXPECT_TRUE(ctx.EventManager()->events().empty());
}

TEST_F(ContextTest, ChainIDIsTheContextsOwn) {
  Context ctx = Make();
  Context renamed = ctx.WithChainID("other");
  EXPECT_EQ(renamed.ChainID(), "other");
  EXPECT_EQ(renamed.BlockHeader().ChainID, "copyright");
  EXPECT_EQ(ctx.ChainID(), "copyright");

  abci::Header h = header_;
  h.ChainID = "third";
  EXPECT_EQ(ctx.WithBlockHeader(h).ChainID(), "copyright");
}

TEST_F(ContextTest, CheckAndReCheckFlags) {
  Context ctx = Make(false);
  Context re = ctx.WithIsReCheckTx(true);
  EXPECT_TRUE(re.IsCheckTx());
  EXPECT_TRUE(re.IsReCheckTx());
  Context re_off = re.WithIsReCheckTx(false);
  EXPECT_FALSE(re_off.IsReCheckTx());
  EXPECT_TRUE(re_off.IsCheckTx());
  Context check_off = re.WithIsCheckTx(false);
  EXPECT_FALSE(check_off.IsCheckTx());
  EXPECT_TRUE(check_off.IsReCheckTx());
  EXPECT_FALSE(ctx.IsCheckTx());  // untouched
}

TEST_F(ContextTest, HeaderSettersChangeOneFieldOfACopy) {
  Context ctx = Make();
  auto t = platform::proto::Time::Unix(1700000000, 0);
  Context a = ctx.WithBlockTime(t).WithBlockHeight(9).WithProposer(ConsAddress({9, 9}));
  abci::Header h = a.BlockHeader();
  EXPECT_EQ(h.Time, t);
  EXPECT_EQ(h.Height, 9);
  EXPECT_EQ(h.ProposerAddress, (platform::Bytes{9, 9}));
  EXPECT_EQ(h.AppHash, header_.AppHash);
  EXPECT_EQ(h.ChainID, "copyright");
  // The original keeps its header.
  EXPECT_EQ(ctx.BlockHeight(), 7);
  EXPECT_TRUE(ctx.BlockHeader().ProposerAddress.empty());

  // A header handed out is a copy.
  abci::Header out = ctx.BlockHeader();
  out.AppHash[0] = 42;
  out.Height = 1000;
  EXPECT_EQ(ctx.BlockHeader().AppHash, header_.AppHash);
  EXPECT_EQ(ctx.BlockHeight(), 7);
}

TEST_F(ContextTest, ConsensusParamsAreSharedInAndCopiedOut) {
  auto params = std::make_shared<abci::ConsensusParams>();
  params->Block = abci::BlockParams{};
  params->Block->MaxGas = 100;
  Context ctx = Make().WithConsensusParams(params);
  auto got = ctx.ConsensusParams();
  ASSERT_TRUE(got.has_value());
  got->Block->MaxGas = 5;
  EXPECT_EQ(ctx.ConsensusParams()->Block->MaxGas, 100);
  params->Block->MaxGas = 200;  // the caller's record is the context's
  EXPECT_EQ(ctx.ConsensusParams()->Block->MaxGas, 200);
}

TEST_F(ContextTest, CopiesShareGasMeterUntilReplaced) {
  Context a = Make();
  Context b = a.WithTxBytes({1, 2});
  a.GasMeter()->ConsumeGas(10, "x");
  EXPECT_EQ(b.GasMeter()->GasConsumed(), 10u);
  Context c = b.WithGasMeter(NewGasMeter(1000));
  c.GasMeter()->ConsumeGas(5, "y");
  EXPECT_EQ(a.GasMeter()->GasConsumed(), 10u);
  EXPECT_EQ(c.GasMeter()->GasConsumed(), 5u);
  EXPECT_TRUE(a.TxBytes().empty());
  EXPECT_EQ(b.TxBytes().size(), 2u);
}

TEST_F(ContextTest, StoresChargeTheCurrentGasMeter) {
  Context ctx = Make().WithGasMeter(NewGasMeter(1000000));
  auto kv = ctx.KVStore(*key_);
  kv->Set(platform::ToBytes("k"), platform::ToBytes("v"));
  uint64_t after_write = ctx.GasMeter()->GasConsumed();
  EXPECT_GT(after_write, 0u);
  EXPECT_EQ(ctx.KVStore(*key_)->Get(platform::ToBytes("k")), platform::ToBytes("v"));
  EXPECT_GT(ctx.GasMeter()->GasConsumed(), after_write);

  // A store taken earlier keeps the meter the context had then.
  Context other = ctx.WithGasMeter(NewGasMeter(1000000));
  kv->Has(platform::ToBytes("k"));
  EXPECT_EQ(other.GasMeter()->GasConsumed(), 0u);
  other.TransientStore(*tkey_)->Set(platform::ToBytes("t"), platform::ToBytes("1"));
  EXPECT_GT(other.GasMeter()->GasConsumed(), 0u);

  // Running out of gas surfaces from the store operation.
  Context poor = ctx.WithGasMeter(NewGasMeter(1));
  EXPECT_THROW(poor.KVStore(*key_)->Set(platform::ToBytes("a"), platform::ToBytes("b")),
               st::ErrorOutOfGas);

  auto unknown = NewKVStoreKey("main");  // same name, another key
  EXPECT_THROW(ctx.KVStore(*unknown), platform::Panic);
}

TEST_F(ContextTest, CacheContext) {
  Context ctx = Make();
  auto [cache, write] = ctx.CacheContext();
  cache.KVStore(*key_)->Set(platform::ToBytes("k"), platform::ToBytes("v"));
  cache.EventManager()->EmitEvent(NewEvent("cached"));
  EXPECT_EQ(cache.KVStore(*key_)->Get(platform::ToBytes("k")), platform::ToBytes("v"));
  EXPECT_FALSE(ctx.KVStore(*key_)->Has(platform::ToBytes("k")));
  EXPECT_TRUE(ctx.EventManager()->events().empty());
  EXPECT_GT(ctx.GasMeter()->GasConsumed(), 0u);  // gas is shared
  write();
  EXPECT_EQ(ctx.KVStore(*key_)->Get(platform::ToBytes("k")), platform::ToBytes("v"));
  EXPECT_TRUE(ctx.EventManager()->events().empty());
}

TEST_F(ContextTest, RequestContextValues) {
  static const platform::concurrency::ContextKey<std::string> kKey("k");
  static const platform::concurrency::ContextKey<std::string> kOther("k");  // same name
  Context ctx = Make();
  EXPECT_FALSE(ctx.Value(kKey).has_value());
  Context a = ctx.WithValue(kKey, std::string("1"));
  Context b = a.WithValue(kKey, std::string("2"));
  EXPECT_EQ(a.Value(kKey), "1");
  EXPECT_EQ(b.Value(kKey), "2");  // newest first
  EXPECT_FALSE(b.Value(kOther).has_value());
  EXPECT_FALSE(ctx.Value(kKey).has_value());
}

}  // namespace
}  // namespace framework::types
