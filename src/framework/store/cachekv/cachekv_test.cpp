#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "framework/store/cachekv/store.h"
#include "framework/store/dbadapter/store.h"
#include "framework/store/types/utils.h"
#include "platform/kv/level_db.h"
#include "platform/kv/mem_db.h"

namespace framework::store::cachekv {
namespace {

using Model = std::map<Bytes, Bytes>;

Bytes B(std::string_view s) { return platform::ToBytes(s); }

std::vector<std::pair<Bytes, Bytes>> Collect(types::Iterator& it) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (; it.Valid(); it.Next()) out.emplace_back(Bytes(it.Key().begin(), it.Key().end()),
                                                 Bytes(it.Value().begin(), it.Value().end()));
  it.Close();
  return out;
}

std::vector<std::pair<Bytes, Bytes>> ModelRange(const Model& m, const Bytes& start, const Bytes& end, bool asc) {
  std::vector<std::pair<Bytes, Bytes>> out;
  for (const auto& [k, v] : m) {
    if (!start.empty() && k < start) continue;
    if (!end.empty() && !(k < end)) continue;
    out.emplace_back(k, v);
  }
  if (!asc) std::reverse(out.begin(), out.end());
  return out;
}

// Random operations on two nested cache layers over a database store, checked after every step
// against a plain map for reads and for iteration in both directions over random ranges.
TEST(CacheKV, NestedLayersMatchModel) {
  std::mt19937 rng(7);
  auto base = dbadapter::NewStore(platform::kv::NewMemDB());
  Model base_model, mid_model, top_model;
  auto mid = base->CacheWrap();
  auto top = mid->CacheWrap();
  auto key = [&] { return Bytes{static_cast<uint8_t>(rng() % 6), static_cast<uint8_t>(rng() % 4)}; };
  for (int step = 0; step < 3000; ++step) {
    Bytes k = key();
    switch (rng() % 10) {
      case 0: case 1: case 2: {
        Bytes v = {static_cast<uint8_t>(rng())};
        if (rng() % 5 == 0) v.clear();  // empty values are values
        top->Set(k, v);
        top_model[k] = v;
        break;
      }
      case 3: case 4:
        top->Delete(k);
        top_model.erase(k);
        break;
      case 5:
        top->Write();
        mid_model = top_model;
        break;
      case 6:
        if (rng() % 4 == 0) {
          mid->Write();
          base_model = mid_model;
          top = mid->CacheWrap();  // discard top's pending changes
          top_model = mid_model;
        }
        break;
      default: {
        auto got = top->Get(k);
        auto it = top_model.find(k);
        ASSERT_EQ(got.has_value(), it != top_model.end());
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
        ASSERT_EQ(top->Has(k), got.has_value());
      }
    }
    if (step % 7 == 0) {
      Bytes s = rng() % 3 ? key() : Bytes{};
      Bytes e = rng() % 3 ? key() : Bytes{};
      auto a = top->Iterator(s, e);
      ASSERT_EQ(Collect(*a), ModelRange(top_model, s, e, true)) << "step " << step;
      auto r = top->ReverseIterator(s, e);
      ASSERT_EQ(Collect(*r), ModelRange(top_model, s, e, false)) << "step " << step;
    }
  }
  // The base only ever sees what the middle layer wrote.
  auto all = base->Iterator({}, {});
  EXPECT_EQ(Collect(*all), ModelRange(base_model, {}, {}, true));
}

TEST(CacheKV, WriteAppliesInAscendingOrderAndOnlyOnce) {
  struct Recorder final : types::KVStore {
    std::vector<std::string> ops;
    types::StoreType GetStoreType() const override { return types::StoreType::DB; }
    std::optional<Bytes> Get(ByteView) override { return std::nullopt; }
    bool Has(ByteView) override { return false; }
    void Set(ByteView k, ByteView) override { ops.push_back("set " + platform::ToString(k)); }
    void Delete(ByteView k) override { ops.push_back("del " + platform::ToString(k)); }
    std::unique_ptr<types::Iterator> Iterator(ByteView, ByteView) override { return nullptr; }
    std::unique_ptr<types::Iterator> ReverseIterator(ByteView, ByteView) override { return nullptr; }
    std::shared_ptr<types::CacheKVStore> CacheWrap() override { return nullptr; }
    std::shared_ptr<types::CacheKVStore> CacheWrapWithTrace(types::TraceWriter, types::TraceContext) override {
      return nullptr;
    }
  };
  auto rec = std::make_shared<Recorder>();
  auto c = NewStore(rec);
  c->Set(B("c"), B("1"));
  c->Delete(B("a"));
  c->Get(B("z"));  // a read is not a change
  c->Set(B("b"), B("2"));
  c->Write();
  EXPECT_EQ(rec->ops, (std::vector<std::string>{"del a", "set b", "set c"}));
  c->Write();
  EXPECT_EQ(rec->ops.size(), 3u);
  c->Set(B("d"), B("4"));
  c->Write();
  EXPECT_EQ(rec->ops.back(), "set d");
  EXPECT_EQ(rec->ops.size(), 4u);
}

// Deleting (and writing) keys while walking a prefix must neither skip nor repeat keys, at every
// layer: cache over cache over a real LevelDB folder.
TEST(CacheKV, DeleteWhileIterating) {
  auto dir = std::filesystem::temp_directory_path() / ("cachekv_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = platform::kv::LevelDB::Open(dir.string());
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto base = dbadapter::NewStore(*db);
  for (char c = 'a'; c <= 'f'; ++c) base->Set(B(std::string("p") + c), B("v"));
  base->Set(B("q"), B("outside"));
  auto mid = base->CacheWrap();
  mid->Set(B("pc2"), B("cached"));
  mid->Delete(B("pd"));
  auto top = mid->CacheWrap();
  top->Set(B("pe2"), B("top"));

  for (bool asc : {true, false}) {
    auto layer = top->CacheWrap();
    std::vector<std::string> seen;
    auto it = asc ? types::KVStorePrefixIterator(*layer, B("p")) : types::KVStoreReversePrefixIterator(*layer, B("p"));
    for (; it->Valid(); it->Next()) {
      seen.push_back(platform::ToString(it->Key()));
      layer->Delete(it->Key());
      layer->Set(B("pz"), B("new"));  // a write ahead of the iterator is not visited
    }
    it->Close();
    std::vector<std::string> want = {"pa", "pb", "pc", "pc2", "pe", "pe2", "pf"};
    if (!asc) std::reverse(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    auto rest = types::KVStorePrefixIterator(*layer, B("p"));
    auto left = Collect(*rest);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(platform::ToString(left[0].first), "pz");
  }
  // Nothing reached the database until written.
  EXPECT_TRUE(base->Has(B("pd")));
  top->Write();
  mid->Write();
  EXPECT_FALSE(base->Has(B("pd")));
  EXPECT_EQ(base->Get(B("pe2")), B("top"));
  (*db)->Close();
  std::filesystem::remove_all(dir);
}

TEST(CacheKV, EmptyValueIsPresentAndEmptyRangeVisitsNothing) {
  auto c = NewStore(dbadapter::NewStore(platform::kv::NewMemDB()));
  c->Set(B("k"), {});
  ASSERT_TRUE(c->Get(B("k")).has_value());
  EXPECT_TRUE(c->Get(B("k"))->empty());
  EXPECT_FALSE(c->Get(B("other")).has_value());
  auto it = c->Iterator(B("z"), B("a"));
  EXPECT_FALSE(it->Valid());
  auto r = c->ReverseIterator(B("k"), B("k"));
  EXPECT_FALSE(r->Valid());
}

}  // namespace
}  // namespace framework::store::cachekv
