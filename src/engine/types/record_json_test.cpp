// The Amino forms of headers, commits and validators made by the package codec: the binary form
// is the hand-written one that hashes and signatures cover, and the JSON text is pinned.
#include <gtest/gtest.h>

#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/types/field_writer.h"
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

// The JSON text of SampleHeader.
std::string SampleHeaderJson() {
  return R"({"version":{"block":"10","app":"1"},"chain_id":"test-chain","height":"5",)"
         R"("time":"2020-09-13T12:26:40.000005Z","last_block_id":{"hash":")" +
         Hex(0x01, 32) + R"(","parts":{"total":"1","hash":")" + Hex(0xFE, 32) +
         R"("}},"last_commit_hash":"","data_hash":")" + Hex(0xAA, 32) +
         R"(","validators_hash":")" + Hex(0xBB, 32) +
         R"(","next_validators_hash":"","consensus_hash":"","app_hash":"",)"
         R"("last_results_hash":"","evidence_hash":"","proposer_address":")" +
         Hex(0x01, 20) + R"("})";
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
  EXPECT_EQ(text, SampleHeaderJson());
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

// A block of height 5 whose last commit holds one entry that did not sign.
std::shared_ptr<Block> SmallBlock() {
  auto b = std::make_shared<Block>();
  b->Header = SampleHeader();
  b->Data.Txs = {platform::Bytes{1, 2}};
  b->LastCommit = std::make_shared<Commit>(1, 0, BlockID{}, std::vector{CommitSig::NewAbsent()});
  return b;
}

// A hashed block with a transaction, evidence and a signed last commit.
std::shared_ptr<Block> FullBlock() {
  const auto key = testing::Key(4);
  const Vote c = testing::MakeVote(key, 0, SignedMsgType::kPrecommit, 1, 0, testing::MakeBlockID(3));
  auto a = std::make_shared<Vote>(testing::MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0,
                                                    testing::MakeBlockID(5)));
  auto b = std::make_shared<Vote>(testing::MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0,
                                                    testing::MakeBlockID(6)));
  auto commit = std::make_shared<Commit>(1, 0, c.BlockID, std::vector{CommitSigFromVote(&c)});
  auto block = MakeBlock(2, {platform::Bytes{7, 8, 9}, platform::Bytes{}}, commit,
                         {NewDuplicateVoteEvidence(key.PubKey(), a, b)});
  block->Header.Populate(Consensus{10, 0}, "test-chain", platform::gotext::Time::Unix(1600000001, 0),
                         c.BlockID, platform::Bytes(32, 0x11), platform::Bytes(32, 0x12),
                         platform::Bytes(32, 0x13), platform::Bytes{0x14}, {},
                         key.PubKey()->Address());
  return block;
}

TEST(RecordAminoTest, BlockBinaryIsTheHandWrittenEncoding) {
  testing::Key(1);
  const std::shared_ptr<Block> blocks[] = {std::make_shared<Block>(), SmallBlock(), FullBlock()};
  for (const auto& b : blocks) {
    const platform::Bytes want = b->Marshal();
    auto bz = Cdc().MarshalBinaryBare(*b);
    ASSERT_TRUE(bz) << bz.error().Text();
    EXPECT_EQ(*bz, want);

    // A block decoded into one whose caches are filled carries the new contents' hashes.
    Block target;
    target.Data.Txs = {platform::Bytes{0xEE}};
    target.Evidence.Evidence.clear();
    ASSERT_FALSE(target.Data.Hash().empty());
    ASSERT_TRUE(target.Unmarshal(*bz));
    EXPECT_EQ(target.Marshal(), want);
    EXPECT_EQ(target.Data.Hash(), TxsHash(b->Data.Txs));
    EXPECT_EQ(target.Evidence.Hash(), EvidenceListHash(b->Evidence.Evidence));
    EXPECT_EQ(target.Hash(), b->Hash());
    EXPECT_EQ(target.LastCommit == nullptr, b->LastCommit == nullptr);
  }
  // The full block validates after the trip through its encoding.
  Block back;
  ASSERT_TRUE(back.Unmarshal(FullBlock()->Marshal()));
  EXPECT_TRUE(back.ValidateBasic()) << back.ValidateBasic().error().Text();

  Block bad;
  EXPECT_FALSE(bad.Unmarshal(platform::Bytes{0x0A, 0x05, 0x01}));
}

