#include "engine/lite/proxy/validate.h"

#include <gtest/gtest.h>

#include "engine/types/test_util.h"

namespace engine::lite::proxy {
namespace {

std::shared_ptr<engine::types::Block> BlockAt(int64_t height, std::vector<std::string> txs) {
  engine::types::Txs list;
  for (auto& t : txs) list.push_back(platform::ToBytes(t));
  auto b = engine::types::MakeBlock(height, list, nullptr, {});
  b->Header.ChainID = "lite-chain";
  // A header without a validators hash has no hash at all.
  b->Header.ValidatorsHash = libs::bytes::HexBytes(platform::Bytes(32, 1));
  return b;
}

TEST(LiteProxyValidate, HeadersAndBlocks) {
  engine::types::InitCodec();
  auto certified = BlockAt(5, {"a=1", "b=2"});
  engine::types::SignedHeader sh;
  sh.Header = std::make_shared<engine::types::Header>(certified->Header);

  EXPECT_TRUE(ValidateHeader(std::make_shared<engine::types::Header>(certified->Header), sh));
  EXPECT_TRUE(ValidateBlock(certified, sh));

  auto otherHash = std::make_shared<engine::types::Header>(certified->Header);
  otherHash->AppHash = libs::bytes::HexBytes(platform::Bytes(8, 9));
  auto otherHeight = std::make_shared<engine::types::Header>(certified->Header);
  otherHeight->Height = 6;
  struct Case {
    std::string name;
    std::shared_ptr<engine::types::Header> head;
    engine::types::SignedHeader sh;
    std::string error;
  } headers[] = {
      {"no header", nullptr, sh, "expecting a non-nil Header"},
      {"empty signed header", otherHash, engine::types::SignedHeader{}, "unexpected empty SignedHeader"},
      {"other height", otherHeight, sh, "header heights mismatched"},
      {"same height, other hash", otherHash, sh, "headers don't match"},
  };
  for (const auto& c : headers) {
    auto r = ValidateHeader(c.head, c.sh);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.error) << c.name;
  }

  // Altered transactions under the certified header: the header matches, the data does not.
  auto altered = BlockAt(5, {"a=1", "b=2"});
  altered->Header = certified->Header;
  altered->Data = engine::types::Data(engine::types::Txs{platform::ToBytes("a=1"), platform::ToBytes("b=3")});
  auto r = ValidateBlock(altered, sh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "data hash doesn't match header");
  EXPECT_EQ(ValidateBlock(nullptr, sh).error().Text(), "expecting a non-nil Block");
}

}  // namespace
}  // namespace engine::lite::proxy
