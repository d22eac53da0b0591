#include "engine/types/protobuf.h"

#include <gtest/gtest.h>

#include "engine/crypto/secp256k1/secp256k1.h"
#include "engine/crypto/sr25519/sr25519.h"
#include "engine/types/test_util.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;

TEST(Pb2TmTest, PubKeySizesAndTypes) {
  struct Case {
    std::string type;
    size_t size;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ed25519", 32, ""},
      {"ed25519", 33, "invalid size for PubKeyEd25519. Got 33, expected 32"},
      {"sr25519", 31, "invalid size for PubKeySr25519. Got 31, expected 32"},
      {"secp256k1", 33, ""},
      {"secp256k1", 32, "invalid size for PubKeySecp256k1. Got 32, expected 33"},
      {"Ed25519", 32, "unknown pubkey type Ed25519"},
  };
  for (const auto& c : cases) {
    abci::types::PubKey pk;
    pk.Type = c.type;
    pk.Data = Bytes(c.size, 2);
    auto r = pb2tm::PubKey(pk);
    EXPECT_EQ(r ? "" : r.error().Text(), c.want) << c.type << " " << c.size;
  }
}

TEST(Tm2PbTest, PubKeyRoundTripsForEachKind) {
  std::vector<crypto::PubKeyPtr> keys = {
      Key(1).PubKey(),
      std::make_shared<crypto::sr25519::PubKeySr25519>(std::array<uint8_t, 32>{1, 2, 3}),
      std::make_shared<crypto::secp256k1::PubKeySecp256k1>(std::array<uint8_t, 33>{2, 9}),
  };
  for (const auto& k : keys) {
    const auto pk = tm2pb::PubKey(*k);
    auto back = pb2tm::PubKey(pk);
    ASSERT_TRUE(back.has_value()) << pk.Type;
    EXPECT_TRUE((*back)->Equals(*k)) << pk.Type;
  }
  EXPECT_EQ(tm2pb::PubKey(*keys[0]).Type, "ed25519");
  EXPECT_EQ(tm2pb::PubKey(*keys[0]).Data.size(), 32u);
  EXPECT_EQ(tm2pb::PubKey(*keys[2]).Data.size(), 33u);
}

TEST(Pb2TmTest, ValidatorUpdatesAllOrNothing) {
  std::vector<abci::types::ValidatorUpdate> ups;
  for (uint8_t i = 1; i <= 3; ++i) {
    abci::types::ValidatorUpdate u;
    u.PubKey = tm2pb::PubKey(*Key(i).PubKey());
    u.Power = i - 1;  // a power of 0 passes through
    ups.push_back(u);
  }
  auto vals = pb2tm::ValidatorUpdates(ups);
  ASSERT_TRUE(vals.has_value());
  ASSERT_EQ(vals->size(), 3u);
  EXPECT_EQ((*vals)[0]->VotingPower, 0);
  EXPECT_EQ(Bytes((*vals)[2]->Address), Bytes(Key(3).PubKey()->Address()));
  EXPECT_EQ((*vals)[2]->ProposerPriority, 0);
  ups[2].PubKey.Data.pop_back();
  auto bad = pb2tm::ValidatorUpdates(ups);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid size for PubKeyEd25519. Got 31, expected 32");
}

TEST(Tm2PbTest, HeaderParamsValidatorsAndEvidence) {
  Header h;
  h.Version = {10, 2};
  h.ChainID = "c";
  h.Height = 4;
  h.Time = platform::gotext::Time::Unix(100, 7);
  h.LastBlockID = testing::MakeBlockID(3, 5);
  h.AppHash = Bytes{1, 2};
  h.ProposerAddress = Bytes(20, 9);
  const auto ph = tm2pb::Header(h);
  EXPECT_EQ(ph.Version.Block, 10u);
  EXPECT_EQ(ph.Version.App, 2u);
  EXPECT_EQ(ph.Height, 4);
  EXPECT_EQ(ph.Time, platform::proto::Time::Unix(100, 7));
  EXPECT_EQ(ph.LastBlockId.PartsHeader.Total, 5);
  EXPECT_EQ(ph.LastBlockId.Hash, Bytes(h.LastBlockID.Hash));
  EXPECT_EQ(ph.AppHash, (Bytes{1, 2}));
  EXPECT_EQ(ph.ProposerAddress, Bytes(20, 9));

  const auto pp = tm2pb::ConsensusParams(DefaultConsensusParams());
  ASSERT_TRUE(pp.Block && pp.Evidence && pp.Validator);
  EXPECT_EQ(pp.Block->MaxBytes, 22020096);
  EXPECT_EQ(pp.Evidence->MaxAgeDuration.count(), 172800000000000);
  EXPECT_TRUE(DefaultConsensusParams().Update(&pp).Equals(DefaultConsensusParams()));

  auto key = Key(1);
  auto set = ValidatorSet::New({Validator::New(key.PubKey(), 10), Validator::New(Key(2).PubKey(), 5)});
  const auto ups = tm2pb::ValidatorUpdates(*set);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].Power, set->Validators[0]->VotingPower);

  auto a = std::make_shared<Vote>(testing::MakeVote(key, 0, SignedMsgType::kPrevote, 3, 0, testing::MakeBlockID(1)));
  auto b = std::make_shared<Vote>(testing::MakeVote(key, 0, SignedMsgType::kPrevote, 3, 0, testing::MakeBlockID(2)));
  auto ev = NewDuplicateVoteEvidence(key.PubKey(), a, b);
  const auto pe = tm2pb::Evidence(*ev, *set, platform::gotext::Time::Unix(50, 0));
  EXPECT_EQ(pe.Type, "duplicate/vote");
  EXPECT_EQ(pe.Validator.Address, Bytes(key.PubKey()->Address()));
  EXPECT_EQ(pe.Validator.Power, 10);
  EXPECT_EQ(pe.Height, 3);
  EXPECT_EQ(pe.Time, platform::proto::Time::Unix(50, 0));
  EXPECT_EQ(pe.TotalVotingPower, 15);
  MockEvidence mock;
  mock.EvidenceAddress = key.PubKey()->Address();
  EXPECT_EQ(tm2pb::Evidence(mock, *set, {}).Type, "mock/evidence");
}

}  // namespace
}  // namespace engine::types
