#include "engine/types/block.h"

#include <gtest/gtest.h>

#include "engine/crypto/merkle/simple_tree.h"
#include "engine/types/test_util.h"

namespace engine::types {
namespace {

using platform::Bytes;
using testing::Key;
using testing::MakeBlockID;
using testing::MakeVote;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(HeaderHashTest, MerkleRootOfFieldEncodingsInDeclaredOrder) {
  Header h;
  h.Version = {10, 0};
  h.ChainID = "c";
  h.Height = 3;
  h.Time = platform::gotext::Time::Unix(1, 0);
  h.ValidatorsHash = Bytes(32, 0x11);
  h.ConsensusHash = Bytes(32, 0x33);
  h.AppHash = Bytes{0x44};
  h.ProposerAddress = Bytes(20, 0x22);
  const std::vector<Bytes> leaves = {
      {0x08, 0x0A}, {0x01, 'c'}, {0x03}, {0x08, 0x01}, {}, {}, {},
      Cat({{0x20}, Bytes(32, 0x11)}), {}, Cat({{0x20}, Bytes(32, 0x33)}), {0x01, 0x44}, {}, {},
      Cat({{0x14}, Bytes(20, 0x22)})};
  EXPECT_EQ(h.Hash(), crypto::merkle::SimpleHashFromByteSlices(leaves));

  // Height 0 is the single byte 00, not an empty leaf; the zero block id is an empty leaf.
  Header z = h;
  z.Height = 0;
  auto zl = leaves;
  zl[2] = {0x00};
  EXPECT_EQ(z.Hash(), crypto::merkle::SimpleHashFromByteSlices(zl));
  z.LastBlockID = MakeBlockID(5);
  EXPECT_NE(z.Hash(), crypto::merkle::SimpleHashFromByteSlices(zl));

  Header unpopulated;
  EXPECT_TRUE(unpopulated.Hash().empty());
}

// A valid block at height 2 with a real last commit, transactions and evidence.
struct BlockFixture {
  crypto::ed25519::PrivKeyEd25519 key = Key(1);
  std::shared_ptr<Block> block;
  BlockFixture() {
    const BlockID last = MakeBlockID(7);
    Vote v = MakeVote(key, 0, SignedMsgType::kPrecommit, 1, 0, last);
    auto commit = std::make_shared<Commit>(1, 0, last, std::vector<CommitSig>{CommitSigFromVote(&v)});
    auto a = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(1)));
    auto b = std::make_shared<Vote>(MakeVote(key, 0, SignedMsgType::kPrevote, 1, 0, MakeBlockID(2)));
    block = MakeBlock(2, {platform::ToBytes("tx1"), platform::ToBytes("tx2")}, commit,
                      {NewDuplicateVoteEvidence(key.PubKey(), a, b)});
    block->Header.Populate({10, 1}, "chain", platform::gotext::Time::Unix(100, 0), last,
                           Bytes(32, 1), Bytes(32, 2), Bytes(32, 3), Bytes{9}, Bytes(32, 4),
                           key.PubKey()->Address());
  }
};

TEST(BlockTest, HashFillsContentHashes) {
  BlockFixture f;
  EXPECT_EQ(Bytes(f.block->Header.DataHash), TxsHash(f.block->Data.Txs));
  EXPECT_EQ(Bytes(f.block->Header.LastCommitHash), f.block->LastCommit->Hash());
  EXPECT_EQ(Bytes(f.block->Header.EvidenceHash), EvidenceListHash(f.block->Evidence.Evidence));
  const Bytes h = f.block->Hash();
  EXPECT_EQ(h, f.block->Header.Hash());
  EXPECT_TRUE(f.block->HashesTo(h));
  EXPECT_FALSE(f.block->HashesTo(Bytes{}));
  EXPECT_TRUE(f.block->ValidateBasic().has_value());
  EXPECT_EQ(f.block->StringShort(), "Block#" + HexBytes(h).String());
  EXPECT_EQ(BlockStringShort(nullptr), "nil-Block");

  auto noCommit = MakeBlock(1, {}, nullptr, {});
  EXPECT_TRUE(noCommit->Hash().empty());
}

