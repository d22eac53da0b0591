#include <gtest/gtest.h>

#include <regex>

#include "framework/store/types/gas.h"
#include "framework/store/types/store_key.h"
#include "framework/store/types/utils.h"

namespace framework::store::types {
namespace {

TEST(PrefixEndBytes, Cases) {
  struct Case {
    Bytes prefix;
    Bytes want;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x01}, {0x02}},
      {{0x01, 0x02}, {0x01, 0x03}},
      {{0x01, 0xFF}, {0x02}},
      {{0x01, 0xFE, 0xFF, 0xFF}, {0x01, 0xFF}},
      {{0xFF}, {}},
      {{0xFF, 0xFF, 0xFF}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEndBytes(c.prefix), c.want);
  EXPECT_EQ(InclusiveEndBytes(Bytes{0x05}), (Bytes{0x05, 0x00}));
  EXPECT_EQ(InclusiveEndBytes(Bytes{}), (Bytes{0x00}));
}

TEST(StoreKey, IdentityAndText) {
  auto a = NewKVStoreKey("acc");
  auto b = NewKVStoreKey("acc");
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->Name(), "acc");
  EXPECT_TRUE(std::regex_match(a->String(), std::regex(R"(KVStoreKey\{0x[0-9a-f]+, acc\})"))) << a->String();
  EXPECT_NE(a->String(), b->String());
  auto t = NewTransientStoreKey("transient_params");
  EXPECT_TRUE(std::regex_match(t->String(), std::regex(R"(TransientStoreKey\{0x[0-9a-f]+, transient_params\})")));
  auto keys = NewKVStoreKeys({"x", "y"});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys["y"]->Name(), "y");
}

TEST(GasMeter, LimitedMeter) {
  auto m = NewGasMeter(100);
  m->ConsumeGas(60, "a");
  EXPECT_EQ(m->GasConsumed(), 60u);
  EXPECT_FALSE(m->IsOutOfGas());
  m->ConsumeGas(40, "b");
  EXPECT_TRUE(m->IsOutOfGas());
  EXPECT_FALSE(m->IsPastLimit());
  try {
    m->ConsumeGas(5, "store write");
    FAIL() << "expected out of gas";
  } catch (const ErrorOutOfGas& e) {
    EXPECT_EQ(e.Descriptor, "store write");
  }
  // The amount that went past the limit is kept.
  EXPECT_EQ(m->GasConsumed(), 105u);
  EXPECT_EQ(m->GasConsumedToLimit(), 100u);
  EXPECT_TRUE(m->IsPastLimit());
  EXPECT_EQ(m->Limit(), 100u);
  EXPECT_EQ(m->String(), "BasicGasMeter:\n  limit: 100\n  consumed: 105");
}

TEST(GasMeter, OverflowResetsToZero) {
  for (auto m : {NewGasMeter(UINT64_MAX), NewInfiniteGasMeter()}) {
    m->ConsumeGas(UINT64_MAX - 1, "fill");
    try {
      m->ConsumeGas(2, "over");
      FAIL() << "expected overflow";
    } catch (const ErrorGasOverflow& e) {
      EXPECT_EQ(e.Descriptor, "over");
      EXPECT_STREQ(e.what(), "{over}");
    }
    EXPECT_EQ(m->GasConsumed(), 0u);
  }
}

TEST(GasMeter, InfiniteMeter) {
  auto m = NewInfiniteGasMeter();
  m->ConsumeGas(UINT64_MAX, "all");
  EXPECT_EQ(m->Limit(), 0u);
  EXPECT_FALSE(m->IsOutOfGas());
  EXPECT_FALSE(m->IsPastLimit());
  EXPECT_EQ(m->GasConsumedToLimit(), UINT64_MAX);
}

TEST(CommitID, Text) {
  EXPECT_EQ((CommitID{7, Bytes{0xab, 0x01}}).String(), "CommitID{7:AB01}");
  EXPECT_TRUE(CommitID{}.IsZero());
}

}  // namespace
}  // namespace framework::store::types
