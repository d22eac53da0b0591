#include <gtest/gtest.h>

#include "framework/store/dbadapter/store.h"
#include "framework/store/gaskv/store.h"
#include "platform/kv/mem_db.h"

namespace framework::store::gaskv {
namespace {

Bytes B(std::string_view s) { return platform::ToBytes(s); }

TEST(GasKV, ChargesExactCostsPerOperation) {
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto meter = types::NewInfiniteGasMeter();
  auto st = NewStore(parent, meter, types::KVGasConfig());
  struct Step {
    const char* name;
    std::function<void()> op;
    types::Gas cost;
  };
  const Step steps[] = {
      {"set 5 bytes", [&] { st->Set(B("k1"), B("hello")); }, 2000 + 30 * 5},
      {"set empty", [&] { st->Set(B("k2"), {}); }, 2000},
      {"get 5 bytes", [&] { EXPECT_EQ(st->Get(B("k1")), B("hello")); }, 1000 + 3 * 5},
      {"get absent", [&] { EXPECT_FALSE(st->Get(B("nope"))); }, 1000},
      {"has", [&] { EXPECT_TRUE(st->Has(B("k1"))); }, 1000},
      {"delete", [&] { st->Delete(B("nope")); }, 1000},
      // Creation on "k1" charges its value and a step; each Next charges the entry it leaves
      // ("k1" again, then "k2" with an empty value: the flat step only).
      {"iterate", [&] {
         auto it = st->Iterator({}, {});
         while (it->Valid()) it->Next();
       }, (3 * 5 + 30) + (3 * 5 + 30) + (0 + 30)},
      {"iterate empty range", [&] { auto it = st->ReverseIterator(B("x"), B("y")); }, 0},
  };
  for (const auto& s : steps) {
    types::Gas before = meter->GasConsumed();
    s.op();
    EXPECT_EQ(meter->GasConsumed() - before, s.cost) << s.name;
  }
}

TEST(GasKV, OutOfGasSurfacesAndStopsTheWrite) {
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto meter = types::NewGasMeter(2100);
  auto st = NewStore(parent, meter, types::KVGasConfig());
  try {
    st->Set(B("k"), B("abcd"));  // 2000 flat fits, 120 per byte does not
    FAIL();
  } catch (const types::ErrorOutOfGas& e) {
    EXPECT_EQ(e.Descriptor, "WritePerByte");
  }
  EXPECT_FALSE(parent->Has(B("k")));
  EXPECT_EQ(meter->GasConsumed(), 2120u);
}

TEST(GasKV, RefusesCacheWrap) {
  auto st = NewStore(dbadapter::NewStore(platform::kv::NewMemDB()), types::NewInfiniteGasMeter(),
                     types::KVGasConfig());
  EXPECT_THROW(
      {
        try {
          st->CacheWrap();
        } catch (const platform::Panic& p) {
          EXPECT_STREQ(p.what(), "cannot CacheWrap a GasKVStore");
          throw;
        }
      },
      platform::Panic);
  EXPECT_THROW(st->CacheWrapWithTrace(nullptr, {}), platform::Panic);
  EXPECT_EQ(st->GetStoreType(), types::StoreType::DB);
}

}  // namespace
}  // namespace framework::store::gaskv
