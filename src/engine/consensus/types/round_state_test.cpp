#include "engine/consensus/types/round_state.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/state/test_util.h"
#include "engine/types/codec.h"
#include "engine/types/test_util.h"

namespace engine::consensus::types {
namespace {

PeerRoundState SamplePeerRoundState() {
  PeerRoundState p;
  p.Height = 7;
  p.Round = 2;
  p.Step = RoundStepType::kPrevote;
  p.StartTime = platform::gotext::Time::Unix(1600000000, 123456789);
  p.Proposal = true;
  p.ProposalBlockPartsHeader = engine::types::PartSetHeader{3, platform::Bytes(32, 0xAB)};
  p.ProposalBlockParts = libs::bits::NewBitArray(3);
  p.ProposalBlockParts->SetIndex(1, true);
  p.ProposalPOLRound = 1;
  p.Prevotes = libs::bits::NewBitArray(70);
  p.Prevotes->SetIndex(0, true);
  p.Prevotes->SetIndex(69, true);
  p.LastCommitRound = 0;
  p.LastCommit = libs::bits::NewBitArray(4);
  return p;
}

TEST(PeerRoundState, NewRecordText) {
  PeerRoundState p;
  EXPECT_EQ(p.String(),
            "PeerRoundState{\n  0/-1/RoundStepUnknown @" + platform::gotext::Time().String() +
                "\n  Proposal 0:000000000000 -> nil-BitArray\n  POL      nil-BitArray (round -1)\n"
                "  Prevotes   nil-BitArray\n  Precommits nil-BitArray\n  LastCommit nil-BitArray (round -1)\n"
                "  Catchup    nil-BitArray (round -1)\n}");
  // Indented: every inner line and the closing brace carry the indent.
  const std::string indented = p.StringIndented("  ");
  EXPECT_NE(indented.find("\n    Prevotes   nil-BitArray\n"), std::string::npos) << indented;
  EXPECT_TRUE(indented.ends_with("\n  }")) << indented;
}

TEST(PeerRoundState, BinaryRoundTripAndBuffers) {
  const PeerRoundState p = SamplePeerRoundState();
  auto bz = p.Marshal();
  ASSERT_TRUE(bz.has_value()) << bz.error().Text();
  EXPECT_EQ(p.Size(), static_cast<int>(bz->size()));

  PeerRoundState back;
  ASSERT_TRUE(back.Unmarshal(*bz).has_value());
  EXPECT_EQ(back.String(), p.String());
  EXPECT_EQ(back.CatchupCommit, nullptr);
  EXPECT_EQ(back.ProposalPOL, nullptr);
  EXPECT_EQ(*back.Marshal(), *bz);

  struct Case {
    size_t buf;
    int copied;
  };
  for (const Case c : {Case{0, 0}, Case{5, 5}, Case{bz->size(), int(bz->size())}, Case{bz->size() + 9, int(bz->size())}}) {
    SCOPED_TRACE(c.buf);
    std::vector<uint8_t> buf(c.buf, 0xEE);
    auto [n, err] = p.MarshalTo(buf);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(n, c.copied);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + n, bz->begin()));
    for (size_t i = size_t(n); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE);
  }
}

TEST(PeerRoundState, BadBytesAreRefusedAndLeaveTheRecord) {
  const PeerRoundState p = SamplePeerRoundState();
  const platform::Bytes good = *p.Marshal();
  // A bit array whose words do not cover its length (field 10: 70 bits, one word).
  const platform::Bytes shortWords = {0x52, 0x04, 0x08, 0x46, 0x10, 0x01};
  const std::vector<platform::Bytes> bad = {
      platform::Bytes(good.begin(), good.end() - 3),  // truncated
      {0xFF, 0xFF, 0xFF},                             // garbage
      shortWords,
  };
  for (const auto& b : bad) {
    PeerRoundState into = SamplePeerRoundState();
    EXPECT_FALSE(into.Unmarshal(b).has_value());
    EXPECT_EQ(into.String(), p.String());
  }
}

