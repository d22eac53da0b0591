#include <gtest/gtest.h>

#include <sstream>

#include "framework/store/dbadapter/store.h"
#include "framework/store/tracekv/store.h"
#include "framework/store/transient/store.h"
#include "platform/kv/mem_db.h"

namespace framework::store::tracekv {
namespace {

Bytes B(std::string_view s) { return platform::ToBytes(s); }

TEST(TraceKV, WritesOneJSONLinePerOperation) {
  auto out = std::make_shared<std::ostringstream>();
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto st = NewStore(parent, out, types::TraceContext{{"blockHeight", int64_t{64}}, {"note", std::string("<a>")}});
  st->Set(B("key"), B("value"));
  EXPECT_EQ(st->Get(B("key")), B("value"));
  st->Get(B("none"));
  EXPECT_TRUE(st->Has(B("key")));  // not traced
  {
    auto it = st->Iterator({}, {});
    ASSERT_TRUE(it->Valid());
    it->Key();
    it->Value();
  }
  st->Delete(B("key"));
  const std::string md = R"("metadata":{"blockHeight":64,"note":"\u003ca\u003e"}})";
  EXPECT_EQ(out->str(),
            R"({"operation":"write","key":"a2V5","value":"dmFsdWU=",)" + md + "\n" +
            R"({"operation":"read","key":"a2V5","value":"dmFsdWU=",)" + md + "\n" +
            R"({"operation":"read","key":"bm9uZQ==","value":"",)" + md + "\n" +
            R"({"operation":"iterKey","key":"a2V5","value":"",)" + md + "\n" +
            R"({"operation":"iterValue","key":"","value":"dmFsdWU=",)" + md + "\n" +
            R"({"operation":"delete","key":"a2V5","value":"",)" + md + "\n");
}

TEST(TraceKV, CacheWrapWithTraceTracesWhatReachesTheStore) {
  auto out = std::make_shared<std::ostringstream>();
  auto parent = dbadapter::NewStore(platform::kv::NewMemDB());
  auto cache = parent->CacheWrapWithTrace(out, {});
  cache->Set(B("k"), B("v"));
  EXPECT_EQ(out->str(), "");
  cache->Write();
  EXPECT_EQ(out->str(), "{\"operation\":\"write\",\"key\":\"aw==\",\"value\":\"dg==\",\"metadata\":null}\n");
  EXPECT_EQ(parent->Get(B("k")), B("v"));
}

TEST(TransientStore, EmptiedAtCommit) {
  auto st = transient::NewStore();
  st->Set(B("a"), B("1"));
  auto it = st->Iterator({}, {});
  auto cache = st->CacheWrap();
  cache->Set(B("b"), B("2"));
  cache->Write();
  EXPECT_TRUE(st->Has(B("b")));
  EXPECT_TRUE(st->Commit().IsZero());
  EXPECT_FALSE(st->Has(B("a")));
  EXPECT_FALSE(st->Has(B("b")));
  // An iterator opened before the commit still reads what it saw.
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(platform::ToString(it->Key()), "a");
  EXPECT_EQ(st->GetStoreType(), types::StoreType::Transient);
}

}  // namespace
}  // namespace framework::store::tracekv
