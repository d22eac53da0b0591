// The Amino forms of headers, commits and validators made by the package codec: the binary form
// is the hand-written one that hashes and signatures cover, and the JSON text is pinned.
#include <gtest/gtest.h>

#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/test_util.h"
#include "engine/types/validator.h"
#include "platform/amino/amino.h"
#include "platform/encoding/base64.h"

namespace engine::types {
namespace {

std::string Hex(uint8_t fill, size_t n) { return HexBytes(platform::Bytes(n, fill)).String(); }

Header SampleHeader() {
  Header h;
  h.Version = Consensus{10, 1};
  h.ChainID = "test-chain";
  h.Height = 5;
  h.Time = platform::gotext::Time::Unix(1600000000, 5000);
  h.LastBlockID = testing::MakeBlockID(1);
  h.DataHash = platform::Bytes(32, 0xAA);
  h.ValidatorsHash = platform::Bytes(32, 0xBB);
  h.ProposerAddress = platform::Bytes(20, 0x01);
  return h;
}

TEST(RecordAminoTest, HeaderBinaryAndJson) {
  testing::Key(1);  // sets up the package codec
  for (const Header& h : {Header{}, SampleHeader()}) {
    platform::Bytes want;
    h.AppendTo(want);
    auto bz = Cdc().MarshalBinaryBare(h);
    ASSERT_TRUE(bz) << bz.error().Text();
    EXPECT_EQ(*bz, want);
    Header back;
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*bz, back));
    EXPECT_EQ(back.Hash(), h.Hash());
  }
  const Header h = SampleHeader();
  const std::string text = *Cdc().MarshalJSON(h);
  EXPECT_EQ(text, R"({"version":{"block":"10","app":"1"},"chain_id":"test-chain","height":"5",)"
                  R"("time":"2020-09-13T12:26:40.000005Z","last_block_id":{"hash":")" +
                      Hex(0x01, 32) + R"(","parts":{"total":"1","hash":")" + Hex(0xFE, 32) +
                      R"("}},"last_commit_hash":"","data_hash":")" + Hex(0xAA, 32) +
                      R"(","validators_hash":")" + Hex(0xBB, 32) +
                      R"(","next_validators_hash":"","consensus_hash":"","app_hash":"",)"
                      R"("last_results_hash":"","evidence_hash":"","proposer_address":")" +
                      Hex(0x01, 20) + R"("})");
  Header back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(text, back)) << text;
  EXPECT_EQ(back.Hash(), h.Hash());
  EXPECT_EQ(back.Time, h.Time);
}

TEST(RecordAminoTest, CommitBinaryJsonAndFreshCaches) {
  const auto key = testing::Key(2);
  const Vote v = testing::MakeVote(key, 0, SignedMsgType::kPrecommit, 4, 0, testing::MakeBlockID(7));
  Commit c(4, 0, v.BlockID, {CommitSigFromVote(&v), CommitSig::NewAbsent()});
  platform::Bytes want;
  c.AppendTo(want);
  auto bz = Cdc().MarshalBinaryBare(c);
  ASSERT_TRUE(bz) << bz.error().Text();
  EXPECT_EQ(*bz, want);

  // Decoding into a commit whose caches were filled must not keep the old hash or bit array.
  Commit target(1, 0, BlockID{}, {CommitSig::NewAbsent()});
  ASSERT_FALSE(target.Hash().empty());
  ASSERT_NE(target.BitArray(), nullptr);
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*bz, target));
  EXPECT_EQ(target.Hash(), c.Hash());
  EXPECT_EQ(target.BitArray()->String(), c.BitArray()->String());

  const std::string text = *Cdc().MarshalJSON(c);
  EXPECT_EQ(text, R"({"height":"4","round":"0","block_id":{"hash":")" + Hex(0x07, 32) +
                      R"(","parts":{"total":"1","hash":")" + Hex(0xF8, 32) +
                      R"("}},"signatures":[{"block_id_flag":2,"validator_address":")" +
                      v.ValidatorAddress.String() +
                      R"(","timestamp":"2020-09-13T12:26:40.123456789Z","signature":")" +
                      platform::encoding::Base64Encode(v.Signature) +
                      R"("},{"block_id_flag":1,"validator_address":"",)"
                      R"("timestamp":"0001-01-01T00:00:00Z","signature":null}]})");
  Commit back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(text, back)) << text;
  EXPECT_EQ(back.Hash(), c.Hash());
  EXPECT_EQ(back.GetVote(0)->SignBytes("test-chain"), c.GetVote(0)->SignBytes("test-chain"));
}

TEST(RecordAminoTest, ValidatorJson) {
  const auto key = testing::Key(3);
  auto val = Validator::New(key.PubKey(), 10);
  val->ProposerPriority = -4;
  const std::string text = *Cdc().MarshalJSON(*val);
  const platform::Bytes encoded = key.PubKey()->Bytes();
  const platform::Bytes raw(encoded.end() - 32, encoded.end());
  EXPECT_EQ(text, R"({"address":")" + val->Address.String() +
                      R"(","pub_key":{"type":"zidudodaro/PubKeyEd25519","value":")" +
                      platform::encoding::Base64Encode(raw) +
                      R"("},"voting_power":"10","proposer_priority":"-4"})");
  Validator back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(text, back)) << text;
  EXPECT_EQ(back.HashBytes(), val->HashBytes());
  EXPECT_EQ(back.ProposerPriority, -4);
}

}  // namespace
}  // namespace engine::types
