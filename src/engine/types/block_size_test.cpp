#include "engine/types/block_size.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace engine::types {
namespace {

TEST(BlockSizeTest, RoomForTransactions) {
  EXPECT_EQ(MaxDataBytes(22020096, 1, 0), 22019230);
  EXPECT_EQ(MaxDataBytes(22020096, 1, 2), 22019230 - 2 * 484);
  EXPECT_EQ(MaxDataBytesUnknownEvidence(22020096, 1), 19817221);
  EXPECT_EQ(MaxDataBytes(643 + 223, 1, 0), 0);
  EXPECT_EQ(MaxEvidencePerBlock(22020096), 4549);
}

TEST(BlockSizeTest, TooSmallBlocksRaise) {
  try {
    MaxDataBytes(1000, 2, 0);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(),
                 "Negative MaxDataBytes. Block.MaxBytes=1000 is too small to accommodate "
                 "header&lastCommit&evidence=1089");
  }
  try {
    MaxDataBytesUnknownEvidence(1000, 2);
    FAIL();
  } catch (const platform::Panic& p) {
    EXPECT_STREQ(p.what(),
                 "Negative MaxDataBytesUnknownEvidence. Block.MaxBytes=1000 is too small to "
                 "accommodate header&lastCommit&evidence=1189");
  }
}

}  // namespace
}  // namespace engine::types
