// The Amino forms of the block, header and transaction event records: exact JSON texts with the
// application responses they carry, round trips through JSON, and the binary form.
#include "engine/types/events.h"

#include <gtest/gtest.h>

#include "engine/types/codec.h"
#include "engine/types/test_util.h"
#include "platform/amino/amino.h"
#include "platform/amino/prefix.h"
#include "platform/encoding/hex.h"

namespace engine::types {
namespace {

namespace at = abci::types;
using EventPtr = std::shared_ptr<const TMEventData>;

const platform::amino::Codec& EventCodec() {
  static const auto* cdc = [] {
    InitCodec();
    auto* c = new platform::amino::Codec;
    RegisterBlockAmino(*c);
    RegisterEventDatas(*c);
    c->Seal();
    return c;
  }();
  return *cdc;
}

at::Event AppEvent(std::string type, std::string key, std::string value) {
  at::Event ev;
  ev.Type = std::move(type);
  libs::kv::Pair p;
  p.Key = platform::ToBytes(key);
  p.Value = platform::ToBytes(value);
  ev.Attributes.push_back(std::move(p));
  return ev;
}

at::ResponseEndBlock FullEndBlock() {
  at::ResponseEndBlock r;
  at::ValidatorUpdate u;
  u.PubKey.Type = "ed25519";
  u.PubKey.Data = platform::Bytes{1, 2, 3};
  u.Power = 10;
  r.ValidatorUpdates = {u, at::ValidatorUpdate{}};
  at::ConsensusParams p;
  p.Block.emplace();
  p.Block->MaxBytes = 22020096;
  p.Block->MaxGas = -1;
  p.Evidence = at::EvidenceParams{};
  p.Evidence->MaxAgeDuration = std::chrono::hours(48);
  p.Validator.emplace();
  p.Validator->PubKeyTypes = {"ed25519"};
  r.ConsensusParamUpdates = p;
  r.Events = {AppEvent("end", "k", "v")};
  return r;
}

struct Case {
  std::string_view name;
  EventPtr data;
  std::string json;  // the value inside {"type","value"}
};

std::vector<Case> Cases() {
  auto newBlock = std::make_shared<EventDataNewBlock>();
  newBlock->ResultBeginBlock.Events = {AppEvent("begin", "a", "b"), at::Event{}};

  auto withBlock = std::make_shared<EventDataNewBlock>();
  withBlock->Block = MakeBlock(1, {platform::Bytes{5}}, nullptr, {});
  withBlock->ResultEndBlock = FullEndBlock();

  auto header = std::make_shared<EventDataNewBlockHeader>();
  header->Header.ChainID = "c";
  header->Header.Height = 3;
  header->NumTxs = 2;

  auto tx = std::make_shared<EventDataTx>();
  tx->TxResult.Height = 7;
  tx->TxResult.Index = 2;
  tx->TxResult.Tx = platform::Bytes{1, 2};
  tx->TxResult.Result.Code = 5;
  tx->TxResult.Result.Log = "bad";
  tx->TxResult.Result.GasWanted = 10;
  tx->TxResult.Result.Events = {AppEvent("transfer", "to", "x")};

  const std::string emptyHeader =
      R"({"version":{"block":"0","app":"0"},"chain_id":"","height":"0",)"
      R"("time":"0001-01-01T00:00:00Z","last_block_id":{"hash":"","parts":{"total":"0",)"
      R"("hash":""}},"last_commit_hash":"","data_hash":"","validators_hash":"",)"
      R"("next_validators_hash":"","consensus_hash":"","app_hash":"","last_results_hash":"",)"
      R"("evidence_hash":"","proposer_address":""})";
  std::string blockHeader = emptyHeader;
  blockHeader.replace(blockHeader.find(R"("height":"0")"), 12, R"("height":"1")");
  blockHeader.replace(blockHeader.find(R"("data_hash":"")"), 14,
                      R"("data_hash":")" + HexBytes(TxsHash({platform::Bytes{5}})).String() + "\"");
  std::string headerText = emptyHeader;
  headerText.replace(headerText.find(R"("chain_id":"","height":"0")"), 26,
                     R"("chain_id":"c","height":"3")");

