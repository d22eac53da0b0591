// The Amino forms of headers, commits, blocks and validators made by the package codec: the
// binary forms that hashes and signatures cover and the JSON texts are pinned.
#include <gtest/gtest.h>

#include "engine/types/block.h"
#include "engine/types/commit.h"
#include "engine/types/evidence.h"
#include "engine/crypto/tmhash/tmhash.h"
#include "engine/types/test_util.h"
#include "engine/types/validator.h"
#include "platform/amino/amino.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

std::string Hex(uint8_t fill, size_t n) { return HexBytes(platform::Bytes(n, fill)).String(); }
std::string Upper(const platform::Bytes& b) { return platform::encoding::HexEncodeUpper(b); }
// The SHA-256 of an encoding too long to pin whole, and its length.
std::string Digest(const platform::Bytes& b) {
  return Upper(crypto::tmhash::Sum(b)) + " " + std::to_string(b.size());
}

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
  // The empty header writes only its zero time, with its seconds; it has no hash.
  struct Case {
    Header h;
    std::string hex, hash;
  };
  const Case cases[] = {
      {Header{}, "220B088092B8C398FEFFFFFF01", ""},
      {SampleHeader(),
       "0A04080A1001120A746573742D636861696E180522090880A0F8FA051088272A480A200101010101010101010101010101010101010101010101010101010101010101122408011220FEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFEFE3A20AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA4220BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB72140101010101010101010101010101010101010101",
       "26167ECC2A6F7BCF5D904861DF0D8C69CFA1CBCAFEC89DB447EDC7E347A1FBE5"},
  };
  for (const auto& c : cases) {
    auto bz = Cdc().MarshalBinaryBare(c.h);
    ASSERT_TRUE(bz) << bz.error().Text();
    EXPECT_EQ(Upper(*bz), c.hex);
    EXPECT_EQ(Upper(c.h.Hash()), c.hash);
    Header back;
    ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*bz, back));
    EXPECT_EQ(back.Hash(), c.h.Hash());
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
  auto bz = Cdc().MarshalBinaryBare(c);
  ASSERT_TRUE(bz) << bz.error().Text();
  EXPECT_EQ(Upper(*bz), "08041A480A200707070707070707070707070707070707070707070707070707070707070707122408011220F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F8F82267080212146A3803D5F059902A1C6DAFBC9BA4729212F7CAAC1A0B0880A0F8FA0510959AEF3A22404CA2E3EA0731054F1796D3E1D4BC6AF6A9251869E41D1E269C7EA4F731F1967298BAD56838143E0868A226021B0D39B8D27082A53F535B88BA58DCFC56119B0A220F08011A0B088092B8C398FEFFFFFF01");
  EXPECT_EQ(Upper(c.Hash()), "24BD1A5F0D46C36A52C6CC8ECD0784A909B67D9483616E16554947EF65B1AEE0");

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

TEST(RecordAminoTest, BlockBinaryForm) {
  testing::Key(1);
  struct Case {
    std::shared_ptr<Block> b;
    std::string digest, hash, parts;
  };
  const Case cases[] = {
      {std::make_shared<Block>(), "EC5E32A260CE1BAE65EA6FFF618D9995B6D81091E111DE11D538F9EEF9D6809F 15", "", "0E98DD176C4D33773F7E7DF4CB06A4E142CA144088F35918FD438E08FAB8ABF3"},
      {SmallBlock(), "BD39098FC2AF4490BBBE343B973CA5E37349B9D381EC9972156747776ADC5E83 259", "8E83EDEE5B6B9C6A5376BAFC7EE906750AF37A9AE1D926AAD132FDCAF84B7871", "9DF9BF04233B4FF98F5336C32D71E5A19ACE01DF3430D0E58E6EC1AA2828FF33"},
      {FullBlock(), "578FFD419663B35D502207E44344B012B168A506BE5BED40CB1580C226B7B760 938", "AF06945FF35608B170DCCA6C9092A6AB434B5420A179D47BDE40AD979369AD48", "F7B6C8C9148FF35213F38EFBB466E8CF6C438D8DBF8B0B067E77F81DF1BCD2BF"},
  };
  for (const auto& [b, digest, hash, parts] : cases) {
    EXPECT_EQ(Upper(b->Hash()), hash);  // fills the content hashes of a block with a last commit
    const platform::Bytes want = b->Marshal();
    EXPECT_EQ(Digest(want), digest);
    EXPECT_EQ(Upper(b->MakePartSet(kBlockPartSizeBytes)->Hash()), parts);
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
    // A decoded block always holds a last commit: an empty one where the encoding had none.
    ASSERT_NE(target.LastCommit, nullptr);
    if (!b->LastCommit) {
      EXPECT_EQ(target.LastCommit->Size(), 0);
    }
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
  EXPECT_EQ(Digest(*bz), "89AA7819915CD380DDB6A4DEC526CDE79248B8457E296DD1679DB1641C35F244 373");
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
  const platform::Bytes want = *Cdc().MarshalBinaryBare(sh);
  EXPECT_EQ(Digest(want), "207307FFE2BF6628BA8C57C37E276440757B956BC2D1E476131FC5FF08BC62F1 382");
  // The full block's evidence as its hash covers it.
  EXPECT_EQ(Digest(full->Evidence.Evidence[0]->Bytes()), "7DD51D263E50B10E79FAC1A2C96DFE6E971F9E5FF1BC38024F4288F1FB3A4D81 407");
  SignedHeader shBack;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(want, shBack));
  ASSERT_NE(shBack.Header, nullptr);
  ASSERT_NE(shBack.Commit, nullptr);
  EXPECT_EQ(shBack.Header->Hash(), sh.Header->Hash());
  EXPECT_EQ(shBack.Commit->Hash(), sh.Commit->Hash());
}

}  // namespace
}  // namespace engine::types
