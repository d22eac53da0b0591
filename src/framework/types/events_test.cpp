#include "framework/types/events.h"

#include <gtest/gtest.h>

#include "engine/abci/types/types.h"
#include "engine/rpc/core/types/responses.h"
#include "framework/types/json_text.h"

namespace framework::types {
namespace {

StringEvent SE(std::string type, std::vector<Attribute> a) { return {std::move(type), std::move(a)}; }

TEST(Events, FlattenGroupsByType) {
  StringEvents in{SE("b", {{"x", "1"}}), SE("a", {{"y", "2"}}), SE("b", {{"x", "1"}}),
                  SE("c", {})};
  StringEvents out = in.Flatten();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Type, "a");
  EXPECT_EQ(out[1].Type, "b");
  ASSERT_EQ(out[1].Attributes.size(), 2u);
  EXPECT_TRUE(out[2].Attributes.empty());
  EXPECT_EQ(out.String(), "\t\t- a\n\t\t\t- y: 2\n\t\t- b\n\t\t\t- x: 1\n\t\t\t- x: 1\n\t\t- c");
  EXPECT_TRUE(StringEvents().Flatten().empty());
  EXPECT_EQ(StringEvents().String(), "");
}

TEST(Events, ToABCIEventsKeepsOrderTypesAndPairs) {
  EventManager em;
  em.EmitEvent(NewEvent("transfer", {{"recipient", "r1"}, {"amount", ""}}));
  em.EmitEvents({NewEvent("empty"), NewEvent("message", {{"action", "send"}})});
  auto abci = em.ABCIEvents();
  ASSERT_EQ(abci.size(), 3u);
  EXPECT_EQ(abci[0].Type, "transfer");
  ASSERT_EQ(abci[0].Attributes.size(), 2u);
  EXPECT_EQ(abci[0].Attributes[0].Key, platform::ToBytes("recipient"));
  EXPECT_EQ(abci[0].Attributes[0].Value, platform::ToBytes("r1"));
  EXPECT_TRUE(abci[0].Attributes[1].Value.empty());
  EXPECT_EQ(abci[1].Type, "empty");
  EXPECT_TRUE(abci[1].Attributes.empty());
  EXPECT_EQ(abci[2].Attributes[0].Value, platform::ToBytes("send"));
  EXPECT_TRUE(ToABCIEvents({}).empty());
}

TEST(Events, MessageLogOfADeliveredTransaction) {
  EventManager em;
  em.EmitEvent(NewEvent(EventTypeMessage, {{AttributeKeyAction, "send"}}));
  em.EmitEvent(NewEvent("transfer", {{"recipient", "r1"}, {"amount", ""}}));
  em.EmitEvent(NewEvent(EventTypeMessage, {{AttributeKeyModule, "bank"}}));
  em.EmitEvent(NewEvent("empty"));
  auto log = NewABCIMessageLog(0, "", em.events());
  std::optional<std::vector<ABCIMessageLog>> logs(std::vector<ABCIMessageLog>{log});
  const std::string want =
      R"([{"msg_index":0,"log":"","events":[{"type":"empty"},)"
      R"({"type":"message","attributes":[{"key":"action","value":"send"},{"key":"module","value":"bank"}]},)"
      R"({"type":"transfer","attributes":[{"key":"recipient","value":"r1"},{"key":"amount"}]}]}])";
  EXPECT_EQ(ABCIMessageLogsString(logs), want);
  EXPECT_EQ(ABCIMessageLogsString(std::nullopt), "");
  EXPECT_EQ(ABCIMessageLogsString(std::vector<ABCIMessageLog>{}), "[]");
  EXPECT_EQ(NewABCIMessageLog(1, "x", {}).MarshalJSON(), R"({"msg_index":1,"log":"x","events":[]})");

  auto parsed = ParseABCILogs(want);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ABCIMessageLogsString(*parsed), want);
  EXPECT_FALSE(ParseABCILogs("insufficient funds: x").has_value());
  EXPECT_TRUE(ParseABCILogs("[]")->empty());
}