TEST(RecordAminoTest, BlockJson) {
  testing::Key(1);
  const auto b = SmallBlock();
  const std::string text = *Cdc().MarshalJSON(*b);
  EXPECT_EQ(text, R"({"header":)" + SampleHeaderJson() +
                      R"(,"data":{"txs":["AQI="]},"evidence":{"evidence":null},)"
                      R"("last_commit":{"height":"1","round":"0","block_id":{"hash":"",)"
                      R"("parts":{"total":"0","hash":""}},"signatures":[{"block_id_flag":1,)"
                      R"("validator_address":"","timestamp":"0001-01-01T00:00:00Z",)"
                      R"("signature":null}]}})");
  Block back;
  ASSERT_TRUE(Cdc().UnmarshalJSON(text, back)) << text;
  EXPECT_EQ(back.Marshal(), b->Marshal());

  // Evidence travels in JSON behind its registered name and comes back whole.
  const auto full = FullBlock();
  const std::string fullText = *Cdc().MarshalJSON(*full);
  EXPECT_NE(fullText.find(R"("evidence":{"evidence":[{"type":"zidudodaro/DuplicateVoteEvidence",)"),
            std::string::npos)
      << fullText;
  Block fullBack;
  ASSERT_TRUE(Cdc().UnmarshalJSON(fullText, fullBack)) << fullText;
  EXPECT_EQ(fullBack.Marshal(), full->Marshal());
  EXPECT_EQ(fullBack.Hash(), full->Hash());

  // A block without a last commit writes null for it.
  Block empty;
  EXPECT_EQ(*Cdc().MarshalJSON(empty),
            R"({"header":{"version":{"block":"0","app":"0"},"chain_id":"","height":"0",)"
            R"("time":"0001-01-01T00:00:00Z","last_block_id":{"hash":"","parts":{"total":"0",)"
            R"("hash":""}},"last_commit_hash":"","data_hash":"","validators_hash":"",)"
            R"("next_validators_hash":"","consensus_hash":"","app_hash":"",)"
            R"("last_results_hash":"","evidence_hash":"","proposer_address":""},)"
            R"("data":{"txs":null},"evidence":{"evidence":null},"last_commit":null})");
}

TEST(RecordAminoTest, BlockMetaAndSignedHeader) {
  testing::Key(1);
  const auto full = FullBlock();
  const BlockMeta meta = NewBlockMeta(*full, nullptr);
  auto bz = Cdc().MarshalBinaryBare(meta);
  ASSERT_TRUE(bz) << bz.error().Text();
  EXPECT_EQ(*bz, meta.Marshal());
  BlockMeta back;
  ASSERT_TRUE(back.Unmarshal(*bz));
  EXPECT_EQ(back.Marshal(), meta.Marshal());
  EXPECT_TRUE(back.ValidateBasic());

  BlockMeta small;
  small.BlockID = testing::MakeBlockID(2);
  small.BlockSize = 300;
  small.Header = SampleHeader();
  small.NumTxs = 1;
  const std::string metaText = *Cdc().MarshalJSON(small);
  EXPECT_EQ(metaText, R"({"block_id":{"hash":")" + Hex(0x02, 32) +
                          R"(","parts":{"total":"1","hash":")" + Hex(0xFD, 32) +
                          R"("}},"block_size":"300","header":)" + SampleHeaderJson() +
                          R"(,"num_txs":"1"})");
  BlockMeta metaBack;
  ASSERT_TRUE(Cdc().UnmarshalJSON(metaText, metaBack)) << metaText;
  EXPECT_EQ(metaBack.Marshal(), small.Marshal());

  SignedHeader sh{std::make_shared<Header>(SampleHeader()), nullptr};
  const std::string shText = *Cdc().MarshalJSON(sh);
  EXPECT_EQ(shText, R"({"header":)" + SampleHeaderJson() + R"(,"commit":null})");
  sh.Commit = full->LastCommit;
  platform::Bytes want;
  FieldWriter w(want);
  w.Record(1, [&](platform::Bytes& o) { sh.Header->AppendTo(o); });
  w.Record(2, [&](platform::Bytes& o) { sh.Commit->AppendTo(o); });
  EXPECT_EQ(*Cdc().MarshalBinaryBare(sh), want);
  SignedHeader shBack;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(want, shBack));
  ASSERT_NE(shBack.Header, nullptr);
  ASSERT_NE(shBack.Commit, nullptr);
  EXPECT_EQ(shBack.Header->Hash(), sh.Header->Hash());
  EXPECT_EQ(shBack.Commit->Hash(), sh.Commit->Hash());
}

}  // namespace
}  // namespace engine::types
