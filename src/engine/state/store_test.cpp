// The chain state and its store: byte-exact records and keys, the genesis state, the checkpoint
// arithmetic that answers validators and parameters at any height, durable and loud writes, and
// the end of the process on stored bytes that do not decode.
#include "engine/state/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <fmt/format.h>

#include "engine/state/test_util.h"
#include "platform/amino/prefix.h"
#include "platform/encoding/hex.h"
#include "platform/testing/expect_panic.h"

namespace engine::state {
namespace {

using platform::encoding::HexEncodeUpper;
using testing::OpenDB;
using testing::TempDir;

platform::ByteView Key(const std::string& k) {
  return platform::ByteView(reinterpret_cast<const uint8_t*>(k.data()), k.size());
}

std::optional<platform::Bytes> loadRaw(platform::kv::DB& db, const std::string& key) {
  auto v = db.Get(Key(key));
  if (!v || !*v) return std::nullopt;
  return **v;
}

std::string Uvarint(int64_t n);

// The body's length as a varint followed by the body, in hexadecimal.
std::string LP(const std::string& hex) { return Uvarint(static_cast<int64_t>(hex.size() / 2)) + hex; }

std::string Uvarint(int64_t n) {
  auto u = static_cast<uint64_t>(n);
  std::string out;
  do {
    uint8_t b = u & 0x7F;
    u >>= 7;
    out += fmt::format("{:02X}", u ? (b | 0x80) : b);
  } while (u);
  return out;
}

types::ConsensusParams Params() {
  types::ConsensusParams p;
  p.Block = {22020096, -1, 1000};
  p.Evidence = {100000, int64_t(48) * 3600 * 1000000000};
  p.Validator.PubKeyTypes = {"ed25519"};
  return p;
}

// Every stored record is the bare Amino encoding of its fields in order; keys are decimal.
TEST(StateStoreTest, RecordsAndKeysAreByteExact) {
  InitCodec();
  State s;
  s.Version = InitStateVersion();
  s.ChainID = "c";
  s.LastBlockHeight = 3;
  s.LastBlockID = types::testing::MakeBlockID(0xAA);
  s.LastBlockID.PartsHeader.Hash = platform::Bytes(32, 0xBB);
  s.LastBlockTime = platform::gotext::Time::Unix(1600000000, 5);
  s.LastHeightValidatorsChanged = 1;
  s.ConsensusParams = Params();
  s.LastHeightConsensusParamsChanged = 1;
  s.AppHash = platform::Bytes{1, 2};
  EXPECT_EQ(HexEncodeUpper(s.Bytes()),
            "0A0C0A02080A1206302E33332E30" "120163" "1803"
            "22480A20" + std::string(64, 'A') + "12240801" "1220" + std::string(64, 'B') +
            "2A080880A0F8FA051005" "4801"
            "522E0A13088080C00A10FFFFFFFFFFFFFFFFFF0118E807120C08A08D06108080F89492A527"
            "1A090A0765643235353139"
            "5801" "6A020102");
  State back;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(s.Bytes(), back));
  EXPECT_TRUE(back.Equals(s));

  ConsensusParamsInfo full{Params(), 7};
  EXPECT_EQ(HexEncodeUpper(full.Bytes()),
            "0A2E0A13088080C00A10FFFFFFFFFFFFFFFFFF0118E807120C08A08D06108080F89492A527"
            "1A090A07656432353531391007");
  EXPECT_EQ(HexEncodeUpper(ConsensusParamsInfo{{}, 7}.Bytes()), "1007");
  EXPECT_EQ(HexEncodeUpper(ValidatorsInfo{nullptr, 5}.Bytes()), "1005");

  // A validator set carries its members with their keys behind the key's registered prefix.
  auto key = types::testing::Key(1).PubKey();
  auto set = types::ValidatorSet::New({types::Validator::New(key, 10)});
  const auto prefix = platform::amino::NameToDisfix("zidudodaro/PubKeyEd25519").prefix;
  const auto keyBytes = key->Bytes();
  const std::string keyBody = HexEncodeUpper(platform::Bytes(prefix.begin(), prefix.end())) + "20" +
                              HexEncodeUpper(platform::Bytes(keyBytes.end() - 32, keyBytes.end()));
  const int64_t priority = set->Validators[0]->ProposerPriority;
  const std::string validator = "0A14" + HexEncodeUpper(key->Address()) + "12" + LP(keyBody) +
                                "180A" + (priority == 0 ? "" : "20" + Uvarint(priority));
  const std::string setBody = "0A" + LP(validator) + "12" + LP(validator);
  EXPECT_EQ(HexEncodeUpper(ValidatorsInfo{set, 5}.Bytes()), "0A" + LP(setBody) + "1005")
      << "a set is {1: members, 2: proposer}";
  ValidatorsInfo decoded;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(ValidatorsInfo{set, 5}.Bytes(), decoded));
  EXPECT_EQ(decoded.ValidatorSet->Hash(), set->Hash());
  EXPECT_EQ(decoded.ValidatorSet->TotalVotingPower(), 10);