  return {
      {kEventDataNewBlockName, newBlock,
       R"({"block":null,"result_begin_block":{"events":[{"type":"begin","attributes":)"
       R"([{"key":"YQ==","value":"Yg=="}]},{}]},"result_end_block":{"validator_updates":null}})"},
      {kEventDataNewBlockName, withBlock,
       R"({"block":{"header":)" + blockHeader +
           R"(,"data":{"txs":["BQ=="]},"evidence":{"evidence":null},"last_commit":null},)"
           R"("result_begin_block":{},"result_end_block":{"validator_updates":[{"pub_key":)"
           R"({"type":"ed25519","data":"AQID"},"power":"10"},{"pub_key":{}}],)"
           R"("consensus_param_updates":{"block":{"max_bytes":"22020096","max_gas":"-1"},)"
           R"("evidence":{"max_age_duration":"172800000000000"},)"
           R"("validator":{"pub_key_types":["ed25519"]}},)"
           R"("events":[{"type":"end","attributes":[{"key":"aw==","value":"dg=="}]}]}})"},
      {kEventDataNewBlockHeaderName, header,
       R"({"header":)" + headerText +
           R"(,"num_txs":"2","result_begin_block":{},"result_end_block":{"validator_updates":null}})"},
      {kEventDataTxName, tx,
       R"({"TxResult":{"height":"7","index":2,"tx":"AQI=","result":{"code":5,"data":"",)"
       R"("log":"bad","info":"","gasWanted":"10","gasUsed":"0","events":[{"type":"transfer",)"
       R"("attributes":[{"key":"dG8=","value":"eA=="}]}],"codespace":""}}})"},
  };
}

TEST(EventDataTest, BlockHeaderAndTxPayloadsJson) {
  const auto& cdc = EventCodec();
  for (const Case& c : Cases()) {
    const std::string want = R"({"type":")" + std::string(c.name) + R"(","value":)" + c.json + "}";
    auto text = cdc.MarshalJSON(c.data);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, want);
    EventPtr back;
    ASSERT_TRUE(cdc.UnmarshalJSON(*text, back)) << *text;
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(typeid(*back), typeid(*c.data));
    EXPECT_EQ(cdc.MustMarshalJSON(back), want);
  }
}

TEST(EventDataTest, DecodedPayloadsHoldTheResponses) {
  const auto& cdc = EventCodec();
  const auto cases = Cases();
  EventPtr back;
  ASSERT_TRUE(cdc.UnmarshalJSON(cdc.MustMarshalJSON(cases[1].data), back));
  const auto& nb = dynamic_cast<const EventDataNewBlock&>(*back);
  EXPECT_TRUE(nb.ResultEndBlock.Equal(FullEndBlock()));
  ASSERT_NE(nb.Block, nullptr);
  EXPECT_EQ(nb.Block->Hash(), MakeBlock(1, {platform::Bytes{5}}, nullptr, {})->Hash());

  ASSERT_TRUE(cdc.UnmarshalJSON(cdc.MustMarshalJSON(cases[3].data), back));
  const auto& tx = dynamic_cast<const EventDataTx&>(*back);
  const auto& want = dynamic_cast<const EventDataTx&>(*cases[3].data).TxResult;
  EXPECT_EQ(tx.TxResult.Height, 7);
  EXPECT_EQ(tx.TxResult.Index, 2u);
  EXPECT_EQ(tx.TxResult.Tx, want.Tx);
  EXPECT_TRUE(tx.TxResult.Result.Equal(want.Result));

  // Malformed responses are refused with the field that held them.
  const std::string bad[] = {
      R"({"type":"zidudodaro/event/NewBlock","value":{"result_end_block":{"validator_updates":[{"power":10}]}}})",
      R"({"type":"zidudodaro/event/NewBlock","value":{"result_begin_block":{"events":{}}}})",
      R"({"type":"zidudodaro/event/Tx","value":{"TxResult":{"result":{"gasUsed":"x"}}}})",
      R"({"type":"zidudodaro/event/NewBlockHeader","value":{"result_end_block":[]}})",
  };
  for (const auto& text : bad) {
    auto r = cdc.UnmarshalJSON(text, back);
    EXPECT_FALSE(r) << text;
  }
}

