#include "engine/types/params.h"

#include <gtest/gtest.h>

#include "engine/crypto/tmhash/tmhash.h"

namespace engine::types {
namespace {

TEST(ConsensusParamsTest, DefaultsAreValid) {
  const auto p = DefaultConsensusParams();
  EXPECT_EQ(p.Block.MaxBytes, 22020096);
  EXPECT_EQ(p.Block.MaxGas, -1);
  EXPECT_EQ(p.Block.TimeIotaMs, 1000);
  EXPECT_EQ(p.Evidence.MaxAgeNumBlocks, 100000);
  EXPECT_EQ(p.Evidence.MaxAgeDuration, 172800000000000);
  EXPECT_EQ(p.Validator.PubKeyTypes, std::vector<std::string>{"ed25519"});
  EXPECT_TRUE(p.Validate().has_value());
  EXPECT_TRUE(p.Validator.IsValidPubkeyType("ed25519"));
  EXPECT_FALSE(p.Validator.IsValidPubkeyType("Ed25519"));
}

TEST(ConsensusParamsTest, ValidationMessagesInOrder) {
  struct Case {
    std::function<void(ConsensusParams&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](auto& p) { p.Block.MaxBytes = 0; }, "block.MaxBytes must be greater than 0. Got 0"},
      {[](auto& p) { p.Block.MaxBytes = kMaxBlockSizeBytes; }, ""},
      {[](auto& p) { p.Block.MaxBytes = kMaxBlockSizeBytes + 1; },
       "block.MaxBytes is too big. 104857601 > 104857600"},
      {[](auto& p) { p.Block.MaxGas = -2; }, "block.MaxGas must be greater or equal to -1. Got -2"},
      {[](auto& p) { p.Block.TimeIotaMs = 0; }, "block.TimeIotaMs must be greater than 0. Got 0"},
      {[](auto& p) { p.Evidence.MaxAgeNumBlocks = -1; },
       "evidenceParams.MaxAgeNumBlocks must be greater than 0. Got -1"},
      {[](auto& p) { p.Evidence.MaxAgeDuration = 0; },
       "evidenceParams.MaxAgeDuration must be grater than 0 if provided, Got 0s"},
      {[](auto& p) { p.Evidence.MaxAgeDuration = -3600000000000; },
       "evidenceParams.MaxAgeDuration must be grater than 0 if provided, Got -1h0m0s"},
      {[](auto& p) { p.Validator.PubKeyTypes.clear(); },
       "len(Validator.PubKeyTypes) must be greater than 0"},
      {[](auto& p) { p.Validator.PubKeyTypes = {"secp256k1", "sr25519", "rsa", "x"}; },
       "params.Validator.PubKeyTypes[2], rsa, is an unknown pubkey type"},
      {[](auto& p) {
         p.Block.MaxBytes = -1;
         p.Validator.PubKeyTypes.clear();
       },
       "block.MaxBytes must be greater than 0. Got -1"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto p = DefaultConsensusParams();
    cases[i].change(p);
    auto r = p.Validate();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
}

TEST(ConsensusParamsTest, HashCoversOnlyBlockLimits) {
  auto p = DefaultConsensusParams();
  // Field 1 = 22020096, field 2 = -1 as a ten-byte varint.
  const platform::Bytes encoded = {0x08, 0x80, 0x80, 0xC0, 0x0A, 0x10, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  EXPECT_EQ(p.Hash(), crypto::tmhash::Sum(encoded));
  auto q = p;
  q.Block.TimeIotaMs = 7;
  q.Evidence.MaxAgeNumBlocks = 1;
  q.Validator.PubKeyTypes = {"secp256k1"};
  EXPECT_EQ(q.Hash(), p.Hash());
  EXPECT_FALSE(q.Equals(p));
  q = p;
  EXPECT_TRUE(q.Equals(p));
  q.Block.MaxGas = 0;
  EXPECT_NE(q.Hash(), p.Hash());
  q.Block.MaxBytes = 0;
  q.Block.MaxGas = 0;
  EXPECT_THROW(q.Hash(), platform::Panic);
}

}  // namespace
}  // namespace engine::types
