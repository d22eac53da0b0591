#include "engine/rpc/core/types/responses.h"

#include <gtest/gtest.h>

#include "engine/types/codec.h"
#include "platform/amino/amino.h"

namespace engine::rpc::core::types {
namespace {

TEST(RPCResults, BroadcastResultJSON) {
  engine::types::InitCodec();
  ResultBroadcastTx res{4, {0x0a, 0xff}, "unauthorized", {0xab, 0x01}};
  auto json = engine::types::Cdc().MarshalJSON(res);
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ(*json, R"({"code":4,"data":"0AFF","log":"unauthorized","hash":"AB01"})");

  // Async mode: only the hash is set.
  auto async = engine::types::Cdc().MarshalJSON(ResultBroadcastTx{0, {}, "", {0xef}});
  ASSERT_TRUE(async.has_value());
  EXPECT_EQ(*async, R"({"code":0,"data":"","log":"","hash":"EF"})");
}

}  // namespace
}  // namespace engine::rpc::core::types