  ABCIResponses r;
  r.DeliverTxs.resize(2);
  r.DeliverTxs[0].Data = platform::ToBytes("a");
  r.DeliverTxs[1].Code = 5;
  r.DeliverTxs[1].Log = "x";
  r.EndBlock.emplace();
  r.BeginBlock.emplace();
  r.BeginBlock->Events.push_back(abci::types::Event{"t", {libs::kv::Pair{platform::ToBytes("k"), platform::ToBytes("v"), {}}}, {}});
  EXPECT_EQ(HexEncodeUpper(r.Bytes()), "0A031201610A0508051A0178" "1A0D0A0B0A017412060A016B120176");
  ABCIResponses rBack;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(r.Bytes(), rBack));
  ASSERT_EQ(rBack.DeliverTxs.size(), 2u);
  EXPECT_TRUE(rBack.DeliverTxs[1].Equal(r.DeliverTxs[1]));
  EXPECT_FALSE(rBack.EndBlock.has_value()) << "an empty answer in place is left out";
  EXPECT_EQ(Cdc().MustMarshalJSON(ABCIResponses{}),
            R"({"deliver_txs":null,"end_block":null,"begin_block":null})");

  EXPECT_EQ(CalcValidatorsKey(100005), "validatorsKey:100005");
  EXPECT_EQ(CalcConsensusParamsKey(1), "consensusParamsKey:1");
  EXPECT_EQ(CalcABCIResponsesKey(42), "abciResponsesKey:42");
  EXPECT_EQ(ErrNoABCIResponsesForHeight(9).Text(), "Could not find results for height #9");
  EXPECT_EQ(ErrNoValSetForHeight(9).Text(), "Could not find validator set for height #9");
  EXPECT_EQ(ErrNoConsensusParamsForHeight(9).Text(), "Could not find consensus params for height #9");
  EXPECT_EQ(ErrAppBlockHeightTooHigh(3, 5).Text(), "App block height (5) is higher than core (3)");
}

// First start writes the genesis state and the records of heights 1 and 2; the second call
// finds them. A genesis without validators gives empty sets, not an empty state.
TEST(StateStoreTest, GenesisStateIsStoredOnFirstStart) {
  TempDir dir;
  auto db = OpenDB(dir, "state");
  auto doc = testing::Genesis(2);
  auto s = LoadStateFromDBOrGenesisDoc(*db, doc);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->LastBlockHeight, 0);
  EXPECT_EQ(s->Version.Software, "0.33.0");
  EXPECT_EQ(s->Version.Consensus.Block, 10u);
  EXPECT_TRUE(s->LastBlockTime.Equal(testing::GenesisTime()));
  EXPECT_EQ(s->LastHeightValidatorsChanged, 1);
  EXPECT_EQ(s->LastHeightConsensusParamsChanged, 1);
  EXPECT_EQ(s->LastValidators->Size(), 0);
  EXPECT_EQ(s->NextValidators->Hash(), s->Validators->Hash());
  EXPECT_NE(s->NextValidators->GetProposer()->Address, s->Validators->GetProposer()->Address)
      << "the next set is advanced once more";

  auto v1 = loadRaw(*db, CalcValidatorsKey(1));
  ValidatorsInfo i1, i2;
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*v1, i1));
  EXPECT_EQ(i1.LastHeightChanged, 1);
  ASSERT_TRUE(i1.ValidatorSet);
  ASSERT_TRUE(Cdc().UnmarshalBinaryBare(*loadRaw(*db, CalcValidatorsKey(2)), i2));
  EXPECT_EQ(i2.LastHeightChanged, 1);
  EXPECT_FALSE(i2.ValidatorSet);
  auto p1 = LoadConsensusParams(*db, 1);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->Equals(s->ConsensusParams));
  EXPECT_FALSE(LoadConsensusParams(*db, 2));

  auto again = LoadStateFromDBOrGenesisDoc(*db, doc);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Equals(*s));
  EXPECT_TRUE(s->Copy().Equals(*s));

  auto v2 = LoadValidators(*db, 2);
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)->Hash(), s->NextValidators->Hash());
  EXPECT_EQ((*v2)->GetProposer()->Address, s->NextValidators->GetProposer()->Address);

  types::GenesisDoc empty = testing::Genesis(0);
  auto e = MakeGenesisState(empty);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->IsEmpty());
  EXPECT_EQ(e->Validators->Size(), 0);
  EXPECT_TRUE(LoadState(*OpenDB(dir, "other")).IsEmpty());

  types::GenesisDoc bad = testing::Genesis(1);
  bad.ChainID = "";
  auto b = MakeGenesisState(bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "error in genesis file: genesis doc must include non-empty chain_id");
}