// The responses travel in the binary form with the schema's field numbers: a transaction
// result as the indexer stores it, an end-block answer with every part (an empty validator
// update is an empty entry, the duration is a varint of nanoseconds), and every payload
// decodes back to what was encoded.
TEST(EventDataTest, PayloadsWithResponsesHaveTheirBinaryForm) {
  const auto& cdc = EventCodec();
  TxResult tr;
  tr.Height = 7;
  tr.Index = 2;
  tr.Tx = platform::Bytes{1, 2};
  tr.Result.Code = 5;
  tr.Result.Log = "bad";
  tr.Result.GasWanted = 10;
  tr.Result.Events = {AppEvent("transfer", "to", "x")};
  auto bz = cdc.MarshalBinaryBare(tr);
  ASSERT_TRUE(bz) << bz.error().Text();
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*bz),
            "08071002"
            "1A020102"
            "221E" "0805" "1A03626164" "280A"
            "3A13" "0A087472616E73666572" "12070A02746F120178");
  TxResult trBack;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*bz, trBack));
  EXPECT_TRUE(trBack.Result.Equal(tr.Result));
  EXPECT_EQ(trBack.Height, 7);
  EXPECT_EQ(trBack.Index, 2u);

  const at::ResponseEndBlock eb = FullEndBlock();
  auto ebz = cdc.MarshalBinaryBare(eb);
  ASSERT_TRUE(ebz) << ebz.error().Text();
  EXPECT_EQ(platform::encoding::HexEncodeUpper(*ebz),
            "0A120A0E0A07656432353531391203010203100A" "0A00"
            "12270A10088080C00A10FFFFFFFFFFFFFFFFFF01" "1208108080F89492A527"
            "1A090A0765643235353139"
            "1A0D0A03656E6412060A016B120176");
  at::ResponseEndBlock ebBack;
  ASSERT_TRUE(cdc.UnmarshalBinaryBare(*ebz, ebBack));
  EXPECT_TRUE(ebBack.Equal(eb));

  for (const Case& c : Cases()) {
    auto data = cdc.MarshalBinaryBare(c.data);
    ASSERT_TRUE(data) << c.name << ": " << data.error().Text();
    EventPtr back;
    auto r = cdc.UnmarshalBinaryBare(*data, back);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(cdc.MustMarshalJSON(back), cdc.MustMarshalJSON(c.data)) << c.name;
  }
  // A response field whose bytes are not its record is refused, not read as something else.
  const platform::Bytes bad = {0x22, 0x02, 0x08, 0x80};  // result: a truncated varint
  EXPECT_FALSE(cdc.UnmarshalBinaryBare(bad, trBack));
}

// All nine kinds are registered, each with the prefix bytes its name gives.
TEST(EventDataTest, EveryKindIsRegistered) {
  const auto& cdc = EventCodec();
  for (std::string_view name :
       {kEventDataNewBlockName, kEventDataNewBlockHeaderName, kEventDataTxName,
        kEventDataRoundStateName, kEventDataNewRoundName, kEventDataCompleteProposalName,
        kEventDataVoteName, kEventDataValidatorSetUpdatesName, kEventDataStringName}) {
    const auto* info = cdc.LookupName(name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->disfix.prefix, platform::amino::NameToDisfix(name).prefix) << name;
  }
}

}  // namespace
}  // namespace engine::types