TEST(Events, MessageLogReader) {
  // Keys match ignoring case; null entries read as zero values.
  auto parsed = ParseABCILogs(
      R"([{"MSG_INDEX":2,"Log":"ok","events":[null,{"type":"t","attributes":[{"key":"k"}]}]},null])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].MsgIndex, 2);
  EXPECT_EQ((*parsed)[0].Log, "ok");
  ASSERT_EQ((*parsed)[0].Events.size(), 2u);
  EXPECT_EQ((*parsed)[0].Events[1].Type, "t");
  ASSERT_EQ((*parsed)[0].Events[1].Attributes.size(), 1u);
  EXPECT_EQ((*parsed)[0].Events[1].Attributes[0].Key, "k");
  EXPECT_EQ((*parsed)[1].MarshalJSON(), R"({"msg_index":0,"log":"","events":[]})");

  struct Case {
    const char* log;
    const char* want;
  };
  const Case cases[] = {
      {"insufficient funds: x", "invalid character 'i' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
      {"null", "json: cannot unmarshal null into Go value of type types.ABCIMessageLogs"},
      {R"({"msg_index":0})",
       "json: cannot unmarshal object into Go value of type types.ABCIMessageLogs"},
      {R"([{"msg_index":70000}])",
       "json: cannot unmarshal number 70000 into Go struct field ABCIMessageLog.msg_index of type "
       "uint16"},
      {R"([{"msg_index":-1}])",
       "json: cannot unmarshal number -1 into Go struct field ABCIMessageLog.msg_index of type "
       "uint16"},
      {R"([{"events":{}}])",
       "json: cannot unmarshal object into Go struct field ABCIMessageLog.events of type "
       "types.StringEvents"},
      {R"([{"events":[{"attributes":[{"value":1}]}]}])",
       "json: cannot unmarshal number into Go struct field Attribute.events.attributes.value of "
       "type string"},
  };
  for (const auto& c : cases) {
    auto r = ParseABCILogs(c.log);
    ASSERT_FALSE(r.has_value()) << c.log;
    EXPECT_EQ(r.error().Text(), c.want) << c.log;
  }
}

TEST(Events, TxResponseForms) {
  TxResponse r;
  EXPECT_TRUE(r.Empty());
  r.Height = 7;
  r.TxHash = "AB01";
  r.RawLog = "[]";
  r.Logs = ParseABCILogs(r.RawLog).value();
  EXPECT_FALSE(r.Empty());
  EXPECT_EQ(r.String(), "Response:\n  Height: 7\n  TxHash: AB01\n  Raw Log: []\n  Logs: []");
  EXPECT_EQ(r.MarshalJSON(), R"({"height":"7","txhash":"AB01","raw_log":"[]"})");

  TxResponse failed;
  failed.TxHash = "CD";
  failed.Code = 5;
  failed.Codespace = "sdk";
  failed.RawLog = "insufficient funds: x";
  failed.Data = "0AFF";
  failed.GasWanted = 200000;
  failed.GasUsed = 1234;
  EXPECT_EQ(failed.MarshalJSON(),
            R"({"height":"0","txhash":"CD","codespace":"sdk","code":5,"data":"0AFF",)"
            R"("raw_log":"insufficient funds: x","gas_wanted":"200000","gas_used":"1234"})");
}

namespace rpc = engine::rpc::core::types;

// The log of a delivered transaction with one message and no handler events.
constexpr const char* kDeliveredLog =
    R"([{"msg_index":0,"log":"","events":[{"type":"message","attributes":[{"key":"action","value":"send"}]}]}])";

engine::abci::types::ResponseDeliverTx Delivered() {
  engine::abci::types::ResponseDeliverTx d;
  d.Data = {0x0a, 0xff};
  d.Log = kDeliveredLog;
  d.Info = "info";
  d.GasWanted = 200000;
  d.GasUsed = 51234;
  return d;
}

TEST(TxResponseBuilders, AbsentResultGivesEmptyResponse) {
  const TxResponse built[] = {NewResponseResultTx(nullptr, "{\"type\":\"x\"}", "2020-01-02T03:04:05Z"),
                              NewResponseFormatBroadcastTxCommit(nullptr),
                              NewResponseFormatBroadcastTx(nullptr)};
  for (const TxResponse& r : built) {
    EXPECT_TRUE(r.Empty());
    EXPECT_EQ(r.MarshalJSON(), R"({"height":"0","txhash":""})");
    EXPECT_EQ(r.String(), "Response:");
  }
}

TEST(TxResponseBuilders, StoredTransaction) {
  rpc::ResultTx res;
  res.Hash = {0xab, 0x01};
  res.Height = 12;
  res.Index = 3;
  res.TxResult = Delivered();
  res.Tx = {1, 2, 3};
  TxResponse r = NewResponseResultTx(&res, R"({"type":"auth/StdTx"})", "2020-01-02T03:04:05Z");
  EXPECT_EQ(r.MarshalJSON(),
            std::string(R"({"height":"12","txhash":"AB01","data":"0AFF","raw_log":)") +
                WriteJSONString(kDeliveredLog) + R"(,"logs":)" + kDeliveredLog +
                R"(,"info":"info","gas_wanted":"200000","gas_used":"51234",)"
                R"("tx":{"type":"auth/StdTx"},"timestamp":"2020-01-02T03:04:05Z"})");
  ASSERT_TRUE(r.Logs.has_value());
  ASSERT_EQ(r.Logs->size(), 1u);
  EXPECT_EQ((*r.Logs)[0].Events[0].Attributes[0].Value, "send");

  // A failed delivery keeps its error text as the raw log and has no message logs.
  res.TxResult.Code = 5;
  res.TxResult.Codespace = "sdk";
  res.TxResult.Log = "insufficient funds: need 2stake";
  res.TxResult.Data.clear();
  r = NewResponseResultTx(&res, "", "");
  EXPECT_FALSE(r.Logs.has_value());
  EXPECT_EQ(r.MarshalJSON(),
            R"({"height":"12","txhash":"AB01","codespace":"sdk","code":5,)"
            R"("raw_log":"insufficient funds: need 2stake","info":"info",)"
            R"("gas_wanted":"200000","gas_used":"51234"})");
}

TEST(TxResponseBuilders, CommitModeBroadcast) {
  engine::abci::types::ResponseCheckTx passed;
  passed.Log = "[]";
  passed.GasWanted = 200000;
  passed.GasUsed = 1000;
  engine::abci::types::ResponseCheckTx rejected;
  rejected.Code = 13;
  rejected.Codespace = "sdk";
  rejected.Log = "insufficient fee: got 1stake";
  rejected.Info = "check";
  rejected.GasWanted = 300;
  rejected.GasUsed = 40;
  engine::abci::types::ResponseDeliverTx failed;
  failed.Code = 7;
  failed.Codespace = "bank";
  failed.Log = "unknown address";

  struct Case {
    const char* name;
    engine::abci::types::ResponseCheckTx check;
    engine::abci::types::ResponseDeliverTx deliver;
    platform::Bytes hash;
    int64_t height;
    const char* json;
    bool logs;
  };
  const Case cases[] = {
      {"delivered", passed, Delivered(), {0xcd}, 9,
       nullptr,  // checked below against the delivered log
       true},
      // The check answer wins even when a delivery answer is present.
      {"check failed", rejected, Delivered(), {0xcd}, 9,
       R"({"height":"9","txhash":"CD","codespace":"sdk","code":13,)"
       R"("raw_log":"insufficient fee: got 1stake","info":"check","gas_wanted":"300","gas_used":"40"})",
       false},
      {"delivery failed", passed, failed, {0xcd}, 9,
       R"({"height":"9","txhash":"CD","codespace":"bank","code":7,"raw_log":"unknown address"})",
       false},
      {"no hash", rejected, {}, {}, 0,
       R"({"height":"0","txhash":"","codespace":"sdk","code":13,)"
       R"("raw_log":"insufficient fee: got 1stake","info":"check","gas_wanted":"300","gas_used":"40"})",
       false},
  };
  for (const Case& c : cases) {
    rpc::ResultBroadcastTxCommit res;
    res.CheckTx = c.check;
    res.DeliverTx = c.deliver;
    res.Hash = c.hash;
    res.Height = c.height;
    TxResponse r = NewResponseFormatBroadcastTxCommit(&res);
    if (c.json != nullptr) {
      EXPECT_EQ(r.MarshalJSON(), c.json) << c.name;
    }
    EXPECT_EQ(r.Logs.has_value(), c.logs) << c.name;
    EXPECT_TRUE(r.Tx.empty()) << c.name;
    EXPECT_TRUE(r.Timestamp.empty()) << c.name;
  }

  rpc::ResultBroadcastTxCommit res;
  res.CheckTx = passed;
  res.DeliverTx = Delivered();
  res.Hash = {0xcd};
  res.Height = 9;
  TxResponse r = NewResponseFormatBroadcastTxCommit(&res);
  EXPECT_EQ(r.Data, "0AFF");
  EXPECT_EQ(r.RawLog, kDeliveredLog);
  EXPECT_EQ(ABCIMessageLogsString(r.Logs), kDeliveredLog);
  EXPECT_EQ(r.GasWanted, 200000);
  EXPECT_EQ(r.GasUsed, 51234);
  EXPECT_EQ(r.Info, "info");
}

TEST(TxResponseBuilders, SyncAndAsyncBroadcast) {
  struct Case {
    const char* name;
    rpc::ResultBroadcastTx res;
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      // A passed mempool check: the empty list is present, printed but left out of the JSON.
      {"sync passed", {0, {}, "[]", {0xab, 0x01}},
       R"({"height":"0","txhash":"AB01","raw_log":"[]"})",
       "Response:\n  TxHash: AB01\n  Raw Log: []\n  Logs: []"},
      {"sync rejected", {4, {0x0a, 0xff}, "unauthorized: signature verification failed", {0xab}},
       R"({"height":"0","txhash":"AB","code":4,"data":"0AFF",)"
       R"("raw_log":"unauthorized: signature verification failed"})",
       "Response:\n  TxHash: AB\n  Code: 4\n  Data: 0AFF\n"
       "  Raw Log: unauthorized: signature verification failed"},
      {"async", {0, {}, "", {0xef}}, R"({"height":"0","txhash":"EF"})",
       "Response:\n  TxHash: EF"},
  };
  for (const Case& c : cases) {
    TxResponse r = NewResponseFormatBroadcastTx(&c.res);
    EXPECT_EQ(r.MarshalJSON(), c.json) << c.name;
    EXPECT_EQ(r.String(), c.text) << c.name;
    EXPECT_EQ(r.Height, 0) << c.name;
    EXPECT_TRUE(r.Codespace.empty()) << c.name;
    EXPECT_FALSE(r.Empty()) << c.name;
  }
}

}  // namespace
}  // namespace framework::types