// Validators between changes are found from the nearest full record and advanced; parameters
// from the record of the height they changed.
TEST(StateStoreTest, CheckpointArithmeticAnswersAnyHeight) {
  TempDir dir;
  auto db = OpenDB(dir, "state");
  auto doc = testing::Genesis(3, {10, 20, 30});
  auto genesis = LoadStateFromDBOrGenesisDoc(*db, doc);
  ASSERT_TRUE(genesis);

  // The validators last changed at height 5; states are saved around the checkpoint.
  State s = genesis->Copy();
  s.LastHeightValidatorsChanged = 5;
  s.LastHeightConsensusParamsChanged = 3;
  for (int64_t h : {3, 99998, 99999, 100003}) {
    s.LastBlockHeight = h;
    SaveState(*db, s);
  }
  auto base = s.NextValidators;
  auto rec = [&](int64_t h) {
    ValidatorsInfo i;
    EXPECT_TRUE(Cdc().UnmarshalBinaryBare(*loadRaw(*db, CalcValidatorsKey(h)), i));
    return i;
  };
  EXPECT_TRUE(rec(100000).ValidatorSet) << "checkpoint holds the set";
  EXPECT_FALSE(rec(100001).ValidatorSet);
  EXPECT_FALSE(rec(100005).ValidatorSet);

  struct Case {
    int64_t height;
    int64_t from;  // record holding the set
  } cases[] = {{100000, 100000}, {100005, 100000}, {100001, 100000}};
  for (const auto& c : cases) {
    auto got = LoadValidators(*db, c.height);
    ASSERT_TRUE(got) << c.height;
    auto want = rec(c.from).ValidatorSet;
    if (c.height > c.from) want->IncrementProposerPriority(c.height - c.from);
    EXPECT_EQ(types::ValidatorListString((*got)->Validators), types::ValidatorListString(want->Validators));
    for (size_t i = 0; i < want->Validators.size(); ++i) {
      EXPECT_EQ((*got)->Validators[i]->ProposerPriority, want->Validators[i]->ProposerPriority)
          << c.height;
    }
  }
  // A record at its own change height always holds the set, between checkpoints too.
  s.LastBlockHeight = 40;
  s.LastHeightValidatorsChanged = 42;
  SaveState(*db, s);
  EXPECT_TRUE(rec(42).ValidatorSet);

  auto missing = LoadValidators(*db, 7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrNoValSetForHeight(missing.error()));

  // Parameters of height 100004 come from height 3, where they last changed.
  auto p3 = s.ConsensusParams;
  ASSERT_TRUE(db->Set(Key(CalcConsensusParamsKey(3)), ConsensusParamsInfo{p3, 3}.Bytes()));
  auto p = LoadConsensusParams(*db, 100004);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Equals(p3));
  ASSERT_TRUE(db->Delete(Key(CalcConsensusParamsKey(3))));
  EXPECT_PANIC(LoadConsensusParams(*db, 100004),
               "Couldn't find consensus params at height 3 as last changed from height 100004");
  ASSERT_TRUE(db->Delete(Key(CalcValidatorsKey(100000))));
  EXPECT_PANIC(LoadValidators(*db, 100005),
               "Couldn't find validators at height 100000 (height 100005 was originally requested)");
  s.LastHeightValidatorsChanged = 50;
  EXPECT_PANIC(SaveState(*db, s), "LastHeightChanged cannot be greater than ValidatorsInfo height");
}

TEST(StateStoreTest, ResultsAreSavedAndMissingOnesReported) {
  TempDir dir;
  auto db = OpenDB(dir, "state");
  InitCodec();
  auto missing = LoadABCIResponses(*db, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Could not find results for height #4");
  EXPECT_TRUE(IsErrNoABCIResponsesForHeight(missing.error()));

  auto block = types::MakeBlock(4, {}, nullptr, {});
  ABCIResponses empty = NewABCIResponses(*block);
  empty.EndBlock.emplace();
  SaveABCIResponses(*db, 4, empty);
  ASSERT_EQ(empty.Bytes(), platform::Bytes{}) << "every part is empty";
  // The saved empty record is results, not a missing record: a restart can replay the block.
  auto got = LoadABCIResponses(*db, 4);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->DeliverTxs.empty());
  EXPECT_TRUE(got->EndBlock.has_value());
  EXPECT_EQ(got->ResultsHash(), platform::Bytes{});
}