TEST(BlockTest, ValidateBasicInOrder) {
  using Want = std::function<std::string(Block&)>;
  auto text = [](std::string s) { return Want([s](Block&) { return s; }); };
  struct Case {
    std::function<void(Block&)> change;
    Want want;
  };
  const std::vector<Case> cases = {
      {[](Block& b) { b.Header.ChainID = std::string(50, 'c'); }, text("")},
      {[](Block& b) {
         b.Header.ChainID = std::string(51, 'c');
         b.Header.Height = -1;
       },
       text("chainID is too long. Max is 50, got 51")},
      {[](Block& b) { b.Header.Height = -1; }, text("negative Header.Height")},
      {[](Block& b) { b.Header.Height = 0; }, text("zero Header.Height")},
      {[](Block& b) { b.Header.LastBlockID.Hash = Bytes(3, 1); }, text("wrong Header.LastBlockID: wrong Hash")},
      {[](Block& b) { b.LastCommit = nullptr; }, text("nil LastCommit")},
      {[](Block& b) {
         auto c = std::make_shared<Commit>(*b.LastCommit);
         c->Round = -1;
         b.LastCommit = c;
       },
       text("wrong LastCommit: negative Round")},
      {[](Block& b) { b.Header.LastCommitHash = Bytes(31, 1); },
       text("wrong Header.LastCommitHash: expected size to be 32 bytes, got 31 bytes")},
      {[](Block& b) { b.Header.LastCommitHash = Bytes(32, 1); },
       [](Block& b) {
         return "wrong Header.LastCommitHash. Expected " + HexBytes(b.LastCommit->Hash()).String() +
                ", got " + HexBytes(Bytes(32, 1)).String();
       }},
      {[](Block& b) { b.Header.DataHash = Bytes(33, 1); },
       text("wrong Header.DataHash: expected size to be 32 bytes, got 33 bytes")},
      {[](Block& b) { b.Header.DataHash = Bytes(32, 1); },
       [](Block& b) {
         return "wrong Header.DataHash. Expected " + HexBytes(b.Data.Hash()).String() + ", got " +
                HexBytes(Bytes(32, 1)).String();
       }},
      {[](Block& b) { b.Header.ValidatorsHash = Bytes(1, 1); },
       text("wrong Header.ValidatorsHash: expected size to be 32 bytes, got 1 bytes")},
      {[](Block& b) { b.Header.NextValidatorsHash = Bytes(1, 1); },
       text("wrong Header.NextValidatorsHash: expected size to be 32 bytes, got 1 bytes")},
      {[](Block& b) { b.Header.ConsensusHash = Bytes(1, 1); },
       text("wrong Header.ConsensusHash: expected size to be 32 bytes, got 1 bytes")},
      {[](Block& b) { b.Header.AppHash = Bytes(1, 1); }, text("")},
      {[](Block& b) { b.Header.LastResultsHash = Bytes(1, 1); },
       text("wrong Header.LastResultsHash: expected size to be 32 bytes, got 1 bytes")},
      {[](Block& b) { b.Header.EvidenceHash = Bytes(1, 1); },
       text("wrong Header.EvidenceHash: expected size to be 32 bytes, got 1 bytes")},
      {[](Block& b) {
         auto ev = std::make_shared<DuplicateVoteEvidence>(
             *std::dynamic_pointer_cast<const DuplicateVoteEvidence>(b.Evidence.Evidence[0]));
         std::swap(ev->VoteA, ev->VoteB);
         b.Evidence.Evidence[0] = ev;
       },
       text("invalid evidence (#0): duplicate votes in invalid order")},
      {[](Block& b) { b.Header.EvidenceHash = Bytes(32, 1); },
       [](Block& b) {
         return "wrong Header.EvidenceHash. Expected " + HexBytes(Bytes(32, 1)).String() + ", got " +
                HexBytes(b.Evidence.Hash()).String();
       }},
      {[](Block& b) { b.Header.ProposerAddress = Bytes(21, 1); },
       text("expected len(Header.ProposerAddress) to be 20, got 21")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    BlockFixture f;
    cases[i].change(*f.block);
    auto r = f.block->ValidateBasic();
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want(*f.block)) << i;
  }
  // At height 1 the last commit may be absent, and its hash is then empty.
  auto first = MakeBlock(1, {}, nullptr, {});
  first->Header.ProposerAddress = Bytes(20, 1);
  EXPECT_TRUE(first->ValidateBasic().has_value());
}

