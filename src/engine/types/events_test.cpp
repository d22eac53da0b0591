// The Amino forms of the block, header and transaction event records: exact JSON texts with the
// application responses they carry, round trips through JSON, and the binary encoder's refusal.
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

TEST(EventDataTest, PayloadsWithResponsesHaveNoBinaryForm) {
  const auto& cdc = EventCodec();
  for (const Case& c : Cases()) {
    const auto* info = cdc.LookupName(c.name);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_EQ(info->disfix.prefix, platform::amino::NameToDisfix(c.name).prefix);
    auto bz = cdc.MarshalBinaryBare(c.data);
    ASSERT_FALSE(bz) << c.name;
    EXPECT_NE(bz.error().Text().find("has no Amino binary form"), std::string::npos)
        << bz.error().Text();
  }
  // Bytes that reach a response field are refused too, not read as something else.
  const auto prefix = cdc.LookupName(kEventDataTxName)->disfix.prefix;
  platform::Bytes bz(prefix.begin(), prefix.end());
  const platform::Bytes body = {0x08, 0x07, 0x22, 0x00};  // height 7, empty result
  platform::Bytes txResult = {0x0A, static_cast<uint8_t>(body.size())};
  txResult.insert(txResult.end(), body.begin(), body.end());
  bz.insert(bz.end(), txResult.begin(), txResult.end());
  EventPtr back;
  auto r = cdc.UnmarshalBinaryBare(bz, back);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("zidudodaro.abci.types.ResponseDeliverTx has no Amino binary form"),
            std::string::npos)
      << r.error().Text();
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