// A write the database refuses stops the node with the record's name instead of being lost.
TEST(StateStoreTest, WriteFailuresAreFatal) {
  TempDir dir;
  auto db = OpenDB(dir, "state");
  auto doc = testing::Genesis(1);
  auto s = MakeGenesisState(doc);
  ASSERT_TRUE(s);
  ASSERT_TRUE(db->Close());
  try {
    SaveState(*db, *s);
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_TRUE(std::string(p.what()).starts_with("failed to write ")) << p.what();
  }
  try {
    SaveABCIResponses(*db, 1, ABCIResponses{});
    ADD_FAILURE() << "no failure raised";
  } catch (const platform::Panic& p) {
    EXPECT_TRUE(std::string(p.what()).starts_with("failed to write abciResponsesKey:1")) << p.what();
  }
}

// Stored bytes that do not decode end the process with exit code 1 and the two-line message
// on standard output (sent to standard error here, where the death test reads it).
TEST(StateStoreDeathTest, CorruptRecordsEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto db = OpenDB(dir, "state");
  InitCodec();
  const platform::Bytes garbage = {0x0A, 0xFF};
  ASSERT_TRUE(db->Set(Key(std::string(kStateKey)), garbage));
  ASSERT_TRUE(db->Set(Key(CalcValidatorsKey(3)), garbage));
  ASSERT_TRUE(db->Set(Key(CalcConsensusParamsKey(3)), garbage));
  ASSERT_TRUE(db->Set(Key(CalcABCIResponsesKey(3)), garbage));
  struct Case {
    std::function<void()> read;
    std::string message;
  } cases[] = {
      {[&] { (void)LoadState(*db); },
       "LoadState: Data has been corrupted or its spec has changed:\n {16}[^\n]+\\\\n"},
      {[&] { (void)LoadValidators(*db, 3); },
       "LoadValidators: Data has been corrupted or its spec has changed:\n {16}[^\n]+\\\\n"},
      {[&] { (void)LoadConsensusParams(*db, 3); },
       "LoadConsensusParams: Data has been corrupted or its spec has changed:\n {16}[^\n]+\\\\n"},
      {[&] { (void)LoadABCIResponses(*db, 3); },
       "LoadABCIResponses: Data has been corrupted or its spec has\n {16}changed: [^\n]+\\\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ::dup2(2, 1);
          c.read();
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST(StateTest, MedianTimeWeighsByPower) {
  auto doc = testing::Genesis(3, {10, 20, 30});
  auto s = MakeGenesisState(doc);
  ASSERT_TRUE(s);
  auto& vals = *s->Validators;
  const auto t0 = platform::gotext::Time::Unix(1600000100, 0);
  // Order the signers so that the one of power 10 signs first, 20 second, 30 third.
  std::vector<types::CommitSig> sigs(3);
  const int64_t powers[] = {10, 20, 30};
  for (size_t i = 0; i < 3; ++i) {
    for (const auto& v : vals.Validators) {
      if (v->VotingPower != powers[i]) continue;
      auto [idx, _] = vals.GetByAddress(v->Address);
      sigs[idx].Flag = types::BlockIDFlag::kCommit;
      sigs[idx].ValidatorAddress = v->Address;
      sigs[idx].Timestamp = t0.Add(static_cast<int64_t>(i) * 1000000000);
    }
  }
  types::Commit c(1, 0, types::testing::MakeBlockID(1), sigs);
  EXPECT_TRUE(MedianTime(c, vals).Equal(t0.Add(1000000000))) << "10 < 30, then 20 >= 20";

  // Absent signatures and signers outside the set do not count.
  auto withOutsider = sigs;
  for (auto& sig : withOutsider) {
    if (sig.Timestamp.Equal(t0.Add(1000000000))) sig = types::CommitSig::NewAbsent();
  }
  types::Commit c2(1, 0, types::testing::MakeBlockID(1), withOutsider);
  EXPECT_TRUE(MedianTime(c2, vals).Equal(t0.Add(2000000000)));
  EXPECT_TRUE(MedianTime(types::Commit{}, vals).IsZero());
}

}  // namespace
}  // namespace engine::state