TEST(BlockTest, PartSetCarriesTheLengthPrefixedEncoding) {
  BlockFixture f;
  f.block->Data.Txs.clear();
  for (int i = 0; i < 400; ++i) f.block->Data.Txs.push_back(Bytes(250, static_cast<uint8_t>(i)));
  auto ps = f.block->MakePartSet(kBlockPartSizeBytes);
  const Bytes body = f.block->Marshal();
  EXPECT_EQ(f.block->Size(), static_cast<int64_t>(body.size()));
  EXPECT_EQ(ps->Total(), 2);
  Bytes back(body.size() + 16);
  auto r = ps->GetReader().Read(back);
  back.resize(r.n);
  Bytes want;
  platform::amino::PutUvarint(want, body.size());
  platform::Append(want, body);
  EXPECT_EQ(back, want);
  // The encoding starts with the header record.
  EXPECT_EQ(body[0], 0x0A);

  auto meta = NewBlockMeta(*f.block, ps.get());
  EXPECT_EQ(meta.NumTxs, 400);
  EXPECT_EQ(meta.BlockSize, f.block->Size());
  EXPECT_EQ(Bytes(meta.BlockID.PartsHeader.Hash), ps->Hash());
  EXPECT_TRUE(meta.ValidateBasic().has_value());
  meta.BlockID.Hash = Bytes(32, 9);
  EXPECT_EQ(meta.ValidateBasic().error().Text(),
            "expected BlockID#Hash and Header#Hash to be the same, got " + HexBytes(Bytes(32, 9)).String() +
                " != " + HexBytes(f.block->Hash()).String());
  meta.BlockID.PartsHeader.Total = -1;
  EXPECT_EQ(meta.ValidateBasic().error().Text(), "wrong PartsHeader: negative Total");
}

TEST(SignedHeaderTest, ValidateBasicInOrder) {
  BlockFixture f;
  auto header = std::make_shared<Header>(f.block->Header);
  header->Height = 1;
  const BlockID id{header->Hash(), PartSetHeader{1, Bytes(32, 5)}};
  Vote v = MakeVote(f.key, 0, SignedMsgType::kPrecommit, 1, 0, id);
  auto commit = std::make_shared<Commit>(1, 0, id, std::vector<CommitSig>{CommitSigFromVote(&v)});
  SignedHeader good{header, commit};
  EXPECT_TRUE(good.ValidateBasic("chain").has_value());
  auto withCommit = [&](std::function<void(Commit&)> change) {
    auto c = std::make_shared<Commit>(*commit);
    change(*c);
    return SignedHeader{header, c};
  };
  struct Case {
    SignedHeader sh;
    std::string chain;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{nullptr, commit}, "chain", "signedHeader missing header"},
      {{header, nullptr}, "chain", "signedHeader missing commit (precommit votes)"},
      {good, "other", "signedHeader belongs to another chain 'chain' not 'other'"},
      {withCommit([](Commit& c) { c.Height = 2; }), "chain",
       "signedHeader header and commit height mismatch: 1 vs 2"},
      {withCommit([](Commit& c) { c.BlockID.Hash = Bytes(32, 8); }), "chain",
       "signedHeader commit signs block " + HexBytes(Bytes(32, 8)).String() + ", header is block " +
           HexBytes(header->Hash()).String()},
      {withCommit([](Commit& c) { c.Round = -1; }), "chain",
       "commit.ValidateBasic failed during SignedHeader.ValidateBasic: negative Round"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].sh.ValidateBasic(cases[i].chain);
    EXPECT_EQ(r ? "" : r.error().Text(), cases[i].want) << i;
  }
}

TEST(BlockTest, TextForms) {
  BlockFixture f;
  const std::string s = f.block->String();
  EXPECT_TRUE(s.starts_with("Block{\n  Header{\n    Version:        {10 1}\n    ChainID:        chain\n"));
  EXPECT_NE(s.find("\n  Data{\n    " + HexBytes(TxHash(platform::ToBytes("tx1"))).String() + " (3 bytes)"),
            std::string::npos);
  EXPECT_TRUE(s.ends_with("}#" + HexBytes(f.block->Hash()).String()));
  Data many;
  for (int i = 0; i < 21; ++i) many.Txs.push_back(Bytes{static_cast<uint8_t>(i)});
  const std::string d = many.StringIndented("");
  EXPECT_NE(d.find("\n  ... (21 total)\n}#"), std::string::npos);
}

}  // namespace
}  // namespace engine::types
