#include "engine/lite2/store/db/db.h"

#include <gtest/gtest.h>

#include "engine/lite2/test_util.h"
#include "platform/testing/temp_dir.h"

namespace engine::lite2::store::db {
namespace {

using namespace lite2::testing;

struct StoreFixture : ::testing::Test {
  platform::testing::TempDir dir;
  std::shared_ptr<platform::kv::DB> kv;
  Chain chain{10, [](int64_t h) { return Vals({static_cast<uint8_t>(h % 3 + 1)}); }};

  void SetUp() override {
    auto d = platform::kv::NewDB("lite-client-db", platform::kv::kGoLevelDBBackend, dir.path.string());
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    kv = *d;
  }
  void Save(Store& s, int64_t h) {
    ASSERT_TRUE(s.SaveSignedHeaderAndNextValidatorSet(*chain.headers.at(h), *chain.sets.at(h + 1)).has_value());
  }
};

TEST_F(StoreFixture, HeightsAndPairs) {
  auto s = New(kv, "chain-a");
  EXPECT_EQ(*s->FirstSignedHeaderHeight(), -1);
  EXPECT_EQ(*s->LastSignedHeaderHeight(), -1);
  for (int64_t h : {5, 7, 9}) Save(*s, h);
  EXPECT_EQ(*s->FirstSignedHeaderHeight(), 5);
  EXPECT_EQ(*s->LastSignedHeaderHeight(), 9);

  // What comes back is what was saved.
  auto sh = s->SignedHeader(7);
  ASSERT_TRUE(sh.has_value() && *sh);
  EXPECT_EQ((*sh)->Header->Hash(), chain.Hash(7));
  EXPECT_EQ((*sh)->Commit->Hash(), chain.headers.at(7)->Commit->Hash());
  // The next set sits at h + 1; nothing at h unless h - 1 was saved too.
  EXPECT_EQ(*s->ValidatorSet(7), nullptr);
  auto next = s->ValidatorSet(8);
  ASSERT_TRUE(next.has_value() && *next);
  EXPECT_EQ((*next)->Hash(), chain.sets.at(8)->Hash());
  EXPECT_EQ(*s->SignedHeader(6), nullptr);

  // Deleting 7 removes header 7 and the set at 8, and keeps the set at 6 (saved with 5).
  ASSERT_TRUE(s->DeleteSignedHeaderAndNextValidatorSet(7).has_value());
  EXPECT_EQ(*s->SignedHeader(7), nullptr);
  EXPECT_EQ(*s->ValidatorSet(8), nullptr);
  EXPECT_NE(*s->ValidatorSet(6), nullptr);
  ASSERT_TRUE(s->DeleteSignedHeaderAndNextValidatorSet(7).has_value());  // absent: no error

  for (int64_t h : {0, -1}) {
    EXPECT_EQ(s->SignedHeader(h).error().Text(), "negative or zero height");
    EXPECT_EQ(s->ValidatorSet(h).error().Text(), "negative or zero height");
    EXPECT_EQ(s->DeleteSignedHeaderAndNextValidatorSet(h).error().Text(), "negative or zero height");
  }
}

// Keys of another prefix and validator-set keys never count as stored headers; the store
// survives a reopen.
TEST_F(StoreFixture, PrefixesAreApartAndPersist) {
  {
    auto a = New(kv, "chain-a");
    auto b = New(kv, "chain-b");
    Save(*a, 3);
    Save(*b, 2);
    Save(*b, 8);
    EXPECT_EQ(*a->FirstSignedHeaderHeight(), 3);
    EXPECT_EQ(*a->LastSignedHeaderHeight(), 3);
    ASSERT_TRUE(a->DeleteSignedHeaderAndNextValidatorSet(3).has_value());
    // Only "vs" keys of a remain elsewhere (none) and b's keys: a is empty.
    EXPECT_EQ(*a->LastSignedHeaderHeight(), -1);
    // A lone set (saved with header 8 of b) under the greatest height.
    ASSERT_TRUE(kv->Set(platform::ToBytes("vs/chain-a/09223372036854775807"), platform::Bytes{1}).has_value());
    ASSERT_TRUE(kv->Set(platform::ToBytes("sh/chain-a/junk"), platform::Bytes{1}).has_value());
    EXPECT_EQ(*a->LastSignedHeaderHeight(), -1);
    EXPECT_EQ(*a->FirstSignedHeaderHeight(), -1);
  }
  ASSERT_TRUE(kv->Close().has_value());
  auto d = platform::kv::NewDB("lite-client-db", platform::kv::kGoLevelDBBackend, dir.path.string());
  ASSERT_TRUE(d.has_value());
  auto b = New(*d, "chain-b");
  EXPECT_EQ(*b->FirstSignedHeaderHeight(), 2);
  EXPECT_EQ(*b->LastSignedHeaderHeight(), 8);
  EXPECT_EQ((*b->SignedHeader(8))->Header->Hash(), chain.Hash(8));
}

// Damaged values are decoding errors, not crashes.
TEST_F(StoreFixture, DamagedValuesAreErrors) {
  auto s = New(kv, "c");
  Save(*s, 4);
  auto bz = *kv->Get(platform::ToBytes("sh/c/00000000000000000004"));
  ASSERT_TRUE(bz.has_value());
  for (size_t cut : {size_t{1}, bz->size() / 2, bz->size() - 1}) {
    ASSERT_TRUE(kv->Set(platform::ToBytes("sh/c/00000000000000000004"), platform::Bytes(bz->begin(), bz->begin() + cut))
                    .has_value());
    EXPECT_FALSE(s->SignedHeader(4).has_value()) << cut;
  }
  ASSERT_TRUE(kv->Set(platform::ToBytes("vs/c/00000000000000000005"), platform::Bytes{0xFF, 0xFF, 0xFF}).has_value());
  EXPECT_FALSE(s->ValidatorSet(5).has_value());
}

}  // namespace
}  // namespace engine::lite2::store::db
