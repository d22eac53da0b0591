#include <gtest/gtest.h>

#include "framework/store/dbadapter/store.h"
#include "framework/store/prefix/store.h"
#include "framework/store/types/utils.h"
#include "platform/kv/mem_db.h"

namespace framework::store::prefix {
namespace {

Bytes B(std::string_view s) { return platform::ToBytes(s); }

std::vector<std::string> Keys(types::Iterator& it) {
  std::vector<std::string> out;
  for (; it.Valid(); it.Next()) out.push_back(platform::ToString(it.Key()));
  return out;
}

TEST(PrefixStore, MapsKeysUnderThePrefix) {
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  parent->Set(B("a"), B("before"));
  parent->Set(B("pre"), B("prefix itself"));
  parent->Set(B("prf"), B("after"));
  auto st = NewStore(parent, B("pre"));
  st->Set(B("x"), B("1"));
  st->Set(B("y"), B("2"));
  EXPECT_EQ(parent->Get(B("prex")), B("1"));
  EXPECT_EQ(st->Get(B("y")), B("2"));
  EXPECT_EQ(st->Get({}), B("prefix itself"));
  EXPECT_TRUE(st->Has(B("x")));
  st->Delete(B("x"));
  EXPECT_FALSE(parent->Has(B("prex")));

  struct Case {
    std::string start, end;
    bool asc;
    std::vector<std::string> want;
  };
  st->Set(B("x"), B("1"));
  const Case cases[] = {
      {"", "", true, {"", "x", "y"}},
      {"", "", false, {"y", "x", ""}},
      {"x", "", true, {"x", "y"}},
      {"", "y", true, {"", "x"}},
      {"x", "y", false, {"x"}},
      {"y", "x", true, {}},
  };
  for (const auto& c : cases) {
    auto it = c.asc ? st->Iterator(B(c.start), B(c.end)) : st->ReverseIterator(B(c.start), B(c.end));
    EXPECT_EQ(Keys(*it), c.want) << c.start << ".." << c.end << (c.asc ? " asc" : " desc");
  }
}

TEST(PrefixStore, AllFFPrefixStopsAtTheLastPrefixedKey) {
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto st = NewStore(parent, Bytes{0xFF, 0xFF});
  st->Set(B("a"), B("1"));
  parent->Set(Bytes{0xFF}, B("outside"));
  auto it = st->Iterator({}, {});
  EXPECT_EQ(Keys(*it), std::vector<std::string>{"a"});
  auto r = st->ReverseIterator({}, {});
  EXPECT_EQ(Keys(*r), std::vector<std::string>{"a"});
}

TEST(PrefixStore, CacheWrapKeepsWritesUntilWrite) {
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto st = NewStore(parent, B("m/"));
  auto cache = st->CacheWrap();
  cache->Set(B("k"), B("v"));
  EXPECT_FALSE(parent->Has(B("m/k")));
  cache->Write();
  EXPECT_EQ(parent->Get(B("m/k")), B("v"));
  auto it = types::KVStorePrefixIterator(*st, B("k"));
  EXPECT_EQ(Keys(*it), std::vector<std::string>{"k"});
}

}  // namespace
}  // namespace framework::store::prefix