TEST(RoundStateSimple, BinaryRoundTrip) {
  RoundStateSimple s;
  s.HeightRoundStep = "12/0/3";
  s.StartTime = platform::gotext::Time::Unix(1600000000, 5);
  s.ProposalBlockHash = libs::bytes::HexBytes(platform::Bytes(32, 1));
  s.Votes = R"([{"round":"0"}])";
  s.Proposer.Address = libs::bytes::HexBytes(platform::Bytes(20, 2));
  s.Proposer.Index = 3;
  auto bz = s.Marshal();
  ASSERT_TRUE(bz.has_value());
  EXPECT_EQ(s.Size(), static_cast<int>(bz->size()));
  RoundStateSimple back;
  ASSERT_TRUE(back.Unmarshal(*bz).has_value());
  EXPECT_EQ(back.HeightRoundStep, s.HeightRoundStep);
  EXPECT_EQ(back.StartTime, s.StartTime);
  EXPECT_EQ(back.ProposalBlockHash, s.ProposalBlockHash);
  EXPECT_TRUE(back.LockedBlockHash.empty());
  EXPECT_EQ(back.Votes, s.Votes);
  EXPECT_EQ(back.Proposer.Address, s.Proposer.Address);
  EXPECT_EQ(back.Proposer.Index, 3);
  std::vector<uint8_t> three(3);
  EXPECT_EQ(s.MarshalTo(three).first, 3);
}

struct RoundStateFixture {
  engine::types::GenesisDoc doc = state::testing::Genesis(2);
  RoundState rs;
  RoundStateFixture() {
    engine::types::InitCodec();
    std::vector<engine::types::ValidatorPtr> list;
    for (auto& g : doc.Validators) list.push_back(engine::types::Validator::New(g.PubKey, g.Power));
    auto vals = engine::types::ValidatorSet::New(list);
    rs.Height = 3;
    rs.Round = 1;
    rs.Step = RoundStepType::kPrecommit;
    rs.StartTime = platform::gotext::Time::Unix(1600000000, 0);
    rs.Validators = vals;
    rs.LastValidators = vals;
    rs.Votes = std::make_shared<HeightVoteSet>("test-chain", 3, vals);
    rs.Votes->SetRound(1);
  }
};

TEST(RoundState, IndentedText) {
  RoundStateFixture f;
  const std::string text = f.rs.StringIndented("> ");
  EXPECT_TRUE(text.starts_with("RoundState{\n>   H:3 R:1 S:RoundStepPrecommit\n>   StartTime:     ")) << text;
  for (const std::string line :
       {"\n>   Proposal:      <nil>\n", "\n>   ProposalBlock: nil-PartSet nil-Block\n", "\n>   LockedRound:   -1\n",
        "\n>   LockedBlock:   nil-PartSet nil-Block\n", "\n>   ValidRound:   -1\n",
        "\n>   ValidBlock:   nil-PartSet nil-Block\n", "\n>   LastCommit:    nil-VoteSet\n", "\n>   Votes:         HeightVoteSet{H:3",
        "\n>   LastValidators:ValidatorSet{"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_TRUE(text.ends_with("\n> }")) << text;
  EXPECT_EQ(f.rs.String(), f.rs.StringIndented(""));
}

TEST(RoundState, JSONHasEveryFieldInOrder) {
  RoundStateFixture f;
  auto text = f.rs.MarshalJSON();
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"height", "round", "step", "start_time", "commit_time", "validators",
                                            "proposal", "proposal_block", "proposal_block_parts", "locked_round",
                                            "locked_block", "locked_block_parts", "valid_round", "valid_block",
                                            "valid_block_parts", "votes", "commit_round", "last_commit",
                                            "last_validators", "triggered_timeout_precommit"}));
  EXPECT_EQ(j["height"], "3");
  EXPECT_EQ(j["round"], "1");
  EXPECT_EQ(j["step"], 6);
  EXPECT_EQ(j["start_time"], "2020-09-13T12:26:40Z");
  EXPECT_EQ(j["commit_time"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["locked_round"], "-1");
  EXPECT_TRUE(j["proposal"].is_null());
  EXPECT_TRUE(j["proposal_block_parts"].is_null());
  EXPECT_TRUE(j["last_commit"].is_null());
  EXPECT_EQ(j["triggered_timeout_precommit"], false);
  EXPECT_EQ(j["validators"]["validators"].size(), 2u);
  ASSERT_TRUE(j["votes"].is_array());
  EXPECT_EQ(j["votes"].size(), 2u);  // rounds 0 and 1
}

}  // namespace
}  // namespace engine::consensus::types
