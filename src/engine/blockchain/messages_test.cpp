#include "engine/blockchain/messages.h"

#include <gtest/gtest.h>

#include "engine/blockchain/test_util.h"

namespace engine::blockchain {
namespace {

using platform::Bytes;

TEST(BlockchainMessages, RoundTripsAndChecks) {
  testing::SourceChain src(2);
  auto block = src.store->LoadBlock(1);
  ASSERT_TRUE(block);
  bcBlockResponseMessage resp;
  resp.Block = block;

  struct Case {
    std::string name;
    Bytes bytes;
    std::string text;     // String of the decoded message
    std::string invalid;  // ValidateBasic's error, empty when valid
  };
  std::vector<Case> cases = {
      {"block request", encodeMsg(bcBlockRequestMessage(7)), "[bcBlockRequestMessage 7]", ""},
      {"no block", encodeMsg(bcNoBlockResponseMessage(7)), "[bcNoBlockResponseMessage 7]", ""},
      {"status request", encodeMsg(bcStatusRequestMessage(0)), "[bcStatusRequestMessage 0]", ""},
      {"status response", encodeMsg(bcStatusResponseMessage(3)), "[bcStatusResponseMessage 3]", ""},
      {"negative status", encodeMsg(bcStatusRequestMessage(-1)), "[bcStatusRequestMessage -1]", "negative Height"},
      {"negative request", encodeMsg(bcBlockRequestMessage(-5)), "[bcBlockRequestMessage -5]", "negative Height"},
      {"block", encodeMsg(resp), "[bcBlockResponseMessage 1]", ""},
      {"no block inside", encodeMsg(bcBlockResponseMessage{}), "[bcBlockResponseMessage <nil>]", "nil block"},
  };
  for (const auto& c : cases) {
    auto m = decodeMsg(c.bytes);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    ASSERT_TRUE(*m) << c.name;
    EXPECT_EQ((*m)->String(), c.text) << c.name;
    auto v = (*m)->ValidateBasic();
    EXPECT_EQ(v ? "" : v.error().Text(), c.invalid) << c.name;
  }
  // The first block travels without its empty last commit; decoded, it gets it back, so it
  // hashes as it did where it was made.
  auto back = decodeMsg(encodeMsg(resp));
  auto* got = dynamic_cast<const bcBlockResponseMessage*>(back->get());
  ASSERT_TRUE(got && got->Block && got->Block->LastCommit);
  EXPECT_EQ(got->Block->Hash(), platform::Bytes(src.store->LoadBlockMeta(1)->BlockID.Hash));
  bcBlockResponseMessage resp2;
  resp2.Block = src.store->LoadBlock(2);
  auto back2 = decodeMsg(encodeMsg(resp2));
  auto* got2 = dynamic_cast<const bcBlockResponseMessage*>(back2->get());
  ASSERT_TRUE(got2 && got2->Block);
  EXPECT_EQ(got2->Block->Hash(), resp2.Block->Hash());
  EXPECT_FALSE(got2->Block->Hash().empty());
}

TEST(BlockchainMessages, RefusesBadInput) {
  const Bytes req = encodeMsg(bcBlockRequestMessage(7));
  std::vector<std::pair<std::string, Bytes>> bad = {
      {"truncated prefix", Bytes(req.begin(), req.begin() + 2)},
      {"unknown prefix", Bytes{0x01, 0x02, 0x03, 0x04, 0x08, 0x01}},
      {"bad varint", Bytes{req[0], req[1], req[2], req[3], 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(decodeMsg(bytes)) << name;

  // The size check comes before any decoding: one byte over is refused with the exact text.
  Bytes big(maxMsgSize + 1, 0);
  auto r = decodeMsg(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "msg exceeds max size (104857606 > 104857605)");
  big.pop_back();
  auto atLimit = decodeMsg(big);  // goes on to decoding, which refuses the zeros
  ASSERT_FALSE(atLimit);
  EXPECT_EQ(atLimit.error().Text().find("msg exceeds max size"), std::string::npos);
}

}  // namespace
}  // namespace engine::blockchain
